// A line server on 127.0.0.1 that follows a script, for what real servers will not do on
// request: refusals, disconnects mid-message, silence, giant lines. It runs on a thread of
// its own and serves one connection per script, in order. Every wait has a limit, so a
// client that never comes or never speaks cannot hang the suite.
//
// A script may turn TLS on part-way (startTls): the Send and Expect steps after it go
// through TLS. A script that ends with TLS on sends close_notify; close() just drops the
// connection.
#pragma once

#include "support/TestCertificates.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ServerScript {
public:
    struct Step {
        enum Kind { Send, Expect, Silence, Close, StartTls, CloseInHandshake, SendOutsideTls } kind;
        std::string text;               // the bytes to send, or the expected prefix
        int millis = 0;                 // for Silence
        CertificateKind certificate = CertificateKind::Good;  // for StartTls
    };

    // A line, with CRLF added.
    ServerScript& send(const std::string& line);
    // A line of `count` copies of `fill`, with CRLF added.
    ServerScript& sendLong(size_t count, char fill = 'x');
    // Bytes as they are (no line end added): a message cut off mid-line, say.
    ServerScript& sendRaw(const std::string& bytes);
    // One line from the client (CR LF or LF stripped) that must begin with `prefix`,
    // compared without regard to case; an empty prefix takes any line.
    ServerScript& expect(const std::string& prefix);
    // Say nothing and read nothing for a while.
    ServerScript& silence(int millis);
    // Drop the connection here, whatever the client still sends or expects.
    ServerScript& close();

    // The server side of a TLS handshake (TLS 1.2 or later) presenting `certificate`; a
    // client that gives up on it fails the script with "the TLS handshake failed: ...".
    // Silence here instead leaves a client's handshake waiting forever.
    ServerScript& startTls(CertificateKind certificate = CertificateKind::Good);
    // Read the client's first TLS record (its ClientHello) and drop the connection.
    ServerScript& closeInHandshake();
    // Bytes written straight to the socket, outside any TLS record, after a handshake.
    ServerScript& sendOutsideTls(const std::string& bytes);

    const std::vector<Step>& steps() const { return steps_; }

private:
    std::vector<Step> steps_;
};

class ScriptedServer {
public:
    explicit ScriptedServer(ServerScript script);
    explicit ScriptedServer(std::vector<ServerScript> connections);
    ~ScriptedServer();                  // stops the thread, closing any open connection
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    unsigned short port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }

    // Waits until every script has run (or failed); false when the limit passed first.
    bool waitUntilDone(int limitMillis = 10000);
    // The lines the clients sent, in order, without their line ends.
    std::vector<std::string> received() const;
    // Empty while every step went as written; otherwise what went wrong first.
    std::string failure() const;

    // How long one accept or one expected line is waited for.
    static constexpr int kWaitLimitMillis = 10000;

private:
    class Channel;

    void serve();
    bool runScript(Channel& channel, const ServerScript& script);
    bool readLine(Channel& channel, std::string& buffer, std::string* line);
    bool readClientHello(Channel& channel, std::string& buffer);
    bool pause(int millis);
    void fail(const std::string& what);

    std::vector<ServerScript> scripts_;
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::vector<std::string> received_;
    std::string failure_;
};

} // namespace testsupport
