// A transport without a socket for PDPortHandler: the server's side of a dialogue as a
// script, its text handed out one byte per receive so that every way a reply can be cut
// is exercised. The client's lines are checked against the script as they are sent.
//
//   auto script = std::make_shared<testsupport::TransportScript>();
//   script->send("+OK ready").expect("STLS").send("+OK").startTLS().expect("USER");
//   handler.setTransportFactory(script->factory());
#pragma once

#include "foundation/PDPortHandler.h"
#include "foundation/PDTransport.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class TransportScript : public std::enable_shared_from_this<TransportScript> {
public:
    // A line from the server, CR LF added.
    TransportScript& send(const std::string& line);
    // Bytes as they are.
    TransportScript& sendRaw(const std::string& bytes);
    // The client's next line (without its line end) must begin with prefix; empty: any.
    TransportScript& expect(const std::string& prefix);
    // The client must ask for TLS here; it succeeds unless refusal is given, which
    // becomes the transport's error.
    TransportScript& startTLS(const std::string& refusal = {});
    // The server closes the connection.
    TransportScript& close();

    // Whether the fake server is this machine (false unless set).
    TransportScript& loopback(bool flag);

    PDPortHandler::TransportFactory factory();

    // The client's lines, without line ends.
    std::vector<std::string> received() const;
    // Empty while the client did what the script said; otherwise what went wrong first.
    std::string failure() const;
    // Every step was taken.
    bool finished() const;
    // The names the client asked TLS to verify.
    std::vector<std::string> tlsNames() const;

private:
    friend class ScriptedTransport;
    struct Step {
        enum Kind { Send, Expect, StartTLS, Close } kind;
        std::string text;
    };
    void fail(const std::string& what);

    mutable std::mutex mutex_;
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::size_t sentBytes_ = 0; // of the current Send step
    std::string pendingLine_;
    std::vector<std::string> received_;
    std::vector<std::string> tlsNames_;
    std::string failure_;
    bool loopback_ = false;
};

} // namespace testsupport
