/*
 * Adds a receipt request to outgoing mail and answers such requests in incoming mail. For an
 * incoming message the filter method only clears the request and sets a timer; the timer calls
 * sendReadReceipt, which consults the settings and perhaps the user, and a detached thread then
 * runs constructAndSendReadReceiptUsingHeader. That method gets its message from receiptForHeader,
 * which takes the fields from header. The timer and the thread each hold a shared pointer to a
 * ReadReceipt, so the object they call outlives the caller.
 */
#include "app/ReadReceipt.h"

#include "app/OutgoingMail.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDThread.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "smtp/SMTPMailer.h"

#include <any>

namespace {

constexpr const char* ClassName = "ReadReceipt";

// A line break at the end of a header value would split the receipt's sentence, so it is cut
// before the value is used.
std::string withoutLineEnd(const std::string& text)
{
    return std::string(PDString::stripTrailingLineEnding(text));
}

// The entry is a std::any, and any_cast on a pointer yields null when the type differs, so the
// accepted forms are tried in turn: bool, std::string, then a C string, which is what storing a
// plain literal gives. The text must be exactly "YES"; "yes" or the integer 1 counts as no
// request.
bool asksForReceipt(const Message& message)
{
    auto it = message.userInfo().find(PDReadReceipt);
    if (it == message.userInfo().end())
        return false;
    if (auto* flag = std::any_cast<bool>(&it->second))
        return *flag;
    if (auto* text = std::any_cast<std::string>(&it->second))
        return *text == "YES";
    if (auto* text = std::any_cast<const char*>(&it->second))
        return *text && std::string(*text) == "YES";
    return false;
}

std::string defaultText(const char* key)
{
    return PDDefaultsHandler::mainHandler().defaultValue(key).value_or("");
}

} // namespace

std::string ReadReceipt::requestLine()
{
    return PDFormat("Received: by NeXT.Mailer (Pellwin.%@.RR)\n", PELLWIN_VERSION_STRING);
}

void ReadReceipt::filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& /*representation*/)
{
    if (message && message->header() && asksForReceipt(*message))
        message->header()->addOther(requestLine());
}

void ReadReceipt::filterIncomingUsingMessage(const MessagePtr& message, PDRichText& /*representation*/)
{
    if (!message || !message->header() || !message->userInfo().count(PDTopLevelMessage))
        return;
    if (!message->header()->isReadReceipt())
        return;
    // Handled from now on, whatever the user chooses.
    message->header()->setReadReceipt(false);

    // lock() gives null when no shared_ptr owns this object, for example when it lives on the
    // stack. A plain ReadReceipt then stands in, so a subclass must be owned by a shared_ptr for
    // its own sendReadReceipt to run.
    std::shared_ptr<ReadReceipt> self = weak_from_this().lock();
    if (!self)
        self = std::make_shared<ReadReceipt>();
    // The captured pointers keep both the ReadReceipt and the message alive until the timer fires.
    PDRunLoop::mainRunLoop().scheduleTimer(0.1, false, [self, message] { self->sendReadReceipt(message); });
}

bool ReadReceipt::sendReadReceipt(const MessagePtr& message)
{
    if (!message || !message->header())
        return false;
    auto& defaults = PDDefaultsHandler::mainHandler();
    if (defaults.defaultIsEqual(PDDefaults::SendReadReceipt, "Never"))
        return false;
    if (defaults.defaultIsEqual(PDDefaults::SendReadReceipt, "Ask")) {
        std::string sender = PDString::stringWithoutWhitespaceSuffix(message->header()->displayFrom().value_or(""));
        int answer = ErrorHandler::mainHandler().requestResponseForError(
            "read receipt requested", PDLocalizedString("Read Receipt", ""),
            PDLocalizedString("%@ has requested a read receipt of this message.   Do you want to send one?", ""),
            PDLocalizedString("Yes", ""), PDLocalizedString("No", ""), "", sender);
        // Any answer other than the default button counts as a refusal.
        if (answer != AlertPresenter::DefaultReturn)
            return false;
    }

    // The thread gets its own copy: the shown header may change meanwhile.
    std::shared_ptr<Header> readHeader = message->header()->copy();
    std::shared_ptr<ReadReceipt> self = weak_from_this().lock();
    if (!self)
        self = std::make_shared<ReadReceipt>();
    PDThread::detachNewThreadSelector("constructAndSendReadReceiptUsingHeader:", ClassName, [self, readHeader] {
        try {
            self->constructAndSendReadReceiptUsingHeader(*readHeader);
        } catch (...) {
            // Delivery problems are not the reader's concern.
        }
    });
    return true;
}

bool ReadReceipt::constructAndSendReadReceiptUsingHeader(const Header& readHeader, std::string* error)
{
    MessagePtr receipt = receiptForHeader(readHeader);
    if (!receipt) {
        if (error)
            *error = "The message names no sender to send a read receipt to.";
        return false;
    }
    PDSMTPMailer mailer;
    mailer.setMailhost(defaultText(PDDefaults::MailHost));
    bool sent = mailer.sendMessage(*receipt);
    // The error text is written only on failure; after a success the caller's string is left as it
    // was.
    if (!sent && error)
        *error = mailer.error();
    return sent;
}

MessagePtr ReadReceipt::receiptForHeader(const Header& readHeader) const
{
    // The time is taken once and used for both the Date field and the sentence, so the two cannot
    // differ.
    std::string date = headerDate();
    std::shared_ptr<Header> receiptHeader = header(readHeader, date);
    if (!receiptHeader)
        return nullptr;
    std::string readDate = withoutLineEnd(readHeader.date().value_or(""));
    std::string subject = withoutLineEnd(readHeader.subject().value_or(""));
    // With the subject "Lunch" the text begins: Your message regarding "Lunch" of. An empty
    // subject would leave a bare pair of quotes, hence the shorter sentence.
    std::string text = subject.empty()
                           ? PDFormat("Your message of %@ was read on %@\n", readDate, date)
                           : PDFormat("Your message regarding \"%@\" of %@ was read on %@\n", subject, readDate, date);
    return Message::messageWithHeader(receiptHeader, SimpleBody::bodyWithString(text));
}

std::shared_ptr<Header> ReadReceipt::header(const Header& readHeader, const std::string& date) const
{
    // The receipt goes to the From value of the read message; no other field is tried when that is
    // empty.
    std::string to = withoutLineEnd(readHeader.from().value_or(""));
    if (to.empty())
        return nullptr;
    std::shared_ptr<Header> result = Header::create();
    result->setFrom(defaultText(PDDefaults::MailFrom));
    result->setDate(date);
    result->setSubject(PDLocalizedString("Read Receipt", ""));
    if (std::string replyTo = defaultText(PDDefaults::MailReplyTo); !replyTo.empty())
        result->setReplyTo(replyTo);
    result->setTo(to);
    return result;
}

std::string ReadReceipt::headerDate() const
{
    return headerDate(std::time(nullptr));
}

std::string ReadReceipt::headerDate(std::time_t when)
{
    return OutgoingMail::headerDate(when);
}
