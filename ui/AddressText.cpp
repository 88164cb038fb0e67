/*
 * Turns a raw address field into the form a person edits. The field is split into addresses first
 * and each name is decoded afterwards, so a comma that appears only on decoding cannot break one
 * address in two.
 */
#include "ui/AddressText.h"

#include "foundation/PDException.h"
#include "model/MIMECharset.h"
#include "model/PDAddress.h"

#include <vector>

namespace {

bool holdsEncodedWord(std::string_view text)
{
    return text.find("=?") != std::string_view::npos;
}

// Non-ASCII letters are fine in a name as typed; ASCII specials need quotes.
bool needsQuotes(std::string_view name)
{
    const auto& atoms = PDAddress::atomCharacterSet();
    for (unsigned char c : name)
        if (c < 0x80 && !atoms.test(c))
            return true;
    return false;
}

// A backslash goes before a quote or backslash inside the name, so a"b comes out as "a\"b".
std::string quoted(std::string_view name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

namespace AddressText {

std::string decodedField(std::string_view field)
{
    if (!holdsEncodedWord(field))
        return std::string(field);
    std::vector<PDAddress> addresses;
    try {
        addresses = PDAddress::addressesWithString(field);
    } catch (const PDException&) {
        return decodeHeaderWords(field);
    }
    std::string out;
    for (const PDAddress& address : addresses) {
        auto simple = address.simpleDescription();
        const auto& name = address.fullName();
        std::string shown;
        if (name && !name->empty() && simple) {
            // The quotes written around the encoded name come off first; what the decoded name
            // holds then decides whether it needs new ones.
            std::string decoded = decodeHeaderWords(PDAddress::unquotedName(*name));
            shown = (needsQuotes(decoded) ? quoted(decoded) : decoded) + " <" + *simple + ">";
        } else {
            shown = simple.value_or("");
        }
        if (shown.empty())
            continue;
        // Tests the output, not the index, so a skipped address leaves no stray comma.
        if (!out.empty())
            out += ", ";
        out += shown;
    }
    return out;
}

} // namespace AddressText
