/*
 * Keeps registered observers in a list shared by the centre and, weakly, by its tokens, and runs
 * them on the posting thread. A post copies the matching entries under the list's mutex and calls
 * them after releasing it, so callbacks may post, add or remove observers themselves. Removal
 * first switches an entry off and waits for its calls on other threads, then takes it out of the
 * list. Deferred posts collect in a per-thread queue until flush() hands them to the centre.
 */
#include "foundation/PDNotification.h"

#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDWorkQueue.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace PDNotificationDetail {

// One registered observer. Calls in progress are counted per thread so that removal can
// wait for the ones on other threads.
struct Observation {
    std::string name;
    const void* object;
    PDNotificationCenter::Observer observer;

    std::mutex mutex;
    std::condition_variable idle;
    bool active = true;
    // One entry per call in progress, so a thread whose observer posts again and re-enters this
    // observation appears more than once.
    std::vector<std::thread::id> callers;

    bool matches(const PDNotification& n) const
    {
        // An empty name or null object acts as a wildcard. Senders are compared by address alone
        // and never dereferenced.
        return (name.empty() || name == n.name()) && (!object || object == n.object());
    }

    void call(const PDNotification& n)
    {
        {
            std::lock_guard lock(mutex);
            // A post may hold this observation in its snapshot after removal. Testing the flag and
            // recording the caller under one lock means deactivate() either stops the call here or
            // sees it and waits.
            if (!active)
                return;
            callers.push_back(std::this_thread::get_id());
        }
        // Runs on normal return and when the observer throws; otherwise a stale id would leave
        // deactivate() waiting forever. Only one entry is erased, so with nested calls on one
        // thread the outer call stays counted.
        struct Leave {
            Observation& self;
            ~Leave()
            {
                std::lock_guard lock(self.mutex);
                auto it = std::find(self.callers.begin(), self.callers.end(),
                                    std::this_thread::get_id());
                self.callers.erase(it);
                self.idle.notify_all();
            }
        } leave{*this};
        // The mutex is free here, so the observer can reset its own token, which locks the same
        // mutex in deactivate().
        observer(n);
    }

    void deactivate()
    {
        std::unique_lock lock(mutex);
        active = false;
        const auto self = std::this_thread::get_id();
        // Ids of the calling thread are ignored, since waiting for a call further up its own stack
        // would never end. With callers {A, B}, a removal on A waits until B has left and then
        // returns.
        idle.wait(lock, [&] {
            return std::all_of(callers.begin(), callers.end(),
                               [&](std::thread::id id) { return id == self; });
        });
    }
};

struct CenterState {
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Observation>> observations;

    void remove(const std::shared_ptr<Observation>& observation)
    {
        std::lock_guard lock(mutex);
        // Compares pointers, so two registrations with the same name and object stay distinct; an
        // entry already gone is no error.
        std::erase(observations, observation);
    }
};

} // namespace PDNotificationDetail

using PDNotificationDetail::CenterState;
using PDNotificationDetail::Observation;

PDNotification::PDNotification(std::string name, const void* object, PDUserInfo userInfo)
    : name_(std::move(name)), object_(object), userInfo_(std::move(userInfo))
{
}

// PDObserverToken

PDObserverToken::PDObserverToken(std::weak_ptr<CenterState> center,
                                 std::shared_ptr<Observation> observation)
    : center_(std::move(center)), observation_(std::move(observation))
{
}

PDObserverToken::~PDObserverToken() { reset(); }

PDObserverToken::PDObserverToken(PDObserverToken&& other) noexcept
    : center_(std::move(other.center_)), observation_(std::move(other.observation_))
{
    other.observation_.reset();
}

PDObserverToken& PDObserverToken::operator=(PDObserverToken&& other) noexcept
{
    if (this != &other) {
        // The observer held so far is removed before the new one is taken over, which can block
        // while it runs on another thread.
        reset();
        center_ = std::move(other.center_);
        observation_ = std::move(other.observation_);
        other.observation_.reset();
    }
    return *this;
}

void PDObserverToken::reset()
{
    // Emptying the member first makes a repeated reset() do nothing, while the local reference
    // keeps the observation alive through the steps below.
    std::shared_ptr<Observation> observation = std::move(observation_);
    observation_.reset();
    if (!observation)
        return;
    // Deactivation must not depend on the centre: removing the list entry alone would not stop a
    // post that already copied it.
    observation->deactivate();
    if (auto center = center_.lock())
        center->remove(observation);
    center_.reset();
}

// PDNotificationCenter

PDNotificationCenter& PDNotificationCenter::defaultCenter()
{
    // Never destroyed: detached threads may still post while the process exits.
    static PDNotificationCenter* center = new PDNotificationCenter;
    return *center;
}

PDNotificationCenter::PDNotificationCenter() : state_(std::make_shared<CenterState>()) {}

PDNotificationCenter::~PDNotificationCenter() = default;

PDObserverToken PDNotificationCenter::addObserver(const std::string& name, const void* object,
                                                  Observer observer)
{
    auto observation = std::make_shared<Observation>();
    observation->name = name;
    observation->object = object;
    observation->observer = std::move(observer);
    {
        std::lock_guard lock(state_->mutex);
        // Appending gives the calling order that posts follow.
        state_->observations.push_back(observation);
    }
    return PDObserverToken(state_, std::move(observation));
}

void PDNotificationCenter::postNotification(const PDNotification& notification)
{
    std::vector<std::shared_ptr<Observation>> snapshot;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& observation : state_->observations)
            if (observation->matches(notification))
                snapshot.push_back(observation);
    }
    // An observer removed by an earlier one in this loop is still in the snapshot, but call()
    // finds it inactive and skips it. An exception from an observer leaves the loop, so the later
    // ones are not called.
    for (const auto& observation : snapshot)
        if (observation->observer)
            observation->call(notification);
}

void PDNotificationCenter::postNotificationName(const std::string& name, const void* object,
                                                PDUserInfo userInfo)
{
    postNotification(PDNotification(name, object, std::move(userInfo)));
}

void PDNotificationCenter::postNotification(const PDNotification& notification,
                                            bool toMainThread)
{
    if (!toMainThread || PDThread::isMainThread()) {
        postNotification(notification);
        return;
    }
    // Tokens hold the state weakly too, so this reference expires with the centre and the queued
    // block then drops its post. The block carries its own copy of the notification because the
    // caller's may be gone by then.
    std::weak_ptr<CenterState> alive = state_;
    PDWorkQueue::defaultQueue().performSelector([this, alive, notification] {
        if (alive.lock())
            postNotification(notification);
    });
}

void PDNotificationCenter::postNotificationName(const std::string& name, const void* object,
                                                PDUserInfo userInfo, bool toMainThread)
{
    postNotification(PDNotification(name, object, std::move(userInfo)), toMainThread);
}

size_t PDNotificationCenter::observerCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->observations.size();
}

// PDNotificationQueue

PDNotificationQueue& PDNotificationQueue::defaultQueue()
{
    thread_local PDNotificationQueue queue;
    return queue;
}

PDNotificationQueue::PDNotificationQueue(PDNotificationCenter& center) : center_(center) {}

void PDNotificationQueue::removeMatching(const PDNotification& n, unsigned coalesce)
{
    // With both flags set, an entry goes only if name and sender both agree; with 0 neither test
    // applies and everything is dropped.
    std::erase_if(queued_, [&](const PDNotification& queued) {
        if ((coalesce & CoalescingOnName) && queued.name() != n.name())
            return false;
        if ((coalesce & CoalescingOnSender) && queued.object() != n.object())
            return false;
        return true;
    });
}

void PDNotificationQueue::enqueueNotification(const PDNotification& n, PostingStyle style,
                                              unsigned coalesce)
{
    {
        std::lock_guard lock(mutex_);
        // The guard matters because removeMatching() with NoCoalescing would empty the queue.
        // Coalescing also applies to PostNow, which thus replaces matching queued posts.
        if (coalesce != NoCoalescing)
            removeMatching(n, coalesce);
        if (style != PostNow)
            queued_.push_back(n);
    }
    // Posted after the lock is released, so an observer may enqueue here again without deadlock.
    if (style == PostNow) {
        center_.postNotification(n);
        return;
    }
    // Under a driver the main loop turns only when told to.
    if (PDThread::isMainThread())
        PDRunLoop::mainRunLoop().wakeUp();
}

void PDNotificationQueue::dequeueNotificationsMatching(const PDNotification& n, unsigned coalesce)
{
    std::lock_guard lock(mutex_);
    removeMatching(n, coalesce);
}

void PDNotificationQueue::flush()
{
    std::vector<PDNotification> pending;
    {
        std::lock_guard lock(mutex_);
        // Taking the whole batch leaves the queue empty, so posts enqueued by observers wait for
        // the next flush.
        pending.swap(queued_);
    }
    for (size_t i = 0; i < pending.size(); ++i) {
        try {
            center_.postNotification(pending[i]);
        } catch (...) {
            // Keep what was not posted yet, ahead of anything queued meanwhile.
            std::lock_guard lock(mutex_);
            // If the second of four posts throws, i is 1 and the third and fourth go back; the one
            // that threw is not retried.
            queued_.insert(queued_.begin(), pending.begin() + static_cast<long>(i) + 1,
                           pending.end());
            throw;
        }
    }
}

size_t PDNotificationQueue::count() const
{
    std::lock_guard lock(mutex_);
    return queued_.size();
}
