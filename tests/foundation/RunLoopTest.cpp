/*
 * Checks PDRunLoop, which runs posted tasks and due timers on the thread that turns it. A call to
 * processPending makes one turn and returns the seconds until the next timer, 0 when work is
 * already waiting, or -1 when there is nothing to wait for. With runUntil the loop turns until a
 * condition holds or time runs out, and with run until stop is called. Other threads may post
 * tasks and stop the loop, so flags that two threads share are atomic.
 */
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr double kPatience = 10; // seconds a test waits before it fails

// A new fixture is built for each test, so no task or timer is carried over from one loop to the
// next.
class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override { PDThread::recordMainThread(); }
    PDRunLoop loop;
};

TEST_F(RunLoopTest, TasksFromSeveralThreadsRunOnTheLoopThreadInPostingOrder)
{
    constexpr int kThreads = 4, kTasks = 200;
    std::vector<std::pair<int, int>> ran; // only touched on the loop thread
    std::atomic<bool> offLoopThread{false};
    const auto loopThread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kTasks; ++i)
                loop.perform([&, t, i] {
                    if (std::this_thread::get_id() != loopThread)
                        offLoopThread = true;
                    ran.emplace_back(t, i);
                });
        });
    // The loop turns while the threads are still posting, so tasks arrive both before and during
    // the turns. All 800 must run before the wait ends.
    ASSERT_TRUE(loop.runUntil([&] { return ran.size() == kThreads * kTasks; }, kPatience));
    for (auto& poster : posters)
        poster.join();
    EXPECT_FALSE(offLoopThread);
    // Tasks of different threads may mix in any order, so the order is checked per thread: next[t]
    // is the number expected from thread t.
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : ran)
        EXPECT_EQ(i, next[t]++) << "thread " << t;
}

TEST_F(RunLoopTest, WorkAddedDuringATurnWaitsForTheNextTurn)
{
    std::vector<std::string> ran;
    loop.perform([&] {
        ran.push_back("task");
        // Both are added while the turn is under way. They must wait even though the timer is due
        // at once; otherwise a task that keeps posting itself would hold the turn for ever.
        loop.perform([&] { ran.push_back("posted by task"); });
        loop.scheduleTimer(0, false, [&] { ran.push_back("timer by task"); });
    });
    // The result is 0 because the new task and timer are already waiting.
    EXPECT_EQ(loop.processPending(), 0);
    EXPECT_EQ(ran, std::vector<std::string>{"task"});
    loop.processPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"task", "posted by task", "timer by task"}));
    EXPECT_EQ(loop.processPending(), -1);
}

TEST_F(RunLoopTest, RepeatingTimerInvalidatedFromItsOwnCallback)
{
    int fired = 0;
    PDRunLoop::TimerId id = 0;
    // The callback captures id by reference, as its value is known only once scheduleTimer has
    // returned. That works because the timer fires in a later turn.
    id = loop.scheduleTimer(0.001, true, [&] {
        if (++fired == 3)
            loop.invalidateTimer(id);
    });
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(loop.runUntil([&] { return fired == 3; }, kPatience));
    EXPECT_EQ(loop.timerCount(), 0u);
    EXPECT_EQ(loop.processPending(), -1);
    // Twenty more milliseconds are twenty periods of the timer, time enough for a wrongly kept one
    // to fire again.
    EXPECT_FALSE(loop.runUntil([&] { return fired > 3; }, 0.02));
    EXPECT_EQ(fired, 3);
}

TEST_F(RunLoopTest, TimerInvalidatedByAnEarlierCallbackOfTheSameTurnDoesNotFire)
{
    bool secondFired = false;
    PDRunLoop::TimerId second = 0;
    // Both timers are due in the same turn and the first runs first. The loop must therefore check
    // again that a timer still exists just before firing it.
    loop.scheduleTimer(0, false, [&] { loop.invalidateTimer(second); });
    second = loop.scheduleTimer(0, false, [&] { secondFired = true; });
    loop.processPending();
    EXPECT_FALSE(secondFired);
    EXPECT_EQ(loop.timerCount(), 0u);
    loop.invalidateTimer(second); // already gone: ignored
    loop.invalidateTimer(987654);
}

TEST_F(RunLoopTest, ProcessPendingReportsTheDelayToTheNextTimer)
{
    EXPECT_EQ(loop.processPending(), -1);
    auto id = loop.scheduleTimer(60, false, [] {});
    double delay = loop.processPending();
    // Some time has passed since scheduling, so the delay is at most 60, never exactly
    // predictable.
    EXPECT_GT(delay, 0);
    EXPECT_LE(delay, 60);
    loop.invalidateTimer(id);
    EXPECT_EQ(loop.processPending(), -1);
}

TEST_F(RunLoopTest, ThrowingCallbacksAreLoggedAndTheTurnGoesOn)
{
    testsupport::LogCapture log;
    std::vector<std::string> ran;
    loop.perform([] { throw std::runtime_error("task failed"); });
    loop.perform([&] { ran.push_back("after task"); });
    // The thrown value is no std::exception, so the loop has to catch other types as well.
    loop.scheduleTimer(0, false, [] { throw 42; });
    loop.scheduleTimer(0, false, [&] { ran.push_back("after timer"); });
    loop.processPending();
    EXPECT_EQ(ran, (std::vector<std::string>{"after task", "after timer"}));
    auto records = log.records();
    // One record for each of the two throwing callbacks; the two that follow them still ran.
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.criticality, PDLogError);
        EXPECT_EQ(record.classification, "PDRunLoop");
    }
    EXPECT_NE(records[0].message.find("<std::runtime_error>: task failed"), std::string::npos)
        << records[0].message;
}

TEST_F(RunLoopTest, RunUntilTimesOutOrEndsWhenDone)
{
    EXPECT_FALSE(loop.runUntil([] { return false; }, 0.01));

    std::atomic<bool> done{false};
    std::thread worker([&] { loop.perform([&] { done = true; }); });
    EXPECT_TRUE(loop.runUntil([&] { return done.load(); }, kPatience));
    worker.join();
}

TEST_F(RunLoopTest, StopFromAnotherThreadEndsRun)
{
    std::atomic<bool> turned{false};
    loop.perform([&] { turned = true; });
    std::thread stopper([&] {
        // Waiting for the first task makes sure that stop arrives once the loop is turning, not
        // before run has begun.
        while (!turned)
            std::this_thread::yield();
        loop.stop();
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(turned);
}

// Stands in for the host event loop that PDRunLoop wakes, and counts the calls.
struct CountingDriver : PDRunLoop::Driver {
    std::atomic<int> wakes{0};
    void wake() override { ++wakes; }
};

TEST_F(RunLoopTest, DriverIsWokenByEveryChange)
{
    CountingDriver driver;
    loop.setDriver(&driver);
    loop.perform([] {});
    auto id = loop.scheduleTimer(30, true, [] {});
    loop.invalidateTimer(id);
    loop.stop();
    // One wake each for the posted task, the new timer, its removal and the stop.
    EXPECT_EQ(driver.wakes, 4);
    // The loop belongs to the fixture and outlives this local driver, so the pointer is taken back
    // before the driver goes.
    loop.setDriver(nullptr);
    loop.perform([] {});
    EXPECT_EQ(driver.wakes, 4);
}

TEST_F(RunLoopTest, TurnFlushesTheLoopThreadsNotificationQueue)
{
    int posted = 0;
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        "PDRunLoopTestQueued", nullptr, [&](const PDNotification&) { ++posted; });
    PDNotificationQueue::defaultQueue().enqueueNotification(
        PDNotification("PDRunLoopTestQueued"), PDNotificationQueue::PostASAP);
    // Even PostASAP only queues the notification; the observer hears of it during the next turn.
    EXPECT_EQ(posted, 0);
    loop.processPending();
    EXPECT_EQ(posted, 1);
}

} // namespace
