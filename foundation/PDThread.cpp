#include "foundation/PDThread.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <pthread.h>
#include <typeinfo>

namespace {

std::once_flag mainThreadOnce;
std::atomic<bool> mainThreadRecorded{false};
std::thread::id mainThread;

std::string demangledName(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : type.name();
    std::free(name);
    return result;
}

void runBody(const std::string& selector, const std::string& target,
             const std::function<void()>& body)
{
    try {
        body();
    } catch (...) {
        PDThreadSupport::ExceptionText text =
            PDThreadSupport::describeException(std::current_exception());
        PD_LOG_ERROR("PDThread",
                     PDFormat("Uncaught exception while dispatching selector %@ to target %@ in "
                              "thread %@: <%@>: %@",
                              selector, target, PDThread::currentThreadDescription(), text.name,
                              text.reason));
    }
    // Deliver what the thread queued; observers may queue more while it is flushed.
    PDNotificationQueue& queue = PDNotificationQueue::defaultQueue();
    while (queue.count() > 0) {
        try {
            queue.flush();
        } catch (...) {
            PDThreadSupport::ExceptionText text =
                PDThreadSupport::describeException(std::current_exception());
            PD_LOG_ERROR("PDThread", PDFormat("Exception while flushing notifications of thread "
                                              "%@: <%@>: %@",
                                              PDThread::currentThreadDescription(), text.name,
                                              text.reason));
        }
    }
}

} // namespace

void PDThread::recordMainThread()
{
    std::call_once(mainThreadOnce, [] {
        mainThread = std::this_thread::get_id();
        mainThreadRecorded.store(true, std::memory_order_release);
    });
}

bool PDThread::isMainThread()
{
    if (!mainThreadRecorded.load(std::memory_order_acquire))
        return true;
    return std::this_thread::get_id() == mainThread;
}

std::thread::id PDThread::mainThreadId()
{
    if (!mainThreadRecorded.load(std::memory_order_acquire))
        return {};
    return mainThread;
}

std::string PDThread::currentThreadDescription()
{
    bool main = mainThreadRecorded.load(std::memory_order_acquire) &&
                std::this_thread::get_id() == mainThread;
    return PDFormat("<PDThread: 0x%lx%@>", static_cast<unsigned long>(pthread_self()),
                    main ? " main" : "");
}

void PDThread::detachNewThreadSelector(const std::string& selector,
                                       const std::string& targetDescription,
                                       std::function<void()> body)
{
    if (selector.empty())
        PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, "selector", __FILE__,
                                                    __LINE__);
    if (!body)
        PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, "target", __FILE__,
                                                    __LINE__);
    std::thread thread(
        [selector, targetDescription, body = std::move(body)] { runBody(selector, targetDescription, body); });
    thread.detach();
}

namespace PDThreadSupport {

ExceptionText describeException(std::exception_ptr exception)
{
    try {
        if (exception)
            std::rethrow_exception(exception);
    } catch (const PDException& e) {
        return {e.name(), e.reason()};
    } catch (const std::exception& e) {
        return {demangledName(typeid(e)), e.what()};
    } catch (...) {
    }
    return {"NSUnknownException", "unknown exception"};
}

} // namespace PDThreadSupport
