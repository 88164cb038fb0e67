// The pieces of IMAP4 syntax the translators share: arguments quoted as the protocol
// requires, LIST replies parsed as IMAP (not split at blanks), the modified UTF-7 of
// mailbox names, and the values of a server response (atoms, strings, literals, lists).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ImapSyntax {

// One argument as it goes into a command: an atom when it is one, else a quoted string;
// text that holds CR, LF, NUL or 8-bit bytes needs a literal, which this gives as nothing
// (the caller sends "{n}" and waits for the continuation).
std::optional<std::string> quoted(std::string_view text);

// One untagged LIST (or LSUB) reply, parsed.
struct ListEntry {
    std::vector<std::string> attributes; // "\Noinferiors", "\HasChildren", ...
    std::string delimiter;               // empty for NIL
    std::string name;                    // as the server names it (modified UTF-7)
    std::string displayName;             // the name decoded to UTF-8

    bool hasAttribute(std::string_view attribute) const; // any case
};
// The reply line without its CR LF, and the bytes of a literal name when the line ended
// in "{n}"; nothing when the line is not a LIST reply.
std::optional<ListEntry> parseListReply(std::string_view line, std::optional<std::string> literalName = {});

// RFC 3501 section 5.1.3. Decoding gives nothing for malformed text.
std::string encodeMailboxName(std::string_view utf8);
std::optional<std::string> decodeMailboxName(std::string_view modifiedUtf7);

// One value of a server response. Literals stand in the text as "{n}" (their CR LF
// removed) and their bytes are given apart, in order.
struct Value {
    enum class Kind { Atom, String, Nil, List };
    Kind kind = Kind::Atom;
    std::string text;          // the atom or the string's bytes
    std::vector<Value> items;  // of a list

    bool isAtom(std::string_view word) const; // any case
};
// The values of text from its start to its end; nothing when it is malformed or refers
// to more literals than literals holds. Atoms keep bracketed sections whole, so
// "BODY[HEADER.FIELDS (FROM)]" is one atom.
std::optional<std::vector<Value>> parseValues(std::string_view text, const std::vector<std::string>& literals = {});

// The size n of a "{n}" that ends line (CR LF already removed).
std::optional<std::uint64_t> literalSizeAtEnd(std::string_view line);

// "1:5,7,9:10" for ascending UIDs; empty for none.
std::string sequenceSet(const std::vector<std::uint32_t>& ascending);

} // namespace ImapSyntax
