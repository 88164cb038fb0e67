/*
 * Parses the text of IMAP4 replies into nested values and builds text for commands, keeping no
 * state between calls. Reply text goes through parseValues, where a ValueParser descends into
 * lists and fills each "{n}" placeholder from a separate vector of literal bytes, strictly in
 * order; parseListReply builds a mailbox entry from the result. In the other direction, quoted and
 * sequenceSet shape arguments. Mailbox names pass between UTF-8 and modified UTF-7 by way of
 * UTF-16 units. Parsing and decoding give nothing for malformed input rather than a partial
 * result.
 */
#include "protocols/ImapSyntax.h"

#include "foundation/PDStringExtensions.h"

#include <cstring>

namespace ImapSyntax {

namespace {

// The lower bound also keeps NUL away from strchr, which would find the terminator and count it as
// a special.
bool isAtomChar(unsigned char c)
{
    // Not CTL, SP, 8-bit, the atom-specials or the resp-specials.
    return c > 0x20 && c < 0x7f && !std::strchr("(){%*\"\\]", c);
}

// The alphabet of modified UTF-7: "," stands where ordinary base64 has "/", and there is no "="
// padding. A character's position is its six-bit value.
constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int base64Value(char c)
{
    // Without the test for NUL, strchr would point at the terminator and give 64, which no six
    // bits can hold.
    const char* at = c ? std::strchr(kBase64, c) : nullptr;
    return at ? static_cast<int>(at - kBase64) : -1;
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// The next character of UTF-8 text; a byte that starts no valid sequence stands for
// itself (as ISO-8859-1), so no name is ever lost.
char32_t nextCharacter(std::string_view text, std::size_t& at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char first = byte(at);
    int length = first >= 0xf0 && first < 0xf5 ? 4 : first >= 0xe0 ? 3 : first >= 0xc2 && first < 0xe0 ? 2 : 1;
    if (first < 0x80 || length == 1 || at + length > text.size()) {
        ++at;
        return first;
    }
    // The mask drops the length marker of the first byte. For C3 A9 it is 0xff >> 3 = 0x1f,
    // leaving 3; the loop then makes (3 << 6) | 0x29 = 0xE9.
    char32_t c = first & (0xff >> (length + 1));
    for (int i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            // Only the first byte is used up, so the byte that broke the sequence is looked at
            // afresh on the next call.
            ++at;
            return first;
        }
        c = (c << 6) | (byte(at + i) & 0x3f);
    }
    // Two-byte overlong forms need no test here, as C0 and C1 never get a length of 2. Surrogates
    // are refused because encodeMailboxName would otherwise emit them as unpaired UTF-16 units.
    bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (overlong || c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
        ++at;
        return first;
    }
    at += static_cast<std::size_t>(length);
    return c;
}

// Writes one "&...-" run, the units taken as a big-endian bit stream cut into sixes. U+00E9 gives
// the values 0, 14 and 36, so "&AOk-".
void appendShifted(std::string& out, const std::vector<char16_t>& units)
{
    out += '&';
    std::uint32_t bits = 0;
    int count = 0;
    for (char16_t unit : units) {
        // At most five bits are left over from the previous unit, so 21 are in use at once; older
        // ones fall off the top of the 32 harmlessly.
        bits = (bits << 16) | unit;
        count += 16;
        while (count >= 6) {
            count -= 6;
            out += kBase64[(bits >> count) & 0x3f];
        }
    }
    // The last bits are filled up with zeros on the right; decodeMailboxName insists on those
    // zeros.
    if (count > 0)
        out += kBase64[(bits << (6 - count)) & 0x3f];
    out += '-';
}

// Reads values of text from at; stops at end or before a ")" (for the caller's list).
// Lists nest at most kDeepestList deep (a body structure needs a few levels a part); a
// server's reply deeper than that is refused, not read into a stack overflow.
class ValueParser {
    static constexpr int kDeepestList = 256;

public:
    ValueParser(std::string_view text, const std::vector<std::string>& literals) : text_(text), literals_(literals) {}

    std::optional<std::vector<Value>> parseAll()
    {
        auto values = parseSequence(false);
        if (!values || at_ != text_.size())
            return std::nullopt;
        return values;
    }

private:
    // Reads values up to the end of the text or a ")". Which of the two is an error depends on
    // inList: the end inside a list means it was never closed, a ")" outside one was never opened.
    // The ")" is left for parseValue to step over.
    std::optional<std::vector<Value>> parseSequence(bool inList)
    {
        std::vector<Value> values;
        for (;;) {
            while (at_ < text_.size() && text_[at_] == ' ')
                ++at_;
            if (at_ == text_.size())
                return inList ? std::nullopt : std::optional(values);
            if (text_[at_] == ')')
                return inList ? std::optional(values) : std::nullopt;
            auto value = parseValue();
            if (!value)
                return std::nullopt;
            values.push_back(std::move(*value));
        }
    }

    std::optional<Value> parseValue()
    {
        Value value;
        char c = text_[at_];
        if (c == '(') {
            // Refused before descending, so the recursion between parseValue and parseSequence is
            // bounded whatever the server sends.
            if (depth_ == kDeepestList)
                return std::nullopt;
            ++at_;
            ++depth_;
            auto items = parseSequence(true);
            --depth_;
            if (!items)
                return std::nullopt;
            ++at_; // the ")"
            value.kind = Value::Kind::List;
            value.items = std::move(*items);
            return value;
        }
        if (c == '"') {
            value.kind = Value::Kind::String;
            for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
                // A backslash is dropped and the character after it taken as it is, even a quote;
                // a backslash with nothing after it is malformed.
                if (text_[at_] == '\\' && ++at_ == text_.size())
                    return std::nullopt;
                value.text += text_[at_];
            }
            if (at_ == text_.size())
                return std::nullopt;
            ++at_;
            return value;
        }
        // The number in the braces must be digits but is not compared with the literal's length,
        // since a literal handed to a sink arrives here empty. What matters is that placeholders
        // and literals stand in the same order.
        if (c == '{') {
            auto close = text_.find('}', at_);
            if (close == std::string_view::npos || close == at_ + 1 || nextLiteral_ >= literals_.size())
                return std::nullopt;
            for (auto i = at_ + 1; i < close; ++i)
                if (text_[i] < '0' || text_[i] > '9')
                    return std::nullopt;
            at_ = close + 1;
            value.kind = Value::Kind::String;
            value.text = literals_[nextLiteral_++];
            return value;
        }
        // An atom; a bracketed section belongs to it, blanks and all.
        std::size_t start = at_;
        while (at_ < text_.size()) {
            char d = text_[at_];
            if (d == '[') {
                auto close = text_.find(']', at_);
                // Jumping past the "]" keeps BODY[HEADER.FIELDS (SUBJECT)] one atom despite its
                // blank and parentheses. A "[" that is never closed counts as an ordinary
                // character.
                at_ = close == std::string_view::npos ? at_ + 1 : close + 1;
            } else if (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{' ||
                       static_cast<unsigned char>(d) < 0x20) {
                break;
            } else {
                ++at_;
            }
        }
        // Reached on a control character; an empty atom here would leave at_ where it is and
        // parseSequence would loop forever.
        if (at_ == start)
            return std::nullopt;
        value.text = std::string(text_.substr(start, at_ - start));
        // Only the bare word becomes Nil; a quoted "NIL" has returned above as a String.
        if (PDString::compareIgnoringCase(value.text, "NIL") == 0) {
            value.kind = Value::Kind::Nil;
            value.text.clear();
        }
        return value;
    }

    std::string_view text_;
    const std::vector<std::string>& literals_;
    std::size_t at_ = 0;
    int depth_ = 0;
    std::size_t nextLiteral_ = 0;
};

} // namespace

// Attributes keep the backslash they had on the wire, so ask for "\Noselect", not "Noselect".
bool ListEntry::hasAttribute(std::string_view attribute) const
{
    for (const auto& a : attributes)
        if (PDString::compareIgnoringCase(a, attribute) == 0)
            return true;
    return false;
}

bool Value::isAtom(std::string_view word) const
{
    return kind == Kind::Atom && PDString::compareIgnoringCase(text, word) == 0;
}

// Gives text bare when it can be an atom, else in quotes: INBOX stays as it is, My Box becomes "My
// Box", and empty text becomes a pair of quotes. Nothing is returned for CR, LF, NUL or 8-bit
// bytes, which a quoted string cannot carry; such text has to go as a literal.
std::optional<std::string> quoted(std::string_view text)
{
    // A bare NIL would be read as the absence of a value, so that word is quoted.
    bool atom = !text.empty() && PDString::compareIgnoringCase(text, "NIL") != 0;
    for (unsigned char c : text) {
        if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80)
            return std::nullopt;
        atom = atom && isAtomChar(c);
    }
    if (atom)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::optional<ListEntry> parseListReply(std::string_view line, std::optional<std::string> literalName)
{
    if (!line.starts_with("* "))
        return std::nullopt;
    line.remove_prefix(2);
    if (!PDString::hasPrefixIgnoringCase(line, "LIST ") && !PDString::hasPrefixIgnoringCase(line, "LSUB "))
        return std::nullopt;
    // LIST and LSUB with their blank are both five characters long.
    line.remove_prefix(5);

    std::vector<std::string> literals;
    if (literalName)
        literals.push_back(*literalName);
    auto values = parseValues(line, literals);
    if (!values || values->size() < 3 || (*values)[0].kind != Value::Kind::List)
        return std::nullopt;
    const Value& delimiter = (*values)[1];
    const Value& name = (*values)[2];
    if (delimiter.kind != Value::Kind::String && delimiter.kind != Value::Kind::Nil)
        return std::nullopt;
    if (name.kind == Value::Kind::List)
        return std::nullopt;
    // Anything after the name is extended data (RFC 5258), a list.
    for (std::size_t i = 3; i < values->size(); ++i)
        if ((*values)[i].kind != Value::Kind::List)
            return std::nullopt;

    ListEntry entry;
    for (const Value& attribute : (*values)[0].items) {
        if (attribute.kind != Value::Kind::Atom)
            return std::nullopt;
        entry.attributes.push_back(attribute.text);
    }
    entry.delimiter = delimiter.text;
    // A mailbox sent as the bare atom NIL was parsed as Nil with its text cleared, so the name is
    // put back.
    entry.name = name.kind == Value::Kind::Nil ? "NIL" : name.text;
    // A name that is not valid modified UTF-7 is shown as the server sent it, so the mailbox still
    // appears in the listing.
    entry.displayName = decodeMailboxName(entry.name).value_or(entry.name);
    return entry;
}

std::string encodeMailboxName(std::string_view utf8)
{
    std::string out;
    // Neighbouring characters outside printable ASCII gather here to share one "&...-" run; it
    // must be flushed before a printable character is written, or the order would change.
    std::vector<char16_t> shifted;
    auto endShift = [&] {
        if (!shifted.empty()) {
            appendShifted(out, shifted);
            shifted.clear();
        }
    };
    for (std::size_t at = 0; at < utf8.size();) {
        char32_t c = nextCharacter(utf8, at);
        if (c >= 0x20 && c < 0x7f) {
            endShift();
            out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
        } else if (c < 0x10000) {
            shifted.push_back(static_cast<char16_t>(c));
        } else {
            // Beyond 16 bits a character becomes a surrogate pair: U+1F600 less 0x10000 is 0xF600,
            // giving D83D and DE00.
            c -= 0x10000;
            shifted.push_back(static_cast<char16_t>(0xd800 + (c >> 10)));
            shifted.push_back(static_cast<char16_t>(0xdc00 + (c & 0x3ff)));
        }
    }
    endShift();
    return out;
}

// Gives UTF-8, or nothing if any part is malformed. Printable characters inside a shifted run are
// accepted ("&AEE-" gives "A"), so encoding the result again need not yield the same text.
std::optional<std::string> decodeMailboxName(std::string_view text)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        if (c < 0x20 || c >= 0x7f)
            return std::nullopt;
        if (c != '&') {
            out += static_cast<char>(c);
            ++at;
            continue;
        }
        auto end = text.find('-', at + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        if (end == at + 1) {
            out += '&';
            at = end + 1;
            continue;
        }
        std::uint32_t bits = 0;
        int count = 0;
        // A high surrogate waiting for its low half; one still waiting at the "-" makes the name
        // malformed.
        char16_t high = 0;
        for (auto i = at + 1; i < end; ++i) {
            int v = base64Value(text[i]);
            if (v < 0)
                return std::nullopt;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            // A unit is complete once 16 bits are there. For "AOk" the 18 bits are 932; 932 >> 2
            // is 0xE9, and the two bits left are zero padding.
            if (count >= 16) {
                count -= 16;
                auto unit = static_cast<char16_t>((bits >> count) & 0xffff);
                if (high) {
                    if (unit < 0xdc00 || unit >= 0xe000)
                        return std::nullopt;
                    appendUtf8(out, 0x10000 + ((static_cast<char32_t>(high) - 0xd800) << 10) + (unit - 0xdc00));
                    high = 0;
                } else if (unit >= 0xd800 && unit < 0xdc00) {
                    high = unit;
                } else if (unit >= 0xdc00 && unit < 0xe000) {
                    return std::nullopt;
                } else {
                    appendUtf8(out, unit);
                }
            }
        }
        // Left-over bits are padding: fewer than six and all zero.
        if (high || count >= 6 || (bits & ((1u << count) - 1)) != 0)
            return std::nullopt;
        at = end + 1;
    }
    return out;
}

// Literals that text has no placeholder for are ignored; a placeholder without a literal makes the
// whole parse fail.
std::optional<std::vector<Value>> parseValues(std::string_view text, const std::vector<std::string>& literals)
{
    return ValueParser(text, literals).parseAll();
}

std::optional<std::uint64_t> literalSizeAtEnd(std::string_view line)
{
    if (!line.ends_with('}'))
        return std::nullopt;
    auto open = line.rfind('{');
    // Asks for at least one digit and at most 18 (20 characters with the braces), so the sum below
    // cannot overflow 64 bits.
    if (open == std::string_view::npos || open + 2 > line.size() - 1 || line.size() - open > 20)
        return std::nullopt;
    std::uint64_t size = 0;
    for (auto i = open + 1; i < line.size() - 1; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
        size = size * 10 + static_cast<std::uint64_t>(line[i] - '0');
    }
    return size;
}

// Joins consecutive numbers into ranges: 3, 4, 5, 8 gives "3:5,8". Numbers out of order or
// repeated are still written, only not merged; an empty vector gives an empty string, which is no
// valid set to send.
std::string sequenceSet(const std::vector<std::uint32_t>& ascending)
{
    std::string out;
    for (std::size_t i = 0; i < ascending.size();) {
        std::size_t j = i;
        while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1)
            ++j;
        if (!out.empty())
            out += ',';
        out += std::to_string(ascending[i]);
        if (j > i)
            out += ':' + std::to_string(ascending[j]);
        i = j + 1;
    }
    return out;
}

} // namespace ImapSyntax
