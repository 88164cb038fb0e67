// Delivers one message per connection to the SMTP relay (the mail host).
//
// A session: connect (greeting, EHLO or HELO, STARTTLS and EHLO again when the security
// asks for it, AUTH when a user is set), sendFrom, one
// sendTo per recipient, sendBody, disconnect. Every step gives false on failure and leaves
// "<mail host>: <reason>" in error(), the reason being the server's whole reply (all lines
// of a multi-line reply, with their line ends) or the connection's error. Only replies of
// class 2 (and 3 where the dialogue continues: DATA, AUTH challenges) let a step succeed;
// a temporary refusal ("4xx") fails like a permanent one.
//
// Envelope addresses go in angle brackets ("MAIL FROM:<a@b>"). Header fields holding a
// CR or LF inside their value are refused before anything is sent, so a typed field cannot
// add fields or commands. The Bcc field only names recipients; it never goes on the wire.
//
// The connection is protected as SMTPSecurity says: TLS from the first byte, STARTTLS
// (refused, never passed over, when the server does not offer it), or None. The password
// never goes in clear text to a host that is not this machine, whatever the setting.
//
// A mailer belongs to one thread for its whole delivery. Passwords never reach error()
// and are masked in the transcript.
#pragma once

#include "foundation/PDFormat.h"
#include "foundation/PDPortHandler.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Header;
class Message;
class PDAddress;

class PDSMTPMailer {
public:
    // Expands one address field through the user's address book into address texts.
    // Installed at start-up by the layer that owns the book; without one the field is
    // only cut at its commas.
    using AddressExpander = std::function<std::vector<std::string>(const std::string& field)>;
    static void setAddressExpander(AddressExpander expander);

    // The SMTPPort setting; 0 while it is unset or no port.
    static int SMTPPort();
    static void setSMTPPort(int port);
    // 465 for TLS, 587 for STARTTLS, 25 for None.
    static int standardPort(PDConnectionSecurity security);
    // The SMTPSecurity setting; unset (or not a known name): None when the mail host is
    // this machine, else STARTTLS.
    static PDConnectionSecurity SMTPSecurity(const std::string& mailhost);
    static std::string currentUserEmailAddress();
    // The addresses of an address list without duplicates, in order of first mention.
    // A malformed list raises NSInternalInconsistencyException.
    static std::vector<PDAddress> recipientsWithString(std::string_view text);
    // True when the reply exists and is of class 2 or 3.
    static bool isAcceptable(const std::optional<std::string>& reply);
    // "X-Mailer: Pellwin <version> (<system>; <architecture>)".
    static std::string mailerField();
    // The name of the first field of the header whose value holds a CR or LF before its
    // line end (the Bcc value included); nothing when every field is safe.
    static std::optional<std::string> unsafeHeaderField(const Header& header);

    // Text builders. The RFC body: every line end (LF or CR LF) becomes one CR LF and a
    // line beginning with "." gets another "."; a bare CR stays as it is.
    static std::string createRFCBodyWithString(std::string_view text);
    static std::string createHeaderFromSender(std::string_view sender, std::string_view recipient,
                                              std::string_view subject);
    static std::string createBodyFromSender(std::string_view sender, std::string_view recipient,
                                            std::string_view subject, std::string_view text);

    // The login from SMTPUser and the first line of the owner-only file SMTPPasswordFile
    // names; the port and security are read from the settings at each connect unless set
    // here.
    PDSMTPMailer();
    PDSMTPMailer(const PDSMTPMailer&) = delete;
    PDSMTPMailer& operator=(const PDSMTPMailer&) = delete;

    void setMailhost(const std::string& host);
    const std::string& mailhost() const { return mailhost_; }
    void setPort(int port) { port_ = port; }
    // The port set here, else SMTPPort, else the standard port of the security.
    int port() const;
    void setSecurity(PDConnectionSecurity security) { security_ = security; }
    PDConnectionSecurity security() const;
    // An empty user means no authentication.
    void setLogin(const std::string& user, const std::string& password);

    const std::string& error() const { return error_; }
    void setError(const std::string& text) { error_ = text; }

    // Connections through another transport than TCP (a scripted server).
    void setTransportFactory(PDPortHandler::TransportFactory factory)
    {
        connection_.setTransportFactory(std::move(factory));
    }
    template <typename... Args>
    void setErrorWithFormat(std::string_view format, const Args&... args)
    {
        error_ = PDFormat(format, args...);
    }

    // The main entry point: envelope from the From field, recipients from To, Cc and Bcc
    // (the header gains the X-Mailer field), the header without Bcc and the body as text.
    bool sendMessage(const Message& message);
    // Puts the X-Mailer field at the front (replacing an earlier one) and sends the
    // recipient commands for To, Cc and Bcc, expanded through the address book; with
    // ExpandAliases the fields are rewritten with the expansions.
    bool sendToRecipientsWithHeader(Header& header);
    // One RCPT per distinct address, stopping at the first failure; true for none.
    bool sendToRecipientsWithString(std::string_view text);
    // A plain text message from the current user.
    bool sendMailTo(std::string_view recipient, std::string_view subject, std::string_view text);
    bool sendMailTo(std::string_view recipient, std::string_view from, std::string_view subject,
                    std::string_view text);

    // Transport steps. An address may be bare, in angle brackets or with a display name.
    bool connect();
    bool sendFrom(std::string_view address);
    bool sendTo(std::string_view address);
    // The text must already be in its wire form (createRFCBodyWithString); the end mark
    // follows it exactly once.
    bool sendBody(const std::string& text);
    // QUIT without waiting for the reply, then close; true when the connection was not open.
    bool disconnect();

    // What the server announced in its EHLO reply (upper case), empty after HELO.
    const std::vector<std::string>& extensions() const { return extensions_; }
    PDPortHandler& connection() { return connection_; }

private:
    struct Reply {
        int code = 0;
        std::string text;
    };

    std::optional<Reply> readReply();
    // Sends the line (CR LF added) and reads the reply; false unless its class is one of
    // acceptedClasses.
    bool command(const std::string& line, std::string_view acceptedClasses, Reply* reply = nullptr);
    bool failWithConnectionError();
    bool failWithReply(const Reply& reply);
    bool greet();
    bool startTLS();
    bool authenticate();
    bool sendEnvelopeCommand(std::string_view verb, std::string_view address, bool allowEmpty);
    // Disconnects after a failed step, keeping that step's error text.
    bool abandon();
    // Disconnects after the server took the message; true even when QUIT fails.
    bool finishDelivery();

    PDPortHandler connection_;
    std::optional<int> port_;
    std::optional<PDConnectionSecurity> security_;
    std::string mailhost_;
    std::string error_;
    std::string user_;
    std::string password_;
    // Why the password file could not be used; reported when a login is needed.
    std::string passwordError_;
    std::vector<std::string> extensions_;
};
