/*
 * Turns an outgoing rich-text message into MIME, changing the message in place: the header fields
 * are checked and encoded first, then a form is chosen for the body. Plain text becomes a single
 * text part. Formatting or files give a multipart/alternative whose parts are built separately,
 * turned to text and joined under a boundary found in none of them. Every text built here takes
 * the same path: bad UTF-8 is mended, a character set is picked, then base64 or quoted-printable
 * by size. The parts are messages too, so folders nest by recursion. The file wrapper provider,
 * behind a lock, and the boundary counter are shared by all calls.
 */
#include "mime/MIMEEncoder.h"

#include "foundation/PDDataExtensions.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "mime/MIMEEncoderSupport.h"
#include "model/Body.h"
#include "model/Header.h"

#include <algorithm>
#include <any>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <iconv.h>
#include <mutex>

namespace {

constexpr const char* Classification = "MIMEEncoder";
// Encoded bytes per character above which a text goes out as base64; it stands in when the user
// default is missing or not positive.
constexpr double DefaultBase64Threshold = 1.30;
// Longest line allowed on the wire, without its line end.
constexpr std::size_t MaximumLineLength = 998;

// Guards the provider below, which may be set on one thread while another is encoding.
std::mutex providerLock;
MIMEEncoder::FileWrapperProvider& fileWrapperProvider()
{
    // Being local to the function, it is built at first use, so it can be set even while other
    // static objects are still being made.
    static MIMEEncoder::FileWrapperProvider provider;
    return provider;
}

struct CharacterSet {
    const char* name;
    PDStringEncoding encoding;
};

// The order matters: characterSetEncodingForString returns the first set that holds the text, so
// the narrowest stand first. Names are in lower case because stringEncodingForCharacterSet lowers
// the wanted name and then compares exactly.
constexpr CharacterSet CharacterSets[] = {
    {"us-ascii", PDStringEncoding::ASCII},     {"iso-8859-1", PDStringEncoding::ISOLatin1},
    {"iso-8859-2", PDStringEncoding::ISOLatin2}, {"utf-8", PDStringEncoding::UTF8},
    {"unicode-1-1", PDStringEncoding::Unicode},  {"iso-2022-jp", PDStringEncoding::ISO2022JP},
};

// Converts UTF-8 to the named set, or gives nothing when the set is unknown to iconv, the input is
// malformed, or a character has no exact counterpart.
std::optional<std::string> iconvConvert(const std::string& text, const char* to)
{
    iconv_t cd = ::iconv_open(to, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    bool ok = true;
    // Runs in two phases: first the text is converted, in as many rounds as the buffer needs, then
    // one more call with no input flushes the converter. Stateful sets such as ISO-2022-JP need
    // the flush, since it writes the escape sequence that returns to ASCII at the end.
    for (bool flushing = false;;) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t rc = flushing ? ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft)
                                  : ::iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        // A full buffer is no failure: iconv has moved in and inLeft past what it converted, so
        // the next round goes on from there with the buffer emptied.
        if (rc == static_cast<std::size_t>(-1) && errno == E2BIG)
            continue;
        if (rc == static_cast<std::size_t>(-1)) {
            ok = false;
            break;
        }
        // Irreversible conversions count as not holding the text.
        if (rc > 0 && !flushing) {
            ok = false;
            break;
        }
        if (flushing)
            break;
        flushing = true;
    }
    ::iconv_close(cd);
    if (!ok)
        return std::nullopt;
    return out;
}

double base64Threshold()
{
    auto text = PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::MIMEBase64EncodingThreshold);
    double value = text ? PDUserDefaults::floatValue(*text) : 0;
    return value > 0 ? value : DefaultBase64Threshold;
}

// A missing entry, a null pointer and a value of another type all read as the empty string, so
// callers need only compare.
std::string userInfoString(const Message& message, const char* key)
{
    auto it = message.userInfo().find(key);
    if (it == message.userInfo().end())
        return {};
    if (auto* s = std::any_cast<std::string>(&it->second))
        return *s;
    if (auto* c = std::any_cast<const char*>(&it->second))
        return *c ? *c : "";
    return {};
}

// Nothing means the sender made no choice, which filterOutgoingUsingMessage treats differently
// from an explicit no. Text counts as yes only for "yes", "true" or "1" in any case; a value of a
// type not handled here counts as yes by being present.
std::optional<bool> userInfoBool(const Message& message, const char* key)
{
    auto it = message.userInfo().find(key);
    if (it == message.userInfo().end())
        return std::nullopt;
    if (auto* b = std::any_cast<bool>(&it->second))
        return *b;
    if (auto* i = std::any_cast<int>(&it->second))
        return *i != 0;
    std::string text;
    if (auto* s = std::any_cast<std::string>(&it->second))
        text = *s;
    else if (auto* c = std::any_cast<const char*>(&it->second))
        text = *c ? *c : "";
    else
        return true;
    text = PDString::lowercaseString(text);
    return text == "yes" || text == "true" || text == "1";
}

// Plain ASCII that can go out as it stands: no NUL, no CR without its LF, short lines.
bool isSafeSevenBitText(std::string_view text)
{
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0 || c >= 0x80)
            return false;
        if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))
            return false;
        if (c == '\n') {
            lineLength = 0;
            continue;
        }
        // The CR of a CR LF pair is not counted, so a line of 998 characters passes with either
        // line end and the 999th character fails it.
        if (c != '\r' && ++lineLength > MaximumLineLength)
            return false;
    }
    return true;
}

// The keys carry their own colon, so "Content-Type:" and "text/plain" join to the field
// "Content-Type: text/plain".
HeaderPtr partHeader(std::initializer_list<std::pair<const char*, std::string>> fields)
{
    HeaderPtr header = Header::create();
    for (const auto& [key, value] : fields)
        header->addOther(std::string(key) + " " + value);
    return header;
}

MessagePtr partMessage(HeaderPtr header, std::string body)
{
    return Message::messageWithHeader(std::move(header), SimpleBody::bodyWithString(std::move(body)));
}

std::string bodyText(const MessagePtr& message)
{
    if (!message || !message->body())
        return {};
    return message->body()->stringValue().value_or(std::string());
}

std::string headerText(const MessagePtr& message)
{
    return message && message->header() ? message->header()->description() : std::string();
}

struct MultipartBody {
    std::string boundary;
    std::string text;
};

// The parts joined under a new boundary that none of them holds: "--B\n", each part's
// header and body followed by "\n--B\n", the last line end replaced by closing.
MultipartBody multipartBody(const std::vector<MessagePtr>& parts, const char* closing)
{
    // All texts are built before the boundary is chosen, since it must be absent from every one,
    // headers included: the header of a nested multipart names that part's own boundary. The views
    // passed on point into this vector, which therefore has to stay unchanged during the call.
    std::vector<std::string> texts;
    for (const MessagePtr& part : parts)
        texts.push_back(headerText(part) + bodyText(part));
    MultipartBody body;
    body.boundary = MIMEEncoder::separatorNotIn(std::vector<std::string_view>(texts.begin(), texts.end()));
    body.text = "--" + body.boundary + "\n";
    for (const std::string& text : texts)
        body.text += text + "\n--" + body.boundary + "\n";
    // Drops only the line feed after the last delimiter, so that closing continues the same line:
    // "\n--B\n" becomes "\n--B" and then, with "--\n", the final delimiter "\n--B--\n".
    body.text.resize(body.text.size() - 1);
    body.text += closing;
    return body;
}

} // namespace

namespace MIMEEncoderSupport {

// Replaces each byte that starts no valid sequence by U+FFFD and tries again at the next byte. A
// cut-off E2 82 at the end of the text thus gives two replacement characters, and valid text comes
// back unchanged.
std::string validUTF8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// The length, 1 to 4, of the valid sequence starting at i, or 0 when there is none; i must lie
// inside the text. Callers must handle 0 themselves, or a loop that advances by the result would
// stand still.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    std::size_t length;
    unsigned long minimum;
    unsigned long value;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    // Has to come before the loop below, which reads the following bytes without looking at the
    // end of the text.
    if (i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, values past the last code point and surrogates. C0 AF, for example,
    // decodes to 0x2F, which is below the two-byte minimum of 0x80, so it is not accepted as a
    // slash.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return length;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only in
// valid UTF-8; textPart passes mended text for that reason.
std::size_t characterCount(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

// An attachment without a file wrapper is not a file: it is written as its text equivalent and
// does not by itself cause a multipart/mixed.
bool isFileAttachmentRun(const PDRichText::Run& run)
{
    return run.attributes.attachment &&
           MIMEEncoder::fileWrapperForAttachment(*run.attributes.attachment) != nullptr;
}

std::string textWithFilesReplaced(const PDRichText& text, PDTextRange range)
{
    const std::string placeholder =
        PDLocalizedString("[An attachment was originally included here]", "");
    std::string out;
    std::size_t position = 0;
    for (const PDRichText::Run& run : text.runs()) {
        PDTextRange runRange{position, run.length};
        position += run.length;
        // The overlap of this run with the wanted range, in offsets of the whole text. Runs that
        // do not touch the range are skipped, but position has already moved past them.
        std::size_t from = std::max(runRange.location, range.location);
        std::size_t to = std::min(runRange.end(), range.end());
        if (from >= to)
            continue;
        // An attachment run yields its replacement once, whatever the length of the overlap.
        if (run.attributes.attachment) {
            out += isFileAttachmentRun(run) ? placeholder : run.attributes.attachment->textEquivalent();
        } else {
            out.append(text.string(), from, to - from);
        }
    }
    return out;
}

bool hasFileAttachments(const PDRichText& text)
{
    for (const PDRichText::Run& run : text.runs())
        if (isFileAttachmentRun(run))
            return true;
    return false;
}

MessagePtr textPart(const std::string& text, const char* subtype)
{
    std::string characterSet;
    auto data = MIMEEncoder::characterSetEncodedDataWithString(text, &characterSet);
    if (!data)
        return nullptr;
    std::string transferEncoding;
    // The text is mended again here because the data was made from the mended form, and the
    // character count must belong to the same text. The call also fills in transferEncoding, so it
    // has to run before the header is built.
    std::string body = MIMEEncoder::bodyForString(validUTF8(text), *data, &transferEncoding);
    return partMessage(partHeader({{"Content-Type:", PDFormat("text/%s; charset=%@", subtype, characterSet)},
                                   {"Content-Transfer-Encoding:", transferEncoding},
                                   {"Content-Disposition:", "inline"}}),
                       std::move(body));
}

} // namespace MIMEEncoderSupport

using namespace MIMEEncoderSupport;

// The outgoing hook and the choice of form.

void MIMEEncoder::filterOutgoingUsingMessage(const MessagePtr& message, const PDRichText& representation)
{
    // Acts only on messages whose format entry is exactly "MIME". The body changes only in the
    // encoding step near the end, so an exception over a header field leaves it as it was.
    PD_REQUIRE(message);
    if (userInfoString(*message, PDMessageFormat) != "MIME")
        return;
    if (!message->header())
        message->setHeader(Header::create());
    Header& header = *message->header();
    // Tested before the fields are encoded: a line break inside a value would end the field early
    // and make the rest read as another header line.
    if (auto field = unsafeHeaderField(header))
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("The %@ field holds a line break; the message was not sent.", *field));
    encodeHeaderFields(header);

    std::optional<bool> rich = userInfoBool(*message, PDRichTextKey);
    // Only when the sender made no choice does plain short-lined ASCII go out as it stands,
    // without MIME fields. An explicit no still leads to encoding, and so does an explicit yes.
    if (!rich && isSafeSevenBitText(representation.string()))
        return;
    encodeLowestCommonMessageUsingMessage(message, representation, rich.value_or(false));
    // Must follow the encoding, which removes any Mime-Version field when it puts in the new ones.
    header.setMimeVersion(std::string("1.0"));
}

// Replaces the message's body and MIME fields by those of the form chosen. With forceRich false,
// files or formatting in the text still lead to the multipart form.
void MIMEEncoder::encodeLowestCommonMessageUsingMessage(const MessagePtr& message,
                                                        const PDRichText& representation,
                                                        bool forceRich)
{
    PD_REQUIRE(message);
    MessagePtr result;
    if (forceRich || hasFileAttachments(representation) || isRichText(representation))
        result = multipartAlternativeMessageUsingMessage(message, representation);
    else
        result = plainTextUsingMessage(message, representation);
    // The multipart builder hands back the message itself when it could make no alternative; going
    // on would strip the MIME fields from the very header they are to be copied from.
    if (!result || result == message)
        return;
    if (!message->header())
        message->setHeader(Header::create());
    Header& header = *message->header();
    // The new MIME fields replace any the message had, so none is there twice.
    for (const char* key : {"Mime-Version:", "Content-Type:", "Content-Transfer-Encoding:",
                            "Content-Disposition:", "Content-ID:"})
        header.removeKey(key);
    if (result->header())
        header.unionWithHeader(*result->header());
    message->setBody(result->body());
}

MessagePtr MIMEEncoder::plainTextUsingMessage(const MessagePtr& /*message*/, const PDRichText& representation)
{
    return plainTextMessageUsingString(
        textWithFilesReplaced(representation, {0, representation.length()}));
}

MessagePtr MIMEEncoder::plainTextMessageUsingString(const std::string& text)
{
    return textPart(text, "plain");
}

// Ordered from plainest to richest, as multipart/alternative requires: a reader shows the last
// form it understands. The mixed form, the one that carries the files themselves, therefore comes
// last.
std::vector<MessagePtr> MIMEEncoder::alternativesUsingMessage(const MessagePtr& message,
                                                              const PDRichText& representation)
{
    std::vector<MessagePtr> alternatives;
    if (auto plain = plainTextUsingMessage(message, representation))
        alternatives.push_back(plain);
    if (auto enriched = enrichedTextMessageUsingMessage(message, representation))
        alternatives.push_back(enriched);
    if (hasFileAttachments(representation))
        if (auto mixed = multipartMixedUsingMessage(message, representation))
            alternatives.push_back(mixed);
    return alternatives;
}

MessagePtr MIMEEncoder::multipartAlternativeMessageUsingMessage(const MessagePtr& message,
                                                                const PDRichText& representation)
{
    std::vector<MessagePtr> alternatives = alternativesUsingMessage(message, representation);
    if (alternatives.empty())
        return message;
    MultipartBody body = multipartBody(alternatives, "--\n\n");
    return partMessage(
        partHeader({{"Content-Type:", PDFormat("multipart/alternative; boundary=\"%@\"", body.boundary)},
                    {"Content-Transfer-Encoding:", "7bit"}}),
        std::move(body.text));
}

MessagePtr MIMEEncoder::multipartMixedUsingMessage(const MessagePtr& /*message*/,
                                                   const PDRichText& representation)
{
    std::vector<MessagePtr> parts;
    std::size_t position = 0;
    std::size_t textStart = 0;
    // Turns the text gathered since the last file into one part, however many runs it spans. With
    // runs of 3 text, 1 file and 2 text, the parts cover 0 to 3, the file at 3, and 4 to 6.
    // Between adjacent files end equals textStart and no empty part is made.
    auto flushText = [&](std::size_t end) {
        if (end > textStart)
            if (auto part = lowestCommonMessageUsingBody(representation, {textStart, end - textStart}))
                parts.push_back(part);
    };
    for (const PDRichText::Run& run : representation.runs()) {
        if (isFileAttachmentRun(run)) {
            flushText(position);
            if (auto part = multipartMixedMessageUsingBody(representation, {position, run.length}))
                parts.push_back(part);
            // Moves past the file even when no part came of it, so its attachment character never
            // ends up in a text part.
            textStart = position + run.length;
        }
        position += run.length;
    }
    flushText(position);
    if (parts.empty())
        return nullptr;
    MultipartBody body = multipartBody(parts, "--\n");
    return partMessage(
        partHeader({{"Content-Type:", PDFormat("multipart/mixed; boundary=\"%@\"", body.boundary)},
                    {"Content-Transfer-Encoding:", "7bit"}}),
        std::move(body.text));
}

// Text between files is sent as enriched text even when it has no formatting.
MessagePtr MIMEEncoder::lowestCommonMessageUsingBody(const PDRichText& text, PDTextRange range)
{
    return enrichedTextMessageUsingBody(text, range);
}

MessagePtr MIMEEncoder::multipartMixedMessageUsingBody(const PDRichText& text, PDTextRange range)
{
    // Must precede attributesAt, which needs a position inside the text. Only the attributes at
    // the start of the range are looked at, so the range should be a single run.
    if (range.length == 0 || range.end() > text.length())
        return nullptr;
    const PDTextAttributes& attributes = text.attributesAt(range.location);
    if (!attributes.attachment)
        return nullptr;
    PDFileWrapperPtr file = fileWrapperForAttachment(*attributes.attachment);
    return file ? octetStreamWithFileWrapper(*file) : nullptr;
}

// Files.

namespace {

// The wrapper's actual name wins over its preferred one. A file with neither raises an exception,
// which stops the whole encoding rather than sending a nameless part.
std::string fileNameOf(const PDFileWrapper& file)
{
    std::string name = !file.filename.empty() ? file.filename : file.preferredFilename;
    if (name.empty())
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("No filename for file wrapper: %@", file.description()));
    return name;
}

} // namespace

// Folders go to directoryWithFileWrapper, which calls back here for each entry, so a tree of any
// depth becomes nested multiparts. Wrappers that are neither folder nor regular file give null and
// are left out by the callers.
MessagePtr MIMEEncoder::octetStreamWithFileWrapper(const PDFileWrapper& file)
{
    if (file.kind == PDFileWrapper::Kind::Directory)
        return directoryWithFileWrapper(file);
    if (file.kind != PDFileWrapper::Kind::RegularFile)
        return nullptr;
    std::string name = fileNameOf(file);
    // Keeps only the permission bits, without the file type: 0100644 becomes 0644 and is written
    // as "x-unix-mode=0644".
    unsigned mode = file.permissions ? (*file.permissions & 07777u) : 0644u;
    return partMessage(
        partHeader({{"Content-Type:", PDFormat("%@; %@; x-unix-mode=%04o", contentTypeForFile(name),
                                               parameter("name", name), mode)},
                    {"Content-Transfer-Encoding:", "base64"},
                    {"Content-ID:", Header::newContentID()},
                    {"Content-Disposition:", PDFormat("attachment; %@", parameter("filename", name))}}),
        PDData::encodedBase64Value(file.contents));
}

MessagePtr MIMEEncoder::directoryWithFileWrapper(const PDFileWrapper& directory)
{
    std::string name = fileNameOf(directory);
    unsigned mode = directory.permissions ? (*directory.permissions & 07777u) : 0755u;
    std::vector<MessagePtr> entries;
    for (const PDFileWrapperPtr& entry : directory.entries)
        if (entry)
            if (auto part = octetStreamWithFileWrapper(*entry))
                entries.push_back(part);
    // A multipart needs at least one part: an empty folder carries one empty text.
    if (entries.empty())
        entries.push_back(partMessage(partHeader({{"Content-Type:", "text/plain; charset=us-ascii"}}), ""));
    MultipartBody body = multipartBody(entries, "--\n");
    return partMessage(
        partHeader({{"Content-Type:", PDFormat("multipart/x-folder; %@; x-unix-mode=%04o; boundary=\"%@\"",
                                               parameter("name", name), mode, body.boundary)},
                    {"Content-Transfer-Encoding:", "7bit"},
                    {"Content-ID:", Header::newContentID()},
                    {"Content-Disposition:", PDFormat("attachment; %@", parameter("filename", name))}}),
        std::move(body.text));
}

// Looks up the lower-case extension after the last dot, so "a.tar.GZ" is looked up as "gz". No
// extension, a trailing dot or an extension without a usable entry gives application/octet-stream.
std::string MIMEEncoder::contentTypeForFile(const std::string& name)
{
    auto slash = name.rfind('/');
    // The directories go first, or the dot in "v1.2/README" would be taken for the start of an
    // extension.
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string::npos || dot + 1 >= base.size())
        return "application/octet-stream";
    PDPlist::Dictionary directives = encodingDirectives();
    auto it = directives.find(PDString::lowercaseString(base.substr(dot + 1)));
    if (it == directives.end() || !it->second.isString() || it->second.string().empty())
        return "application/octet-stream";
    return it->second.string();
}

PDPlist::Dictionary MIMEEncoder::encodingDirectives()
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    auto value = defaults.objectForKey(PDDefaults::MIMEEncodings);
    if (!value) {
        // The directives were read before this store was made: register the table again.
        PDPlist all = MIME::dynamicMIMEDirectives();
        const PDPlist* table = all.find(PDDefaults::MIMEEncodings);
        if (!table)
            return {};
        defaults.registerDefaults({{PDDefaults::MIMEEncodings, *table}});
        value = *table;
    }
    PD_ASSERT(value->isDictionary());
    return value->dictionaryValue();
}

void MIMEEncoder::setFileWrapperProvider(FileWrapperProvider provider)
{
    std::lock_guard lock(providerLock);
    fileWrapperProvider() = std::move(provider);
}

PDFileWrapperPtr MIMEEncoder::fileWrapperForAttachment(const PDTextAttachment& attachment)
{
    // A file attachment answers for itself, even with a null wrapper; the provider is asked only
    // about other kinds.
    if (auto* file = dynamic_cast<const PDFileAttachment*>(&attachment))
        return file->fileWrapper();
    FileWrapperProvider provider;
    {
        std::lock_guard lock(providerLock);
        // Copied under the lock and called after it is released, so a provider may take its time,
        // or set another provider, without a deadlock.
        provider = fileWrapperProvider();
    }
    return provider ? provider(attachment) : nullptr;
}

// Boundaries.

std::string MIMEEncoder::MIMESeparator()
{
    // Keeps boundaries made within the same second apart; being atomic, it does so across threads
    // as well.
    static std::atomic<long> counter{0};
    std::string version =
        PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::Version).value_or("");
    if (version.empty())
        version = PELLWIN_VERSION_STRING;
    // Only characters a boundary may hold: ASCII letters and digits, whatever the locale.
    for (char& c : version) {
        // Letters are tested in lower case but kept as they were; any other byte outside the
        // allowed set becomes an underscore, so "3.2 b4" gives "3.2_b4".
        char lower = PDString::lowercaseCharacter(c);
        if (!(lower >= 'a' && lower <= 'z') && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_')
            c = '_';
    }
    return PDFormat("Pellwin-%@-%d-%d", version, static_cast<long>(std::time(nullptr)), ++counter);
}

// Makes boundaries until one occurs in none of the texts. Each try differs by the counter, so a
// clash is not repeated. A match that differs only in case, or that is just the start of a longer
// word, also rules a boundary out.
std::string MIMEEncoder::separatorNotIn(const std::vector<std::string_view>& texts)
{
    for (;;) {
        std::string boundary = MIMESeparator();
        std::string delimiter = PDString::lowercaseString("--" + boundary);
        bool found = false;
        for (std::string_view text : texts) {
            // Case-insensitive search without copying the text.
            for (std::size_t at = text.find('-'); at != std::string_view::npos && !found;
                 at = text.find('-', at + 1)) {
                // Later hyphens leave even less text, so no match can follow in this one.
                if (text.size() - at < delimiter.size())
                    break;
                std::size_t k = 0;
                while (k < delimiter.size() &&
                       PDString::lowercaseCharacter(text[at + k]) == delimiter[k])
                    ++k;
                found = k == delimiter.size();
            }
            if (found)
                break;
        }
        if (!found)
            return boundary;
    }
}

// Character sets.

std::optional<std::string> MIMEEncoder::convertedData(const std::string& text, PDStringEncoding encoding)
{
    switch (encoding) {
    case PDStringEncoding::ASCII:
        for (unsigned char c : text)
            if (c >= 0x80)
                return std::nullopt;
        return text;
    case PDStringEncoding::ISOLatin1: {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t length = utf8SequenceLength(text, i);
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (length == 1) {
                out += static_cast<char>(c);
            } else if (length == 2 && c <= 0xC3) {
                out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
            } else {
                return std::nullopt;
            }
            i += length;
        }
        return out;
    }
    case PDStringEncoding::ISOLatin2:
        return iconvConvert(text, "ISO-8859-2");
    case PDStringEncoding::UTF8:
        if (validUTF8(text) != text)
            return std::nullopt;
        return text;
    case PDStringEncoding::Unicode:
        return iconvConvert(text, "UTF-16");
    case PDStringEncoding::ISO2022JP:
        return iconvConvert(text, "ISO-2022-JP");
    }
    return std::nullopt;
}

std::optional<std::string> MIMEEncoder::characterSetEncodingForString(const std::string& text)
{
    for (const CharacterSet& set : CharacterSets)
        if (convertedData(text, set.encoding))
            return std::string(set.name);
    return std::nullopt;
}

std::optional<std::string> MIMEEncoder::characterSetEncodedDataWithString(const std::string& text,
                                                                          std::string* characterSet)
{
    std::string valid = validUTF8(text);
    if (valid != text)
        PD_LOG_WARNING(Classification, "Text that is not valid UTF-8 was mended before it was sent");

    // The user's choice only ranks ahead of UTF-8: the three single-byte sets are still tried
    // first. An unknown name is logged and replaced by UTF-8, label included, so the label always
    // matches the data.
    std::string preferredName =
        PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::MIMEPreferredUnicodeEncoding).value_or("UTF-8");
    std::optional<PDStringEncoding> preferred = stringEncodingForCharacterSet(preferredName);
    std::string preferredLabel = preferred ? PDString::lowercaseString(preferredName) : std::string("utf-8");

    struct Candidate {
        PDStringEncoding encoding;
        std::string name;
    };
    const Candidate order[] = {
        {PDStringEncoding::ASCII, "us-ascii"},
        {PDStringEncoding::ISOLatin1, "iso-8859-1"},
        {PDStringEncoding::ISOLatin2, "iso-8859-2"},
        {preferred.value_or(PDStringEncoding::UTF8), preferredLabel},
        {PDStringEncoding::UTF8, "utf-8"},
        {PDStringEncoding::Unicode, "unicode-1-1"},
        {PDStringEncoding::ISO2022JP, "iso-2022-jp"},
    };
    // The first set that holds the whole text wins. Since the text was mended, UTF-8 cannot fail,
    // so the search ends there at the latest.
    for (const Candidate& candidate : order) {
        if (auto data = convertedData(valid, candidate.encoding)) {
            if (characterSet)
                *characterSet = candidate.name;
            return data;
        }
    }
    return std::nullopt;
}

// Accepts only the names in the table, in any case; an alias such as "latin1" gives nothing and a
// warning.
std::optional<PDStringEncoding> MIMEEncoder::stringEncodingForCharacterSet(std::string_view name)
{
    std::string wanted = PDString::lowercaseString(name);
    for (const CharacterSet& set : CharacterSets)
        if (wanted == set.name)
            return set.encoding;
    PD_LOG_WARNING(Classification, PDFormat("Unknown character encoding: %@", name));
    return std::nullopt;
}

std::optional<std::string> MIMEEncoder::characterSetEncodingForStringEncoding(PDStringEncoding)
{
    return std::nullopt;
}

// Transfer encodings.

std::string MIMEEncoder::bodyForString(const std::string& text, const std::string& encodedData,
                                       std::string* contentTransferEncoding)
{
    double characters = static_cast<double>(characterCount(text));
    // At the default 1.30, ten accented letters in ISO-8859-1 are 10 bytes against a limit of 13
    // and stay quoted-printable, while ten Japanese characters in UTF-8 are 30 bytes and become
    // base64. Empty text compares 0 with 0 and is quoted-printable.
    bool base64 = characters * base64Threshold() < static_cast<double>(encodedData.size());
    if (contentTransferEncoding)
        *contentTransferEncoding = base64 ? "base64" : "quoted-printable";
    return base64 ? PDData::encodedBase64Value(encodedData) : quotedPrintableStringWithData(encodedData);
}

// Writes the data in one pass, putting in soft line breaks ("=" and a line feed) as lines grow too
// long. Line feeds stay as real line ends; a CR, a tab and all bytes outside printable ASCII are
// escaped.
std::string MIMEEncoder::quotedPrintableStringWithData(std::string_view data)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() + data.size() / 8);
    std::size_t lineStart = 0;
    // Offsets in out where the current line may be split: after a blank or ">", and, as second
    // choice, after a hyphen or before an escape. A value not beyond lineStart means the line has
    // no such place.
    std::size_t wordBreak = 0;
    std::size_t hyphenBreak = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // A blank that would end a line is encoded: decoders and relays drop trailing blanks.
        bool endsLine = i + 1 == data.size() || data[i + 1] == '\n';
        bool literal = ((c >= 32 && c <= 126 && c != '=') || c == '\n') && !(c == ' ' && endsLine);
        if (literal) {
            out += static_cast<char>(c);
        } else {
            // Noted before the escape is written, so that a break falls in front of it and never
            // between its three characters.
            hyphenBreak = out.size();
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
        if (c != '\n' && out.size() - lineStart > 75) {
            // Without a better place the break goes at the end of what is written, which is always
            // after a whole character or escape.
            std::size_t at = out.size();
            if (wordBreak > lineStart && wordBreak < out.size())
                at = wordBreak;
            else if (hyphenBreak > lineStart && hyphenBreak < out.size())
                at = hyphenBreak;
            // With the last blank ending at column 70 and the line now at 76, the break goes in at
            // 70 and the 6 characters after it begin the next line.
            out.insert(at, "=\n");
            // A break place behind the insertion has moved by the two characters put in, and can
            // still serve the new line.
            if (hyphenBreak > at)
                hyphenBreak += 2;
            if (wordBreak > at)
                wordBreak += 2;
            lineStart = at + 2;
        }
        if (c == '\n') {
            // A real line end starts afresh, so that no break place of the finished line is used
            // for the next.
            lineStart = wordBreak = hyphenBreak = out.size();
        } else if (c == ' ' || c == '>') {
            wordBreak = hyphenBreak = out.size();
        } else if (c == '-') {
            hyphenBreak = out.size();
        }
    }
    // Mail stores may take a line that starts with "From " for the start of a new message, so its
    // F is escaped. This is done last because a soft break can itself bring "From " to the start
    // of a line.
    if (out.compare(0, 5, "From ") == 0)
        out.replace(0, 1, "=46");
    // The replacement puts two more characters in the line, so the search resumes at the "r" after
    // "=46".
    for (std::size_t at = out.find("\nFrom "); at != std::string::npos; at = out.find("\nFrom ", at + 4))
        out.replace(at + 1, 1, "=46");
    return out;
}

// Encodes the bytes as they are, with no choice or change of character set.
std::string MIMEEncoder::quotedPrintableStringWithString(std::string_view text)
{
    return quotedPrintableStringWithData(text);
}
