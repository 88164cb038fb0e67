// Real mail servers for the suites: a private Dovecot (POP3 and IMAP) and an SMTP server,
// each on 127.0.0.1 with a free high port, its configuration and data in a temporary
// directory of its own. The object starts the server and ends it, by its PID, when it goes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Dovecot with two users, "alice"/"alice-secret" and "bob"/"bob-secret", each with an
// empty maildir INBOX. Plain USER/PASS, LOGIN and APOP all work.
class DovecotServer {
public:
    DovecotServer();                    // throws std::runtime_error with the log if it fails
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    unsigned short pop3Port() const { return pop3Port_; }
    unsigned short imapPort() const { return imapPort_; }
    std::string host() const { return "127.0.0.1"; }
    const std::string& directory() const { return dir_; }
    const std::string& configPath() const { return config_; }

    // Into the user's INBOX through Dovecot's own tools; safe while clients are connected.
    void deliver(const std::string& user, const std::string& rfc822Message);
    size_t messageCount(const std::string& user);
    // The INBOX messages in UID order, as Dovecot keeps them (lines end in LF).
    std::vector<std::string> messages(const std::string& user);
    std::string log() const;

private:
    std::string doveadm(const std::vector<std::string>& args, const std::string& input = {});
    bool start(std::string* failure);
    void stop();

    std::string dir_;
    std::string config_;
    pid_t pid_ = -1;
    unsigned short pop3Port_ = 0;
    unsigned short imapPort_ = 0;
};

// An SMTP server (aiosmtpd) that keeps every message it accepts. Given a DovecotServer,
// it also delivers each message to the INBOX of every recipient "user@localhost" before
// it answers the DATA command.
class SmtpServer {
public:
    struct Received {
        std::string mailFrom;
        std::vector<std::string> rcptTo;
        std::string data;               // as received, dot-unstuffed, CRLF line ends
    };

    explicit SmtpServer(DovecotServer* deliverTo = nullptr);  // throws like DovecotServer
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    unsigned short port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }
    std::vector<Received> receivedMessages() const;
    std::string log() const;

private:
    bool start(std::string* failure);
    void stop();

    DovecotServer* deliverTo_;
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (bound with port 0, then closed).
unsigned short freeLocalPort();

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool acceptsConnections(unsigned short port);

} // namespace testsupport
