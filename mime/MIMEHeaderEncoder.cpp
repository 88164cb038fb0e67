// Header fields on the way out: refusing typed line breaks, RFC 2047 encoded words for
// non-ASCII text and RFC 2231 parameters for file names.
#include "mime/MIMEEncoder.h"

#include "foundation/PDDataExtensions.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDStringExtensions.h"
#include "mime/MIMEEncoderSupport.h"
#include "model/Header.h"
#include "model/HeaderStringExtensions.h"
#include "model/PDAddress.h"

#include <cctype>

using namespace MIMEEncoderSupport;

namespace {

// Bytes of UTF-8 text per encoded word: 36 bytes make 48 Base64 characters, 60 in all.
constexpr std::size_t EncodedWordBytes = 36;
// An unbroken stretch longer than this would not fit in a line once folded.
constexpr std::size_t LongestWord = 900;
// Longest parameter value written in one piece.
constexpr std::size_t ParameterPiece = 60;

// Keys are compared whole and include their colon, as keyLength() counts it too.
bool isOneOf(std::string_view key, std::initializer_list<const char*> keys)
{
    for (const char* candidate : keys)
        if (PDString::compareIgnoringCase(key, candidate) == 0)
            return true;
    return false;
}

bool isAddressField(std::string_view key)
{
    return isOneOf(key, {"From:", "Sender:", "To:", "Cc:", "Bcc:", "Reply-To:", "Resent-From:",
                         "Resent-Sender:", "Resent-To:", "Resent-Cc:", "Resent-Bcc:",
                         "Resent-Reply-To:", "Return-Receipt-To:", "Disposition-Notification-To:",
                         "Errors-To:"});
}

// Fields whose text is identifiers, dates, parameters or trace data: never encoded.
bool isStructuredField(std::string_view key)
{
    // The prefix covers the whole Content- family; the other names must match in full.
    return PDString::hasPrefixIgnoringCase(key, "Content-") ||
           isOneOf(key, {"Message-ID:", "In-Reply-To:", "References:", "Date:", "Received:",
                         "Return-Path:", "Mime-Version:", "Status:", "X-Status:", "Resent-Date:",
                         "Resent-Message-ID:", "Xref:"});
}

bool hasNonASCII(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return true;
    return false;
}

// Besides non-ASCII text, two plain ASCII cases need encoding: a stretch without blanks that is
// too long to fold, and text containing "=?".
bool needsEncoding(std::string_view text)
{
    if (hasNonASCII(text))
        return true;
    std::size_t word = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t') {
            word = 0;
            continue;
        }
        // Text that a reader would take for an encoded word is encoded itself.
        if (c == '=' && i + 1 < text.size() && text[i + 1] == '?')
            return true;
        // Counts characters since the last space or tab: 900 in a row pass, the 901st forces
        // encoding.
        if (++word > LongestWord)
            return true;
    }
    return false;
}

// Encodes only the display names, since an address inside an encoded word could not be read as
// one. Each address is decided by itself, so plain ones keep their usual form.
std::string encodedAddressList(std::string_view value)
{
    std::vector<PDAddress> addresses;
    try {
        addresses = PDAddress::addressesWithString(value);
    } catch (const PDException&) {
        // A list that cannot be parsed is returned as it came.
        return std::string(value);
    }
    std::string out;
    for (const PDAddress& address : addresses) {
        if (!out.empty())
            out += ", ";
        const auto& name = address.fullName();
        auto simple = address.simpleDescription();
        // The quotes around a name are syntax and not part of its text, so they are removed before
        // encoding.
        if (name && !name->empty() && needsEncoding(*name) && simple)
            out += MIMEEncoder::encodedWords(PDAddress::unquotedName(*name)) + " <" + *simple + ">";
        else
            out += address.verboseDescription().value_or(simple.value_or(""));
    }
    return out;
}

bool isAttributeCharacter(unsigned char c)
{
    if (c <= 32 || c >= 127)
        return false;
    // Besides separators this excludes "*", "'" and "%", which have a meaning of their own in the
    // extended parameter form and must be escaped inside a value.
    return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

} // namespace

// Returns the message to show, or nullopt when the value is acceptable. A line break inside a
// value would let the rest of it stand as a header field of its own.
std::optional<std::string> MIMEEncoder::headerFieldError(std::string_view fieldName, std::string_view value)
{
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0')
            return PDFormat("The %@ field holds a line break; the message was not sent.", fieldName);
    return std::nullopt;
}

// Returns the name of the first offending field without its colon, or nullopt when there is none.
std::optional<std::string> MIMEEncoder::unsafeHeaderField(const Header& header)
{
    auto unsafe = [](std::string_view line) {
        // One line ending is expected and taken off; any break left after that is refused. "X:
        // a\n" passes, while "X: a\r\r\n" still holds a carriage return and fails.
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
            line.remove_suffix(2);
        else if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        // The explicit length is needed because the set contains a NUL, where a plain C string
        // would end.
        return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    for (std::string_view line : header) {
        if (unsafe(line)) {
            std::size_t keyLength = HeaderStringExtensions::keyLength(line);
            // A line without a key is named by its text up to the first break.
            return std::string(keyLength ? line.substr(0, keyLength - 1)
                                         : line.substr(0, line.find_first_of("\r\n")));
        }
    }
    // Bcc is held apart from the header lines, so the loop above does not see it.
    if (header.bcc() && unsafe(*header.bcc()))
        return std::string("Bcc");
    return std::nullopt;
}

// Rewrites in place the fields that need encoding. Fields that need none keep their lines and
// their folding untouched.
void MIMEEncoder::encodeHeaderFields(Header& header)
{
    for (std::size_t i = 0; i < header.count(); ++i) {
        std::string first(header.header()[i]);
        std::size_t keyLength = HeaderStringExtensions::keyLength(first);
        // Skips lines without a key, such as continuation lines already handled with their field,
        // and the "From " envelope line.
        if (keyLength == 0 || PDString::hasPrefixIgnoringCase(first, "From "))
            continue;
        std::string key = first.substr(0, keyLength);
        if (isStructuredField(key))
            continue;
        // The logical field: this line and its continuation lines, unfolded.
        std::size_t last = i;
        std::string value(PDString::stripTrailingLineEnding(first.substr(keyLength)));
        while (last + 1 < header.count() &&
               (header.header()[last + 1].starts_with(' ') || header.header()[last + 1].starts_with('\t'))) {
            ++last;
            value += " ";
            // The indent of each continuation line shrinks to the single space added above.
            value += PDString::stripLeadingWhitespace(
                PDString::stripTrailingLineEnding(header.header()[last]));
        }
        std::string trimmed(PDString::stripTrailingWhitespace(
            PDString::stripLeadingWhitespace(value)));
        if (!needsEncoding(trimmed))
            continue;
        std::string encoded = isAddressField(key) ? encodedAddressList(trimmed) : encodedWords(trimmed);
        header.replaceStringAtIndex(i, key + " " + encoded + "\n");
        for (std::size_t k = last; k > i; --k)
            header.removeStringAtIndex(k);
    }
}

std::string MIMEEncoder::encodedWords(std::string_view text)
{
    std::string valid = validUTF8(text);
    std::string out;
    std::size_t i = 0;
    while (i < valid.size()) {
        std::size_t end = i;
        while (end < valid.size()) {
            std::size_t length = utf8SequenceLength(valid, end);
            // A character that would pass the limit starts the next word: after 35 bytes, a
            // two-byte character would make 37. The test end > i lets at least one character in,
            // so the outer loop always advances.
            if (end + length - i > EncodedWordBytes && end > i)
                break;
            end += length;
        }
        // Readers drop the space between two adjacent encoded words. The text's own spaces are
        // therefore kept inside the Base64.
        if (!out.empty())
            out += ' ';
        out += "=?utf-8?B?" + PDData::encodedBase64Text(std::string_view(valid).substr(i, end - i)) + "?=";
        i = end;
    }
    return out;
}

// Short printable ASCII is written as a quoted string. Everything else, including long ASCII,
// takes the percent-encoded form, split into numbered pieces when needed.
std::string MIMEEncoder::parameter(std::string_view name, std::string_view value)
{
    bool plain = value.size() <= ParameterPiece;
    // A quote or backslash would need escaping inside the quoted form, so it rules that form out.
    for (unsigned char c : value)
        if (c < 32 || c >= 127 || c == '"' || c == '\\')
            plain = false;
    if (plain)
        return PDFormat("%@=\"%@\"", name, value);

    static const char hex[] = "0123456789ABCDEF";
    std::string valid = validUTF8(value);
    // Percent-encoded pieces, never cutting a character.
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < valid.size();) {
        std::size_t length = utf8SequenceLength(valid, i);
        std::string character;
        for (std::size_t k = 0; k < length; ++k) {
            unsigned char c = static_cast<unsigned char>(valid[i + k]);
            if (isAttributeCharacter(c)) {
                character += static_cast<char>(c);
            } else {
                character += '%';
                character += hex[c >> 4];
                character += hex[c & 0x0F];
            }
        }
        // The size counted is the escaped one: a three-byte character takes nine places, so a
        // piece of 55 would reach 64 and a new one is begun.
        if (pieces.back().size() + character.size() > ParameterPiece && !pieces.back().empty())
            pieces.emplace_back();
        pieces.back() += character;
        i += length;
    }
    if (pieces.size() == 1)
        return PDFormat("%@*=utf-8''%@", name, pieces.front());
    std::string out;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        // Pieces are numbered from 0, and only the first names the charset: name*0*=utf-8''...,
        // then name*1*=...
        if (k)
            out += "; ";
        out += PDFormat("%@*%lu*=%@%@", name, static_cast<unsigned long>(k), k == 0 ? "utf-8''" : "",
                        pieces[k]);
    }
    return out;
}
