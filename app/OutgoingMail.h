// Outgoing mail without a window: the header and message a composer builds from its fields
// and text, delivery through the SMTP mailer, and the copies kept in the "Outgoing" and
// "Drafts" mailboxes. The composer window and `pellwin send` both go through here.
#pragma once

#include "foundation/PDRichText.h"
#include "model/Message.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

class Header;

// What the user typed into the address and subject fields, and what the composer adds.
struct OutgoingFields {
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    // The Message-ID of the message answered; empty when none.
    std::string inReplyTo;
    // Whole field lines added after the others, in order.
    std::vector<std::string> extraKeys;
};

// A delivery's outcome: the message as sent (or saved) and the text shown on failure.
struct OutgoingResult {
    bool ok = false;
    std::string error;
    // Whether the error is for an alert; some failures are only logged.
    bool alert = false;
    MessagePtr message;
};

namespace OutgoingMail {

struct MailType {
    std::string name;
    std::string icon;
    bool richText = false;
    bool operator==(const MailType&) const = default;
};

// The "MailTypesAndIcons" table of the "Composition" directives: entries
// (name, icon[, YES when the type allows rich text]), read on first use; a missing or
// unusable resource is logged and leaves "MIME" alone.
const std::vector<MailType>& mailTypesAndIcons();
void setMailTypesAndIcons(std::vector<MailType> table);
std::vector<std::string> mailTypes();
// Reads a table from a directives file; nothing when it holds no usable entry.
std::optional<std::vector<MailType>> readMailTypes(const std::string& path);

// The first typed field (as "To", "Cc", "Bcc", "Subject") holding a CR or LF, which
// would add header fields of its own; nothing when all are safe.
std::optional<std::string> unsafeField(const OutgoingFields& fields);

// "%a, %d %b %Y %H:%M:%S %z" in local time with English day and month names.
std::string headerDate(std::time_t when);

// From = MailFrom, Date, To, Subject, Cc (when not empty), Reply-To = MailReplyTo (when
// set), a new Message-ID, In-Reply-To, then the extra keys; Bcc kept outside the lines.
// A typed field holding a line break raises NSInvalidArgumentException.
std::shared_ptr<Header> header(const OutgoingFields& fields, std::time_t when);

// The message of header and text: its user info gets the mail type (PDMessageFormat),
// PDRichTextKey true when the text is rich and whether a read receipt is wanted
// (PDReadReceipt), the outgoing filters run over it (the MIME
// encoder among them replaces the body), and text no filter encoded becomes the body in
// the 8-bit encoding (characters outside ISO-8859-1 become "?"). Exceptions of the
// filters reach the caller. A text holding attachments that no filter encoded raises
// NSInternalInconsistencyException, so that files are never dropped in silence.
MessagePtr message(const std::shared_ptr<Header>& header, PDRichText text,
                   const std::string& mailType, bool richText, bool readReceipt);

// UTF-8 text in ISO-8859-1, "?" for each character it has no byte for.
std::string latin1FromUTF8(std::string_view text);

// Sends through a PDSMTPMailer to MailHost. On failure logs "Unable to send message: %@"
// and answers "Unable to deliver message: %@" with the mailer's error.
OutgoingResult deliver(const MessagePtr& message);

// Appends a copy, marked read and with its "From " separator line, to the "Outgoing"
// mailbox; when ArchiveOutboundMail is NO nothing happens and the result is ok. A mailbox
// that cannot be made is logged as "Unable to create outgoing mailbox" (no alert); a
// failed append answers "Unable to deliver message: %@" for an alert.
OutgoingResult archive(const MessagePtr& message);
// The same into "Drafts", whatever the settings: "Unable to create drafts mailbox" (logged
// and for an alert) or "Unable to save draft: %@".
OutgoingResult saveDraft(const MessagePtr& message);

} // namespace OutgoingMail
