/*
 * Drives whole fetch cycles between in-memory sources and a destination, then checks what was
 * stored, what was deleted at the source, which notifications were posted and what was logged. A
 * cycle runs in the background while the test thread acts as the main thread, so notifications
 * arrive only when a test turns the main run loop. Most tests set a destination, add sources and
 * call cycle(), which does that turning and waits for the end. The log center and the filter list
 * are shared by the process and are put back after each test.
 */
#include "app/MailFetcher.h"
#include "app/FilterController.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "model/Header.h"
#include "model/Message.h"
#include "storage/CachedBerkleyMessageRepository.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/MemoryRepository.h"
#include "support/TestSupport.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"

namespace {

using testsupport::MemoryRepository;

// Returning null tells the fetcher to store nothing for the message.
class DropEverything : public Filter {
public:
    MessagePtr filterIncomingMessage(const MessagePtr&, const MessageRepositoryPtr&,
                                     const MessageRepositoryPtr&) override
    {
        return nullptr;
    }
    std::string className() const override { return "DropEverything"; }
};

// A source that reads as empty and says why, as a host refusing the login does.
class RefusingRepository : public MemoryRepository {
public:
    using MemoryRepository::MemoryRepository;
    std::string retrievalError() override { return "login refused"; }
};

class MailFetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test thread turns the main run loop itself, so it has to be recorded as the main
        // thread before anything is fetched.
        PDThread::recordMainThread();
        auto& center = PDNotificationCenter::defaultCenter();
        for (const char* name : {PDMailWillFetch, PDMailFetched, PDMailDidFetch}) {
            // The fetcher is given as the sender to observe, so notices from a second fetcher in
            // the same test do not mix into posted.
            tokens.push_back(center.addObserver(name, fetcher.get(), [this](const PDNotification& n) {
                posted.push_back(n.name());
                if (n.name() == PDMailFetched) {
                    // any_cast needs the exact type that was stored: a count posted as int instead
                    // of unsigned would throw here. Only PDMailFetched is read for this data.
                    fetchedCount = std::any_cast<unsigned>(n.userInfo().at(PDMessageCount));
                    senders = std::any_cast<std::vector<std::string>>(n.userInfo().at(PDMessageSenders));
                }
            }));
        }
        PDLogCenter::registerDestinationClass("MailFetcherTestLog", [this](const PDLog& log) {
            // Log lines can come from the fetching thread while the test thread reads them, so
            // logs is touched only under logLock, here and in logged().
            std::lock_guard guard(logLock);
            logs.push_back(log.message());
        });
        logCenter = std::make_shared<PDLogCenter>();
        logCenter->addDestination("MailFetcherTestLog");
        // The default center is process-wide, so the old one is kept for TearDown to restore.
        previousLogCenter = PDLogCenter::defaultCenter();
        PDLogCenter::setDefaultCenter(logCenter);
    }
    void TearDown() override
    {
        PDLogCenter::setDefaultCenter(previousLogCenter);
        // A filter set by one test would otherwise drop the mail of the next.
        FilterController::setFilterList({});
    }

    // Runs one cycle to its end, with its notifications delivered.
    void cycle()
    {
        // The count is taken before the fetch starts; taken afterwards, it might already include a
        // quick cycle, and the wait would then run out.
        auto before = fetcher->cyclesCompleted();
        ASSERT_TRUE(fetcher->fetch());
        waitForCycle(before);
    }
    void waitForCycle(unsigned long before)
    {
        // Both conditions are needed, a higher count and a fetcher that is idle again, so that a
        // following fetch() is not refused.
        ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil(
            [&] { return fetcher->cyclesCompleted() > before && !fetcher->isFetching(); }, 10));
        // The condition is never true, so the loop turns for the full 0.2 seconds and delivers
        // notifications still queued when the cycle ended.
        PDRunLoop::mainRunLoop().runUntil([&] { return false; }, 0.2);
    }
    bool logged(const std::string& text)
    {
        std::lock_guard guard(logLock);
        for (const auto& line : logs) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    testsupport::ScratchHome home; // the user's fetch lock lives in it
    std::shared_ptr<MailFetcher> fetcher = std::make_shared<MailFetcher>();
    std::vector<PDObserverToken> tokens;
    std::vector<std::string> posted;
    unsigned fetchedCount = 0;
    std::vector<std::string> senders;
    std::shared_ptr<PDLogCenter> logCenter, previousLogCenter;
    std::mutex logLock;
    std::vector<std::string> logs;
};

using Names = std::vector<std::string>;

TEST_F(MailFetcherTest, MovesEveryMessageAndDeletesAtTheSource)
{
    // The inbox starts with one message. With 2 and 3 fetched it ends at 6, while the reported
    // count is 5, since it covers new mail only.
    auto inbox = std::make_shared<MemoryRepository>("Active", 1);
    auto first = std::make_shared<MemoryRepository>("first", 2);
    auto second = std::make_shared<MemoryRepository>("second", 3);
    // This source keeps its mail, so its three messages are copied into the inbox and still stored
    // here afterwards.
    second->deleteAfterRetrieve = false;
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(first);
    fetcher->addMailSource(second);
    cycle();
    EXPECT_EQ(inbox->stored.size(), 6u);
    EXPECT_TRUE(first->stored.empty());
    EXPECT_EQ(second->stored.size(), 3u);
    EXPECT_EQ(posted, (Names{PDMailWillFetch, PDMailFetched, PDMailDidFetch}));
    EXPECT_EQ(fetchedCount, 5u);
    // Each source is opened and closed exactly once per cycle, so begun and ended must match.
    EXPECT_EQ(first->begun, 1);
    EXPECT_EQ(first->ended, 1);
    auto result = fetcher->lastCycleResult();
    EXPECT_FALSE(result.failed);
    EXPECT_EQ(result.appended, 5u);
}

// "PDMailFetched" names the senders of the first messages kept, for a notice of new mail.
TEST_F(MailFetcherTest, TheFetchedNoticeNamesTheFirstSenders)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto source = std::make_shared<MemoryRepository>("source", 0);
    // Seven messages, of which number 1 has no From header.
    for (int i = 0; i < 7; ++i)
        source->stored.push_back(Message::messageWithString(
            i == 1 ? std::string("Subject: no sender\n\nbody\n")
                   : "From: Sender " + std::to_string(i) + " <s" + std::to_string(i) + "@example.org>\n\nbody\n"));
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(source);
    cycle();
    EXPECT_EQ(fetchedCount, 7u);
    // The list stops at five names, and the message without a sender takes up no place: it holds
    // senders 0, 2, 3, 4 and 5. The count above still covers all seven.
    ASSERT_EQ(senders.size(), 5u);
    // rfind with position 0 tests only for a prefix, so text after the address does not matter.
    EXPECT_EQ(senders.front().rfind("Sender 0 <s0@example.org>", 0), 0u) << senders.front();
    EXPECT_EQ(senders.back().rfind("Sender 5 <s5@example.org>", 0), 0u) << senders.back();
}

// A fetch into a Berkeley mailbox nobody has open leaves it holding no header for the
// messages; one whose headers a viewer holds keeps them, and gets the new ones.
TEST_F(MailFetcherTest, AFetchIntoAMailboxNobodyHasOpenKeepsNoHeaderAMessage)
{
    std::filesystem::create_directories(home.path() + "/Mailboxes/Active.mbox");
    auto inbox = CachedBerkleyMessageRepository::repositoryWithPath(home.path() + "/Mailboxes/Active.mbox/mbox");
    auto source = std::make_shared<MemoryRepository>("source", 0);
    // Adds messages numbered from "from" up to but not including "to". The source deletes what was
    // fetched, so a second fill brings only its own messages to the next cycle.
    auto fill = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            source->stored.push_back(Message::messageWithString(
                "From: Sender <s@example.org>\nSubject: message " + std::to_string(i) + "\n\nbody\n"));
    };
    fill(0, 50);
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(source);
    cycle();
    EXPECT_EQ(fetchedCount, 50u);
    EXPECT_TRUE(inbox->tablesReleased());
    EXPECT_EQ(inbox->numberOfMessages(), 50u);
    EXPECT_EQ(inbox->unreadCount(), 50u);
    // Checked again because asking for the two counts must not load the headers back into memory.
    EXPECT_TRUE(inbox->tablesReleased());

    // Holding these headers stands for an open viewer, so the next cycle must keep the tables.
    auto shown = inbox->headers();
    ASSERT_EQ(shown.size(), 50u);
    fill(50, 60);
    cycle();
    EXPECT_FALSE(inbox->tablesReleased());
    ASSERT_EQ(inbox->numberOfMessages(), 60u);
    // Compares pointers, not contents: the viewer's header object must survive the append of ten
    // more messages.
    EXPECT_EQ(inbox->headerAtIndex(0), shown[0]);
    // The subject value keeps the newline that ended its header line.
    EXPECT_EQ(inbox->headerAtIndex(59)->subject().value_or(""), "message 59\n");
}

// A source hears that its messages are stored only once the destination has them.
TEST_F(MailFetcherTest, SourcesHearOfStoredMessagesOnlyAfterTheAppend)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto source = std::make_shared<MemoryRepository>("source", 2);
    // With the mail kept at the source, the store report is what a source can rely on to know its
    // messages arrived, and both messages are there for the second cycle.
    source->deleteAfterRetrieve = false;
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(source);
    inbox->failAppend = true;
    cycle();
    // A report after a failed append would let the source treat lost messages as delivered.
    EXPECT_EQ(source->storedReports, 0);
    EXPECT_TRUE(fetcher->lastCycleResult().failed);
    inbox->failAppend = false;
    cycle();
    EXPECT_EQ(source->storedReports, 1);
    EXPECT_EQ(inbox->stored.size(), 2u);
}

// Another fetcher of the same user (here in the same process; from cron in another one)
// waits for the running cycle before it touches any source.
TEST_F(MailFetcherTest, AnotherFetchersCycleWaitsForTheRunningOne)
{
    // The second fetcher waits on the lock while the first is held up, so the timeout is raised to
    // keep that wait from ending early.
    PDUserDefaults::standardUserDefaults().setInteger(20000, PDDefaults::LockFileTimeout);
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto slow = std::make_shared<MemoryRepository>("slow", 1);
    auto other = std::make_shared<MemoryRepository>("other", 1);
    // Keeps the first cycle inside its source, and so holding the lock, until release() is called.
    slow->hold = true;
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(slow);
    auto second = std::make_shared<MailFetcher>();
    second->setMailDestination(inbox);
    second->addMailSource(other);

    auto before = fetcher->cyclesCompleted();
    ASSERT_TRUE(fetcher->fetch());
    // Polls by sleeping, at most 1000 times 10 ms, or about ten seconds.
    for (int i = 0; i < 1000 && slow->begun == 0; ++i) // nothing wakes the main loop for this
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(slow->begun, 1);
    ASSERT_TRUE(second->fetch());
    // Gives the second fetcher 0.3 seconds in which it could wrongly start; its source must still
    // be untouched afterwards.
    PDRunLoop::mainRunLoop().runUntil([&] { return false; }, 0.3);
    EXPECT_EQ(other->begun, 0);
    slow->release();
    waitForCycle(before);
    // The second fetcher is new and its count starts at zero, so exactly one finished cycle is
    // expected.
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return second->cyclesCompleted() == 1 && !second->isFetching(); }, 10));
    EXPECT_EQ(other->begun, 1);
    EXPECT_EQ(inbox->stored.size(), 2u);
    EXPECT_FALSE(second->lastCycleResult().failed);
    // The defaults are shared by the process, so the raised timeout is taken out again.
    PDUserDefaults::standardUserDefaults().removeObjectForKey(PDDefaults::LockFileTimeout);
}

TEST_F(MailFetcherTest, ASecondFetchWhileACycleRunsIsDropped)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto slow = std::make_shared<MemoryRepository>("slow", 1);
    // Without the hold the first cycle might be over before the second call, which would then
    // rightly be accepted.
    slow->hold = true;
    fetcher->setMailDestination(inbox);
    fetcher->addMailSource(slow);
    auto before = fetcher->cyclesCompleted();
    EXPECT_TRUE(fetcher->fetch());
    EXPECT_FALSE(fetcher->fetch());
    slow->release();
    waitForCycle(before);
    EXPECT_EQ(slow->begun, 1);
    EXPECT_EQ(inbox->stored.size(), 1u);
    // The refused call is not queued for later either: the count rises by one only.
    EXPECT_EQ(fetcher->cyclesCompleted(), before + 1);
}

TEST_F(MailFetcherTest, AFailingSourceKeepsEarlierMailAndSkipsTheRest)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto first = std::make_shared<MemoryRepository>("first", 2);
    auto broken = std::make_shared<MemoryRepository>("broken", 2);
    auto third = std::make_shared<MemoryRepository>("third", 2);
    broken->failRetrieval = true;
    fetcher->setMailDestination(inbox);
    // The failing source stands in the middle, to show that mail from the source before it is kept
    // and the one after it is not opened.
    for (auto& source : {first, broken, third})
        fetcher->addMailSource(source);
    cycle();
    EXPECT_EQ(inbox->stored.size(), 2u);
    EXPECT_EQ(broken->stored.size(), 2u);
    EXPECT_EQ(broken->begun, 1);
    // The failed source is still closed, so a later cycle can begin it afresh.
    EXPECT_EQ(broken->ended, 1);
    EXPECT_EQ(third->begun, 0);
    // No PDMailFetched is posted for a failed cycle, even though two messages did reach the inbox.
    EXPECT_EQ(posted, (Names{PDMailWillFetch, PDMailDidFetch}));
    EXPECT_TRUE(logged("MailFetcher _fetchToDestination:: failed to fetch from mail source broken: connection lost"));
    EXPECT_TRUE(fetcher->lastCycleResult().failed);

    // The failed source is tried again from the start next time.
    broken->failRetrieval = false;
    posted.clear();
    cycle();
    // The 2 messages kept from the first cycle, plus 2 from the repaired source and 2 from the
    // third, make 6.
    EXPECT_EQ(inbox->stored.size(), 6u);
    EXPECT_EQ(posted, (Names{PDMailWillFetch, PDMailFetched, PDMailDidFetch}));
}

TEST_F(MailFetcherTest, TheCycleResultNamesEveryFailure)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto refusing = std::make_shared<RefusingRepository>("refusing", 0);
    auto broken = std::make_shared<MemoryRepository>("broken", 1);
    broken->failRetrieval = true;
    fetcher->setMailDestination(inbox);
    // The refusing source only reports an error and does not stop the cycle, so the broken one
    // after it is still tried. The errors are joined in source order with "; ".
    fetcher->addMailSource(refusing);
    fetcher->addMailSource(broken);
    cycle();
    auto result = fetcher->lastCycleResult();
    EXPECT_TRUE(result.failed);
    EXPECT_EQ(result.error, "login refused; connection lost");
}

TEST_F(MailFetcherTest, NothingAppendedMeansNoFetchedNotification)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    fetcher->setMailDestination(inbox);
    // No source has been added yet, so this cycle has nothing to do but still posts its start and
    // end.
    cycle();
    EXPECT_EQ(posted, (Names{PDMailWillFetch, PDMailDidFetch}));

    // Every message dropped by a filter: still deleted at the source, still no count.
    auto source = std::make_shared<MemoryRepository>("source", 3);
    fetcher->addMailSource(source);
    FilterController::setFilterList({std::make_shared<DropEverything>()});
    posted.clear();
    cycle();
    EXPECT_EQ(posted, (Names{PDMailWillFetch, PDMailDidFetch}));
    EXPECT_TRUE(inbox->stored.empty());
    EXPECT_TRUE(source->stored.empty());
}

TEST_F(MailFetcherTest, DeletionRules)
{
    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    auto noIndices = std::make_shared<MemoryRepository>("noIndices", 1);
    // Without an index the fetcher cannot say which message to delete, so the message must stay at
    // the source even though it was stored.
    noIndices->giveIndices = false;
    auto refusing = std::make_shared<MemoryRepository>("refusing", 1);
    // A refused deletion is logged and the cycle goes on, which the emptied last source shows.
    refusing->failDeletion = true;
    auto last = std::make_shared<MemoryRepository>("last", 1);
    fetcher->setMailDestination(inbox);
    for (auto& source : {noIndices, refusing, last})
        fetcher->addMailSource(source);
    cycle();
    EXPECT_EQ(noIndices->stored.size(), 1u);
    EXPECT_EQ(refusing->stored.size(), 1u);
    EXPECT_TRUE(last->stored.empty());
    EXPECT_TRUE(logged("Unable to delete message at index 0 from repository refusing"));
    EXPECT_EQ(inbox->stored.size(), 3u);
}

TEST_F(MailFetcherTest, DestinationMustBeAMailboxFileAndMayBeMissing)
{
    auto source = std::make_shared<MemoryRepository>("source", 1);
    fetcher->addMailSource(source);
    // There is no destination yet: fetch() is accepted and the cycle is counted, but it posts
    // nothing and reports that it did not run.
    cycle();
    EXPECT_TRUE(posted.empty());
    EXPECT_FALSE(fetcher->lastCycleResult().ran);

    // The false argument makes this a repository that is no mailbox file. The cycle is announced
    // but fails before opening a source, which is why the log names the source as (null).
    fetcher->setMailDestination(std::make_shared<MemoryRepository>("search results", 0, false));
    cycle();
    EXPECT_EQ(posted, (Names{PDMailWillFetch, PDMailDidFetch}));
    EXPECT_EQ(source->begun, 0);
    EXPECT_TRUE(logged("failed to fetch from mail source (null)"));
    EXPECT_TRUE(logged("Writing not supported on repository search results"));
}

TEST_F(MailFetcherTest, SourceListEditsAndTheRepeatingFetch)
{
    auto a = std::make_shared<MemoryRepository>("a", 0);
    auto b = std::make_shared<MemoryRepository>("b", 0);
    fetcher->addMailSource(a);
    fetcher->addMailSource(b);
    // Adding the same source twice and removing it once must leave no trace of it.
    fetcher->addMailSource(a);
    fetcher->removeMailSource(a);
    ASSERT_EQ(fetcher->mailSources().size(), 1u);
    EXPECT_EQ(fetcher->mailSources()[0], b);

    auto inbox = std::make_shared<MemoryRepository>("Active", 0);
    fetcher->setMailDestination(inbox);
    fetcher->fetchWithTimeInterval(0.05);
    // Starting the repeat a second time must not leave an extra timer, since the single cancel
    // below has to stop it all.
    fetcher->fetchWithTimeInterval(0.05);
    EXPECT_TRUE(fetcher->hasRepeatingFetch());
    // Waiting for a second cycle shows that the fetch repeats and does not just run once.
    EXPECT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return fetcher->cyclesCompleted() >= 2; }, 10));
    fetcher->cancelRepeatingFetch();
    EXPECT_FALSE(fetcher->hasRepeatingFetch());
    // Cancelling stops later cycles, not one already running, so that one is allowed to finish
    // before the fixture is torn down.
    PDRunLoop::mainRunLoop().runUntil([&] { return !fetcher->isFetching(); }, 10);
}

} // namespace
