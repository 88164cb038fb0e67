// The process-wide critical-error path: uncaught exceptions and crash signals end here.
//
// A replaceable hook (message, context) runs first; then the failure is logged at
// criticality "Critical" and the process ends. Termination requests (SIGTERM) are taken
// by a watcher thread with sigwait, so their handler may do ordinary work: it runs on the
// watcher thread and usually posts to the main run loop. The watcher lives until exit, where
// it is stopped and joined (after a handler it is running has returned).
#pragma once

#include <functional>
#include <string>

class PDSignalHandler {
public:
    using CriticalErrorHook = void (*)(const std::string& message, void* context);

    // Installs the terminate handler for uncaught exceptions and the crash-signal handlers.
    // Also blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so call it first in
    // main, before any other thread starts.
    static void initialize();

    // Replaces the hook; returns the previous one (possibly null).
    static CriticalErrorHook setCriticalErrorHook(CriticalErrorHook hook);
    static CriticalErrorHook criticalErrorHook();

    // Runs the hook, logs "*** Critical: ..." and aborts.
    [[noreturn]] static void criticalError(const std::string& message, void* context = nullptr);

    // Handler for one of the blocked termination signals, run on the watcher thread.
    // The first call starts the watcher thread (again after stopWatcher).
    static void setTerminationHandler(std::function<void(int signalNumber)> handler);
    // Stops the watcher and joins it; exit does the same. A signal that arrives meanwhile
    // stays pending until a watcher runs again.
    static void stopWatcher();
    static bool watcherRunning();
};
