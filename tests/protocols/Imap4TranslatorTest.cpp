// The IMAP translators against a real Dovecot: retrieval into the spool, the \Seen rule,
// deletion by UID with one expunge, mailbox listing, creation, deletion and appending,
// quoted and literal logins, TLS and STARTTLS. Scripted servers stand in for what Dovecot
// will not do: literals that lie, BYE and ALERT mid-session, a close inside a literal, a
// giant line inside one.
#include "protocols/Imap2Translator.h"
#include "protocols/Imap4Translator.h"

#include "TranslatorFixture.h"
#include "foundation/PDPortHandler.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedTransport.h"
#include "support/TestCertificates.h"

#include <algorithm>
#include <memory>

namespace {

using testsupport::CertificateKind;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::TransportScript;
using translatortest::RecordingObserver;
using translatortest::TranslatorFixture;

const std::string kAttachment = "From: bob@example.org\nTo: alice@example.org\nSubject: report\nMIME-Version: 1.0\n"
                                "Content-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\nContent-Type: text/plain\n\n"
                                "See attached.\n--b1\nContent-Type: application/octet-stream; name=\"r.bin\"\n"
                                "Content-Transfer-Encoding: base64\n\nAAECAwQFBgcICQ==\n--b1--\n";
const std::string kFromLine = "From: carol@example.org\nSubject: quoting\n\nFrom here on\n.\n.single dot\nend\n";
const std::string kNoLineEnd = "From: dave@example.org\nSubject: open\n\nno end here";

class Imap4TranslatorTest : public TranslatorFixture {
protected:
    static void SetUpTestSuite() { testsupport::trustTestAuthority(); }

    void SetUp() override
    {
        TranslatorFixture::SetUp();
        set(PDDefaults::TimeoutMilliseconds, "10000");
        set(PDDefaults::TimeoutRetries, "100");
    }

    HostObjectPtr imapHost(unsigned short port, const std::string& protocol = "IMAP4", const std::string& user = "alice",
                           const std::string& password = "alice-secret")
    {
        auto host = makeHost(110, user, password);
        host->setProtocol(protocol);
        host->setUserPort(port);
        return host;
    }

    template <typename T = Imap4Translator>
    std::shared_ptr<T> translator(const HostObjectPtr& host)
    {
        auto imap = std::dynamic_pointer_cast<T>(ProtocolTranslator::translatorForHost(host));
        EXPECT_TRUE(imap);
        imap->setObserver(observer);
        return imap;
    }

    static std::string doveadm(const DovecotServer& server, const std::string& arguments)
    {
        auto result = testsupport::runCommand("doveadm -c " + testsupport::shellQuote(server.configPath()) + " " +
                                              arguments + " 2>&1");
        EXPECT_EQ(result.status, 0) << arguments << ": " << result.output;
        return result.output;
    }

    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

// Several messages into the spool: an attachment, a "From " body line, dot lines, a last
// line without its end. Read messages are passed over unless all are wanted, and what was
// retrieved is read on the server afterwards.
TEST_F(Imap4TranslatorTest, RetrievesIntoTheSpoolAndPassesOverReadMessages)
{
    DovecotServer server;
    server.deliver("alice", kAttachment);
    server.deliver("alice", kFromLine);
    server.deliver("alice", "From: eve@example.org\nSubject: read already\n\nold\n");
    server.deliver("alice", kNoLineEnd);
    doveadm(server, "flags add -u alice '\\Seen' mailbox INBOX uid 3");

    auto host = imapHost(server.imapPort());
    std::vector<int> retrieved;
    ASSERT_EQ(translator(host)->retrieveMailFrom(host, &retrieved), 3) << testing::PrintToString(observer->errors);
    EXPECT_EQ(retrieved, (std::vector<int>{1, 2, 4}));
    std::string spool = destinationText();
    EXPECT_EQ(separatorCount(spool), 3u) << spool;
    EXPECT_NE(spool.find("boundary=\"b1\"\n\n--b1\n"), std::string::npos) << spool;
    EXPECT_NE(spool.find("\nAAECAwQFBgcICQ==\n--b1--\n"), std::string::npos);
    EXPECT_NE(spool.find("\n\n>From here on\n.\n.single dot\nend\n"), std::string::npos) << spool;
    EXPECT_EQ(spool.find("read already"), std::string::npos);
    EXPECT_TRUE(spool.ends_with("\n\nno end here\n")) << spool;
    EXPECT_EQ(spool.find('\r'), std::string::npos);

    // Now all four are read: nothing new, unless every message is wanted.
    ::unlink(destination().c_str());
    EXPECT_EQ(translator(host)->retrieveMailFrom(host), 0);
    host->setRetrieveAll(true);
    EXPECT_EQ(translator(host)->retrieveMailFrom(host), 4);
    EXPECT_EQ(separatorCount(destinationText()), 4u);
    EXPECT_EQ(server.messageCount("alice"), 4u);
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);
}

// The header reaches the spool byte for byte after the separator, also when it arrives
// split across the reads of a literal.
TEST_F(Imap4TranslatorTest, HeaderIsStoredAsReceived)
{
    DovecotServer server;
    server.deliver("alice", translatortest::kOddlyFoldedHeader + "\nsigned body\n");
    auto host = imapHost(server.imapPort());
    ASSERT_EQ(translator(host)->retrieveMailFrom(host), 1) << testing::PrintToString(observer->errors);
    std::string spool = destinationText();
    ASSERT_TRUE(spool.starts_with("From bob@example.org Tue Dec 22 10:15:03 1998\n")) << spool;
    EXPECT_EQ(spool.substr(spool.find('\n') + 1), translatortest::kOddlyFoldedHeader + "\nsigned body\n");
}

// Deletion after receipt deletes by UID what was stored and expunges it, for IMAP4 in one
// batch and for IMAP2 at logout; a message another session expunged in between shifts the
// numbers but never makes a message that was not stored go.
TEST_F(Imap4TranslatorTest, DeletesOnlyWhatWasStored)
{
    for (std::string protocol : {"IMAP4", "IMAP2"}) {
        SCOPED_TRACE(protocol);
        DovecotServer server;
        for (int i = 1; i <= 3; ++i)
            server.deliver("alice", "Subject: stored " + std::to_string(i) + "\n\nbody\n");
        auto host = imapHost(server.imapPort(), protocol);
        host->setDeleteAfterReceipt(true);
        auto imap = ProtocolTranslator::translatorForHost(host);
        imap->setObserver(observer);
        std::vector<int> retrieved;
        ASSERT_EQ(imap->retrieveMailFrom(host, &retrieved), 3);

        doveadm(server, "expunge -u alice mailbox INBOX uid 1");
        server.deliver("alice", "Subject: arrived later\n\nnew\n");
        EXPECT_TRUE(imap->deleteMail(retrieved, host)) << testing::PrintToString(observer->errors);
        auto left = server.messages("alice");
        ASSERT_EQ(left.size(), 1u);
        EXPECT_NE(left[0].find("arrived later"), std::string::npos);
    }
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);
}

// Many messages with their FETCH commands in flight, one larger than may wait in memory
// among them: each is stored whole and in order, and every one is read on the server.
TEST_F(Imap4TranslatorTest, ManyMessagesInFlightStoredInOrder)
{
    DovecotServer server;
    const std::string large = "Subject: large\n\n" + std::string(9u << 20, 'y') + "\nend of large\n";
    for (int i = 1; i <= 40; ++i)
        server.deliver("alice", i == 20 ? large : "Subject: number " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n");
    auto host = imapHost(server.imapPort(), "IMAP2");
    auto imap = ProtocolTranslator::translatorForHost(host);
    imap->setObserver(observer);
    ASSERT_EQ(imap->retrieveMailFrom(host), 40) << testing::PrintToString(observer->errors);
    std::string spool = destinationText();
    EXPECT_EQ(separatorCount(spool), 40u);
    std::size_t at = 0;
    for (int i = 1; i <= 40; ++i) {
        std::string text = i == 20 ? std::string(9u << 20, 'y') + "\nend of large\n"
                                   : "Subject: number " + std::to_string(i) + "\n\nbody " + std::to_string(i) + "\n";
        at = spool.find(text, at);
        ASSERT_NE(at, std::string::npos) << "message " << i;
    }
    auto flags = doveadm(server, "fetch -u alice flags mailbox INBOX all");
    std::size_t seen = 0;
    for (auto found = flags.find("\\Seen"); found != std::string::npos; found = flags.find("\\Seen", found + 1))
        ++seen;
    EXPECT_EQ(seen, 40u) << flags;
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);
}

// The fetch cycle remembers the unique ids of what it stored; deleting those afterwards in
// a session of its own finds them by the retrieval's numbers.
TEST_F(Imap4TranslatorTest, DeletesByRememberedIds)
{
    for (std::string protocol : {"IMAP4", "IMAP2"}) {
        SCOPED_TRACE(protocol);
        DovecotServer server;
        for (int i = 1; i <= 3; ++i)
            server.deliver("alice", "Subject: stored " + std::to_string(i) + "\n\nbody\n");
        auto host = imapHost(server.imapPort(), protocol);
        host->setDeleteAfterReceipt(true);
        auto imap = ProtocolTranslator::translatorForHost(host);
        imap->setObserver(observer);
        imap->setUniqueIdStorePath(destination() + ".ids-" + protocol);
        std::vector<int> retrieved;
        ASSERT_EQ(imap->retrieveMailFrom(host, &retrieved), 3);
        imap->commitRetrievedIds();
        EXPECT_TRUE(imap->deleteMail(retrieved, host)) << testing::PrintToString(observer->errors);
        EXPECT_EQ(server.messageCount("alice"), 0u);
    }
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);
}

// A mailbox made anew since the retrieval (another UIDVALIDITY) loses nothing.
TEST_F(Imap4TranslatorTest, ChangedUidValidityDeletesNothing)
{
    DovecotServer server;
    auto host = imapHost(server.imapPort());
    host->setDeleteAfterReceipt(true);
    auto imap = translator(host);
    ASSERT_TRUE(imap->createMailbox("Work"));
    imap->setMailbox("Work");
    ASSERT_TRUE(imap->appendMessage("Subject: first\n\none\n", "Work"));
    std::vector<int> retrieved;
    ASSERT_EQ(imap->retrieveMailFrom(host, &retrieved), 1);

    doveadm(server, "mailbox delete -u alice Work");
    doveadm(server, "mailbox create -u alice Work");
    ASSERT_TRUE(imap->appendMessage("Subject: other\n\ntwo\n", "Work"));
    int failed = 0;
    EXPECT_FALSE(imap->deleteMail(retrieved, host, &failed));
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(RecordingObserver::anyContains(observer->errors, "UIDVALIDITY changed")) << testing::PrintToString(observer->errors);
    EXPECT_NE(doveadm(server, "mailbox status -u alice messages Work").find("messages=1"), std::string::npos);
}

// Folders two deep, one with a blank and one with a non-ASCII name, created, listed with
// their UTF-8 names, appended to, retrieved from and deleted.
TEST_F(Imap4TranslatorTest, MailboxesListCreateAppendAndDelete)
{
    DovecotServer server;
    auto host = imapHost(server.imapPort());
    auto imap = translator(host);
    auto root = imap->mailboxesAtPath("", "");
    ASSERT_TRUE(root && root->size() == 1) << imap->error();
    const std::string d = root->front().delimiter;
    ASSERT_FALSE(d.empty());

    const std::string drafts = "Entw\xc3\xbcrfe";
    for (std::string name : {std::string("Projects"), "Projects" + d + "2024", "Projects" + d + "2024" + d + "Q1", drafts,
                             std::string("My Folder")})
        ASSERT_TRUE(imap->createMailbox(name)) << name << ": " << imap->error();
    EXPECT_FALSE(imap->createMailbox("Projects"));
    EXPECT_FALSE(imap->error().empty());

    auto all = imap->mailboxesAtPath("", "*");
    ASSERT_TRUE(all) << imap->error();
    std::vector<std::string> names;
    for (const auto& entry : *all)
        names.push_back(entry.displayName);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected{"INBOX", "My Folder", "Projects", "Projects" + d + "2024",
                                      "Projects" + d + "2024" + d + "Q1", drafts};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    auto entry = std::find_if(all->begin(), all->end(), [&](const auto& e) { return e.displayName == drafts; });
    ASSERT_NE(entry, all->end());
    EXPECT_EQ(entry->name, "Entw&APw-rfe");
    auto level = imap->mailboxesAtPath("Projects" + d, "%");
    ASSERT_TRUE(level);
    ASSERT_EQ(level->size(), 1u);
    EXPECT_EQ(level->front().displayName, "Projects" + d + "2024");

    ASSERT_TRUE(imap->appendMessage("From: bob@example.org\nSubject: draft\n\nFrom the top\nline two\n", drafts))
        << imap->error();
    EXPECT_FALSE(imap->appendMessage("Subject: lost\n\nx\n", "Nowhere"));
    EXPECT_FALSE(imap->error().empty());
    imap->setMailbox(drafts);
    host->setRetrieveAll(true);
    ASSERT_EQ(imap->retrieveMailFrom(host), 1) << testing::PrintToString(observer->errors);
    EXPECT_NE(destinationText().find("Subject: draft\n\n>From the top\nline two\n"), std::string::npos)
        << destinationText();

    ASSERT_TRUE(imap->deleteMailbox(drafts)) << imap->error();
    all = imap->mailboxesAtPath("", "*");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 5u);
}

// A password with a blank and quotes goes quoted and logs in; a wrong one is refused with
// the server's text.
TEST_F(Imap4TranslatorTest, QuotedPasswordLogsIn)
{
    DovecotServer server;
    auto host = imapHost(server.imapPort(), "IMAP4", "carol", "open \"sesame\" now");
    auto imap = translator(host);
    EXPECT_TRUE(imap->mailboxesAtPath("", "*")) << imap->error();

    host = imapHost(server.imapPort(), "IMAP4", "carol", "open sesame");
    imap = translator(host);
    EXPECT_FALSE(imap->mailboxesAtPath("", "*"));
    EXPECT_TRUE(RecordingObserver::anyContains(observer->criticals, "127.0.0.1: [AUTHENTICATIONFAILED]"))
        << testing::PrintToString(observer->criticals);
}

// TLS from the first byte and STARTTLS, both verified; STARTTLS not offered is an error.
TEST_F(Imap4TranslatorTest, TlsStartTlsAndStartTlsNotOffered)
{
    DovecotServer tls(DovecotServer::Options{true, CertificateKind::Good});
    for (auto [security, port] : {std::pair{PDConnectionSecurity::TLS, tls.imapsPort()},
                                  std::pair{PDConnectionSecurity::STARTTLS, tls.imapPort()}}) {
        SCOPED_TRACE(PDSecurity::name(security));
        ::unlink(destination().c_str());
        tls.deliver("alice", "Subject: sealed\n\nover TLS\n");
        auto host = imapHost(port);
        host->setSecurity(security);
        host->setDeleteAfterReceipt(true);
        auto imap = translator(host);
        std::vector<int> retrieved;
        ASSERT_EQ(imap->retrieveMailFrom(host, &retrieved), 1) << testing::PrintToString(observer->errors);
        EXPECT_NE(destinationText().find("\n\nover TLS\n"), std::string::npos);
        EXPECT_TRUE(imap->deleteMail(retrieved, host));
        EXPECT_EQ(tls.messageCount("alice"), 0u);
    }
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);

    DovecotServer plain;
    plain.deliver("alice", "Subject: stays\n\nx\n");
    auto host = imapHost(plain.imapPort());
    host->setSecurity(PDConnectionSecurity::STARTTLS);
    EXPECT_EQ(translator(host)->retrieveMailFrom(host), 0);
    EXPECT_EQ(observer->errors, std::vector<std::string>{"127.0.0.1: The server does not offer STARTTLS, so the "
                                                         "connection cannot be encrypted; nothing was sent."});
    EXPECT_EQ(plain.messageCount("alice"), 1u);
}

// --- Scripted servers.

class ImapScriptedTest : public Imap4TranslatorTest {
protected:
    std::shared_ptr<Imap4Translator> scripted(const HostObjectPtr& host, const std::shared_ptr<TransportScript>& script)
    {
        auto imap = translator(host);
        imap->portHandler().setTransportFactory(script->factory());
        return imap;
    }

    // Logged in and INBOX selected with messages of UID 10, 11, ... unread.
    static std::shared_ptr<TransportScript> selected(int count)
    {
        auto script = std::make_shared<TransportScript>();
        script->loopback(true).send("* OK [CAPABILITY IMAP4rev1 UIDPLUS] ready")
            .expect("A000001 LOGIN alice alice-secret").send("A000001 OK done")
            .expect("A000002 SELECT INBOX").send("* " + std::to_string(count) + " EXISTS")
            .send("* OK [UIDVALIDITY 7] ok").send("A000002 OK [READ-WRITE] selected");
        script->expect("A000003 FETCH 1:* (UID FLAGS RFC822.SIZE)");
        for (int i = 1; i <= count; ++i)
            script->send("* " + std::to_string(i) + " FETCH (UID " + std::to_string(9 + i) + " FLAGS () RFC822.SIZE 40)");
        script->send("A000003 OK fetched");
        return script;
    }

    static std::string literal(const std::string& bytes)
    {
        return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
    }

    HostObjectPtr host() { return imapHost(143); }
};

const std::string kSmall = "Subject: one\r\n\r\nbody\r\n";

// A literal shorter or longer than it says, or cut off by a close: that message is not
// stored, the session ends, and what came before it is delivered whole.
TEST_F(ImapScriptedTest, LyingOrCutLiteralsStoreNothingPartial)
{
    struct Row {
        const char* what;
        std::string reply;
    } rows[] = {
        {"says less than it holds", "* 2 FETCH (UID 11 BODY[] {10}\r\nSubject: two\r\n\r\nsecond body\r\n)\r\nA000005 OK\r\n"},
        {"says more than it holds", "* 2 FETCH (UID 11 BODY[] {500}\r\nSubject: two\r\n\r\nsecond body\r\n)\r\nA000005 OK\r\n"},
        {"closes inside it", "* 2 FETCH (UID 11 BODY[] {500}\r\nSubject: two\r\n\r\nsecond"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::unlink(destination().c_str());
        observer->errors.clear();
        auto script = selected(2);
        script->expect("A000004 UID FETCH 10 (BODY.PEEK[])").expect("A000005 UID FETCH 11 (BODY.PEEK[])")
            .sendRaw("* 1 FETCH (UID 10 BODY[] " + literal(kSmall) + ")\r\nA000004 OK\r\n" + row.reply).close();
        auto h = host();
        EXPECT_EQ(scripted(h, script)->retrieveMailFrom(h), 1);
        EXPECT_EQ(script->failure(), "");
        std::string spool = destinationText();
        EXPECT_EQ(separatorCount(spool), 1u) << spool;
        EXPECT_TRUE(spool.ends_with("Subject: one\n\nbody\n")) << spool;
        EXPECT_EQ(observer->errors.size(), 1u) << testing::PrintToString(observer->errors);
    }
}

// BYE mid-session ends it with the server's text; an ALERT is shown with the host name;
// EXPUNGE and EXISTS on the way move the numbers, so a flag update lands on the right
// message (read since the FETCH went ahead, it is passed over), but not what each index of
// the session means.
TEST_F(ImapScriptedTest, UntaggedRepliesAnywhere)
{
    auto script = selected(4);
    script->expect("A000004 UID FETCH 10 (BODY.PEEK[])").expect("A000005 UID FETCH 11 (BODY.PEEK[])")
        .expect("A000006 UID FETCH 12 (BODY.PEEK[])").expect("A000007 UID FETCH 13 (BODY.PEEK[])")
        .sendRaw("* OK [ALERT] Maintenance at noon\r\n* 1 EXPUNGE\r\n* 4 EXISTS\r\n"
                 "* 2 FETCH (FLAGS (\\Seen))\r\nA000004 OK nothing\r\n")
        .sendRaw("* 1 FETCH (UID 11 BODY[] " + literal(kSmall) + " FLAGS ())\r\nA000005 OK\r\n")
        .sendRaw("* 2 FETCH (UID 12 BODY[] " + literal("Subject: read elsewhere\r\n\r\nx\r\n") + ")\r\nA000006 OK\r\n")
        .send("* BYE Server shutting down").close();
    auto h = host();
    auto imap = scripted(h, script);
    std::vector<int> retrieved;
    EXPECT_EQ(imap->retrieveMailFrom(h, &retrieved), 1);
    EXPECT_EQ(retrieved, std::vector<int>{2});
    EXPECT_EQ(script->failure(), "");
    EXPECT_EQ(destinationText().find("read elsewhere"), std::string::npos);
    EXPECT_EQ(observer->errors, (std::vector<std::string>{"127.0.0.1: Maintenance at noon",
                                                          "127.0.0.1: Problem fetching message 1.",
                                                          "127.0.0.1: Server shutting down"}));
    EXPECT_EQ(imap->error(), "Server shutting down");
}

// The FETCH commands of the planned messages go before any reply comes (the server here
// answers nothing until it has all three), and a server that runs them side by side may
// send later bodies before the earlier tagged replies: each lands in its own place, in
// order. Untagged EXISTS and flag updates between the responses are taken on the way; the
// stored messages are marked read in one command before the logout.
TEST_F(ImapScriptedTest, FetchesGoAheadAndEachMessageIsStored)
{
    auto script = selected(3);
    script->expect("A000004 UID FETCH 10 (BODY.PEEK[])").expect("A000005 UID FETCH 11 (BODY.PEEK[])")
        .expect("A000006 UID FETCH 12 (BODY.PEEK[])")
        .sendRaw("* 1 FETCH (UID 10 BODY[] " + literal("Subject: one\r\n\r\nfirst\r\n") + ")\r\n"
                 "* 2 FETCH (UID 11 BODY[] " + literal("Subject: two\r\n\r\nFrom the second\r\n") + ")\r\n"
                 "* 4 EXISTS\r\n* 3 FETCH (BODY[] " + literal("Subject: three\r\n\r\nthird\r\n") + " UID 12)\r\n"
                 "A000004 OK\r\n* 4 FETCH (FLAGS (\\Seen))\r\nA000005 OK\r\nA000006 OK\r\n")
        .expect("A000007 UID STORE 10:12 +FLAGS.SILENT (\\Seen)").expect("A000008 LOGOUT")
        .sendRaw("A000007 OK\r\n* BYE\r\nA000008 OK\r\n");
    auto h = host();
    std::vector<int> retrieved;
    EXPECT_EQ(scripted(h, script)->retrieveMailFrom(h, &retrieved), 3) << testing::PrintToString(observer->errors);
    EXPECT_EQ(retrieved, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(script->failure(), "");
    EXPECT_TRUE(script->finished());
    std::string spool = destinationText();
    EXPECT_EQ(separatorCount(spool), 3u) << spool;
    auto one = spool.find("Subject: one\n\nfirst\n"), two = spool.find("Subject: two\n\n>From the second\n"),
         three = spool.find("Subject: three\n\nthird\n");
    EXPECT_TRUE(one < two && two < three && three != std::string::npos) << spool;
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);
}

// A message the server refuses in the middle is neither stored nor marked read; those
// before and after it are both.
TEST_F(ImapScriptedTest, RefusedFetchInTheMiddle)
{
    auto script = selected(3);
    script->expect("A000004 UID FETCH 10").expect("A000005 UID FETCH 11").expect("A000006 UID FETCH 12")
        .sendRaw("* 1 FETCH (UID 10 BODY[] " + literal("Subject: one\r\n\r\nfirst\r\n") + ")\r\nA000004 OK\r\n"
                 "A000005 NO Message is unavailable\r\n"
                 "* 3 FETCH (UID 12 BODY[] " + literal("Subject: three\r\n\r\nthird\r\n") + ")\r\nA000006 OK\r\n")
        .expect("A000007 UID STORE 10,12 +FLAGS.SILENT (\\Seen)").expect("A000008 LOGOUT")
        .sendRaw("A000007 OK\r\n* BYE\r\nA000008 OK\r\n");
    auto h = host();
    std::vector<int> retrieved;
    EXPECT_EQ(scripted(h, script)->retrieveMailFrom(h, &retrieved), 2);
    EXPECT_EQ(retrieved, (std::vector<int>{1, 3}));
    EXPECT_EQ(script->failure(), "");
    EXPECT_TRUE(script->finished());
    std::string spool = destinationText();
    EXPECT_EQ(separatorCount(spool), 2u) << spool;
    EXPECT_NE(spool.find("Subject: three\n\nthird\n"), std::string::npos) << spool;
    EXPECT_EQ(observer->errors, std::vector<std::string>{"127.0.0.1: Problem fetching message 2."});
}

// IMAP2 deletes one UID STORE a message with the next ones in flight; the first refused
// ends the request, and one after it that went ahead is unmarked again, so only what came
// before is expunged.
TEST_F(ImapScriptedTest, RefusedDeletionInTheMiddle)
{
    auto script = selected(3);
    script->expect("A000004 UID STORE 10 +FLAGS.SILENT (\\Deleted)")
        .expect("A000005 UID STORE 11 +FLAGS.SILENT (\\Deleted)").expect("A000006 UID STORE 12 +FLAGS.SILENT (\\Deleted)")
        .sendRaw("A000004 OK\r\nA000005 NO [CANNOT] Message is locked\r\nA000006 OK\r\n")
        .expect("A000007 UID STORE 12 -FLAGS.SILENT (\\Deleted)").send("A000007 OK")
        .expect("A000008 UID STORE 10 +FLAGS.SILENT (\\Deleted)").send("A000008 OK")
        .expect("A000009 CAPABILITY").send("* CAPABILITY IMAP4rev1 UIDPLUS").send("A000009 OK")
        .expect("A000010 UID EXPUNGE 10").send("* 1 EXPUNGE").send("A000010 OK")
        .expect("A000011 LOGOUT").send("* BYE").send("A000011 OK");
    auto h = imapHost(143, "IMAP2");
    h->setDeleteAfterReceipt(true);
    auto imap = ProtocolTranslator::translatorForHost(h);
    imap->setObserver(observer);
    imap->portHandler().setTransportFactory(script->factory());
    int failed = 0;
    EXPECT_FALSE(imap->deleteMail({1, 2, 3}, h, &failed));
    EXPECT_EQ(failed, 2);
    EXPECT_EQ(script->failure(), "");
    EXPECT_TRUE(script->finished());
    EXPECT_EQ(observer->errors, std::vector<std::string>{"127.0.0.1: Couldn't delete message 2."});
}

// A refused command gives the server's text; LOGINDISABLED keeps the password back.
TEST_F(ImapScriptedTest, RefusalsAndLoginDisabled)
{
    auto script = std::make_shared<TransportScript>();
    script->loopback(true).send("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] ready").close();
    auto h = host();
    EXPECT_EQ(scripted(h, script)->retrieveMailFrom(h), 0);
    EXPECT_TRUE(script->received().empty()) << testing::PrintToString(script->received());
    EXPECT_TRUE(RecordingObserver::anyContains(observer->criticals, "LOGINDISABLED"));

    script = std::make_shared<TransportScript>();
    script->loopback(true).send("* OK ready").expect("A000001 CAPABILITY").send("* CAPABILITY IMAP4rev1")
        .send("A000001 OK").expect("A000002 LOGIN alice {5}").send("A000002 NO [ALERT] Account locked").close();
    h = imapHost(143, "IMAP4", "alice", "pa\xc3\x9f");
    auto imap = scripted(h, script);
    EXPECT_FALSE(imap->createMailbox("X"));
    EXPECT_EQ(imap->error(), "[ALERT] Account locked");
    EXPECT_TRUE(RecordingObserver::anyContains(observer->errors, "127.0.0.1: Account locked"));
}

// A literal of any content: a 10 MB line and a NUL byte arrive whole.
TEST_F(ImapScriptedTest, GiantLineAndNulInsideALiteral)
{
    const std::string giant(10u << 20, 'x');
    const std::string message = std::string("Subject: big\r\n\r\nnul \0 byte\r\n", 28) + giant + "\r\nend\r\n";
    ScriptedServer server(ServerScript()
                              .send("* OK [CAPABILITY IMAP4rev1] ready")
                              .expect("A000001 LOGIN").send("A000001 OK")
                              .expect("A000002 SELECT").send("* 1 EXISTS").send("* OK [UIDVALIDITY 3] x").send("A000002 OK")
                              .expect("A000003 FETCH").send("* 1 FETCH (UID 5 FLAGS () RFC822.SIZE 10485800)").send("A000003 OK")
                              .expect("A000004 UID FETCH 5 (BODY.PEEK[])")
                              .sendRaw("* 1 FETCH (UID 5 BODY[] " + literal(message) + ")\r\nA000004 OK\r\n")
                              .expect("A000005 UID STORE 5").expect("A000006 LOGOUT").send("* BYE").send("A000006 OK"));
    auto h = imapHost(server.port());
    EXPECT_EQ(translator(h)->retrieveMailFrom(h), 1) << testing::PrintToString(observer->errors);
    EXPECT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
    std::string spool = destinationText();
    EXPECT_NE(spool.find(std::string("\n\nnul \0 byte\n", 13) + giant + "\nend\n"), std::string::npos);
}

} // namespace
