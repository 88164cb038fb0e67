// One client TCP connection to a mail server: whole strings written, text read back line
// by line, with a bounded wait for the server's replies.
//
// Failures give a false or empty result and leave a text in error(). A read waits for
// data in at most TimeoutRetries + 1 polls of TimeoutMilliseconds microseconds each (both
// user defaults, read at every wait) and then fails with "Connection timed out.", the
// connection left open. Lines end only at a line feed and are handed out with it (a
// carriage return before it stays in the line). The bytes of a line are kept exactly,
// NUL bytes included.
//
// The bytes travel through a PDTransport: a TCP connection, encrypted with TLS from the
// first byte when the security is TLS, or from startTLS on when the protocol upgrades it
// (STARTTLS). A line longer than MaximumLineLength bytes (a user default, 1 MB) ends the
// connection with an error, so a server cannot make a line grow without end.
//
// A connection belongs to one thread at a time. When PDTransactionLog is on, every string
// sent and every byte received goes to it, secrets masked.
#pragma once

#include "foundation/PDConnectionSecurity.h"
#include "foundation/PDFormat.h"
#include "foundation/PDTransactionLog.h"
#include "foundation/PDTransport.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class PDPortHandler;

// Splits the byte stream of a connection into lines. Each enumerator has its own queue:
// lines buffered by one are never seen by another.
class PDPortHandlerEnumerator {
public:
    // The connection is not owned and must outlive the enumerator; null raises
    // NSInternalInconsistencyException.
    explicit PDPortHandlerEnumerator(PDPortHandler* portHandler);

    // The next line, line feed included; nothing when the read failed or the server
    // closed the connection before a line was complete (the connection's error() says
    // which).
    std::optional<std::string> nextObject();
    std::optional<std::string> nextString() { return nextObject(); }
    // The same line as bytes that stay valid until the next request; null when none.
    const char* nextStringWithLength(std::size_t* length);

    // Exactly count bytes of the stream, whatever they hold (an IMAP literal: NUL bytes,
    // lines of any length), handed to sink piece by piece as they arrive; what was already
    // split into lines is taken first. False when the read failed or the server closed the
    // connection first (the connection's error() says which).
    bool nextBytes(std::size_t count, const std::function<void(std::string_view)>& sink);

    // Queues the complete lines of one chunk and keeps its unfinished tail.
    void parseCString(std::string_view chunk);
    // Nothing queued and no unfinished line.
    bool isEmpty() const { return queue_.empty() && partialString_.empty(); }

private:
    bool fill();

    PDPortHandler* nonretainedPortHandler_;
    std::size_t maximumLineLength_;
    bool lineTooLong_ = false;
    std::unique_ptr<char[]> buffer_;
    std::deque<std::string> queue_;
    std::string partialString_;
    std::string lastReturnedString_;
};

class PDPortHandler {
public:
    PDPortHandler() : PDPortHandler(0, "") {}
    PDPortHandler(int port, const std::string& host);
    ~PDPortHandler();
    PDPortHandler(const PDPortHandler&) = delete;
    PDPortHandler& operator=(const PDPortHandler&) = delete;

    // Characters that mark a host name as a numeric address: digits and ".".
    static std::string numericIPCharacterSet();
    static void setNumericIPCharacterSet(const std::string& characters);

    // Both close an open connection first. The host is stored in lower case.
    void setHost(const std::string& host);
    const std::string& host() const { return hostname_; }
    void setPort(int port);
    int port() const { return port_; }
    // 1 when the host name is made only of numeric-address characters, else 0.
    int hostnameType() const { return hostnameType_; }
    int socketDescriptor() const { return transport_ ? transport_->descriptor() : -1; }

    // TLS: encrypted from the first byte on the next openPort. STARTTLS and None open in
    // plain text; STARTTLS is the protocol's to ask for, then startTLS.
    void setSecurity(PDConnectionSecurity security) { security_ = security; }
    PDConnectionSecurity security() const { return security_; }
    // Encrypts the open connection from here on (after the server agreed to STARTTLS).
    // Refused while the server's lines are still waiting to be read: what it sent before
    // the handshake must not pass for encrypted text. On failure the connection is closed.
    bool startTLS();
    bool isEncrypted() const { return transport_ && transport_->isEncrypted(); }
    // Whether the server is this machine.
    bool isLoopback() const { return transport_ && transport_->isLoopback(); }

    // Where the next openPort gets its transport (tests give a scripted one); empty: TCP.
    using TransportFactory = std::function<std::unique_ptr<PDTransport>()>;
    void setTransportFactory(TransportFactory factory) { transportFactory_ = std::move(factory); }

    bool openPort(int port, const std::string& host);
    // Resolves the host (a numeric address without a lookup) and tries each of its
    // addresses, IPv6 and IPv4, until one connects.
    bool openPort();
    bool isLoggedIn() const { return loggedIn_; }
    PDPortHandler& closePort();

    // Waits for data and reads at most length bytes; a NUL is written after them, so the
    // buffer must hold length + 1 bytes. The server closing the connection is a success
    // with 0 bytes.
    bool receiveBytes(char* buffer, std::size_t length, std::size_t* receivedLength = nullptr);
    // One read of at most 4096 bytes.
    std::optional<std::string> receiveString();
    std::optional<std::string> receiveData() { return receiveString(); }

    // No line ending is added. Opens the connection first when needed.
    bool sendString(const std::string& text);
    template <typename... Args>
    bool sendStringWithFormat(std::string_view format, const Args&... args)
    {
        return sendString(PDFormat(format, args...));
    }
    // Raw bytes; not logged.
    bool sendData(const std::string& bytes);

    // The next line from the connection's own enumerator, line feed included.
    std::optional<std::string> nextString();
    // Exactly count bytes from the connection's own enumerator (see
    // PDPortHandlerEnumerator::nextBytes), in pieces or whole.
    bool nextBytes(std::size_t count, const std::function<void(std::string_view)>& sink);
    std::optional<std::string> nextBytes(std::size_t count);
    std::unique_ptr<PDPortHandlerEnumerator> objectEnumerator();
    // Drops the connection's own enumerator with every line buffered in it.
    void flush();

    const std::string& error() const { return errorMessage_; }
    template <typename... Args>
    void setError(std::string_view format, const Args&... args)
    {
        errorMessage_ = PDFormat(format, args...);
    }

    int lingerTime() const;
    void setLingerTime(int seconds);

    // TimeoutMilliseconds x (TimeoutRetries + 1): how long one read may wait, and a TLS
    // handshake too.
    static long readTimeoutMicroseconds();

private:
    bool sendBytes(const std::string& bytes);
    void applyLinger();
    bool failTransport();

    int port_ = 0;
    std::string hostname_;
    std::string errorMessage_;
    std::unique_ptr<PDTransport> transport_;
    TransportFactory transportFactory_;
    PDConnectionSecurity security_ = PDConnectionSecurity::None;
    bool loggedIn_ = false;
    int hostnameType_ = 0;
    int lingerTime_ = 0;
    PDTransactionLog::MaskState transcript_;
    std::shared_ptr<PDPortHandlerEnumerator> enumerator_;
};
