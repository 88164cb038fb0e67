/*
 * Lets wake requests and a timer drive one function that runs the pending run-loop work and arms
 * the timer for what comes next.
 */
#include "ui/qt/QtRunLoopBridge.h"

#include <cmath>

QtRunLoopBridge::QtRunLoopBridge(PDRunLoop& loop, QObject* parent) : QObject(parent), loop_(loop)
{
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &QtRunLoopBridge::turn);
    loop_.setDriver(this);
    wake();
}

QtRunLoopBridge::~QtRunLoopBridge()
{
    loop_.setDriver(nullptr);
}

void QtRunLoopBridge::wake()
{
    // exchange gives the old value, so five wakes before the next turn queue one call, not five.
    if (!turnQueued_.exchange(true))
        QMetaObject::invokeMethod(this, &QtRunLoopBridge::turn, Qt::QueuedConnection);
}

void QtRunLoopBridge::turn()
{
    // Cleared before the work, so a wake arriving during processPending queues another turn
    // instead of being lost.
    turnQueued_.store(false);
    // The result is the delay in seconds; a negative one means that nothing is waiting.
    double next = loop_.processPending();
    if (next < 0) {
        timer_.stop();
        return;
    }
    // Rounded up, so 0.0004 seconds becomes 1 ms rather than 0 and the timer does not fire early
    // and spin.
    timer_.start(static_cast<int>(std::ceil(next * 1000.0)));
}
