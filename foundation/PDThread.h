// Which thread is the main thread, and the process's worker threads: owned until joined,
// stopped on request, their uncaught exceptions logged instead of ending the process.
#pragma once

#include <exception>
#include <functional>
#include <cstddef>
#include <stop_token>
#include <string>
#include <thread>

class PDThread {
public:
    // The first call wins; start-up calls it on the main thread.
    static void recordMainThread();
    // True on the recorded main thread, and on every thread while none is recorded.
    static bool isMainThread();
    // The recorded main thread, or a default id when none is recorded.
    static std::thread::id mainThreadId();
    // "<PDThread: 0x...>", with " main" added on the main thread.
    static std::string currentThreadDescription();

    // Starts a worker thread running body, owned by the process until it ends: no worker
    // outlives stopAndJoinWorkers. An empty selector or body raises
    // NSInternalInconsistencyException before any thread starts. An exception escaping
    // body is logged at "Error" and the thread ends normally; the thread's
    // PDNotificationQueue is flushed before it ends.
    static void startWorker(const std::string& selector, const std::string& targetDescription,
                            std::function<void(std::stop_token)> body);
    // The same for a body that takes no stop request.
    static void detachNewThreadSelector(const std::string& selector,
                                        const std::string& targetDescription,
                                        std::function<void()> body);
    // Asks every worker to stop and waits until each has ended and is joined, workers they
    // start meanwhile included. On the main thread the main run loop turns while it waits,
    // so a worker that waits for the main thread still ends.
    static void stopAndJoinWorkers();
    // Workers started whose threads are not yet joined.
    static std::size_t workerCount();
};

namespace PDThreadSupport {

struct ExceptionText {
    std::string name;
    std::string reason;
};
// Name and reason of a caught exception: a PDException's own, the type and what() of a
// standard exception, "NSUnknownException" for anything else.
ExceptionText describeException(std::exception_ptr exception);

} // namespace PDThreadSupport
