// The byte stream under a PDPortHandler: a TCP connection (PDSocketTransport), TLS on one
// (after startTLS), or, in tests, a scripted exchange without a socket.
//
// Failures give false or -1 and leave a text in error().
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

class PDTransport {
public:
    enum class Wait { Readable, TimedOut, Failed };
    // What receive answers when a wait said readable but nothing for the reader came after
    // all (a TLS record that held no data): wait again.
    static constexpr long kNothingYet = -2;

    virtual ~PDTransport() = default;

    // Resolves the host (a numeric address without a lookup) and tries each address.
    virtual bool connect(const std::string& host, int port, bool numericHost) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Waits at most the given time for data to read.
    virtual Wait waitForData(long microseconds) = 0;
    // At most length bytes: their count, 0 when the server closed the stream, -1 on
    // failure, or kNothingYet.
    virtual long receive(char* buffer, std::size_t length) = 0;
    // Every byte, or false.
    virtual bool send(std::string_view bytes) = 0;

    // Encrypts the stream from here on, verifying that the server holds a certificate
    // for serverName from an authority this machine trusts. The handshake may take at
    // most the given time. Afterwards the stream is still open only when it succeeded.
    virtual bool startTLS(const std::string& serverName, long timeoutMicroseconds) = 0;
    virtual bool isEncrypted() const = 0;
    // Whether the server is this machine (a loopback address).
    virtual bool isLoopback() const = 0;

    // How long a send may wait for the server to take its bytes.
    virtual void setSendTimeout(long /*microseconds*/) {}

    // The socket, or -1 for a stream without one.
    virtual int descriptor() const { return -1; }

    const std::string& error() const { return error_; }
    void setError(std::string text) { error_ = std::move(text); }

private:
    std::string error_;
};
