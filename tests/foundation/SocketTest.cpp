/*
 * Checks PDPortHandler and its line enumerator, mostly over real TCP connections to a scripted
 * server on the loopback address. LoopbackServer listens before its constructor returns, runs the
 * script for each connection on its own thread and joins that thread when destroyed. Tests declare
 * the server before the handler, so the handler goes first and its closing connection lets a
 * script waiting in drain end. The SocketTest fixture shortens the time-outs through the shared
 * user defaults and removes them afterwards. Splitting into lines is also checked without a
 * network, by feeding chunks straight to the enumerator.
 */
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDHost.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Sends all of bytes, or gives up when the client has gone.
void sendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One send may take only part of the bytes, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed connection into an error result instead of a SIGPIPE, which
        // would end the test program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Reads until the text received so far ends with what, or the client closes.
std::string readUntil(int fd, const std::string& what)
{
    std::string got;
    char buffer[512];
    // The whole text received so far is compared, so it does not matter how the awaited words are
    // split between receives. They must be the last bytes sent, though: if more arrives in the
    // same receive, the loop keeps waiting.
    while (!got.ends_with(what)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Waits until the client closes its end.
void drain(int fd)
{
    // The awaited text starts with a NUL and is never sent by these tests, so the read ends when
    // the connection does.
    readUntil(fd, std::string(1, '\0') + "never");
}

// A scripted server on the loopback address: accepts the given number of connections on
// a port the kernel picks and runs the script on each, one after the other.
class LoopbackServer {
public:
    using Script = std::function<void(int client, int index)>;

    explicit LoopbackServer(Script script, int connections = 1, bool ipv6 = false)
    {
        listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listener_ < 0)
            throw std::runtime_error("socket");
        int rc;
        if (ipv6) {
            // The port stays zero, which makes the kernel pick a free one; the address passed to
            // bind differs by family but the rest is shared.
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            rc = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        } else {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            rc = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        // Listening starts here, before the thread does, so a client can connect as soon as the
        // constructor returns: the kernel holds the connection until it is accepted.
        if (rc != 0 || ::listen(listener_, 4) != 0) {
            ::close(listener_);
            // A constructor that throws gets no destructor call, so the socket is closed by hand
            // just before.
            throw std::runtime_error("bind");
        }
        // This type is large enough for the address of either family; getsockname fills in the
        // port the kernel chose.
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &size);
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // The thread starts last, when listener_ and port_ are set. The script is copied into it
        // because the constructor's argument is gone when the thread runs.
        thread_ = std::thread([this, script, connections] {
            for (int i = 0; i < connections; ++i) {
                // Without this limit of 20 seconds, a test whose client never connects would hang
                // for ever in the destructor's join.
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20000) <= 0) // a client that never comes ends the server
                    return;
                int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                script(client, i);
                ::close(client);
            }
        });
    }
    ~LoopbackServer()
    {
        // The thread still uses the listener, so it is joined before the socket is closed. The
        // join waits for the script to finish, so a client must have closed by then if the script
        // drains.
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Short waits so that silence ends a read quickly.
class SocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults().setInteger(1000, PDDefaults::TimeoutMilliseconds); // 1 ms per wait
        // At 1 ms a wait, 2000 retries leave a slow server roughly two seconds before a read gives
        // up.
        defaults().setInteger(2000, PDDefaults::TimeoutRetries);
    }
    void TearDown() override
    {
        // The defaults object is shared by the whole program; removing the values brings the
        // registered ones back for later tests.
        defaults().removeObjectForKey(PDDefaults::TimeoutMilliseconds);
        defaults().removeObjectForKey(PDDefaults::TimeoutRetries);
    }
    static PDUserDefaults& defaults() { return PDUserDefaults::standardUserDefaults(); }
};

// Lines come out the same however the byte stream is cut into chunks.
TEST(PDPortHandlerEnumerator, SplitsChunksIntoLinesKeepingTheirEnds)
{
    struct Row {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    // The row with a NUL gives its length of 4 explicitly, as a string built from the bare literal
    // would end after the "a".
    const Row rows[] = {
        {"two replies in one chunk", {"+OK a\r\n+OK b\r\n"}, {"+OK a\r\n", "+OK b\r\n"}},
        {"line across two chunks", {"+O", "K hello\r\n"}, {"+OK hello\r\n"}},
        {"line feed alone completes", {"abc", "\n"}, {"abc\n"}},
        {"unfinished tail waits", {"one\r\ntw", "o"}, {"one\r\n"}},
        {"empty lines", {"\n\r\n\n"}, {"\n", "\r\n", "\n"}},
        {"NUL bytes are kept", {std::string("a\0b\n", 4)}, {std::string("a\0b\n", 4)}},
    };
    PDPortHandler closed; // no host: asking for more than is queued yields nothing
    for (const auto& row : rows) {
        // Each row is fed twice, in the chunks given and then byte by byte, and must give the same
        // lines. The second pass also cuts between a carriage return and its line feed.
        for (bool byteAtATime : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (byteAtATime ? " (byte at a time)" : ""));
            // A new enumerator for each pass keeps the unfinished tail of one pass out of the
            // next.
            PDPortHandlerEnumerator lines(&closed);
            for (const auto& chunk : row.chunks) {
                if (byteAtATime)
                    for (char c : chunk)
                        lines.parseCString(std::string_view(&c, 1));
                else
                    lines.parseCString(chunk);
            }
            std::vector<std::string> got;
            // The first empty result ends the loop, so an unfinished tail such as "two" does not
            // appear among the lines.
            while (auto line = lines.nextObject())
                got.push_back(*line);
            EXPECT_EQ(got, row.lines);
        }
    }
}

TEST(PDPortHandlerEnumerator, NeedsAConnection)
{
    try {
        // The enumerator reads through the handler it is given, so a null one is refused on
        // construction by an exception rather than at the first read.
        PDPortHandlerEnumerator lines(nullptr);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_NE(e.reason().find("assertion failed"), std::string::npos);
    }
}

TEST(PDPortHandlerSetup, StoresTheHostInLowerCaseAndKnowsNumericAddresses)
{
    struct Row {
        const char* given;
        const char* stored;
        int type;
    };
    // Type 1 marks a dotted numeric address, even a short one such as "10.0.0"; an IPv6 address
    // and the empty name count as type 0. Letters are stored in lower case.
    const Row rows[] = {
        {"Mail.Example.ORG", "mail.example.org", 0},
        {"127.0.0.1", "127.0.0.1", 1},
        {"10.0.0", "10.0.0", 1},
        {"::1", "::1", 0},
        {"", "", 0},
    };
    for (const auto& row : rows) {
        PDPortHandler handler(110, row.given);
        EXPECT_EQ(handler.host(), row.stored);
        EXPECT_EQ(handler.hostnameType(), row.type) << row.given;
    }
    EXPECT_FALSE(PDHost::currentHost().name().empty());
}

TEST(PDPortHandlerSetup, WithoutHostOrWithNegativePortNothingConnects)
{
    PDPortHandler noHost;
    EXPECT_FALSE(noHost.openPort());
    EXPECT_FALSE(noHost.sendString("NOOP\r\n"));
    // Having no host is not reported as a connection error: the calls just return false and the
    // error text stays empty.
    EXPECT_EQ(noHost.error(), "");
    PDPortHandler negative(-1, "127.0.0.1");
    EXPECT_FALSE(negative.openPort());
    EXPECT_FALSE(negative.isLoggedIn());
    EXPECT_EQ(negative.socketDescriptor(), -1);
}

TEST_F(SocketTest, ReadsRepliesAndSendsCommands)
{
    std::string received;
    LoopbackServer server([&](int client, int) {
        sendAll(client, "+OK ready\r\n");
        received = readUntil(client, "QUIT\r\n");
        // The reply is cut in the middle with a pause, so the first chunk is likely to arrive
        // alone. The second completes that line and brings another whole one, which must be kept
        // for the next call.
        sendAll(client, "+OK 2 ");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sendAll(client, "messages\r\n+OK bye\r\n");
        drain(client);
    });
    PDPortHandler handler;
    ASSERT_TRUE(handler.openPort(server.port(), "127.0.0.1")) << handler.error();
    EXPECT_TRUE(handler.isLoggedIn());
    EXPECT_EQ(handler.nextString(), "+OK ready\r\n");
    EXPECT_TRUE(handler.sendStringWithFormat("USER %@\r\n", "jane"));
    EXPECT_TRUE(handler.sendData("QUIT\r\n"));
    EXPECT_EQ(handler.nextString(), "+OK 2 messages\r\n");
    EXPECT_EQ(handler.nextString(), "+OK bye\r\n");
    // Closing here ends the drain in the script, so the server's thread can finish.
    handler.closePort();
    EXPECT_FALSE(handler.isLoggedIn());
    EXPECT_EQ(handler.socketDescriptor(), -1);
    // The server had read up to QUIT before it sent the replies already received above, so the
    // text is complete by now.
    EXPECT_EQ(received, "USER jane\r\nQUIT\r\n");
}

TEST_F(SocketTest, HostNameIsLookedUp)
{
    LoopbackServer server([](int client, int) { sendAll(client, "* OK\r\n"); });
    PDPortHandler handler(server.port(), "LocalHost");
    EXPECT_EQ(handler.host(), "localhost");
    EXPECT_EQ(handler.nextString(), "* OK\r\n") << handler.error(); // opens on first read
}

TEST_F(SocketTest, ConnectsOverIPv6)
{
    // The pointer lets the server be built inside the try block and still live after it.
    std::unique_ptr<LoopbackServer> server;
    try {
        // On a machine without an IPv6 loopback address the constructor throws, and the test is
        // skipped rather than failed.
        server = std::make_unique<LoopbackServer>(
            [](int client, int) { sendAll(client, "220 ready\r\n"); }, 1, true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    PDPortHandler handler(server->port(), "::1");
    EXPECT_EQ(handler.nextString(), "220 ready\r\n") << handler.error();
}

TEST_F(SocketTest, RefusedConnectionGivesTheSystemsText)
{
    int port;
    {
        // With no connections to serve, the thread ends at once and the block's end closes the
        // listener. That leaves a port number on which a connection is refused.
        LoopbackServer unused([](int, int) {}, 0);
        port = unused.port();
    } // nobody listens there any more
    PDPortHandler handler(port, "127.0.0.1");
    EXPECT_FALSE(handler.openPort());
    EXPECT_EQ(handler.error(), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(handler.isLoggedIn());
    // A read on a closed handler tries to open the port, so this meets the refusal again and gives
    // no line.
    EXPECT_FALSE(handler.nextString());
}

TEST_F(SocketTest, SilenceEndsInATimeOutWithTheConnectionOpen)
{
    // With no retries at all, a read must still end in a time-out, not fail in some other way or
    // wait for ever.
    for (long retries : {0L, 3L}) {
        SCOPED_TRACE(retries);
        defaults().setInteger(retries, PDDefaults::TimeoutRetries);
        LoopbackServer server([](int client, int) { drain(client); });
        PDPortHandler handler(server.port(), "127.0.0.1");
        EXPECT_FALSE(handler.nextString());
        EXPECT_EQ(handler.error(), "Connection timed out.");
        // A time-out is not a lost connection: the socket stays open and the caller decides
        // whether to close it.
        EXPECT_TRUE(handler.isLoggedIn());
        handler.closePort(); // lets the server's drain end
    }
}

TEST_F(SocketTest, ServerClosingMidLineEndsTheWait)
{
    LoopbackServer server([](int client, int) { sendAll(client, "+OK whole\r\n+OK half"); });
    PDPortHandler handler(server.port(), "127.0.0.1");
    EXPECT_EQ(handler.nextString(), "+OK whole\r\n");
    // The half line has no line end and is never handed out, not even when the server closes.
    EXPECT_FALSE(handler.nextString());
    EXPECT_EQ(handler.error(), "Connection closed by the server.");
    EXPECT_FALSE(handler.nextString()); // and again, without waiting for more
}

TEST_F(SocketTest, ReceiveGivesZeroBytesWhenTheServerCloses)
{
    LoopbackServer server([](int client, int) { sendAll(client, "hi"); });
    PDPortHandler handler(server.port(), "127.0.0.1");
    EXPECT_EQ(handler.receiveString(), "hi");
    char buffer[8];
    // The odd starting value shows that the call really writes the length, since 0 is the result
    // expected.
    std::size_t length = 99;
    // An orderly close counts as success with zero bytes. Seven of the eight bytes are offered,
    // leaving room for the closing NUL that is checked below.
    EXPECT_TRUE(handler.receiveBytes(buffer, 7, &length));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], '\0');
}

// Up to the limit a line comes out whole however many receives it takes; one byte more
// ends the connection instead of growing without end.
TEST_F(SocketTest, LinesUpToTheLimitComeOutWholeAndLongerOnesEndTheConnection)
{
    defaults().setInteger(3 * 1024 * 1024, PDDefaults::MaximumLineLength);
    // The line has 3145728 letters and two bytes of line end, 3145730 in all, and must still come
    // out whole under a limit of 3145728.
    const std::string line = std::string(3 * 1024 * 1024, 'x') + "\r\n";
    {
        LoopbackServer server([&](int client, int) { sendAll(client, line + "+OK\r\n"); });
        PDPortHandler handler(server.port(), "127.0.0.1");
        auto got = handler.nextString();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), line.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of three
        // megabytes.
        EXPECT_TRUE(*got == line);
        EXPECT_EQ(handler.nextString(), "+OK\r\n");
    }
    defaults().removeObjectForKey(PDDefaults::MaximumLineLength); // 1 MB
    {
        // These are 1048578 letters, two more than the default limit, before the line end comes.
        const std::string tooLong = std::string(1024 * 1024 + 2, 'x') + "\r\n";
        // The handler may close while the server is still sending; sendAll then gives up and the
        // drain ends at once.
        LoopbackServer server([&](int client, int) { sendAll(client, tooLong + "+OK\r\n"); drain(client); });
        PDPortHandler handler(server.port(), "127.0.0.1");
        EXPECT_FALSE(handler.nextString());
        EXPECT_EQ(handler.error(), "The server sent a line longer than 1048576 bytes.");
        EXPECT_FALSE(handler.isLoggedIn());
    }
}

// What the server sent behind its answer to STARTTLS must not pass for text that came
// through TLS.
TEST_F(SocketTest, StartTLSIsRefusedWhileTheServersLinesWait)
{
    // Both lines go out in one send, so they normally arrive together and the second is already
    // queued when TLS is asked for.
    LoopbackServer server([&](int client, int) { sendAll(client, "220 go ahead\r\n250 AUTH PLAIN\r\n"); drain(client); });
    PDPortHandler handler(server.port(), "127.0.0.1");
    ASSERT_EQ(handler.nextString(), "220 go ahead\r\n");
    EXPECT_FALSE(handler.startTLS());
    EXPECT_EQ(handler.error(), "The server sent more than its answer before the TLS handshake.");
    // The refusal also closes the connection, so the caller cannot go on in plain text by mistake.
    EXPECT_FALSE(handler.isLoggedIn());
}

// Counted bytes are read whatever they hold, past the line limit, and the lines after
// them come out as lines again; a connection that ends inside them is a failure.
TEST_F(SocketTest, CountedBytesComeOutExactly)
{
    // The literal has a NUL, a stretch of two megabytes beyond the default line limit and no line
    // end of its own, so neither a line end nor a NUL can mark where it stops; only the count
    // does.
    const std::string literal = std::string("a\0b\r\n", 5) + std::string(2 * 1024 * 1024, 'x') + "\r\nFrom x\r\nno line end";
    const std::string stream = "* 1 FETCH (RFC822 {" + std::to_string(literal.size()) + "}\r\n" + literal + ")\r\nA1 OK\r\n";
    {
        LoopbackServer server([&](int client, int) { sendAll(client, stream); drain(client); });
        PDPortHandler handler(server.port(), "127.0.0.1");
        ASSERT_TRUE(handler.nextString());
        // Reading the first line may already have received the start of the literal. Those bytes
        // must be taken from the queue before more are read from the socket.
        auto bytes = handler.nextBytes(literal.size());
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(*bytes == literal);
        EXPECT_EQ(handler.nextString(), ")\r\n");
        EXPECT_EQ(handler.nextString(), "A1 OK\r\n");
    }
    {
        // The first line still promises the full length, but the server sends half the stream and
        // closes. The result is empty rather than a short piece.
        LoopbackServer server([&](int client, int) { sendAll(client, stream.substr(0, stream.size() / 2)); });
        PDPortHandler handler(server.port(), "127.0.0.1");
        ASSERT_TRUE(handler.nextString());
        EXPECT_FALSE(handler.nextBytes(literal.size()));
        EXPECT_EQ(handler.error(), "Connection closed by the server.");
    }
}

TEST_F(SocketTest, ChangingThePortClosesAndTheNextSendReopens)
{
    // Both places exist before the server starts, so its thread only fills them and the vector
    // never moves.
    std::vector<std::string> heard(2);
    {
        LoopbackServer server(
            [&](int client, int index) { heard[index] = readUntil(client, "\n"); }, 2);
        PDPortHandler handler(server.port(), "127.0.0.1");
        ASSERT_TRUE(handler.sendString("FIRST\n"));
        // The number is the same as before, yet setting it closes the connection. The next send
        // opens a new one, which is the second that the server waits for.
        handler.setPort(server.port());
        EXPECT_FALSE(handler.isLoggedIn());
        ASSERT_TRUE(handler.sendString("SECOND\n"));
        EXPECT_TRUE(handler.isLoggedIn());
    } // the server has served both connections
    EXPECT_EQ(heard[0], "FIRST\n");
    EXPECT_EQ(heard[1], "SECOND\n");
}

TEST_F(SocketTest, EachEnumeratorHasItsOwnQueue)
{
    LoopbackServer server([](int client, int) {
        sendAll(client, "greeting\r\n");
        readUntil(client, "\n");
        sendAll(client, "reply\r\n");
    });
    PDPortHandler handler(server.port(), "127.0.0.1");
    auto fresh = handler.objectEnumerator();
    // No openPort call comes before this: asking the enumerator for a line opens the connection.
    EXPECT_EQ(fresh->nextObject(), "greeting\r\n");
    handler.sendString("NEXT\n");
    std::size_t length = 0;
    // The length comes back separately, so the line can be taken whole without relying on a
    // closing NUL.
    const char* reply = fresh->nextStringWithLength(&length);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(std::string(reply, length), "reply\r\n");
}

TEST_F(SocketTest, LingerTimeIsAppliedToTheSocket)
{
    LoopbackServer server([](int client, int) { drain(client); });
    PDPortHandler handler(server.port(), "127.0.0.1");
    // The value can be asked for before there is a socket, and it comes from the defaults; after
    // opening, the same number must hold.
    EXPECT_EQ(handler.lingerTime(), 3); // the registered default, before connecting
    ASSERT_TRUE(handler.openPort());
    EXPECT_EQ(handler.lingerTime(), 3);
    handler.setLingerTime(7);
    EXPECT_EQ(handler.lingerTime(), 7);
    // Zero is a real setting and must not be taken for "not set", which would bring back the
    // default of 3.
    handler.setLingerTime(0);
    EXPECT_EQ(handler.lingerTime(), 0);
}

TEST_F(SocketTest, SendsWithoutWaitingForAcknowledgements)
{
    // A command or a message's last segment must not wait for the server's delayed ACK.
    LoopbackServer server([](int client, int) { drain(client); }, 2);
    PDPortHandler handler(server.port(), "127.0.0.1");
    // Each opening makes a new socket, and its options start from the system's defaults, so the
    // handler has to set this one each time. The server accepts two connections to match.
    for (int round = 0; round < 2; ++round) { // also after reopening
        ASSERT_TRUE(handler.openPort()) << handler.error();
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        // The question goes to the system through the handler's descriptor, so it shows what the
        // socket really has.
        ASSERT_EQ(::getsockopt(handler.socketDescriptor(), IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
        EXPECT_NE(noDelay, 0) << "round " << round;
        handler.closePort();
    }
}

TEST_F(SocketTest, TransactionLogHoldsTheDialogueWithSecretsMasked)
{
    testsupport::ScratchHome home;
    const std::string log = home.path() + "/Pellwin.log";
    PDTransactionLog::setPath(log);
    // The first round runs with the log off and must not create the file, so what is read at the
    // end comes from the second round alone.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        PDTransactionLog::setEnabled(on);
        LoopbackServer server([](int client, int) {
            sendAll(client, "+OK hi\r\n");
            // The script ends once the password line has arrived; a client that closed earlier
            // would end it too.
            readUntil(client, "secret\r\n");
        });
        PDPortHandler handler(server.port(), "127.0.0.1");
        EXPECT_EQ(handler.nextString(), "+OK hi\r\n");
        handler.sendData("RAW\r\n"); // raw data is never logged
        handler.sendString("PASS secret\r\n");
        handler.closePort();
        if (!on) {
            EXPECT_FALSE(PDSystem::fileExists(log));
        }
    }
    // Switch and path are static and would otherwise stay on for later tests, with a path in a
    // directory made for this one.
    PDTransactionLog::setEnabled(false);
    PDTransactionLog::setPath("");
    // The server's line is logged as received, the password is replaced by eight asterisks
    // whatever its length here, and the raw data does not appear.
    EXPECT_EQ(testsupport::readFile(log), "+OK hi\r\nPASS ********\r\n");
}

} // namespace
