#include "foundation/PDSocketTransport.h"

#include "foundation/PDLocalizedString.h"
#include "foundation/PDTLSSession.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

PDSocketTransport::PDSocketTransport() = default;

PDSocketTransport::~PDSocketTransport()
{
    close();
}

bool PDSocketTransport::connect(const std::string& host, int port, bool numericHost)
{
    close();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
    const std::string service = std::to_string(port);
    addrinfo* addresses = nullptr;
    int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (status != 0 && !numericHost)
        status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (status != 0) {
        setError(PDLocalizedString("Couldn't find host in lookup."));
        return false;
    }

    int lastError = ECONNREFUSED;
    for (addrinfo* a = addresses; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            descriptor_ = fd;
            break;
        }
        lastError = errno;
        ::close(fd);
    }
    ::freeaddrinfo(addresses);
    if (descriptor_ < 0) {
        setError(std::strerror(lastError));
        return false;
    }
    const int noDelay = 1;
    ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return true;
}

void PDSocketTransport::close()
{
    if (tls_) {
        tls_->shutdown();
        tls_.reset();
    }
    if (descriptor_ >= 0)
        ::close(descriptor_);
    descriptor_ = -1;
}

PDTransport::Wait PDSocketTransport::waitForData(long microseconds)
{
    if (tls_ && tls_->hasBufferedData())
        return Wait::Readable;
    pollfd p{descriptor_, POLLIN, 0};
    timespec span{microseconds / 1000000, (microseconds % 1000000) * 1000};
    const int ready = ::ppoll(&p, 1, &span, nullptr);
    if (ready > 0 && (p.revents & POLLNVAL)) {
        setError(std::strerror(EBADF));
        return Wait::Failed;
    }
    if (ready > 0)
        return Wait::Readable; // readable, closed by the peer, or failed: receive tells which
    if (ready < 0 && errno != EINTR) {
        setError(std::strerror(errno));
        return Wait::Failed;
    }
    return Wait::TimedOut;
}

long PDSocketTransport::receive(char* buffer, std::size_t length)
{
    if (tls_) {
        std::string error;
        long n = tls_->receive(buffer, length, &error);
        if (n == -1)
            setError(error);
        return n;
    }
    ssize_t n;
    do {
        n = ::recv(descriptor_, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setError(std::strerror(errno));
        return -1;
    }
    return static_cast<long>(n);
}

bool PDSocketTransport::send(std::string_view bytes)
{
    if (tls_) {
        std::string error;
        if (!tls_->send(bytes, sendTimeout_, &error)) {
            setError(error);
            return false;
        }
        return true;
    }
    // Every byte goes out: a short send is continued. No SIGPIPE when the peer is gone.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(descriptor_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setError(std::strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool PDSocketTransport::startTLS(const std::string& serverName, long timeoutMicroseconds)
{
    if (descriptor_ < 0 || tls_) {
        setError(PDLocalizedString("The connection cannot be encrypted now."));
        return false;
    }
    std::string error;
    tls_ = PDTLSSession::handshake(descriptor_, serverName, timeoutMicroseconds, &error);
    if (!tls_) {
        setError(error);
        close();
        return false;
    }
    return true;
}

bool PDSocketTransport::isLoopback() const
{
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    if (descriptor_ < 0 || ::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&peer), &size) != 0)
        return false;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

void PDSocketTransport::setLinger(int seconds)
{
    if (descriptor_ < 0)
        return;
    linger option{};
    option.l_onoff = seconds > 0 ? 1 : 0;
    option.l_linger = std::max(seconds, 0);
    ::setsockopt(descriptor_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}
