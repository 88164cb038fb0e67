// String operations for header text: field keys, wrapping, RFC 822 folding and reply
// prefixes. All of them work on bytes; trimming and case folding are PDString's.
//
// Wrapping breaks only at the four ASCII white-space bytes, so a UTF-8 character is never
// cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace HeaderStringExtensions {

// Length of the field key of a line ("Subject:" is 8), 0 when the line has none: the scan
// stops at white space or NUL, and something (even a line feed) must follow the colon.
std::size_t keyLength(std::string_view line);

// A line that continues the field before it: it begins with white space and is not a bare
// line ending.
bool isContinuationLine(std::string_view line);

// The first segment of s when broken after at most index + 1 bytes at white space; a word
// is never split, so a segment grows to the end of a long word. At a cut, actualIndex
// receives the last byte of the segment and remainingString the rest (it begins with
// white space); when s stays whole both are untouched.
std::string linewrappedStringUpToIndex(std::string_view s, std::size_t index,
                                       std::size_t* actualIndex = nullptr,
                                       std::string* remainingString = nullptr);

// A header line folded at 76 columns: continuation lines begin with one tab. No trailing
// line feed.
std::string RFC822MultilineHeaderString(std::string_view line);
// The line itself when at most 76 bytes long (line feed included), else folded.
std::string RFC822CompliantHeaderString(std::string_view line);

// The localized reply prefix "Re: ".
std::string responsePrefix();
// s without leading reply prefixes (any case), each with the white space after it.
std::string stringWithoutResponsePrefix(std::string_view s);

} // namespace HeaderStringExtensions
