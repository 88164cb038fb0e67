// The pieces of IMAP4 syntax the translators share: arguments quoted as the protocol
// requires, LIST replies parsed as IMAP (not split at blanks), and the modified UTF-7 of
// mailbox names.
#pragma once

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

} // namespace ImapSyntax
