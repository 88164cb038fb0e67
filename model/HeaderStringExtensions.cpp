#include "model/HeaderStringExtensions.h"

#include "foundation/PDLocalizedString.h"

#include <algorithm>

namespace HeaderStringExtensions {

namespace {

constexpr std::size_t FoldColumn = 76;

bool isBreakSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char folded(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where linewrappedStringUpToIndex cuts: the segment is s[0, cut]; npos when s stays whole.
std::size_t wrapCut(std::string_view s, std::size_t w)
{
    const std::size_t n = s.size();
    if (w >= n)
        return std::string_view::npos;
    if (w + 1 < n && isBreakSpace(s[w + 1]))
        return w;
    bool seenSpace = false;
    for (std::size_t i = w; i >= 1; --i) {
        if (isBreakSpace(s[i]))
            seenSpace = true;
        else if (seenSpace)
            return i;
    }
    // No break before w: the segment runs to the end of the word.
    for (std::size_t v = w + 1; v + 1 < n; ++v)
        if (isBreakSpace(s[v + 1]))
            return v;
    return std::string_view::npos;
}

} // namespace

std::size_t whiteSpaceLengthAt(std::string_view s, std::size_t i)
{
    if (i >= s.size())
        return 0;
    char c = s[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
        return 1;
    // U+2028 and U+2029 in UTF-8.
    if (c == '\xe2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9'))
        return 3;
    return 0;
}

bool beginsWithWhiteSpace(std::string_view s) { return whiteSpaceLengthAt(s, 0) > 0; }

std::string_view stripLeadingWhiteSpace(std::string_view s)
{
    std::size_t i = 0;
    while (std::size_t len = whiteSpaceLengthAt(s, i))
        i += len;
    return s.substr(i);
}

std::string_view stripTrailingWhiteSpace(std::string_view s)
{
    while (!s.empty()) {
        char c = s.back();
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            s.remove_suffix(1);
        } else if (s.size() >= 3 && whiteSpaceLengthAt(s, s.size() - 3) == 3) {
            s.remove_suffix(3);
        } else {
            break;
        }
    }
    return s;
}

std::string_view stripTrailingLineEnding(std::string_view s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool hasPrefixIgnoringCase(std::string_view s, std::string_view prefix)
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (folded(s[i]) != folded(prefix[i]))
            return false;
    return true;
}

int compareIgnoringCase(std::string_view a, std::string_view b)
{
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(folded(a[i]));
        unsigned char y = static_cast<unsigned char>(folded(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::size_t keyLength(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\0' || whiteSpaceLengthAt(line, i))
            return 0;
        if (line[i] == ':')
            return line.size() > i + 1 ? i + 1 : 0;
    }
    return 0;
}

std::string linewrappedStringUpToIndex(std::string_view s, std::size_t index,
                                       std::size_t* actualIndex, std::string* remainingString)
{
    std::size_t cut = wrapCut(s, index);
    if (cut == std::string_view::npos)
        return std::string(s);
    if (actualIndex)
        *actualIndex = cut;
    if (remainingString)
        remainingString->assign(s.substr(cut + 1));
    return std::string(s.substr(0, cut + 1));
}

std::string RFC822MultilineHeaderString(std::string_view line)
{
    std::size_t keyLen = keyLength(line);
    std::string_view text = line.substr(keyLen);
    std::size_t width = keyLen < FoldColumn ? FoldColumn - keyLen : 0;

    std::string result(line.substr(0, keyLen));
    std::string_view rest;
    std::size_t cut = wrapCut(text, width);
    if (cut == std::string_view::npos) {
        result.append(text);
    } else {
        result.append(text.substr(0, cut + 1));
        rest = text.substr(cut + 1);
    }

    while (!rest.empty()) {
        result.resize(stripTrailingLineEnding(result).size());
        rest = stripLeadingWhiteSpace(rest);
        std::string_view segment = rest;
        cut = wrapCut(rest, FoldColumn - 1);
        if (cut == std::string_view::npos) {
            rest = {};
        } else {
            segment = rest.substr(0, cut + 1);
            rest = rest.substr(cut + 1);
        }
        segment = stripLeadingWhiteSpace(stripTrailingLineEnding(segment));
        if (!segment.empty()) {
            result += "\n\t";
            result.append(segment);
        }
    }
    result.resize(stripTrailingLineEnding(result).size());
    return result;
}

std::string RFC822CompliantHeaderString(std::string_view line)
{
    if (line.size() <= FoldColumn)
        return std::string(line);
    return RFC822MultilineHeaderString(line);
}

std::string responsePrefix() { return PDLocalizedString("Re: ", ""); }

std::string stringWithoutResponsePrefix(std::string_view s)
{
    const std::string prefix = responsePrefix();
    if (prefix.empty())
        return std::string(s);
    while (hasPrefixIgnoringCase(s, prefix))
        s = stripLeadingWhiteSpace(s.substr(prefix.size()));
    return std::string(s);
}

} // namespace HeaderStringExtensions
