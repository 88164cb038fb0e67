/*
 * Parses address lists in RFC 822 syntax into PDAddress values and turns such values back into
 * text. AddressParser scans one token ahead: next() fills tok_, and each parse method starts with
 * tok_ on its first token and leaves it on the first one it does not take. Text is rebuilt from
 * tokens, so comments and stray blanks disappear from the results. A syntax error raises through
 * fail() and abandons the whole list. addressStringsWithString stands apart from the parser and
 * only splits at commas. The setters refuse line breaks, and equality and hash look at user name
 * and domain alone.
 */
#include "model/PDAddress.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"

#include <cstring>

namespace {

// "." is left out: the scanner makes it a token of its own, and a full name holding one gets
// quoted on output.
constexpr const char* kAtomPunctuation = "!#$%&'*+-/=?^_`{|}~";
// Comments nest; deeper than this is refused rather than followed.
constexpr int kMaxCommentDepth = 100;

bool isBlank(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// A byte that may stand in an atom: the atom set without the blank, and any byte of a
// multi-byte UTF-8 sequence, so non-ASCII names and domains pass through as written.
bool isAtomByte(unsigned char c)
{
    return c >= 0x80 || (c != ' ' && PDAddress::atomCharacterSet()[c]);
}

std::string trimmed(std::string_view text)
{
    return PDString::stringWithoutWhitespaceSuffix(PDString::stringWithoutWhitespacePrefix(text));
}

// An unset value passes. The setters call this before they store, so a raise leaves the old value
// in place.
void requireSafe(const PDAddress::Text& value, const char* field)
{
    if (value && !PDAddress::isSafeFieldValue(*value))
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("[PDAddress %s]: value holds a line break", field));
}

// The parser: a scanner over the bytes and a recursive descent over RFC 822's address
// grammar. All state is local to one parse, so parses on different threads do not meet.
class AddressParser {
public:
    // Only a view is kept, so the text must outlive the parser; the results own their strings.
    explicit AddressParser(std::string_view input) : in_(input) {}

    // After a mailbox only a comma or the end may follow: "a@b, c@d" gives two addresses, while
    // "a@b c@d" fails at the c. Empty input gives an empty list.
    std::vector<PDAddress> parseList()
    {
        next();
        while (tok_.kind != Kind::End) {
            if (isSpecial(',')) { // stray commas between addresses are tolerated
                next();
                continue;
            }
            // Marks where fail() starts quoting the input. Group members do not move it, so an
            // error inside a group is quoted from the group's name on.
            addressStart_ = tok_.start;
            parseMailbox(true);
            if (tok_.kind != Kind::End && !isSpecial(','))
                fail("parse error");
        }
        return std::move(results_);
    }

private:
    enum class Kind { End, Special, Word, DomainLiteral };

    // start and end are byte offsets into in_, end being one past the token. special counts only
    // for Kind::Special, text only for words and domain literals.
    struct Token {
        Kind kind = Kind::End;
        char special = 0;
        std::string text; // a word as written; a quoted string with its quotes
        bool quoted = false;
        size_t start = 0;
        size_t end = 0;
    };

    // One item of a phrase or local part: a word, or a "." between words.
    struct Item {
        bool dot;
        std::string text;
    };

    bool isSpecial(char c) const { return tok_.kind == Kind::Special && tok_.special == c; }

    [[noreturn]] void fail(const char* message) const
    {
        // A token that was just reset has end 0, which may lie before addressStart_; without the
        // maximum the length below would wrap around. Code that fails in the middle of a token
        // sets tok_.end first, and never beyond the input, since substr throws for a start past
        // the end.
        size_t nearEnd = std::max(tok_.end, addressStart_);
        std::string nearText(in_.substr(addressStart_, nearEnd - addressStart_));
        std::string rest(in_.substr(nearEnd));
        PDException::raise(
            NSInternalInconsistencyException,
            PDFormat(PDLocalizedString("One or more of the addresses are not RFC-822 compliant "
                                       "e-mail addresses: %s on or near address %s%s"),
                     message, nearText, rest));
    }

    unsigned char at(size_t i) const { return static_cast<unsigned char>(in_[i]); }

    // Folding whitespace and comments between tokens.
    void skipWhitespace()
    {
        while (pos_ < in_.size()) {
            unsigned char c = at(pos_);
            if (isBlank(c)) {
                ++pos_;
            } else if (c == '(') {
                skipComment();
            } else {
                break;
            }
        }
    }

    // Called with pos_ on the "(", which the loop itself counts. Nesting is a counter, not
    // recursion: "(a(b)c)" goes 1, 2, 1, 0 and returns. A backslash hides the byte after it, so
    // "\)" closes nothing.
    void skipComment()
    {
        int depth = 0;
        size_t start = pos_;
        while (pos_ < in_.size()) {
            unsigned char c = at(pos_++);
            if (c == '\\') {
                if (pos_ < in_.size())
                    ++pos_;
            } else if (c == '(') {
                if (++depth > kMaxCommentDepth) {
                    // tok_ still describes the token before the comment, so its bounds are moved
                    // here to make fail() quote the comment too.
                    tok_.start = start;
                    tok_.end = pos_;
                    fail("parser stack overflow");
                }
            } else if (c == ')') {
                if (--depth == 0)
                    return;
            }
        }
        tok_.start = start;
        tok_.end = pos_;
        fail("unterminated comment");
    }

    void next()
    {
        skipWhitespace();
        tok_ = Token{};
        tok_.start = pos_;
        if (pos_ >= in_.size()) {
            tok_.end = pos_;
            return;
        }
        unsigned char c = at(pos_);
        if (c == '"') {
            scanQuotedString();
        } else if (c == '[') {
            // strchr also matches the terminating zero of its set, so a zero byte is excluded here
            // and ends up in the last branch, which refuses it.
            scanDomainLiteral();
        } else if (std::strchr("()<>@,;:.]", c) && c != 0) {
            tok_.kind = Kind::Special;
            tok_.special = static_cast<char>(c);
            ++pos_;
        } else if (isAtomByte(c) || c == '\\') {
            tok_.kind = Kind::Word;
            while (pos_ < in_.size()) {
                unsigned char d = at(pos_);
                // The escape keeps its next byte in the word even when that is a blank or a
                // special: a\,b is one word. A backslash that is the last byte ends the word
                // instead, and the following next() refuses it.
                if (d == '\\' && pos_ + 1 < in_.size()) {
                    // An escaped character outside quotes is kept as written.
                    unsigned char e = at(pos_ + 1);
                    if (e == '\r' || e == '\n' || e == 0) {
                        tok_.end = pos_ + 2;
                        fail("parse error");
                    }
                    tok_.text += '\\';
                    tok_.text += static_cast<char>(e);
                    pos_ += 2;
                } else if (d != '\\' && isAtomByte(d)) {
                    tok_.text += static_cast<char>(d);
                    ++pos_;
                } else {
                    break;
                }
            }
            if (tok_.text.empty()) { // a lone backslash at the end
                tok_.end = ++pos_;
                fail("parse error");
            }
        } else {
            tok_.end = pos_ + 1;
            fail("parse error");
        }
        tok_.end = pos_;
    }

    // A quoted string. C escapes stand for what they name; a backslash before a line
    // feed, and a line break before a blank (folding), are dropped. A line break left
    // over would end the header line, so it is refused.
    void scanQuotedString()
    {
        std::string content;
        ++pos_;
        for (;;) {
            if (pos_ >= in_.size()) {
                tok_.end = pos_;
                fail("unterminated literal string");
            }
            unsigned char c = at(pos_++);
            if (c == '"')
                break;
            if (c == '\\') {
                if (pos_ >= in_.size())
                    continue; // reported as unterminated on the next turn
                // A backslash before a line feed or a CR LF pair joins the two lines and adds
                // nothing to the content.
                unsigned char e = at(pos_++);
                if (e == '\n')
                    continue;
                if (e == '\r' && pos_ < in_.size() && at(pos_) == '\n') {
                    ++pos_;
                    continue;
                }
                switch (e) {
                case 'a': c = '\a'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'v': c = '\v'; break;
                default: c = e; break;
                }
                // The escapes \n and \r have become real line breaks by now, so they are refused
                // just like raw ones; \t passes as a tab.
                if (c == '\r' || c == '\n' || c == 0) {
                    tok_.end = pos_;
                    fail("line break in quoted string");
                }
                content += static_cast<char>(c);
                continue;
            }
            if (c == '\r' || c == '\n') {
                if (c == '\r' && pos_ < in_.size() && at(pos_) == '\n')
                    ++pos_;
                // Only the break is dropped. The blank is not consumed and joins the content on
                // the next turn, so "a", CR LF, " b" reads as "a b".
                if (pos_ < in_.size() && (at(pos_) == ' ' || at(pos_) == '\t'))
                    continue;
                tok_.end = pos_;
                fail("line break in quoted string");
            }
            if (c == 0) {
                tok_.end = pos_;
                fail("parse error");
            }
            content += static_cast<char>(c);
        }
        tok_.kind = Kind::Word;
        tok_.quoted = true;
        // Quotes are put back in one normal form, escaping just the quote and the backslash: "J\.
        // S" becomes "J. S", while "a\"b" stays as it was.
        tok_.text = "\"";
        for (char ch : content) {
            if (ch == '"' || ch == '\\')
                tok_.text += '\\';
            tok_.text += ch;
        }
        tok_.text += '"';
    }

    // A domain literal, whitespace removed, escapes kept as written.
    void scanDomainLiteral()
    {
        std::string content;
        ++pos_;
        for (;;) {
            if (pos_ >= in_.size()) {
                tok_.end = pos_;
                fail("parse error");
            }
            unsigned char c = at(pos_++);
            if (c == ']')
                break;
            if (isBlank(c))
                continue;
            // A backslash at the end, or before a blank or a zero byte, does not count as an
            // escape and is refused by the test below.
            if (c == '\\' && pos_ < in_.size() && !isBlank(at(pos_)) && at(pos_) != 0) {
                content += '\\';
                content += static_cast<char>(at(pos_++));
                continue;
            }
            if (c == '[' || c == '\\' || c < 0x20 || c == 0x7f) {
                tok_.end = pos_;
                fail("parse error");
            }
            content += static_cast<char>(c);
        }
        tok_.kind = Kind::DomainLiteral;
        tok_.text = "[" + content + "]";
    }

    // Reads the words before the parser can know whether they are a display name, a group name or
    // a local part; the token it stops on decides that. A leading "." is not taken, so the list
    // comes back empty and the callers fail.
    std::vector<Item> parseItems()
    {
        std::vector<Item> items;
        for (;;) {
            if (tok_.kind == Kind::Word) {
                items.push_back({false, tok_.text});
            } else if (isSpecial('.') && !items.empty()) {
                items.push_back({true, "."});
            } else {
                return items;
            }
            next();
        }
    }

    // word *("." word)
    std::string localPart(const std::vector<Item>& items) const
    {
        // The loop checks that words stand at even places and dots at odd ones, so "a b" and
        // "a..b" fail there. "a." fits that pattern, hence the separate test of the last item.
        if (items.empty() || items.back().dot)
            fail("parse error");
        std::string text;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].dot != (i % 2 == 1))
                fail("parse error");
            text += items[i].text;
        }
        return text;
    }

    // Words with one blank between them; a "." as in "J. Smith" stays on its word.
    static std::string phrase(const std::vector<Item>& items)
    {
        std::string text;
        for (const Item& item : items) {
            if (!item.dot && !text.empty())
                text += ' ';
            text += item.text;
        }
        return text;
    }

    // Quoted words are refused, and after a "." another label must follow, so "b." fails. Blanks
    // around the dots vanish: "b . c" gives "b.c".
    std::string parseDomain()
    {
        std::string text;
        for (;;) {
            if (tok_.kind == Kind::DomainLiteral || (tok_.kind == Kind::Word && !tok_.quoted))
                text += tok_.text;
            else
                fail("parse error");
            next();
            if (!isSpecial('.'))
                return text;
            text += '.';
            next();
        }
    }

    // local-part ["@" domain], the domain optional for local user names; items are the
    // local part's words, already read.
    std::string parseAddrSpec(const std::vector<Item>& items, PDAddress& address)
    {
        std::string user = localPart(items);
        address.setUserName(user);
        // Without "@" the domain stays unset rather than empty, which equality and
        // simpleDescription() tell apart.
        if (!isSpecial('@'))
            return user;
        next();
        std::string domain = parseDomain();
        address.setDomain(domain);
        return user + "@" + domain;
    }

    // "<" [route] addr-spec ">"
    std::string parseRouteAddr(PDAddress& address)
    {
        next(); // "<"
        // The route is kept in the returned text but not in the user name or domain: "<@a,@b:u@c>"
        // comes back whole, with user u and domain c.
        std::string route;
        if (isSpecial('@')) {
            for (;;) {
                next();
                route += "@" + parseDomain();
                if (!isSpecial(','))
                    break;
                next();
                if (!isSpecial('@'))
                    fail("parse error");
                route += ',';
            }
            if (!isSpecial(':'))
                fail("parse error");
            route += ':';
            next();
        }
        std::string spec = parseAddrSpec(parseItems(), address);
        if (!isSpecial('>'))
            fail("parse error");
        next();
        return "<" + route + spec + ">";
    }

    // A mailbox, or with allowGroup a group, whose members are given one by one.
    void parseMailbox(bool allowGroup)
    {
        PDAddress address;
        std::string text;
        if (isSpecial('<')) {
            text = parseRouteAddr(address);
        } else {
            std::vector<Item> items = parseItems();
            if (items.empty())
                fail("parse error");
            // "Ann <a@b>" takes this branch and gets Ann as full name; a quoted name keeps its
            // quotes, which unquotedName() can remove. A bare "a@b" gets no full name.
            if (isSpecial('<')) {
                std::string name = phrase(items);
                address.setFullName(name);
                // parseRouteAddr also sets the user name and domain on address, besides returning
                // the text.
                text = name + " " + parseRouteAddr(address);
            } else if (isSpecial(':') && allowGroup) {
                // The group's name is dropped and its members go straight to results_, so nothing
                // is added for the group itself. Members are parsed with allowGroup false; a ":"
                // in one is then left unread and fails in parseGroupMembers, which keeps groups
                // from nesting.
                parseGroupMembers();
                return;
            } else {
                text = parseAddrSpec(items, address);
            }
        }
        address.setAddress(text);
        results_.push_back(std::move(address));
    }

    // ":" [mailbox *("," mailbox)] ";", stray commas tolerated.
    void parseGroupMembers()
    {
        next(); // ":"
        for (;;) {
            if (isSpecial(';')) {
                next();
                return;
            }
            if (isSpecial(',')) {
                next();
                continue;
            }
            if (tok_.kind == Kind::End)
                fail("parse error");
            parseMailbox(false);
            if (!isSpecial(',') && !isSpecial(';'))
                fail("parse error");
        }
    }

    std::string_view in_;
    // First byte not yet scanned; once next() returns, it equals tok_.end.
    size_t pos_ = 0;
    size_t addressStart_ = 0;
    Token tok_;
    std::vector<PDAddress> results_;
};

} // namespace

std::vector<PDAddress> PDAddress::addressesWithString(std::string_view text)
{
    return AddressParser(text).parseList();
}

// Checks no syntax, so malformed text is split as well. Only double quotes shield a comma. An
// empty piece between commas is kept but one at the end is not: "a,,b," gives "a", "" and "b".
std::vector<std::string> PDAddress::addressStringsWithString(std::string_view text)
{
    std::vector<std::string> pieces;
    std::string current;
    bool inQuotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Both bytes are copied together so that an escaped quote does not end the quoted part.
        if (inQuotes && c == '\\' && i + 1 < text.size()) {
            current += c;
            current += text[++i];
            continue;
        }
        if (c == '"')
            inQuotes = !inQuotes;
        if (c == ',' && !inQuotes) {
            pieces.push_back(trimmed(current));
            current.clear();
            while (i + 1 < text.size() && isBlank(static_cast<unsigned char>(text[i + 1])))
                ++i;
            continue;
        }
        current += c;
    }
    std::string last = trimmed(current);
    if (!last.empty())
        pieces.push_back(std::move(last));
    return pieces;
}

// Empty text or several addresses give nothing, but malformed text still raises. A group with a
// single member counts as one address.
std::optional<PDAddress> PDAddress::initWithAddress(std::string_view text)
{
    std::vector<PDAddress> addresses = addressesWithString(text);
    if (addresses.size() != 1)
        return std::nullopt;
    return std::move(addresses.front());
}

const std::bitset<256>& PDAddress::atomCharacterSet()
{
    static const std::bitset<256> set = [] {
        std::bitset<256> bits;
        // The blank counts as harmless so that a name like "Ann Lee" needs no quotes; isAtomByte()
        // takes it out again for scanning.
        bits[' '] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            bits[c] = true;
        for (int c = 'A'; c <= 'Z'; ++c)
            bits[c] = true;
        for (int c = '0'; c <= '9'; ++c)
            bits[c] = true;
        for (const char* p = kAtomPunctuation; *p; ++p)
            bits[static_cast<unsigned char>(*p)] = true;
        return bits;
    }();
    return set;
}

const std::bitset<256>& PDAddress::nonAtomCharacterSet()
{
    // Bytes from 0x80 up fall in this set, so a non-ASCII name is quoted on output although the
    // scanner accepts it bare.
    static const std::bitset<256> set = ~atomCharacterSet();
    return set;
}

std::string PDAddress::unquotedName(std::string_view name)
{
    if (name.size() < 2 || name.front() != '"' || name.back() != '"')
        return std::string(name);
    std::string out;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        // The bound keeps the closing quote from being taken as escaped: a backslash right before
        // it is copied as itself.
        if (name[i] == '\\' && i + 2 < name.size())
            ++i;
        out += name[i];
    }
    return out;
}

bool PDAddress::stringRequiresQuoting(std::string_view text)
{
    if (text.empty())
        return false;
    // Text already in quotes is taken as it stands, which keeps names from the parser from being
    // quoted twice.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        return false;
    const std::bitset<256>& nonAtom = nonAtomCharacterSet();
    for (char c : text) {
        if (nonAtom[static_cast<unsigned char>(c)])
            return true;
    }
    return false;
}

bool PDAddress::isSafeFieldValue(std::string_view text)
{
    return text.find_first_of("\r\n") == std::string_view::npos;
}

void PDAddress::setAddress(Text value)
{
    requireSafe(value, "setAddress");
    address_ = std::move(value);
}

void PDAddress::setDomain(Text value)
{
    requireSafe(value, "setDomain");
    domain_ = std::move(value);
}

void PDAddress::setFullName(Text value)
{
    requireSafe(value, "setFullName");
    fullName_ = std::move(value);
}

void PDAddress::setUserName(Text value)
{
    requireSafe(value, "setUserName");
    userName_ = std::move(value);
}

// A user name is required and a domain is not: user u with domain d gives "u@d", user u alone
// gives "u", and a domain alone gives nothing.
PDAddress::Text PDAddress::simpleDescription() const
{
    if (!userName_)
        return std::nullopt;
    if (!domain_)
        return *userName_;
    return PDFormat("%@@%@", *userName_, *domain_);
}

PDAddress::Text PDAddress::verboseDescription() const
{
    Text simple = simpleDescription();
    // Without a full name the plain form is the answer; without a user name there is none, even
    // when a full name is set.
    if (!fullName_ || fullName_->empty() || !simple)
        return simple;
    if (!stringRequiresQuoting(*fullName_))
        return PDFormat("%@ <%@>", *fullName_, *simple);
    // Smith, J holds a comma and becomes "Smith, J" in quotes before the bracketed address. Quotes
    // and backslashes inside are escaped so the name reads back as one quoted string.
    std::string quoted;
    for (char c : *fullName_) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return PDFormat("\"%@\" <%@>", quoted, *simple);
}

std::string PDAddress::description() const
{
    return PDFormat("%@: %@ <%@@%@>", address_, fullName_, userName_, domain_);
}

// "Ann <a@b>" equals "a@b", since names and address text do not count. The comparison is byte for
// byte, so case matters, and an unset domain differs from an empty one.
bool PDAddress::operator==(const PDAddress& other) const
{
    return userName_ == other.userName_ && domain_ == other.domain_;
}

// Besides comparing, this fills gaps both ways: an address text or full name that only one side
// has is copied to the other, which is why other is not const. Where both sides have a value, each
// keeps its own. User name and domain are untouched, so hash() stays the same.
bool PDAddress::isEqual(PDAddress& other)
{
    if (!(*this == other))
        return false;
    if (!address_ && other.address_)
        address_ = other.address_;
    else if (address_ && !other.address_)
        other.address_ = address_;
    if (!fullName_ && other.fullName_)
        fullName_ = other.fullName_;
    else if (fullName_ && !other.fullName_)
        other.fullName_ = fullName_;
    return true;
}

// Uses just the fields operator== compares, so equal addresses hash alike. The sum ignores order:
// "a@b" and "b@a" collide and are told apart by operator==.
std::size_t PDAddress::hash() const
{
    std::hash<std::string> h;
    return (userName_ ? h(*userName_) : 0) + (domain_ ? h(*domain_) : 0);
}
