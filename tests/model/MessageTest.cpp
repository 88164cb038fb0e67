/*
 * Checks how a Message is split from text, annotated and copied, and how its body is stored.
 * SimpleBody holds its bytes in memory, while LazyCachedBody stands for a window of a mailbox file
 * and reads it on demand. A new value for such a body is held as pending and reaches the file when
 * the default notification queue is flushed, just before PDBodyUpdated is announced. The tests
 * therefore set a value, flush, and then look at the file.
 */
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"

#include "support/LogCapture.h"
#include "foundation/PDException.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

// Stands in for the event loop: queued body updates are carried out during this call.
void flushQueue()
{
    PDNotificationQueue::defaultQueue().flush();
}

} // namespace

// The first empty line is consumed by the split and belongs to neither part; later empty lines
// stay in the body. Without one, the whole text is header and the body is an empty string.
TEST(MessageTest, FromTextSplitsHeaderAtTheFirstEmptyLine)
{
    struct Case {
        const char* text;
        size_t headerLines;
        const char* body;
    };
    const Case cases[] = {
        {"From a\nSubject: x\n\nbody\n\nmore\n", 2, "body\n\nmore\n"},
        {"From a\r\nSubject: x\r\n\r\nbody\r\n", 2, "body\r\n"},
        {"From a\nSubject: x\n", 2, ""},  // no empty line: all header
        {"Subject: x", 1, ""},             // no line feed at all
        {"\nbody\n", 0, "body\n"},         // empty header
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        MessagePtr message = Message::messageWithString(c.text);
        ASSERT_TRUE(message->header());
        EXPECT_EQ(message->header()->header().size(), c.headerLines);
        EXPECT_TRUE(message->header()->notifiesObservers());
        // The placeholder keeps a body without a value apart from one whose value is empty.
        EXPECT_EQ(message->body()->stringValue().value_or("<none>"), c.body);
    }
}

TEST(MessageTest, UserInfoIsGivenOnceAndLosesTheTopLevelEntry)
{
    Message message;
    std::map<std::string, std::any> info{{"key", std::string("value")},
                                         {PDTopLevelMessage, std::string("parent")}};
    // The entry for the enclosing message is dropped from what is stored, here leaving just "key".
    message.setUserInfo(info);
    EXPECT_EQ(message.userInfo().count(PDTopLevelMessage), 0u);
    EXPECT_EQ(std::any_cast<std::string>(message.userInfo().at("key")), "value");

    // Passing the same dictionary is accepted although it still has the dropped entry. Different
    // contents raise, as annotations can be given once.
    EXPECT_NO_THROW(message.setUserInfo(info));               // the same dictionary again
    EXPECT_NO_THROW(message.setUserInfo(message.userInfo())); // its own dictionary
    std::map<std::string, std::any> other{{"key", std::string("else")}};
    try {
        message.setUserInfo(other);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Setting userInfo on already initialized message");
    }
}

TEST(MessageTest, CopySharesHeaderAndBodyAndCopiesAnnotations)
{
    auto message = Message::messageWithString("Subject: x\n\nbody\n");
    message->userInfo()["key"] = 7u;
    MessagePtr copy = message->copy();
    // Header and body are the same objects in both messages, so an edit through one shows in the
    // other. The annotations are a separate map, and "other" stays in the copy.
    EXPECT_EQ(copy->header(), message->header());
    EXPECT_EQ(copy->body(), message->body());
    EXPECT_EQ(std::any_cast<unsigned>(copy->userInfo().at("key")), 7u);
    copy->userInfo()["other"] = 1;
    EXPECT_EQ(message->userInfo().count("other"), 0u);
}

TEST(SimpleBodyTest, TextAndBytesAreTheSameAndTheLastValueWins)
{
    SimpleBody body;
    EXPECT_FALSE(body.dataValue());
    EXPECT_FALSE(body.path());
    body.setStringValue("caf\xe9\n");
    // The byte \xe9 is not valid UTF-8 on its own, so this also shows that no conversion takes
    // place.
    EXPECT_EQ(body.dataValue(), "caf\xe9\n");
    body.setDataValue("bytes");
    EXPECT_EQ(body.stringValue(), "bytes");
    EXPECT_EQ(SimpleBody::bodyWithData("d")->stringValue(), "d");
}

class LazyCachedBodyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = home.path() + "/mbox";
        writeFile(path, "0123456789ABCDEF");
        // The default queue is shared by the whole process, so anything left by an earlier test is
        // flushed before this one looks at it.
        flushQueue();
    }

    testsupport::ScratchHome home;
    std::string path;
};

TEST_F(LazyCachedBodyTest, ReadsItsWindowOfTheFile)
{
    // Offset 4 and length 6 select bytes 4 to 9 of the sixteen in the file.
    LazyCachedBody body(path, 4, 6);
    EXPECT_EQ(body.dataValue(), "456789");
    EXPECT_EQ(body.stringValue(), "456789");
    EXPECT_EQ(body.path(), path);
}

TEST_F(LazyCachedBodyTest, ReadFailureIsLoggedAndGivesNothing)
{
    testsupport::LogCapture log;
    LazyCachedBody missing(home.path() + "/absent", 0, 4);
    EXPECT_FALSE(missing.dataValue());
    // The window would end at byte 110 of a 16-byte file. A short read counts as a failure and
    // gives no value, not the six bytes that are there.
    LazyCachedBody beyond(path, 10, 100); // the file was cut short behind our back
    EXPECT_FALSE(beyond.stringValue());
    auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].criticality, "Error");
    EXPECT_NE(records[0].message.find("Exception received while opening message body: "),
              std::string::npos);
}

// The six bytes at offset 4 are replaced by eight, so the file grows from 16 to 18 bytes and
// "ABCDEF" moves up by two.
TEST_F(LazyCachedBodyTest, NewValueIsWrittenInPlaceWhenTheQueueFlushes)
{
    ::chmod(path.c_str(), 0640);
    auto body = LazyCachedBody::bodyWithPath(path, 4, 6);
    int updates = 0;
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        PDBodyUpdated, body->notificationObject(), [&](const PDNotification&) {
            ++updates;
            EXPECT_EQ(readFile(path), "0123new bodyABCDEF"); // written before the announcement
        });
    // Until the flush the new value is answered from memory and the file keeps its old bytes.
    body->setDataValue("new body");
    EXPECT_EQ(body->dataValue(), "new body"); // pending
    EXPECT_EQ(readFile(path), "0123456789ABCDEF");
    flushQueue();
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(body->size(), 8u);
    EXPECT_EQ(body->dataValue(), "new body"); // now from the file
    // Rewriting the mailbox must not change its permissions.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Writing depends on the queued notification, so with notifications off the value never reaches
// the file.
TEST_F(LazyCachedBodyTest, WithoutNotificationsTheValueStaysInMemory)
{
    LazyCachedBody body(path, 0, 4);
    body.setNotifiesObservers(false);
    body.setStringValue("held");
    flushQueue();
    EXPECT_EQ(body.stringValue(), "held");
    EXPECT_EQ(readFile(path), "0123456789ABCDEF");
}

// The window is empty and so is the new value, so there is nothing to write and no update is
// queued.
TEST_F(LazyCachedBodyTest, EmptyValueOnAnEmptyBodyPostsNothing)
{
    LazyCachedBody body(path, 16, 0);
    body.setDataValue("");
    EXPECT_EQ(PDNotificationQueue::defaultQueue().count(), 0u);
}

TEST_F(LazyCachedBodyTest, InvalidatedBodyNeitherReadsNorWrites)
{
    LazyCachedBody body(path, 0, 4);
    // After this the body no longer refers to its part of the file: it reads nothing, and a value
    // set later is not written even when the queue is flushed.
    body.invalidate();
    EXPECT_FALSE(body.dataValue());
    body.setDataValue("XXXX");
    flushQueue();
    EXPECT_EQ(readFile(path), "0123456789ABCDEF");
}

TEST_F(LazyCachedBodyTest, AdjustingBelowZeroRaisesAndKeepsTheOffset)
{
    LazyCachedBody body(path, 5, 1);
    try {
        // 5 - 10 would be negative. The check comes before the change, so the offset is still 5
        // afterwards; moving down to exactly 0 is allowed.
        body.adjustWithOffset(-10);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Offset (-10) out of bounds for current postion (5)");
    }
    EXPECT_EQ(body.offset(), 5u);
    body.adjustWithOffset(-5);
    EXPECT_EQ(body.offset(), 0u);
    body.adjustWithOffset(7);
    EXPECT_EQ(body.offset(), 7u);
}

TEST_F(LazyCachedBodyTest, WriteToFileWritesTheBytes)
{
    SimpleBody body;
    body.setDataValue("data\n");
    std::string target = home.path() + "/out";
    EXPECT_TRUE(body.writeToFile(target, true));
    EXPECT_EQ(readFile(target), "data\n");
    EXPECT_TRUE(body.writeToFile(target, false));
    EXPECT_EQ(readFile(target), "data\n");
    // A target that can't be created is reported by the return value, without an exception.
    EXPECT_FALSE(body.writeToFile(home.path() + "/no/such/dir/out", true));
}
