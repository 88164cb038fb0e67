// Real mail servers for the suites: a private Dovecot (POP3 and IMAP) and an SMTP server,
// each on 127.0.0.1 with a free high port, its configuration and data in a temporary
// directory of its own. The object starts the server and ends it, by its PID, when it goes.
#pragma once

#include "support/TestCertificates.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Dovecot with two users, "alice"/"alice-secret" and "bob"/"bob-secret", each with an
// empty maildir INBOX. Plain USER/PASS, LOGIN and APOP all work.
//
// By default there is no TLS at all: the plain ports offer neither STLS nor STARTTLS.
// With tls, Dovecot presents the given certificate (TLS 1.2 or later) on pop3s and imaps
// ports of its own and offers STLS and STARTTLS on the plain ports, where plain-text
// logins stay allowed.
class DovecotServer {
public:
    struct Options {
        bool tls = false;
        CertificateKind certificate = CertificateKind::Good;
    };

    DovecotServer();                    // throws std::runtime_error with the log if it fails
    explicit DovecotServer(const Options& options);
    ~DovecotServer();
    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    unsigned short pop3Port() const { return pop3Port_; }
    unsigned short imapPort() const { return imapPort_; }
    // TLS from the first byte; 0 without tls.
    unsigned short pop3sPort() const { return pop3sPort_; }
    unsigned short imapsPort() const { return imapsPort_; }
    std::string host() const { return "127.0.0.1"; }
    const std::string& directory() const { return dir_; }
    const std::string& configPath() const { return config_; }

    // Into the user's INBOX, or another folder, through Dovecot's own tools; safe while
    // clients are connected. Folder names are UTF-8, their parts joined with ".".
    void deliver(const std::string& user, const std::string& rfc822Message, const std::string& folder = "INBOX");
    size_t messageCount(const std::string& user, const std::string& folder = "INBOX");
    // The folder's messages in UID order, as Dovecot keeps them (lines end in LF).
    std::vector<std::string> messages(const std::string& user, const std::string& folder = "INBOX");
    // Creates the folder (and any parents); the user's folders, one name each.
    void createFolder(const std::string& user, const std::string& folder);
    void deleteFolder(const std::string& user, const std::string& folder);
    std::vector<std::string> folders(const std::string& user);
    std::string log() const;

private:
    std::string doveadm(const std::vector<std::string>& args, const std::string& input = {});
    bool start(std::string* failure);
    void stop();

    Options options_;
    std::string dir_;
    std::string config_;
    pid_t pid_ = -1;
    unsigned short pop3Port_ = 0;
    unsigned short imapPort_ = 0;
    unsigned short pop3sPort_ = 0;
    unsigned short imapsPort_ = 0;
};

// An SMTP server (aiosmtpd) that keeps every message it accepts. Given a DovecotServer,
// it also delivers each message to the INBOX of every recipient "user@localhost" before
// it answers the DATA command.
//
// By default it speaks plain SMTP without AUTH. Options add TLS (STARTTLS offered or
// required, or TLS from the first byte) with a test certificate, and AUTH PLAIN and LOGIN
// for kAuthLogin/kAuthPassword. AUTH is offered only once the connection is encrypted,
// unless there is no TLS at all or authBeforeTls is set.
class SmtpServer {
public:
    enum class Security {
        Plain,
        StartTlsOffered,
        StartTlsRequired,   // only EHLO, HELO, NOOP, QUIT and STARTTLS before it
        TlsOnConnect,
    };
    struct Options {
        Security security = Security::Plain;
        CertificateKind certificate = CertificateKind::Good;
        bool auth = false;
        bool authRequired = false;      // MAIL refused until AUTH succeeds
        bool authBeforeTls = false;     // AUTH offered and taken in clear as well
        DovecotServer* deliverTo = nullptr;
    };
    static constexpr const char* kAuthLogin = "alice";
    static constexpr const char* kAuthPassword = "alice-secret";

    struct Received {
        std::string mailFrom;
        std::vector<std::string> rcptTo;
        std::string data;               // as received, dot-unstuffed, CRLF line ends
        bool tls = false;               // the message came over an encrypted connection
        std::string authLogin;          // who authenticated the session, "" for no one
    };

    explicit SmtpServer(DovecotServer* deliverTo = nullptr);  // throws like DovecotServer
    explicit SmtpServer(const Options& options);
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

    Options options_;
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (bound with port 0, then closed).
unsigned short freeLocalPort();

// Whether a TCP connection to 127.0.0.1:port is accepted now.
bool acceptsConnections(unsigned short port);

} // namespace testsupport
