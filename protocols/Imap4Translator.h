// The IMAP4 translator: the retrieval primitives of an IMAP4 dialogue for the session
// machinery of ProtocolTranslator, and what only IMAP4 offers: a choice of mailbox,
// listing, creating and deleting mailboxes, appending, and deleting a batch followed by
// one expunge.
//
// Messages are named by UID within a session (UID FETCH, UID STORE, UID EXPUNGE where
// the server offers UIDPLUS), and a deletion checks that the mailbox's UIDVALIDITY is the
// one the messages were retrieved under, so another client's expunge between retrieval
// and deletion can never make it delete mail that was not stored. Literals are read by
// their byte count. Untagged replies that may come at any time (EXISTS, EXPUNGE, FETCH,
// BYE, an ALERT, which is shown to the user) are taken wherever they arrive.
//
// Mailbox names at this interface are UTF-8; on the wire they are modified UTF-7, quoted
// or sent as literals as IMAP requires, as are the user name and password.
#pragma once

#include "protocols/ImapSyntax.h"
#include "protocols/ProtocolTranslator.h"

#include <optional>
#include <string>
#include <vector>

class Imap4Translator : public ProtocolTranslator {
public:
    // "IMAP4".
    static std::string protocolName();
    // The "IMAP4" user default, registered as 143 on first use.
    static int protocolPort();
    static TranslatorClass translatorClass();

    std::string protocol() const override { return protocolName(); }
    bool userLogin() override;
    bool passwordLogin() override;
    bool logOut() override;
    // Selects mailbox(); the number of messages in it.
    int numberOfMessages() override;
    bool retrieveMessageAtIndex(int index) override;
    HeaderPtr mailHeaderAtIndex(int index) override;
    bool deleteMessageAtIndex(int index) override;
    std::vector<HeaderPtr> retrieveHeadersFrom(const HostObjectPtr& host) override;
    // CAPABILITY must list STARTTLS, then STARTTLS and the handshake.
    bool startTLS() override;
    // "<UIDVALIDITY>/<UID>" of the message in the selected mailbox.
    std::optional<std::string> uniqueIdAtIndex(int index) override;

    // The mailbox sessions select; "INBOX" at first.
    const std::string& mailbox() const { return mailbox_; }
    void setMailbox(const std::string& name) { mailbox_ = name; }

    // Whole sessions of their own (each logs in to contextHost() and out again).
    // The mailboxes under reference matching pattern ("%": one level), the reference's own
    // entry included when the server lists it; nothing when the listing failed (error()).
    std::optional<std::vector<ImapSyntax::ListEntry>> mailboxesAtPath(const std::string& reference,
                                                                      const std::string& pattern = "%");
    bool createMailbox(const std::string& name);
    bool deleteMailbox(const std::string& name);
    // The message's text (header and body, LF or CR LF line ends) into mailbox.
    bool appendMessage(const std::string& text, const std::string& mailbox);

protected:
    void beginSession() override;

private:
    std::string mailbox_ = "INBOX";
    // What the implementation keeps of one session (tag counter, capabilities,
    // UIDVALIDITY, the UIDs by message number, ...) lives below.
};
