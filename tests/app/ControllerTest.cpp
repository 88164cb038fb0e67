/*
 * Checks how the controller works out its fetch timing, gathers mail sources for the fetcher and
 * shuts down. Tests pass their own mail sources in as callbacks in Controller::Services, call the
 * controller's application methods or post a notification, and then look at the fetcher and at the
 * captured log lines. The default fetcher, the user defaults and the default log center are shared
 * by the whole process, so the fixture resets or restores them around each test. Tests that finish
 * launching the controller also end with applicationShouldTerminate.
 */
#include "app/Controller.h"
#include "app/MailFetcher.h"
#include "foundation/PDException.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDLog.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDSignalHandler.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/Mailbox.h"
#include "support/MemoryRepository.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <unistd.h>

namespace {

TEST(ControllerTest, FetchIntervalFromTheTimingDefaults)
{
    // The interval is minutes * 60 / scale in whole seconds: 5 minutes at scale 60 give 300 / 60 =
    // 5, and 1 minute at scale 120 gives 60 / 120, cut to 0 and not 0.5. A scale of 0 counts as 1,
    // so 3 minutes stay 180 seconds.
    struct Case {
        long minutes, scale;
        double seconds;
    } cases[] = {
        {5, 1, 300}, {5, 60, 5}, {1, 120, 0}, {0, 1, 0}, {3, 0, 180}, {7, 2, 210},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Controller::fetchInterval(c.minutes, c.scale), c.seconds) << c.minutes << " / " << c.scale;
}

// After the controller is gone a termination signal ends the process as if no handler had
// been set, instead of calling on the dead controller.
TEST(ControllerDeathTest, ASignalAfterTheControllerIsGoneEndsTheProcess)
{
    // In this style the child process starts the test binary afresh instead of going on from a
    // bare fork, so threads left by other tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Windows : ControllerWindows {
        void terminate() override { told = true; }
        bool told = false;
    };
    // The inner block destroys the controller before the signal is sent, while the windows object
    // lives on to record a call. Exit code 1 would mean the dead controller's path was still
    // taken, and 0 that the signal did nothing. The expected code is 128 + 15 = 143 from a normal
    // exit, which ExitedWithCode tells apart from being killed by the signal.
    EXPECT_EXIT(
        {
            PDSignalHandler::initialize();
            PDThread::recordMainThread();
            Windows windows;
            {
                Controller controller(windows, {});
                controller.applicationWillFinishLaunching();
            }
            ::kill(::getpid(), SIGTERM);
            PDRunLoop::mainRunLoop().runUntil([&] { return windows.told; }, 10);
            std::exit(windows.told ? 1 : 0);
        },
        ::testing::ExitedWithCode(128 + SIGTERM), "");
}

class ControllerSourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // The closure writes into this fixture's vector, so the destination may be reached only
        // while the fixture lives. TearDown sees to that by putting the earlier center back.
        PDLogCenter::registerDestinationClass("ControllerTestLog", [this](const PDLog& log) {
            logs.push_back(log.message());
        });
        previous = PDLogCenter::defaultCenter();
        auto center = std::make_shared<PDLogCenter>();
        center->addDestination("ControllerTestLog");
        PDLogCenter::setDefaultCenter(center);
    }
    void TearDown() override
    {
        PDLogCenter::setDefaultCenter(previous);
        // Sources left in the shared fetcher would be counted by the next test, and several of
        // them check the exact number.
        MailFetcher::defaultFetcher()->removeAllMailSources();
        PDUserDefaults::resetStandardUserDefaults();
    }
    void setSources(const std::string& text)
    {
        // The text stands in for a command-line argument and is parsed as a property list. The
        // reset comes second so that the defaults are built again with the argument in them.
        PDUserDefaults::setArguments({"-AdditionalBerkleyMailSources", text});
        PDUserDefaults::resetStandardUserDefaults();
    }
    bool logged(const std::string& text)
    {
        for (const auto& line : logs) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    testsupport::ScratchHome home;
    ControllerWindows windows;
    std::vector<std::string> logs;
    std::shared_ptr<PDLogCenter> previous;
};

TEST_F(ControllerSourcesTest, SpoolPathsBecomeSourcesAfterTheRemoteOnes)
{
    setSources("(/spool/a, /spool/missing, /spool/b)");
    std::vector<std::string> opened;
    Controller::Services services;
    services.spoolSource = [&](const std::string& path) -> MessageRepositoryPtr {
        opened.push_back(path);
        // A null repository is how the callback reports a spool it cannot open. The controller
        // logs the path and goes on, so three paths are tried but two sources remain, in the order
        // of the list.
        if (path == "/spool/missing")
            return nullptr;
        return std::make_shared<testsupport::MemoryRepository>(path, 0);
    };
    Controller controller(windows, services);
    controller.addMailSources();
    EXPECT_EQ(opened, (std::vector<std::string>{"/spool/a", "/spool/missing", "/spool/b"}));
    EXPECT_TRUE(logged("Unable to initialize mail source: /spool/missing"));
    auto sources = MailFetcher::defaultFetcher()->mailSources();
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->title(), "/spool/a");
    EXPECT_EQ(sources[1]->title(), "/spool/b");
}

TEST_F(ControllerSourcesTest, ASourceListOfTheWrongTypeIsReportedNotFatal)
{
    // A dictionary stands where the setting needs an array.
    setSources("{ a = b; }");
    Controller controller(windows, {});
    EXPECT_NO_THROW(controller.addMailSources());
    EXPECT_TRUE(logged("AdditionalBerkleyMailSources"));
    EXPECT_TRUE(MailFetcher::defaultFetcher()->mailSources().empty());
}

// Each scan of a mailbox directory gets the accounts' mailboxes, and the fetcher the
// repositories of the ones fetched from, also when a local name clashes with an account.
TEST_F(ControllerSourcesTest, EachDirectoryScanGetsTheAccountsAndTheFetcherTheirSources)
{
    auto inbox = std::make_shared<testsupport::MemoryRepository>("alice@mail - INBOX", 0);
    Controller::Services services;
    services.remoteMailboxes = [&](std::vector<MessageRepositoryPtr>* sources) {
        MailboxTree tree;
        tree["alice@mail"] = MailboxTreeEntry::subtree();
        // The caller may ask for the tree alone, in which case the pointer is null.
        if (sources)
            sources->push_back(inbox);
        return tree;
    };
    std::vector<std::pair<const void*, size_t>> added;
    Controller::setMailboxDirectoryAdder([&](const void* directory, const MailboxTree& tree) {
        added.emplace_back(directory, tree.size());
        // The second scan raises after it has been recorded, which plays the part of a name clash.
        // The loop below then expects the same source as on the first scan.
        if (added.size() == 2)
            PDException::raise(NSInternalInconsistencyException, "Source object and destination object clash");
    });
    Controller controller(windows, services);
    controller.applicationDidFinishLaunching(false);
    // Only the address of this variable matters: it identifies the directory that the adder should
    // be handed.
    int directory = 0;
    for (int scan = 0; scan < 2; ++scan) {
        SCOPED_TRACE(scan);
        // Emptying the fetcher first means that the one source found afterwards was added by this
        // scan.
        MailFetcher::defaultFetcher()->removeAllMailSources();
        PDNotificationCenter::defaultCenter().postNotificationName(PDInitializingMailboxes, &directory);
        ASSERT_EQ(added.size(), static_cast<size_t>(scan + 1));
        EXPECT_EQ(added.back(), (std::pair<const void*, size_t>{&directory, 1}));
        auto sources = MailFetcher::defaultFetcher()->mailSources();
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources[0], inbox);
    }
    EXPECT_TRUE(logged("clash"));
    // From now on the directory's scans register the sources.
    MailFetcher::defaultFetcher()->removeAllMailSources();
    // No sources come back here, unlike in SavedHostChangesReachTheNextCycle, where the same
    // notification arrives without a directory scan before it.
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailboxCreated, nullptr);
    EXPECT_TRUE(MailFetcher::defaultFetcher()->mailSources().empty());
    // The adder captures local variables by reference, so it has to be taken out before they go.
    Controller::setMailboxDirectoryAdder(nullptr);
    controller.applicationShouldTerminate();
}

TEST_F(ControllerSourcesTest, SavedHostChangesReachTheNextCycle)
{
    int loads = 0;
    Controller::Services services;
    services.remoteSources = [&] {
        ++loads;
        return std::vector<MessageRepositoryPtr>{std::make_shared<testsupport::MemoryRepository>("host", 0)};
    };
    Controller controller(windows, services);
    controller.applicationDidFinishLaunching(false);
    // How often launching loads the hosts is left open; the check below counts just the one extra
    // load.
    int atLaunch = loads;
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailboxCreated, nullptr);
    EXPECT_EQ(loads, atLaunch + 1);
    EXPECT_EQ(MailFetcher::defaultFetcher()->mailSources().size(), 1u);
    controller.applicationShouldTerminate();
}

// Quitting while a cycle appends waits for it before any lock is given up.
TEST_F(ControllerSourcesTest, QuittingWaitsForTheRunningCycle)
{
    Controller controller(windows, Controller::Services{});
    auto fetcher = MailFetcher::defaultFetcher();
    auto inbox = std::make_shared<testsupport::MemoryRepository>("Active", 0);
    auto slow = std::make_shared<testsupport::MemoryRepository>("slow", 1);
    // The hold is set before the fetch starts, so the cycle cannot finish until release() is
    // called.
    slow->hold = true;
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(slow);
    ASSERT_TRUE(fetcher->fetch());
    // The release needs a thread of its own because applicationShouldTerminate blocks this one.
    // The delay lets quitting begin while the cycle is still held.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        slow->release();
    });
    EXPECT_TRUE(controller.applicationShouldTerminate());
    releaser.join();
    EXPECT_FALSE(fetcher->isFetching());
    // The stored message shows that the cycle ran to its end and was not cut off.
    EXPECT_EQ(inbox->stored.size(), 1u);
}

// Quitting stops and joins every worker, not the fetch cycle alone, before the locks go:
// a worker still writing under a lock file holds it to its end.
TEST_F(ControllerSourcesTest, QuittingJoinsEveryWorkerBeforeTheLocksGo)
{
    Controller controller(windows, Controller::Services{});
    auto lock = PDLockFile::lockWithPath(home.path() + "/draft");
    // These are set on the worker thread and read on the test's thread, hence the atomics.
    std::atomic<bool> started{false}, heldToTheEnd{false};
    PDThread::startWorker("writeDraft", "<Test>", [&](std::stop_token stop) {
        ASSERT_TRUE(lock->lock());
        started = true;
        while (!stop.stop_requested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The worker outlives the stop request by 200 ms. If quitting gave up the locks without
        // joining it first, hasLock() would be false by the next line.
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last write
        heldToTheEnd = lock->hasLock();
        lock->unlock();
    });
    while (!started)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(controller.applicationShouldTerminate());
    EXPECT_EQ(PDThread::workerCount(), 0u);
    EXPECT_TRUE(heldToTheEnd);
}

} // namespace
