// Text helpers: a line enumerator, newline and whitespace trimming, whitespace removal that
// respects quotes and escapes, replace-all, reply quoting, path splitting and the MD5 hex
// digest. Strings are byte buffers; the two Unicode separators U+2028 and U+2029 are
// recognised in their UTF-8 form.
//
// Whitespace is exactly tab, line feed, carriage return, space, U+2028 and U+2029;
// newline is line feed, carriage return, U+2028 and U+2029, whatever the locale.
#pragma once

#include "foundation/PDDataExtensions.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Lines of a string, each with its line feed; the rest after the last line feed comes once
// without one when it is not empty. A carriage return stays inside its line.
class NSStringNewlineEnumerator {
public:
    explicit NSStringNewlineEnumerator(std::string text) : text_(std::move(text)) {}
    static NSStringNewlineEnumerator enumeratorWithString(std::string text)
    {
        return NSStringNewlineEnumerator(std::move(text));
    }

    std::optional<std::string> nextObject();

private:
    std::string text_;
    std::size_t position_ = 0;
};

enum PDStringSearchOptions : unsigned {
    // ASCII letters match regardless of case.
    PDCaseInsensitiveSearch = 1,
    // Bytes are compared as they are (always the case here; kept for callers' options).
    PDLiteralSearch = 2,
};

inline constexpr const char* PDDefaultQuotePrefix = "> ";

namespace PDString {

NSStringNewlineEnumerator lineEnumerator(std::string text);

// Without a final "\r\n", or else a final "\n"; a lone final "\r" stays.
std::string stringWithoutNewlineTermination(std::string_view text);
// Without every leading newline character.
std::string stringWithoutNewlinePrefix(std::string_view text);

// Bytes of the whitespace character at i (1, or 3 for U+2028 and U+2029); 0 when there is
// none or i is past the end.
std::size_t whitespaceLengthAt(std::string_view text, std::size_t i);
// Views of text without its leading or trailing whitespace.
std::string_view stripLeadingWhitespace(std::string_view text);
std::string_view stripTrailingWhitespace(std::string_view text);
// Without every trailing line feed and carriage return.
std::string_view stripTrailingLineEnding(std::string_view text);

// ASCII letters folded to lower case, whatever the locale; other bytes unchanged.
char lowercaseCharacter(char c);
// The value of a hexadecimal digit in either case, -1 for any other character.
int hexDigitValue(char c);
// Appends the UTF-8 bytes of a code point; NUL, a surrogate or a value beyond U+10FFFF
// becomes U+FFFD.
void appendUTF8(std::string& out, char32_t code);
std::string lowercaseString(std::string_view text);
bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix);
// -1, 0 or +1, comparing bytes with A-Z folded to a-z.
int compareIgnoringCase(std::string_view a, std::string_view b);

bool hasWhitespacePrefix(std::string_view text);
bool hasWhitespaceSuffix(std::string_view text);
std::string stringWithoutWhitespacePrefix(std::string_view text);
std::string stringWithoutWhitespaceSuffix(std::string_view text);

// Removes whitespace anywhere. With ignoringQuotes false, whitespace inside a double-quoted
// stretch is kept (a quote preceded by a backslash does not end the stretch); with
// ignoringEscapes false, whitespace right after a backslash is kept. Quotes and
// backslashes themselves always stay.
std::string stringWithoutWhitespace(std::string_view text, bool ignoringEscapes,
                                    bool ignoringQuotes);
std::string stringWithoutWhitespace(std::string_view text, bool ignoringEscapes);
std::string stringWithoutWhitespace(std::string_view text);

// Replaces every occurrence of target inside [location, location + length) of text,
// never searching a replacement again; true when anything was replaced. A range beyond the
// text raises NSRangeException; an empty target replaces nothing.
bool replaceInstancesOfString(std::string& text, std::string_view target, std::size_t location,
                              std::size_t length, unsigned options, std::string_view replacement);
bool replaceInstancesOfString(std::string& text, std::string_view target, unsigned options,
                              std::string_view replacement);
bool replaceInstancesOfString(std::string& text, std::string_view target,
                              std::string_view replacement);
std::string stringByReplacingInstancesOfString(std::string_view text, std::string_view target,
                                               std::string_view replacement);
std::string stringByReplacingInstancesOfString(std::string_view text, std::string_view target,
                                               unsigned options, std::string_view replacement);

// Inside the range every "\n" is followed by prefix, and prefix goes before the range; a
// block that ends with a line feed therefore ends with a dangling prefix.
void quoteRange(std::string& text, std::size_t location, std::size_t length,
                std::string_view prefix);
void quoteWithQuotePrefix(std::string& text, std::string_view prefix);
void quote(std::string& text);
std::string quotedStringWithQuotePrefix(std::string_view text, std::string_view prefix);
std::string quotedString(std::string_view text);

// "\" and "/".
const std::string& pathSeparatorCharacterSet();
// The standardized path split at every separator; a leading separator is a component of
// its own (the root): "/usr/spool/mail" -> "/", "usr", "spool", "mail". No empty parts.
std::vector<std::string> separatedPathComponents(std::string_view path);

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string stringWithMD5Encoding(std::string_view text);

} // namespace PDString
