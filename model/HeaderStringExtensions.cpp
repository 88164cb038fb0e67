/*
 * Finds field keys, folds long header lines and strips reply prefixes. Both the public wrapping
 * function and the folding rest on wrapCut, which only picks a position; the callers copy the
 * pieces. Folding sets the field key aside, cuts the remaining text segment by segment and joins
 * the segments with a line feed and a tab. No state is kept between calls.
 */
#include "model/HeaderStringExtensions.h"

#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"

#include <algorithm>

namespace HeaderStringExtensions {

namespace {

constexpr std::size_t FoldColumn = 76;

bool isBreakSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where linewrappedStringUpToIndex cuts: the segment is s[0, cut]; npos when s stays whole.
std::size_t wrapCut(std::string_view s, std::size_t w)
{
    const std::size_t n = s.size();
    if (w >= n)
        return std::string_view::npos;
    // A word ends exactly at w, so the full width can be used.
    if (w + 1 < n && isBreakSpace(s[w + 1]))
        return w;
    bool seenSpace = false;
    // Walks back over the word that crosses w and the blanks before it to the end of the previous
    // word. For "ab cd ef" and w = 6 it returns 4, leaving " ef" as the rest. Leading blanks alone
    // give no cut here, as a word must precede them.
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

std::size_t keyLength(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        // White space before any colon means no key: "From ann 10:20" gives 0 instead of a key
        // that ends inside the time.
        if (line[i] == '\0' || PDString::whitespaceLengthAt(line, i))
            return 0;
        if (line[i] == ':')
            return line.size() > i + 1 ? i + 1 : 0;
    }
    return 0;
}

bool isContinuationLine(std::string_view line)
{
    return PDString::hasWhitespacePrefix(line) && line != "\n" && line != "\r\n";
}

std::string linewrappedStringUpToIndex(std::string_view s, std::size_t index,
                                       std::size_t* actualIndex, std::string* remainingString)
{
    std::size_t cut = wrapCut(s, index);
    if (cut == std::string_view::npos)
        return std::string(s);
    if (actualIndex)
        *actualIndex = cut;
    // Must not be the string that s views, because it is overwritten before the segment is copied
    // out of s.
    if (remainingString)
        remainingString->assign(s.substr(cut + 1));
    return std::string(s.substr(0, cut + 1));
}

std::string RFC822MultilineHeaderString(std::string_view line)
{
    std::size_t keyLen = keyLength(line);
    std::string_view text = line.substr(keyLen);
    // The key uses up part of the first line: "Subject:" leaves 76 - 8 = 68.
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
        // A line ending left on the result would form an empty line together with the break added
        // below.
        result.resize(PDString::stripTrailingLineEnding(result).size());
        rest = PDString::stripLeadingWhitespace(rest);
        std::string_view segment = rest;
        // wrapCut takes the index of the last byte, so 75 allows a segment of 76 bytes, not
        // counting the tab.
        cut = wrapCut(rest, FoldColumn - 1);
        if (cut == std::string_view::npos) {
            rest = {};
        } else {
            segment = rest.substr(0, cut + 1);
            rest = rest.substr(cut + 1);
        }
        segment = PDString::stripLeadingWhitespace(PDString::stripTrailingLineEnding(segment));
        // Only white space was left; rest has already moved on, so the loop still ends.
        if (segment.empty())
            continue;
        // No break after a first line of white space alone: stored, it would be the empty
        // line that ends a header.
        if (result.find_first_not_of(" \t\r") != std::string::npos)
            result += "\n\t";
        result.append(segment);
    }
    result.resize(PDString::stripTrailingLineEnding(result).size());
    return result;
}

std::string RFC822CompliantHeaderString(std::string_view line)
{
    // A short line keeps its line ending while a folded one loses it, so callers must allow for
    // both.
    if (line.size() <= FoldColumn)
        return std::string(line);
    return RFC822MultilineHeaderString(line);
}

std::string responsePrefix() { return PDLocalizedString("Re: ", ""); }

std::string stringWithoutResponsePrefix(std::string_view s)
{
    const std::string prefix = responsePrefix();
    // An empty prefix would match forever in the loop below.
    if (prefix.empty())
        return std::string(s);
    while (PDString::hasPrefixIgnoringCase(s, prefix))
        s = PDString::stripLeadingWhitespace(s.substr(prefix.size()));
    return std::string(s);
}

} // namespace HeaderStringExtensions
