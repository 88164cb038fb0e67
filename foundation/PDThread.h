// Which thread is the main thread, and detached worker threads whose uncaught exceptions
// are logged instead of ending the process.
#pragma once

#include <exception>
#include <functional>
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

    // Starts a detached thread running body. An empty selector or body raises
    // NSInternalInconsistencyException before any thread starts. An exception escaping
    // body is logged at "Error" and the thread ends normally; the thread's
    // PDNotificationQueue is flushed before it ends.
    static void detachNewThreadSelector(const std::string& selector,
                                        const std::string& targetDescription,
                                        std::function<void()> body);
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
