// A TCP connection to a server, IPv6 or IPv4, optionally encrypted with TLS once
// connected (PDTLSSession). Sockets are set to TCP_NODELAY: each send is a whole command
// or text, so nothing gains from being held back for the peer's acknowledgement.
#pragma once

#include "foundation/PDTransport.h"

#include <memory>

class PDTLSSession;

class PDSocketTransport : public PDTransport {
public:
    PDSocketTransport();
    ~PDSocketTransport() override;
    PDSocketTransport(const PDSocketTransport&) = delete;
    PDSocketTransport& operator=(const PDSocketTransport&) = delete;

    bool connect(const std::string& host, int port, bool numericHost) override;
    void close() override;
    bool isOpen() const override { return descriptor_ >= 0; }
    Wait waitForData(long microseconds) override;
    long receive(char* buffer, std::size_t length) override;
    bool send(std::string_view bytes) override;
    bool startTLS(const std::string& serverName, long timeoutMicroseconds) override;
    bool isEncrypted() const override { return tls_ != nullptr; }
    bool isLoopback() const override;
    int descriptor() const override { return descriptor_; }
    void setSendTimeout(long microseconds) override { sendTimeout_ = microseconds; }

    // The SO_LINGER time in seconds: on with n > 0, off otherwise.
    void setLinger(int seconds);

private:
    int descriptor_ = -1;
    long sendTimeout_ = 300L * 1000 * 1000;
    std::unique_ptr<PDTLSSession> tls_;
};
