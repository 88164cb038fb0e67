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
#include <thread>
#include <unistd.h>

namespace {

std::atomic<PDSignalHandler::CriticalErrorHook> hook{nullptr};
std::mutex terminationLock;
std::function<void(int)> terminationHandler;
std::once_flag watcherStarted;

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

void watchTerminationSignals()
{
    sigset_t set = terminationSignals();
    for (;;) {
        int signalNumber = 0;
        if (sigwait(&set, &signalNumber) != 0)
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
    std::call_once(watcherStarted, [] { std::thread(watchTerminationSignals).detach(); });
}
