/*
 * Work from any thread goes into a task queue and a timer map under one mutex, and callbacks run
 * with that mutex released, so they may post, schedule or invalidate freely. Changes go through
 * notify(), which sets a flag, signals the condition variable and wakes the driver if there is
 * one. A turn is processPending(): it takes a snapshot of the waiting work, runs it and returns
 * the delay that run() and runUntil() pass to waitForWork(). The flag is cleared only when a turn
 * takes its snapshot, so a wake-up arriving during the callbacks still cuts the next wait short.
 */
#include "foundation/PDRunLoop.h"

#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDThread.h"

#include <algorithm>
#include <vector>

namespace {

void logCallbackException(std::exception_ptr exception)
{
    PDThreadSupport::ExceptionText text = PDThreadSupport::describeException(exception);
    PD_LOG_ERROR("PDRunLoop", PDFormat("Uncaught exception in run loop callback in thread %@: "
                                       "<%@>: %@",
                                       PDThread::currentThreadDescription(), text.name,
                                       text.reason));
}

// Negative and NaN count as 0; very long spans are cut to a year so the clock cannot
// overflow.
std::chrono::steady_clock::duration durationFromSeconds(double seconds)
{
    constexpr double longest = 365.0 * 24 * 3600;
    // Written as a negation because every comparison with NaN is false; seconds <= 0 would let NaN
    // through.
    if (!(seconds > 0))
        seconds = 0;
    seconds = std::min(seconds, longest);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

template <typename F>
void runGuarded(F&& f)
{
    try {
        f();
    } catch (...) {
        logCallbackException(std::current_exception());
    }
}

} // namespace

PDRunLoop& PDRunLoop::mainRunLoop()
{
    // Never destroyed: detached threads may still post while the process exits.
    static PDRunLoop* loop = new PDRunLoop;
    return *loop;
}

PDRunLoop::PDRunLoop() = default;

// Call with the lock held; it returns with it released, so callers must finish with guarded state
// first. The driver is woken outside the mutex, which is not recursive, so wake() may call back
// into the loop.
void PDRunLoop::notify(std::unique_lock<std::mutex>& lock)
{
    woken_ = true;
    Driver* driver = driver_;
    lock.unlock();
    wakeCondition_.notify_all();
    if (driver)
        driver->wake();
}

void PDRunLoop::setDriver(Driver* driver)
{
    std::unique_lock lock(mutex_);
    driver_ = driver;
    // Work posted before the driver was set has woken no driver, so the new one is told now.
    if (driver_ && (!tasks_.empty() || !timers_.empty()))
        notify(lock);
}

void PDRunLoop::perform(Task task)
{
    if (!task)
        return;
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    notify(lock);
}

PDRunLoop::TimerId PDRunLoop::scheduleTimer(double seconds, bool repeats, Task task)
{
    const Clock::duration interval = durationFromSeconds(seconds);
    std::unique_lock lock(mutex_);
    TimerId id = nextTimerId_++;
    timers_.emplace(id, Timer{Clock::now() + interval, interval, repeats,
                              std::make_shared<Task>(std::move(task))});
    notify(lock);
    return id;
}

void PDRunLoop::invalidateTimer(TimerId id)
{
    std::unique_lock lock(mutex_);
    timers_.erase(id);
    // A sleeping loop may have based its delay on this timer; waking it makes it work out a new
    // one.
    notify(lock);
}

void PDRunLoop::wakeUp()
{
    std::unique_lock lock(mutex_);
    notify(lock);
}

void PDRunLoop::stop()
{
    std::unique_lock lock(mutex_);
    stopRequested_ = true;
    notify(lock);
}

size_t PDRunLoop::timerCount() const
{
    std::lock_guard lock(mutex_);
    return timers_.size();
}

double PDRunLoop::processPending()
{
    std::deque<Task> tasks;
    std::vector<std::pair<Clock::time_point, TimerId>> due;
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(mutex_);
        woken_ = false;
        tasks.swap(tasks_);
        for (const auto& [id, timer] : timers_)
            if (timer.fireAt <= now)
                due.emplace_back(timer.fireAt, id);
    }
    // By due time, then by id, so timers due at the same instant fire in the order they were
    // scheduled.
    std::sort(due.begin(), due.end());

    for (Task& task : tasks)
        runGuarded(task);

    for (const auto& [fireAt, id] : due) {
        std::shared_ptr<Task> task;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.find(id);
            // Gone: invalidated by an earlier callback of this turn.
            if (it == timers_.end() || it->second.fireAt != fireAt)
                continue;
            Timer& timer = it->second;
            // This shared reference keeps the callable alive while it runs, even if the timer is
            // erased below or the callback invalidates it.
            task = timer.task;
            if (timer.repeats && timer.interval > Clock::duration::zero()) {
                // Keeps to the original schedule unless that time has passed too. With a 10 s
                // interval due at 100, a turn at 103 sets 110; a turn at 125 finds 110 already
                // past and sets 135.
                timer.fireAt += timer.interval;
                if (timer.fireAt <= now)
                    timer.fireAt = now + timer.interval;
            } else if (timer.repeats) {
                timer.fireAt = now + Clock::duration(1); // every turn, not within this one
            } else {
                timers_.erase(it);
            }
        }
        if (*task)
            runGuarded(*task);
    }

    // Comes last, so notifications queued by this turn's tasks and timers go out in the same turn.
    runGuarded([] { PDNotificationQueue::defaultQueue().flush(); });
    return secondsUntilNextTurn();
}

double PDRunLoop::secondsUntilNextTurn()
{
    if (PDNotificationQueue::defaultQueue().count() > 0)
        return 0;
    std::lock_guard lock(mutex_);
    if (!tasks_.empty())
        return 0;
    if (timers_.empty())
        return -1;
    Clock::time_point next = Clock::time_point::max();
    for (const auto& [id, timer] : timers_)
        next = std::min(next, timer.fireAt);
    double seconds = std::chrono::duration<double>(next - Clock::now()).count();
    return std::max(seconds, 0.0);
}

void PDRunLoop::waitForWork(double seconds)
{
    std::unique_lock lock(mutex_);
    // New or removed timers show up here only through woken_. Testing state rather than the signal
    // also covers a notify that came before the wait began.
    auto ready = [this] { return woken_ || stopRequested_ || !tasks_.empty(); };
    if (seconds < 0)
        wakeCondition_.wait(lock, ready);
    else
        wakeCondition_.wait_for(lock, std::chrono::duration<double>(seconds), ready);
}

void PDRunLoop::run()
{
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                // Clearing the request makes one stop() end one run. A stop() from a callback lets
                // the current turn finish, then keeps waitForWork() from blocking.
                stopRequested_ = false;
                return;
            }
        }
        double delay = processPending();
        if (delay != 0)
            waitForWork(delay);
    }
}

bool PDRunLoop::runUntil(const std::function<bool()>& done, double timeoutSeconds)
{
    const Clock::time_point deadline = Clock::now() + durationFromSeconds(timeoutSeconds);
    for (;;) {
        // The turn comes before any check, so even a zero time-out processes pending work once.
        double delay = processPending();
        if (done())
            return true;
        {
            std::lock_guard lock(mutex_);
            if (stopRequested_) {
                stopRequested_ = false;
                return done();
            }
        }
        double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (remaining <= 0)
            return false;
        // With 2 s remaining, a delay of -1 waits up to 2 s and a delay of 0.5 up to 0.5 s. The
        // time-out limits only the waiting; a long callback can overrun it.
        if (delay != 0)
            waitForWork(delay < 0 ? remaining : std::min(delay, remaining));
    }
}
