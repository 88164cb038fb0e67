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
// Sockets are set to TCP_NODELAY: each send is a whole command or text, so nothing gains
// from being held back for the peer's acknowledgement.
//
// A connection belongs to one thread at a time. When PDTransactionLog is on, every string
// sent and every byte received goes to it, secrets masked.
#pragma once

#include "foundation/PDFormat.h"
#include "foundation/PDTransactionLog.h"

#include <cstddef>
#include <deque>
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

    // Queues the complete lines of one chunk and keeps its unfinished tail.
    void parseCString(std::string_view chunk);

private:
    bool fill();

    PDPortHandler* nonretainedPortHandler_;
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
    int socketDescriptor() const { return socketDescriptor_; }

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

private:
    bool sendBytes(const std::string& bytes);
    void setSystemError(int error);
    void applyLinger();

    int port_ = 0;
    std::string hostname_;
    std::string errorMessage_;
    int socketDescriptor_ = -1;
    bool loggedIn_ = false;
    int hostnameType_ = 0;
    int lingerTime_ = 0;
    PDTransactionLog::MaskState transcript_;
    std::shared_ptr<PDPortHandlerEnumerator> enumerator_;
};
