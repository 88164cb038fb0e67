// MIME encoding of outgoing mail: the composer's rich text becomes a MIME body.
//
// Plain text becomes one text/plain part; rich text, or text holding files, becomes a
// multipart/alternative of a plain-text version, an enriched-text version and, with files,
// a multipart/mixed version whose files are base64 parts. Text parts take the narrowest
// character set that holds them ("us-ascii", "iso-8859-1", "iso-8859-2", then the
// preferred Unicode set) and quoted-printable, or base64 once the encoded bytes outgrow
// the characters by MIMEBase64EncodingThreshold.
//
// Everything written here is 7-bit text with lines of at most 998 bytes and LF line ends;
// the mailer turns them into CR LF. Header fields holding non-ASCII text are written as
// RFC 2047 encoded words, file names that need it as RFC 2231 parameters.
#pragma once

#include "foundation/PDPlist.h"
#include "foundation/PDRichText.h"
#include "mime/PDFileWrapper.h"
#include "model/Message.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Message user-info keys the composer sets.
inline constexpr const char* PDMessageFormat = "PDMessageFormat"; // std::string, "MIME"
inline constexpr const char* PDRichTextKey = "PDRichText";        // bool

// The text encodings the character sets name.
enum class PDStringEncoding { ASCII, ISOLatin1, ISOLatin2, UTF8, Unicode, ISO2022JP };

class MIMEEncoder {
public:
    // The outgoing hook: with PDMessageFormat "MIME" the message gets a MIME body and
    // header made from representation. Plain ASCII text that is safe on the wire as it
    // stands (no NUL, no bare CR, lines of at most 998 bytes) keeps its body and gets no
    // MIME fields unless PDRichText is set. Non-ASCII header fields are encoded either way.
    // A header field holding a line break, or an attached file without a name, raises
    // NSInvalidArgumentException or NSInternalInconsistencyException.
    static void filterOutgoingUsingMessage(const MessagePtr& message, const PDRichText& representation);

    static void encodeLowestCommonMessageUsingMessage(const MessagePtr& message,
                                                      const PDRichText& representation,
                                                      bool forceRich = false);

    // Forms. Each returns a new message: its header holds the MIME fields, its body the
    // encoded text. Nothing when there is no such form.
    static MessagePtr plainTextUsingMessage(const MessagePtr& message, const PDRichText& representation);
    static MessagePtr plainTextMessageUsingString(const std::string& text);
    static MessagePtr multipartAlternativeMessageUsingMessage(const MessagePtr& message,
                                                              const PDRichText& representation);
    static std::vector<MessagePtr> alternativesUsingMessage(const MessagePtr& message,
                                                            const PDRichText& representation);
    static MessagePtr multipartMixedUsingMessage(const MessagePtr& message, const PDRichText& representation);
    static MessagePtr lowestCommonMessageUsingBody(const PDRichText& text, PDTextRange range);
    static MessagePtr multipartMixedMessageUsingBody(const PDRichText& text, PDTextRange range);
    static MessagePtr octetStreamWithFileWrapper(const PDFileWrapper& file);
    static MessagePtr directoryWithFileWrapper(const PDFileWrapper& directory);

    // Enriched text.
    static MessagePtr enrichedTextMessageUsingMessage(const MessagePtr& message,
                                                      const PDRichText& representation);
    static MessagePtr enrichedTextMessageUsingBody(const PDRichText& text, PDTextRange range);
    static std::string enrichedTextBodyWithAttributedString(const PDRichText& text);
    // "<" doubled.
    static std::string escapeEnrichedTextStringWithAttributedString(std::string_view text);
    // Each run of line feeds one longer.
    static std::string newlineEnhanceStringWithAttributedString(std::string_view text);
    // Whether any run carries formatting that enriched text would write.
    static bool isRichText(const PDRichText& text);

    // Files and their types. The directives are the "MIMEEncodings" default (lower-case
    // extension to content type), registered from the "MIME" directives resource when no
    // one has yet; a value that is no dictionary raises NSInternalInconsistencyException.
    static std::string contentTypeForFile(const std::string& name);
    static PDPlist::Dictionary encodingDirectives();
    // The file behind an attachment character: a PDFileAttachment's own, else what the
    // installed provider finds; null for attachments that stand for no file.
    using FileWrapperProvider = std::function<PDFileWrapperPtr(const PDTextAttachment&)>;
    static void setFileWrapperProvider(FileWrapperProvider provider);
    static PDFileWrapperPtr fileWrapperForAttachment(const PDTextAttachment& attachment);

    // "Pellwin-<Version>-<seconds since 1970>-<counter>", the counter counting from 1.
    static std::string MIMESeparator();
    // A new boundary whose delimiter ("--" and the boundary, in any letter case) occurs
    // in none of the texts.
    static std::string separatorNotIn(const std::vector<std::string_view>& texts);

    // Character sets.
    static std::optional<std::string> characterSetEncodingForString(const std::string& text);
    // The bytes of text (UTF-8) in the first set that holds all of it, its name in
    // characterSet. Invalid UTF-8 is first mended with U+FFFD.
    static std::optional<std::string> characterSetEncodedDataWithString(const std::string& text,
                                                                        std::string* characterSet);
    // Case-insensitive; an unknown name logs "Unknown character encoding: %@".
    static std::optional<PDStringEncoding> stringEncodingForCharacterSet(std::string_view name);
    static std::optional<std::string> characterSetEncodingForStringEncoding(PDStringEncoding encoding);
    // UTF-8 text in the encoding; nothing when a character does not fit.
    static std::optional<std::string> convertedData(const std::string& text, PDStringEncoding encoding);

    // Transfer encoding: base64 when the bytes outgrow the characters by the threshold,
    // otherwise quoted-printable.
    static std::string bodyForString(const std::string& text, const std::string& encodedData,
                                     std::string* contentTransferEncoding);
    static std::string quotedPrintableStringWithData(std::string_view data);
    static std::string quotedPrintableStringWithString(std::string_view text);

    // Header fields.
    // The error text when a field typed by the user cannot go into a header (a CR, LF or
    // NUL in its value); nothing when it can.
    static std::optional<std::string> headerFieldError(std::string_view fieldName, std::string_view value);
    // The name of the first field whose value holds a CR, LF or NUL; nothing when all are safe.
    static std::optional<std::string> unsafeHeaderField(const Header& header);
    // Rewrites fields holding non-ASCII text: display names in address fields, whole values
    // elsewhere, as RFC 2047 encoded words. Identifiers, dates, MIME and trace fields stay.
    static void encodeHeaderFields(Header& header);
    // Text as encoded words in UTF-8, blank-separated, each at most 75 characters.
    static std::string encodedWords(std::string_view text);
    // `name="value"` when value is short printable ASCII, else the RFC 2231 form
    // (`name*=utf-8''...`, in numbered pieces when long).
    static std::string parameter(std::string_view name, std::string_view value);
};
