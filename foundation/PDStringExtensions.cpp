#include "foundation/PDStringExtensions.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDSystem.h"

#include <algorithm>

namespace {

// U+2028 and U+2029 in UTF-8: E2 80 A8 and E2 80 A9.
bool separatorAt(std::string_view s, std::size_t i)
{
    return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xE2 &&
           static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
            static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

std::size_t newlineAt(std::string_view s, std::size_t i)
{
    char c = s[i];
    if (c == '\n' || c == '\r')
        return 1;
    return separatorAt(s, i) ? 3 : 0;
}

// Bytes of the whitespace character that ends s, or 0.
std::size_t whitespaceBefore(std::string_view s, std::size_t end)
{
    if (end == 0)
        return 0;
    if (end >= 3 && separatorAt(s, end - 3))
        return 3;
    char c = s[end - 1];
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' ? 1 : 0;
}

bool matchesAt(std::string_view text, std::size_t at, std::string_view target, bool foldCase)
{
    if (!foldCase)
        return text.compare(at, target.size(), target) == 0;
    for (std::size_t k = 0; k < target.size(); ++k)
        if (PDString::lowercaseCharacter(text[at + k]) != PDString::lowercaseCharacter(target[k]))
            return false;
    return true;
}

bool isPathSeparator(char c)
{
    return c == '/' || c == '\\';
}

} // namespace

std::optional<std::string> NSStringNewlineEnumerator::nextObject()
{
    if (position_ >= text_.size())
        return std::nullopt;
    std::size_t lineFeed = text_.find('\n', position_);
    std::size_t end = lineFeed == std::string::npos ? text_.size() : lineFeed + 1;
    std::string line = text_.substr(position_, end - position_);
    position_ = end;
    return line;
}

namespace PDString {

NSStringNewlineEnumerator lineEnumerator(std::string text)
{
    return NSStringNewlineEnumerator(std::move(text));
}

std::string stringWithoutNewlineTermination(std::string_view text)
{
    if (text.ends_with("\r\n"))
        text.remove_suffix(2);
    else if (text.ends_with('\n'))
        text.remove_suffix(1);
    return std::string(text);
}

std::string stringWithoutNewlinePrefix(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = newlineAt(text, i);
        if (!n)
            break;
        i += n;
    }
    return std::string(text.substr(i));
}

std::size_t whitespaceLengthAt(std::string_view text, std::size_t i)
{
    if (i >= text.size())
        return 0;
    char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
        return 1;
    return separatorAt(text, i) ? 3 : 0;
}

std::string_view stripLeadingWhitespace(std::string_view text)
{
    std::size_t i = 0;
    while (std::size_t n = whitespaceLengthAt(text, i))
        i += n;
    return text.substr(i);
}

std::string_view stripTrailingWhitespace(std::string_view text)
{
    std::size_t end = text.size();
    while (std::size_t n = whitespaceBefore(text, end))
        end -= n;
    return text.substr(0, end);
}

std::string_view stripTrailingLineEnding(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

char lowercaseCharacter(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUTF8(std::string& out, char32_t code)
{
    if (code == 0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
        code = 0xFFFD;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string lowercaseString(std::string_view text)
{
    std::string result(text);
    for (char& c : result)
        c = lowercaseCharacter(c);
    return result;
}

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && matchesAt(text, 0, prefix, true);
}

int compareIgnoringCase(std::string_view a, std::string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = static_cast<unsigned char>(lowercaseCharacter(a[i]));
        auto y = static_cast<unsigned char>(lowercaseCharacter(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool hasWhitespacePrefix(std::string_view text)
{
    return whitespaceLengthAt(text, 0) > 0;
}

bool hasWhitespaceSuffix(std::string_view text)
{
    return whitespaceBefore(text, text.size()) > 0;
}

std::string stringWithoutWhitespacePrefix(std::string_view text)
{
    return std::string(stripLeadingWhitespace(text));
}

std::string stringWithoutWhitespaceSuffix(std::string_view text)
{
    return std::string(stripTrailingWhitespace(text));
}

std::string stringWithoutWhitespace(std::string_view text, bool ignoringEscapes,
                                    bool ignoringQuotes)
{
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (std::size_t i = 0; i < text.size();) {
        bool escaped = i > 0 && text[i - 1] == '\\';
        if (std::size_t n = whitespaceLengthAt(text, i)) {
            bool keep = (!ignoringQuotes && quoted) || (!ignoringEscapes && escaped);
            if (keep)
                out.append(text.substr(i, n));
            i += n;
            continue;
        }
        if (text[i] == '"' && !ignoringQuotes) {
            if (!quoted)
                quoted = true;
            else if (!escaped)
                quoted = false;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string stringWithoutWhitespace(std::string_view text, bool ignoringEscapes)
{
    return stringWithoutWhitespace(text, ignoringEscapes, true);
}

std::string stringWithoutWhitespace(std::string_view text)
{
    return stringWithoutWhitespace(text, true, true);
}

bool replaceInstancesOfString(std::string& text, std::string_view target, std::size_t location,
                              std::size_t length, unsigned options, std::string_view replacement)
{
    if (location > text.size() || length > text.size() - location)
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: range {%u, %u} beyond end of string (%u)",
                                    "PDString", "replaceInstancesOfString", location, length,
                                    text.size()));
    if (target.empty() || target.size() > length)
        return false;
    const bool foldCase = options & PDCaseInsensitiveSearch;
    const std::size_t end = location + length;
    std::string out;
    bool replaced = false;
    std::size_t copied = 0;
    for (std::size_t i = location; i + target.size() <= end;) {
        if (matchesAt(text, i, target, foldCase)) {
            if (!replaced)
                out.reserve(text.size());
            out.append(text, copied, i - copied);
            out.append(replacement);
            i += target.size();
            copied = i;
            replaced = true;
        } else {
            ++i;
        }
    }
    if (!replaced)
        return false;
    out.append(text, copied, std::string::npos);
    text = std::move(out);
    return true;
}

bool replaceInstancesOfString(std::string& text, std::string_view target, unsigned options,
                              std::string_view replacement)
{
    return replaceInstancesOfString(text, target, 0, text.size(), options, replacement);
}

bool replaceInstancesOfString(std::string& text, std::string_view target,
                              std::string_view replacement)
{
    return replaceInstancesOfString(text, target, 0, text.size(), 0, replacement);
}

std::string stringByReplacingInstancesOfString(std::string_view text, std::string_view target,
                                               std::string_view replacement)
{
    return stringByReplacingInstancesOfString(text, target, 0, replacement);
}

std::string stringByReplacingInstancesOfString(std::string_view text, std::string_view target,
                                               unsigned options, std::string_view replacement)
{
    std::string copy(text);
    replaceInstancesOfString(copy, target, options, replacement);
    return copy;
}

void quoteRange(std::string& text, std::size_t location, std::size_t length,
                std::string_view prefix)
{
    if (location > text.size() || length > text.size() - location)
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: range {%u, %u} beyond end of string (%u)",
                                    "PDString", "quoteRange", location, length, text.size()));
    std::string out;
    out.reserve(text.size() + prefix.size() * 8);
    out.append(text, 0, location);
    out.append(prefix);
    for (std::size_t i = location; i < location + length; ++i) {
        out.push_back(text[i]);
        if (text[i] == '\n')
            out.append(prefix);
    }
    out.append(text, location + length, std::string::npos);
    text = std::move(out);
}

void quoteWithQuotePrefix(std::string& text, std::string_view prefix)
{
    quoteRange(text, 0, text.size(), prefix);
}

void quote(std::string& text)
{
    quoteWithQuotePrefix(text, PDDefaultQuotePrefix);
}

std::string quotedStringWithQuotePrefix(std::string_view text, std::string_view prefix)
{
    std::string copy(text);
    quoteWithQuotePrefix(copy, prefix);
    return copy;
}

std::string quotedString(std::string_view text)
{
    return quotedStringWithQuotePrefix(text, PDDefaultQuotePrefix);
}

const std::string& pathSeparatorCharacterSet()
{
    static const std::string separators = "\\/";
    return separators;
}

std::vector<std::string> separatedPathComponents(std::string_view path)
{
    std::vector<std::string> components;
    if (path.empty())
        return components;
    std::string standard = PDSystem::standardizePath(std::string(path));
    std::size_t i = 0;
    if (isPathSeparator(standard[0])) {
        components.emplace_back(1, standard[0]);
        i = 1;
    }
    while (i < standard.size()) {
        std::size_t start = i;
        while (i < standard.size() && !isPathSeparator(standard[i]))
            ++i;
        if (i > start)
            components.emplace_back(standard, start, i - start);
        while (i < standard.size() && isPathSeparator(standard[i]))
            ++i;
    }
    return components;
}

std::string stringWithMD5Encoding(std::string_view text)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(32);
    for (std::uint8_t byte : PDData::md5Digest(text)) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

} // namespace PDString
