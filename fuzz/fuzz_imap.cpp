// IMAP reply syntax from a server: LIST replies, response values with literals, modified
// UTF-7 mailbox names. The first byte picks the parser; the rest is the server's text.
#include "protocols/ImapSyntax.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF) without
// control characters: what a user can type as a name.
bool isTypedName(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        std::uint32_t code = length == 1 ? c : c & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next >> 6) != 2)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < smallest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
            (code >= 0x80 && code < 0xa0))
            return false;
        i += length;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        // A line whose name came as a literal: the literal is the text after the first NUL.
        const auto nul = text.find('\0');
        if (nul == std::string_view::npos)
            (void)ImapSyntax::parseListReply(text);
        else
            (void)ImapSyntax::parseListReply(text.substr(0, nul), std::string(text.substr(nul + 1)));
        break;
    }
    case 1:
        (void)ImapSyntax::parseValues(text, {std::string(text.substr(0, text.size() / 2))});
        (void)ImapSyntax::literalSizeAtEnd(text);
        break;
    case 2:
        (void)ImapSyntax::decodeMailboxName(text);
        (void)ImapSyntax::quoted(text);
        break;
    case 3:
        // A name the user typed comes back unchanged through the server's form.
        if (isTypedName(text)) {
            auto back = ImapSyntax::decodeMailboxName(ImapSyntax::encodeMailboxName(text));
            if (!back || *back != text)
                __builtin_trap();
        }
        break;
    }
    return 0;
}
