// POP3 end to end: accounts in the hosts file, a real Dovecot holding the mail, "pellwin
// fetch" moving it into the Active mailbox, and a reader that is not ours checking what
// arrived. The Dovecot port reaches the translator through the "POP3" setting.
#include "foundation/PDSystem.h"
#include "protocols/HostLoader.h"
#include "protocols/TranslatorFixture.h"
#include "support/MailServers.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using testsupport::runCommand;
using testsupport::runPellwin;
using testsupport::shellQuote;

std::string message(const std::string& subject, const std::string& body, const std::string& extra = "")
{
    return "From: Bob <bob@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Tue, 22 Dec 1998 10:15:03 +0000\n" + extra + "\n" + body;
}

class PopFetchTest : public ::testing::Test {
protected:
    HostObjectPtr account(const std::string& user, const std::string& password)
    {
        auto host = std::make_shared<HostObject>();
        host->setHost(server.host());
        host->setUsername(user);
        host->setPassword(password);
        host->setProtocol("POP3");
        host->setDeleteAfterReceipt(true);
        return host;
    }

    void saveHosts(const HostList& hosts)
    {
        HostLoader loader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
        ASSERT_TRUE(loader.saveHosts(hosts));
    }

    testsupport::CommandResult fetch()
    {
        return runPellwin("fetch -POP3 " + std::to_string(server.pop3Port()));
    }

    // Count, then "Subject:body" of each message, as Python's mailbox module reads Active.
    std::string readActive()
    {
        auto run = runCommand("/usr/bin/python3 -c " +
                              shellQuote("import mailbox, sys\n"
                                         "box = mailbox.mbox(sys.argv[1], create=False)\n"
                                         "print(len(box))\n"
                                         "for m in box: print(m['Subject'] + ':' + m.get_payload(), end='')\n") +
                              " " + shellQuote(home.path() + "/Mailboxes/Active.mbox/mbox") + " 2>/dev/null || echo 0");
        return run.output;
    }

    testsupport::ScratchHome home;
    testsupport::DovecotServer server;
};

TEST_F(PopFetchTest, EveryWaitingMessageReachesActiveAndLeavesTheServer)
{
    server.deliver("alice", message("one", "first\n"));
    server.deliver("alice", message("two", "second\nFrom here on, escaped\n.dot line\n"));
    server.deliver("bob", message("three", "third\n"));
    saveHosts({account("alice", "alice-secret"), account("bob", "bob-secret")});

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 3 messages from 2 sources into Active"), std::string::npos) << run.output;
    EXPECT_EQ(readActive(), "3\none:first\ntwo:second\n>From here on, escaped\n.dot line\nthree:third\n");
    EXPECT_EQ(server.messageCount("alice"), 0u);
    EXPECT_EQ(server.messageCount("bob"), 0u);

    // Nothing waiting any more.
    run = fetch();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 0 messages"), std::string::npos) << run.output;
    EXPECT_EQ(readActive().substr(0, 2), "3\n");
}

TEST_F(PopFetchTest, AnAccountThatKeepsItsMailIsLeftAsItWas)
{
    server.deliver("alice", message("kept", "still there\n"));
    auto host = account("alice", "alice-secret");
    host->setDeleteAfterReceipt(false);
    saveHosts({host});

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readActive(), "1\nkept:still there\n");
    EXPECT_EQ(server.messageCount("alice"), 1u);
}

// What reaches Active is the header as the server sent it, folds and all, so that a
// signature over it still holds; only the separator line is added.
TEST_F(PopFetchTest, ActiveHoldsTheHeaderAsReceived)
{
    const std::string sent = translatortest::kOddlyFoldedHeader + "\nsigned body\n";
    server.deliver("alice", sent);
    saveHosts({account("alice", "alice-secret")});

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    std::string active = testsupport::readFile(home.path() + "/Mailboxes/Active.mbox/mbox");
    ASSERT_TRUE(active.starts_with("From bob@example.org Tue Dec 22 10:15:03 1998\n")) << active;
    EXPECT_EQ(active.substr(active.find('\n') + 1), sent);
    EXPECT_EQ(server.messageCount("alice"), 0u);
}

TEST_F(PopFetchTest, ApopLogsIn)
{
    server.deliver("alice", message("digest", "via APOP\n"));
    auto host = account("alice", "alice-secret");
    host->setUsesAPOP(true);
    saveHosts({host});

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readActive(), "1\ndigest:via APOP\n");
    EXPECT_EQ(server.messageCount("alice"), 0u);
}

TEST_F(PopFetchTest, ReadMessagesStayUnlessEverythingIsRetrieved)
{
    server.deliver("alice", message("seen", "read before\n", "Status: RO\n"));
    server.deliver("alice", message("new", "not yet read\n"));
    auto host = account("alice", "alice-secret");
    saveHosts({host});

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readActive(), "1\nnew:not yet read\n");
    // Only what was retrieved is deleted.
    EXPECT_EQ(server.messageCount("alice"), 1u);

    host->setRetrieveAll(true);
    saveHosts({host});
    run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readActive(), "2\nnew:not yet read\nseen:read before\n");
    EXPECT_EQ(server.messageCount("alice"), 0u);
}

TEST_F(PopFetchTest, AWrongPasswordFailsClearlyAndLosesNothing)
{
    server.deliver("alice", message("waiting", "keep me\n"));
    server.deliver("bob", message("for bob", "fetched anyway\n"));
    saveHosts({account("alice", "wrong-secret"), account("bob", "bob-secret")});

    auto run = fetch();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("pellwin: fetch failed: alice@127.0.0.1: "), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("wrong-secret"), std::string::npos) << run.output;
    EXPECT_EQ(server.messageCount("alice"), 1u);
    // The other account is still served.
    EXPECT_EQ(readActive(), "1\nfor bob:fetched anyway\n");
    EXPECT_EQ(server.messageCount("bob"), 0u);
}

// Real UIDL: an account that keeps its mail hands each message over once, across runs.
TEST_F(PopFetchTest, AnAccountThatKeepsItsMailHandsEachMessageOverOnce)
{
    server.deliver("alice", message("first", "1\n"));
    server.deliver("alice", message("second", "2\n"));
    auto host = account("alice", "alice-secret");
    host->setDeleteAfterReceipt(false);
    saveHosts({host});

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 2 messages"), std::string::npos) << run.output;
    run = fetch();
    EXPECT_NE(run.output.find("Fetched 0 messages"), std::string::npos) << run.output;
    server.deliver("alice", message("third", "3\n"));
    run = fetch();
    EXPECT_NE(run.output.find("Fetched 1 message"), std::string::npos) << run.output;
    EXPECT_EQ(readActive(), "3\nfirst:1\nsecond:2\nthird:3\n");
    EXPECT_EQ(server.messageCount("alice"), 3u);
}

// The security and port given to "hosts add" are what a later run connects with.
TEST(PopFetchOverTls, AccountsKeepTheirSecurityAndPort)
{
    testsupport::trustTestAuthority();
    testsupport::ScratchHome home;
    testsupport::DovecotServer server(testsupport::DovecotServer::Options{true, testsupport::CertificateKind::Good});
    testsupport::writeFile(home.path() + "/password", "alice-secret\n");
    struct Row {
        const char* security;
        unsigned short port;
    } rows[] = {{"tls", server.pop3sPort()}, {"starttls", server.pop3Port()}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.security);
        auto add = runPellwin("hosts add --protocol POP3 --host 127.0.0.1 --user alice --delete --password-file " +
                              shellQuote(home.path() + "/password") + " --security " + row.security +
                              " --port " + std::to_string(row.port));
        ASSERT_EQ(add.status, 0) << add.output;
        server.deliver("alice", message(row.security, "sealed\n"));
        auto run = runPellwin("fetch");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("Fetched 1 message"), std::string::npos) << run.output;
        EXPECT_EQ(server.messageCount("alice"), 0u);
        ASSERT_EQ(runPellwin("hosts remove 1").status, 0);
    }
}

} // namespace
