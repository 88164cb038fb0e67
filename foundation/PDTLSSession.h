// TLS on a connected socket, through OpenSSL: TLS 1.2 at least, the server's name sent
// (SNI, for names only), its certificate chain verified against the authorities of this
// machine (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and its name
// or address checked against the certificate.
//
// The socket is made non-blocking for the session; every wait is bounded by the time-out
// given. Failures leave a sentence in the error text: a refused certificate names the
// reason (an unknown authority, expired, another host name).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class PDTLSSession {
public:
    // The client side of the handshake on fd; nothing (and *error set) when it failed.
    static std::unique_ptr<PDTLSSession> handshake(int fd, const std::string& serverName,
                                                   long timeoutMicroseconds, std::string* error);
    ~PDTLSSession();
    PDTLSSession(const PDTLSSession&) = delete;
    PDTLSSession& operator=(const PDTLSSession&) = delete;

    // Decrypted bytes are waiting, or a record that has not been processed yet.
    bool hasBufferedData() const;
    // As PDTransport::receive.
    long receive(char* buffer, std::size_t length, std::string* error);
    bool send(std::string_view bytes, long timeoutMicroseconds, std::string* error);
    // "TLSv1.3" and the like.
    std::string protocolVersion() const;
    // Tells the server the session ends (best effort, without waiting).
    void shutdown();

private:
    struct State;
    explicit PDTLSSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};
