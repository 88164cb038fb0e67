// POP3 over TLS and STLS against a real Dovecot with the suite's own authority, refused
// certificates, scripted servers for the faults no real server makes on request, the
// password kept off unencrypted connections, and the unique-id bookkeeping that keeps an
// account's messages from being fetched twice or deleted unseen.
#include "protocols/PopTranslator.h"

#include "TranslatorFixture.h"
#include "foundation/PDPortHandler.h"
#include "protocols/UniqueIdStore.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedTransport.h"
#include "support/TestCertificates.h"

#include <memory>

namespace {

using testsupport::CertificateKind;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::TransportScript;
using translatortest::RecordingObserver;
using translatortest::TranslatorFixture;

const std::string kMessage = "From: bob@example.org\nSubject: sealed\n\nover TLS\n";

class PopSecurityTest : public TranslatorFixture {
protected:
    static void SetUpTestSuite() { testsupport::trustTestAuthority(); }

    void SetUp() override
    {
        TranslatorFixture::SetUp();
        // Quick time-outs: 10 ms a wait, about a second in all.
        set(PDDefaults::TimeoutMilliseconds, "10000");
        set(PDDefaults::TimeoutRetries, "100");
    }

    std::shared_ptr<PopTranslator> translator(const HostObjectPtr& host)
    {
        auto pop = std::dynamic_pointer_cast<PopTranslator>(ProtocolTranslator::translatorForHost(host));
        pop->setObserver(observer);
        return pop;
    }

    HostObjectPtr secured(const std::string& name, PDConnectionSecurity security, unsigned short port)
    {
        auto host = makeHost(110);
        host->setHost(name);
        host->setSecurity(security);
        host->setUserPort(port);
        host->setRetrieveAll(true);
        return host;
    }

    std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

// TLS from the first byte and STLS on the plain port, by address and by name, both
// verified against the authority.
TEST_F(PopSecurityTest, TlsAndStlsRetrieveFromDovecot)
{
    DovecotServer server(DovecotServer::Options{true, CertificateKind::Good});
    struct Row {
        const char* name;
        PDConnectionSecurity security;
        unsigned short port;
    } rows[] = {
        {"127.0.0.1", PDConnectionSecurity::TLS, server.pop3sPort()},
        {"localhost", PDConnectionSecurity::TLS, server.pop3sPort()},
        {"127.0.0.1", PDConnectionSecurity::STARTTLS, server.pop3Port()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " " + PDSecurity::name(row.security));
        ::unlink(destination().c_str());
        server.deliver("alice", kMessage);
        auto host = secured(row.name, row.security, row.port);
        host->setDeleteAfterReceipt(true);
        auto pop = translator(host);
        std::vector<int> retrieved;
        ASSERT_EQ(pop->retrieveMailFrom(host, &retrieved), 1) << testing::PrintToString(observer->errors);
        EXPECT_NE(destinationText().find("\n\nover TLS\n"), std::string::npos);
        EXPECT_TRUE(pop->deleteMail(retrieved, host));
        EXPECT_EQ(server.messageCount("alice"), 0u);
    }
    EXPECT_TRUE(observer->errors.empty()) << testing::PrintToString(observer->errors);
}

// A certificate that does not verify ends the session before the login: nothing fetched,
// nothing deleted, and the reason named.
TEST_F(PopSecurityTest, RefusedCertificatesNameTheReason)
{
    struct Row {
        CertificateKind kind;
        const char* reason;
    } rows[] = {
        {CertificateKind::Expired, "it has expired"},
        {CertificateKind::WrongName, "it is for another host name"},
        {CertificateKind::UnknownAuthority, "it is not signed by a known authority"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        DovecotServer server(DovecotServer::Options{true, row.kind});
        server.deliver("alice", kMessage);
        for (auto [security, port] : {std::pair{PDConnectionSecurity::TLS, server.pop3sPort()},
                                      std::pair{PDConnectionSecurity::STARTTLS, server.pop3Port()}}) {
            observer->errors.clear();
            auto host = secured("127.0.0.1", security, port);
            host->setDeleteAfterReceipt(true);
            EXPECT_EQ(translator(host)->retrieveMailFrom(host), 0);
            EXPECT_EQ(observer->errors,
                      std::vector<std::string>{"127.0.0.1: The server's certificate was refused: " +
                                               std::string(row.reason) + "."});
        }
        EXPECT_EQ(server.messageCount("alice"), 1u);
        EXPECT_FALSE(exists(destination()));
    }
}

// STLS that the server does not offer is an error, never a login in clear text.
TEST_F(PopSecurityTest, StlsThatIsNotOfferedEndsTheLogin)
{
    DovecotServer server; // no TLS: CAPA lists no STLS
    server.deliver("alice", kMessage);
    auto host = secured("127.0.0.1", PDConnectionSecurity::STARTTLS, server.pop3Port());
    EXPECT_EQ(translator(host)->retrieveMailFrom(host), 0);
    EXPECT_EQ(observer->errors, std::vector<std::string>{"127.0.0.1: The server does not offer STARTTLS (STLS), so "
                                                         "the connection cannot be encrypted; nothing was sent."});
    EXPECT_EQ(server.messageCount("alice"), 1u);

    // A server that answers CAPA without STLS hears no USER either.
    ScriptedServer scripted(ServerScript().send("+OK ready").expect("CAPA").send("+OK").send("USER").send(".").close());
    host = secured("127.0.0.1", PDConnectionSecurity::STARTTLS, scripted.port());
    observer->errors.clear();
    EXPECT_EQ(translator(host)->retrieveMailFrom(host), 0);
    ASSERT_TRUE(scripted.waitUntilDone());
    EXPECT_EQ(scripted.received(), std::vector<std::string>{"CAPA"});
}

// Broken or hostile servers: a clear error naming the account's host, within the time-out.
TEST_F(PopSecurityTest, TlsFaultsEndTheSessionClearly)
{
    struct Row {
        const char* what;
        PDConnectionSecurity security;
        ServerScript script;
        std::string error;
    } rows[] = {
        {"closes in the handshake", PDConnectionSecurity::TLS, ServerScript().closeInHandshake(),
         "127.0.0.1: The server closed the connection during the TLS handshake."},
        {"never finishes the handshake", PDConnectionSecurity::TLS, ServerScript().silence(3000),
         "127.0.0.1: Connection timed out. (during the TLS handshake)"},
        {"garbage after the handshake", PDConnectionSecurity::TLS,
         ServerScript().startTls().sendOutsideTls("+OK this is not TLS\r\n"), "127.0.0.1: The TLS connection failed"},
        {"plain server where TLS was due", PDConnectionSecurity::TLS, ServerScript().send("+OK ready").silence(500),
         "127.0.0.1: The server does not speak TLS here"},
        {"TLS server where plain text was due", PDConnectionSecurity::None, ServerScript().startTls(),
         "127.0.0.1: Connection timed out."},
        {"closes in the handshake after STLS", PDConnectionSecurity::STARTTLS,
         ServerScript().send("+OK ready").expect("CAPA").send("+OK").send("STLS").send(".").expect("STLS").send("+OK")
             .closeInHandshake(),
         "127.0.0.1: The server closed the connection during the TLS handshake."},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.what);
        observer->errors.clear();
        ScriptedServer server(row.script);
        auto host = secured("127.0.0.1", row.security, server.port());
        EXPECT_EQ(translator(host)->retrieveMailFrom(host), 0);
        ASSERT_EQ(observer->errors.size(), 1u) << testing::PrintToString(observer->errors);
        EXPECT_TRUE(observer->errors[0].starts_with(row.error)) << observer->errors[0];
        EXPECT_FALSE(exists(destination()));
    }
}

class PopScriptedSessionTest : public PopSecurityTest {
protected:
    // A translator whose connections follow the scripts in turn.
    std::shared_ptr<PopTranslator> scripted(const HostObjectPtr& host,
                                            std::vector<std::shared_ptr<TransportScript>> scripts)
    {
        auto pop = translator(host);
        auto queue = std::make_shared<std::vector<std::shared_ptr<TransportScript>>>(std::move(scripts));
        pop->portHandler().setTransportFactory([queue]() -> std::unique_ptr<PDTransport> {
            auto script = queue->front();
            queue->erase(queue->begin());
            return script->factory()();
        });
        return pop;
    }

    static std::shared_ptr<TransportScript> loggedIn()
    {
        auto script = std::make_shared<TransportScript>();
        script->loopback(true).send("+OK ready").expect("USER alice").send("+OK").expect("PASS alice-secret").send("+OK");
        return script;
    }

    static void sendMessage(TransportScript& script, const std::string& subject)
    {
        script.send("+OK").send("From: bob@example.org").send("Subject: " + subject).send("").send("..body").send(".");
    }
};

// Whatever the setting, the password goes to another machine only encrypted; APOP, which
// sends a digest instead, still logs in.
TEST_F(PopScriptedSessionTest, NoPasswordInClearTextToAnotherMachine)
{
    auto remote = std::make_shared<TransportScript>();
    remote->send("+OK ready").expect("USER alice").send("+OK");
    auto host = secured("mail.example.org", PDConnectionSecurity::None, 110);
    auto pop = scripted(host, {remote});
    EXPECT_EQ(pop->retrieveMailFrom(host), 0);
    EXPECT_EQ(observer->criticals, std::vector<std::string>{"mail.example.org: The password is not sent over an "
                                                            "unencrypted connection to another machine; choose TLS "
                                                            "or STARTTLS for the account."});
    EXPECT_EQ(remote->received(), std::vector<std::string>{"USER alice"});
    EXPECT_EQ(remote->failure(), "");

    auto apop = std::make_shared<TransportScript>();
    apop->send("+OK ready <1896.697170952@dbc.mtview.ca.us>").expect("APOP alice ").send("+OK")
        .expect("STAT").send("+OK 0 0").expect("QUIT").send("+OK");
    host = secured("mail.example.org", PDConnectionSecurity::None, 110);
    host->setUsesAPOP(true);
    EXPECT_EQ(scripted(host, {apop})->retrieveMailFrom(host), 0);
    EXPECT_TRUE(apop->finished()) << apop->failure();
}

// Fed a byte at a time: every line of a RETR reply is unstuffed, header lines included.
TEST_F(PopScriptedSessionTest, RetrievalFedAByteAtATime)
{
    auto script = loggedIn();
    script->expect("STAT").send("+OK 1 100").expect("RETR 1")
        .send("+OK").send("From: bob@example.org").send("..X-Stuffed: yes").send("").send("..two dots").send(".")
        .expect("QUIT").send("+OK");
    auto host = secured("127.0.0.1", PDConnectionSecurity::None, 110);
    EXPECT_EQ(scripted(host, {script})->retrieveMailFrom(host), 1);
    EXPECT_EQ(script->failure(), "");
    EXPECT_NE(destinationText().find("\n.X-Stuffed: yes\n\n.two dots\n"), std::string::npos) << destinationText();
}

// With PIPELINING the commands for the next messages go out before the replies come, a
// read message's text is dropped, and what is stored is what one at a time would store.
TEST_F(PopScriptedSessionTest, CommandsGoAheadWhereTheServerOffersPipelining)
{
    for (bool retrieveAll : {true, false}) {
        SCOPED_TRACE(retrieveAll);
        ::unlink(destination().c_str());
        auto script = loggedIn();
        script->expect("STAT").send("+OK 3 300").expect("CAPA").send("+OK").send("PIPELINING").send(".");
        for (int n = 1; n <= 3; ++n) {
            if (!retrieveAll)
                script->expect("TOP " + std::to_string(n) + " 0");
            script->expect("RETR " + std::to_string(n));
        }
        for (int n = 1; n <= 3; ++n) {
            if (!retrieveAll)
                script->send("+OK").send("Subject: m" + std::to_string(n)).send(n == 2 ? "Status: RO" : "X-New: yes").send(".");
            sendMessage(*script, "m" + std::to_string(n));
        }
        script->expect("QUIT").send("+OK");
        auto host = secured("127.0.0.1", PDConnectionSecurity::None, 110);
        host->setRetrieveAll(retrieveAll);
        std::vector<int> retrieved;
        EXPECT_EQ(scripted(host, {script})->retrieveMailFrom(host, &retrieved), retrieveAll ? 3 : 2);
        EXPECT_EQ(retrieved, retrieveAll ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{1, 3}));
        EXPECT_EQ(script->failure(), "");
        EXPECT_TRUE(script->finished());
        EXPECT_EQ(separatorCount(destinationText()), retrieveAll ? 3u : 2u);
    }
}

// A count the server claims is only a claim: what the UIDL listing names is retrieved, and
// a connection that goes ends the retrieval at once, told once.
TEST_F(PopScriptedSessionTest, ALyingCountSizesNothing)
{
    auto script = loggedIn();
    script->expect("STAT").send("+OK 2147483647 99").expect("UIDL").send("+OK").send("1 a").send("2 b").send(".")
        .expect("CAPA").send("-ERR");
    sendMessage(script->expect("RETR 1"), "one");
    sendMessage(script->expect("RETR 2"), "two");
    script->expect("QUIT").send("+OK");
    auto host = secured("127.0.0.1", PDConnectionSecurity::None, 110);
    auto pop = scripted(host, {script});
    pop->setUniqueIdStorePath(home_.path() + "/ids");
    EXPECT_EQ(pop->retrieveMailFrom(host), 2);
    EXPECT_EQ(script->failure(), "");
    EXPECT_TRUE(script->finished());

    // Without UIDL the claim stands, but the lost connection ends it.
    auto lost = loggedIn();
    lost->expect("STAT").send("+OK 2147483647 99").expect("CAPA").send("-ERR");
    sendMessage(lost->expect("RETR 1"), "one");
    lost->expect("RETR 2").close();
    observer->errors.clear();
    auto bare = scripted(host, {lost});
    EXPECT_EQ(bare->retrieveMailFrom(host), 1);
    EXPECT_EQ(observer->errors.size(), 1u) << testing::PrintToString(observer->errors);
}

// Messages whose ids are stored are passed over; the ids of what was stored are added and
// those the server no longer lists forgotten.
TEST_F(PopScriptedSessionTest, StoredIdsArePassedOver)
{
    const std::string storePath = home_.path() + "/ids";
    UniqueIdStore store(storePath);
    store.add("aaa");
    store.add("gone");
    store.save();

    auto script = loggedIn();
    script->expect("STAT").send("+OK 2 200").expect("UIDL").send("+OK").send("1 aaa").send("2 bbb").send(".")
        .expect("CAPA").send("-ERR").expect("TOP 2 0").send("+OK").send("Subject: new").send(".");
    sendMessage(script->expect("RETR 2"), "new");
    script->expect("QUIT").send("+OK");
    auto host = secured("127.0.0.1", PDConnectionSecurity::None, 110);
    host->setRetrieveAll(false);
    auto pop = scripted(host, {script});
    pop->setUniqueIdStorePath(storePath);
    std::vector<int> retrieved;
    EXPECT_EQ(pop->retrieveMailFrom(host, &retrieved), 1);
    EXPECT_EQ(retrieved, std::vector<int>{2});
    EXPECT_EQ(script->failure(), "");
    EXPECT_EQ(UniqueIdStore(storePath).ids(), (std::set<std::string>{"aaa", "gone"})); // nothing stored yet
    pop->commitRetrievedIds();
    EXPECT_EQ(UniqueIdStore(storePath).ids(), (std::set<std::string>{"aaa", "bbb"}));
}

// A deletion deletes a number only while it carries the id it was retrieved with; without
// UIDL the numbers are all there is.
TEST_F(PopScriptedSessionTest, DeletionChecksEachNumberAgainstItsId)
{
    auto retrieval = [&](const std::vector<std::string>& uidl) {
        auto script = loggedIn();
        script->expect("STAT").send("+OK 2 200").expect("UIDL");
        for (const auto& line : uidl)
            script->send(line);
        script->expect("CAPA").send("-ERR");
        sendMessage(script->expect("RETR 1"), "one");
        sendMessage(script->expect("RETR 2"), "two");
        script->expect("QUIT").send("+OK");
        return script;
    };
    struct Row {
        const char* what;
        std::vector<std::string> uidlBefore, uidlAfter, deletes;
    } rows[] = {
        {"unchanged", {"+OK", "1 aaa", "2 bbb", "."}, {"+OK", "1 aaa", "2 bbb", "."}, {"DELE 1", "DELE 2"}},
        // Another client deleted the first message: the numbers now name other mail.
        {"shifted", {"+OK", "1 aaa", "2 bbb", "."}, {"+OK", "1 bbb", "2 ccc", "."}, {}},
        {"listing refused at deletion", {"+OK", "1 aaa", "2 bbb", "."}, {"-ERR not now"}, {}},
        {"no UIDL", {"-ERR unknown command"}, {}, {"DELE 1", "DELE 2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto first = retrieval(row.uidlBefore);
        auto second = loggedIn();
        if (!row.uidlAfter.empty()) {
            second->expect("UIDL");
            for (const auto& line : row.uidlAfter)
                second->send(line);
        }
        // Two or more deletions go out at once where the server takes commands ahead.
        if (row.deletes.size() > 1)
            second->expect("CAPA").send("+OK").send("PIPELINING").send(".");
        for (const auto& dele : row.deletes)
            second->expect(dele);
        for (std::size_t i = 0; i < row.deletes.size(); ++i)
            second->send("+OK");
        second->expect("QUIT").send("+OK");

        auto host = secured("127.0.0.1", PDConnectionSecurity::None, 110);
        host->setDeleteAfterReceipt(true);
        auto pop = scripted(host, {first, second});
        pop->setUniqueIdStorePath(home_.path() + "/ids-" + row.what);
        std::vector<int> retrieved;
        ASSERT_EQ(pop->retrieveMailFrom(host, &retrieved), 2);
        EXPECT_TRUE(pop->deleteMail(retrieved, host));
        EXPECT_EQ(first->failure(), "");
        EXPECT_EQ(second->failure(), "");
        EXPECT_TRUE(second->finished());
    }
}

} // namespace
