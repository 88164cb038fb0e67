/*
 * Checks how work moves between threads: closures queued by several posters and run by a run loop,
 * detached threads that are flushed, logged and joined, and a gauge whose changes are announced on
 * the main thread. Tests wait either by turning a loop until a condition holds or, where the work
 * ends on a detached thread, by blocking on an observer that the thread's last notification wakes.
 * The recorded main thread, the notification centre, the main run loop and the shared gauge are
 * process-wide, so what one test leaves behind can reach the next.
 */
#include "foundation/PDException.h"
#include "foundation/PDGauge.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDWorkQueue.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Upper bound for a wait, not a delay: a wait ends as soon as its condition holds, so the full
// time is spent just when a test fails. ThreadEnd reads it as seconds.
constexpr double kPatience = 10;

class WorkQueueTest : public ::testing::Test {
protected:
    void SetUp() override { PDThread::recordMainThread(); }
    // Declared before the queue that is built on it, so the queue is destroyed first and its loop
    // outlives it.
    PDRunLoop loop;
    PDWorkQueue queue{loop};
};

TEST_F(WorkQueueTest, TasksFromSeveralThreadsRunOnTheLoopInQueueOrder)
{
    constexpr int kThreads = 3, kTasks = 300;
    std::mutex mutex; // posters only read the count
    std::vector<std::pair<int, int>> ran;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&, t] {
            // The task takes t and i by value because it runs on the loop later, when the poster
            // has moved on to another i or has finished.
            for (int i = 0; i < kTasks; ++i)
                queue.performSelector([&, t, i] {
                    std::lock_guard lock(mutex);
                    ran.emplace_back(t, i);
                });
        });
    ASSERT_TRUE(loop.runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return ran.size() == kThreads * kTasks;
        },
        kPatience));
    for (auto& poster : posters)
        poster.join();
    // next[t] is the index expected next from poster t. Posters may interleave freely, so (0,0)
    // (1,0) (0,1) passes, but (0,1) before (0,0) fails because it compares 1 with 0.
    std::vector<int> next(kThreads, 0);
    for (auto [t, i] : ran)
        EXPECT_EQ(i, next[t]++) << "thread " << t;
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(WorkQueueTest, TaskQueuedByATaskRunsInTheSamePass)
{
    std::vector<int> ran;
    queue.performSelector([&] {
        ran.push_back(1);
        // Queued while task 1 runs, so it lands behind task 2, which was already waiting. The
        // single performWork() below must still reach it.
        queue.performSelector([&] { ran.push_back(3); });
    });
    queue.performSelector([&] { ran.push_back(2); });
    EXPECT_EQ(queue.pendingCount(), 2u);
    queue.performWork();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(WorkQueueTest, ThrowingTaskEndsThePassAndTheRestRunNextTurn)
{
    testsupport::LogCapture log;
    std::vector<int> ran;
    queue.performSelector([&] { ran.push_back(1); });
    queue.performSelector([] { throw PDException(NSInternalInconsistencyException, "bad task"); });
    queue.performSelector([&] { ran.push_back(2); });
    loop.processPending();
    // The exception ended the pass after task 1 without leaving processPending(). Task 2 stays
    // queued, and the runUntil() below shows that the loop comes back for it without another
    // performSelector().
    EXPECT_EQ(ran, std::vector<int>{1});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_NE(log.records()[0].message.find("<NSInternalInconsistencyException>: bad task"),
              std::string::npos);
    EXPECT_TRUE(loop.runUntil([&] { return ran.size() == 2; }, kPatience));
}

TEST_F(WorkQueueTest, QueueDestroyedWithATurnPendingIsSkipped)
{
    bool ran = false;
    auto doomed = std::make_unique<PDWorkQueue>(loop);
    doomed->performSelector([&] { ran = true; });
    // The loop was already asked for a turn when the task was queued. Destroying the queue first
    // means that this turn must neither touch the dead queue nor run its task.
    doomed.reset();
    loop.processPending();
    EXPECT_FALSE(ran);
}

TEST(PDThread, MainThreadIsTheRecordedOne)
{
    PDThread::recordMainThread();
    EXPECT_TRUE(PDThread::isMainThread());
    EXPECT_EQ(PDThread::mainThreadId(), std::this_thread::get_id());
    EXPECT_NE(PDThread::currentThreadDescription().find(" main"), std::string::npos);
    // Starts as true so that the check below fails unless the worker really stored false.
    bool workerIsMain = true;
    std::string workerDescription;
    // Joined at once, which makes the worker's writes to these plain variables visible here
    // without a lock.
    std::thread([&] {
        PDThread::recordMainThread(); // the first call won
        workerIsMain = PDThread::isMainThread();
        workerDescription = PDThread::currentThreadDescription();
    }).join();
    EXPECT_FALSE(workerIsMain);
    EXPECT_EQ(workerDescription.find(" main"), std::string::npos);
    EXPECT_EQ(workerDescription.rfind("<PDThread: 0x", 0), 0u);
}

TEST(PDThread, DetachWithoutSelectorOrBodyRaisesBeforeStarting)
{
    std::atomic<bool> ran{false};
    struct Row {
        std::string selector;
        std::function<void()> body;
        std::string missing;
    };
    // Each row leaves out one argument, and the last column is the word by which the exception
    // names it: an empty selector is "selector", an empty body is "target".
    const Row rows[] = {
        {"", [&] { ran = true; }, "selector"},
        {"fetch", nullptr, "target"},
    };
    for (const Row& row : rows) {
        try {
            PDThread::detachNewThreadSelector(row.selector, "<MailFetcher>", row.body);
            ADD_FAILURE() << "no exception for missing " << row.missing;
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), NSInternalInconsistencyException);
            // The reason goes on after the file name, so it is compared as a prefix and edits to
            // PDThread.cpp that shift its lines do not break the test.
            std::string prefix = "[PDThread detachNewThreadSelector]: required argument not "
                                 "supplied: " + row.missing + ", PDThread.cpp:";
            EXPECT_EQ(e.reason().rfind(prefix, 0), 0u) << e.reason();
        }
    }
    EXPECT_FALSE(ran);
}

// Signals once the detached thread's last notification was delivered.
struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::thread::id deliveredOn;
    // Last member, hence destroyed first, while the mutex and condition variable used by the
    // callback still exist.
    PDObserverToken token;

    explicit ThreadEnd(const std::string& name)
    {
        token = PDNotificationCenter::defaultCenter().addObserver(
            name, nullptr, [this](const PDNotification&) {
                std::lock_guard lock(mutex);
                deliveredOn = std::this_thread::get_id();
                done = true;
                // Notified with the mutex held: the waiter cannot return, and so cannot destroy
                // this object, before notify_all() is done with the condition variable.
                ended.notify_all();
            });
    }
    bool wait()
    {
        std::unique_lock lock(mutex);
        // The predicate covers a notification delivered before the wait began. On a timeout the
        // result is false.
        return ended.wait_for(lock, std::chrono::duration<double>(kPatience),
                              [this] { return done; });
    }
};

TEST(PDThread, QueueOfAnEndingThreadIsFlushed)
{
    ThreadEnd end("PDThreadTestEnded");
    std::thread::id bodyThread;
    PDThread::detachNewThreadSelector("work", "<Test>", [&] {
        // Stored before the notification is queued. The reading side goes through the mutex in
        // wait(), so it sees this value although the variable has no lock of its own.
        bodyThread = std::this_thread::get_id();
        PDNotificationQueue::defaultQueue().enqueueNotification(
            PDNotification("PDThreadTestEnded"), PDNotificationQueue::PostASAP);
    });
    ASSERT_TRUE(end.wait());
    EXPECT_EQ(end.deliveredOn, bodyThread);
}

TEST(PDThread, ExceptionEscapingTheBodyIsLogged)
{
    struct Row {
        std::function<void()> body;
        std::string shown;
    };
    const Row rows[] = {
        {[] { PDException::raise(NSInternalInconsistencyException, "boom"); },
         "<NSInternalInconsistencyException>: boom"},
        {[] { throw std::runtime_error("lost connection"); }, "<std::runtime_error>: lost connection"},
    };
    for (const Row& row : rows) {
        testsupport::LogCapture log;
        ThreadEnd end("PDThreadTestFailed");
        PDThread::detachNewThreadSelector("fetchMail", "<MailFetcher: 1>", [&row] {
            // Queued before the body throws, so its delivery also shows that the queue is flushed
            // when a thread ends by an exception. The log is read right after that delivery, which
            // requires the record to be written before the flush.
            PDNotificationQueue::defaultQueue().enqueueNotification(
                PDNotification("PDThreadTestFailed"), PDNotificationQueue::PostASAP);
            row.body();
        });
        ASSERT_TRUE(end.wait());
        auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].criticality, PDLogError);
        const std::string& message = records[0].message;
        EXPECT_NE(message.find("Uncaught exception while dispatching selector fetchMail to target "
                               "<MailFetcher: 1> in thread <PDThread: 0x"),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(">: " + row.shown), std::string::npos) << message;
    }
}

// Stopping joins every worker: one that ends only when asked and then needs the main
// thread, one that does not look at the request, and one the first starts on its way out.
TEST(PDThread, StopAndJoinWaitsForEveryWorker)
{
    PDThread::recordMainThread();
    // Workers of earlier tests may still be ending; only this test's are counted.
    PDThread::stopAndJoinWorkers();
    std::atomic<int> ended{0};
    std::atomic<bool> sawStop{false};
    PDThread::startWorker("waitForStop", "<Test>", [&](std::stop_token stop) {
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sawStop = true;
        std::atomic<bool> answered{false};
        // Answered only if the main loop is turned while stopAndJoinWorkers() waits. A plain join
        // would hang here, each thread waiting for the other.
        PDRunLoop::mainRunLoop().perform([&] { answered = true; });
        while (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PDThread::detachNewThreadSelector("late", "<Test>", [&] {
            // Long enough to outlast the worker that started it, so joining just the workers known
            // when the stop began would leave the count short.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ++ended;
        });
        ++ended;
    });
    PDThread::detachNewThreadSelector("slow", "<Test>", [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ++ended;
    });
    EXPECT_EQ(PDThread::workerCount(), 2u);
    PDThread::stopAndJoinWorkers();
    EXPECT_TRUE(sawStop);
    // One each from waitForStop, slow and late.
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(PDThread::workerCount(), 0u);
}

class GaugeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        // The empty name matches every notification from this gauge, so posted records the names
        // in order of delivery.
        token = PDNotificationCenter::defaultCenter().addObserver(
            "", &gauge, [this](const PDNotification& n) { posted.push_back(n.name()); });
    }
    PDGauge gauge;
    std::vector<std::string> posted;
    PDObserverToken token;
};

TEST_F(GaugeTest, CurrentValueIsClampedWhenSet)
{
    EXPECT_EQ(gauge.maximumValue(), 100u);
    EXPECT_EQ(gauge.currentValue(), 50u);
    struct Row {
        unsigned maximum, set, want;
    };
    // The maximum is set first, since the clamp uses the one in force: 101 of 100 becomes 100, and
    // a maximum of 0 turns 5 into 0. The last row checks that the largest unsigned value does not
    // wrap.
    const Row rows[] = {{100, 70, 70}, {100, 101, 100}, {10, 0, 0}, {0, 5, 0}, {~0u, ~0u, ~0u}};
    for (const Row& row : rows) {
        gauge.setMaximumValue(row.maximum);
        gauge.setCurrentValue(row.set);
        EXPECT_EQ(gauge.currentValue(), row.want) << row.maximum << " " << row.set;
    }
}

TEST_F(GaugeTest, LoweringTheMaximumKeepsTheCurrentValue)
{
    gauge.setCurrentValue(80);
    gauge.setMaximumValue(20);
    EXPECT_EQ(gauge.currentValue(), 80u);
    gauge.setCurrentValue(80);
    // Lowering the maximum to 20 left 80 in place; setting the same 80 again is what clamps it.
    EXPECT_EQ(gauge.currentValue(), 20u);
}

TEST_F(GaugeTest, ChangesAreAnnouncedOnTheMainThread)
{
    gauge.setMaximumValue(10);
    gauge.setCurrentValue(3);
    gauge.synchronize();
    gauge.ping();
    // setMaximumValue() gives the first update, setCurrentValue() an update and a synchronize, and
    // synchronize() and ping() the last two. On the main thread all are delivered before the calls
    // return.
    EXPECT_EQ(posted, (std::vector<std::string>{PDGaugeUpdated, PDGaugeUpdated,
                                                PDSynchronizeGauge, PDSynchronizeGauge,
                                                PDSynchronizeGauge}));
    posted.clear();
    std::thread([this] { gauge.setCurrentValue(4); }).join();
    // The worker has finished, yet nothing has arrived: its two notifications wait until the main
    // loop is turned below.
    EXPECT_TRUE(posted.empty());
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return posted.size() == 2; }, kPatience));
    EXPECT_EQ(posted, (std::vector<std::string>{PDGaugeUpdated, PDSynchronizeGauge}));
}

TEST_F(GaugeTest, SharedGaugeStartsEmptyOutOfAThousand)
{
    // These values belong to the one shared object, so a test that changed it earlier in the same
    // process would break this one.
    EXPECT_EQ(PDGauge::sharedGauge().maximumValue(), 1000u);
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 0u);
    EXPECT_EQ(&PDGauge::sharedGauge(), &PDGauge::sharedGauge());
}

} // namespace
