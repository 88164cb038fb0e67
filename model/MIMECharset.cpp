/*
 * Turns mail text of any labelled or unlabelled charset into UTF-8. decodeHeaderWords walks a
 * field, hands each "=?" to decodeWord and passes the text in between through displayText;
 * decodeWord undoes the transfer encoding and gives the bytes to toUTF8. That function cleans the
 * charset name, looks for an encoding and either copies, converts directly or runs iconv through
 * convert. Undecodable words stay as written, and bad bytes become replacement characters. The
 * only state kept between calls is the table of names iconv has been asked about, guarded by a
 * mutex.
 */
#include "model/MIMECharset.h"

#include "foundation/PDDataExtensions.h"
#include "foundation/PDStringExtensions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <map>
#include <mutex>

namespace {

// U+FFFD in UTF-8, written once for each input byte that convert skips.
constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Quotes and white space go first and the language suffix after them, so "UTF-8*en" in quotes
// comes out as utf-8.
std::string cleanCharset(std::string_view charset)
{
    std::string name = PDString::lowercaseString(charset);
    // isspace is undefined for negative values, which a plain char above 0x7F may have.
    auto junk = [](char c) { return c == '"' || c == '\'' || std::isspace(static_cast<unsigned char>(c)); };
    while (!name.empty() && junk(name.back()))
        name.pop_back();
    size_t start = 0;
    while (start < name.size() && junk(name[start]))
        ++start;
    name.erase(0, start);
    // RFC 2231 language suffix: "utf-8*en".
    if (auto star = name.find('*'); star != std::string::npos)
        name.erase(star);
    return name;
}

// Names of US-ASCII: text so labelled is often 8-bit in fact.
bool isASCIIName(const std::string& name)
{
    return name == "us-ascii" || name == "ascii" || name == "ansi_x3.4-1968" || name == "us";
}

bool iconvKnows(const std::string& name)
{
    static std::mutex lock;
    static std::map<std::string, bool> known;
    // Held across iconv_open as well, so a name is tried by one thread at a time.
    std::lock_guard guard(lock);
    if (auto it = known.find(name); it != known.end())
        return it->second;
    iconv_t cd = ::iconv_open("UTF-8", name.c_str());
    bool ok = cd != reinterpret_cast<iconv_t>(-1);
    if (ok)
        ::iconv_close(cd);
    // The names come from the text being decoded, so the table stops growing at 256 entries; later
    // names are simply tried again on each call.
    if (known.size() < 256)
        known[name] = ok;
    return ok;
}

// encodingForCharset for a name cleanCharset has cleaned.
std::optional<std::string> encodingForCleanName(const std::string& name)
{
    // No encoding is reported for ASCII labels, which sends toUTF8 to displayText, where 8-bit
    // text is still recognized.
    if (name.empty() || isASCIIName(name))
        return std::nullopt;
    // A slash could pass iconv options such as "//IGNORE" along with the name. Names refused here
    // can still match the table below.
    if (name.size() <= 64 && name.find_first_of("/,") == std::string::npos && iconvKnows(name))
        return name;
    // Names iconv may not know, matched whole: "unicode-1-1-utf-7" is UTF-7, never
    // "unicode-1-1" with a tail.
    static const std::pair<const char*, const char*> table[] = {
        {"iso-8859-1", "ISO-8859-1"}, {"iso-8859-2", "ISO-8859-2"},   {"unicode-1-1", "UTF-16"},
        {"unicode-1-1-utf-7", "UTF-7"}, {"csunicode11utf7", "UTF-7"}, {"utf-8", "UTF-8"},
        {"iso-2022-jp", "ISO-2022-JP"},
    };
    for (const auto& [known, encoding] : table) {
        if (name == known)
            return std::string(encoding);
    }
    return std::nullopt;
}

std::string convert(std::string_view bytes, const std::string& encoding)
{
    iconv_t cd = ::iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return MIMECharset::displayText(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4 + 16);
    char buffer[16384];
    // iconv's signature wants a non-const pointer, but it only advances it and does not write to
    // the input.
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    while (true) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = inLeft ? ::iconv(cd, &in, &inLeft, &outPtr, &outLeft) : ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        // Appended before the result is examined, because iconv delivers what it converted up to
        // the point where it stopped.
        out.append(buffer, outPtr - buffer);
        if (rc != static_cast<size_t>(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        // Only the output buffer is full; in and inLeft already stand at the rest of the input.
        if (errno == E2BIG)
            continue;
        // EILSEQ or EINVAL (a sequence cut off at the end): skip one byte.
        out += Replacement;
        // iconv leaves in at the start of the bad sequence, so one step resumes right behind its
        // first byte: 'a', 0xFF, 'b' read as UTF-8 gives 'a', U+FFFD, 'b'.
        ++in;
        --inLeft;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (inLeft == 0) {
            outPtr = buffer;
            outLeft = sizeof buffer;
            ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
            out.append(buffer, outPtr - buffer);
            break;
        }
    }
    ::iconv_close(cd);
    return out;
}

// One encoded word at text[pos] ("=?cs?E?data?="): its decoded text and its end.
bool decodeWord(std::string_view whole, size_t pos, std::string& decoded, size_t& end)
{
    if (whole.compare(pos, 2, "=?") != 0)
        return false;
    // A word holds no white space and is short: it is looked for only up to the next
    // blank and within a bounded stretch, which keeps a field full of unclosed "=?" linear.
    constexpr size_t MaximumWordLength = 4096;
    size_t wordEnd = std::min(whole.find_first_of(" \t\r\n", pos), pos + MaximumWordLength);
    // Cut at the end only, so positions in text are also positions in whole, and end can be handed
    // back unchanged.
    std::string_view text = whole.substr(0, std::min(wordEnd, whole.size()));
    // In "=?utf-8?Q?a_b?=" at 0, q1 is 7, the data starts at 10, close is 13 and end becomes 15.
    // An empty charset or an encoding of more than one letter is refused.
    size_t q1 = text.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 2 >= text.size() || text[q1 + 2] != '?')
        return false;
    char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(text[q1 + 1])));
    if (encoding != 'B' && encoding != 'Q')
        return false;
    size_t dataStart = q1 + 3;
    // Searched from the data on: in "?Q?=41?=" the question mark before the data and its first '='
    // would otherwise pass for the end.
    size_t close = text.find("?=", dataStart);
    if (close == std::string_view::npos)
        return false;
    std::string_view data = text.substr(dataStart, close - dataStart);
    std::string charset(text.substr(pos + 2, q1 - pos - 2));
    std::string bytes;
    if (encoding == 'B') {
        auto value = PDData::decodedBase64Text(data);
        if (!value)
            return false;
        bytes = *value;
    } else {
        for (size_t i = 0; i < data.size(); ++i) {
            char c = data[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=' && i + 2 < data.size() && PDString::hexDigitValue(data[i + 1]) >= 0 && PDString::hexDigitValue(data[i + 2]) >= 0) {
                // "=E9" gives 14 * 16 + 9 = 233. An '=' without two hex digits after it is kept
                // literally.
                bytes += static_cast<char>(PDString::hexDigitValue(data[i + 1]) * 16 + PDString::hexDigitValue(data[i + 2]));
                i += 2;
            } else {
                bytes += c;
            }
        }
    }
    bool known = true;
    // decoded is filled even when the charset proves unknown and false is returned, so callers
    // must go by the result alone.
    decoded = MIMECharset::toUTF8(bytes, charset, &known);
    if (!known)
        return false;
    end = close + 2;
    return true;
}

} // namespace

namespace MIMECharset {

bool isValidUTF8(std::string_view text)
{
    size_t i = 0, n = text.size();
    while (i < n) {
        // Eight ASCII bytes at a time: mail is mostly ASCII.
        if (i + 8 <= n) {
            std::uint64_t word;
            // memcpy reads from an unaligned position without breaking aliasing rules. The mask
            // tests the top bit of every byte, so byte order does not matter.
            std::memcpy(&word, text.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        // The smallest code that needs this length; anything below it is an overlong form.
        unsigned minimum;
        unsigned code;
        if ((c & 0xE0) == 0xC0) {
            length = 2, minimum = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // A character cut off at the end of the text makes the whole text invalid.
        if (i + length > n)
            return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        // The bytes C0 AF decode to 0x2F, below the minimum of 0x80, and fail here, as do
        // surrogates and codes past the Unicode range.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Cannot fail, since each Latin-1 byte is its own code point: 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUTF8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The result is valid UTF-8 for any input, because text that fails the check is read as Latin-1.
std::string displayText(std::string_view bytes)
{
    return isValidUTF8(bytes) ? std::string(bytes) : latin1ToUTF8(bytes);
}

std::optional<std::string> encodingForCharset(std::string_view charset)
{
    return encodingForCleanName(cleanCharset(charset));
}

std::string toUTF8(std::string_view bytes, std::string_view charset, bool* known)
{
    std::string clean = cleanCharset(charset);
    auto encoding = encodingForCleanName(clean);
    // False only for a non-empty name that is neither ASCII nor convertible. The text is returned
    // even then; the flag lets decodeWord leave the word as it stands.
    if (known)
        *known = encoding.has_value() || isASCIIName(clean) || clean.empty();
    if (!encoding)
        return displayText(bytes);
    // Names accepted by iconv arrive in lower case, those from the table in upper case.
    std::string lower = PDString::lowercaseString(*encoding);
    // Text labelled UTF-8 but invalid gets replacement characters here and is not reread as
    // Latin-1.
    if (lower == "utf-8" || lower == "utf8")
        return isValidUTF8(bytes) ? std::string(bytes) : convert(bytes, "UTF-8");
    if (lower == "iso-8859-1" || lower == "latin1")
        return latin1ToUTF8(bytes);
    if (lower == "utf-16" || lower == "ucs-2") {
        // Without a byte-order mark the order is big-endian.
        bool marked = bytes.size() >= 2 && ((bytes[0] == '\xFE' && bytes[1] == '\xFF') ||
                                            (bytes[0] == '\xFF' && bytes[1] == '\xFE'));
        // Naming the order outright keeps iconv from applying a default of its own. Marked text
        // goes on under the plain name, so that iconv reads the mark.
        if (!marked)
            return convert(bytes, lower == "utf-16" ? "UTF-16BE" : "UCS-2BE");
    }
    return convert(bytes, *encoding);
}

} // namespace MIMECharset

std::string decodeHeaderWords(std::string_view text)
{
    std::string out;
    std::string plain; // undecoded text since the last encoded word
    bool lastWasWord = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t next = text.find("=?", i);
        if (next == std::string_view::npos) {
            plain.append(text.substr(i));
            break;
        }
        std::string decoded;
        size_t end = 0;
        if (decodeWord(text, next, decoded, end)) {
            std::string_view between = text.substr(i, next - i);
            plain.append(between);
            bool onlyBlanks = plain.find_first_not_of(" \t\r\n") == std::string::npos;
            // White space that only separates two encoded words is dropped, so "=?utf-8?Q?a?=
            // =?utf-8?Q?b?=" gives "ab". Blanks next to ordinary text, or before the first word,
            // are kept.
            if (!(lastWasWord && onlyBlanks))
                out += MIMECharset::displayText(plain);
            plain.clear();
            out += decoded;
            lastWasWord = true;
            i = end;
        } else {
            // The failed "=?" itself is taken as plain text, so each round moves on by at least
            // two bytes.
            plain.append(text.substr(i, next + 2 - i));
            i = next + 2;
            lastWasWord = false;
        }
    }
    // Covers a field without encoded words as well as the text after the last one, trailing blanks
    // included.
    out += MIMECharset::displayText(plain);
    return out;
}
