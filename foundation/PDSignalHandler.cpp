#include "foundation/PDSignalHandler.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <stop_token>
#include <system_error>
#include <utility>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<PDSignalHandler::CriticalErrorHook> hook{nullptr};
std::mutex terminationLock;
std::function<void(int)> terminationHandler;

void terminateHandler()
{
    std::string text = "received an uncaught exception";
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const PDException& e) {
            text = PDFormat("received an uncaught exception <%@>: %@", e.name(), e.reason());
        } catch (const std::exception& e) {
            text = PDFormat("received an uncaught exception <%@>: %@", "std::exception", e.what());
        } catch (...) {
        }
    }
    PDSignalHandler::criticalError(text);
}

void crashHandler(int signalNumber)
{
    // Restore the default action so a second fault ends the process at once.
    std::signal(signalNumber, SIG_DFL);
    PDSignalHandler::criticalError(PDFormat("received signal %d (%s)", signalNumber,
                                            strsignal(signalNumber)));
}

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void watchTerminationSignals(std::stop_token stop)
{
    sigset_t set = terminationSignals();
    while (!stop.stop_requested()) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0 || stop.stop_requested())
            continue;
        std::function<void(int)> handler;
        {
            std::lock_guard guard(terminationLock);
            handler = terminationHandler;
        }
        if (handler)
            handler(signalNumber);
        else
            std::_Exit(128 + signalNumber);
    }
}

// Owns the watcher for the life of the process: the first handler set starts it, and it is
// stopped and joined at exit, before the handler it calls is destroyed.
class TerminationWatcher {
public:
    ~TerminationWatcher() { stop(); }

    void start()
    {
        std::lock_guard guard(lock_);
        if (thread_ && owner_ == ::getpid())
            return;
        // A forked child has the parent's object but no watcher: it starts its own.
        thread_ = nullptr;
        // The watcher is born with the signals blocked, so the wake-up below never ends
        // the process, whether or not initialize() ran.
        sigset_t set = terminationSignals();
        sigset_t previous;
        pthread_sigmask(SIG_BLOCK, &set, &previous);
        try {
            thread_ = new std::jthread(watchTerminationSignals);
            owner_ = ::getpid();
        } catch (const std::system_error&) {
            thread_ = nullptr;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }

    void stop()
    {
        // Joined outside the lock: a handler may set a handler while it is waited for.
        while (std::jthread* thread = take()) {
            thread->request_stop();
            if (thread->get_id() == std::this_thread::get_id()) {
                // The handler itself ends the process: it cannot wait for itself.
                thread->detach();
            } else {
                // Wakes sigwait; a watcher busy in the handler takes it on its next wait.
                pthread_kill(thread->native_handle(), SIGTERM);
                thread->join();
            }
            delete thread;
        }
    }

    bool running()
    {
        std::lock_guard guard(lock_);
        return thread_ != nullptr && owner_ == ::getpid();
    }

private:
    std::jthread* take()
    {
        std::lock_guard guard(lock_);
        // A forked child holds a copy of the object but not the thread: leave it be.
        if (owner_ != ::getpid())
            return nullptr;
        return std::exchange(thread_, nullptr);
    }

    std::mutex lock_;
    std::jthread* thread_ = nullptr;
    pid_t owner_ = 0;
};

// Built after the handler and its lock above, so destroyed before them.
TerminationWatcher& watcher()
{
    static TerminationWatcher owner;
    return owner;
}

} // namespace

void PDSignalHandler::initialize()
{
    std::set_terminate(terminateHandler);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        std::signal(s, crashHandler);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

PDSignalHandler::CriticalErrorHook PDSignalHandler::setCriticalErrorHook(CriticalErrorHook newHook)
{
    return hook.exchange(newHook);
}

PDSignalHandler::CriticalErrorHook PDSignalHandler::criticalErrorHook()
{
    return hook.load();
}

void PDSignalHandler::criticalError(const std::string& message, void* context)
{
    if (CriticalErrorHook current = hook.load())
        current(message, context);
    PD_LOG_CRITICAL(PDFoundationClassification, message);
    std::abort();
}

void PDSignalHandler::setTerminationHandler(std::function<void(int signalNumber)> handler)
{
    {
        std::lock_guard guard(terminationLock);
        terminationHandler = std::move(handler);
    }
    watcher().start();
}

void PDSignalHandler::stopWatcher()
{
    watcher().stop();
}

bool PDSignalHandler::watcherRunning()
{
    return watcher().running();
}
