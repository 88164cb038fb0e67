// The test servers themselves: a real Dovecot spoken to over a plain socket, the SMTP
// server, and the scripted line server.
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::SmtpServer;

// A blocking line client with a limit on every read.
class LineClient {
public:
    explicit LineClient(unsigned short port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~LineClient() { ::close(fd_); }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    void write(const std::string& bytes)
    {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send failed");
    }
    void writeLine(const std::string& line) { write(line + "\r\n"); }

    // The next line without its CR LF; "<closed>" at end of stream, "<timeout>" after 10 s.
    std::string readLine()
    {
        for (;;) {
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return "<timeout>";
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return "<closed>";
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string command(const std::string& line)
    {
        writeLine(line);
        return readLine();
    }
    // A POP3 multi-line answer up to its "." line, with dot-stuffing undone.
    std::string readMultiline()
    {
        std::string text;
        for (std::string line = readLine(); line != "."; line = readLine()) {
            if (line == "<closed>" || line == "<timeout>")
                return text + line;
            if (line.compare(0, 2, "..") == 0)
                line.erase(0, 1);
            text += line + "\r\n";
        }
        return text;
    }

private:
    int fd_ = -1;
    std::string buffer_;
};

bool startsWith(const std::string& s, const std::string& prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The APOP digest, from coreutils' md5sum (the text holds no single quote).
std::string md5Hex(const std::string& text)
{
    const std::string command = "printf '%s' '" + text + "' | md5sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char hex[33] = {};
    const size_t n = std::fread(hex, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(hex, n);
}

const std::string kMessage =
    "From: Carol <carol@example.org>\r\n"
    "To: alice@localhost\r\n"
    "Subject: Test one\r\n"
    "\r\n"
    "First line.\r\n"
    ".A line that starts with a dot.\r\n";

// One server for the suite; a server that does not start fails each test with its log.
class DovecotTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            server = new DovecotServer();
        } catch (const std::exception& e) {
            startFailure = e.what();
        }
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        if (!server)
            GTEST_FAIL() << startFailure;
    }
    static DovecotServer* server;
    static std::string startFailure;
};

DovecotServer* DovecotTest::server = nullptr;
std::string DovecotTest::startFailure;

TEST_F(DovecotTest, Pop3DialogueRetrievesADeliveredMessage)
{
    server->deliver("alice", kMessage);
    EXPECT_EQ(server->messageCount("alice"), 1u);
    EXPECT_EQ(server->messageCount("bob"), 0u);

    LineClient pop(server->pop3Port());
    EXPECT_TRUE(startsWith(pop.readLine(), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("USER alice"), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("PASS alice-secret"), "+OK"));
    EXPECT_EQ(pop.command("STAT"), "+OK 1 " + std::to_string(kMessage.size()));
    ASSERT_TRUE(startsWith(pop.command("RETR 1"), "+OK"));
    EXPECT_EQ(pop.readMultiline(), kMessage);
    EXPECT_TRUE(startsWith(pop.command("QUIT"), "+OK"));

    // Nothing was deleted; Dovecot keeps the message with LF line ends.
    auto texts = server->messages("alice");
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Subject: Test one\n"), std::string::npos);
}

TEST_F(DovecotTest, ApopAcceptsTheRightDigestOnly)
{
    auto login = [&](const std::string& password) {
        LineClient pop(server->pop3Port());
        const std::string greeting = pop.readLine();
        const size_t open = greeting.find('<'), close = greeting.find('>', open);
        if (open == std::string::npos || close == std::string::npos)
            return std::string("no timestamp in: ") + greeting;
        const std::string stamp = greeting.substr(open, close - open + 1);
        return pop.command("APOP bob " + md5Hex(stamp + password));
    };
    EXPECT_TRUE(startsWith(login("bob-secret"), "+OK"));
    EXPECT_TRUE(startsWith(login("wrong"), "-ERR"));
}

TEST_F(DovecotTest, ImapGreetsAndRefusesAWrongPassword)
{
    LineClient imap(server->imapPort());
    EXPECT_TRUE(startsWith(imap.readLine(), "* OK"));
    EXPECT_TRUE(startsWith(imap.command("a1 LOGIN bob nope"), "a1 NO"));
    EXPECT_TRUE(startsWith(imap.command("a2 LOGIN bob bob-secret"), "a2 OK"));
    imap.writeLine("a3 LOGOUT");
}

TEST(SmtpServerTest, KeepsWhatItReceivesAndDeliversLocalRecipients)
{
    // As the suites do: a scratch home (whose TMPDIR the servers' users may not reach) first.
    testsupport::ScratchHome home;
    DovecotServer dovecot;
    SmtpServer smtp(&dovecot);
    LineClient c(smtp.port());
    EXPECT_TRUE(startsWith(c.readLine(), "220"));
    c.writeLine("HELO client.example.org");
    EXPECT_TRUE(startsWith(c.readLine(), "250"));
    EXPECT_TRUE(startsWith(c.command("MAIL FROM:<carol@example.org>"), "250"));
    EXPECT_TRUE(startsWith(c.command("RCPT TO:<alice@localhost>"), "250"));
    EXPECT_TRUE(startsWith(c.command("RCPT TO:<dave@example.net>"), "250"));
    EXPECT_TRUE(startsWith(c.command("DATA"), "354"));
    // The leading dot of the last body line is stuffed on the wire.
    c.write("From: carol@example.org\r\nSubject: Sent\r\n\r\nHello.\r\n..dot\r\n.\r\n");
    EXPECT_TRUE(startsWith(c.readLine(), "250"));
    EXPECT_TRUE(startsWith(c.command("QUIT"), "221"));

    auto received = smtp.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mailFrom, "carol@example.org");
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{"alice@localhost", "dave@example.net"}));
    EXPECT_EQ(received[0].data, "From: carol@example.org\r\nSubject: Sent\r\n\r\nHello.\r\n.dot\r\n");

    auto inbox = dovecot.messages("alice");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_NE(inbox[0].find("Subject: Sent"), std::string::npos);
    EXPECT_EQ(dovecot.messageCount("bob"), 0u);
}

TEST(ScriptedServerTest, FollowsItsScriptAndRecordsTheClient)
{
    ScriptedServer server(ServerScript()
                              .send("+OK hello")
                              .expect("user ")
                              .sendLong(100000, 'y')
                              .sendRaw("partial")
                              .close());
    LineClient c(server.port());
    EXPECT_EQ(c.readLine(), "+OK hello");
    c.writeLine("USER alice");
    EXPECT_EQ(c.readLine(), std::string(100000, 'y'));
    EXPECT_EQ(c.readLine(), "<closed>");        // "partial" had no line end
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
    EXPECT_EQ(server.received(), (std::vector<std::string>{"USER alice"}));
}

TEST(ScriptedServerTest, ReportsALineThatDoesNotMatch)
{
    ScriptedServer server(ServerScript().send("+OK").expect("PASS").send("+OK never sent"));
    LineClient c(server.port());
    EXPECT_EQ(c.readLine(), "+OK");
    c.writeLine("QUIT");
    EXPECT_EQ(c.readLine(), "<closed>");
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "expected a line beginning \"PASS\", got \"QUIT\"");
}

TEST(ScriptedServerTest, ServesOneScriptPerConnectionAndStaysSilentWhenTold)
{
    ScriptedServer server({ServerScript().close(), ServerScript().silence(200).send("late")});
    {
        LineClient first(server.port());
        EXPECT_EQ(first.readLine(), "<closed>");
    }
    LineClient second(server.port());
    EXPECT_EQ(second.readLine(), "late");
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
}

TEST(ScriptedServerTest, StopsPromptlyWhileSilent)
{
    // The destructor must not sit out a long silence or an absent client.
    auto server = std::make_unique<ScriptedServer>(ServerScript().silence(600000));
    LineClient c(server->port());
    server.reset();
    EXPECT_EQ(c.readLine(), "<closed>");
}

} // namespace
