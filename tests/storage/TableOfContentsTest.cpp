/*
 * Exercises the table of contents that the caching repository keeps beside a mailbox file: a
 * 12-byte header, then one 200-byte record a message. The fixture gives each test a scratch
 * mailbox of three messages. The usual course is one open to build the table, a second to take
 * headers from it, then a change and a look at the bytes of both files. Flag changes pass through
 * a shared notification queue, which has to be flushed before the table is read. Later tests
 * damage the table, cut appends short or kill a forked writer, and check what the next open makes
 * of it.
 */
#include "storage/CachedBerkleyMessageRepository.h"

#include "foundation/PDException.h"
#include "support/LogCapture.h"
#include "model/Body.h"
#include "model/Header.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <thread>
#include <sys/wait.h>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Delivers what waits on the process-wide default queue. Tests that change a flag call this before
// they read the table, because the record is expected to be up to date after the flush, not as
// soon as the setter returns.
void flushQueue() { PDNotificationQueue::defaultQueue().flush(); }

// The three messages are 104, 68 and 73 bytes long, so they start at 0, 104 and 172 and the
// mailbox ends at 245. Status: RO makes the first one read, X-Status marks the second deleted, and
// the third has no status line. Only the first has a Date line.
const std::string kOne = "From a Mon Jan  1 00:00:00 2024\nSubject: one\nStatus: RO\n"
                         "Date: Tue, 22 Dec 1998 10:15:07 +0100\n\nbody one\n";
const std::string kTwo = "From b Mon Jan  1 00:00:00 2024\nSubject: two\nX-Status: D \n\nbody two\n";
const std::string kThree = "From c Mon Jan  1 00:00:00 2024\nSubject: three\nFrom: C <c@x>\n\nbody three\n";

// Reads four bytes, lowest first, whatever the machine's own byte order. The loop starts at the
// highest byte: A8 D0 0E 00 gives 0x000ED0A8, which is 970920. The cast to unsigned char keeps a
// byte such as A8 from spreading its sign over the bytes already gathered.
uint32_t le32(const std::string& bytes, size_t at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void setLe32(std::string& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Record index begins at 12 + 200 * index, so record 2 is at byte 412. The result of decode is
// used without a check, so call this only for a table known to hold a valid record there.
TableOfContentsRecord recordOf(const std::string& toc, size_t index)
{
    return *TableOfContentsRecord::decode(toc.data() + 12 + 200 * index, 200);
}

struct timespec modificationTime(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// utimensat takes the access time first and the modification time second; both get the same value
// here. Tests use it to hide a rewrite of the mailbox, or to make one visible without waiting for
// the clock to reach another second.
void setModificationTime(const std::string& path, struct timespec when)
{
    struct timespec times[2] = {when, when};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

class TableOfContentsTest : public ::testing::Test {
protected:
    // Only the mailbox is written, no table, so the first open() of a test has to scan the file
    // and build one. The flush delivers whatever was queued earlier before the test begins.
    void SetUp() override
    {
        directory = home.path() + "/Mailboxes/Inbox.mbox";
        std::filesystem::create_directories(directory);
        path = directory + "/mbox";
        tocPath = directory + "/TableOfContents";
        writeFile(path, kOne + kTwo + kThree);
        flushQueue();
    }
    void TearDown() override { flushQueue(); }

    // With no table on disk this scans the mailbox and writes one; with a table that agrees with
    // the file, the headers come from the records. That is why many tests call it once, drop the
    // result and call it again.
    std::shared_ptr<CachedBerkleyMessageRepository> open()
    {
        return CachedBerkleyMessageRepository::repositoryWithPath(path);
    }

    // Header text keeps its closing line feed, which is why the expected values have one. A header
    // without a subject gives an empty string instead of being skipped, so positions and counts
    // stay in step with the mailbox.
    std::vector<std::string> subjects(CachedBerkleyMessageRepository& repository)
    {
        std::vector<std::string> result;
        for (const auto& header : repository.headers())
            result.push_back(header->subject().value_or(""));
        return result;
    }

    std::vector<std::string> bodies(CachedBerkleyMessageRepository& repository)
    {
        std::vector<std::string> result;
        for (unsigned i = 0; i < repository.numberOfMessages(); ++i)
            result.push_back(repository.messageAtIndex(i)->body()->dataValue().value_or(""));
        return result;
    }

    testsupport::ScratchHome home;
    std::string directory;
    std::string path;
    std::string tocPath;
};

TEST_F(TableOfContentsTest, TableBesideTheMailboxFile)
{
    EXPECT_EQ(CachedBerkleyMessageRepository::tableOfContentsPathForMailbox("/m/Inbox.mbox/mbox"),
              "/m/Inbox.mbox/TableOfContents");
    EXPECT_EQ(CachedBerkleyMessageRepository::tableOfContentsPathForMailbox("mbox"), "");
}

TEST_F(TableOfContentsTest, BuiltTableTakesFlagsFromTheStatusLines)
{
    ::chmod(path.c_str(), 0640);
    auto repository = open();
    ASSERT_EQ(repository->numberOfMessages(), 3u);
    EXPECT_TRUE(repository->headerAtIndex(0)->isRead());
    EXPECT_FALSE(repository->headerAtIndex(0)->isDeleted());
    EXPECT_FALSE(repository->headerAtIndex(1)->isRead());
    EXPECT_TRUE(repository->headerAtIndex(1)->isDeleted());
    EXPECT_FALSE(repository->headerAtIndex(2)->isRead()); // delivered by someone else: unread
    // Messages two and three are both unread, yet the count is 1: a deleted message is not
    // counted.
    EXPECT_EQ(repository->unreadCount(), 1u);

    std::string toc = readFile(tocPath);
    ASSERT_EQ(toc.size(), 12u + 3 * 200);
    EXPECT_EQ(le32(toc, 0), 970920u);
    EXPECT_EQ(le32(toc, 4), 3u);
    EXPECT_EQ(static_cast<int32_t>(le32(toc, 8)), modificationTime(path).tv_sec);
    auto first = recordOf(toc, 0);
    auto second = recordOf(toc, 1);
    auto third = recordOf(toc, 2);
    EXPECT_EQ(first.magic, TableOfContentsRecord::Magic);
    EXPECT_EQ(first.status, TableOfContentsRecord::Read);
    EXPECT_EQ(second.status, TableOfContentsRecord::Deleted);
    EXPECT_EQ(third.status, 0u);
    EXPECT_EQ(first.messageOffset, 0u);
    EXPECT_EQ(first.messageEndOffset, kOne.size());
    EXPECT_EQ(second.messageOffset, kOne.size());
    // The two line feeds that end the header begin at 57 in kTwo, so the body starts at 104 + 57 +
    // 2 = 163. Its nine bytes end at 172, where the third message begins.
    EXPECT_EQ(second.bodyOffset, kOne.size() + kTwo.find("\n\n") + 2);
    EXPECT_EQ(third.messageEndOffset, kOne.size() + kTwo.size() + kThree.size());
    EXPECT_EQ(third.virtualSize, kThree.size());
    EXPECT_EQ(first.subjectText(), "one\n");
    EXPECT_EQ(third.fromText(), "C <c@x>\n");
    EXPECT_EQ(first.date, 914318107); // 1998-12-22 09:15:07 UTC
    EXPECT_EQ(second.date, 0);        // no Date: line

    struct stat st {};
    ::stat(tocPath.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory))
        ++entries;
    EXPECT_EQ(entries, 2u); // mbox and TableOfContents, no temporary file left
}

TEST_F(TableOfContentsTest, ValidTableOpensWithoutReadingTheMailbox)
{
    open();
    testsupport::LogCapture log;
    // Same size and time, other bytes: only a scan would see the difference.
    auto when = modificationTime(path);
    // The 245 bytes keep the mailbox at the size the last record implies, and with the time put
    // back the stamp matches too, so the table passes as current. A header taken from the file now
    // would have no subject, and a rebuild would leave a log record.
    std::string garbage(kOne.size() + kTwo.size() + kThree.size(), 'x');
    writeFile(path, garbage);
    setModificationTime(path, when);

    auto repository = open();
    EXPECT_EQ(subjects(*repository), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
    auto header = std::dynamic_pointer_cast<CachedHeader>(repository->headerAtIndex(2));
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->isFaulted());
    EXPECT_EQ(header->from().value_or(""), "C <c@x>\n");
    EXPECT_EQ(header->size(), kThree.size());
    EXPECT_TRUE(repository->headerAtIndex(1)->isDeleted());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(TableOfContentsTest, UnfaultedHeaderAnswersFromTheRecordThenFromTheLines)
{
    std::string longSubject(200, 's');
    writeFile(path, kOne + "From d Mon Jan  1 00:00:00 2024\nSubject: " + longSubject +
                        "\nTo: someone@x\n\nbody\n");
    open();
    auto repository = open();
    auto header = std::dynamic_pointer_cast<CachedHeader>(repository->headerAtIndex(1));
    ASSERT_TRUE(header);
    // The record holds the first 128 of the 200 letters and no line feed, since the text is cut
    // before its end. A short subject such as the first message's keeps its line feed.
    EXPECT_EQ(header->subject().value_or(""), std::string(128, 's'));
    EXPECT_FALSE(header->isFaulted());
    EXPECT_FALSE(header->date()); // date 0: no date
    auto first = repository->headerAtIndex(0);
    EXPECT_EQ(first->calendarDate().value_or(0), 914318107);

    EXPECT_EQ(header->to().value_or(""), "someone@x\n"); // not in the record: faults
    EXPECT_TRUE(header->isFaulted());
    // Once the header lines are loaded they take the place of the record's text, so the same call
    // now gives all 200 letters and the line feed.
    EXPECT_EQ(header->subject().value_or(""), longSubject + "\n");

    // A message handed out has its full header.
    auto message = repository->messageAtIndex(0);
    EXPECT_TRUE(std::dynamic_pointer_cast<CachedHeader>(message->header())->isFaulted());
    EXPECT_EQ(message->header()->stringForKey("Status:").value_or(""), "Status: RO\n");
}

TEST_F(TableOfContentsTest, FlagChangeWritesOneRecordAndLeavesTheMailboxAlone)
{
    open();
    auto repository = open();
    auto before = readFile(path);
    auto when = modificationTime(path);
    std::string tocBefore = readFile(tocPath);

    repository->headerAtIndex(2)->setDeleted(true);
    repository->headerAtIndex(2)->setRead(true);
    flushQueue();

    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(modificationTime(path).tv_sec, when.tv_sec);
    EXPECT_EQ(modificationTime(path).tv_nsec, when.tv_nsec);
    std::string toc = readFile(tocPath);
    // Bytes 0 to 411 are the file header and the first two records. The stamp among them must stay
    // as well, because the mailbox's own time has not moved.
    EXPECT_EQ(toc.substr(0, 12 + 400), tocBefore.substr(0, 12 + 400));
    EXPECT_EQ(recordOf(toc, 2).status, TableOfContentsRecord::Read | TableOfContentsRecord::Deleted);

    auto reopened = open();
    EXPECT_TRUE(reopened->headerAtIndex(2)->isDeleted());
    EXPECT_TRUE(reopened->headerAtIndex(2)->isRead());
    EXPECT_EQ(reopened->unreadCount(), 0u);
}

TEST_F(TableOfContentsTest, CopyOfACachedHeaderCarriesItsFlags)
{
    open();
    auto repository = open();
    auto header = repository->headerAtIndex(2);
    header->setRead(true);
    header->setDeleted(true);
    // The copy is a plain header and not a CachedHeader, so the flags have to be handed over when
    // it is made. They cannot come from the mailbox lines, where message three has no status at
    // all.
    auto copy = header->copy();
    EXPECT_FALSE(std::dynamic_pointer_cast<CachedHeader>(copy));
    EXPECT_TRUE(copy->isRead());
    EXPECT_TRUE(copy->isDeleted());
    EXPECT_EQ(copy->size(), kThree.size());
    EXPECT_EQ(copy->subject().value_or(""), "three\n");
}

// A table that cannot be trusted is rebuilt from the mailbox, with a log record.
struct BadTable {
    const char* name;
    std::function<void(std::string& toc, const std::string& mailbox)> damage;
};

class BadTableTest : public TableOfContentsTest, public ::testing::WithParamInterface<BadTable> {};

TEST_P(BadTableTest, IsRebuiltAndLosesNoMessage)
{
    open();
    std::string toc = readFile(tocPath);
    auto when = modificationTime(path);
    // The mailbox time is noted before the damage, which may rewrite the mailbox or even the table
    // on disk. The table is written from the string afterwards, so that the string is what the
    // next open finds.
    GetParam().damage(toc, path);
    writeFile(tocPath, toc);
    // If the damage rewrote the mailbox within the same second, the old time is put back to the
    // nanosecond, and only the size or the table's bytes can give the change away. A time in
    // another second is left alone, which the MailboxTouched case depends on with its ten seconds.
    if (modificationTime(path).tv_sec == when.tv_sec)
        setModificationTime(path, when); // only the table or the size tells

    std::vector<std::string> expected;
    {
        // The plain repository reads the mailbox as it stands after the damage, so the expected
        // list also fits the cases that add or drop a message. This comes before the log capture
        // starts, which leaves its log records out of the check below.
        auto plain = BerkleyMessageRepository::repositoryWithPath(path);
        for (const auto& header : plain->headers())
            expected.push_back(header->subject().value_or(""));
    }
    testsupport::LogCapture log;
    auto repository = open();
    EXPECT_EQ(subjects(*repository), expected);
    EXPECT_EQ(bodies(*repository).size(), expected.size());
    EXPECT_FALSE(log.records().empty());
    EXPECT_TRUE(repository->headerAtIndex(0)->isRead());

    // The new table is good: the next open reads it quietly.
    testsupport::LogCapture quiet;
    auto again = open();
    EXPECT_EQ(subjects(*again), expected);
    EXPECT_TRUE(quiet.records().empty());
}

// Plays the part of another program's delivery: the mailbox grows and its table is not told. The
// file is read whole and written again, which also gives it a new modification time.
void appendRaw(const std::string& mailbox, const std::string& text)
{
    writeFile(mailbox, readFile(mailbox) + text);
}

// The damage goes by position. The file header has its magic at 0, the count at 4 and the stamp at
// 8; the second record starts at 212. Within a record the magic is at 0, the message offset at 4,
// the body offset at 8 and the size at 16. So 212 + 4 set to 3 moves the start of message two from
// 104 to 3, and a count of 2 leaves 200 bytes over. The largest count, times 200, does not fit in
// 32 bits.
INSTANTIATE_TEST_SUITE_P(
    TableOfContents, BadTableTest,
    ::testing::Values(
        BadTable{"Empty", [](std::string& toc, const std::string&) { toc.clear(); }},
        BadTable{"ShortHeader", [](std::string& toc, const std::string&) { toc.resize(7); }},
        BadTable{"WrongMagic", [](std::string& toc, const std::string&) { setLe32(toc, 0, 970921); }},
        BadTable{"TruncatedMidRecord", [](std::string& toc, const std::string&) { toc.resize(12 + 200 + 57); }},
        BadTable{"SecondRecordMagic", [](std::string& toc, const std::string&) { setLe32(toc, 212, 0xDEADBEEF); }},
        BadTable{"Garbage", [](std::string& toc, const std::string&) {
                     // Starts behind the file header, so magic, count, stamp and table length
                     // still agree and only the records are wrong. The first byte written is 12 *
                     // 37 = 444, cut to 188.
                     for (size_t i = 12; i < toc.size(); ++i)
                         toc[i] = static_cast<char>(i * 37);
                 }},
        BadTable{"CountTooLarge", [](std::string& toc, const std::string&) { setLe32(toc, 4, 0x7FFFFFFF); }},
        BadTable{"CountTooSmall", [](std::string& toc, const std::string&) { setLe32(toc, 4, 2); }},
        BadTable{"WrongOffset", [](std::string& toc, const std::string&) { setLe32(toc, 212 + 4, 3); }},
        BadTable{"BodyBeyondEnd", [](std::string& toc, const std::string&) { setLe32(toc, 12 + 8, 100000); }},
        BadTable{"WrongSize", [](std::string& toc, const std::string&) { setLe32(toc, 12 + 16, 1); }},
        BadTable{"TrailingBytes", [](std::string& toc, const std::string&) { toc += "xyz"; }},
        BadTable{"MailboxTouched",
                 [](std::string&, const std::string& mailbox) {
                     struct timespec later = modificationTime(mailbox);
                     later.tv_sec += 10;
                     setModificationTime(mailbox, later);
                 }},
        BadTable{"MailboxGrew",
                 [](std::string&, const std::string& mailbox) {
                     appendRaw(mailbox, "From d Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n");
                 }},
        BadTable{"MailboxShrank",
                 [](std::string&, const std::string& mailbox) { writeFile(mailbox, kOne + kTwo); }},
        BadTable{"OfAnotherMailbox",
                 [](std::string& toc, const std::string& mailbox) {
                     // Same count and time, another file's offsets.
                     std::string other = std::filesystem::path(mailbox).parent_path().string() + "/other";
                     // This second mailbox lies in the same directory, so opening it writes its
                     // table under the same name. The first three of its four records start at 0,
                     // 68 and 141 and end at 209, where the real messages start at 0, 104 and 172
                     // and end at 245.
                     writeFile(other, kTwo + kThree + kTwo + kThree);
                     auto repository = CachedBerkleyMessageRepository::repositoryWithPath(other);
                     repository.reset();
                     std::string foreign = readFile(std::filesystem::path(mailbox).parent_path().string() +
                                                    "/TableOfContents");
                     // With the count set to 3, the length cut to 612 bytes and the real stamp
                     // copied in, the file header and each single record look right. Only a
                     // comparison with the mailbox shows that the table is foreign.
                     setLe32(foreign, 4, 3);
                     foreign.resize(12 + 600);
                     foreign.replace(8, 4, toc.substr(8, 4));
                     toc = foreign;
                     std::filesystem::remove(other);
                 }}),
    [](const ::testing::TestParamInfo<BadTable>& info) { return std::string(info.param.name); });

TEST_F(TableOfContentsTest, OutsideDeliveryKeepsTheFlagsOfTheMessagesAlreadyThere)
{
    auto repository = open();
    // The mailbox still marks this message deleted in its X-Status line; the change exists only in
    // the table. A plain rescan after the delivery would bring the deletion back, so the rebuild
    // has to carry the flags over from the old records.
    repository->headerAtIndex(1)->setDeleted(false);
    repository->headerAtIndex(2)->setRead(true);
    flushQueue();
    repository.reset();
    appendRaw(path, "From d Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n");

    auto reopened = open();
    ASSERT_EQ(reopened->numberOfMessages(), 4u);
    EXPECT_FALSE(reopened->headerAtIndex(1)->isDeleted());
    EXPECT_TRUE(reopened->headerAtIndex(2)->isRead());
    EXPECT_FALSE(reopened->headerAtIndex(3)->isRead());
    EXPECT_EQ(recordOf(readFile(tocPath), 2).status, TableOfContentsRecord::Read);
}

TEST_F(TableOfContentsTest, AppendAddsRecordsAndRestampsTheTable)
{
    open();
    auto repository = open();
    repository->appendMessages({Message::messageWithString("From x Mon Jan  1 00:00:00 2024\nSubject: four\n\nb4\n"),
                                Message::messageWithString("From y Mon Jan  1 00:00:00 2024\nSubject: five\n\nb5\n")});
    std::string toc = readFile(tocPath);
    ASSERT_EQ(toc.size(), 12u + 5 * 200);
    EXPECT_EQ(le32(toc, 4), 5u);
    // The append itself moves the mailbox's time, so the table must take over the new one. With
    // the old stamp, a later open could find the two in disagreement and log a rebuild.
    EXPECT_EQ(static_cast<int32_t>(le32(toc, 8)), modificationTime(path).tv_sec);
    EXPECT_EQ(recordOf(toc, 4).subjectText(), "five\n");
    EXPECT_EQ(recordOf(toc, 4).messageEndOffset, readFile(path).size());

    testsupport::LogCapture quiet;
    auto reopened = open();
    EXPECT_EQ(subjects(*reopened), (std::vector<std::string>{"one\n", "two\n", "three\n", "four\n", "five\n"}));
    EXPECT_EQ(bodies(*reopened).back(), "b5\n");
    EXPECT_TRUE(quiet.records().empty());
}

// A process killed inside an append leaves the table's note of the message it was writing.
// The next open removes what the append wrote when it was cut short (all of a fetched
// batch, which is fetched again; of any other append, the message cut short), keeps what is
// whole and what another program delivered after the kill.
TEST_F(TableOfContentsTest, AnAppendCutShortIsRemovedOnTheNextOpen)
{
    using Repository = CachedBerkleyMessageRepository;
    // Four and five are 57 bytes long and six is 50. Behind the 245 bytes of the first three
    // messages, four would fill 245 to 302 and five 302 to 359.
    const std::string four = "From x Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n";
    const std::string five = "From y Mon Jan  1 00:00:01 2024\nSubject: five\n\nbody five\n";
    const std::string six = "From z Mon Jan  1 00:00:02 2024\nSubject: six\n\nsix\n";
    const std::string original = kOne + kTwo + kThree;
    struct Case {
        const char* name;
        std::string written;  // what reached the mailbox after the three messages
        uint32_t magic;       // of the note; 0 for none
        std::string before;   // the appended messages before the one noted
        std::string noted;    // the message noted
        std::string remains;  // what the file holds after the three once opened
        std::vector<std::string> kept;
        bool changed = false; // the whole messages of the batch are no longer the ones written
    };
    const std::vector<std::string> three = {"one\n", "two\n", "three\n"};
    auto with = [&](std::initializer_list<const char*> more) {
        std::vector<std::string> all = three;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const uint32_t batch = Repository::PendingAppendMagic;
    const uint32_t single = Repository::PendingMessageMagic;
    const std::string torn = four.substr(0, four.size() - 3);
    // Lengths alone cannot tell the append's bytes from later mail. Cut at 40 bytes, five ends in
    // "Subject:" and six follows on the same line. In the last case six ends at 295, before the
    // noted end of 302, and shares only "From " with the start of four, yet it must stay. Cut at
    // 30 bytes, five is a separator line two bytes short, which counts as a message without a
    // subject where it is kept.
    const Case cases[] = {
        {"cut inside the header", four.substr(0, 20), batch, "", four, "", three},
        {"cut inside the body", torn, batch, "", four, "", three},
        {"killed before the write", "", batch, "", four, "", three},
        {"delivered by another program", four.substr(0, four.find("\n\n") + 2), 0, "", "",
         four.substr(0, four.find("\n\n") + 2), with({"four\n"})},
        // A fetched batch goes whole, also when another program delivered after the kill.
        {"batch cut in its second message", four + five.substr(0, 30), batch, four, five, "", three},
        {"batch cut in its second message, mail after it", four + five.substr(0, 50) + "\n" + six, batch, four,
         five, six, with({"six\n"})},
        {"batch cut inside a line, mail right after it", four + five.substr(0, 40) + six, batch, four, five, six,
         with({"six\n"})},
        {"batch cut between messages, mail after it", four + six, batch, four, five, six, with({"six\n"})},
        // Until its records are written, it is not yet fetched.
        {"batch written whole, records not", four + five, batch, four, five, "", three},
        {"batch changed since", four + five.substr(0, 30), batch, four, five, four + five.substr(0, 30),
         with({"four\n", ""}), true},
        // Any other append loses only the message cut short.
        {"one message cut, mail after it", torn + "\n" + six, single, "", four, six, with({"six\n"})},
        {"second message cut", four + five.substr(0, 30), single, four, five, four, with({"four\n"})},
        {"one message whole", four, single, "", four, four, with({"four\n"})},
        {"nothing written, short mail after", six, single, "", four, six, with({"six\n"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, original);
        std::filesystem::remove(tocPath);
        open();
        std::string toc = readFile(tocPath);
        ASSERT_EQ(toc.size(), 12u + 3 * 200);
        if (c.magic) {
            const uint32_t start = static_cast<uint32_t>(original.size());
            const uint32_t message = start + static_cast<uint32_t>(c.before.size());
            // The hash covers the messages of the append that come before the noted one. The extra
            // x makes it disagree with the file, as if those bytes had been changed since, and the
            // open must then remove nothing.
            const uint64_t hash = Repository::pendingHash(c.changed ? c.before + "x" : c.before);
            std::string note(Repository::PendingNoteSize, '\0');
            // The note holds its magic, the 3 records already in the table, the start of the
            // append, the start and end of the noted message, and a 64-bit hash with the lower
            // half first. For "second message cut" the offsets are 245, 302 and 359. It goes
            // behind the last record, and the noted message's own bytes follow it.
            setLe32(note, 0, c.magic);
            setLe32(note, 4, 3);
            setLe32(note, 8, start);
            setLe32(note, 12, message);
            setLe32(note, 16, message + static_cast<uint32_t>(c.noted.size()));
            setLe32(note, 20, static_cast<uint32_t>(hash));
            setLe32(note, 24, static_cast<uint32_t>(hash >> 32));
            writeFile(tocPath, toc + note + c.noted);
        }
        // With nothing written, the mailbox still agrees with the table's stamp, and only the
        // bytes behind the last record show that an append had begun.
        if (!c.written.empty()) {
            writeFile(path, original + c.written);
            // A second later, as a real append is: the table's stamp no longer matches.
            struct timespec later = modificationTime(path);
            later.tv_sec += 1;
            setModificationTime(path, later);
        }

        testsupport::LogCapture log;
        auto reopened = open();
        EXPECT_EQ(subjects(*reopened), c.kept);
        EXPECT_EQ(readFile(path), original + c.remains);
        // Read whole from the repaired file: the repair is not taken for another program's change.
        EXPECT_EQ(bodies(*reopened)[2], "body three\n");
        for (const auto& record : log.records())
            EXPECT_EQ(record.message.find("Unable to read"), std::string::npos) << record.message;
        // The note and the message behind it must be gone, leaving one record for each message
        // kept.
        EXPECT_EQ(readFile(tocPath).size(), 12u + c.kept.size() * 200);

        // The table now describes the file: the next open reads it as it is.
        testsupport::LogCapture quiet;
        EXPECT_EQ(subjects(*open()), c.kept);
        EXPECT_TRUE(quiet.records().empty());
    }
}

// Copies of the table that a rewrite cut short left behind go at the next open, once
// they are old enough not to be a running rewrite's.
TEST_F(TableOfContentsTest, StrayTableCopiesAreRemoved)
{
    writeFile(directory + "/TableOfContents-1", "old");
    writeFile(directory + "/TableOfContents-2", "in progress");
    writeFile(directory + "/TableOfContents-notes", "not a copy");
    // The copies ending in 1 and in notes both become an hour older than the mailbox, so age is
    // not what keeps the second. The copy ending in 2 has the right kind of name but was written
    // just now.
    struct timespec old = modificationTime(path);
    old.tv_sec -= 3600;
    setModificationTime(directory + "/TableOfContents-1", old);
    setModificationTime(directory + "/TableOfContents-notes", old);
    open();
    EXPECT_FALSE(std::filesystem::exists(directory + "/TableOfContents-1"));
    EXPECT_TRUE(std::filesystem::exists(directory + "/TableOfContents-2"));
    EXPECT_TRUE(std::filesystem::exists(directory + "/TableOfContents-notes"));
}

TEST_F(TableOfContentsTest, FirstAppendToANewMailboxWritesTheTable)
{
    std::filesystem::remove(path);
    auto repository = open();
    EXPECT_EQ(repository->numberOfMessages(), 0u);
    repository->appendMessage(Message::messageWithString("From x Mon Jan  1 00:00:00 2024\nSubject: new\n\nb\n"));
    testsupport::LogCapture quiet;
    auto reopened = open();
    EXPECT_EQ(subjects(*reopened), std::vector<std::string>{"new\n"});
    EXPECT_TRUE(quiet.records().empty());
}

TEST_F(TableOfContentsTest, DeleteRewritesTheTableKeepingFlags)
{
    open();
    auto repository = open();
    repository->headerAtIndex(2)->setRead(true);
    flushQueue();
    ASSERT_TRUE(repository->deleteMessagesAtIndices({0}));
    std::string toc = readFile(tocPath);
    ASSERT_EQ(toc.size(), 12u + 2 * 200);
    // Message three moves from record 2 to record 1. Its read flag was set through the header and
    // stands in none of the lines the test wrote, so it has to travel with the record.
    EXPECT_EQ(recordOf(toc, 1).status, TableOfContentsRecord::Read);
    EXPECT_EQ(recordOf(toc, 0).messageOffset, 0u);

    testsupport::LogCapture quiet;
    auto reopened = open();
    EXPECT_EQ(subjects(*reopened), (std::vector<std::string>{"two\n", "three\n"}));
    EXPECT_EQ(bodies(*reopened), (std::vector<std::string>{"body two\n", "body three\n"}));
    EXPECT_TRUE(reopened->headerAtIndex(0)->isDeleted());
    EXPECT_TRUE(reopened->headerAtIndex(1)->isRead());
    EXPECT_TRUE(quiet.records().empty());
}

TEST_F(TableOfContentsTest, OutsideChangeIsNoticedByUpdate)
{
    open();
    auto repository = open();
    appendRaw(path, "From d Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n");
    struct timespec later = modificationTime(path);
    // Five seconds on, the time differs from the stamp in its whole seconds, even when the test so
    // far took less than one.
    later.tv_sec += 5;
    setModificationTime(path, later);
    EXPECT_TRUE(repository->update());
    EXPECT_EQ(repository->numberOfMessages(), 4u);
    EXPECT_EQ(le32(readFile(tocPath), 4), 4u);
}

} // namespace

namespace {

// Makes new message objects at each call, so two appends share none. The second has no separator
// line, which the append has to supply for it to count as a message of its own, and its Status: RO
// line makes it read from the start.
std::vector<MessagePtr> twoNewMessages()
{
    return {Message::messageWithString("From x Mon Jan  1 00:00:00 2024\nSubject: four\n\nb4\n"),
            Message::messageWithString("Subject: five, no separator line\nStatus: RO\n\nb5\n")};
}

// Appending without opening writes what an append through an opened repository writes.
TEST_F(TableOfContentsTest, AppendWithoutOpeningWritesWhatAnOpenedRepositoryWrites)
{
    std::string otherDirectory = home.path() + "/Mailboxes/Other.mbox";
    std::filesystem::create_directories(otherDirectory);
    std::string otherPath = otherDirectory + "/mbox";
    writeFile(otherPath, readFile(path));
    open();
    CachedBerkleyMessageRepository::repositoryWithPath(otherPath);
    flushQueue();

    open()->appendMessages(twoNewMessages());
    ASSERT_TRUE(CachedBerkleyMessageRepository::appendWithoutOpening(otherPath, twoNewMessages()));
    EXPECT_EQ(readFile(otherPath), readFile(path));
    std::string toc = readFile(tocPath);
    std::string otherToc = readFile(otherDirectory + "/TableOfContents");
    // The stamp in bytes 8 to 11 is left out, because the two mailboxes are written one after the
    // other and may get different seconds. It is checked against its own mailbox instead.
    EXPECT_EQ(otherToc.substr(4, 4), toc.substr(4, 4)); // the count
    EXPECT_EQ(otherToc.substr(12), toc.substr(12));    // every record
    EXPECT_EQ(static_cast<int32_t>(le32(otherToc, 8)), modificationTime(otherPath).tv_sec);

    // The table agrees with the file: it opens without a rebuild, and again after a second append.
    ASSERT_TRUE(CachedBerkleyMessageRepository::appendWithoutOpening(
        otherPath, {Message::messageWithString("From z Mon Jan  1 00:00:00 2024\nSubject: six\n\nb6\n")}));
    testsupport::LogCapture quiet;
    auto reopened = CachedBerkleyMessageRepository::repositoryWithPath(otherPath);
    EXPECT_EQ(subjects(*reopened),
              (std::vector<std::string>{"one\n", "two\n", "three\n", "four\n", "five, no separator line\n", "six\n"}));
    EXPECT_TRUE(reopened->headerAtIndex(4)->isRead());
    EXPECT_EQ(bodies(*reopened)[5], "b6\n");
    EXPECT_TRUE(quiet.records().empty());
}

// Where the table does not plainly agree with the file, nothing is written and the caller
// opens the mailbox instead.
TEST_F(TableOfContentsTest, AppendWithoutOpeningLeavesADisagreeingMailboxAlone)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& path, const std::string& tocPath)> spoil;
    } cases[] = {
        {"no table", [](const std::string&, const std::string& toc) { std::filesystem::remove(toc); }},
        {"no mailbox", [](const std::string& mbox, const std::string&) { std::filesystem::remove(mbox); }},
        {"delivered by another program",
         [](const std::string& mbox, const std::string&) {
             // With the time put back, the only sign of the delivery is that the file goes on past
             // the last record's end at 245.
             auto when = modificationTime(mbox);
             appendRaw(mbox, "From d Mon Jan  1 00:00:00 2024\nSubject: four\n\nbody four\n");
             setModificationTime(mbox, when);
         }},
        {"changed in place at another time",
         [](const std::string& mbox, const std::string&) {
             auto when = modificationTime(mbox);
             when.tv_sec -= 100;
             setModificationTime(mbox, when);
         }},
        {"short table",
         [](const std::string&, const std::string& toc) {
             std::string bytes = readFile(toc);
             writeFile(toc, bytes.substr(0, bytes.size() - 200));
         }},
        {"count beyond the records",
         [](const std::string&, const std::string& toc) {
             std::string bytes = readFile(toc);
             setLe32(bytes, 4, 4);
             writeFile(toc, bytes);
         }},
        {"last line without its line feed",
         [](const std::string& mbox, const std::string& toc) {
             std::string text = readFile(mbox);
             text.pop_back();
             writeFile(mbox, text);
             // The table is made to agree with the shortened file: the end of message three
             // becomes 244, its size 72, and the stamp is renewed. What remains is the missing
             // line feed, without which a new separator line would run on from the last body line.
             std::string bytes = readFile(toc);
             setLe32(bytes, 12 + 2 * 200 + 12, static_cast<uint32_t>(text.size()));
             setLe32(bytes, 12 + 2 * 200 + 16, le32(bytes, 12 + 2 * 200 + 16) - 1);
             setLe32(bytes, 8, static_cast<uint32_t>(modificationTime(mbox).tv_sec));
             writeFile(toc, bytes);
         }},
    };
    for (const auto& c : cases) {
        writeFile(path, kOne + kTwo + kThree);
        std::filesystem::remove(tocPath);
        open();
        flushQueue();
        c.spoil(path, tocPath);
        // The case may have removed the mailbox, so its presence is noted here and must be the
        // same afterwards: a refused append may not create the file.
        bool hadMailbox = std::filesystem::exists(path);
        std::string before = hadMailbox ? readFile(path) : "";
        std::string tocBefore = std::filesystem::exists(tocPath) ? readFile(tocPath) : "";
        EXPECT_FALSE(CachedBerkleyMessageRepository::appendWithoutOpening(path, twoNewMessages())) << c.name;
        EXPECT_EQ(std::filesystem::exists(path), hadMailbox) << c.name;
        if (hadMailbox) {
            EXPECT_EQ(readFile(path), before) << c.name;
        }
        EXPECT_EQ(std::filesystem::exists(tocPath) ? readFile(tocPath) : "", tocBefore) << c.name;
    }
}

// The fetcher's appends into a mailbox nobody looks at leave no header a message in memory:
// the file and its table stand for the tables until someone asks for a header again.
TEST_F(TableOfContentsTest, FetchedAppendsKeepNoHeaderWhileNobodyHoldsOne)
{
    testsupport::LogCapture quiet;
    auto repository = open();
    repository->appendFetchedMessages(twoNewMessages());
    EXPECT_TRUE(repository->tablesReleased());
    repository->appendFetchedMessages({Message::messageWithString("From z Mon Jan  1 00:00:00 2024\nSubject: six\n\nb6\n")});
    EXPECT_TRUE(repository->tablesReleased());
    EXPECT_EQ(repository->numberOfMessages(), 6u);
    EXPECT_EQ(repository->unreadCount(), open()->unreadCount());
    // Asking for the two counts must not bring the tables back into memory.
    EXPECT_TRUE(repository->tablesReleased());

    std::string toc = readFile(tocPath);
    ASSERT_EQ(toc.size(), 12u + 6 * 200);
    EXPECT_EQ(le32(toc, 4), 6u);
    EXPECT_EQ(static_cast<int32_t>(le32(toc, 8)), modificationTime(path).tv_sec);
    EXPECT_EQ(recordOf(toc, 5).messageEndOffset, readFile(path).size());
    const std::vector<std::string> all = {"one\n", "two\n", "three\n", "four\n", "five, no separator line\n", "six\n"};
    EXPECT_EQ(subjects(*open()), all);

    // A reader gets the headers back, and their flags are written as before.
    EXPECT_EQ(subjects(*repository), all);
    EXPECT_FALSE(repository->tablesReleased());
    EXPECT_EQ(bodies(*repository)[5], "b6\n");
    repository->headerAtIndex(5)->setRead(true);
    flushQueue();
    EXPECT_TRUE(recordOf(readFile(tocPath), 5).status & TableOfContentsRecord::Read);
    EXPECT_TRUE(quiet.records().empty());
}

// Someone holding a header or a message of the mailbox (a viewer) keeps the tables: the
// header stays the one whose flags are written.
TEST_F(TableOfContentsTest, AFetchedAppendKeepsTheTablesWhileSomeoneHoldsAHeaderOrAMessage)
{
    for (bool holdMessage : {false, true}) {
        SCOPED_TRACE(holdMessage ? "a message" : "a header");
        writeFile(path, kOne + kTwo + kThree);
        std::filesystem::remove(tocPath);
        auto repository = open();
        // Just one of the two is held during the append. In the message round the header is asked
        // for only afterwards, so nothing but the message itself can keep the tables.
        MessagePtr message = holdMessage ? repository->messageAtIndex(2) : nullptr;
        std::shared_ptr<Header> header = holdMessage ? nullptr : repository->headerAtIndex(2);
        repository->appendFetchedMessages(twoNewMessages());
        EXPECT_FALSE(repository->tablesReleased());
        EXPECT_EQ(repository->numberOfMessages(), 5u);
        if (message)
            header = message->header();
        // This compares pointers, not contents. If the repository had made a second header for the
        // message, a flag set on the held one might not reach the table.
        EXPECT_EQ(repository->headerAtIndex(2), header);
        header->setRead(true);
        flushQueue();
        EXPECT_TRUE(recordOf(readFile(tocPath), 2).status & TableOfContentsRecord::Read);
    }
}

// Mail delivered by another program while the tables are given up is read before the next
// batch goes in: nothing is lost or covered.
TEST_F(TableOfContentsTest, OutsideDeliveryWhileReleasedIsReadBeforeTheNextFetchedAppend)
{
    auto repository = open();
    repository->appendFetchedMessages(twoNewMessages());
    ASSERT_TRUE(repository->tablesReleased());
    // Goes straight into the file, behind the end the released repository knows of. The next
    // append must read it first, so this message ends up at index 5 and six at index 6.
    appendRaw(path, "From d Mon Jan  1 00:00:00 2024\nSubject: outside\n\nbody outside\n");
    testsupport::LogCapture log;
    repository->appendFetchedMessages({Message::messageWithString("From z Mon Jan  1 00:00:00 2024\nSubject: six\n\nb6\n")});
    const std::vector<std::string> all = {"one\n", "two\n", "three\n", "four\n", "five, no separator line\n",
                                          "outside\n", "six\n"};
    EXPECT_EQ(subjects(*repository), all);
    testsupport::LogCapture quiet;
    auto reopened = open();
    EXPECT_EQ(subjects(*reopened), all);
    EXPECT_EQ(bodies(*reopened)[5], "body outside\n");
    EXPECT_TRUE(quiet.records().empty());
}

// A released append whose write fails (the file may not grow) leaves the mailbox and its
// table as they were, and says so.
TEST_F(TableOfContentsTest, AFailedReleasedAppendLeavesMailboxAndTableAsTheyWere)
{
    auto repository = open();
    repository->appendFetchedMessages(twoNewMessages());
    ASSERT_TRUE(repository->tablesReleased());
    const std::string before = readFile(path);
    const std::string tocBefore = readFile(tocPath);

    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    struct rlimit small = limit;
    // The limit applies to each file this process writes, the table as well as the mailbox. The
    // new message is 147 bytes long and cannot fit into the ten bytes left. Only the soft limit is
    // lowered, so it can be raised again afterwards.
    small.rlim_cur = before.size() + 10;
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead, and the append can report it as an exception.
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The outcome is only noted here and checked further down, once the limit and the signal
    // handler are back in place, since the open that follows may need to write.
    bool raised = false;
    try {
        repository->appendFetchedMessages(
            {Message::messageWithString("From z Mon Jan  1 00:00:00 2024\nSubject: six\n\n" + std::string(100, 'x') + "\n")});
    } catch (const PDException&) {
        raised = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, previous);
    EXPECT_TRUE(raised);
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(readFile(tocPath), tocBefore);
    EXPECT_EQ(repository->numberOfMessages(), 5u);
    testsupport::LogCapture quiet;
    EXPECT_EQ(subjects(*open()).size(), 5u);
    EXPECT_TRUE(quiet.records().empty());
}

// Opening the mailbox while another process appends to it repairs nothing of that live
// append: the note it reads may already have been replaced by the append's records.
TEST_F(TableOfContentsTest, AnOpenDuringALiveAppendRemovesNothing)
{
    // 150 batches of four make 600 messages with the subjects 0 to 599. They follow the three
    // originals, so index i holds subject i - 3 and the last index is 602.
    constexpr int kBatches = 150;
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "a header held" : "released");
        writeFile(path, kOne + kTwo + kThree);
        std::filesystem::remove(tocPath);
        open();
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit, which runs no destructors, so the scratch home the
        // parent is still using is not touched.
        if (child == 0) {
            testsupport::LogCapture quiet;
            auto writer = open();
            // A held header keeps the writer's tables in memory, and without one they are
            // released, so the two rounds cover both ways of appending.
            auto header = held ? writer->headerAtIndex(0) : nullptr;
            for (int b = 0; b < kBatches; ++b) {
                std::vector<MessagePtr> batch;
                for (int n = 0; n < 4; ++n)
                    batch.push_back(Message::messageWithString("From f Mon Jan  1 00:00:00 2024\nSubject: " +
                                                               std::to_string(b * 4 + n) + "\n\n" +
                                                               std::string(2000, 'x') + "\n"));
                writer->appendFetchedMessages(batch);
            }
            ::_exit(0);
        }
        {
            testsupport::LogCapture quiet;
            // waitpid with WNOHANG returns 0 while the child runs and its pid once it has ended.
            // The parent therefore keeps opening the mailbox for as long as the appends go on, and
            // collects the child on leaving the loop.
            while (::waitpid(child, nullptr, WNOHANG) == 0)
                open()->numberOfMessages();
        }
        auto reopened = open();
        ASSERT_EQ(reopened->numberOfMessages(), 3u + 4 * kBatches);
        for (unsigned i = 3; i < reopened->numberOfMessages(); ++i)
            ASSERT_EQ(reopened->headerAtIndex(i)->subject().value_or(""), std::to_string(i - 3) + "\n");
    }
}

// A process killed while a fetched batch goes to a mailbox (released, or with a header held)
// leaves the mailbox as it was or with the whole batch, never a message cut short: the
// table's note covers the batch. Mail another program delivers after the kill stays whole.
TEST_F(TableOfContentsTest, AFetchedBatchKilledAtAnyMomentLeavesNoMessageCutShort)
{
    constexpr int kBatch = 1500;
    // Each body is one letter 3000 times, chosen by n % 26, so message 27 is all b. Subject and
    // letter both follow from the position, which makes a missing, doubled or mixed-up message
    // show.
    std::vector<MessagePtr> batch;
    for (int n = 0; n < kBatch; ++n)
        batch.push_back(Message::messageWithString("From f Mon Jan  1 00:00:00 2024\nSubject: " + std::to_string(n) +
                                                   "\n\n" + std::string(3000, static_cast<char>('a' + n % 26)) + "\n"));
    const std::string outside = "From o Mon Jan  1 00:00:00 2024\nSubject: outside\n\nbody outside\n";
    for (bool held : {false, true})
    for (bool delivered : {false, true})
    // -1: as soon as the batch's bytes reach the file.
    for (int delayMicroseconds : {-1, 0, 2000, 6000, 15000, 40000}) {
        SCOPED_TRACE(std::to_string(delayMicroseconds) + " us" + (delivered ? ", mail delivered after" : "") +
                     (held ? ", a header held" : ""));
        writeFile(path, kOne + kTwo + kThree);
        std::filesystem::remove(tocPath);
        auto repository = open();
        repository->appendFetchedMessages(twoNewMessages());
        ASSERT_TRUE(repository->tablesReleased());
        // Dropped and flushed before the fork, so the child inherits neither this repository nor a
        // waiting notification.
        repository.reset();
        flushQueue();
        const auto before = std::filesystem::file_size(path);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto writer = open();
            auto header = held ? writer->headerAtIndex(0) : nullptr;
            // This append of one 50-byte message settles the state of the tables before the large
            // one: released if no header is held, kept if one is. The batch is sent only when that
            // state is the one the round is about.
            writer->appendFetchedMessages({twoNewMessages()[0]});
            if (writer->tablesReleased() == held)
                ::_exit(1);
            writer->appendFetchedMessages(batch);
            ::_exit(0);
        }
        // A growth of 1000 bytes cannot come from the first append, whose message has 50, so it
        // means that the large batch has begun to arrive. The polling also stops if the child ends
        // first.
        if (delayMicroseconds >= 0)
            std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
        else
            while (std::filesystem::file_size(path) < before + 1000 && ::waitpid(child, nullptr, WNOHANG) == 0)
                ;
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::unlink((path + ".lock").c_str()); // the dead child's
        if (delivered)
            appendRaw(path, outside);

        testsupport::LogCapture log;
        auto reopened = open();
        unsigned count = reopened->numberOfMessages();
        // The outside mail came after the kill and must be the last message, whatever was cut off
        // in front of it. It is then taken out of the count, so the checks below serve both kinds
        // of round.
        if (delivered) {
            ASSERT_GE(count, 6u);
            EXPECT_EQ(reopened->headerAtIndex(count - 1)->subject().value_or(""), "outside\n");
            EXPECT_EQ(reopened->messageAtIndex(count - 1)->body()->dataValue().value_or(""), "body outside\n");
            --count;
        }
        // Five is the mailbox as the child found it, six adds its small append, and 1506 adds the
        // whole batch. A number between 6 and 1506 would mean that part of the batch was left
        // behind.
        EXPECT_TRUE(count == 5 || count == 6 || count == 6 + kBatch) << count;
        // Message n of the batch stands at index 6 + n. With a count of 5 or 6 there is no batch
        // to look at and the loop does nothing.
        for (unsigned i = 6; i < count; ++i) {
            int n = static_cast<int>(i) - 6;
            ASSERT_EQ(reopened->headerAtIndex(i)->subject().value_or(""), std::to_string(n) + "\n");
            ASSERT_EQ(reopened->messageAtIndex(i)->body()->dataValue().value_or(""),
                      std::string(3000, static_cast<char>('a' + n % 26)) + "\n");
        }
    }
}

} // namespace
