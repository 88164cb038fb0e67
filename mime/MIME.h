// MIME decoding: the display filter that turns a MIME message's raw body into the text
// the reader sees. Text parts become text in the representation; every other part is
// decoded once, straight into a file its sink gives (the attachment store, unless the
// message names another under MIMEAttachmentSinkKey), and shown as an attachment
// character. Parts are found by MIMEParser over the bytes where they lie (a mailbox
// body in its file) and decoded by the streaming decoders of MIMEStreamDecoder.
//
// Which routine decodes which content type comes from the "MIMEDecodings" table of the
// "MIME" directives resource, looked up by "type/subtype", then "type", then "default";
// "MIMELastResortDecodings" is consulted before "default" for types that can be shown but
// should lose to any alternative with an entry of its own (HTML, which thus gives way to
// plain text in multipart/alternative).
//
// Bad input is shown as well as it can be and logged: missing or unknown delimiters fall
// back to plain text, a missing closing delimiter keeps the last part, undecodable bytes
// become U+FFFD, unknown charsets read as UTF-8 or ISO-8859-1, and nesting deeper than
// MaximumNestingDepth is shown as text. All decoding is linear in the size of the input.
#pragma once

#include "foundation/PDPlist.h"
#include "foundation/PDRichText.h"
#include "mime/Filter.h"
#include "model/AttachmentRegistry.h"
#include "model/Message.h"

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Header;

// Message user-info keys.
// The directory (std::string) attachments of this message are written to instead.
inline constexpr const char* MIMEAttachmentPathOverride = "MIME-Attachment-Path-Override";
// The key (std::string) a part's attachments are registered under: its parent's key and
// its position, so equal names in one message never share a file.
inline constexpr const char* MIMEPartKey = "MIMEPartKey";
// How many parts and nested messages (int) lie above this one.
inline constexpr const char* MIMENestingDepth = "MIMENestingDepth";

inline constexpr const char* PDAttachmentDoubleClicked = "PDAttachmentDoubleClicked";
inline constexpr const char* PDAttachmentDragged = "PDAttachmentDragged";

class MIME : public Filter {
public:
    using Decoder = std::function<void(const MessagePtr& message, PDRichText* representation)>;
    using Parameters = std::map<std::string, std::string>;

    static constexpr int MaximumNestingDepth = 64;

    MIME() = default;
    std::string className() const override { return "MIME"; }
    // Does nothing for a message without a Content-Type; otherwise the representation is
    // replaced by the decoded message, keeping the attributes it began with.
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    // Sending: the MIME encoding of MIMEEncoder.
    void filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation) override;

    // The directives: read once from the "MIME" resource and registered as defaults.
    static PDPlist dynamicMIMEDirectives();
    // Must be a dictionary, else NSInternalInconsistencyException.
    static void setDynamicMIMEDirectives(const PDPlist& directives);
    static PDPlist::Dictionary decodingDirectives();
    // The (class, operation) for a content type: by "type/subtype", "type", the last-resort
    // table, then "default". Nothing when no row fits.
    static std::optional<std::vector<std::string>> decodingClassAndSelectorWithKey(std::string_view contentType);
    // Makes a decoder known to the dispatcher by the names a directive uses.
    static void registerDecoder(const std::string& className, const std::string& selector, Decoder decoder);

    // "Text/Plain; charset=x" -> "text/plain"; contentType "text"; subtype "plain".
    static std::string contentTypeAndSubtypeWithString(std::string_view field);
    static std::string contentTypeWithString(std::string_view field);
    static std::string subtypeWithString(std::string_view field);
    // Lower-case attribute names to values; nothing when the field has no ";". Quoted
    // values may hold ";" and backslash escapes; RFC 2231 continuations ("name*0",
    // "name*1*") are joined and charset-tagged values ("utf-8''%E2%82%AC") and encoded
    // words in file names are decoded to UTF-8.
    static std::optional<Parameters> parametersWithString(std::string_view field);

    // The parts of a multipart message. Empty without a boundary parameter, nothing when
    // the boundary never occurs.
    static std::optional<std::vector<MessagePtr>> MIMEComponentsWithMessage(const MessagePtr& message);
    static std::optional<std::vector<MessagePtr>> MIMEComponentsWithString(
        std::string_view body, Header& header, const std::map<std::string, std::any>& userInfo);

    // The dispatcher: appends the message's decoded form at the end of representation
    // (null: attachments are saved, nothing is shown).
    static void decodeMIMEMessage(const MessagePtr& message, PDRichText* representation);

    static void decodePlainText(const MessagePtr& message, PDRichText* representation);
    static void decodeRichText(const MessagePtr& message, PDRichText* representation);
    // Saved as an attachment; unless it is one by its disposition, its text is shown too,
    // converted from the HTML.
    static void decodeTextHTML(const MessagePtr& message, PDRichText* representation);
    static void decodeMultipartMixed(const MessagePtr& message, PDRichText* representation);
    static void decodeMultipartAlternative(const MessagePtr& message, PDRichText* representation);
    static void decodeMultipartFolder(const MessagePtr& message, PDRichText* representation);
    static void decodeMessageRFC822(const MessagePtr& message, PDRichText* representation);
    static void decodeApplicationOctetStream(const MessagePtr& message, PDRichText* representation);
    static void decodeUsingTransferEncodingAndDisposition(const MessagePtr& message, PDRichText* representation,
                                                          bool forceAttachment = false);
    static void ignore(const MessagePtr& message, PDRichText* representation);

    // The last part whose type has an entry of its own in "MIMEDecodings"; null when none.
    static MessagePtr preferredMIMEAlternative(const std::vector<MessagePtr>& parts);

    // A new message with the transfer encoding undone and, for text, the body in UTF-8.
    static MessagePtr decodeMessageUsingContentTransferEncodingWithMessage(const MessagePtr& message);
    // A new message whose body is the text read in the part's charset, as UTF-8.
    static MessagePtr decodeMessageUsingCharacterSetWithMessage(const MessagePtr& message);
    static std::string decodeQuotedPrintableWithString(std::string_view text);
    // The body's bytes with the transfer encoding undone; for "x-uuencode" the name on the
    // begin line is given back through filename.
    static std::string transferDecodedData(const MessagePtr& message, std::string* filename = nullptr);

    // For the viewer and the command line. The body as it stands before any display filter
    // runs (UTF-8 when valid, else ISO-8859-1).
    static PDRichText representationWithMessage(const MessagePtr& message);
    struct DecodedMessage {
        PDRichText text;
        std::vector<MessageTextAttachmentPtr> attachments;
    };
    // The body through this filter alone, or through the whole display chain.
    static DecodedMessage decodedMessage(const MessagePtr& message, bool displayChain = false);

    // The key attachments of this part are registered under (see MIMEPartKey); never
    // changes the header of a message that is not a part.
    static std::string attachmentKeyForMessage(const Message& message);
};
