/*
 * Keeps track of the main thread and of the worker threads the process has started. Each worker
 * sits in a shared list, guarded by a lock, together with a flag that it sets when its body has
 * ended and its notifications are delivered. Starting a worker also clears out those that have
 * ended, and stopAndJoinWorkers takes the list in rounds until nothing is left to wait for. Joins
 * take place outside the lock, so that workers can start others meanwhile.
 */
#include "foundation/PDThread.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <mutex>
#include <pthread.h>
#include <typeinfo>

namespace {

std::once_flag mainThreadOnce;
// Publishes mainThread: the id is written before the release store and read only after an acquire
// load has seen true, so no reader meets a half-written id.
std::atomic<bool> mainThreadRecorded{false};
std::thread::id mainThread;

std::string demangledName(const std::type_info& type)
{
    int status = 0;
    // The name is allocated with malloc and must be released with free, which accepts the null of
    // a failed call. In that case the mangled name is used.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name ? name : type.name();
    std::free(name);
    return result;
}

void runBody(const std::string& selector, const std::string& target,
             const std::function<void()>& body)
{
    // An exception that left a thread's function would end the process through std::terminate, so
    // both the body and the flushing below are wrapped.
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
    // The try is inside the loop, so an exception from one flush is logged and the loop goes on
    // while the queue still has entries.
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

// The flag is shared with the running thread, which holds its own reference, so it stays valid
// wherever the list entry is moved. It is set shortly before the thread ends; a join after that is
// brief.
struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct Workers {
    std::mutex lock;
    std::list<Worker> list;
};

// Never destroyed: a worker still running when the process exits is not waited for there.
Workers& workers()
{
    static Workers* all = new Workers;
    return *all;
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
    // Checked here as well because the lambda passed on below is never empty, so startWorker could
    // not notice a missing body.
    if (!body)
        PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, "target", __FILE__,
                                                    __LINE__);
    startWorker(selector, targetDescription, [body = std::move(body)](std::stop_token) { body(); });
}

void PDThread::startWorker(const std::string& selector, const std::string& targetDescription,
                           std::function<void(std::stop_token)> body)
{
    if (selector.empty())
        PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, "selector", __FILE__,
                                                    __LINE__);
    if (!body)
        PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, "target", __FILE__,
                                                    __LINE__);
    Workers& all = workers();
    // Declared before the guard and so destroyed after it: the lock is released first, and only
    // then do the jthread destructors join the ended workers.
    std::list<Worker> finished;
    std::lock_guard guard(all.lock);
    // Those that have ended are joined here, so the list stays as long as the running ones.
    for (auto it = all.list.begin(); it != all.list.end();) {
        // Fetched before the splice, after which the iterator belongs to the other list.
        auto next = std::next(it);
        if (it->done->load())
            finished.splice(finished.end(), all.list, it);
        it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread starts while the lock is held, so stopAndJoinWorkers cannot look at the list
    // between the start of a worker and its entry.
    all.list.push_back(Worker{std::jthread([selector, targetDescription, done,
                                            body = std::move(body)](std::stop_token stop) {
                                  runBody(selector, targetDescription, [&] { body(stop); });
                                  // Set before the wake-up, so that a main thread waiting in
                                  // stopAndJoinWorkers finds the flag true when it checks again.
                                  done->store(true);
                                  PDRunLoop::mainRunLoop().wakeUp();
                              }),
                              done});
}

void PDThread::stopAndJoinWorkers()
{
    Workers& all = workers();
    // Another round is needed because a worker may start others before it ends. The loop finishes
    // when a round finds no worker but, at most, the calling one.
    for (;;) {
        std::list<Worker> taken;
        {
            std::lock_guard guard(all.lock);
            taken.swap(all.list);
            // A worker that asks cannot wait for itself: it stays on the list.
            for (auto it = taken.begin(); it != taken.end(); ++it) {
                if (it->thread.get_id() == std::this_thread::get_id()) {
                    // The entry now belongs to the other list, so the loop must stop here; a
                    // thread has only one entry anyway.
                    all.list.splice(all.list.end(), taken, it);
                    break;
                }
            }
        }
        if (taken.empty())
            return;
        // All are asked before any is waited for, so they wind down side by side.
        for (auto& worker : taken)
            worker.thread.request_stop();
        auto allDone = [&] {
            return std::all_of(taken.begin(), taken.end(), [](const Worker& w) { return w.done->load(); });
        };
        // Waits for the flags rather than joining at once: a join would block the main thread, and
        // a worker that needs its run loop would never end.
        while (!allDone()) {
            if (isMainThread())
                PDRunLoop::mainRunLoop().runUntil(allDone, 0.1);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        taken.clear(); // joins
    }
}

std::size_t PDThread::workerCount()
{
    Workers& all = workers();
    std::lock_guard guard(all.lock);
    // Includes workers that have ended but have not been cleared out by a later startWorker or
    // stopAndJoinWorkers.
    return all.list.size();
}

namespace PDThreadSupport {

ExceptionText describeException(std::exception_ptr exception)
{
    // Rethrowing is the way to learn the type behind an exception_ptr. typeid gives the actual
    // class, so a std::out_of_range is named as such although caught as std::exception. A null
    // pointer throws nothing and gets the same answer as an unknown type.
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
