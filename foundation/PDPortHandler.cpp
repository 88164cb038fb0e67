#include "foundation/PDPortHandler.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kChunkSize = 4096;
// What the line reader takes in one receive: a whole message of ordinary size, so a long
// reply costs few receives and polls.
constexpr std::size_t kLineChunkSize = 65536;

// Class-wide state, set up when the class is first used.
struct ClassState {
    std::mutex mutex;
    std::string numericCharacters = "0123456789.";
};

ClassState& classState()
{
    static ClassState* state = [] {
        PDUserDefaults::standardUserDefaults().registerDefaults(
            {{PDDefaults::TimeoutMilliseconds, PDPlist("10000")},
             {PDDefaults::TimeoutRetries, PDPlist("30000")},
             {PDDefaults::LingerTime, PDPlist("3")}});
        return new ClassState;
    }();
    return *state;
}

long defaultInteger(const char* key)
{
    classState();
    return PDUserDefaults::standardUserDefaults().integerForKey(key);
}

} // namespace

// ---- PDPortHandlerEnumerator

PDPortHandlerEnumerator::PDPortHandlerEnumerator(PDPortHandler* portHandler)
    : nonretainedPortHandler_(portHandler)
{
    PD_ASSERT(portHandler);
}

void PDPortHandlerEnumerator::parseCString(std::string_view chunk)
{
    std::size_t start = 0;
    while (start < chunk.size()) {
        const std::size_t lineFeed = chunk.find('\n', start);
        if (lineFeed == std::string_view::npos) {
            partialString_.append(chunk.substr(start));
            return;
        }
        partialString_.append(chunk.substr(start, lineFeed + 1 - start));
        queue_.push_back(std::move(partialString_));
        partialString_.clear();
        start = lineFeed + 1;
    }
}

bool PDPortHandlerEnumerator::fill()
{
    while (queue_.empty()) {
        if (!buffer_)
            buffer_ = std::make_unique<char[]>(kLineChunkSize + 1);
        char* buffer = buffer_.get();
        std::size_t received = 0;
        if (!nonretainedPortHandler_->receiveBytes(buffer, kLineChunkSize, &received))
            return false;
        if (received == 0) {
            // The server closed the connection; what is pending can never be completed.
            nonretainedPortHandler_->setError(
                "%@", PDLocalizedString("Connection closed by the server."));
            return false;
        }
        parseCString(std::string_view(buffer, received));
    }
    return true;
}

std::optional<std::string> PDPortHandlerEnumerator::nextObject()
{
    // Handed over whole: the line is not kept for nextStringWithLength.
    lastReturnedString_.clear();
    if (!fill())
        return std::nullopt;
    std::optional<std::string> line(std::move(queue_.front()));
    queue_.pop_front();
    return line;
}

const char* PDPortHandlerEnumerator::nextStringWithLength(std::size_t* length)
{
    lastReturnedString_.clear();
    if (!fill())
        return nullptr;
    lastReturnedString_ = std::move(queue_.front());
    queue_.pop_front();
    if (length)
        *length = lastReturnedString_.size();
    return lastReturnedString_.c_str();
}

// ---- PDPortHandler

PDPortHandler::PDPortHandler(int port, const std::string& host) : port_(port)
{
    long linger = defaultInteger(PDDefaults::LingerTime);
    lingerTime_ = static_cast<int>(std::clamp(linger, 0L, 65535L));
    setHost(host);
}

PDPortHandler::~PDPortHandler()
{
    closePort();
}

std::string PDPortHandler::numericIPCharacterSet()
{
    ClassState& state = classState();
    std::lock_guard guard(state.mutex);
    return state.numericCharacters;
}

void PDPortHandler::setNumericIPCharacterSet(const std::string& characters)
{
    ClassState& state = classState();
    std::lock_guard guard(state.mutex);
    state.numericCharacters = characters;
}

void PDPortHandler::setHost(const std::string& host)
{
    if (loggedIn_)
        closePort();
    hostname_ = PDString::lowercaseString(host);
    const std::string numeric = numericIPCharacterSet();
    hostnameType_ = !hostname_.empty() &&
                            hostname_.find_first_not_of(numeric) == std::string::npos
                        ? 1
                        : 0;
}

void PDPortHandler::setPort(int port)
{
    if (loggedIn_)
        closePort();
    port_ = port;
}

bool PDPortHandler::openPort(int port, const std::string& host)
{
    setPort(port);
    setHost(host);
    return openPort();
}

void PDPortHandler::setSystemError(int error)
{
    setError("%s", std::strerror(error));
}

bool PDPortHandler::openPort()
{
    if (loggedIn_)
        closePort();
    if (hostname_.empty() || port_ < 0 || port_ > 65535)
        return false;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (hostnameType_ == 1 ? AI_NUMERICHOST : 0);
    const std::string service = std::to_string(port_);
    addrinfo* addresses = nullptr;
    int status = ::getaddrinfo(hostname_.c_str(), service.c_str(), &hints, &addresses);
    if (status != 0 && hostnameType_ != 1)
        status = ::getaddrinfo(hostname_.c_str(), service.c_str(), &hints, &addresses);
    if (status != 0) {
        setError("%@", PDLocalizedString("Couldn't find host in lookup."));
        closePort();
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
            socketDescriptor_ = fd;
            break;
        }
        lastError = errno;
        ::close(fd);
    }
    ::freeaddrinfo(addresses);

    if (socketDescriptor_ < 0) {
        setSystemError(lastError);
        closePort();
        return false;
    }
    loggedIn_ = true;
    applyLinger();
    // Every send is a whole command or a whole message text; holding its last segment
    // back for the acknowledgement of the one before only adds the peer's delayed ACK.
    const int noDelay = 1;
    ::setsockopt(socketDescriptor_, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return true;
}

PDPortHandler& PDPortHandler::closePort()
{
    if (socketDescriptor_ >= 0)
        ::close(socketDescriptor_);
    socketDescriptor_ = -1;
    loggedIn_ = false;
    flush();
    return *this;
}

bool PDPortHandler::receiveBytes(char* buffer, std::size_t length, std::size_t* receivedLength)
{
    PD_ASSERT(buffer);
    buffer[0] = '\0';
    if (receivedLength)
        *receivedLength = 0;
    if (!loggedIn_ && !openPort())
        return false;

    // Each poll waits one time-out at most, so data is read as soon as it arrives.
    long failedPolls = 0;
    for (;;) {
        const long wait = std::max(0L, defaultInteger(PDDefaults::TimeoutMilliseconds));
        pollfd p{socketDescriptor_, POLLIN, 0};
        timespec span{wait / 1000000, (wait % 1000000) * 1000};
        const int ready = ::ppoll(&p, 1, &span, nullptr);
        if (ready > 0 && (p.revents & POLLNVAL)) {
            setSystemError(EBADF);
            return false;
        }
        if (ready > 0)
            break; // readable, closed by the peer, or failed: recv tells which
        if (ready < 0 && errno != EINTR) {
            setSystemError(errno);
            return false;
        }
        ++failedPolls;
        if (failedPolls > defaultInteger(PDDefaults::TimeoutRetries)) {
            setError("%@", PDLocalizedString("Connection timed out."));
            return false;
        }
    }

    ssize_t n;
    do {
        n = ::recv(socketDescriptor_, buffer, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setSystemError(errno);
        closePort();
        return false;
    }
    buffer[n] = '\0';
    if (receivedLength)
        *receivedLength = static_cast<std::size_t>(n);
    if (n > 0)
        PDTransactionLog::logReceived(std::string_view(buffer, static_cast<std::size_t>(n)),
                                      transcript_);
    return true;
}

std::optional<std::string> PDPortHandler::receiveString()
{
    char buffer[kChunkSize + 1];
    std::size_t received = 0;
    if (!receiveBytes(buffer, kChunkSize, &received))
        return std::nullopt;
    return std::string(buffer, received);
}

bool PDPortHandler::sendString(const std::string& text)
{
    if (!loggedIn_ && !openPort())
        return false;
    PDTransactionLog::logSent(text, transcript_);
    return sendBytes(text);
}

bool PDPortHandler::sendData(const std::string& bytes)
{
    if (!loggedIn_ && !openPort())
        return false;
    return sendBytes(bytes);
}

bool PDPortHandler::sendBytes(const std::string& bytes)
{
    // Every byte goes out: a short send is continued. No SIGPIPE when the peer is gone.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(socketDescriptor_, bytes.data() + done, bytes.size() - done,
                           MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            setSystemError(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> PDPortHandler::nextString()
{
    if (!enumerator_)
        enumerator_ = std::make_shared<PDPortHandlerEnumerator>(this);
    // A failed receive closes the connection and drops enumerator_; keep it alive here.
    auto reader = enumerator_;
    return reader->nextObject();
}

std::unique_ptr<PDPortHandlerEnumerator> PDPortHandler::objectEnumerator()
{
    return std::make_unique<PDPortHandlerEnumerator>(this);
}

void PDPortHandler::flush()
{
    enumerator_.reset();
}

void PDPortHandler::applyLinger()
{
    if (socketDescriptor_ < 0)
        return;
    linger option{};
    option.l_onoff = lingerTime_ > 0 ? 1 : 0;
    option.l_linger = std::max(lingerTime_, 0);
    ::setsockopt(socketDescriptor_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

int PDPortHandler::lingerTime() const
{
    if (socketDescriptor_ < 0)
        return lingerTime_;
    linger option{};
    socklen_t size = sizeof option;
    if (::getsockopt(socketDescriptor_, SOL_SOCKET, SO_LINGER, &option, &size) != 0)
        return 0;
    return option.l_onoff ? option.l_linger : 0;
}

void PDPortHandler::setLingerTime(int seconds)
{
    lingerTime_ = std::max(seconds, 0);
    applyLinger();
}
