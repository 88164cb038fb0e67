// A run loop: posted tasks and timers, run on the thread that turns the loop. Headless it
// turns itself (run, runUntil); under a GUI toolkit a Driver is told when to call
// processPending() on the loop thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class PDRunLoop {
public:
    using Task = std::function<void()>;
    using TimerId = unsigned long; // 0 is never a valid id

    struct Driver { // called from any thread
        virtual ~Driver() = default;
        virtual void wake() = 0; // "call processPending() soon on the loop thread"
    };

    // The loop of the main thread (see PDThread).
    static PDRunLoop& mainRunLoop();

    PDRunLoop();
    PDRunLoop(const PDRunLoop&) = delete;
    PDRunLoop& operator=(const PDRunLoop&) = delete;

    // Null: headless. The driver must stay alive until it is replaced.
    void setDriver(Driver* driver);
    // Any thread; runs on the loop thread, in posting order.
    void perform(Task task);
    // Any thread. The first firing is after `seconds` (negative counts as 0); a repeating
    // timer fires every `seconds` after that, skipping firings it missed.
    TimerId scheduleTimer(double seconds, bool repeats, Task task);
    // Any thread; an unknown or already invalidated id is ignored.
    void invalidateTimer(TimerId id);
    // Asks for a turn soon without posting anything.
    void wakeUp();

    // Runs every posted task and every due timer once, then flushes the loop thread's
    // PDNotificationQueue. What is added meanwhile runs in the next turn. A callback that
    // throws is logged and the turn goes on. Returns seconds until the next turn is
    // needed (0 when work is waiting), or -1 when there is nothing to wait for.
    double processPending();
    // Headless: turns the loop until stop().
    void run();
    // Headless: turns the loop until done() is true, the time-out passes or stop() is
    // called; returns done().
    bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
    // Any thread: ends the current run() or runUntil(), or the next one to start.
    void stop();

    size_t timerCount() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Timer {
        Clock::time_point fireAt;
        Clock::duration interval;
        bool repeats;
        std::shared_ptr<Task> task;
    };

    void notify(std::unique_lock<std::mutex>& lock);
    double secondsUntilNextTurn();
    // Waits for a wake, stop() or `seconds` (negative: no limit).
    void waitForWork(double seconds);

    mutable std::mutex mutex_;
    std::condition_variable wakeCondition_;
    Driver* driver_ = nullptr;
    std::deque<Task> tasks_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimerId_ = 1;
    bool woken_ = false;
    bool stopRequested_ = false;
};
