// A thread-safe progress value. Changes are announced on the main thread with
// "PDGaugeUpdated" and "PDSynchronizeGauge", the gauge being the notification's object.
#pragma once

#include <atomic>
#include <mutex>

inline constexpr const char* PDGaugeUpdated = "PDGaugeUpdated";
inline constexpr const char* PDSynchronizeGauge = "PDSynchronizeGauge";

class PDGauge {
public:
    // The process-wide gauge: maximum 1000, current 0.
    static PDGauge& sharedGauge();
    // Maximum 100, current 50; posts nothing.
    PDGauge();
    PDGauge(const PDGauge&) = delete;
    PDGauge& operator=(const PDGauge&) = delete;

    // Stores the maximum without touching the current value; posts "PDGaugeUpdated".
    void setMaximumValue(unsigned value);
    // Stores the smaller of value and the maximum; posts "PDGaugeUpdated", then
    // "PDSynchronizeGauge".
    void setCurrentValue(unsigned value);
    unsigned maximumValue() const { return maximum_.load(std::memory_order_relaxed); }
    unsigned currentValue() const { return current_.load(std::memory_order_relaxed); }

    // Post "PDSynchronizeGauge" without changing anything.
    void synchronize();
    void ping();

private:
    void post(const char* name) const;

    std::recursive_mutex mutex_;
    std::atomic<unsigned> maximum_{100};
    std::atomic<unsigned> current_{50};
};
