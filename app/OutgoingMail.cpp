/*
 * Builds a mail message from typed fields and text, sends it and files copies of it. header()
 * makes the header that message() takes, and the message it returns goes to deliver(), archive()
 * or saveDraft(). The first two report bad input by raising, while a failed delivery or append
 * comes back in an OutgoingResult. The mail type table is the state kept between calls; it is
 * loaded on first use unless it was set before.
 */
#include "app/OutgoingMail.h"

#include "app/FilterController.h"
#include "app/ReadReceipt.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIMEEncoder.h"
#include "model/Body.h"
#include "model/Header.h"
#include "smtp/SMTPMailer.h"
#include "storage/CachedBerkleyMessageRepository.h"
#include "storage/Mailbox.h"

#include <cstdlib>

namespace {

constexpr const char* ClassName = "Composer";

// A PDException is shown by its reason; other exceptions have only what().
std::string exceptionText(const std::exception& e)
{
    if (const auto* named = dynamic_cast<const PDException*>(&e))
        return named->reason();
    return e.what();
}

// An unset key reads as an empty string, so callers need to test only for empty.
std::string defaultString(const char* key)
{
    return PDUserDefaults::standardUserDefaults().stringForKey(key).value_or("");
}

bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// Counts attachments shown as a file or folder only. message() uses it to refuse text whose files
// would be lost in a plain body.
bool holdsFiles(const PDRichText& text)
{
    for (const auto& placed : text.attachments()) {
        auto kind = placed.attachment->iconKind();
        if (kind == PDTextAttachment::IconKind::File || kind == PDTextAttachment::IconKind::Folder)
            return true;
    }
    return false;
}

// Appends a copy of the message, read and with a separator line, to the mailbox.
void appendCopy(BerkleyMailbox& mailbox, const MessagePtr& message)
{
    // Works on a copy of the header, so the read mark and separator set below do not show up in
    // the caller's message.
    auto header = message->header()->copy();
    header->setNotifiesObservers(false);
    // A sender already recorded is kept. substr() throws if the default line has fewer than five
    // characters.
    if (!header->mailFrom())
        header->setMailFrom(Header::defaultMailFrom().substr(5));
    header->setRead(true);
    auto copy = Message::messageWithHeader(header, message->body());
    // Unless a window has the mailbox open, the copy and its record are added to the end
    // of the mailbox and its table without reading either (a long Outgoing costs nothing).
    if (!mailbox.isRepositoryInitialized() &&
        CachedBerkleyMessageRepository::appendWithoutOpening(mailbox.path(), {copy}))
        return;
    // Reached when the repository is already initialized, or when the direct append above answers
    // false.
    mailbox.repository()->appendMessage(copy);
}

// An empty optional means "not loaded yet", which differs from a loaded table without entries.
std::optional<std::vector<OutgoingMail::MailType>>& mailTypeTable()
{
    static std::optional<std::vector<OutgoingMail::MailType>> table;
    return table;
}

} // namespace

namespace OutgoingMail {

// The fallback is stored like a table that was read, so a failed read is logged once and not tried
// again. The reference leads to the shared table, whose elements setMailTypesAndIcons() replaces.
const std::vector<MailType>& mailTypesAndIcons()
{
    auto& shared = mailTypeTable();
    if (!shared) {
        std::optional<std::vector<MailType>> table;
        if (auto path = PDSystem::pathForResource("Composition", "directives"))
            table = readMailTypes(*path);
        if (!table) {
            PD_LOG_ERROR(ClassName, "Unable to read the mail types of the Composition directives; using MIME only");
            table = std::vector<MailType>{{"MIME", "mailTypeMIME", true}};
        }
        shared = std::move(table);
    }
    return *shared;
}

// Called before the first use, it keeps the directives from being read at all.
void setMailTypesAndIcons(std::vector<MailType> table)
{
    mailTypeTable() = std::move(table);
}

std::vector<std::string> mailTypes()
{
    std::vector<std::string> names;
    for (const auto& type : mailTypesAndIcons())
        names.push_back(type.name);
    return names;
}

std::optional<std::vector<MailType>> readMailTypes(const std::string& path)
{
    auto plist = PDPropertyList::readFileIfValid(path);
    if (!plist)
        return std::nullopt;
    const PDPlist* entries = plist->find("MailTypesAndIcons");
    if (!entries || !entries->isArray())
        return std::nullopt;
    std::vector<MailType> table;
    for (const PDPlist& entry : entries->arrayValue()) {
        // An entry of the wrong shape is skipped and the others still count. This test must come
        // before items[0] and items[1] are used below.
        if (!entry.isArray() || entry.arrayValue().size() < 2 || !entry.arrayValue()[0].isString() ||
            !entry.arrayValue()[1].isString())
            continue;
        const auto& items = entry.arrayValue();
        MailType type{items[0].string(), items[1].string(), false};
        // Only the exact string "YES" allows rich text; a missing third item or other spelling
        // leaves it false.
        if (items.size() > 2 && items[2].isString())
            type.richText = items[2].string() == "YES";
        table.push_back(std::move(type));
    }
    // No usable entry counts as no table, which makes mailTypesAndIcons() fall back to MIME.
    if (table.empty())
        return std::nullopt;
    return table;
}


std::optional<std::string> unsafeField(const OutgoingFields& fields)
{
    // Holds pointers to the fields, not copies. The order decides which name is reported when
    // several fields hold a line break.
    const std::pair<const char*, const std::string*> typed[] = {
        {"To", &fields.to}, {"Cc", &fields.cc}, {"Bcc", &fields.bcc}, {"Subject", &fields.subject}};
    for (const auto& [name, value] : typed)
        if (holdsLineBreak(*value))
            return std::string(name);
    if (holdsLineBreak(fields.inReplyTo))
        return std::string("In-Reply-To");
    return std::nullopt;
}

std::string headerDate(std::time_t when)
{
    // Spelled out here because strftime() would take the names from the current locale.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    localtime_r(&when, &local);
    int offset = static_cast<int>(local.tm_gmtoff / 60);
    // The sign is taken before abs() and printed on its own: an offset of -12600 seconds is -210
    // minutes and gives "-0330". Dividing alone would lose the sign for offsets under an hour.
    char sign = offset < 0 ? '-' : '+';
    offset = std::abs(offset);
    // Four-digit years: two-digit ones are obsolete syntax that senders must not write.
    return PDFormat("%s, %02d %s %d %02d:%02d:%02d %c%02d%02d", days[local.tm_wday], local.tm_mday,
                    months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                    sign, offset / 60, offset % 60);
}

std::shared_ptr<Header> header(const OutgoingFields& fields, std::time_t when)
{
    // Checked before anything is built, so a refused field leaves no half-made header behind.
    if (auto field = unsafeField(fields))
        PDException::raise(NSInvalidArgumentException,
                           PDFormat(PDLocalizedString("The %@ field holds a line break; header fields are one line each.", ""),
                                    *field));
    auto header = Header::create();
    header->setFrom(defaultString(PDDefaults::MailFrom));
    header->setDate(headerDate(when));
    header->setTo(fields.to);
    // To is set even when empty, while the optional fields below are left out when they have no
    // text.
    if (!fields.subject.empty())
        header->setSubject(fields.subject);
    if (!fields.cc.empty())
        header->setCC(fields.cc);
    if (!fields.bcc.empty())
        header->setBCC(fields.bcc);
    std::string replyTo = defaultString(PDDefaults::MailReplyTo);
    if (!replyTo.empty())
        header->setReplyTo(replyTo);
    header->setMessageID(Header::newMessageID());
    if (!fields.inReplyTo.empty())
        header->setInReplyTo(fields.inReplyTo);
    for (const auto& line : fields.extraKeys)
        header->addOther(line);
    return header;
}

std::string latin1FromUTF8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The high bits of the first byte give the length of the character: 110 for two bytes,
        // 1110 for three, 11110 for four. Anything else, such as a stray continuation byte, gives
        // 0.
        size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        // Tests that the character fits in the text before the loop reads its continuation bytes.
        bool whole = length != 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (!whole) {
            out += '?';
            ++i;
            continue;
        }
        // Two-byte characters with a first byte up to C3 end at U+00FF, the last one Latin-1 has:
        // C3 A9 becomes E9. A whole character beyond that, such as E2 82 AC, gives a single "?".
        if (length == 1)
            out += static_cast<char>(byte);
        else if (length == 2 && byte <= 0xC3)
            out += static_cast<char>(((byte & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        else
            out += '?';
        i += length;
    }
    return out;
}

// Takes text by value because the filters rewrite it, and the caller's text should stay as typed.
MessagePtr message(const std::shared_ptr<Header>& header, PDRichText text, const std::string& mailType,
                   bool richText, bool readReceipt)
{
    PD_REQUIRE(header);
    // This pointer is kept to find out later whether a filter put another body in its place.
    auto body = SimpleBody::bodyWithString(text.plainText());
    auto result = Message::messageWithHeader(header, body);
    result->userInfo()[PDMessageFormat] = mailType;
    if (richText)
        result->userInfo()[PDRichTextKey] = true;
    result->userInfo()[PDReadReceipt] = readReceipt;
    // Must be noted before the filters run, or MIME fields the caller supplied would be mistaken
    // for a filter's work and the text would never be stored.
    bool hadMIMEFields = header->mimeVersion() || header->contentType();
    FilterController::filterOutgoingUsingMessage(result, text);
    const auto& after = result->header();
    // A new body or newly added MIME fields both count as encoded. The header is fetched again
    // from the message, in case a filter replaced it.
    bool encoded = result->body() != body ||
                   (!hadMIMEFields && after && (after->mimeVersion() || after->contentType()));
    if (!encoded) {
        // No filter encoded the text: it goes out as it stands, in the 8-bit encoding.
        if (holdsFiles(text))
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat(PDLocalizedString("Attachments can only be sent as %@ mail; this message is %@ mail.", ""),
                                        "MIME", mailType));
        // The text is read again here, so changes by filters such as OutboundJanitor are included.
        std::string bytes = latin1FromUTF8(text.plainText());
        if (bytes.empty() && !text.empty())
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Unable to convert message to <%d> encoding", 5));
        // Filled in place: since nothing was encoded, this is still the body that result holds.
        body->setDataValue(bytes);
    }
    return result;
}

OutgoingResult deliver(const MessagePtr& message)
{
    OutgoingResult result;
    result.message = message;
    PDSMTPMailer mailer;
    mailer.setMailhost(defaultString(PDDefaults::MailHost));
    if (mailer.sendMessage(*message)) {
        result.ok = true;
        return result;
    }
    // The log gets the fixed English wording, the result the localized one.
    PD_LOG_ERROR(ClassName, PDFormat("Unable to send message: %@", mailer.error()));
    result.error = PDFormat(PDLocalizedString("Unable to deliver message: %@", ""), mailer.error());
    result.alert = true;
    return result;
}

OutgoingResult archive(const MessagePtr& message)
{
    OutgoingResult result;
    result.message = message;
    // Switched-off archiving answers ok, so callers need not tell it from a stored copy.
    if (!PDUserDefaults::standardUserDefaults().boolForKey(PDDefaults::ArchiveOutboundMail)) {
        result.ok = true;
        return result;
    }
    auto outgoing = BerkleyMailbox::outgoingMailbox();
    if (!outgoing) {
        PD_LOG_ERROR(ClassName, "Unable to create outgoing mailbox");
        result.error = PDLocalizedString("Unable to create outgoing mailbox", "");
        return result;
    }
    // A failed append becomes a result here, so it does not reach the caller as an exception.
    try {
        appendCopy(*outgoing, message);
        result.ok = true;
    } catch (const std::exception& e) {
        result.error = PDFormat(PDLocalizedString("Unable to deliver message: %@", ""), exceptionText(e));
        result.alert = true;
    }
    return result;
}

OutgoingResult saveDraft(const MessagePtr& message)
{
    OutgoingResult result;
    result.message = message;
    // Set in advance so that both failure paths carry it, and cleared only once the copy is
    // stored.
    result.alert = true;
    auto drafts = BerkleyMailbox::draftsMailbox();
    if (!drafts) {
        PD_LOG_ERROR(ClassName, "Unable to create drafts mailbox");
        result.error = PDLocalizedString("Unable to create drafts mailbox", "");
        return result;
    }
    try {
        appendCopy(*drafts, message);
        result.ok = true;
        result.alert = false;
    } catch (const std::exception& e) {
        result.error = PDFormat(PDLocalizedString("Unable to save draft: %@", ""), exceptionText(e));
    }
    return result;
}

} // namespace OutgoingMail
