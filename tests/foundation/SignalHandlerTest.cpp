// The termination-signal watcher: it runs the handler on its own thread, stops and is
// joined when asked or at exit, and a handler it is running finishes before exit goes on.
// Each case runs in a child process, which has the signals to itself.
#include "foundation/PDSignalHandler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

// Polls until condition holds, at most two seconds.
template <typename Condition>
bool waitFor(Condition condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool pending(int signalNumber)
{
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signalNumber) == 1;
}

// The child's exit status names the first check that failed.
[[noreturn]] void watchStopAndRestart()
{
    PDSignalHandler::initialize();
    static std::atomic<int> received{0};
    static std::atomic<bool> onAnotherThread{false};
    const std::thread::id main = std::this_thread::get_id();
    PDSignalHandler::setTerminationHandler([main](int signalNumber) {
        onAnotherThread = std::this_thread::get_id() != main;
        received = signalNumber;
    });
    if (!PDSignalHandler::watcherRunning())
        std::_Exit(10);
    ::kill(::getpid(), SIGTERM);
    if (!waitFor([] { return received.load() == SIGTERM; }) || !onAnotherThread)
        std::_Exit(11);

    // Stopping wakes the watcher without running the handler, and joins it.
    received = 0;
    PDSignalHandler::stopWatcher();
    if (PDSignalHandler::watcherRunning() || received != 0)
        std::_Exit(12);
    // With no watcher a signal waits, and the next watcher takes it.
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (received != 0 || !pending(SIGHUP))
        std::_Exit(13);
    PDSignalHandler::setTerminationHandler([](int signalNumber) { received = signalNumber; });
    if (!waitFor([] { return received.load() == SIGHUP; }))
        std::_Exit(14);
    PDSignalHandler::stopWatcher();
    std::_Exit(0);
}

[[noreturn]] void exitWhileTheHandlerRuns()
{
    PDSignalHandler::initialize();
    static std::atomic<bool> started{false};
    PDSignalHandler::setTerminationHandler([](int) {
        started = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const char text[] = "handler finished\n";
        (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    });
    ::kill(::getpid(), SIGINT);
    if (!waitFor([] { return started.load(); }))
        std::_Exit(10);
    std::exit(0); // the watcher's owner joins it among the statics
}

class SignalHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalHandlerTest, TheWatcherRunsTheHandlerStopsWhenAskedAndStartsAgain)
{
    EXPECT_EXIT(watchStopAndRestart(), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHandlerTest, ExitJoinsTheWatcherAfterTheHandlerItRuns)
{
    EXPECT_EXIT(exitWhileTheHandlerRuns(), ::testing::ExitedWithCode(0), "handler finished");
}

TEST_F(SignalHandlerTest, ExitWithAnIdleWatcherEndsAtOnce)
{
    EXPECT_EXIT(
        {
            PDSignalHandler::initialize();
            PDSignalHandler::setTerminationHandler([](int) { std::_Exit(3); });
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
