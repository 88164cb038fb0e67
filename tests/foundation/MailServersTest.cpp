// The test servers themselves: a real Dovecot spoken to over a plain socket or TLS, the
// SMTP server in each of its modes, and the scripted line server.
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using testsupport::CertificateKind;
using testsupport::DovecotServer;
using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::SmtpServer;

// A blocking line client with a limit on every read and write; it can turn TLS on and
// checks the server as the mail client does, through OpenSSL's default verify paths.
class LineClient {
public:
    explicit LineClient(unsigned short port, int limitMillis = 10000)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to port " + std::to_string(port));
        // Splits milliseconds into seconds and microseconds: 300 becomes 0 s and 300000 us, 10000
        // becomes 10 s and 0 us. A limit of 0 would switch the timeouts off, since the socket
        // options take zero as no limit.
        timeval limit{limitMillis / 1000, (limitMillis % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    ~LineClient()
    {
        // SSL_free accepts null, so a client that stayed in clear needs no check. SSL_set_fd does
        // not hand over the descriptor, so it is closed separately, after the SSL object that uses
        // it. No close_notify goes out.
        SSL_free(ssl_);
        ::close(fd_);
    }
    // A copy would free the same SSL object and close the same descriptor a second time.
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    // The client side of a handshake, verifying the chain and `host` (a name or an IP
    // address); "" when it succeeded, otherwise OpenSSL's reason.
    std::string startTls(const std::string& host = "localhost")
    {
        // Has to come before the default verify paths are loaded: OpenSSL looks up SSL_CERT_FILE
        // and SSL_CERT_DIR at that point, and this call sets them.
        testsupport::trustTestAuthority();
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_default_verify_paths(ctx);
        // With SSL_VERIFY_PEER a bad chain or name makes SSL_connect itself fail; the null
        // callback leaves OpenSSL's verdict as it is.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx);
        // SSL_new took its own reference to the context, so ours can go now and the early returns
        // below need no cleanup for it.
        SSL_CTX_free(ctx);
        SSL_set_fd(ssl_, fd_);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            SSL_set1_host(ssl_, host.c_str());
            SSL_set_tlsext_host_name(ssl_, host.c_str());
        }
        // Runs under the socket's limits, so a server that never answers ends in a failure here
        // instead of a hang.
        if (SSL_connect(ssl_) == 1)
            return {};
        // The verify result is asked first because it names the exact cause, such as "certificate
        // has expired", where the error queue has a general verification failure. With neither
        // set, as after a timeout, the fixed text keeps the result from being "", which would mean
        // success.
        std::string reason;
        if (SSL_get_verify_result(ssl_) != X509_V_OK)
            reason = X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
        else if (unsigned long e = ERR_peek_error())
            reason = ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "unknown";
        else
            reason = "no handshake";
        // The queue belongs to the thread, not the connection. SSL_get_error consults it, so an
        // entry left here could spoil a later read, even one by another client.
        ERR_clear_error();
        SSL_free(ssl_);
        // A null ssl_ puts write() and readLine() back on the plain socket and keeps the
        // destructor from freeing the object twice.
        ssl_ = nullptr;
        return reason;
    }

    void write(const std::string& bytes)
    {
        // Picks TLS or the bare socket by whether ssl_ is set. MSG_NOSIGNAL turns a send to a
        // closed peer into an error, which is thrown below, instead of a SIGPIPE that would end
        // the test program.
        const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                               : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // A partial send counts as a failure too; there is no loop that sends the rest.
        if (n != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send failed");
    }
    void writeLine(const std::string& line) { write(line + "\r\n"); }

    // The next line without its CR LF; "<closed>" at end of stream, "<timeout>" after
    // the limit, "<tls error>" when TLS records do not make sense.
    std::string readLine()
    {
        // Serves a line from buffer_ if a complete one is there and reads from the connection
        // otherwise. One read may bring several lines; the rest wait in buffer_ for later calls.
        for (;;) {
            // Searches the joined buffer, not the newest chunk, so a CR at the end of one read and
            // its LF at the start of the next are still found as a pair.
            size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[65536];
            // SSL_read can report an orderly close without touching errno, and an old EAGAIN would
            // then be mistaken for a timeout.
            errno = 0;
            int n;
            if (ssl_) {
                n = SSL_read(ssl_, chunk, sizeof chunk);
                if (n <= 0) {
                    // SSL_get_error depends on both the return value and the error queue, so it
                    // has to run before the queue is cleared.
                    const int error = SSL_get_error(ssl_, n);
                    ERR_clear_error();
                    if (error == SSL_ERROR_SSL)
                        return "<tls error>";
                    // On a blocking socket with SO_RCVTIMEO, EAGAIN means that the limit ran out.
                    return errno == EAGAIN ? "<timeout>" : "<closed>";
                }
            } else {
                n = static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
                if (n < 0 && errno == EAGAIN)
                    return "<timeout>";
                // Zero is an orderly end and a negative value another error, such as a reset; both
                // read as closed. An unfinished line stays in buffer_ and is not handed out.
                if (n <= 0)
                    return "<closed>";
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    std::string command(const std::string& line)
    {
        // Returns just the first line of the answer. The rest of a longer answer has to be drained
        // with readMultiline() or readUntil(), or the next command would read it as its own reply.
        writeLine(line);
        return readLine();
    }
    // A POP3 multi-line answer up to its "." line, with dot-stuffing undone.
    std::string readMultiline()
    {
        std::string text;
        // Call this after the status line has been read. A close or a timeout ends the loop with
        // its marker added to the text, so a comparison with the expected message fails and shows
        // why.
        for (std::string line = readLine(); line != "."; line = readLine()) {
            if (line == "<closed>" || line == "<timeout>")
                return text + line;
            // Comes after the test for the lone "." that ends the answer. The server doubles a
            // leading dot, so "..A line" on the wire becomes ".A line" again.
            if (line.compare(0, 2, "..") == 0)
                line.erase(0, 1);
            text += line + "\r\n";
        }
        return text;
    }
    // The lines of a reply up to one that begins with `last` (a tag, "250 "), that one too.
    std::string readUntil(const std::string& last)
    {
        std::string text;
        for (;;) {
            std::string line = readLine();
            text += line + "\n";
            // The space in "250 " matters: it matches the final line of an SMTP reply and passes
            // over the "250-" lines before it. A first character of '<' catches readLine()'s
            // markers, so a lost connection ends the loop. On an empty line, line[0] is the
            // terminating null, which is well defined.
            if (line.compare(0, last.size(), last) == 0 || line[0] == '<')
                return text;
        }
    }

private:
    int fd_ = -1;
    // Null while the connection is in clear; write() and readLine() choose their path by it.
    SSL* ssl_ = nullptr;
    // Bytes received but not yet returned as lines; may end in the middle of a line.
    std::string buffer_;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

std::string base64(const std::string& bytes)
{
    // Four characters for every three bytes begun, plus one for the null that EVP_EncodeBlock
    // writes. For 19 bytes that is 4 * 7 + 1 = 29, and the resize below drops the null to leave
    // 28.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool startsWith(const std::string& s, const std::string& prefix)
{
    // compare() limits the length to what s holds, so a reply shorter than the prefix gives false
    // and no exception.
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The APOP digest, from coreutils' md5sum (the text holds no single quote).
std::string md5Hex(const std::string& text)
{
    // printf with '%s' adds no newline, which would otherwise enter the digest and change it.
    const std::string command = "printf '%s' '" + text + "' | md5sum";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    char hex[33] = {};
    // Takes the 32 hex digits and leaves the file name column that md5sum prints after them. If
    // the command gives less, n is smaller and the result is short, so a login with it fails.
    const size_t n = std::fread(hex, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(hex, n);
}

// The line ends are CR LF so that the text equals what POP3 sends, byte for byte. The last line
// begins with a dot to exercise the dot-stuffing.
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
            // An exception is kept as text here, because SetUp() can then report it under the name
            // of each test in the suite.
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
        // A fatal failure in SetUp() makes googletest skip the test body, so the bodies may use
        // server without checking it.
        if (!server)
            GTEST_FAIL() << startFailure;
    }
    // Static because googletest builds a new fixture object per test. Mailboxes therefore carry
    // over from one test to the next.
    static DovecotServer* server;
    static std::string startFailure;
};

DovecotServer* DovecotTest::server = nullptr;
std::string DovecotTest::startFailure;

TEST_F(DovecotTest, Pop3DialogueRetrievesADeliveredMessage)
{
    server->deliver("alice", kMessage);
    // Expects an empty mailbox beforehand: another test in this suite that delivers to alice would
    // break this count and the STAT answer below.
    EXPECT_EQ(server->messageCount("alice"), 1u);
    EXPECT_EQ(server->messageCount("bob"), 0u);

    LineClient pop(server->pop3Port());
    EXPECT_TRUE(startsWith(pop.readLine(), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("USER alice"), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("PASS alice-secret"), "+OK"));
    // STAT counts octets with CR LF line ends, so the size is that of kMessage, 121 bytes, and the
    // answer has to be exactly "+OK 1 121".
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
    // Opens a new connection for each attempt, since the digest has to be built from the timestamp
    // in that connection's own greeting.
    auto login = [&](const std::string& password) {
        LineClient pop(server->pop3Port());
        const std::string greeting = pop.readLine();
        // If there is no '<', open is npos and the second search, starting there, finds nothing
        // either; both cases end in the message below.
        const size_t open = greeting.find('<'), close = greeting.find('>', open);
        if (open == std::string::npos || close == std::string::npos)
            return std::string("no timestamp in: ") + greeting;
        // The digest covers the angle brackets too, hence the + 1. In "+OK <1.2@h> ready", open is
        // 4 and close is 10, so 7 characters are taken: "<1.2@h>".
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
    // Sent on the same connection, so this also shows that a refused login leaves the session
    // usable.
    EXPECT_TRUE(startsWith(imap.command("a2 LOGIN bob bob-secret"), "a2 OK"));
    imap.writeLine("a3 LOGOUT");
}

TEST_F(DovecotTest, WithoutTlsOffersNeitherStlsNorStartTls)
{
    LineClient pop(server->pop3Port());
    pop.readLine();
    ASSERT_TRUE(startsWith(pop.command("CAPA"), "+OK"));
    // Reading the list to its end also clears the way for the answer to STLS.
    EXPECT_FALSE(contains(pop.readMultiline(), "STLS"));
    EXPECT_TRUE(startsWith(pop.command("STLS"), "-ERR"));

    LineClient imap(server->imapPort());
    EXPECT_FALSE(contains(imap.readLine(), "STARTTLS"));
    // The first line back is the untagged list of capabilities; the tagged "a1 OK" follows and is
    // read next.
    EXPECT_FALSE(contains(imap.command("a1 CAPABILITY"), "STARTTLS"));
    EXPECT_TRUE(startsWith(imap.readLine(), "a1 OK"));
}

// One Dovecot with TLS for the tests below: pop3s and imaps, STLS and STARTTLS.
class DovecotTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        try {
            DovecotServer::Options options;
            options.tls = true;
            // A separate server from DovecotTest's, with its own mailboxes and startFailure.
            server = new DovecotServer(options);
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

DovecotServer* DovecotTlsTest::server = nullptr;
std::string DovecotTlsTest::startFailure;

TEST_F(DovecotTlsTest, ServesPop3AndImapOverTlsFromTheFirstByte)
{
    ASSERT_NE(server->pop3sPort(), 0);
    LineClient pop(server->pop3sPort());
    // The handshake comes before the greeting is read, as on any port that is encrypted from the
    // start. Here the certificate is checked for an IP address, and in the IMAP half for a name.
    ASSERT_EQ(pop.startTls("127.0.0.1"), "");
    EXPECT_TRUE(startsWith(pop.readLine(), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("USER alice"), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("PASS alice-secret"), "+OK"));
    EXPECT_TRUE(startsWith(pop.command("STAT"), "+OK"));

    LineClient imap(server->imapsPort());
    ASSERT_EQ(imap.startTls("localhost"), "");
    EXPECT_TRUE(startsWith(imap.readLine(), "* OK"));
    EXPECT_TRUE(startsWith(imap.command("a1 LOGIN bob bob-secret"), "a1 OK"));
}

TEST_F(DovecotTlsTest, OffersStlsAndStartTlsOnThePlainPortsAndStillTakesPlainLogins)
{
    {
        LineClient pop(server->pop3Port());
        pop.readLine();
        ASSERT_TRUE(startsWith(pop.command("CAPA"), "+OK"));
        // The CR LF on both sides makes this match a whole line. It relies on STLS not being the
        // first capability listed.
        EXPECT_TRUE(contains(pop.readMultiline(), "\r\nSTLS\r\n"));
        ASSERT_TRUE(startsWith(pop.command("STLS"), "+OK"));
        // After the upgrade POP3 sends no second greeting, so the next thing to read is the answer
        // to USER.
        ASSERT_EQ(pop.startTls(), "");
        EXPECT_TRUE(startsWith(pop.command("USER alice"), "+OK"));
        EXPECT_TRUE(startsWith(pop.command("PASS alice-secret"), "+OK"));
    }
    {
        LineClient pop(server->pop3Port());
        pop.readLine();
        EXPECT_TRUE(startsWith(pop.command("USER alice"), "+OK"));
        EXPECT_TRUE(startsWith(pop.command("PASS alice-secret"), "+OK"));
    }
    LineClient imap(server->imapPort());
    EXPECT_TRUE(contains(imap.readLine(), "STARTTLS"));
    // The tagged answer is the last line in clear and must be read before the handshake; what
    // follows on the socket is TLS records.
    EXPECT_TRUE(startsWith(imap.command("a1 STARTTLS"), "a1 OK"));
    ASSERT_EQ(imap.startTls(), "");
    EXPECT_TRUE(startsWith(imap.command("a2 LOGIN bob bob-secret"), "a2 OK"));
}

TEST(SmtpServerTest, KeepsWhatItReceivesAndDeliversLocalRecipients)
{
    // As the suites do: a scratch home (whose TMPDIR the servers' users may not reach) first.
    testsupport::ScratchHome home;
    // Declared before smtp, which is given its address, so it is also destroyed after smtp.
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
    // The answer to the message itself, given once the line with the single dot has arrived.
    EXPECT_TRUE(startsWith(c.readLine(), "250"));
    EXPECT_TRUE(startsWith(c.command("QUIT"), "221"));

    auto received = smtp.receivedMessages();
    // One message with two recipients is kept as one entry, with both in the order of their RCPT
    // commands.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mailFrom, "carol@example.org");
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{"alice@localhost", "dave@example.net"}));
    // The stuffed "..dot" is stored as ".dot", and the line that ended the data is not part of the
    // message.
    EXPECT_EQ(received[0].data, "From: carol@example.org\r\nSubject: Sent\r\n\r\nHello.\r\n.dot\r\n");

    EXPECT_FALSE(received[0].tls);
    EXPECT_EQ(received[0].authLogin, "");

    auto inbox = dovecot.messages("alice");
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_NE(inbox[0].find("Subject: Sent"), std::string::npos);
    EXPECT_EQ(dovecot.messageCount("bob"), 0u);
}

TEST(SmtpServerTest, AdvertisesStartTlsAndAuthAsConfigured)
{
    using Security = SmtpServer::Security;
    // The first three members configure the server and the last two are what its EHLO answer must
    // show in clear. In the fourth row AUTH is enabled but not allowed before TLS, so STARTTLS is
    // listed and AUTH is not.
    struct Case {
        Security security;
        bool auth, authBeforeTls;
        bool startTls, authInClear;
    } cases[] = {
        {Security::Plain, false, false, false, false},
        {Security::Plain, true, false, false, true},
        {Security::StartTlsOffered, false, false, true, false},
        {Security::StartTlsOffered, true, false, true, false},
        {Security::StartTlsOffered, true, true, true, true},
    };
    for (const Case& c : cases) {
        SmtpServer::Options options;
        options.security = c.security;
        options.auth = c.auth;
        options.authBeforeTls = c.authBeforeTls;
        SmtpServer smtp(options);
        LineClient client(smtp.port());
        client.readLine();
        client.writeLine("EHLO client.example.org");
        const std::string ehlo = client.readUntil("250 ");
        // Adds the whole EHLO answer to the report of a check that fails in this round.
        SCOPED_TRACE(ehlo);
        EXPECT_EQ(contains(ehlo, "STARTTLS"), c.startTls);
        EXPECT_EQ(contains(ehlo, "AUTH LOGIN PLAIN"), c.authInClear);
        // Among the rows above, the fourth alone gets here. The credentials hold null bytes, so
        // their length is given explicitly: 1 + 5 + 1 + 12 = 19.
        if (c.auth && !c.authInClear) {
            // Offered once the connection is encrypted, and only then.
            EXPECT_TRUE(startsWith(client.command("AUTH PLAIN " + base64(std::string("\0alice\0alice-secret", 19))), "538"));
            ASSERT_TRUE(startsWith(client.command("STARTTLS"), "220"));
            ASSERT_EQ(client.startTls(), "");
            // A client has to greet again after STARTTLS, as what the server announced in clear no
            // longer holds.
            client.writeLine("EHLO client.example.org");
            EXPECT_TRUE(contains(client.readUntil("250 "), "AUTH LOGIN PLAIN"));
        }
    }
}

// A message sent with AUTH, the answer given, the dialogue after the greeting.
void sendAuthenticated(LineClient& client, const std::string& password, const std::string& expectedAuthAnswer)
{
    // Expects the greeting, and any handshake, to be done already. It stops after the answer to
    // AUTH, so the caller sends MAIL, RCPT and DATA itself.
    client.writeLine("EHLO client.example.org");
    client.readUntil("250 ");
    // AUTH PLAIN is an identity, a null, the login, a null and the password, with the identity
    // left empty here. The length 7 (1 + 5 + 1) keeps both nulls, which a plain C string would cut
    // off.
    EXPECT_TRUE(startsWith(client.command("AUTH PLAIN " + base64(std::string("\0alice\0", 7) + password)),
                           expectedAuthAnswer));
}

TEST(SmtpServerTest, TakesAuthOverStartTlsAndRecordsTlsAndLogin)
{
    SmtpServer::Options options;
    options.security = SmtpServer::Security::StartTlsOffered;
    options.auth = true;
    SmtpServer smtp(options);
    LineClient client(smtp.port());
    EXPECT_TRUE(startsWith(client.readLine(), "220"));
    client.writeLine("EHLO client.example.org");
    client.readUntil("250 ");
    ASSERT_TRUE(startsWith(client.command("STARTTLS"), "220"));
    ASSERT_EQ(client.startTls("127.0.0.1"), "");
    // A wrong password comes first to show that the refusal leaves the session open for the AUTH
    // LOGIN below. This call also sends the EHLO that is due after the handshake.
    sendAuthenticated(client, "wrong", "535");
    client.writeLine("AUTH LOGIN");
    EXPECT_TRUE(startsWith(client.readLine(), "334"));
    // AUTH LOGIN asks twice, each time with 334: first for the login, then for the password, both
    // in base64.
    EXPECT_TRUE(startsWith(client.command(base64(SmtpServer::kAuthLogin)), "334"));
    EXPECT_TRUE(startsWith(client.command(base64(SmtpServer::kAuthPassword)), "235"));
    EXPECT_TRUE(startsWith(client.command("MAIL FROM:<alice@localhost>"), "250"));
    EXPECT_TRUE(startsWith(client.command("RCPT TO:<dave@example.net>"), "250"));
    EXPECT_TRUE(startsWith(client.command("DATA"), "354"));
    // writeLine() adds the last CR LF, which completes the line with the single dot, so the whole
    // message goes out as one "command".
    EXPECT_TRUE(startsWith(client.command("Subject: over TLS\r\n\r\nHi.\r\n."), "250"));

    auto received = smtp.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].tls);
    EXPECT_EQ(received[0].authLogin, "alice");
}

TEST(SmtpServerTest, RequiredStartTlsRefusesMailUntilTheUpgrade)
{
    SmtpServer::Options options;
    options.security = SmtpServer::Security::StartTlsRequired;
    SmtpServer smtp(options);
    LineClient client(smtp.port());
    client.readLine();
    EXPECT_TRUE(startsWith(client.command("HELO client.example.org"), "250"));
    EXPECT_TRUE(startsWith(client.command("NOOP"), "250"));
    // HELO and NOOP are answered before the upgrade; starting a mail is what gets refused.
    EXPECT_TRUE(startsWith(client.command("MAIL FROM:<carol@example.org>"), "530"));
    ASSERT_TRUE(startsWith(client.command("STARTTLS"), "220"));
    ASSERT_EQ(client.startTls(), "");
    // The session begins afresh after the handshake, hence the second HELO.
    EXPECT_TRUE(startsWith(client.command("HELO client.example.org"), "250"));
    EXPECT_TRUE(startsWith(client.command("MAIL FROM:<carol@example.org>"), "250"));
    EXPECT_TRUE(startsWith(client.command("RCPT TO:<dave@example.net>"), "250"));
    EXPECT_TRUE(startsWith(client.command("DATA"), "354"));
    EXPECT_TRUE(startsWith(client.command("Subject: s\r\n\r\n."), "250"));

    auto received = smtp.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].tls);
    EXPECT_EQ(received[0].authLogin, "");
}

TEST(SmtpServerTest, TlsOnConnectWithRequiredAuth)
{
    SmtpServer::Options options;
    options.security = SmtpServer::Security::TlsOnConnect;
    options.auth = true;
    options.authRequired = true;
    SmtpServer smtp(options);
    LineClient client(smtp.port());
    ASSERT_EQ(client.startTls(), "");
    EXPECT_TRUE(startsWith(client.readLine(), "220"));
    client.writeLine("EHLO client.example.org");
    const std::string ehlo = client.readUntil("250 ");
    EXPECT_FALSE(contains(ehlo, "STARTTLS"));
    EXPECT_TRUE(contains(ehlo, "AUTH LOGIN PLAIN"));
    // The handshake is already done, so this 530 is about the missing login, unlike the one in the
    // test for required STARTTLS.
    EXPECT_TRUE(startsWith(client.command("MAIL FROM:<alice@localhost>"), "530"));
    sendAuthenticated(client, SmtpServer::kAuthPassword, "235");
    EXPECT_TRUE(startsWith(client.command("MAIL FROM:<alice@localhost>"), "250"));
    EXPECT_TRUE(startsWith(client.command("RCPT TO:<dave@example.net>"), "250"));
    EXPECT_TRUE(startsWith(client.command("DATA"), "354"));
    EXPECT_TRUE(startsWith(client.command("Subject: s\r\n\r\n."), "250"));

    auto received = smtp.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].tls);
    EXPECT_EQ(received[0].authLogin, "alice");
}

TEST(ScriptedServerTest, FollowsItsScriptAndRecordsTheClient)
{
    // The client sends "USER alice" against an expected "user ", so the match has to ignore case.
    ScriptedServer server(ServerScript()
                              .send("+OK hello")
                              .expect("user ")
                              .sendLong(100000, 'y')
                              .sendRaw("partial")
                              .close());
    LineClient c(server.port());
    EXPECT_EQ(c.readLine(), "+OK hello");
    c.writeLine("USER alice");
    // With its CR LF the line is 100002 bytes, more than the 65536 that readLine() takes at once,
    // so it has to be joined from at least two reads.
    EXPECT_EQ(c.readLine(), std::string(100000, 'y'));
    EXPECT_EQ(c.readLine(), "<closed>");        // "partial" had no line end
    // The script runs alongside the test, so its failure and its record are looked at after it has
    // ended.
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
    // The script ends at the mismatch: the client sees the connection close and not the line
    // scripted after it.
    EXPECT_EQ(c.readLine(), "<closed>");
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "expected a line beginning \"PASS\", got \"QUIT\"");
}

TEST(ScriptedServerTest, ServesOneScriptPerConnectionAndStaysSilentWhenTold)
{
    // Connections take the scripts in order. The silence has to stay below the client's read limit
    // of 10 seconds, or "late" would arrive as "<timeout>".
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
    // The close has to reach the client within its own limit of 10 seconds; otherwise this would
    // read "<timeout>".
    EXPECT_EQ(c.readLine(), "<closed>");
}

} // namespace

namespace {

TEST(ScriptedServerTest, CertificatesVerifyOrFailAsTheirKindSays)
{
    // An empty clientError means that the handshake must succeed. The host is what the certificate
    // is checked for, not where the client connects: the "::1" row still goes over 127.0.0.1.
    struct Case {
        CertificateKind kind;
        const char* host;
        const char* clientError;        // X509_verify_cert_error_string's text
    } cases[] = {
        {CertificateKind::Good, "localhost", ""},
        {CertificateKind::Good, "127.0.0.1", ""},
        {CertificateKind::Good, "::1", ""},
        {CertificateKind::Good, "other.example.test", "hostname mismatch"},
        {CertificateKind::WrongName, "localhost", "hostname mismatch"},
        {CertificateKind::WrongName, "wrong-name.example.test", ""},
        {CertificateKind::Expired, "localhost", "certificate has expired"},
        {CertificateKind::UnknownAuthority, "localhost", "unable to get local issuer certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(testsupport::certificateKindName(c.kind)) + " for " + c.host);
        ScriptedServer server(ServerScript().startTls(c.kind).send("+OK secure"));
        LineClient client(server.port());
        ASSERT_EQ(client.startTls(c.host), c.clientError);
        ASSERT_TRUE(server.waitUntilDone());
        // Tests the first character, so "" counts as no error. A client that rejects the
        // certificate breaks off the handshake, and the server has to report that as its failure.
        if (*c.clientError) {
            EXPECT_TRUE(startsWith(server.failure(), "the TLS handshake failed: ")) << server.failure();
        } else {
            // The line was sent before the script ended and waits in the socket, so it can be read
            // after waitUntilDone().
            EXPECT_EQ(client.readLine(), "+OK secure");
            EXPECT_EQ(server.failure(), "");
        }
    }
}

TEST(ScriptedServerTest, TalksThroughTlsAfterAnUpgrade)
{
    ScriptedServer server(ServerScript()
                              .send("+OK ready")
                              .expect("STLS")
                              .send("+OK begin TLS")
                              .startTls()
                              .expect("USER ")
                              .sendLong(70000, 'z')
                              .send("+OK bye"));
    LineClient client(server.port());
    EXPECT_EQ(client.readLine(), "+OK ready");
    // The answer in clear has to be read before startTls(), because the handshake begins directly
    // after it.
    EXPECT_EQ(client.command("STLS"), "+OK begin TLS");
    ASSERT_EQ(client.startTls(), "");
    // A TLS record carries at most 16384 bytes, so the 70002 bytes of this line span at least five
    // records.
    EXPECT_EQ(client.command("USER alice"), std::string(70000, 'z'));
    EXPECT_EQ(client.readLine(), "+OK bye");
    EXPECT_EQ(client.readLine(), "<closed>");   // close_notify, then the end
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
    // Lines from before and after the upgrade land in the same record, in order.
    EXPECT_EQ(server.received(), (std::vector<std::string>{"STLS", "USER alice"}));
}

TEST(ScriptedServerTest, TlsFaults)
{
    {
        // Closed during the handshake, once the ClientHello has been read.
        ScriptedServer server(ServerScript().closeInHandshake());
        LineClient client(server.port());
        // Any reason will do, as long as it is not the "" of a completed handshake.
        EXPECT_NE(client.startTls(), "");
        ASSERT_TRUE(server.waitUntilDone());
        // The close was part of the script, so it does not count as a failure.
        EXPECT_EQ(server.failure(), "");
    }
    {
        // A client that speaks in clear where TLS was due is told apart.
        ScriptedServer server(ServerScript().closeInHandshake());
        LineClient client(server.port());
        client.writeLine("USER alice");
        EXPECT_EQ(client.readLine(), "<closed>");
        ASSERT_TRUE(server.waitUntilDone());
        // The text reported keeps the CR of the client's line but not its LF.
        EXPECT_EQ(server.failure(), "expected a TLS ClientHello, got \"USER alice\r\"");
    }
    {
        // Silence: the handshake never completes.
        ScriptedServer server(ServerScript().silence(2000));
        // The limit of 300 ms runs out long before the scripted silence does, so it is the client
        // that gives up.
        LineClient client(server.port(), 300);
        EXPECT_NE(client.startTls(), "");
    }
    {
        // Bytes in clear after a completed handshake are no TLS record.
        ScriptedServer server(ServerScript().startTls().sendOutsideTls("+OK in clear\r\n").silence(2000));
        LineClient client(server.port());
        ASSERT_EQ(client.startTls(), "");
        // The '+' that starts the line is no TLS record type, so SSL_read fails with a protocol
        // error. The silence after it keeps the connection open while the client reads.
        EXPECT_EQ(client.readLine(), "<tls error>");
    }
}

TEST(TestCertificatesTest, TrustingTheAuthoritySetsTheVerifyPaths)
{
    testsupport::trustTestAuthority();
    // A second call must be harmless, since each startTls() of a LineClient makes one.
    testsupport::trustTestAuthority();
    EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), testsupport::testAuthorityFile());
    // OpenSSL also searches this directory for authorities; being empty, it adds none to the test
    // authority in the file.
    EXPECT_TRUE(std::filesystem::is_empty(std::getenv("SSL_CERT_DIR")));
    for (CertificateKind kind : {CertificateKind::Good, CertificateKind::Expired}) {
        const auto& paths = testsupport::testCertificate(kind);
        struct stat st {};
        ASSERT_EQ(::stat(paths.key.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also holds. The key may be read and
        // written by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(std::filesystem::path(paths.key).parent_path().c_str(), &st), 0);
        // The directory that holds the key is closed to other users as well.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

} // namespace
