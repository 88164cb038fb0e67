/*
 * Plays prepared dialogues against a mail client, in clear or over TLS, and records where the
 * client departs from them. A ServerScript only collects steps; the ScriptedServer runs them on
 * its own thread, one script per accepted connection and in order, with a Channel carrying the
 * bytes. The first failure ends the run and is kept for the test to read. mutex_ guards the
 * received lines, the failure and done_, while changed_ wakes both a test waiting for the end and
 * a scripted silence cut short by destruction.
 */
#include "support/ScriptedServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kSliceMillis = 50;

// What poll gives for fd within the limit, in slices so that stopping is seen quickly;
// 0 when the limit passed or the server is stopping.
short waitFor(int fd, short events, int limitMillis, const std::atomic<bool>& stopping)
{
    // Each pass counts as a full slice, even one that a signal cut short, so the limit is
    // approximate.
    for (int waited = 0; waited < limitMillis && !stopping; waited += kSliceMillis) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, kSliceMillis);
        // poll reports POLLHUP and POLLERR unasked, so callers must test for the bits they need.
        if (n > 0)
            return p.revents;
        if (n < 0 && errno != EINTR)
            return POLLERR;
    }
    return 0;
}

// Takes the oldest error in this thread's OpenSSL queue and drops the rest, so that a later call
// does not report a stale one. The fallback serves when the queue is empty, as when the peer
// simply closed.
std::string opensslReason(const char* fallback)
{
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return fallback;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

} // namespace

// One accepted connection, non-blocking, in clear until a handshake puts TLS on it. Every
// wait is one of waitFor's, with the server's limit.
class ScriptedServer::Channel {
public:
    Channel(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    ~Channel()
    {
        // SSL_free accepts null, which is the case for a connection that stayed in clear. It does
        // not close a descriptor given through SSL_set_fd, so that is closed separately, and
        // afterwards.
        SSL_free(ssl_);
        ::close(fd_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    bool tls() const { return ssl_ != nullptr; }

    // Appends what arrives next to buffer; false at end of stream, on an error, when the
    // limit passed or the server is stopping.
    bool read(std::string& buffer)
    {
        char chunk[4096];
        for (;;) {
            if (ssl_) {
                const int n = SSL_read(ssl_, chunk, sizeof chunk);
                if (n > 0) {
                    buffer.append(chunk, static_cast<size_t>(n));
                    return true;
                }
                // Either the wait succeeded and SSL_read is tried again, or the stream is over.
                // TLS records that carry no application data also lead here.
                if (!awaitOpenssl(n))
                    return false;
                continue;
            }
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n > 0) {
                buffer.append(chunk, static_cast<size_t>(n));
                return true;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN))
                return false;
            // A hang-up or error also goes back to recv, which delivers any data still queued
            // before it reports the end. EINTR skips the wait and retries at once.
            if (errno == EAGAIN && !(waitFor(fd_, POLLIN, kWaitLimitMillis, stopping_) & (POLLIN | POLLHUP | POLLERR)))
                return false;
        }
    }

    // Sends all of bytes, through TLS when it is on unless clear; "" or what went wrong.
    std::string write(const std::string& bytes, bool clear)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // With clear set, the bytes go straight to the socket even after a handshake, so the
            // client's TLS layer meets them as something that is not a proper record.
            if (ssl_ && !clear) {
                // After a wait the call is repeated with the same pointer and length, since sent
                // has not moved; OpenSSL requires that of a retried write.
                const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (n > 0)
                    sent += static_cast<size_t>(n);
                else if (!awaitOpenssl(n))
                    return "the client went away while the server was sending";
                continue;
            }
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                if (!(waitFor(fd_, POLLOUT, kWaitLimitMillis, stopping_) & POLLOUT))
                    return "the client stopped reading";
            } else if (n == 0 || errno != EINTR) {
                return "the client went away while the server was sending";
            }
        }
        return {};
    }

    // The server side of a handshake; "" or what went wrong.
    std::string handshake(const CertificatePaths& certificate)
    {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx)
            return opensslReason("SSL_CTX_new failed");
        // Clients that offer nothing newer than TLS 1.1 fail the handshake.
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        if (SSL_CTX_use_certificate_file(ctx, certificate.cert.c_str(), SSL_FILETYPE_PEM) != 1
            || SSL_CTX_use_PrivateKey_file(ctx, certificate.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            return "cannot load " + certificate.cert + ": " + opensslReason("?");
        }
        ssl_ = SSL_new(ctx);
        // SSL_new holds its own reference to the context, so releasing ours here leaves ssl_
        // usable and needs no cleanup later.
        SSL_CTX_free(ctx);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
            return opensslReason("SSL_new failed");
        // The socket is non-blocking, so SSL_accept returns early each time it needs more from the
        // client and is called again after the wait.
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1)
                return {};
            const int error = SSL_get_error(ssl_, r);
            // Sorted out here and not left to awaitOpenssl, which would clear the error queue
            // before opensslReason could read the cause.
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                return opensslReason("the client closed the connection");
            if (!awaitOpenssl(r))
                return "the client did not complete it in time";
        }
    }

    // Sends the TLS close_notify without waiting for the client's own, so that the client sees an
    // orderly end and not a truncated stream. In clear it does nothing.
    void closeNotify()
    {
        if (ssl_)
            SSL_shutdown(ssl_);
    }

private:
    // After an OpenSSL call returned r: waits for what it wants; false when it cannot go on.
    bool awaitOpenssl(int r)
    {
        const int error = SSL_get_error(ssl_, r);
        // OpenSSL may need to write during a read and the other way round, so the direction comes
        // from the error and not from the call that was made.
        short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
        if (!events) {
            ERR_clear_error();
            return false;
        }
        // A hang-up counts as ready too: the repeated OpenSSL call then finds out what happened.
        return waitFor(fd_, events, kWaitLimitMillis, stopping_) != 0;
    }

    int fd_;
    SSL* ssl_ = nullptr;
    // A reference to the server's flag, so a Channel must not outlive its server; serve() keeps
    // each one in a local scope.
    const std::atomic<bool>& stopping_;
};

// Like the other builder methods, it only records a step and returns the script for chaining;
// nothing is sent until runScript reaches it.
ServerScript& ServerScript::send(const std::string& line)
{
    steps_.push_back({Step::Send, line + "\r\n"});
    return *this;
}

// The count leaves out the line end: sendLong(3, 'x') sends "xxx" and CR LF, 5 bytes.
ServerScript& ServerScript::sendLong(size_t count, char fill)
{
    steps_.push_back({Step::Send, std::string(count, fill) + "\r\n"});
    return *this;
}

// Adds no line end, so a test can send part of a line or several lines at once.
ServerScript& ServerScript::sendRaw(const std::string& bytes)
{
    steps_.push_back({Step::Send, bytes});
    return *this;
}

// The client's next line must begin with prefix, compared without regard to case; an empty prefix
// takes any line.
ServerScript& ServerScript::expect(const std::string& prefix)
{
    steps_.push_back({Step::Expect, prefix});
    return *this;
}

// The connection stays open meanwhile, and whatever the client sends waits for a later step.
ServerScript& ServerScript::silence(int millis)
{
    steps_.push_back({Step::Silence, {}, millis});
    return *this;
}

// Ends the script at this point, without the TLS closing message that a script run to its end
// sends.
ServerScript& ServerScript::close()
{
    steps_.push_back({Step::Close, {}});
    return *this;
}

ServerScript& ServerScript::startTls(CertificateKind certificate)
{
    Step step{Step::StartTls, {}};
    step.certificate = certificate;
    steps_.push_back(step);
    return *this;
}

// Waits for the client's first TLS record, then drops the connection unanswered; steps after it
// are not run.
ServerScript& ServerScript::closeInHandshake()
{
    steps_.push_back({Step::CloseInHandshake, {}});
    return *this;
}

ServerScript& ServerScript::sendOutsideTls(const std::string& bytes)
{
    steps_.push_back({Step::SendOutsideTls, bytes});
    return *this;
}

ScriptedServer::ScriptedServer(ServerScript script)
    : ScriptedServer(std::vector<ServerScript>{std::move(script)})
{
}

ScriptedServer::ScriptedServer(std::vector<ServerScript> connections)
    : scripts_(std::move(connections))
{
    // Certificates are made here, where a failure can throw, not on the server's thread.
    for (const auto& script : scripts_)
        for (const auto& step : script.steps())
            if (step.kind == ServerScript::Step::StartTls)
                testCertificate(step.certificate);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("ScriptedServer: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose, and getsockname tells which port it was. The destructor does
    // not run for a constructor that throws, so the socket is closed by hand on failure.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(listenFd_, 8) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("ScriptedServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    {
        // The flag is atomic, yet it is set under the mutex: otherwise pause() could test it, miss
        // the notification and sleep out its full time.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The thread polls the listening socket until it ends, so the join comes before the close.
    thread_.join();
    ::close(listenFd_);
}

void ScriptedServer::serve()
{
    for (size_t i = 0; i < scripts_.size() && !stopping_; ++i) {
        // Every script needs a client within the limit, so a test that connects less often than it
        // has scripts gets a failure. The message counts from 1: the first script is i = 0.
        if (!(waitFor(listenFd_, POLLIN, kWaitLimitMillis, stopping_) & POLLIN)) {
            fail("no client connected for script " + std::to_string(i + 1));
            break;
        }
        // Non-blocking is asked for explicitly because Channel relies on EAGAIN, and on Linux an
        // accepted socket does not inherit that flag from the listening one.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            fail("accept failed");
            break;
        }
        bool ok;
        {
            // The inner scope closes the connection before the next accept and before done_ is
            // set, so a test that saw waitUntilDone succeed knows that the server's end is closed.
            Channel channel(fd, stopping_);
            ok = runScript(channel, scripts_[i]);
        }
        if (!ok)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on failure as well as on success, so waiting tests are released either way.
    done_ = true;
    changed_.notify_all();
}

// Returns true when the script was played as written, by its last step or by a closing one; false
// ends the whole run. buffer lives across the steps, so lines the client sent together are kept
// for later expectations.
bool ScriptedServer::runScript(Channel& channel, const ServerScript& script)
{
    std::string buffer;
    for (const auto& step : script.steps()) {
        switch (step.kind) {
        case ServerScript::Step::Send:
        case ServerScript::Step::SendOutsideTls: {
            const std::string why = channel.write(step.text, step.kind == ServerScript::Step::SendOutsideTls);
            if (!why.empty()) {
                fail(why);
                return false;
            }
            break;
        }
        case ServerScript::Step::Expect: {
            std::string line;
            if (!readLine(channel, buffer, &line)) {
                fail("expected a line beginning \"" + step.text + "\" but the client sent none");
                return false;
            }
            // The length is checked first, so a line shorter than the prefix fails. expect("USER")
            // accepts "user alice" but not "USE".
            if (line.size() < step.text.size() || ::strncasecmp(line.c_str(), step.text.c_str(), step.text.size()) != 0) {
                fail("expected a line beginning \"" + step.text + "\", got \"" + line + "\"");
                return false;
            }
            break;
        }
        case ServerScript::Step::Silence:
            // False here means that the server is being destroyed, so no failure is noted.
            if (!pause(step.millis))
                return false;
            break;
        case ServerScript::Step::Close:
            return true;
        case ServerScript::Step::StartTls: {
            // What came in clear before the handshake is not to be read as if it came inside.
            buffer.clear();
            const std::string why = channel.handshake(testCertificate(step.certificate));
            if (!why.empty()) {
                fail("the TLS handshake failed: " + why);
                return false;
            }
            break;
        }
        case ServerScript::Step::CloseInHandshake:
            return readClientHello(channel, buffer);
        }
    }
    // Reached only when no closing step ended the script.
    channel.closeNotify();
    return true;
}

bool ScriptedServer::readLine(Channel& channel, std::string& buffer, std::string* line)
{
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            *line = buffer.substr(0, end);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            buffer.erase(0, end + 1);
            // The lock covers just the append, not the wait for data, so received() does not block
            // on a slow client. The line is recorded before it is compared, so an unexpected one
            // shows up there too.
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(*line);
            return true;
        }
        if (!channel.read(buffer))
            return false;
    }
}

// A whole first record, which must be a TLS handshake record (type 22, version 3.x).
bool ScriptedServer::readClientHello(Channel& channel, std::string& buffer)
{
    constexpr size_t kHeader = 5;
    // Reads until buffer holds at least n bytes in total; bytes left over from earlier steps
    // count.
    auto have = [&](size_t n) {
        while (buffer.size() < n)
            if (!channel.read(buffer))
                return false;
        return true;
    };
    if (!have(kHeader)) {
        fail("expected a TLS ClientHello but the client sent none");
        return false;
    }
    if (buffer[0] != 0x16 || buffer[1] != 0x03) {
        fail("expected a TLS ClientHello, got \"" + buffer.substr(0, buffer.find('\n')) + "\"");
        return false;
    }
    // The length is big-endian: bytes 0x01 and 0xF4 give 256 + 244 = 500, so 505 bytes are needed
    // with the header. Without the casts, a signed char would turn 0xF4 into -12.
    const size_t length = static_cast<unsigned char>(buffer[3]) << 8 | static_cast<unsigned char>(buffer[4]);
    if (!have(kHeader + length)) {
        fail("the client's ClientHello was cut short");
        return false;
    }
    return true;
}

bool ScriptedServer::pause(int millis)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True when the full time passed, false when the server is stopping. wait_for gives up the
    // mutex while it sleeps, so the accessors keep working.
    return !changed_.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping_.load(); });
}

void ScriptedServer::fail(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the first failure is kept, as later ones tend to follow from it. Once stopping_ is set,
    // cut-off waits are part of the shutdown and do not count. The caller must not hold mutex_.
    if (failure_.empty() && !stopping_)
        failure_ = what;
}

bool ScriptedServer::waitUntilDone(int limitMillis)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // True says only that the run ended, possibly early; failure() tells whether it went as
    // scripted. False means that the limit passed first.
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMillis), [this] { return done_; });
}

std::vector<std::string> ScriptedServer::received() const
{
    // A copy made under the lock, so it can be taken while a script is still running.
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string ScriptedServer::failure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

} // namespace testsupport
