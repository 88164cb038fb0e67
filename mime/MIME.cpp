/*
 * Turns a message with a Content-Type into styled text and attachments. decodeMIMEMessage() looks
 * the type up in the directives, which name a decoder by class and selector, and runs it;
 * multipart and nested messages are split and come back through the dispatcher. Plain, HTML and
 * octet-stream parts end in decodeUsingTransferEncodingAndDisposition(), which appends text or
 * writes a file. Parts are stretches of one shared buffer and carry their key, depth, folder and
 * sink in their user info. The directives and decoders are process-wide behind one lock, which is
 * released before a decoder runs.
 */
#include "mime/MIME.h"

#include "foundation/PDDataExtensions.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "mime/DisplayChain.h"
#include "mime/MIMEAttachmentSink.h"
#include "mime/MIMEEncoder.h"
#include "mime/MIMEHTMLText.h"
#include "mime/MIMEParser.h"
#include "mime/MIMERichTextParser.h"
#include "mime/MIMEStreamDecoder.h"
#include "mime/PDUUCoder.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/HeaderStringExtensions.h"
#include "model/MIMECharset.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* ClassName = "MIME";
// The two tables of the directives: the first is searched before the second, and it alone holds
// the "default" entry and decides which alternative is preferred.
constexpr const char* DecodingsKey = "MIMEDecodings";
constexpr const char* LastResortKey = "MIMELastResortDecodings";

// Warnings about one kind of damage are logged this often per part, then summed up.
constexpr unsigned MaximumWarningsPerPart = 10;

std::string trim(std::string_view text)
{
    size_t start = 0, end = text.size();
    // The cast matters: isspace() on a negative char, as bytes above 127 can be, is undefined.
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return std::string(text.substr(start, end - start));
}

// A missing field and a blank one both come out empty, so callers need a single test. The line
// break at the end of a field value goes too.
std::string field(const std::optional<std::string>& value) { return value ? trim(*value) : std::string(); }

std::string bodyData(const Message& message)
{
    if (!message.body())
        return {};
    return message.body()->dataValue().value_or(std::string());
}

template <typename T>
std::optional<T> info(const Message& message, const char* key)
{
    auto it = message.userInfo().find(key);
    if (it == message.userInfo().end())
        return std::nullopt;
    // The type must match exactly: an entry stored as a character pointer is not found when a
    // std::string is asked for, and counts as missing.
    if (auto* value = std::any_cast<T>(&it->second))
        return *value;
    return std::nullopt;
}

// A message nobody has annotated is an outermost one, at depth 0; adoptPart() counts up from
// there.
int depthOf(const Message& message) { return info<int>(message, MIMENestingDepth).value_or(0); }

// Names a message in the log by its Message-ID, else its subject, else the key made for its
// attachments.
std::string describe(const Message& message)
{
    if (!message.header())
        return "(no header)";
    std::string id = field(message.header()->messageID());
    if (!id.empty())
        return id;
    std::string subject = field(message.header()->subject());
    return subject.empty() ? MIME::attachmentKeyForMessage(message) : subject;
}

MIME::Parameters parametersOf(const std::optional<std::string>& value)
{
    if (!value)
        return {};
    // A field without any ";" gives the same empty set as a missing field.
    return MIME::parametersWithString(*value).value_or(MIME::Parameters());
}

std::string parameter(const MIME::Parameters& parameters, const char* name)
{
    auto it = parameters.find(name);
    return it == parameters.end() ? std::string() : it->second;
}

PDFont fixedWidthFont()
{
    auto font = PDUserDefaults::standardUserDefaults().fontForKey(PDDefaults::FixedWidthFont);
    if (font && font->size > 0)
        return PDFont{font->name, font->size};
    return PDFont{"Courier", 12.0};
}

// The attributes decoded text is appended in: those the representation began with.
PDTextAttributes baseAttributes(const PDRichText& representation)
{
    // An empty representation has no character to take attributes from. That is why
    // filterIncomingUsingMessage() keeps a placeholder in front while it decodes.
    if (representation.empty())
        return {};
    PDTextAttributes attributes = representation.attributesAt(0);
    // Without this, text added after a leading attachment or link would become part of it.
    attributes.attachment.reset();
    attributes.link.clear();
    return attributes;
}

void appendText(PDRichText& representation, std::string_view text)
{
    if (!text.empty())
        representation.append(text, baseAttributes(representation));
}

// Text parts read in their charset; text without one as UTF-8 when valid.
std::string textOfBytes(std::string_view bytes, const Message& message)
{
    std::string charset;
    if (message.header())
        charset = parameter(parametersOf(message.header()->contentType()), "charset");
    if (charset.empty())
        return MIMECharset::displayText(bytes);
    // An unknown charset is not an error: the text that toUTF8() gives is used anyway, and the
    // flag only brings the warning.
    bool known = true;
    std::string text = MIMECharset::toUTF8(bytes, charset, &known);
    if (!known)
        PD_LOG_WARNING(ClassName, PDFormat("Unknown character set %@ in message %@; read as UTF-8 or ISO-8859-1",
                                           charset, describe(message)));
    return text;
}

// A part made from text: the parent's annotations, a key and depth of its own.
void adoptPart(const Message& parent, Message& part, const std::string& key)
{
    // The order matters: copying the parent's entries first hands down its folder and sink, and
    // the part's own key and depth then replace the copied ones.
    part.setUserInfo(parent.userInfo());
    part.userInfo()[MIMEPartKey] = key;
    part.userInfo()[MIMENestingDepth] = depthOf(parent) + 1;
}

// A message on a copy of the header, so that changes made while decoding never reach
// the header of the message being shown.
MessagePtr withOwnHeader(const MessagePtr& message)
{
    auto header = message->header() ? message->header()->copy() : Header::create();
    auto copy = std::make_shared<Message>(header, message->body());
    copy->userInfo() = message->userInfo();
    return copy;
}

bool pathExists(const std::string& path)
{
    struct stat info {};
    // lstat() does not follow links, so a link counts as present even when its target is gone.
    return ::lstat(path.c_str(), &info) == 0;
}

unsigned modeOf(const MIME::Parameters& disposition, const MIME::Parameters& type, unsigned fallback)
{
    std::string text = parameter(disposition, "x-unix-mode");
    if (text.empty())
        text = parameter(type, "x-unix-mode");
    if (text.empty())
        return fallback;
    char* end = nullptr;
    // The text is read as octal and cut to the permission bits: "100644" gives 0644. Text that
    // does not start with a number gives the fallback.
    unsigned long value = std::strtoul(text.c_str(), &end, 8);
    if (end == text.c_str())
        return fallback;
    return static_cast<unsigned>(value) & 0777;
}

// The name a part asks its file to have: the disposition's, else the type's.
std::string requestedFileName(const MIME::Parameters& disposition, const MIME::Parameters& type)
{
    std::string requested = parameter(disposition, "filename");
    return requested.empty() ? parameter(type, "name") : requested;
}

std::shared_ptr<MIMEAttachmentSink> sinkOf(const Message& message);

// Whether MIME is the first to see the message (alone, or first in the display chain) and
// will replace its text.
bool replacedByFirstFilter(const Message& message, bool displayChain)
{
    // filterIncomingUsingMessage() leaves a message without a Content-Type alone, so its text is
    // still needed.
    if (!message.header() || field(message.header()->contentType()).empty())
        return false;
    if (!displayChain)
        return true;
    // Just the first filter counts: one running before MIME would look at the raw text, which must
    // then be there.
    auto filters = DisplayChain::installed()->filters();
    return !filters.empty() && dynamic_cast<MIME*>(filters.front().get()) != nullptr;
}

// Tells an entry of an unpacked folder from a part that stands by itself. The sink hears about the
// latter only.
bool insideFolder(const Message& message) { return info<std::string>(message, MIMEAttachmentPathOverride).has_value(); }

// Where a part's file goes: inside the folder being unpacked, under its safe name or a new
// one, else where the part's sink puts it.
std::string attachmentPathFor(const Message& message, const std::string& name, const std::string& requested)
{
    if (auto folder = info<std::string>(message, MIMEAttachmentPathOverride))
        return *folder + "/" + (name.empty() ? AttachmentRegistry::defaultRegistry()->uniqueFileNameAtAttachmentPath() : name);
    return sinkOf(message)->pathForAttachment(message, name, requested);
}

// One user-info entry of a message set for the life of this object; what was there before
// is put back after.
class ScopedUserInfo {
public:
    // The object keeps a reference to the message's map, so the message must outlive it. Restoring
    // in the destructor also covers a decoder that raises.
    ScopedUserInfo(Message& message, const char* key, std::any value) : info_(message.userInfo()), key_(key)
    {
        if (auto it = info_.find(key_); it != info_.end())
            saved_ = it->second;
        info_[key_] = std::move(value);
    }
    ~ScopedUserInfo()
    {
        if (saved_)
            info_[key_] = std::move(*saved_);
        else
            info_.erase(key_);
    }
    ScopedUserInfo(const ScopedUserInfo&) = delete;
    ScopedUserInfo& operator=(const ScopedUserInfo&) = delete;

private:
    std::map<std::string, std::any>& info_;
    std::string key_;
    std::optional<std::any> saved_;
};

void appendAttachment(PDRichText& representation, MessageTextAttachmentPtr attachment)
{
    PDTextAttributes attributes = baseAttributes(representation);
    attributes.font = fixedWidthFont();
    representation.appendAttachment(std::move(attachment), attributes);
}

// The directives and the decoders they may name.
struct Directives {
    // Guards both members below. It must not be held while a decoder runs, since decoders come
    // back to both.
    std::mutex lock;
    std::optional<PDPlist> directives;
    std::map<std::pair<std::string, std::string>, MIME::Decoder> decoders;
};

Directives& directives()
{
    // Made once, on first use, and not destroyed at exit, so code that runs during shutdown can
    // still reach it.
    static Directives* state = [] {
        auto* made = new Directives;
        auto add = [made](const char* selector, MIME::Decoder decoder) {
            made->decoders[{ClassName, selector}] = std::move(decoder);
        };
        // Directives refer to decoders by these exact names. A pair that is not in the map makes
        // decodeMIMEMessage() show nothing for the part.
        add("decodePlainText:representation:", MIME::decodePlainText);
        add("decodeRichText:representation:", MIME::decodeRichText);
        add("decodeTextHTML:representation:", MIME::decodeTextHTML);
        add("decodeMultipartMixed:representation:", MIME::decodeMultipartMixed);
        add("decodeMultipartAlternative:representation:", MIME::decodeMultipartAlternative);
        add("decodeMultipartFolder:representation:", MIME::decodeMultipartFolder);
        add("decodeMessageRFC822:representation:", MIME::decodeMessageRFC822);
        add("decodeApplicationOctetStream:representation:", MIME::decodeApplicationOctetStream);
        add("decodeUsingTransferEncodingAndDisposition:representation:",
            [](const MessagePtr& m, PDRichText* r) { MIME::decodeUsingTransferEncodingAndDisposition(m, r); });
        add("decodeUsingTransferEncodingAndDisposition:representation:forceAttachment:",
            [](const MessagePtr& m, PDRichText* r) { MIME::decodeUsingTransferEncodingAndDisposition(m, r, true); });
        // This form writes the part's file but leaves the shown text alone, by passing null for
        // the representation.
        add("decodeUsingTransferEncodingAndDisposition:",
            [](const MessagePtr& m, PDRichText*) { MIME::decodeUsingTransferEncodingAndDisposition(m, nullptr); });
        add("ignore", MIME::ignore);
        return made;
    }();
    return *state;
}

std::vector<std::string> directiveFrom(const PDPlist& entry)
{
    // Callers take elements 0 and 1, the class and the selector, without checking again, so any
    // other shape is refused here.
    if (!entry.isArray() || entry.count() != 2)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("MIME directive %@ must have exactly two elements", entry.description()));
    std::vector<std::string> result;
    for (const auto& item : entry.arrayValue())
        result.push_back(item.isString() ? item.string() : item.description());
    return result;
}

// A multipart message whose parts cannot be found is shown as plain text.
void decodeWithoutParts(const MessagePtr& message, PDRichText* representation)
{
    PD_LOG_WARNING(ClassName, PDFormat("Message %@ did not contain proper multipart separators", describe(*message)));
    MIME::decodePlainText(message, representation);
}

// A message for a part of the parsed bytes: a header of its field lines, and its body a
// stretch of the same buffer. Lines of the header that are no fields are logged.
MessagePtr partMessage(const std::shared_ptr<const MIMEBytes>& bytes, const MIMEPart& part, std::string_view where)
{
    auto header = std::make_shared<Header>();
    // Observers are silenced while the lines go in and switched back on once the header is
    // complete.
    header->setNotifiesObservers(false);
    for (const auto& line : part.fields)
        header->addOther(line);
    std::string buffer;
    // The blank line that ended the header is added in the form it had. In "A: b\r\n\r\nHi" the
    // body starts at 8, and the two bytes before it are "\r\n"; in "A: b\n\nHi" they are "\n\n",
    // so a single "\n" is added. The minimum keeps the offset from going below 0.
    if (part.headerLength > 0 && part.bodyOffset > 0) {
        std::string_view end = bytes->read(part.bodyOffset - std::min<size_t>(part.bodyOffset, 2),
                                           std::min<size_t>(part.bodyOffset, 2), buffer);
        if (!end.empty() && end.back() == '\n')
            header->addOther(end == "\r\n" ? "\r\n" : "\n");
    }
    header->setNotifiesObservers(true);
    auto lineAt = [&](size_t offset) {
        // At most 80 bytes go into the log, cut at the first line break.
        std::string_view line = bytes->read(offset, 80, buffer);
        return std::string(line.substr(0, line.find_first_of("\r\n")));
    };
    unsigned logged = 0;
    for (size_t offset : part.skippedLines) {
        if (++logged > MaximumWarningsPerPart)
            break;
        PD_LOG_WARNING(ClassName, PDFormat("A header line of %@ is no field and was skipped: %@", std::string(where),
                                           lineAt(offset)));
    }
    for (size_t offset : part.joinedLines)
        PD_LOG_WARNING(ClassName, PDFormat("A header line of %@ without its indent was joined to the field before it: %@",
                                           std::string(where), lineAt(offset)));
    if (part.headerTruncated)
        PD_LOG_WARNING(ClassName, PDFormat("The header of %@ is too long; the rest is read as body", std::string(where)));
    return Message::messageWithHeader(std::move(header),
                                      std::make_shared<MIMEPartBody>(bytes, part.bodyOffset, part.bodyLength));
}

// A message's body as a stretch of bytes shared with its parts: a part's own stretch as
// it lies, a mailbox body where it lies in its file, any other body's bytes copied once.
struct SharedBytes {
    // Shared ownership keeps the buffer alive as long as any part made from it.
    std::shared_ptr<const MIMEBytes> bytes;
    size_t offset = 0;
    size_t length = 0;
    // All of it, in memory.
    std::string whole() const
    {
        std::string buffer;
        std::string_view view = bytes->read(offset, length, buffer);
        // A source may fill the buffer or return a view of memory it owns. The buffer can be
        // handed over without a copy only in the first case.
        return view.data() == buffer.data() ? std::move(buffer) : std::string(view);
    }
};

SharedBytes sharedBodyOf(const Message& message)
{
    // A part's stretch is used in place only while isOriginal() holds; otherwise the bytes come
    // from the body's value further down.
    if (auto part = std::dynamic_pointer_cast<MIMEPartBody>(message.body()); part && part->isOriginal())
        return {part->bytes(), part->offset(), part->length()};
    // A pending value means that the body's contents are not simply those of the file, so the file
    // is not read then.
    if (auto lazy = std::dynamic_pointer_cast<LazyCachedBody>(message.body());
        lazy && lazy->isValid() && !lazy->hasPendingValue()) {
        try {
            auto file = std::make_shared<const MIMEFileBytes>(*lazy->path(), lazy->offset(), lazy->size());
            return {file, 0, file->size()};
        } catch (const PDException&) {
            // Read as the body reads itself, which logs the failure.
        }
    }
    auto data = std::make_shared<const MIMEMemoryBytes>(bodyData(message));
    return {data, 0, data->size()};
}

std::shared_ptr<MIMEAttachmentSink> sinkOf(const Message& message)
{
    // An entry holding a null pointer counts as no entry, and the part goes to the store that all
    // such messages share.
    if (auto sink = info<std::shared_ptr<MIMEAttachmentSink>>(message, MIMEAttachmentSinkKey); sink && *sink)
        return *sink;
    static const auto store = std::make_shared<MIMEAttachmentStoreSink>();
    return store;
}

std::string encodingOf(const Message& message)
{
    return message.header() ? field(message.header()->contentTransferEncoding()) : std::string();
}

bool isUUEncoding(std::string_view encoding)
{
    // Prefixes are compared, so "x-uuencode" is covered by "x-uue", in any case.
    return PDString::hasPrefixIgnoringCase(encoding, "x-uue") || PDString::hasPrefixIgnoringCase(encoding, "uuencode");
}

// The name on the begin line of uuencoded text, found without decoding it.
std::string uuBeginName(const SharedBytes& bytes)
{
    std::string whole = bytes.whole();
    std::string_view text = whole;
    for (size_t at = 0; at < text.size();) {
        size_t newline = text.find('\n', at);
        size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        // Ordinary text may have a line starting with "begin " too. Each candidate goes through a
        // decoder of its own, and the search goes on unless that decoder accepts it as a begin
        // line.
        if (text.compare(at, 6, "begin ") == 0) {
            MIMEUUDecoder decoder;
            std::string ignored;
            decoder.more(text.substr(at, end - at), ignored);
            decoder.finish(ignored);
            if (decoder.sawBegin())
                return decoder.name();
        }
        at = end;
    }
    return {};
}

// What a decoder could not read, logged once per part.
void reportDamage(const MIMEStreamDecoder& decoder, const Message& message)
{
    // The kind of decoder chooses the messages; one that matches none of the three kinds logs
    // nothing. The quoted-printable branch does not look at the message, which lets callers
    // without a real one pass an empty one.
    if (auto* qp = dynamic_cast<const MIMEQuotedPrintableDecoder*>(&decoder)) {
        for (char c : qp->invalidCharacters())
            PD_LOG_WARNING(ClassName, PDFormat("Invalid character in quoted-printable sequence: %c", c));
        if (qp->damage() > MaximumWarningsPerPart)
            PD_LOG_WARNING(ClassName, PDFormat("%u invalid characters in quoted-printable sequences in all",
                                               static_cast<unsigned>(qp->damage())));
        if (qp->endedInEscape())
            PD_LOG_WARNING(ClassName, "Quoted-printable text ends inside an escape sequence; it is kept as it stands");
    } else if (dynamic_cast<const MIMEBase64Decoder*>(&decoder) && decoder.damage() > 0) {
        PD_LOG_WARNING(ClassName, PDFormat("Message %@ holds %u characters outside base64; they were skipped",
                                           describe(message), static_cast<unsigned>(decoder.damage())));
    } else if (auto* uu = dynamic_cast<const MIMEUUDecoder*>(&decoder)) {
        if (uu->damage() > 0)
            PD_LOG_WARNING(ClassName, PDFormat("Message %@ holds %u damaged uuencoded lines", describe(message),
                                               static_cast<unsigned>(uu->damage())));
        if (uu->sawBegin() && !uu->sawEnd())
            PD_LOG_WARNING(ClassName, PDFormat("Uuencoded text of message %@ has no end line", describe(message)));
    }
}

// The part's bytes decoded straight into a new file beside path, renamed into place: the
// decoded bytes are never all in memory at once.
void writeDecodedAttachment(const std::string& path, const Message& message, unsigned mode)
{
    constexpr size_t Piece = 1 << 20;
    SharedBytes bytes = sharedBodyOf(message);
    auto decoder = makeTransferDecoder(encodingOf(message));
    std::string directory = path.substr(0, path.rfind('/'));
    // The temporary file lies in the same directory because rename() cannot move a file across
    // file systems. mkstemp() fills in the X characters in place and creates the file for the
    // owner alone.
    std::string temporary = directory + "/.pellwin-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    bool ok = fd >= 0;
    std::string out;
    out.reserve(Piece);
    decoder->init();
    std::string buffer;
    // The decoder keeps its state between pieces, so an escape or a base64 group may straddle two
    // of them. A body of 2.5 MiB takes three rounds: 1, 1 and 0.5 MiB.
    for (size_t at = 0; ok && at < bytes.length; at += Piece) {
        out.clear();
        decoder->more(bytes.bytes->read(bytes.offset + at, std::min(Piece, bytes.length - at), buffer), out);
        ok = PDFileDescriptor::writeFully(fd, out) == 0;
    }
    out.clear();
    // Gives out what the decoder still holds back at the end of the input. It runs even after a
    // failed write, and its output is written only if all went well so far.
    decoder->finish(out);
    ok = ok && PDFileDescriptor::writeFully(fd, out) == 0;
    reportDamage(*decoder, message);
    auto* uu = dynamic_cast<MIMEUUDecoder*>(decoder.get());
    if (ok && uu && !uu->sawBegin()) {
        // Not uuencoded after all: the file is the text as it came.
        PD_LOG_WARNING(ClassName, PDFormat("Unable to uudecode message %@: no begin line", describe(message)));
        // Both calls are needed: ftruncate() leaves the write position where it was, and writing
        // on from there would start the file with a gap of zero bytes.
        ok = ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
        for (size_t at = 0; ok && at < bytes.length; at += Piece)
            ok = PDFileDescriptor::writeFully(
                     fd, bytes.bytes->read(bytes.offset + at, std::min(Piece, bytes.length - at), buffer)) == 0;
    }
    // Failing to set the mode does not fail the attachment; it is only logged once the file is in
    // place.
    bool permissions = ok && ::fchmod(fd, mode) == 0;
    // Some file systems report a failed write only on closing, so an error here counts as a failed
    // write.
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    // The final name appears only with the complete contents behind it. Decoding takes an existing
    // path as finished work, so a half-written file must not get that name.
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0)
        ok = false;
    if (!ok) {
        // The descriptor is closed by now; its value just tells whether a temporary file was made.
        if (fd >= 0)
            ::unlink(temporary.c_str());
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unable to write MIME attachment to path: %@", path));
    }
    if (!permissions)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to set permissions on file: %@", path));
}

} // namespace

// --- Directives ---

PDPlist MIME::dynamicMIMEDirectives()
{
    auto& state = directives();
    std::lock_guard guard(state.lock);
    if (!state.directives) {
        // A missing or unreadable resource leaves this empty dictionary in place. It is cached
        // like a good one, so the file is not tried again and the error is logged once.
        PDPlist loaded = PDPlist::dictionary();
        if (auto path = PDSystem::pathForResource("MIME", "directives")) {
            std::string error;
            if (auto value = PDPropertyList::readFileIfValid(*path, &error); value && value->isDictionary())
                loaded = *value;
            else
                PD_LOG_ERROR(ClassName, PDFormat("Unable to read MIME directives %@: %@", *path, error));
        } else {
            PD_LOG_ERROR(ClassName, "MIME directives resource not found");
        }
        state.directives = loaded;
        PDUserDefaults::standardUserDefaults().registerDefaults(loaded.dictionaryValue());
    }
    return *state.directives;
}

void MIME::setDynamicMIMEDirectives(const PDPlist& value)
{
    if (!value.isDictionary())
        PDException::raise(NSInternalInconsistencyException,
                           "[MIME setDynamicMIMEDirectives:]: directives must be a mutable dictionary");
    auto& state = directives();
    {
        // The inner block lets go of the lock before the defaults are registered.
        std::lock_guard guard(state.lock);
        state.directives = value;
    }
    PDUserDefaults::standardUserDefaults().registerDefaults(value.dictionaryValue());
}

PDPlist::Dictionary MIME::decodingDirectives()
{
    // The copy has to stay in scope, because find() returns a pointer into it.
    PDPlist all = dynamicMIMEDirectives();
    const PDPlist* table = all.find(DecodingsKey);
    return table && table->isDictionary() ? table->dictionaryValue() : PDPlist::Dictionary();
}

std::optional<std::vector<std::string>> MIME::decodingClassAndSelectorWithKey(std::string_view contentType)
{
    PDPlist all = dynamicMIMEDirectives();
    const PDPlist* table = all.find(DecodingsKey);
    const PDPlist* lastResort = all.find(LastResortKey);
    std::string full = contentTypeAndSubtypeWithString(contentType);
    std::string type = contentTypeWithString(contentType);
    // For "text/html; charset=x" the order is text/html, then text in the main table, then the
    // same two in the last-resort table. The main table's "default" comes after both, so a
    // last-resort entry beats it.
    for (const PDPlist* t : {table, lastResort}) {
        if (!t)
            continue;
        if (const PDPlist* entry = t->find(full))
            return directiveFrom(*entry);
        if (const PDPlist* entry = t->find(type))
            return directiveFrom(*entry);
    }
    if (table) {
        if (const PDPlist* entry = table->find("default"))
            return directiveFrom(*entry);
    }
    return std::nullopt;
}

void MIME::registerDecoder(const std::string& className, const std::string& selector, Decoder decoder)
{
    auto& state = directives();
    std::lock_guard guard(state.lock);
    // Registering a pair that exists replaces its decoder, the built-in ones included.
    state.decoders[{className, selector}] = std::move(decoder);
}

// --- Field texts ---

std::string MIME::contentTypeAndSubtypeWithString(std::string_view text)
{
    // "Text/HTML; charset=x" gives "text/html". The result is in lower case, so the keys of the
    // directive tables must be as well to be found.
    std::string value = trim(text);
    size_t end = value.find_first_of("; \t\r\n");
    return PDString::lowercaseString(value.substr(0, end));
}

std::string MIME::contentTypeWithString(std::string_view text)
{
    std::string value = trim(text);
    // The slash ends the text too, so "Text/HTML" gives "text".
    size_t end = value.find_first_of("/; \t\r\n");
    return PDString::lowercaseString(value.substr(0, end));
}

std::string MIME::subtypeWithString(std::string_view text)
{
    std::string full = contentTypeAndSubtypeWithString(text);
    size_t slash = full.find('/');
    return slash == std::string::npos ? std::string() : full.substr(slash + 1);
}

std::optional<MIME::Parameters> MIME::parametersWithString(std::string_view text)
{
    // Without a ";" there is no parameter list at all, which is told apart from a list that turns
    // out empty.
    size_t pos = text.find(';');
    if (pos == std::string_view::npos)
        return std::nullopt;
    struct Section {
        std::string value;
        bool extended = false;
    };
    Parameters plain;
    // Values split over several parameters, by name and section number. The inner map sorts them,
    // so "name*1=b; name*0=a" still gives "ab".
    std::map<std::string, std::map<int, Section>> sectioned;
    size_t n = text.size();
    ++pos;
    while (pos < n) {
        while (pos < n && (std::isspace(static_cast<unsigned char>(text[pos])) || text[pos] == ';'))
            ++pos;
        if (pos >= n)
            break;
        size_t equals = text.find_first_of("=;", pos);
        if (equals == std::string_view::npos)
            break;
        // A piece without "=" is skipped, and reading goes on after its ";".
        if (text[equals] == ';') {
            pos = equals + 1;
            continue;
        }
        std::string name = PDString::lowercaseString(trim(text.substr(pos, equals - pos)));
        pos = equals + 1;
        while (pos < n && (text[pos] == ' ' || text[pos] == '\t'))
            ++pos;
        std::string value;
        if (pos < n && text[pos] == '"') {
            ++pos;
            // Inside quotes a ";" belongs to the value, and a backslash takes the next character
            // as it stands. Whatever follows the closing quote is skipped up to the next ";".
            while (pos < n && text[pos] != '"') {
                if (text[pos] == '\\' && pos + 1 < n)
                    ++pos;
                value += text[pos++];
            }
            size_t next = text.find(';', pos);
            pos = next == std::string_view::npos ? n : next + 1;
        } else {
            size_t next = text.find(';', pos);
            size_t end = next == std::string_view::npos ? n : next;
            value = trim(text.substr(pos, end - pos));
            pos = end == n ? n : end + 1;
        }
        if (name.empty())
            continue;
        size_t star = name.find('*');
        if (star == std::string::npos) {
            // Encoded words do not belong in parameters, but mailers put them into file names.
            // Other parameters keep such text unchanged.
            if ((name == "filename" || name == "name") && value.find("=?") != std::string::npos)
                value = decodeHeaderWords(value);
            plain[name] = value;
            continue;
        }
        std::string base = name.substr(0, star);
        std::string rest = name.substr(star + 1);
        Section section{value, false};
        int number = 0;
        // In "filename*0*" the rest after the first star is "0*": the last star marks percent
        // escapes and 0 is the section. In "filename*1" the section is plain text.
        if (!rest.empty() && rest.back() == '*') {
            section.extended = true;
            rest.pop_back();
        } else if (rest.empty()) {
            section.extended = true; // "name*": one charset-tagged value
        }
        if (!rest.empty()) {
            // At most three digits are taken, which keeps the number well within an int. A section
            // with any other number is left out.
            if (rest.size() > 3 || rest.find_first_not_of("0123456789") != std::string::npos)
                continue;
            number = std::atoi(rest.c_str());
        }
        sectioned[base][number] = std::move(section);
    }
    for (auto& [base, sections] : sectioned) {
        std::string charset;
        std::string bytes;
        bool first = true;
        for (auto& [number, section] : sections) {
            std::string_view value = section.value;
            // The section with the lowest number may name the charset. In "utf-8'en'caf%C3%A9" the
            // quotes are at 5 and 8, so the charset is "utf-8", the language is dropped and the
            // value starts at 9. Without two quotes the whole text is the value.
            if (section.extended && first) {
                size_t q1 = value.find('\'');
                size_t q2 = q1 == std::string_view::npos ? q1 : value.find('\'', q1 + 1);
                if (q2 != std::string_view::npos) {
                    charset = std::string(value.substr(0, q1));
                    value = value.substr(q2 + 1);
                }
            }
            first = false;
            if (!section.extended) {
                bytes.append(value);
                continue;
            }
            for (size_t i = 0; i < value.size(); ++i) {
                // Only a "%" with two hex digits after it is an escape, so "%41" becomes "A" while
                // "100%" and "%4" stay as they are.
                if (value[i] == '%' && i + 2 < value.size() && PDString::hexDigitValue(value[i + 1]) >= 0 &&
                    PDString::hexDigitValue(value[i + 2]) >= 0) {
                    bytes += static_cast<char>(PDString::hexDigitValue(value[i + 1]) * 16 + PDString::hexDigitValue(value[i + 2]));
                    i += 2;
                } else {
                    bytes += value[i];
                }
            }
        }
        // Converted only after all sections are joined, since a character of several bytes may be
        // split between two of them. The result replaces a plain parameter of the same name, so
        // "filename*" wins over "filename" in either order.
        plain[base] = charset.empty() ? MIMECharset::displayText(bytes) : MIMECharset::toUTF8(bytes, charset);
    }
    return plain;
}

// --- Multipart splitting ---

namespace {

// An empty list means that no boundary is named, and no value means that the body could not be
// split at it. The multipart decoders treat both alike and show the body as text.
std::optional<std::vector<MessagePtr>> componentsOf(const SharedBytes& body, Header& header,
                                                    const std::map<std::string, std::any>& userInfo)
{
    std::vector<MessagePtr> parts;
    std::string boundary = parameter(parametersOf(header.contentType()), "boundary");
    if (boundary.empty())
        return parts;
    Message parent(nullptr, nullptr);
    parent.userInfo() = userInfo;
    std::string parentKey = info<std::string>(parent, MIMEPartKey).value_or(std::string());
    if (parentKey.empty()) {
        // The header belongs to the caller, so the pointer gets a deleter that does nothing, and
        // the message around it must not outlive this call.
        Message keyed(std::shared_ptr<Header>(&header, [](Header*) {}), nullptr);
        parentKey = MIME::attachmentKeyForMessage(keyed);
    }
    std::string messageID = field(header.messageID());
    const std::string& where = messageID.empty() ? parentKey : messageID;

    MIMEPart multipart;
    if (!MIMEParser::splitMultipart(*body.bytes, body.offset, body.length, boundary, multipart))
        return std::nullopt;
    if (!multipart.closed && !multipart.children.empty())
        PD_LOG_WARNING(ClassName, PDFormat("Multipart message %@ ends without its closing delimiter", where));
    for (const auto& child : multipart.children) {
        // Parts are numbered from 1 below their parent's key: the parts of "K" are "K.1" and
        // "K.2", and those of "K.2" are "K.2.1" and so on.
        std::string key = PDFormat("%@.%u", parentKey, static_cast<unsigned>(parts.size() + 1));
        auto part = partMessage(body.bytes, child, key);
        adoptPart(parent, *part, key);
        // A part without a Message-ID takes over its parent's. Its attachment key stays its own,
        // because attachmentKeyForMessage() asks for the part key before the Message-ID.
        if (!messageID.empty() && part->header() && !part->header()->messageID())
            part->header()->setMessageID(messageID + "\n");
        parts.push_back(std::move(part));
    }
    return parts;
}

} // namespace

std::optional<std::vector<MessagePtr>> MIME::MIMEComponentsWithMessage(const MessagePtr& message)
{
    PD_REQUIRE(message);
    if (!message->header())
        return std::vector<MessagePtr>();
    // Changed in a copy, so the message does not keep a part key it did not have before.
    auto userInfo = message->userInfo();
    userInfo[MIMEPartKey] = attachmentKeyForMessage(*message);
    return componentsOf(sharedBodyOf(*message), *message->header(), userInfo);
}

std::optional<std::vector<MessagePtr>> MIME::MIMEComponentsWithString(
    std::string_view body, Header& header, const std::map<std::string, std::any>& userInfo)
{
    // The text is copied because the parts refer to these bytes after the caller's view may be
    // gone.
    auto bytes = std::make_shared<const MIMEMemoryBytes>(std::string(body));
    return componentsOf({bytes, 0, bytes->size()}, header, userInfo);
}

// --- The display filter and the dispatcher ---

void MIME::filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    MIMEEncoder::filterOutgoingUsingMessage(message, representation);
}

void MIME::filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    if (!message || !message->header() || field(message->header()->contentType()).empty())
        return;
    PDTextAttributes attributes = baseAttributes(representation);
    representation.clear();
    // The placeholder space carries the attributes past the clearing, and baseAttributes() reads
    // them from position 0. It must be taken out again on both ways out of the function.
    representation.append(" ", attributes);
    try {
        decodeMIMEMessage(message, &representation);
    } catch (...) {
        // What was decoded before the failure stays, without the placeholder.
        representation.erase({0, 1});
        throw;
    }
    representation.erase({0, 1});
}

void MIME::decodeMIMEMessage(const MessagePtr& message, PDRichText* representation)
{
    PD_REQUIRE(message);
    std::string contentType = message->header() ? field(message->header()->contentType()) : std::string();
    if (contentTypeAndSubtypeWithString(contentType).empty()) {
        PD_LOG_WARNING(ClassName, PDFormat("No content type specified for message: %@.  Using text/plain",
                                           describe(*message)));
        contentType = "text/plain";
    }
    // Nested parts come back through here one level deeper each time, so this ends the recursion.
    // Parts at the limit itself are still decoded; beyond it the body is shown raw, without its
    // transfer encoding undone.
    if (depthOf(*message) > MaximumNestingDepth) {
        PD_LOG_WARNING(ClassName, PDFormat("Message %@ is nested more than %d levels deep; the rest is shown as text",
                                           describe(*message), MaximumNestingDepth));
        if (representation)
            appendText(*representation, MIMECharset::displayText(bodyData(*message)));
        return;
    }
    auto directive = decodingClassAndSelectorWithKey(contentType);
    if (!directive)
        return;
    Decoder decoder;
    {
        // The decoder is copied out under the lock and called after its release: a multipart
        // decoder calls this function again, and a thread cannot take this mutex twice.
        auto& state = directives();
        std::lock_guard guard(state.lock);
        auto it = state.decoders.find({(*directive)[0], (*directive)[1]});
        if (it != state.decoders.end())
            decoder = it->second;
    }
    if (decoder)
        decoder(message, representation);
}

// --- Decoders ---

void MIME::ignore(const MessagePtr&, PDRichText*) {}

void MIME::decodePlainText(const MessagePtr& message, PDRichText* representation)
{
    decodeUsingTransferEncodingAndDisposition(message, representation);
}

void MIME::decodeApplicationOctetStream(const MessagePtr& message, PDRichText* representation)
{
    MessagePtr part = message;
    if (!message->header() || field(message->header()->contentDisposition()).empty()) {
        // The field is set on a copy of the header. It ends in a line break like the other field
        // values set here.
        part = withOwnHeader(message);
        part->header()->setContentDisposition(std::string("attachment\n"));
    }
    decodeUsingTransferEncodingAndDisposition(part, representation, true);
}

void MIME::decodeTextHTML(const MessagePtr& message, PDRichText* representation)
{
    // HTML is shown twice, as plain text and as an attached file holding the original. Only the
    // text is left out when the sender marked the part as an attachment.
    auto part = withOwnHeader(message);
    auto& header = *part->header();
    std::string disposition = field(header.contentDisposition());
    // Decided before the disposition is rewritten below, since that always says "attachment".
    bool inlineText = !PDString::hasPrefixIgnoringCase(disposition, "attachment");
    if (disposition.empty() || parameter(parametersOf(header.contentDisposition()), "filename").empty()) {
        std::string name = parameter(parametersOf(header.contentType()), "name");
        if (AttachmentRegistry::safeFileName(name).empty())
            name = "message.html";
        // A double quote in the name would end the quoted parameter early, so a"b.html is written
        // as a'b.html.
        std::string quoted = PDString::stringByReplacingInstancesOfString(name, "\"", "'");
        header.setContentDisposition(PDFormat("attachment; filename=\"%@\"\n", quoted));
    }
    if (inlineText && representation) {
        std::string bytes = transferDecodedData(part);
        std::string charset = parameter(parametersOf(header.contentType()), "charset");
        // The charset of the Content-Type goes first; the one the HTML names itself counts only
        // without it, and the plain guess comes last.
        if (charset.empty())
            charset = MIMEHTMLText::metaCharset(bytes);
        std::string html = charset.empty() ? MIMECharset::displayText(bytes) : MIMECharset::toUTF8(bytes, charset);
        appendText(*representation, MIMEHTMLText::plainTextFromHTML(html));
    }
    decodeUsingTransferEncodingAndDisposition(part, representation, true);
}

void MIME::decodeRichText(const MessagePtr& message, PDRichText* representation)
{
    if (!representation)
        return;
    std::string text = textOfBytes(transferDecodedData(message), *message);
    auto tree = MIMERichTextParser::parseTreeWithString(text);
    PDTextAttributes attributes = baseAttributes(*representation);
    attributes.font = fixedWidthFont();
    // Text that does not parse is shown with its markup, so nothing of it is lost.
    if (tree)
        MIMERichTextParser::appendParseTree(*tree, *representation, attributes);
    else
        representation->append(text, attributes);
}

void MIME::decodeMultipartMixed(const MessagePtr& message, PDRichText* representation)
{
    auto parts = MIMEComponentsWithMessage(message);
    if (!parts || parts->empty()) {
        decodeWithoutParts(message, representation);
        return;
    }
    // A length of 1 is just the placeholder space, so a part that follows parts without output
    // gets no line break in front.
    for (size_t i = 0; i < parts->size(); ++i) {
        // Each part after the first begins on a line of its own.
        if (i > 0 && representation && representation->length() > 1 && representation->string().back() != '\n')
            appendText(*representation, "\n");
        decodeMIMEMessage((*parts)[i], representation);
    }
}

void MIME::decodeMultipartAlternative(const MessagePtr& message, PDRichText* representation)
{
    auto parts = MIMEComponentsWithMessage(message);
    if (!parts || parts->empty()) {
        decodeWithoutParts(message, representation);
        return;
    }
    // Without a preferred alternative the first part is decoded, so that the dispatcher's other
    // entries still get their turn.
    MessagePtr preferred = preferredMIMEAlternative(*parts);
    decodeMIMEMessage(preferred ? preferred : parts->front(), representation);
}

MessagePtr MIME::preferredMIMEAlternative(const std::vector<MessagePtr>& parts)
{
    PDPlist::Dictionary table = decodingDirectives();
    MessagePtr preferred;
    for (const auto& part : parts) {
        std::string type = part->header() ? field(part->header()->contentType()) : std::string();
        if (type.empty())
            type = "text/plain";
        // The last match wins, because senders put the richest form last: of text/plain, text/html
        // and a type the table does not know, text/html is taken. Only the main decodings count
        // here, not the last-resort table or "default".
        if (table.count(contentTypeAndSubtypeWithString(type)) || table.count(contentTypeWithString(type)))
            preferred = part;
    }
    return preferred;
}

void MIME::decodeMultipartFolder(const MessagePtr& message, PDRichText* representation)
{
    // The message must have a header; it is used without a check.
    auto& header = *message->header();
    Parameters disposition = parametersOf(header.contentDisposition());
    Parameters type = parametersOf(header.contentType());
    std::string requested = requestedFileName(disposition, type);
    std::string name = AttachmentRegistry::safeFileName(requested);
    std::string path = attachmentPathFor(*message, name, requested);
    std::string shownName = name.empty() ? path.substr(path.rfind('/') + 1) : name;
    // Inside a folder being unpacked, a folder without a name gets a new one silently.
    if (name.empty() && !info<std::string>(*message, MIMEAttachmentPathOverride))
        PD_LOG_WARNING(ClassName, PDFormat("Message did not specify file name: %@.  Using file name %@",
                                           describe(*message), shownName));
    // Others lose the right to write, and the owner keeps full access: 0777 becomes 0755 and 0500
    // becomes 0700.
    unsigned mode = (modeOf(disposition, type, 0755) & 0755) | 0700;
    struct stat info {};
    // An existing directory is used again, but a link to one is not, since lstat() does not follow
    // it. A new directory stays closed to others until its contents are written and the real mode
    // is set.
    bool made = ::lstat(path.c_str(), &info) == 0 ? S_ISDIR(info.st_mode) : ::mkdir(path.c_str(), 0700) == 0;
    if (!made) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to create directory: %@", path));
        // Without its directory the folder is shown as the text it came as.
        if (representation)
            appendText(*representation, textOfBytes(transferDecodedData(message), *message));
        return;
    }

    std::optional<std::vector<MessagePtr>> parts;
    {
        // The folder's entries are written inside it.
        ScopedUserInfo inFolder(*message, MIMEAttachmentPathOverride, path);
        // Splitting has to happen while the folder entry is set, because each part takes a copy of
        // the user info at that moment and finds its destination there.
        parts = MIMEComponentsWithMessage(message);
        if (parts) {
            // The entries only become files: with no representation nothing of them is shown, and
            // the folder itself stands for them as one attachment.
            for (const auto& part : *parts) {
                std::string partType = part->header() ? field(part->header()->contentType()) : std::string();
                if (contentTypeAndSubtypeWithString(partType) == "multipart/x-folder")
                    decodeMultipartFolder(part, nullptr);
                else
                    decodeUsingTransferEncodingAndDisposition(part, nullptr, true);
            }
        }
    }
    ::chmod(path.c_str(), mode);
    // Asked after the block has put the old entry back; inside it this folder would look like an
    // entry of itself. Only the outermost folder is reported, not those within it.
    if (!insideFolder(*message))
        sinkOf(*message)->attachmentWritten(path);

    if (!parts || parts->empty()) {
        decodeWithoutParts(message, representation);
        return;
    }
    if (representation) {
        auto attachment = std::make_shared<MessageTextAttachment>(shownName, path, PDTextAttachment::IconKind::Folder);
        attachment->setMessage(message);
        appendAttachment(*representation, std::move(attachment));
    }
}

void MIME::decodeMessageRFC822(const MessagePtr& message, PDRichText* representation)
{
    // A forwarded text with no field line at all (a bounce's "Message removed") is body.
    SharedBytes body = sharedBodyOf(*message);
    size_t start = MIMEParser::innerMessageStart(*body.bytes, body.offset, body.length);
    std::string key = attachmentKeyForMessage(*message) + ".m";
    // The length runs from the start that was found to the end of the body: with offset 100,
    // length 50 and start 102, it is 48.
    auto inner = partMessage(body.bytes, MIMEParser::parsePart(*body.bytes, start, body.offset + body.length - start), key);
    adoptPart(*message, *inner, key);
    // With nothing to show, the inner message is decoded only so that its files are written. One
    // without a Content-Type would be plain text and is left out.
    if (!representation) {
        if (inner->header() && !field(inner->header()->contentType()).empty())
            decodeMIMEMessage(inner, nullptr);
        return;
    }
    std::string separator = "\n";
    for (int i = 0; i < 10; ++i)
        separator += "\xE2\x80\x94";
    separator += "\n\n";
    appendText(*representation, separator);

    auto chain = DisplayChain::installed();
    auto filters = chain->filters();
    // A chain may come without a MIME filter. The message is then decoded by hand before the chain
    // runs, so that its filters see decoded text; with one, decoding here as well would do it
    // twice.
    bool chainDecodes = std::any_of(filters.begin(), filters.end(),
                                    [](const FilterPtr& filter) { return dynamic_cast<MIME*>(filter.get()) != nullptr; });
    // The nested message gets a representation of its own, since MIME clears the one it is given
    // and would wipe out the text of the outer message.
    PDRichText view;
    if (!replacedByFirstFilter(*inner, true))
        view = representationWithMessage(inner);
    if (!chainDecodes)
        MIME().filterIncomingUsingMessage(inner, view);
    chain->filterIncomingUsingMessage(inner, view);
    representation->append(view);
}

void MIME::decodeUsingTransferEncodingAndDisposition(const MessagePtr& message, PDRichText* representation,
                                                     bool forceAttachment)
{
    PD_REQUIRE(message);
    // A message without a header gets an empty one, so the fields below can be read without
    // further tests.
    auto header = message->header() ? message->header() : Header::create();
    std::string disposition = field(header->contentDisposition());
    // Only the start of the field is compared, so "attachment; filename=x" counts. Any other
    // disposition is shown as text unless the caller insists on a file.
    if (!forceAttachment && !PDString::hasPrefixIgnoringCase(disposition, "attachment")) {
        if (representation)
            appendText(*representation, textOfBytes(transferDecodedData(message), *message));
        return;
    }

    Parameters dispositionParameters = parametersOf(header->contentDisposition());
    Parameters typeParameters = parametersOf(header->contentType());
    std::string requested = requestedFileName(dispositionParameters, typeParameters);
    // The name inside the uuencoded text is asked for last, because finding it means reading the
    // whole body.
    if (requested.empty() && isUUEncoding(encodingOf(*message)))
        requested = uuBeginName(sharedBodyOf(*message));
    std::string name = AttachmentRegistry::safeFileName(requested);
    unsigned mode = modeOf(dispositionParameters, typeParameters, 0644) & PDUUCoder::kDecodedModeMask;

    std::string path = attachmentPathFor(*message, name, requested);
    // Shown and saved under the part's own name, wherever the file lies.
    std::string shownName = name.empty() ? path.substr(path.rfind('/') + 1) : name;
    if (name.empty())
        PD_LOG_WARNING(ClassName, PDFormat("Message did not specify file name: %@.  Using file name %@",
                                           describe(*message), shownName));

    // A file that is already there is taken as the result of an earlier decoding: it is neither
    // written again nor reported to the sink. Showing a message twice therefore decodes its
    // attachments once.
    if (!pathExists(path)) {
        writeDecodedAttachment(path, *message, mode);
        if (!insideFolder(*message))
            sinkOf(*message)->attachmentWritten(path);
    }
    if (!representation)
        return;
    struct stat info {};
    // The size found here sets the length of the body below, so a file that has vanished is an
    // error at this point.
    if (::stat(path.c_str(), &info) != 0)
        PDException::raise(NSInternalInconsistencyException, PDFormat("Attachment file %@ does not exist", path));
    auto attachment = std::make_shared<MessageTextAttachment>(shownName, path);
    // The decoded part reads its bytes from the file when asked.
    auto decoded = std::make_shared<Message>(
        header, LazyCachedBody::bodyWithPath(path, 0, static_cast<uint64_t>(info.st_size)));
    decoded->userInfo() = message->userInfo();
    attachment->setMessage(decoded);
    appendAttachment(*representation, std::move(attachment));
}

// --- Transfer encodings and charsets ---

std::string MIME::decodeQuotedPrintableWithString(std::string_view text)
{
    MIMEQuotedPrintableDecoder decoder;
    std::string out = decoder.decodeAll(text);
    reportDamage(decoder, Message(nullptr, nullptr));
    return out;
}

std::string MIME::transferDecodedData(const MessagePtr& message, std::string* filename)
{
    PD_REQUIRE(message);
    // The whole body and its decoded form are in memory together here, unlike in
    // writeDecodedAttachment(), which works piece by piece.
    std::string data = sharedBodyOf(*message).whole();
    auto decoder = makeTransferDecoder(encodingOf(*message));
    std::string out = decoder->decodeAll(data);
    reportDamage(*decoder, *message);
    if (auto* uu = dynamic_cast<MIMEUUDecoder*>(decoder.get())) {
        // Without a begin line the text comes back undecoded and the file name is left untouched,
        // so a caller should give it a value first.
        if (!uu->sawBegin()) {
            PD_LOG_WARNING(ClassName, PDFormat("Unable to uudecode message %@: no begin line", describe(*message)));
            return data;
        }
        if (filename)
            *filename = uu->name();
    }
    return out;
}

MessagePtr MIME::decodeMessageUsingCharacterSetWithMessage(const MessagePtr& message)
{
    PD_REQUIRE(message);
    // The new message uses the same header object, which still names the old charset although the
    // body is now UTF-8. Converting the result once more would read it wrongly.
    auto decoded = std::make_shared<Message>(message->header(),
                                             SimpleBody::bodyWithString(textOfBytes(bodyData(*message), *message)));
    decoded->userInfo() = message->userInfo();
    return decoded;
}

MessagePtr MIME::decodeMessageUsingContentTransferEncodingWithMessage(const MessagePtr& message)
{
    PD_REQUIRE(message);
    // The transfer encoding is undone first, because the charset describes the decoded bytes. The
    // second step then converts text only; a missing type counts as text, and other types keep
    // their bytes.
    auto decoded = std::make_shared<Message>(message->header(), SimpleBody::bodyWithData(transferDecodedData(message)));
    decoded->userInfo() = message->userInfo();
    std::string type = message->header() ? contentTypeWithString(field(message->header()->contentType())) : "";
    if (type.empty() || type == "text")
        return decodeMessageUsingCharacterSetWithMessage(decoded);
    return decoded;
}

// --- Whole messages ---

std::string MIME::attachmentKeyForMessage(const Message& message)
{
    // The first identifier found is the key: Content-ID, part key, Message-ID, then a digest of
    // the header. The part key must come before the Message-ID, because parts take over their
    // parent's Message-ID and would otherwise share one key.
    if (message.header()) {
        std::string contentID = field(message.header()->contentID());
        if (!contentID.empty())
            return contentID;
    }
    if (auto key = info<std::string>(message, MIMEPartKey); key && !key->empty())
        return *key;
    // All messages with neither header nor part key share this one key.
    if (!message.header())
        return "<no-header@pellwin>";
    std::string messageID = field(message.header()->messageID());
    if (!messageID.empty())
        return messageID;
    // No identifier: the header's text stands for the message, its status lines left out
    // since reading the message changes them.
    std::string text;
    for (const auto& line : *message.header()) {
        if (PDString::hasPrefixIgnoringCase(line, "Status:") || PDString::hasPrefixIgnoringCase(line, "X-Status:"))
            continue;
        text += line;
    }
    // Two messages with the same header text get the same key, whatever their bodies hold.
    return "<" + PDString::stringWithMD5Encoding(text) + "@pellwin>";
}

PDRichText MIME::representationWithMessage(const MessagePtr& message)
{
    return PDRichText(message ? MIMECharset::displayText(bodyData(*message)) : std::string());
}

MIME::DecodedMessage MIME::decodedMessage(const MessagePtr& message, bool displayChain)
{
    PD_REQUIRE(message);
    DecodedMessage result;
    // MIME replaces the whole text of a message with a Content-Type: when it runs first,
    // the raw body need not be read and converted for it.
    if (!replacedByFirstFilter(*message, displayChain))
        result.text = representationWithMessage(message);
    if (displayChain)
        DisplayChain::installed()->filterIncomingUsingMessage(message, result.text);
    else
        MIME().filterIncomingUsingMessage(message, result.text);
    // The list is collected from the finished text, in the order the text gives its attachments.
    // Those of another class stay in the text but are not listed.
    for (const auto& placed : result.text.attachments()) {
        if (auto attachment = std::dynamic_pointer_cast<MessageTextAttachment>(placed.attachment))
            result.attachments.push_back(std::move(attachment));
    }
    return result;
}
