// In-process notifications: a centre that posts synchronously to its observers, RAII
// tokens that remove an observer, main-thread posting through the work queue, and a
// per-thread queue for "as soon as possible" posts with coalescing.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using PDUserInfo = std::map<std::string, std::any>;

class PDNotification {
public:
    PDNotification(std::string name, const void* object = nullptr, PDUserInfo userInfo = {});

    const std::string& name() const { return name_; }
    const void* object() const { return object_; }
    const PDUserInfo& userInfo() const { return userInfo_; }

private:
    std::string name_;
    const void* object_;
    PDUserInfo userInfo_;
};

namespace PDNotificationDetail {
struct Observation;
struct CenterState;
} // namespace PDNotificationDetail

// Move-only; removes its observer when destroyed or reset. Once reset has returned the
// observer is never called again: a call running on another thread is waited for, a call
// on the resetting thread itself (a callback removing its own observer) is not.
class PDObserverToken {
public:
    PDObserverToken() = default;
    ~PDObserverToken();
    PDObserverToken(PDObserverToken&& other) noexcept;
    PDObserverToken& operator=(PDObserverToken&& other) noexcept;
    PDObserverToken(const PDObserverToken&) = delete;
    PDObserverToken& operator=(const PDObserverToken&) = delete;

    void reset();
    explicit operator bool() const { return observation_ != nullptr; }

private:
    friend class PDNotificationCenter;
    PDObserverToken(std::weak_ptr<PDNotificationDetail::CenterState> center,
                    std::shared_ptr<PDNotificationDetail::Observation> observation);

    std::weak_ptr<PDNotificationDetail::CenterState> center_;
    std::shared_ptr<PDNotificationDetail::Observation> observation_;
};

class PDNotificationCenter {
public:
    using Observer = std::function<void(const PDNotification&)>;

    static PDNotificationCenter& defaultCenter();
    PDNotificationCenter();
    ~PDNotificationCenter();
    PDNotificationCenter(const PDNotificationCenter&) = delete;
    PDNotificationCenter& operator=(const PDNotificationCenter&) = delete;

    // name "" = every name; object null = every sender.
    [[nodiscard]] PDObserverToken addObserver(const std::string& name, const void* object,
                                              Observer observer);

    // Calls the matching observers on the calling thread, in the order they were added,
    // before returning. Observers added during the post are not called by it.
    void postNotification(const PDNotification& notification);
    void postNotificationName(const std::string& name, const void* object = nullptr,
                              PDUserInfo userInfo = {});

    // From the main thread or with toMainThread false: posts at once. Otherwise queues the
    // post on PDWorkQueue::defaultQueue() so observers run on the main thread, in order.
    void postNotification(const PDNotification& notification, bool toMainThread);
    void postNotificationName(const std::string& name, const void* object, PDUserInfo userInfo,
                              bool toMainThread);

    size_t observerCount() const;

private:
    std::shared_ptr<PDNotificationDetail::CenterState> state_;
};

// Per-thread queue of deferred posts to the default centre, flushed when the thread's run
// loop turns (PDRunLoop::processPending) and when a PDThread body ends.
class PDNotificationQueue {
public:
    enum PostingStyle { PostWhenIdle, PostASAP, PostNow };
    enum Coalescing : unsigned { NoCoalescing = 0, CoalescingOnName = 1, CoalescingOnSender = 2 };

    // The calling thread's own queue.
    static PDNotificationQueue& defaultQueue();
    explicit PDNotificationQueue(PDNotificationCenter& center = PDNotificationCenter::defaultCenter());

    // Queued notifications matching n under coalesce are dropped and n is queued after the
    // rest; PostNow posts n at once instead.
    void enqueueNotification(const PDNotification& n, PostingStyle style,
                             unsigned coalesce = CoalescingOnName | CoalescingOnSender);
    // Drops the queued notifications with n's name (CoalescingOnName) and n's sender
    // (CoalescingOnSender); with NoCoalescing every queued notification matches.
    void dequeueNotificationsMatching(const PDNotification& n, unsigned coalesce);
    // Posts what is queued now, in order; what observers queue meanwhile waits for the
    // next flush.
    void flush();
    size_t count() const;

private:
    void removeMatching(const PDNotification& n, unsigned coalesce);

    PDNotificationCenter& center_;
    mutable std::mutex mutex_;
    std::vector<PDNotification> queued_;
};
