/*
 * Checks how a posted notification reaches the observers that match it, first straight through a
 * center and then through a queue that holds notifications until it is flushed. Recording
 * observers append one label per call to a vector in the fixture, and the tests compare that
 * vector with an expected sequence, so both delivery and order are covered. An observer stays
 * registered only as long as its token, which is why every test keeps its tokens in variables. The
 * queue tests reuse the same fixture and add a recorder that hears everything.
 */
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr double kPatience = 10;

// Only the addresses count: they serve as sender identities and the values are never read.
int senderA, senderB;

// "name@sender" for each notification an observer saw.
std::string label(const PDNotification& n)
{
    // A null sender shows as "-", as in "Y@-".
    return n.name() + "@" + (n.object() == &senderA ? "A" : n.object() == &senderB ? "B" : "-");
}

class NotificationTest : public ::testing::Test {
protected:
    // The main-thread tests rely on the thread running the test being the one that PDThread takes
    // for the main thread.
    void SetUp() override { PDThread::recordMainThread(); }

    // The caller must hold the returned token, since dropping it unregisters the recorder at once.
    PDObserverToken record(const std::string& name, const void* object)
    {
        return center.addObserver(name, object,
                                  [this](const PDNotification& n) { seen.push_back(label(n)); });
    }

    PDNotificationCenter center;
    std::vector<std::string> seen;
};

TEST_F(NotificationTest, ObserversMatchByNameAndSender)
{
    struct Row {
        const char* name;
        const void* object;
        std::vector<std::string> want;
    };
    // An empty name or a null object matches anything. The four posts are X@A, X@B, Y@A and Y@-,
    // so the row with only senderA gets the first and third, and the post without a sender does
    // not count as coming from A.
    const Row rows[] = {
        {"", nullptr, {"X@A", "X@B", "Y@A", "Y@-"}},
        {"X", nullptr, {"X@A", "X@B"}},
        {"", &senderA, {"X@A", "Y@A"}},
        {"Y", &senderA, {"Y@A"}},
        {"Z", nullptr, {}},
    };
    for (const Row& row : rows) {
        seen.clear();
        // The token dies at the end of each pass, so one row's observer cannot hear the next row's
        // posts; the count after the loop confirms it.
        auto token = record(row.name, row.object);
        center.postNotificationName("X", &senderA);
        center.postNotificationName("X", &senderB);
        center.postNotificationName("Y", &senderA);
        center.postNotificationName("Y");
        EXPECT_EQ(seen, row.want) << "name '" << row.name << "'";
    }
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST_F(NotificationTest, NotificationCarriesItsUserInfo)
{
    int count = 0;
    auto token = center.addObserver("PDMailFetched", nullptr, [&](const PDNotification& n) {
        // any_cast needs the exact stored type: the literal 7 goes in as an int, and asking for a
        // long would throw.
        count = std::any_cast<int>(n.userInfo().at("PDMessageCount"));
    });
    center.postNotificationName("PDMailFetched", nullptr, {{"PDMessageCount", 7}});
    EXPECT_EQ(count, 7);
}

TEST_F(NotificationTest, TokenLifetimeDecidesWhetherTheObserverIsCalled)
{
    PDObserverToken first = record("N", nullptr);
    EXPECT_TRUE(first);
    // Moving hands over the registration, so the source tests false while the count stays at 1.
    PDObserverToken moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(center.observerCount(), 1u);
    center.postNotificationName("N");
    EXPECT_EQ(seen.size(), 1u);

    moved = record("M", nullptr); // the old observer goes
    EXPECT_EQ(center.observerCount(), 1u);
    center.postNotificationName("N");
    EXPECT_EQ(seen.size(), 1u);
    // The second reset acts on an empty token and must do nothing.
    moved.reset();
    moved.reset();
    EXPECT_FALSE(moved);
    EXPECT_EQ(center.observerCount(), 0u);
}

TEST_F(NotificationTest, ChangesMadeByObserversDuringAPost)
{
    PDObserverToken second, late, own;
    std::vector<std::string> calls;
    // Removing second before its turn keeps it from being called, although it was registered when
    // the post began. An observer added during the post, late, is not called by that post either.
    auto first = center.addObserver("N", nullptr, [&](const PDNotification&) {
        calls.push_back("first");
        second.reset();
        late = center.addObserver("N", nullptr,
                                  [&](const PDNotification&) { calls.push_back("late"); });
    });
    second = center.addObserver("N", nullptr,
                                [&](const PDNotification&) { calls.push_back("second"); });
    // The lambda still uses its captures after own.reset(), so the callable has to stay alive
    // until the call returns. The nested post completes inside the outer one, hence "own" directly
    // followed by "nested".
    own = center.addObserver("N", nullptr, [&](const PDNotification&) {
        calls.push_back("own");
        own.reset(); // removing itself from inside its call must not wait for itself
        center.postNotificationName("Nested");
    });
    auto nested = center.addObserver("Nested", nullptr,
                                     [&](const PDNotification&) { calls.push_back("nested"); });

    center.postNotificationName("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "own", "nested"}));
    calls.clear();
    // For the second post only first is still registered under N. It registers a new late, which
    // again misses the post in progress.
    late.reset();
    center.postNotificationName("N");
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
}

TEST_F(NotificationTest, ResetWaitsForACallRunningOnAnotherThread)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<bool> finished{false};
    auto token = center.addObserver("Slow", nullptr, [&](const PDNotification&) {
        {
            std::lock_guard lock(mutex);
            entered = true;
        }
        changed.notify_all();
        // Keeps the call running while the main thread enters reset(); without the pause the
        // callback could finish first and the test would pass without any waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    std::thread poster([&] { center.postNotificationName("Slow"); });
    {
        // Resetting before the callback has started could remove the observer unheard, leaving
        // finished false.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    token.reset();
    // Checked before join(), because joining would also wait for the callback and hide a reset()
    // that returned early.
    EXPECT_TRUE(finished);
    poster.join();
}

TEST_F(NotificationTest, MainThreadPostFromTheMainThreadIsSynchronous)
{
    auto token = record("N", &senderA);
    // The final true asks for delivery on the main thread. No run loop turns before the check, so
    // the observer must have run inside the post itself.
    center.postNotificationName("N", &senderA, {}, true);
    EXPECT_EQ(seen, std::vector<std::string>{"N@A"});
}

TEST_F(NotificationTest, MainThreadPostsFromAWorkerArriveOnTheMainThreadInOrder)
{
    std::vector<int> order;
    // Atomic because a misdirected call would set it from the worker.
    std::atomic<bool> offMainThread{false};
    auto token = center.addObserver("Step", nullptr, [&](const PDNotification& n) {
        if (!PDThread::isMainThread())
            offMainThread = true;
        order.push_back(std::any_cast<int>(n.userInfo().at("i")));
    });
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            center.postNotificationName("Step", nullptr, {{"i", i}}, true);
    });
    // Joining before the run loop turns shows that the worker's posts do not wait for delivery,
    // which would deadlock here, and that nothing has been delivered yet.
    worker.join();
    EXPECT_TRUE(order.empty());
    // ASSERT stops the test here on a timeout, so the loop below never indexes past the end of
    // order.
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return order.size() == 50; }, kPatience));
    EXPECT_FALSE(offMainThread);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[i], i);
}

class NotificationQueueTest : public NotificationTest {
protected:
    PDNotificationQueue queue{center};
    // Declared last, so it is destroyed first, while the queue and center still exist. It is also
    // registered ahead of the observers that tests add.
    PDObserverToken everything = record("", nullptr);
};

TEST_F(NotificationQueueTest, EnqueueCoalescesByNameSenderOrNeither)
{
    using Q = PDNotificationQueue;
    struct Row {
        unsigned coalesce;
        std::vector<std::string> want;
    };
    // A new entry removes the queued ones it matches and goes to the end. By sender alone, Y@A
    // removes the first X@A, then the last X@A removes Y@A, leaving X@B, X@A.
    const Row rows[] = {
        {Q::CoalescingOnName | Q::CoalescingOnSender, {"X@B", "Y@A", "X@A"}},
        {Q::CoalescingOnName, {"Y@A", "X@A"}},
        {Q::CoalescingOnSender, {"X@B", "X@A"}},
        {Q::NoCoalescing, {"X@A", "X@B", "Y@A", "X@A"}},
    };
    for (const Row& row : rows) {
        seen.clear();
        queue.enqueueNotification(PDNotification("X", &senderA), Q::PostASAP, row.coalesce);
        // The idle style does not change the order of a flush: without coalescing, X@B still comes
        // second.
        queue.enqueueNotification(PDNotification("X", &senderB), Q::PostWhenIdle, row.coalesce);
        queue.enqueueNotification(PDNotification("Y", &senderA), Q::PostASAP, row.coalesce);
        queue.enqueueNotification(PDNotification("X", &senderA), Q::PostASAP, row.coalesce);
        EXPECT_TRUE(seen.empty());
        queue.flush();
        EXPECT_EQ(seen, row.want) << "coalesce " << row.coalesce;
        EXPECT_EQ(queue.count(), 0u);
    }
}

TEST_F(NotificationQueueTest, PostNowPostsAtOnceAndDropsWhatItCoalesces)
{
    queue.enqueueNotification(PDNotification("X", &senderA), PDNotificationQueue::PostASAP);
    queue.enqueueNotification(PDNotification("Y", &senderA), PDNotificationQueue::PostASAP);
    // The default coalescing drops the queued X@A but keeps Y@A, which shares only its sender.
    queue.enqueueNotification(PDNotification("X", &senderA), PDNotificationQueue::PostNow);
    EXPECT_EQ(seen, std::vector<std::string>{"X@A"});
    queue.flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"X@A", "Y@A"}));
}

TEST_F(NotificationQueueTest, DequeueDropsMatchingNotifications)
{
    using Q = PDNotificationQueue;
    queue.enqueueNotification(PDNotification("X", &senderA), Q::PostASAP, Q::NoCoalescing);
    queue.enqueueNotification(PDNotification("X", &senderB), Q::PostASAP, Q::NoCoalescing);
    queue.enqueueNotification(PDNotification("Y", &senderB), Q::PostASAP, Q::NoCoalescing);
    // Only the sender is compared, so Y@B goes along with X@B although the probe is named X.
    queue.dequeueNotificationsMatching(PDNotification("X", &senderB), Q::CoalescingOnSender);
    queue.flush();
    EXPECT_EQ(seen, std::vector<std::string>{"X@A"});

    queue.enqueueNotification(PDNotification("X"), Q::PostASAP, Q::NoCoalescing);
    // With NoCoalescing nothing has to agree, so X is dropped even though the probe has another
    // name.
    queue.dequeueNotificationsMatching(PDNotification("Other"), Q::NoCoalescing);
    EXPECT_EQ(queue.count(), 0u);
}

TEST_F(NotificationQueueTest, WhatObserversQueueDuringAFlushWaitsForTheNextOne)
{
    // If Y were posted within the same flush, an observer that kept requeueing could stop flush()
    // from ever returning.
    auto requeue = center.addObserver("X", nullptr, [&](const PDNotification&) {
        queue.enqueueNotification(PDNotification("Y"), PDNotificationQueue::PostASAP);
    });
    queue.enqueueNotification(PDNotification("X"), PDNotificationQueue::PostASAP);
    queue.flush();
    EXPECT_EQ(seen, std::vector<std::string>{"X@-"});
    EXPECT_EQ(queue.count(), 1u);
    queue.flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"X@-", "Y@-"}));
}

TEST_F(NotificationQueueTest, ObserverThatThrowsKeepsTheRestQueued)
{
    auto thrower = center.addObserver("Bad", nullptr,
                                      [](const PDNotification&) { throw std::runtime_error("no"); });
    queue.enqueueNotification(PDNotification("Bad"), PDNotificationQueue::PostASAP);
    queue.enqueueNotification(PDNotification("Good"), PDNotificationQueue::PostASAP);
    // The recorder runs before the thrower, so "Bad@-" is noted once. Bad has left the queue
    // despite the exception, and the one entry remaining is Good.
    EXPECT_THROW(queue.flush(), std::runtime_error);
    EXPECT_EQ(queue.count(), 1u);
    thrower.reset();
    queue.flush();
    EXPECT_EQ(seen, (std::vector<std::string>{"Bad@-", "Good@-"}));
}

TEST_F(NotificationQueueTest, EachThreadHasItsOwnDefaultQueue)
{
    PDNotificationQueue* mine = &PDNotificationQueue::defaultQueue();
    PDNotificationQueue* other = nullptr;
    // The join makes other safe to read. It is compared only as an address, never dereferenced,
    // since its thread has ended.
    std::thread([&] { other = &PDNotificationQueue::defaultQueue(); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(mine, &PDNotificationQueue::defaultQueue());
}

} // namespace
