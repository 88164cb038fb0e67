#include "protocols/ImapSyntax.h"

#include "foundation/PDStringExtensions.h"

// Placeholder until the syntax is written.

namespace ImapSyntax {

bool ListEntry::hasAttribute(std::string_view attribute) const
{
    for (const auto& a : attributes)
        if (PDString::compareIgnoringCase(a, attribute) == 0)
            return true;
    return false;
}

std::optional<std::string> quoted(std::string_view text) { return std::string(text); }
std::optional<ListEntry> parseListReply(std::string_view, std::optional<std::string>) { return std::nullopt; }
std::string encodeMailboxName(std::string_view utf8) { return std::string(utf8); }
std::optional<std::string> decodeMailboxName(std::string_view text) { return std::string(text); }

} // namespace ImapSyntax
