// The POP3 translator against a real Dovecot: login with USER/PASS and APOP, counting,
// retrieval of every message, skipping read ones, listed retrieval, header listing and
// deletion committed by QUIT.
#include "protocols/PopTranslator.h"

#include "TranslatorFixture.h"
#include "foundation/PDGauge.h"
#include "foundation/PDPortHandler.h"
#include "model/Header.h"
#include "support/MailServers.h"

namespace {

using testsupport::DovecotServer;
using translatortest::TranslatorFixture;

std::string message(const std::string& subject, const std::string& body,
                    const std::string& extraHeader = "")
{
    return "From: Bob <bob@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Tue, 22 Dec 1998 10:15:03 +0000\n" + extraHeader + "\n" + body;
}

// GoogleTest builds a new fixture object for each test, so every test has its own Dovecot with an
// empty mailbox. The server is a member and therefore exists before SetUp asks for its port.
class PopTranslatorTest : public TranslatorFixture {
protected:
    void SetUp() override
    {
        TranslatorFixture::SetUp();
        host_ = makeHost(server_.pop3Port());
    }

    std::shared_ptr<PopTranslator> translator()
    {
        auto made = std::dynamic_pointer_cast<PopTranslator>(ProtocolTranslator::translatorForHost(host_));
        // EXPECT rather than ASSERT, because ASSERT returns void and would not compile in a
        // function that returns a value. A null here means the registry chose a class other than
        // PopTranslator.
        EXPECT_TRUE(made);
        return made;
    }

    DovecotServer server_;
    HostObjectPtr host_;
};

TEST_F(PopTranslatorTest, PlainLoginCountsAndQuits)
{
    server_.deliver("alice", message("one", "1\n"));
    server_.deliver("alice", message("two", "2\n"));
    auto pop = translator();
    // The test drives login itself instead of going through a retrieval, so it also logs out and
    // closes the port itself.
    ASSERT_TRUE(pop->login(host_));
    EXPECT_FALSE(pop->usingAPOP());
    EXPECT_TRUE(pop->connectResponse().starts_with("+OK"));
    EXPECT_EQ(pop->numberOfMessages(), 2);
    EXPECT_TRUE(pop->logOut());
    pop->portHandler().closePort();
}

TEST_F(PopTranslatorTest, ApopLoginUsesTheGreetingTimestamp)
{
    host_->setUsesAPOP(true);
    auto pop = translator();
    ASSERT_TRUE(pop->login(host_)) << pop->error();
    EXPECT_TRUE(pop->usingAPOP());
    // Guards the dereference on the next line. The prefix is the timestamp the server puts in
    // angle brackets in its greeting, which APOP hashes together with the password.
    ASSERT_TRUE(pop->digestPrefix());
    EXPECT_TRUE(pop->digestPrefix()->starts_with("<"));
    EXPECT_TRUE(pop->logOut());
}

TEST_F(PopTranslatorTest, AWrongPasswordIsShownWithoutThePassword)
{
    host_->setPassword("not-the-secret");
    auto pop = translator();
    EXPECT_FALSE(pop->login(host_));
    EXPECT_FALSE(pop->portHandler().isLoggedIn());
    // Without something shown, the check below that the password is absent would prove nothing.
    ASSERT_FALSE(presenter_->shown.empty());
    EXPECT_TRUE(presenter_->anyContains("127.0.0.1: "));
    EXPECT_FALSE(presenter_->anyContains("not-the-secret"));
}

TEST_F(PopTranslatorTest, RetrievesEveryMessageWholeAndLeavesTheServerCopy)
{
    // Needed for the third message, whose "Status: RO" would otherwise have it skipped as read.
    host_->setRetrieveAll(true);
    server_.deliver("alice", message("plain", "hello\n"));
    // On the wire the first two body lines travel as "...x" and "..y", since POP3 doubles a
    // leading dot. Removing exactly one dot from each restores them; stripping more would damage
    // "..x".
    server_.deliver("alice", message("tricky", "..x\n.y\nFrom me to you\nend \xff\n"));
    server_.deliver("alice", message("seen", "read already\n", "Status: RO\n"));

    std::vector<int> indices;
    EXPECT_EQ(translator()->retrieveMailFrom(host_, &indices), 3);
    EXPECT_EQ(indices, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);

    std::string mbox = destinationText();
    EXPECT_EQ(separatorCount(mbox), 3u);
    EXPECT_TRUE(mbox.starts_with("From bob@example.org Tue Dec 22 10:15:03 1998\n"));
    EXPECT_NE(mbox.find("\n\nhello\n"), std::string::npos);
    // Byte-stuffing undone, separator lookalikes quoted, 8-bit bytes kept.
    EXPECT_NE(mbox.find("\n\n..x\n.y\n>From me to you\nend \xff\n"), std::string::npos);
    EXPECT_EQ(mbox.find('\r'), std::string::npos);
    EXPECT_EQ(server_.messageCount("alice"), 3u);
}

TEST_F(PopTranslatorTest, MessagesLargerThanOneReceiveArriveByteForByte)
{
    // Several hundred kilobytes each, so lines and replies straddle the reader's receives.
    std::vector<std::string> bodies, stored;
    for (int m = 0; m < 3; ++m) {
        std::string body, expected;
        for (int i = 0; i < 6000; ++i) {
            // The run of q's grows from 0 to 96 and starts over, so line lengths vary and line
            // ends fall at shifting places in the receive buffer.
            std::string line = std::to_string(m) + ":" + std::to_string(i) + std::string(i % 97, 'q');
            if (i % 50 == 0)
                line = "." + line;
            // Applied after the dot, so where both rules meet, at i = 0 and i = 3850, the line
            // starts "From ." and is quoted, not stuffed. Lines with only the dot must come back
            // unchanged.
            if (i % 77 == 0)
                line = "From " + line;
            body += line + "\n";
            // Separator quoting is the only change the mbox makes to a body, so the expected text
            // differs from the sent one just by ">" before "From ".
            expected += (line.starts_with("From ") ? ">" : "") + line + "\n";
        }
        server_.deliver("alice", message("big" + std::to_string(m), body));
        stored.push_back(expected);
    }
    // A short message last shows that the reader is still in step with the replies after the large
    // ones.
    server_.deliver("alice", message("small", "after the big ones\n"));

    EXPECT_EQ(translator()->retrieveMailFrom(host_), 4);
    std::string mbox = destinationText();
    EXPECT_EQ(separatorCount(mbox), 4u);
    size_t at = 0;
    for (int m = 0; m < 3; ++m) {
        // Each search starts where the previous body ended, so the messages must also appear in
        // server order. From the subject, the next "\n\n" ends the header and at + 2 is the first
        // body byte.
        at = mbox.find("Subject: big" + std::to_string(m) + "\n", at);
        ASSERT_NE(at, std::string::npos);
        at = mbox.find("\n\n", at);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(mbox.compare(at + 2, stored[m].size(), stored[m]), 0) << "message " << m;
        at += 2 + stored[m].size();
    }
    EXPECT_TRUE(mbox.ends_with("\n\nafter the big ones\n"));
}

TEST_F(PopTranslatorTest, ReadMessagesAreSkippedUnlessRetrieveAll)
{
    server_.deliver("alice", message("new", "fresh\n"));
    server_.deliver("alice", message("seen", "read already\n", "Status: RO\n"));
    server_.deliver("alice", message("newer", "fresher\n"));

    std::vector<int> indices;
    EXPECT_EQ(translator()->retrieveMailFrom(host_, &indices), 2);
    // The indices are the server's message numbers, not positions among what was stored: skipping
    // message 2 gives 1 and 3. deleteMail takes the same numbers.
    EXPECT_EQ(indices, (std::vector<int>{1, 3}));
    std::string mbox = destinationText();
    EXPECT_EQ(separatorCount(mbox), 2u);
    EXPECT_EQ(mbox.find("read already"), std::string::npos);
    EXPECT_NE(mbox.find("Subject: newer\n"), std::string::npos);
    // The header written is the one TOP gave, once.
    size_t first = mbox.find("Subject: new\n");
    // Must stop the test on failure: npos + 1 wraps to 0, and the search below would then find
    // nothing and pass.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(mbox.find("Subject: new\n", first + 1), std::string::npos);
}

// The header reaches the spool byte for byte after the separator, whether it came with the
// TOP read check or only with RETR.
TEST_F(PopTranslatorTest, HeaderIsStoredAsReceived)
{
    for (bool retrieveAll : {false, true}) {
        SCOPED_TRACE(retrieveAll ? "RETR alone" : "TOP, then RETR");
        ::unlink(destination().c_str());
        host_->setRetrieveAll(retrieveAll);
        // Both rounds use one server, so the first round's message has to go before the second
        // delivers its own. With this setting off, deleteMail would report success and delete
        // nothing, and the second round would retrieve two messages.
        host_->setDeleteAfterReceipt(true);
        server_.deliver("alice", translatortest::kOddlyFoldedHeader + "\nsigned body\n");
        auto pop = translator();
        std::vector<int> indices;
        ASSERT_EQ(pop->retrieveMailFrom(host_, &indices), 1);
        ASSERT_TRUE(pop->deleteMail(indices, host_));
        std::string mbox = destinationText();
        ASSERT_TRUE(mbox.starts_with("From bob@example.org Tue Dec 22 10:15:03 1998\n")) << mbox;
        // Skips the separator line, the only text the spool adds, and compares everything after
        // it.
        EXPECT_EQ(mbox.substr(mbox.find('\n') + 1), translatortest::kOddlyFoldedHeader + "\nsigned body\n");
    }
}

TEST_F(PopTranslatorTest, ListedRetrievalTakesReadMessagesToo)
{
    server_.deliver("alice", message("first", "1\n"));
    server_.deliver("alice", message("seen", "read already\n", "Status: RO\n"));
    EXPECT_EQ(translator()->retrieveMail({2}, host_), 1);
    std::string mbox = destinationText();
    EXPECT_NE(mbox.find("read already"), std::string::npos);
    EXPECT_EQ(mbox.find("Subject: first"), std::string::npos);
}

TEST_F(PopTranslatorTest, HeaderListingGivesEveryHeaderWithItsSize)
{
    server_.deliver("alice", message("one", "1\n"));
    // The body alone is 5001 bytes, so a size above 5000 shows that the whole message is measured
    // although only its header is listed.
    server_.deliver("alice", message("two", std::string(5000, 'z') + "\n"));
    auto pop = translator();
    auto headers = pop->retrieveHeadersFrom(host_);
    ASSERT_EQ(headers.size(), 2u);
    ASSERT_TRUE(headers[1]->subject());
    EXPECT_EQ(*headers[1]->subject(), "two\n");
    EXPECT_GT(headers[0]->size(), 0u);
    EXPECT_GT(headers[1]->size(), 5000u);
    EXPECT_TRUE(headers[0]->mailFrom());
    EXPECT_TRUE(pop->sizeFlag());
    EXPECT_EQ(PDGauge::sharedGauge().maximumValue(), 1000u);
}

TEST_F(PopTranslatorTest, DeletionIsCommittedByQuit)
{
    for (int i = 1; i <= 3; ++i)
        server_.deliver("alice", message("m" + std::to_string(i), "body\n"));

    auto keeping = translator();
    EXPECT_TRUE(keeping->deleteMail({1, 2}, host_)); // deleteAfterReceipt is off
    EXPECT_EQ(server_.messageCount("alice"), 3u);

    host_->setDeleteAfterReceipt(true);
    int failed = 0;
    // Message numbers stay fixed within a POP3 session, so after deleting 1 the number 3 still
    // names m3, and m2 is left.
    EXPECT_TRUE(translator()->deleteMail({1, 3}, host_, &failed));
    EXPECT_EQ(server_.messageCount("alice"), 1u);
    EXPECT_NE(server_.messages("alice").at(0).find("Subject: m2"), std::string::npos);

    EXPECT_TRUE(translator()->deleteMailFrom(host_));
    EXPECT_EQ(server_.messageCount("alice"), 0u);
}

TEST_F(PopTranslatorTest, RefusedDeletionNamesTheIndex)
{
    server_.deliver("alice", message("only", "body\n"));
    host_->setDeleteAfterReceipt(true);
    int failed = 0;
    // Message 1 is accepted and message 5 does not exist, so the call returns false and reports 5
    // through failed. The session still ends in a way that commits the first deletion.
    EXPECT_FALSE(translator()->deleteMail({1, 5}, host_, &failed));
    EXPECT_EQ(failed, 5);
    EXPECT_TRUE(presenter_->anyContains("127.0.0.1: Couldn't delete message 5."));
    EXPECT_EQ(server_.messageCount("alice"), 0u) << "the deletion before the refusal stands";
}

} // namespace
