/*
 * Carries text and raw bytes between a caller and one server over a replaceable transport. Reads
 * go from the transport through receiveBytes to an enumerator, which cuts chunks into a queue of
 * whole lines plus an unfinished tail; nextBytes draws on that same store, so lines and counted
 * bytes can be mixed without losing the order of the stream. Sending and receiving open the
 * connection on demand, and closing it also drops the buffered input. Wait times, linger time and
 * line limit come from user defaults registered on first use. Host and port have to be set before
 * the first open, and changing either on an open connection closes it.
 */
#include "foundation/PDPortHandler.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDSocketTransport.h"
#include "foundation/PDException.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>

namespace {

// The chunk size of receiveString, whose buffer lives on the stack and is one byte larger for the
// closing NUL.
constexpr std::size_t kChunkSize = 4096;
// What the line reader takes in one receive: a whole message of ordinary size, so a long
// reply costs few receives and polls.
constexpr std::size_t kLineChunkSize = 65536;
constexpr long kDefaultMaximumLineLength = 1024 * 1024;

// Class-wide state, set up when the class is first used.
struct ClassState {
    // Guards numericCharacters, which can be replaced at run time while another thread reads it.
    std::mutex mutex;
    std::string numericCharacters = "0123456789.";
};

// The defaults this class registers, also used when the store was rebuilt after the
// registration and no longer holds them.
const std::pair<const char*, long> kRegistered[] = {
    {PDDefaults::TimeoutMilliseconds, 10000},
    {PDDefaults::TimeoutRetries, 30000},
    {PDDefaults::LingerTime, 3},
    {PDDefaults::MaximumLineLength, kDefaultMaximumLineLength},
};

// The static initializer runs once even when several threads arrive together, so the defaults are
// registered a single time. The object is never deleted and therefore stays usable while other
// static objects are being destroyed at exit.
ClassState& classState()
{
    static ClassState* state = [] {
        PDPlist::Dictionary registered;
        for (const auto& [key, value] : kRegistered)
            registered.emplace(key, PDPlist(std::to_string(value)));
        PDUserDefaults::standardUserDefaults().registerDefaults(registered);
        return new ClassState;
    }();
    return *state;
}

// Looks a number up in the store first and falls back to kRegistered when the key is absent. A key
// found in neither place goes through to integerForKey.
long defaultInteger(const char* key)
{
    // Called for its side effect: the registration has to happen before the first look-up.
    classState();
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // An explicit test for presence is needed because a stored 0 is a valid setting and must not
    // be replaced by the fallback.
    if (!defaults.objectForKey(key)) {
        for (const auto& [name, value] : kRegistered)
            if (std::string_view(name) == key)
                return value;
    }
    return defaults.integerForKey(key);
}

// Also when the store was rebuilt after the registration, or holds no usable number.
std::size_t maximumLineLength()
{
    const long length = defaultInteger(PDDefaults::MaximumLineLength);
    return static_cast<std::size_t>(length > 0 ? length : kDefaultMaximumLineLength);
}

} // namespace

// ---- PDPortHandlerEnumerator

PDPortHandlerEnumerator::PDPortHandlerEnumerator(PDPortHandler* portHandler)
    : nonretainedPortHandler_(portHandler)
    , maximumLineLength_(maximumLineLength())
{
    PD_ASSERT(portHandler);
}

// Works on lengths, not on a terminating NUL. The chunks "a\r\nb" and "c\n" give the queue
// "a\r\n", "bc\n": the "b" waits in partialString_ until its line feed arrives. A line over the
// limit is merely flagged here; fill() acts on the flag.
void PDPortHandlerEnumerator::parseCString(std::string_view chunk)
{
    std::size_t start = 0;
    while (start < chunk.size()) {
        const std::size_t lineFeed = chunk.find('\n', start);
        if (lineFeed == std::string_view::npos) {
            partialString_.append(chunk.substr(start));
            // Room for the carriage return of a line end still to come.
            if (partialString_.size() > maximumLineLength_ + 1)
                lineTooLong_ = true;
            return;
        }
        // Appending to partialString_ joins the tail of earlier chunks with the end of the line;
        // for a line that lies whole in this chunk the tail is empty.
        partialString_.append(chunk.substr(start, lineFeed + 1 - start));
        // The line end does not count.
        const std::size_t end = partialString_.ends_with("\r\n") ? 2 : 1;
        // With a limit of 10, ten characters and "\r\n" make 12 bytes, less 2 is 10, and pass. An
        // unfinished tail may reach 11 bytes above, since the last one may turn out to be the
        // carriage return.
        if (partialString_.size() - end > maximumLineLength_)
            lineTooLong_ = true;
        queue_.push_back(std::move(partialString_));
        // A moved-from string has unspecified content, so it is cleared before the next line is
        // collected in it.
        partialString_.clear();
        start = lineFeed + 1;
    }
}

// Receives until at least one whole line is queued; a chunk without a line feed merely lengthens
// the tail and the loop goes round again. After true, queue_.front() exists, which nextObject and
// nextStringWithLength rely on. Lines already queued are served without touching the connection.
bool PDPortHandlerEnumerator::fill()
{
    while (queue_.empty()) {
        // Allocated at the first receive and then reused. The extra byte is for the NUL that
        // receiveBytes writes after the data.
        if (!buffer_)
            buffer_ = std::make_unique<char[]>(kLineChunkSize + 1);
        char* buffer = buffer_.get();
        std::size_t received = 0;
        if (!nonretainedPortHandler_->receiveBytes(buffer, kLineChunkSize, &received))
            return false;
        if (received == 0) {
            // The server closed the connection; what is pending can never be completed.
            nonretainedPortHandler_->closePort();
            nonretainedPortHandler_->setError(
                "%@", PDLocalizedString("Connection closed by the server."));
            return false;
        }
        parseCString(std::string_view(buffer, received));
        if (lineTooLong_) {
            // What follows could never be read in step with the dialogue again.
            queue_.clear();
            partialString_.clear();
            const std::string reason =
                PDFormat(PDLocalizedString("The server sent a line longer than %lu bytes."),
                         static_cast<unsigned long>(maximumLineLength_));
            nonretainedPortHandler_->closePort();
            nonretainedPortHandler_->setError("%@", reason);
            return false;
        }
    }
    return true;
}

// Takes bytes in stream order: queued lines, then the unfinished tail, then the connection. With
// "abc\n" queued, "de" as tail and a count of 5, sink gets "abc\n" and "d", and "e" stays as the
// start of the next line. A count of 0 succeeds without calling sink. After a failure sink may
// already have received part of the bytes.
bool PDPortHandlerEnumerator::nextBytes(std::size_t count, const std::function<void(std::string_view)>& sink)
{
    lastReturnedString_.clear();
    // Lowers count by what it hands over, so the loops below stop by themselves. The view given to
    // sink points into text and is invalid after the erase; sink has to copy what it wants to
    // keep.
    auto takeFrom = [&](std::string& text) {
        const std::size_t take = std::min(count, text.size());
        sink(std::string_view(text).substr(0, take));
        text.erase(0, take);
        count -= take;
    };
    while (count > 0 && !queue_.empty()) {
        takeFrom(queue_.front());
        // A line used up in part stays at the front, and its remainder is what the next line
        // request returns.
        if (queue_.front().empty())
            queue_.pop_front();
    }
    if (count > 0 && !partialString_.empty())
        takeFrom(partialString_);
    // If bytes are still wanted here, queue and tail are both empty, so new chunks can go straight
    // to sink without overtaking older data.
    while (count > 0) {
        if (!buffer_)
            buffer_ = std::make_unique<char[]>(kLineChunkSize + 1);
        std::size_t received = 0;
        if (!nonretainedPortHandler_->receiveBytes(buffer_.get(), kLineChunkSize, &received))
            return false;
        if (received == 0) {
            nonretainedPortHandler_->closePort();
            nonretainedPortHandler_->setError("%@", PDLocalizedString("Connection closed by the server."));
            return false;
        }
        std::string_view chunk(buffer_.get(), received);
        // A chunk may reach past the counted bytes. With 3 still wanted and "xyzOK\r\n" received,
        // sink gets "xyz" and "OK\r\n" is queued as a line.
        const std::size_t take = std::min(count, chunk.size());
        sink(chunk.substr(0, take));
        count -= take;
        // What follows the bytes is read as lines again.
        parseCString(chunk.substr(take));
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
    // The line moves into a member so that the returned pointer outlives this call. Each of
    // nextObject, nextBytes and this method clears that member first, which ends the pointer's
    // validity. On failure the caller's length is left unchanged.
    lastReturnedString_ = std::move(queue_.front());
    queue_.pop_front();
    if (length)
        *length = lastReturnedString_.size();
    return lastReturnedString_.c_str();
}

// ---- PDPortHandler

PDPortHandler::PDPortHandler(int port, const std::string& host) : port_(port)
{
    // Limits a configured value to 0 through 65535 before it is narrowed to int.
    long linger = defaultInteger(PDDefaults::LingerTime);
    lingerTime_ = static_cast<int>(std::clamp(linger, 0L, 65535L));
    // Goes through the setter so that the lower-case name and hostnameType_ are worked out
    // together.
    setHost(host);
}

PDPortHandler::~PDPortHandler()
{
    closePort();
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// set.
std::string PDPortHandler::numericIPCharacterSet()
{
    ClassState& state = classState();
    std::lock_guard guard(state.mutex);
    return state.numericCharacters;
}

// Affects hosts set from now on; a hostnameType_ already worked out by setHost is not revised.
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

// Stores the number unchecked; openPort refuses values outside 0 through 65535.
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

// The registered defaults give 10000 x 30001 = 300,010,000 microseconds, about five minutes.
// Negative settings count as 0.
long PDPortHandler::readTimeoutMicroseconds()
{
    const long wait = std::max(0L, defaultInteger(PDDefaults::TimeoutMilliseconds));
    const long retries = std::max(0L, defaultInteger(PDDefaults::TimeoutRetries));
    constexpr long kMost = 24L * 3600 * 1000 * 1000;
    // Divides instead of multiplying, so that huge settings cannot overflow the test itself.
    // Results above 24 hours are cut to 24 hours.
    if (wait != 0 && retries + 1 > kMost / wait)
        return kMost;
    return wait * (retries + 1);
}

// Shared exit for transport errors; it returns false so that callers can write "return
// failTransport()". The text has to be fetched first, because closePort destroys the transport
// that holds it.
bool PDPortHandler::failTransport()
{
    setError("%@", transport_ ? transport_->error() : std::string());
    const std::string reason = errorMessage_;
    closePort();
    errorMessage_ = reason;
    return false;
}

// Builds a new transport for each attempt, connects it and, for TLS, finishes the handshake before
// reporting success. A failure on the way passes through failTransport, which leaves the object
// closed and ready for another attempt.
bool PDPortHandler::openPort()
{
    if (loggedIn_)
        closePort();
    if (hostname_.empty() || port_ < 0 || port_ > 65535)
        return false;

    transport_ = transportFactory_ ? transportFactory_() : std::make_unique<PDSocketTransport>();
    // As long as a read may wait: the server has to take what it is sent.
    transport_->setSendTimeout(readTimeoutMicroseconds());
    if (!transport_->connect(hostname_, port_, hostnameType_ == 1))
        return failTransport();
    // Set before the handshake; if that fails, closePort inside failTransport sets it back to
    // false.
    loggedIn_ = true;
    applyLinger();
    if (security_ == PDConnectionSecurity::TLS && !transport_->startTLS(hostname_, readTimeoutMicroseconds()))
        return failTransport();
    return true;
}

// The enumerator must be empty at this point. If the reply line was read but further bytes came in
// the same chunk, they sit in its queue or tail, and the connection is closed instead of upgraded.
bool PDPortHandler::startTLS()
{
    if (!loggedIn_ || !transport_) {
        setError("%@", PDLocalizedString("The connection is not open."));
        return false;
    }
    if (enumerator_ && !enumerator_->isEmpty()) {
        closePort();
        setError("%@", PDLocalizedString("The server sent more than its answer before the TLS handshake."));
        return false;
    }
    flush();
    if (!transport_->startTLS(hostname_, readTimeoutMicroseconds()))
        return failTransport();
    return true;
}

// Can be called with nothing open, and again after a close. Because flush() releases enumerator_,
// a method of that enumerator that ends up here needs someone else to hold a reference; nextString
// and nextBytes do so with their local copy.
PDPortHandler& PDPortHandler::closePort()
{
    if (transport_)
        transport_->close();
    transport_.reset();
    loggedIn_ = false;
    flush();
    return *this;
}

// Polls until data arrives, the server closes, an error occurs or the retries are used up. It
// reads the transport directly, past any lines an enumerator has buffered.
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
        // Fetched again on each pass, so a changed setting takes effect during a wait.
        const long wait = std::max(0L, defaultInteger(PDDefaults::TimeoutMilliseconds));
        PDTransport::Wait ready = transport_->waitForData(wait);
        if (ready == PDTransport::Wait::Failed) {
            setError("%@", transport_->error());
            return false;
        }
        if (ready == PDTransport::Wait::Readable) {
            const long n = transport_->receive(buffer, length);
            if (n == -1)
                return failTransport();
            // Zero means the server closed the connection, and it is passed on as success with no
            // bytes; the enumerator turns it into an error. Values below -1 fall through and count
            // as an empty poll.
            if (n >= 0) {
                buffer[n] = '\0';
                if (receivedLength)
                    *receivedLength = static_cast<std::size_t>(n);
                if (n > 0)
                    PDTransactionLog::logReceived(std::string_view(buffer, static_cast<std::size_t>(n)),
                                                  transcript_);
                return true;
            }
            // A TLS record without data: wait again, as after an empty poll.
        }
        ++failedPolls;
        // With TimeoutRetries at 3, the fourth empty poll gives the time-out.
        if (failedPolls > defaultInteger(PDDefaults::TimeoutRetries)) {
            setError("%@", PDLocalizedString("Connection timed out."));
            return false;
        }
    }
}

// An empty string means that the server closed the connection, while no value means that the read
// failed.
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
    // Logged before the transport is tried, so the log also shows a string whose sending then
    // fails.
    PDTransactionLog::logSent(text, transcript_);
    return sendBytes(text);
}

bool PDPortHandler::sendData(const std::string& bytes)
{
    if (!loggedIn_ && !openPort())
        return false;
    return sendBytes(bytes);
}

// Needs an existing transport_; both callers make sure of that by opening the connection first.
bool PDPortHandler::sendBytes(const std::string& bytes)
{
    if (transport_->send(bytes))
        return true;
    setError("%@", transport_->error());
    return false;
}

// The enumerator is created on the first request and kept between calls, because one receive may
// bring several lines and the start of another.
std::optional<std::string> PDPortHandler::nextString()
{
    if (!enumerator_)
        enumerator_ = std::make_shared<PDPortHandlerEnumerator>(this);
    // A failed receive closes the connection and drops enumerator_; keep it alive here.
    auto reader = enumerator_;
    return reader->nextObject();
}

bool PDPortHandler::nextBytes(std::size_t count, const std::function<void(std::string_view)>& sink)
{
    if (!enumerator_)
        enumerator_ = std::make_shared<PDPortHandlerEnumerator>(this);
    auto reader = enumerator_;
    return reader->nextBytes(count, sink);
}

// Collects the pieces in memory. When the stream ends early, the part already collected is
// discarded with them.
std::optional<std::string> PDPortHandler::nextBytes(std::size_t count)
{
    std::string bytes;
    if (!nextBytes(count, [&](std::string_view piece) { bytes.append(piece); }))
        return std::nullopt;
    return bytes;
}

// The new enumerator reads from the same transport but has its own buffer, so whatever it receives
// is gone for nextString. Neither flush nor closePort empties it.
std::unique_ptr<PDPortHandlerEnumerator> PDPortHandler::objectEnumerator()
{
    return std::make_unique<PDPortHandlerEnumerator>(this);
}

// Received but unread input is lost. The next read creates a new enumerator, which also picks up
// the current MaximumLineLength.
void PDPortHandler::flush()
{
    enumerator_.reset();
}

void PDPortHandler::applyLinger()
{
    // The cast gives null when there is no transport or when it is of another kind; then nothing
    // is set, and lingerTime_ waits for the next open.
    if (auto* socket = dynamic_cast<PDSocketTransport*>(transport_.get()))
        socket->setLinger(lingerTime_);
}

// With an open socket the answer comes from the system and not from lingerTime_; a failed query or
// a switched-off option both read as 0.
int PDPortHandler::lingerTime() const
{
    const int fd = socketDescriptor();
    if (fd < 0)
        return lingerTime_;
    linger option{};
    socklen_t size = sizeof option;
    if (::getsockopt(fd, SOL_SOCKET, SO_LINGER, &option, &size) != 0)
        return 0;
    return option.l_onoff ? option.l_linger : 0;
}

// A negative value becomes 0. It is stored for later connections and applied at once to an open
// one.
void PDPortHandler::setLingerTime(int seconds)
{
    lingerTime_ = std::max(seconds, 0);
    applyLinger();
}
