/*
 * Drives a mailbox kept as one flat file and checks the two views of it against each other: the
 * bytes on disk and the messages a repository reports. A test typically writes raw text, opens a
 * repository, changes it, and then compares both the file and a second, freshly opened repository
 * with what is expected. Flag and body changes reach the file only when the shared notification
 * queue is flushed, so tests flush before looking at the disk. Later tests fork child processes
 * that are killed or stopped during an append or a rewrite, and check what the next open makes of
 * the files left behind.
 */
#include "storage/BerkleyMessageRepository.h"

#include "support/LogCapture.h"
#include "foundation/PDException.h"
#include "model/Body.h"
#include "model/Header.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Delivers the queued change notifications at once, on the calling thread. Changed flags and
// bodies are written to the mailbox during this call, so an exception from such a write comes out
// of here and not out of the setter that caused it.
void flushQueue()
{
    PDNotificationQueue::defaultQueue().flush();
}

// The placeholder keeps a body whose data cannot be had apart from one that is merely empty, which
// comes back as "".
std::string bodyOf(BerkleyMessageRepository& repository, unsigned index)
{
    return repository.messageAtIndex(index)->body()->dataValue().value_or("<none>");
}

// Goes through messageAtIndex for each message, so it tests the stored offsets and sizes as well
// as the count.
std::vector<std::string> bodiesOf(BerkleyMessageRepository& repository)
{
    std::vector<std::string> bodies;
    for (unsigned i = 0; i < repository.numberOfMessages(); ++i)
        bodies.push_back(bodyOf(repository, i));
    return bodies;
}

// Files in the directory other than the mailbox itself (left-over temporary files).
std::vector<std::string> strayFiles(const std::string& directory, const std::string& mailbox)
{
    // The comparison is between whole path strings, so the mailbox must be spelled exactly as the
    // directory iterator spells it: the directory, a slash, the name. What is returned are bare
    // file names, and a caller that wants to remove one has to put the directory in front again.
    std::vector<std::string> stray;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        if (entry.path().string() != mailbox)
            stray.push_back(entry.path().filename().string());
    return stray;
}

// An empty separator gives a message that starts at its Subject line, for tests where the
// repository has to supply the "From " line. Otherwise makeMessage("x", "first", "hello\n") gives
// "From x Tue Dec 22 10:15:07 1998\nSubject: first\n\nhello\n". The body is taken as it is, with
// no line feed added.
MessagePtr makeMessage(const std::string& separator, const std::string& subject,
                       const std::string& body)
{
    std::string text = separator.empty() ? "" : "From " + separator + " Tue Dec 22 10:15:07 1998\n";
    return Message::messageWithString(text + "Subject: " + subject + "\n\n" + body);
}

// Gives each test its own scratch directory and an idle notification queue. The queue is shared by
// the whole process, so it is flushed on both sides of a test: a change left pending by one test
// must not be written during the next. The flush in TearDown runs while the scratch directory
// still exists, because members are destroyed after it.
class BerkleyRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mailbox gets a subdirectory of its own, so strayFiles reports what the repository
        // leaves beside it and not other contents of the home.
        directory = home.path() + "/Mail";
        std::filesystem::create_directories(directory);
        path = directory + "/mbox";
        flushQueue();
    }
    void TearDown() override { flushQueue(); }

    // Each call gives a separate repository that scans the file itself. Tests use a second one to
    // see what is really on disk, independent of the offsets the first one has been adjusting.
    std::shared_ptr<BerkleyMessageRepository> open() { return BerkleyMessageRepository::repositoryWithPath(path); }

    testsupport::ScratchHome home;
    std::string directory;
    std::string path;
};

// The messages begin at bytes 0, 55 and 110, and the whole is 169 bytes long. None has a Status:
// line, so the first flag change makes a header grow and moves whatever follows it.
const char* const kThree = "From a Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody one\n"
                           "From b Mon Jan  1 00:00:00 2024\nSubject: two\n\nbody two\n"
                           "From c Mon Jan  1 00:00:00 2024\nSubject: three\n\nbody three\n";

} // namespace

TEST_F(BerkleyRepositoryTest, ScanSplitsTheFileIntoMessages)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> bodies;
    };
    // A message starts at a line beginning with "From ", even inside a header or directly after
    // body text. Line ends are kept as found, so a CR LF mailbox gives CR LF bodies. Text in front
    // of the first separator belongs to no message.
    const Case cases[] = {
        {"empty file", "", {}},
        {"three messages", kThree, {"body one\n", "body two\n", "body three\n"}},
        {"text before the first separator", "junk\nmore junk\nFrom a\nS: x\n\nb\n", {"b\n"}},
        {"CR LF lines", "From a\r\nS: x\r\n\r\nline\r\nFrom b\r\n\r\nz\r\n", {"line\r\n", "z\r\n"}},
        {"no empty line before the next separator", "From a\nS: x\nFrom b\n\nz\n", {"", "z\n"}},
        {"header running to the end of the file", "From a\nS: x\n", {""}},
        {"last line without a line feed", "From a\n\nlast", {"last"}},
        {"body line starting a new message", "From a\n\nhello\nFrom the past\n", {"hello\n", ""}},
        {"escaped separator stays in the body", "From a\n\n>From here\nok\n", {">From here\nok\n"}},
        {"no separator at all", "just text\n\nmore\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.text);
        auto repository = open();
        EXPECT_EQ(bodiesOf(*repository), c.bodies);
        // A header's size() counts its whole message, separator and body included. The sizes and
        // the preamble must therefore add up to the file: in the "junk" case 15 bytes of preamble
        // and one message of 15 bytes make 30. A gap or an overlap between messages would break
        // the sum.
        uint64_t total = 0;
        for (const auto& header : repository->headers())
            total += header->size();
        // Without messages the whole file is preamble. The plain search for "From " is enough here
        // because no case has that text earlier than its first real separator.
        size_t preamble = c.bodies.empty() ? c.text.size() : c.text.find("From ");
        EXPECT_EQ(total + preamble, c.text.size());
        for (unsigned i = 0; i < repository->numberOfMessages(); ++i)
            EXPECT_EQ(repository->headerAtIndex(i)->index(), i);
    }
}

TEST_F(BerkleyRepositoryTest, MessageWithoutEmptyLineHasItsBodyAtTheNextMessage)
{
    writeFile(path, "From a\nS: x\nFrom b\n\nz\n");
    auto repository = open();
    // The cast gives access to the recorded offset and size, which the general body interface used
    // elsewhere in these tests does not show.
    auto body = std::dynamic_pointer_cast<LazyCachedBody>(repository->messageAtIndex(0)->body());
    ASSERT_TRUE(body);
    // The next separator ends the header, so the body is an empty range at byte 12 (7 bytes of
    // "From a\n" and 5 of "S: x\n"), which is where message 1 begins.
    EXPECT_EQ(body->offset(), std::string("From a\nS: x\n").size());
    EXPECT_EQ(body->size(), 0u);
}

TEST_F(BerkleyRepositoryTest, FlagOfAMessageWithoutEmptyLineLeavesTheNextMessageAlone)
{
    const std::string next = "From b Thu Dec 31 10:00:00 2026\nSubject: y\n\nbody\n";
    writeFile(path, "From a Thu Dec 31 10:00:00 2026\nSubject: x\n" + next);
    auto repository = open();
    ASSERT_EQ(repository->numberOfMessages(), 2u);
    // header() holds one entry per line with the separator line first: here the "From a" line and
    // the Subject.
    EXPECT_EQ(repository->headerAtIndex(0)->header().size(), 2u);
    repository->headerAtIndex(0)->setRead(true);
    flushQueue();
    std::string text = readFile(path);
    // The rewritten header has to bring the empty line that the original lacked. Without it the
    // message would still run straight into the next separator, and the bytes of the next message
    // must come through unchanged.
    EXPECT_TRUE(text.ends_with("\n\n" + next)) << text;
    auto reopened = open();
    ASSERT_EQ(reopened->numberOfMessages(), 2u);
    EXPECT_TRUE(reopened->headerAtIndex(0)->isRead());
    EXPECT_EQ(bodiesOf(*reopened), (std::vector<std::string>{"", "body\n"}));
}

TEST_F(BerkleyRepositoryTest, LongLinesAcrossReadBlocks)
{
    // One body line of 3 MiB and one header line of 2 MiB. Each must come back as a single line
    // however many reads it takes to fetch it.
    std::string longBody(3 << 20, 'x');
    std::string longSubject(1 << 21, 's');
    std::string text = "From a\nSubject: " + longSubject + "\n\n" + longBody + "\nFrom b\n\nshort\n";
    writeFile(path, text);
    auto repository = open();
    ASSERT_EQ(repository->numberOfMessages(), 2u);
    EXPECT_EQ(bodyOf(*repository, 0), longBody + "\n");
    EXPECT_EQ(bodyOf(*repository, 1), "short\n");
    // A subject cut at a read boundary would show up as additional header entries.
    EXPECT_EQ(repository->headerAtIndex(0)->header().size(), 2u);
}

TEST_F(BerkleyRepositoryTest, IndexBeyondTheEndRaisesARangeException)
{
    writeFile(path, kThree);
    auto repository = open();
    // The exception is caught by hand because both its name and its exact text are checked. With
    // three messages the valid indices are 0 to 2, so 3 is the first one refused.
    try {
        repository->messageAtIndex(3);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSRangeException);
        EXPECT_EQ(e.reason(), "BerkleyMessageRepository messageAtIndex:: index (3) beyond bounds (3)");
    }
    EXPECT_THROW(repository->headerAtIndex(7), PDException);
}

TEST_F(BerkleyRepositoryTest, MissingFileHoldsNothingAndTheFirstAppendCreatesIt)
{
    auto repository = open();
    EXPECT_EQ(repository->numberOfMessages(), 0u);
    // A file that was missing at the open and is still missing does not count as a change.
    EXPECT_FALSE(repository->update());
    repository->appendMessages({makeMessage("x", "first", "hello\n")});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mailbox created by the append can be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFile(path), "From x Tue Dec 22 10:15:07 1998\nSubject: first\n\nhello\n");
    EXPECT_EQ(bodiesOf(*open()), std::vector<std::string>{"hello\n"});
}

TEST_F(BerkleyRepositoryTest, AppendAddsALineFeedWhenTheFileLacksOne)
{
    // The last message ends without a line feed. A separator appended directly would continue that
    // line as "no newlineFrom b" and would not be recognised as the start of a message.
    writeFile(path, "From a\n\nno newline");
    auto repository = open();
    std::string before = readFile(path);
    repository->appendMessages({makeMessage("b", "two", "second\n"), makeMessage("c", "three", "")});
    std::string after = readFile(path);
    EXPECT_EQ(after.substr(0, before.size() + 1), before + "\n");
    // The added line feed becomes part of the message before it, so the body of message 0 grows by
    // one byte in the open repository too.
    EXPECT_EQ(bodiesOf(*repository), (std::vector<std::string>{"no newline\n", "second\n", ""}));
    auto reopened = open();
    EXPECT_EQ(bodiesOf(*reopened), bodiesOf(*repository));
    // The sizes worked out while appending must equal those a scan finds, since later deletions
    // and rewrites depend on them.
    EXPECT_EQ(reopened->headerAtIndex(1)->size(), repository->headerAtIndex(1)->size());
    EXPECT_EQ(reopened->headerAtIndex(2)->size(), repository->headerAtIndex(2)->size());
}

TEST_F(BerkleyRepositoryTest, AppendGivesAMessageWithoutSeparatorOne)
{
    auto repository = open();
    // This message has a "From " line, but not as its first line. Written in that order, the
    // Received: line would fall to the message before it on the next scan, so the separator has to
    // be moved to the front of what is stored.
    auto late = Message::messageWithString("Received: by relay\nFrom late Mon Jan  1 00:00:00 2024\n\nthree\n");
    repository->appendMessages({makeMessage("", "bare", "one\n"), makeMessage("", "bare", "two\n"), late});
    auto reopened = open();
    EXPECT_EQ(bodiesOf(*reopened), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    EXPECT_EQ(reopened->headerAtIndex(2)->header().front(), "From late Mon Jan  1 00:00:00 2024\n");
    EXPECT_EQ(late->header()->header().front(), "Received: by relay\n"); // the caller's header is untouched
}

TEST_F(BerkleyRepositoryTest, AppendAfterTheFileWasRemovedStartsAfresh)
{
    writeFile(path, kThree);
    auto repository = open();
    // The repository still holds offsets for three messages when the file disappears. The append
    // has to drop them all, or they would point into a new file that contains one message.
    std::filesystem::remove(path);
    repository->appendMessages({makeMessage("n", "new", "only\n")});
    EXPECT_EQ(bodiesOf(*repository), std::vector<std::string>{"only\n"});
    EXPECT_EQ(bodiesOf(*open()), std::vector<std::string>{"only\n"});
}

TEST_F(BerkleyRepositoryTest, AppendPostsAndLeavesTheCallersHeaderAlone)
{
    auto repository = open();
    auto message = makeMessage("x", "s", "b\n");
    int willAppend = 0;
    int updated = 0;
    auto& center = PDNotificationCenter::defaultCenter();
    auto t1 = center.addObserver(PDMessageWillAppend, repository->notificationObject(),
                                 [&](const PDNotification& n) {
                                     ++willAppend;
                                     // The notification carries the very message the caller passed
                                     // in, not the copy that the repository keeps.
                                     EXPECT_EQ(std::any_cast<MessagePtr>(n.userInfo().at(PDMessage)), message);
                                 });
    auto t2 = center.addObserver(PDMessageRepositoryUpdated, repository->notificationObject(),
                                 [&](const PDNotification&) { ++updated; });
    repository->appendMessages({message});
    EXPECT_EQ(willAppend, 1);
    EXPECT_EQ(updated, 1);
    EXPECT_NE(repository->headerAtIndex(0), message->header()); // a copy is kept
    // The size is set on the stored copy only; the caller's header stays at 0.
    EXPECT_EQ(message->header()->size(), 0u);
}

TEST_F(BerkleyRepositoryTest, AppendAfterAnotherProgramWroteKeepsBoth)
{
    writeFile(path, kThree);
    auto repository = open();
    {
        // Stands in for a delivery program that adds mail after the repository has read the file.
        FILE* other = std::fopen(path.c_str(), "a");
        std::fputs("From other Mon Jan  1 00:00:00 2024\n\nfrom elsewhere\n", other);
        std::fclose(other);
    }
    // The append has to notice the growth and read the new message first. Otherwise its own
    // message would be recorded at the old end of the file, and "from elsewhere" would be missing
    // from the list.
    repository->appendMessages({makeMessage("me", "mine", "my body\n")});
    auto expected = std::vector<std::string>{"body one\n", "body two\n", "body three\n",
                                             "from elsewhere\n", "my body\n"};
    EXPECT_EQ(bodiesOf(*repository), expected);
    EXPECT_EQ(bodiesOf(*open()), expected);
}

namespace {

// A mailbox whose next scan fails in its last message, as a read error does: the messages
// before it are kept and the end mark is where the dropped one began.
class ScanFailingRepository : public BerkleyMessageRepository {
public:
    using BerkleyMessageRepository::BerkleyMessageRepository;
    // Works for a single scan: the override clears it, so the scan after the failed one succeeds.
    bool failNextScan = false;

protected:
    // Runs for the first open and for each re-read. The real scan is done first and its result
    // then cut back, which leaves the same state as a read that broke off part of the way.
    void initializeMessageOffsets() override
    {
        scanMailbox();
        // The exchange stands first in the condition, so the flag is used up even when the mailbox
        // turns out to be empty.
        if (!std::exchange(failNextScan, false) || headers_.empty())
            return;
        // The three lists run in parallel, one entry per message, and have to shrink together.
        headers_.pop_back();
        bodyOffsets_.pop_back();
        messageOffsets_.pop_back();
        PDException::raise(PDFileException, "Unable to read " + path_ + ": Input/output error");
    }
};

} // namespace

TEST_F(BerkleyRepositoryTest, AppendAfterAFailedRereadAddsNothing)
{
    writeFile(path, kThree);
    // Built directly and opened by hand, because repositoryWithPath is the base class's factory
    // and would not give this subclass.
    auto repository = std::make_shared<ScanFailingRepository>(path);
    repository->open();
    const std::string other = "From other Mon Jan  1 00:00:00 2024\n\nfrom elsewhere\n";
    {
        FILE* file = std::fopen(path.c_str(), "a");
        std::fputs(other.c_str(), file);
        std::fclose(file);
    }
    // The outside append forces a re-read inside appendMessages, and that is the scan that fails.
    repository->failNextScan = true;
    try {
        repository->appendMessages({makeMessage("me", "mine", "my body\n")});
        ADD_FAILURE() << "appended behind a mailbox that was not read to its end";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), PDFileException);
        // The words "the mailbox" are not in the text raised by the scan above, so this shows that
        // appendMessages raises its own error instead of letting the scan's through.
        EXPECT_NE(e.reason().find("Unable to read the mailbox " + path), std::string::npos) << e.reason();
    }
    // The outside message is still there and ours was not written. Appending after a partial scan
    // would record the new message at a wrong offset.
    EXPECT_EQ(readFile(path), kThree + other);
    EXPECT_NE(repository->error(), "");

    // Once the file reads again the append goes through and every message is whole.
    repository->appendMessages({makeMessage("me", "mine", "my body\n")});
    auto expected = std::vector<std::string>{"body one\n", "body two\n", "body three\n",
                                             "from elsewhere\n", "my body\n"};
    EXPECT_EQ(bodiesOf(*repository), expected);
    // Deleting the message just appended cuts the file at its recorded offset. Had the failed scan
    // left a wrong end mark behind, the cut would damage the messages in front of it.
    EXPECT_TRUE(repository->deleteMessageAtIndex(4));
    expected.pop_back();
    EXPECT_EQ(bodiesOf(*open()), expected);
}

TEST_F(BerkleyRepositoryTest, AppendToAnUnwritablePlaceRaises)
{
    // Making a repository for a path whose parent directories do not exist succeeds, since a
    // missing file counts as an empty mailbox. The failure comes when the append tries to create
    // the file.
    auto repository = BerkleyMessageRepository::repositoryWithPath(directory + "/no/such/mbox");
    EXPECT_THROW(repository->appendMessages({makeMessage("x", "s", "b\n")}), PDException);
    EXPECT_EQ(repository->numberOfMessages(), 0u);
}

TEST_F(BerkleyRepositoryTest, DeleteRemovesTheSameMessagesInAnyOrder)
{
    // Neither the order nor a repeated index may matter: {3, 1, 3} removes messages 1 and 3 once
    // each. Were the deletions done one after another on shifting indices, {1, 3} and {3, 1} would
    // hit different messages.
    const PDIndexList orders[] = {{1, 3}, {3, 1}, {3, 1, 3}};
    for (const auto& indices : orders) {
        writeFile(path, std::string("preamble\n") + kThree +
                            "From d Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n");
        ::chmod(path.c_str(), 0640);
        auto repository = open();
        repository->messageAtIndex(2); // cached survivors keep reading their own bytes
        repository->messageAtIndex(3);
        // A value that is no index of this mailbox, so that the check below can tell "left
        // untouched" from "set to something". A successful deletion does not write to it.
        unsigned failure = 99;
        EXPECT_TRUE(repository->deleteMessagesAtIndices(indices, &failure));
        EXPECT_EQ(failure, 99u);
        EXPECT_EQ(bodiesOf(*repository), (std::vector<std::string>{"body one\n", "body three\n"}));
        EXPECT_EQ(readFile(path), "preamble\n"
                                  "From a Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody one\n"
                                  "From c Mon Jan  1 00:00:00 2024\nSubject: three\n\nbody three\n");
        // The survivors are renumbered: message three moves from index 2 to 1, and its header has
        // to say so.
        EXPECT_EQ(repository->headerAtIndex(1)->index(), 1u);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The mode set before the deletion survives it; the rewrite does not fall back to the 0600
        // of a new mailbox.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_TRUE(strayFiles(directory, path).empty());
        EXPECT_FALSE(repository->update()); // our own change does not count as an outside one
    }
}

TEST_F(BerkleyRepositoryTest, DeleteAllLeavesAnEmptyMailbox)
{
    writeFile(path, kThree);
    auto repository = open();
    EXPECT_TRUE(repository->deleteAllMessages());
    EXPECT_EQ(repository->numberOfMessages(), 0u);
    EXPECT_EQ(readFile(path), "");
    // The emptied mailbox must accept mail again, with its end mark back at the start of the file.
    repository->appendMessages({makeMessage("n", "new", "again\n")});
    EXPECT_EQ(bodiesOf(*open()), std::vector<std::string>{"again\n"});
}

TEST_F(BerkleyRepositoryTest, FailedDeleteLeavesTheFileAndReportsTheIndex)
{
    testsupport::LogCapture log;
    struct Case {
        const char* name;
        PDIndexList indices;
        bool changeBehindOurBack;
        unsigned failure;
    };
    // The failure index is the one that could not be deleted: 5 in the first case, although 0 came
    // before it and was valid. In the second case the index is fine, but the file no longer
    // matches the offsets that were read.
    const Case cases[] = {
        {"index beyond the end", {0, 5}, false, 5},
        {"file changed by another program", {1}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, kThree);
        auto repository = open();
        if (c.changeBehindOurBack) {
            FILE* other = std::fopen(path.c_str(), "a");
            std::fputs("From late Mon Jan  1 00:00:00 2024\n\nlate mail\n", other);
            std::fclose(other);
        }
        std::string before = readFile(path);
        unsigned failure = 99;
        EXPECT_FALSE(repository->deleteMessagesAtIndices(c.indices, &failure));
        EXPECT_EQ(failure, c.failure);
        // A deletion happens completely or not at all, so the valid index 0 is not removed either.
        EXPECT_EQ(readFile(path), before);
        EXPECT_FALSE(repository->error().empty());
        EXPECT_TRUE(strayFiles(directory, path).empty());
        // The list is read again after the failure. The late message therefore shows up in the
        // second case, making four, while the first case still has its three.
        EXPECT_EQ(repository->numberOfMessages(), c.changeBehindOurBack ? 4u : 3u); // re-read
    }
    // The capture spans both cases, so one matching record from either of them is enough.
    bool logged = false;
    for (const auto& record : log.records())
        logged = logged || record.message.find("Exception while deleting a message: ") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(BerkleyRepositoryTest, CompactRemovesTheMessagesMarkedDeleted)
{
    writeFile(path, kThree);
    auto repository = open();
    // With nothing marked, compacting succeeds and leaves the file byte for byte as it was.
    EXPECT_TRUE(repository->compact());
    EXPECT_EQ(readFile(path), kThree);
    EXPECT_TRUE(repository->markMessagesDeleted(true, {0, 2}));
    flushQueue(); // the flags are written back
    EXPECT_TRUE(repository->compact());
    ASSERT_EQ(repository->numberOfMessages(), 1u);
    EXPECT_EQ(bodyOf(*repository, 0), "body two\n");
    EXPECT_EQ(bodiesOf(*open()), std::vector<std::string>{"body two\n"});
}

TEST_F(BerkleyRepositoryTest, FlagChangesAreWrittenBackAndMoveLaterMessages)
{
    writeFile(path, kThree);
    auto repository = open();
    // Taken before the header in front of it grows. Its body is first asked for after that, so it
    // reads the right bytes only if the offset it holds was moved along.
    auto cached = repository->messageAtIndex(2);
    int counts = 0;
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        PDMessageCountUpdated, repository->notificationObject(), [&](const PDNotification&) { ++counts; });

    repository->headerAtIndex(1)->setRead(true); // no Status: line yet: the header grows
    flushQueue();
    // One flag change and one flush give one count notification.
    EXPECT_EQ(counts, 1);
    size_t grown = readFile(path).size();
    EXPECT_GT(grown, std::string(kThree).size());
    EXPECT_EQ(cached->body()->dataValue(), "body three\n");
    EXPECT_EQ(bodiesOf(*repository), (std::vector<std::string>{"body one\n", "body two\n", "body three\n"}));

    repository->headerAtIndex(1)->setRead(false); // the status line is rewritten in place
    flushQueue();
    EXPECT_EQ(readFile(path).size(), grown);
    EXPECT_FALSE(repository->update());

    // This second repository now holds offsets that the next flag change will make stale. It has
    // to take the first one's write for an outside change and read the file again.
    auto reopened = open();
    EXPECT_FALSE(reopened->headerAtIndex(1)->isRead());
    repository->headerAtIndex(0)->setRead(true);
    flushQueue();
    EXPECT_TRUE(reopened->update());
    EXPECT_TRUE(reopened->headerAtIndex(0)->isRead());
    EXPECT_EQ(bodiesOf(*reopened), bodiesOf(*repository));
}

TEST_F(BerkleyRepositoryTest, ChangedBodyMovesTheMessagesBehindIt)
{
    writeFile(path, kThree);
    auto repository = open();
    auto last = repository->messageAtIndex(2);
    // The body goes from 9 to 40 bytes, so everything behind it moves even though no flag was
    // touched.
    repository->messageAtIndex(0)->body()->setDataValue("a much longer first body\nwith two lines\n");
    flushQueue();
    EXPECT_EQ(bodyOf(*repository, 0), "a much longer first body\nwith two lines\n");
    EXPECT_EQ(bodyOf(*repository, 1), "body two\n");
    EXPECT_EQ(last->body()->dataValue(), "body three\n");
    EXPECT_EQ(bodiesOf(*open()), bodiesOf(*repository));
}

TEST_F(BerkleyRepositoryTest, BodyIsNotWrittenOverAnOutsideChange)
{
    writeFile(path, kThree);
    auto repository = open();
    auto first = repository->messageAtIndex(0);
    {
        FILE* other = std::fopen(path.c_str(), "a");
        std::fputs("From late Mon Jan  1 00:00:00 2024\n\nlate mail\n", other);
        std::fclose(other);
    }
    std::string before = readFile(path);
    // This merely queues the change; the refusal appears at the flush, when the repository finds a
    // file it has not read.
    first->body()->setDataValue("rewritten\n");
    EXPECT_THROW(flushQueue(), PDException);
    // Takes the body notification out of the queue, so that the flush in TearDown cannot try the
    // refused write again.
    PDNotificationQueue::defaultQueue().dequeueNotificationsMatching(PDNotification(PDBodyUpdated),
                                                                     PDNotificationQueue::NoCoalescing);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(first->body()->dataValue(), "rewritten\n"); // still pending, not lost
}

TEST_F(BerkleyRepositoryTest, UpdateRereadsOnlyAfterAnOutsideChange)
{
    writeFile(path, kThree);
    auto repository = open();
    auto stale = repository->messageAtIndex(0);
    EXPECT_FALSE(repository->update());
    writeFile(path, "From z\n\nreplaced\n");
    EXPECT_TRUE(repository->update());
    EXPECT_EQ(bodiesOf(*repository), std::vector<std::string>{"replaced\n"});
    // The old message object must give no data at all. Reading at its former offset would return
    // bytes of the replaced file as if they were its body.
    EXPECT_FALSE(stale->body()->dataValue()); // no longer describes the file
    EXPECT_FALSE(repository->update());
}

TEST_F(BerkleyRepositoryTest, TitleIsTheMailboxDirectoryName)
{
    std::filesystem::create_directories(home.path() + "/Inbox.mbox");
    // For a mailbox file inside a ".mbox" directory the title is that directory's name without the
    // ending. The fixture's "Mail" directory has no such ending, so there the full path serves as
    // title.
    EXPECT_EQ(BerkleyMessageRepository::repositoryWithPath(home.path() + "/Inbox.mbox/mbox")->title(), "Inbox");
    EXPECT_EQ(open()->title(), path);
    EXPECT_TRUE(open()->isBerkleyMailbox());
    EXPECT_TRUE(open()->shouldDeleteAfterRetrieve());
}

TEST_F(BerkleyRepositoryTest, EmptyPathRaises)
{
    // An empty path is refused outright, unlike the path of a missing file, which gives an empty
    // repository.
    EXPECT_THROW(BerkleyMessageRepository::repositoryWithPath(""), PDException);
}

// Another mail reader must see what we wrote.
TEST_F(BerkleyRepositoryTest, PythonMailboxReadsWhatWeWrite)
{
    if (std::system("python3 -c 'import mailbox' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 not available";
    auto repository = open();
    // Covers an empty line inside a body, which must not be taken for the end of the header, and
    // bytes that are not valid UTF-8.
    std::vector<std::string> bodies = {"first body\n", "line\n\nafter a blank line\n",
                                       "\xe9t\xe9 8-bit\n", "last\n"};
    std::vector<MessagePtr> messages;
    for (size_t i = 0; i < bodies.size(); ++i)
        messages.push_back(makeMessage("sender" + std::to_string(i), "n" + std::to_string(i), bodies[i]));
    repository->appendMessages(messages);
    // Deleting from the middle lets the other reader judge the result of a rewrite as well as that
    // of an append.
    repository->deleteMessagesAtIndices({1});
    bodies.erase(bodies.begin() + 1);

    // The script prints the number of messages and then one line of hex per body, split off at the
    // first empty line. Hex lets line feeds and 8-bit bytes pass through a text pipe and be read
    // back as single words.
    std::string command = "python3 -c 'import mailbox,sys\n"
                          "mb=mailbox.mbox(sys.argv[1],create=False)\n"
                          "print(len(mb))\n"
                          "for k in mb.keys():\n"
                          "  print(mb.get_bytes(k).split(b\"\\n\\n\",1)[1].hex())' " + path;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // The output has been read to its end by now, so the script cannot be stuck on a full pipe. A
    // status other than 0 means it failed.
    ASSERT_EQ(::pclose(pipe), 0);
    std::istringstream lines(output);
    size_t count = 0;
    lines >> count;
    ASSERT_EQ(count, bodies.size());
    for (const auto& expected : bodies) {
        std::string hex;
        lines >> hex;
        std::string bytes;
        // Two digits make one byte: "0a" is read in base 16 as 10, the line feed.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(bytes, expected);
    }
}

// A writer killed at any moment leaves a mailbox that holds every message it was told about.
TEST_F(BerkleyRepositoryTest, KilledWriterLosesNoAppendedMessage)
{
    // The child sends each message number after the append for it has returned. A number that
    // arrives here therefore stands for a message that must be in the file.
    int acknowledgements[2];
    ASSERT_EQ(::pipe(acknowledgements), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(acknowledgements[0]);
        auto repository = BerkleyMessageRepository::repositoryWithPath(path);
        repository->setNotifiesObservers(false);
        std::string filler(8000, 'f');
        // The loop has no end of its own; the child runs until it is killed or a write to the pipe
        // fails.
        for (unsigned i = 0;; ++i) {
            repository->appendMessages({makeMessage("k", "n" + std::to_string(i),
                                                    std::to_string(i) + "\n" + filler + "\n")});
            if (::write(acknowledgements[1], &i, sizeof i) != sizeof i)
                ::_exit(1);
        }
    }
    ::close(acknowledgements[1]);
    // The wait for 40 numbers puts the kill into the middle of steady appending instead of the
    // child's start.
    unsigned last = 0;
    for (unsigned seen = 0; seen < 40; ++seen)
        ASSERT_EQ(::read(acknowledgements[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    ::kill(child, SIGKILL);
    // What was acknowledged before the kill, at the least.
    unsigned more = 0;
    // Empties the pipe of numbers sent before the kill. The loop ends because the parent has
    // closed its own write end: with the child dead, read returns 0.
    while (::read(acknowledgements[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more))
        last = more;
    ::close(acknowledgements[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure the child was really killed and had not ended earlier through an error.
    ASSERT_TRUE(WIFSIGNALED(status));

    auto repository = open();
    // With 57 as the last number, at least 58 messages must be there. There may be more, as the
    // kill can fall between an append and its acknowledgement.
    ASSERT_GE(repository->numberOfMessages(), last + 1);
    std::string filler(8000, 'f');
    for (unsigned i = 0; i <= last; ++i)
        ASSERT_EQ(bodyOf(*repository, i), std::to_string(i) + "\n" + filler + "\n") << i;
}

// The fetch thread appends while the main thread reads and changes flags.
TEST_F(BerkleyRepositoryTest, AppendsFromAnotherThreadWhileReading)
{
    writeFile(path, kThree);
    auto repository = open();
    constexpr unsigned kAppends = 200;
    std::thread fetcher([&] {
        for (unsigned i = 0; i < kAppends; ++i)
            repository->appendMessages({makeMessage("t", "n", "appended " + std::to_string(i) + "\n")});
    });
    unsigned seen = 0;
    while (seen < kAppends + 3) {
        // The count and the read of the last message belong together. An append coming between
        // them would make index seen - 1 something other than the last message.
        repository->beginTransaction();
        seen = repository->numberOfMessages();
        if (seen > 3) {
            // Three messages were there at the start, so index seen - 1 holds append number seen -
            // 4: with 10 messages, index 9 is "appended 6".
            EXPECT_EQ(bodyOf(*repository, seen - 1), "appended " + std::to_string(seen - 4) + "\n");
        }
        repository->endTransaction();
        // Changes one of the first three messages. A Status: line added there moves all the
        // appended messages while the other thread goes on appending.
        repository->headerAtIndex(seen % 3)->setRead(seen % 2 == 0);
        flushQueue();
    }
    fetcher.join();
    flushQueue();
    auto reopened = open();
    ASSERT_EQ(reopened->numberOfMessages(), kAppends + 3);
    // After all the interleaved appends and rewrites, the offsets in memory must still agree with
    // a fresh scan.
    EXPECT_EQ(bodiesOf(*reopened), bodiesOf(*repository));
}

TEST_F(BerkleyRepositoryTest, UnreadableMailboxIsLoggedAndRaised)
{
    testsupport::LogCapture log;
    // The path names a directory, which exists but cannot be read as a mailbox.
    EXPECT_THROW(BerkleyMessageRepository::repositoryWithPath(directory), PDException);
    auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().criticality, "Error");
    EXPECT_NE(records.back().message.find("Exception while reading mailbox: "), std::string::npos);
}

// Bad input: every case is read as the rules say, and neither an append nor a deletion
// afterwards loses a byte of what was there (text before the first separator included).
TEST_F(BerkleyRepositoryTest, BadInputIsReadAndKeptWhole)
{
    using namespace std::string_literals;
    const std::string huge(10 << 20, 'h');
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> bodies;
    };
    // The s suffix makes the NUL cases real strings; as plain literals they would end at the first
    // NUL. In the look-alike case each line lacks something: the space after "From", the capital
    // letter, or the position at the start of the line.
    const Case cases[] = {
        {"NUL bytes in header and body", "From a\nSubject: x\0y\n\nb\0dy\n\0\nFrom b\n\nz\n"s,
         {"b\0dy\n\0\n"s, "z\n"}},
        {"10 MB header line", "From a\nSubject: " + huge + "\n\nbody\nFrom b\n\nz\n", {"body\n", "z\n"}},
        {"10 MB last body line without line feed", "From a\n\n" + huge, {huge}},
        {"text before the first separator, CR LF", "junk\r\n\r\nFrom a\r\n\r\nb\r\n", {"b\r\n"}},
        {"lines that only look like separators", "From a\n\nFrom\nfrom x\n>From y\n From z\nFrom", 
         {"From\nfrom x\n>From y\n From z\nFrom"}},
        {"separator as the last bytes", "From a\n\nx\nFrom ", {"x\n", ""}},
        {"body line starting with From splits", "From a\n\nDear Bob,\nFrom now on\n", {"Dear Bob,\n", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.text);
        {
            auto repository = open();
            EXPECT_EQ(bodiesOf(*repository), c.bodies);
            repository->appendMessages({makeMessage("n", "added", "appended\n")});
        }
        std::string appended = readFile(path);
        // An append puts a line feed in front of its separator only if the file does not already
        // end in one.
        bool lineFeedAdded = !c.text.empty() && c.text.back() != '\n';
        EXPECT_EQ(appended.substr(0, c.text.size()), c.text);
        EXPECT_EQ(appended.substr(c.text.size(), lineFeedAdded ? 1 : 0), lineFeedAdded ? "\n" : "");
        auto repository = open();
        ASSERT_EQ(repository->numberOfMessages(), c.bodies.size() + 1);
        EXPECT_EQ(bodyOf(*repository, static_cast<unsigned>(c.bodies.size())), "appended\n");

        // Deleting the appended message gives back the file as it was, line feed aside.
        ASSERT_TRUE(repository->deleteMessagesAtIndices({static_cast<unsigned>(c.bodies.size())}));
        // The added line feed stays, because it was counted to the message before the deleted one.
        EXPECT_EQ(readFile(path), c.text + (lineFeedAdded ? "\n" : ""));
        EXPECT_TRUE(strayFiles(directory, path).empty());
    }
}

// A mailbox the user may not read is a logged error for the caller, and the file is left
// alone. Run as another user, since root reads everything.
TEST_F(BerkleyRepositoryTest, MailboxWithoutReadPermissionIsALoggedError)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the check as another user";
    // The directories are opened to other users so that the child can reach the mailbox and create
    // files beside it. The mailbox itself gives that user no read permission.
    writeFile(path, kThree);
    ::chmod(home.path().c_str(), 0755);
    ::chmod(directory.c_str(), 0777);
    ::chmod(path.c_str(), 0200);
    // The check runs in a child because the change of user cannot be undone, and the test process
    // has to stay root.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, since the process may no longer do so once it has given up
        // root. Failed checks in the child would not reach the test runner, so each has its own
        // exit status, 10 to 13.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        testsupport::LogCapture log;
        try {
            BerkleyMessageRepository::repositoryWithPath(path);
            ::_exit(11); // should not have been read
        } catch (const PDException& e) {
            if (e.name() != PDFileException)
                ::_exit(12);
        }
        auto records = log.records();
        if (records.size() != 1 || records[0].criticality != "Error" ||
            records[0].message.find("Exception while reading mailbox: ") == std::string::npos)
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(readFile(path), kThree);
}

// A deletion killed at any moment leaves, once the mailbox is opened again, either the old
// mailbox or the new one, never a short one. The kills are spread over the time one deletion takes on this machine.
TEST_F(BerkleyRepositoryTest, CompactionKilledAtAnyMomentLeavesTheOldOrTheNewMailbox)
{
    constexpr unsigned kMessages = 20000;
    constexpr int kRuns = 30;
    const std::string filler(1000, 'f');
    std::string original;
    std::string survivors;
    PDIndexList doomed;
    // Both expected files are built in one pass. Message 37 of each hundred is removed, which
    // makes 200 deletions and 19800 survivors, and nearly the whole file has to move.
    for (unsigned i = 0; i < kMessages; ++i) {
        std::string text = "From s@example.org Mon Jan  1 00:00:00 2024\nSubject: n" + std::to_string(i) +
                           "\n\nmessage " + std::to_string(i) + "\n" + filler + "\n";
        original += text;
        if (i % 100 == 37)
            doomed.push_back(i);
        else
            survivors += text;
    }
    const size_t survivorCount = kMessages - doomed.size();

    // A child process deletes from a fresh copy of the mailbox; it is killed after the
    // given time from the start of its deletion, or left to finish. The time it ran is given.
    auto compactInChild = [&](std::optional<std::chrono::steady_clock::duration> killAfter) {
        // A journal left by a killed run describes the previous copy of the mailbox. It must be
        // gone before a fresh copy is written, or the child's open could act on it.
        for (const auto& name : strayFiles(directory, path))
            std::filesystem::remove(directory + "/" + name);
        writeFile(path, original);
        // The child sends one byte after opening and just before deleting, so the time to scan
        // 20000 messages is not counted as part of the deletion.
        int ready[2];
        if (::pipe(ready) != 0)
            throw std::runtime_error("pipe");
        pid_t child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            auto repository = BerkleyMessageRepository::repositoryWithPath(path);
            repository->setNotifiesObservers(false);
            char go = 'g';
            if (::write(ready[1], &go, 1) != 1)
                ::_exit(2);
            ::_exit(repository->deleteMessagesAtIndices(doomed) ? 0 : 1);
        }
        ::close(ready[1]);
        char go = 0;
        bool started = ::read(ready[0], &go, 1) == 1;
        auto start = std::chrono::steady_clock::now();
        ::close(ready[0]);
        if (killAfter) {
            std::this_thread::sleep_for(*killAfter);
            ::kill(child, SIGKILL);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        auto ran = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(started);
        // Both endings are valid, since the child may finish before the kill arrives. Until
        // waitpid collects it the process id still belongs to it, so a late signal hits nothing
        // else.
        EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        return ran;
    };

    // Deletion times vary with the disk: the longest of a few finished runs.
    auto duration = compactInChild(std::nullopt);
    for (int i = 0; i < 2; ++i)
        duration = std::max(duration, compactInChild(std::nullopt));
    // The last run was allowed to finish, so its file also proves that the expected survivors are
    // right before any kill is judged by them.
    ASSERT_EQ(readFile(path), survivors);

    int untouched = 0;
    int compacted = 0;
    // Run 0 kills at once, run 25 after the full measured duration and run 29 at 116 percent of
    // it. For a deletion of 50 ms, run 10 waits 20 ms and run 29 waits 58 ms.
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        // From the start of the deletion to a little past its usual end.
        compactInChild(duration * run / (kRuns - 5));
        // The next open completes a deletion that got as far as its journal.
        auto repository = open();
        // Has to come after the open above, because a mailbox caught halfway through a rewrite is
        // completed by that open.
        std::string now = readFile(path);
        ASSERT_TRUE(now == original || now == survivors) << "mailbox of " << now.size() << " bytes";
        EXPECT_EQ(repository->numberOfMessages(), now == original ? kMessages : survivorCount);
        (now == original ? untouched : compacted)++;
        // Nothing is left beside the mailbox but, at most, the dot-lock of the killed
        // process, which the next writer breaks.
        auto stray = strayFiles(directory, path);
        std::erase(stray, "mbox.lock");
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(stray.empty()) << stray.front();
    }
    // How the kills divide depends on the machine, so the two counts are printed and not checked.
    std::printf("compaction of %zu ms killed %d times: %d left the old mailbox, %d the new one\n",
                static_cast<size_t>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()),
                kRuns, untouched, compacted);
}

namespace {

using Step = BerkleyMessageRepository::RewriteStep;

const char* const kLate = "From late Mon Jan  1 00:00:00 2024\nSubject: late\n\nlate mail\n";

// The two rewrites of a mailbox: a deletion, and a header that grows.
enum class Rewrite { DeleteSecond, GrowFirstHeader };

// A deletion rewrites the file directly, while a flag change does so only at the flush. Results
// are not returned; callers judge by the file.
void runRewrite(BerkleyMessageRepository& repository, Rewrite rewrite)
{
    if (rewrite == Rewrite::DeleteSecond) {
        repository.deleteMessagesAtIndices({1});
    } else {
        repository.headerAtIndex(0)->setRead(true);
        flushQueue();
    }
}

// Appends as a delivery program does: the file opened first, then the fcntl lock waited for.
void appendLocked(int fd, const std::string& text)
{
    // On a freshly opened descriptor the lock starts at byte 0 and reaches to the end of the file
    // and beyond. The seek comes after the wait, because the file may have become shorter or
    // longer meanwhile.
    if (::lockf(fd, F_LOCK, 0) != 0 || ::lseek(fd, 0, SEEK_END) < 0 ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        ::_exit(4);
    ::lockf(fd, F_ULOCK, 0);
}

// Runs the rewrite in a child that stops dead at the given step; its exit status.
int rewriteStoppedAt(const std::string& path, Rewrite rewrite, Step stop)
{
    // Static, because the hook is a lambda without captures and could not reach a local variable.
    static Step stopAt;
    stopAt = stop;
    pid_t child = ::fork();
    if (child == 0) {
        auto repository = BerkleyMessageRepository::repositoryWithPath(path);
        // Set after the open, so that a stop can only come from the rewrite that follows. Leaving
        // through _exit runs no destructors, so journal and lock files stay behind as after a
        // kill.
        BerkleyMessageRepository::rewriteStepHook = [](Step reached) {
            if (reached == stopAt)
                ::_exit(3);
        };
        runRewrite(*repository, rewrite);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // 3 means stopped at the wanted step, 0 that the rewrite ended without reaching it, and -1
    // that the child was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

// A program that opened the mailbox before waiting for our lock appends to the mailbox it
// opened: the rewrite keeps the file, so its message stays in the mailbox.
TEST_F(BerkleyRepositoryTest, WriterWaitingOnTheLockDuringARewriteKeepsItsMessage)
{
    for (Rewrite rewrite : {Rewrite::DeleteSecond, Rewrite::GrowFirstHeader}) {
        SCOPED_TRACE(static_cast<int>(rewrite));
        writeFile(path, kThree);
        auto repository = open();
        static std::string mailbox;
        static pid_t writer;
        mailbox = path;
        writer = -1;
        // Runs in this process, in the middle of its own rewrite with the lock held. The forked
        // writer does not inherit that lock and so really has to wait for it.
        BerkleyMessageRepository::rewriteStepHook = [](Step reached) {
            if (reached != Step::JournalWritten)
                return;
            int waiting[2];
            if (::pipe(waiting) != 0)
                return;
            writer = ::fork();
            if (writer == 0) {
                // Opening before the lock is the point of the test. If the rewrite put a new file
                // in place of the old one, this descriptor would still lead to the old one and the
                // message would be lost.
                int fd = ::open(mailbox.c_str(), O_RDWR);
                char go = 'w';
                if (fd < 0 || ::write(waiting[1], &go, 1) != 1)
                    ::_exit(5);
                appendLocked(fd, kLate);
                ::_exit(0);
            }
            // Waits until the writer has the mailbox open; going on earlier could let it open the
            // file after the rewrite.
            char go = 0;
            if (::read(waiting[0], &go, 1) != 1)
                writer = -1;
            ::close(waiting[0]);
            ::close(waiting[1]);
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // blocked in lockf by now
        };
        runRewrite(*repository, rewrite);
        // The hook is shared by all repositories in the process and would fire in later tests if
        // left set.
        BerkleyMessageRepository::rewriteStepHook = nullptr;
        // Still -1 if the rewrite never reached the journal step or the writer could not be
        // started.
        ASSERT_GT(writer, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::vector<std::string> expected{"body one\n", "body two\n", "body three\n", "late mail\n"};
        if (rewrite == Rewrite::DeleteSecond)
            expected.erase(expected.begin() + 1);
        EXPECT_EQ(bodiesOf(*open()), expected);
        EXPECT_TRUE(strayFiles(directory, path).empty());
    }
}

// Stopped at any step, the next open leaves exactly the rewritten mailbox, with mail
// delivered after the stop kept behind it.
TEST_F(BerkleyRepositoryTest, RewriteStoppedAtAnyStepIsCompletedByTheNextOpen)
{
    testsupport::LogCapture log;
    for (Rewrite rewrite : {Rewrite::DeleteSecond, Rewrite::GrowFirstHeader}) {
        writeFile(path, kThree);
        runRewrite(*open(), rewrite);
        // The uninterrupted rewrite provides the reference that each stopped one is compared with.
        const std::string finished = readFile(path);
        // If the rewrite had changed nothing, the comparisons below would hold without any
        // recovery.
        ASSERT_NE(finished, kThree);
        for (Step stop : {Step::JournalWritten, Step::TailWritten, Step::Truncated}) {
            for (bool delivered : {false, true}) {
                SCOPED_TRACE(testing::Message() << "rewrite " << static_cast<int>(rewrite) << " step "
                                                << static_cast<int>(stop) << " delivered " << delivered);
                writeFile(path, kThree);
                ASSERT_EQ(rewriteStoppedAt(path, rewrite, stop), 3);
                if (delivered) {
                    // The mail arrives while the journal is still pending, and the program
                    // delivering it knows nothing of journals.
                    int fd = ::open(path.c_str(), O_RDWR);
                    ASSERT_GE(fd, 0);
                    appendLocked(fd, kLate);
                    ::close(fd);
                }
                auto repository = open();
                // After a stop at JournalWritten with DeleteSecond, the late message begins at
                // byte 169. Completing the deletion shortens the mailbox in front of it to 114
                // bytes, and the message has to follow to that place.
                EXPECT_EQ(readFile(path), finished + (delivered ? kLate : ""));
                // delivered counts as 0 or 1 here, for the one late message.
                EXPECT_EQ(repository->numberOfMessages(), (rewrite == Rewrite::DeleteSecond ? 2u : 3u) + delivered);
                EXPECT_TRUE(strayFiles(directory, path).empty());
            }
        }
    }
}

// A journal that is not whole (killed while it was written, or damaged) is removed and the
// mailbox left as it is.
TEST_F(BerkleyRepositoryTest, UnfinishedJournalIsRemovedAndTheMailboxLeftAlone)
{
    testsupport::LogCapture log;
    const std::string journal = BerkleyMessageRepository::journalPathForMailbox(path);
    struct Case {
        const char* name;
        std::string file;
        // Null where giving the journal another name is all the case needs.
        void (*spoil)(const std::string& journal);
    };
    // The first case keeps whole content under the "-new" name, so the name alone must rule it
    // out. The two damaged tails differ in kind: one has the right length and wrong content, the
    // other is one byte short.
    const Case cases[] = {
        {"copy still being written", journal + "-new", nullptr},
        {"header never written", journal, [](const std::string& j) { writeFile(j, std::string(300, '\0')); }},
        {"shorter than its header", journal, [](const std::string& j) { writeFile(j, "PWRWJNL1"); }},
        {"tail damaged", journal,
         [](const std::string& j) {
             std::string bytes = readFile(j);
             // Flipping one bit guarantees a different byte, whatever the tail ends with.
             bytes.back() ^= 0x20;
             writeFile(j, bytes);
         }},
        {"tail cut short", journal,
         [](const std::string& j) {
             std::string bytes = readFile(j);
             bytes.pop_back();
             writeFile(j, bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, kThree);
        // Stopping at this step leaves a complete journal beside a mailbox that has not been
        // touched, so ignoring the journal must give back all three messages.
        ASSERT_EQ(rewriteStoppedAt(path, Rewrite::DeleteSecond, Step::JournalWritten), 3);
        if (c.file != journal)
            std::filesystem::rename(journal, c.file);
        if (c.spoil)
            c.spoil(c.file);
        auto repository = open();
        EXPECT_EQ(readFile(path), kThree);
        EXPECT_EQ(repository->numberOfMessages(), 3u);
        EXPECT_TRUE(strayFiles(directory, path).empty());
    }
}
