#include "foundation/PDGauge.h"

#include "foundation/PDNotification.h"

#include <algorithm>

PDGauge& PDGauge::sharedGauge()
{
    // Never destroyed: translators on detached threads may still advance it at exit.
    static PDGauge* gauge = [] {
        auto* created = new PDGauge;
        created->setMaximumValue(1000);
        created->setCurrentValue(0);
        return created;
    }();
    return *gauge;
}

PDGauge::PDGauge() = default;

void PDGauge::post(const char* name) const
{
    PDNotificationCenter::defaultCenter().postNotificationName(name, this, {}, true);
}

void PDGauge::setMaximumValue(unsigned value)
{
    std::lock_guard lock(mutex_);
    maximum_.store(value, std::memory_order_relaxed);
    post(PDGaugeUpdated);
}

void PDGauge::setCurrentValue(unsigned value)
{
    std::lock_guard lock(mutex_);
    current_.store(std::min(value, maximum_.load(std::memory_order_relaxed)),
                   std::memory_order_relaxed);
    post(PDGaugeUpdated);
    post(PDSynchronizeGauge);
}

void PDGauge::synchronize() { post(PDSynchronizeGauge); }

void PDGauge::ping() { post(PDSynchronizeGauge); }
