/*
 * Runs the client side of TLS over a socket that the caller has already connected. A handshake
 * builds an OpenSSL context and session, sets up the certificate checks, makes the socket
 * non-blocking and drives the connection until it is up or the deadline passes; only then does a
 * session object exist. Reads report at once that nothing has arrived, while writes wait on the
 * socket until their own deadline. OpenSSL's error queue is shared by all sessions of a thread, so
 * it is emptied before reads and writes, and each failure is turned into text at once.
 */
#include "foundation/PDTLSSession.h"

#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool isAddress(const std::string& name)
{
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, name.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

// Why the chain was refused, in the words a user can act on.
std::string verificationReason(long result)
{
    // Each text completes the sentence "The server's certificate was refused: ...", so it starts
    // with "it" and has no full stop. Codes not listed here fall back to OpenSSL's own wording,
    // which is not localized.
    switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        return PDLocalizedString("it is not signed by a known authority");
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return PDLocalizedString("it has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return PDLocalizedString("it is not valid yet");
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return PDLocalizedString("it is for another host name");
    default:
        return X509_verify_cert_error_string(result);
    }
}

// OpenSSL's reason for the last failure, emptying its error queue.
std::string libraryReason()
{
    // Takes the earliest entry of the queue, closest to the cause. An empty result means that
    // OpenSSL queued nothing; the callers rely on that to tell a closed connection or a plain
    // socket error from a protocol error.
    unsigned long code = ERR_get_error();
    std::string reason;
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        reason = text ? text : PDFormat("error %lu", code);
    }
    ERR_clear_error();
    return reason;
}

// Waits until fd is ready for what OpenSSL asked (SSL_ERROR_WANT_READ or _WRITE), at
// most until the deadline; false when the time ran out or the poll failed.
bool awaitSocket(int fd, int wanted, Clock::time_point deadline)
{
    for (;;) {
        // Worked out again on each turn, so a poll interrupted by a signal does not extend the
        // wait. Whole milliseconds are counted: with 0.9 ms left this is 0 and the wait ends.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, static_cast<short>(wanted == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        // The cap of 1,000,000 ms keeps the value within poll's int; a longer wait takes further
        // turns of the loop. A hang-up or socket error also counts as ready, and the next OpenSSL
        // call then reports it.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000 * 1000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// A negative time-out counts as zero: the operation is still tried once, but fails as soon as it
// would have to wait.
Clock::time_point deadlineAfter(long microseconds)
{
    return Clock::now() + std::chrono::microseconds(std::max(0L, microseconds));
}

} // namespace

// Members are destroyed in reverse order, the session before its context. The descriptor is only
// borrowed: SSL_set_fd leaves closing it to the caller, who must keep it open as long as the
// session is used.
struct PDTLSSession::State {
    std::unique_ptr<SSL_CTX, ContextFree> context;
    std::unique_ptr<SSL, SessionFree> ssl;
    int fd = -1;
};

PDTLSSession::PDTLSSession(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because State is complete only in this file, and unique_ptr needs the complete type
// to delete it.
PDTLSSession::~PDTLSSession() = default;

std::unique_ptr<PDTLSSession> PDTLSSession::handshake(int fd, const std::string& serverName,
                                                      long timeoutMicroseconds, std::string* error)
{
    ERR_clear_error();
    auto state = std::make_unique<State>();
    state->fd = fd;
    // A context per connection: it reads the trusted authorities as they are now.
    state->context.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX* context = state->context.get();
    if (!context || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
        *error = PDFormat("%@ (%@)", PDLocalizedString("Unable to set up TLS"), libraryReason());
        return nullptr;
    }
    // With SSL_VERIFY_PEER and no callback, a chain that fails verification ends the handshake
    // itself; without it a client would connect all the same and only record the result.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // A server that closes the socket without a TLS close message is treated as having closed
    // normally, so receive returns 0 rather than an error.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Whole socket reads rather than a record header and then its body.
    SSL_CTX_set_read_ahead(context, 1);
    // A TLS record carries at most 16 KB of plaintext, so one read of the socket can bring in
    // several records. They then wait inside OpenSSL, where poll on the descriptor cannot see
    // them; hasBufferedData can.
    SSL_CTX_set_default_read_buffer_len(context, 64 * 1024);
    if (SSL_CTX_set_default_verify_paths(context) != 1)
        ERR_clear_error(); // no authorities found: every chain is then refused below

    state->ssl.reset(SSL_new(context));
    SSL* ssl = state->ssl.get();
    bool named = ssl && SSL_set_fd(ssl, fd) == 1;
    if (named) {
        // SNI carries host names only, so for an address no name is sent and the certificate's IP
        // entries are compared instead. These checks must be set before SSL_connect, which applies
        // them while it verifies the chain.
        if (isAddress(serverName)) {
            named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1;
        } else {
            // A certificate for "*.example.org" still matches, one for "w*.example.org" does not.
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            named = SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                    SSL_set1_host(ssl, serverName.c_str()) == 1;
        }
    }
    if (!named) {
        *error = PDFormat("%@ (%@)", PDLocalizedString("Unable to set up TLS"), libraryReason());
        return nullptr;
    }

    // On a blocking socket SSL_connect could wait past the deadline. The other flags are kept, and
    // O_NONBLOCK stays set afterwards, even when the handshake fails.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        *error = std::strerror(errno);
        return nullptr;
    }

    // One deadline for the whole handshake, however many round trips it takes.
    const auto deadline = deadlineAfter(timeoutMicroseconds);
    for (;;) {
        // Cleared so that a non-zero errno below comes from this attempt and not from an earlier
        // call.
        errno = 0;
        int rc = SSL_connect(ssl);
        if (rc == 1)
            break;
        int failure = SSL_get_error(ssl, rc);
        if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
            if (awaitSocket(fd, failure, deadline))
                continue;
            *error = PDFormat("%@ (%@)", PDLocalizedString("Connection timed out."),
                              PDLocalizedString("during the TLS handshake"));
            return nullptr;
        }
        // Looked at before the library's reason, since a refused certificate also queues a general
        // OpenSSL error that says less. The result stays X509_V_OK when the handshake failed for
        // another reason.
        long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            ERR_clear_error();
            *error = PDFormat(PDLocalizedString("The server's certificate was refused: %@."),
                              verificationReason(verified));
            return nullptr;
        }
        std::string reason = libraryReason();
        if (failure == SSL_ERROR_ZERO_RETURN || (failure == SSL_ERROR_SYSCALL && reason.empty()) ||
            reason == "unexpected eof while reading")
            *error = errno != 0 && errno != EPIPE && errno != ECONNRESET
                         ? PDFormat("%@ (%s)", PDLocalizedString("The TLS handshake failed"), std::strerror(errno))
                         : PDLocalizedString("The server closed the connection during the TLS handshake.");
        else if (reason == "wrong version number" || reason == "packet length too long" ||
                 reason == "record layer failure")
            *error = PDFormat(PDLocalizedString("The server does not speak TLS here (%@)."), reason);
        else
            *error = PDFormat("%@ (%@)", PDLocalizedString("The TLS handshake failed"),
                              reason.empty() ? std::string(std::strerror(errno)) : reason);
        return nullptr;
    }
    // The constructor is private, out of reach of make_unique.
    return std::unique_ptr<PDTLSSession>(new PDTLSSession(std::move(state)));
}

bool PDTLSSession::hasBufferedData() const
{
    return SSL_has_pending(state_->ssl.get()) == 1;
}

// Returns the number of bytes read, 0 when the server has ended the session, -1 with the error set
// on failure, and -2 when no complete data is there yet. It does not wait; the caller polls and
// tries again.
long PDTLSSession::receive(char* buffer, std::size_t length, std::string* error)
{
    ERR_clear_error();
    std::size_t received = 0;
    errno = 0;
    if (SSL_read_ex(state_->ssl.get(), buffer, length, &received) == 1)
        return static_cast<long>(received);
    int failure = SSL_get_error(state_->ssl.get(), 0);
    if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE)
        return -2; // PDTransport::kNothingYet
    if (failure == SSL_ERROR_ZERO_RETURN)
        return 0;
    std::string reason = libraryReason();
    // No queued reason and errno still 0 mean a bare end of file, which counts as a normal close.
    if (failure == SSL_ERROR_SYSCALL && reason.empty() && errno == 0)
        return 0;
    *error = PDFormat("%@ (%@)", PDLocalizedString("The TLS connection failed"),
                      reason.empty() ? std::string(std::strerror(errno)) : reason);
    return -1;
}

bool PDTLSSession::send(std::string_view bytes, long timeoutMicroseconds, std::string* error)
{
    // Covers the whole text, not each write. After a failure part of the text may already have
    // reached the server.
    const auto deadline = deadlineAfter(timeoutMicroseconds);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        std::size_t written = 0;
        errno = 0;
        // After a wait the same pointer and length are passed again, as OpenSSL requires for a
        // repeated write; done moves only on success.
        if (SSL_write_ex(state_->ssl.get(), bytes.data() + done, bytes.size() - done, &written) == 1) {
            done += written;
            continue;
        }
        int failure = SSL_get_error(state_->ssl.get(), 0);
        if ((failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) &&
            awaitSocket(state_->fd, failure, deadline))
            continue;
        // Reached with these codes only when awaitSocket gave up.
        if (failure == SSL_ERROR_WANT_READ || failure == SSL_ERROR_WANT_WRITE) {
            *error = PDLocalizedString("Connection timed out.");
            return false;
        }
        std::string reason = libraryReason();
        *error = PDFormat("%@ (%@)", PDLocalizedString("The TLS connection failed"),
                          reason.empty() ? std::string(std::strerror(errno ? errno : EPIPE)) : reason);
        return false;
    }
    return true;
}

std::string PDTLSSession::protocolVersion() const
{
    return SSL_get_version(state_->ssl.get());
}

void PDTLSSession::shutdown()
{
    // The result of SSL_shutdown is ignored, and whatever it queues is dropped so that the
    // thread's next OpenSSL call does not trip over it.
    ERR_clear_error();
    SSL_shutdown(state_->ssl.get());
    ERR_clear_error();
}
