// Character sets for display: bytes in a named charset to UTF-8, and RFC 2047 encoded
// words in header text.
//
// Every answer is UTF-8 and every conversion finishes: bytes a charset cannot read become
// U+FFFD and the rest goes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace MIMECharset {

bool isValidUTF8(std::string_view text);
// One byte, one character: ISO-8859-1 to UTF-8.
std::string latin1ToUTF8(std::string_view bytes);
// Text with no charset of its own: as it is when valid UTF-8, else read as ISO-8859-1.
std::string displayText(std::string_view bytes);

// The iconv name for a charset value: the value itself when iconv knows it, else the
// encoding of one of "iso-8859-1", "iso-8859-2", "unicode-1-1", "unicode-1-1-utf-7",
// "utf-8", "iso-2022-jp" when it is that name whole; nothing for a charset no one knows.
// "us-ascii" and its aliases answer nothing as well, since text so labelled is often
// 8-bit in fact.
std::optional<std::string> encodingForCharset(std::string_view charset);

// bytes in charset as UTF-8. An unknown charset reads as displayText() does and sets
// known to false.
std::string toUTF8(std::string_view bytes, std::string_view charset, bool* known = nullptr);

} // namespace MIMECharset

// Header text with its RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=")
// decoded, the blanks between two adjacent encoded words dropped, and the rest read as
// MIMECharset::displayText. A word that does not decode is left as written. For the
// message list, the header display, the finder and reply subjects.
std::string decodeHeaderWords(std::string_view text);
