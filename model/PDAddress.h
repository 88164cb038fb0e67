// One RFC 822 address: the display name and where mail goes (user name and domain).
//
// addressesWithString parses address fields (lists, groups, route addresses, quoted
// strings, domain literals, comments); addressStringsWithString only cuts a field at the
// commas outside double quotes. Texts are bytes: non-ASCII display names and domains are
// kept as written. No address ever holds a CR or LF, so its texts are safe to put in a
// header: the parser refuses line breaks that survive unfolding and the setters refuse
// values that hold one.
#pragma once

#include <bitset>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class PDAddress {
public:
    using Text = std::optional<std::string>;

    PDAddress() = default;

    // The addresses in the order written. A malformed text raises an
    // NSInternalInconsistencyException ("... not RFC-822 compliant ..."). A group gives
    // its members; an empty or blank text gives no addresses.
    static std::vector<PDAddress> addressesWithString(std::string_view text);
    // The field cut at every comma outside double quotes, pieces trimmed.
    static std::vector<std::string> addressStringsWithString(std::string_view text);
    // The address when the text parses to exactly one, else none. A malformed text raises.
    static std::optional<PDAddress> initWithAddress(std::string_view text);

    // Bytes of the atom set: blank, letters, digits and "!#$%&'*+-/=?^_`{|}~".
    static const std::bitset<256>& atomCharacterSet();
    static const std::bitset<256>& nonAtomCharacterSet();
    // False for an empty text and for one in double quotes; else whether it holds a
    // byte outside the atom set.
    static bool stringRequiresQuoting(std::string_view text);
    // A display name as shown: without its double quotes and their backslash escapes.
    static std::string unquotedName(std::string_view name);
    // True when the text holds no CR and no LF.
    static bool isSafeFieldValue(std::string_view text);

    const Text& address() const { return address_; }
    const Text& domain() const { return domain_; }
    const Text& fullName() const { return fullName_; }
    const Text& userName() const { return userName_; }
    // Each setter raises NSInvalidArgumentException for a value holding CR or LF.
    void setAddress(Text value);
    void setDomain(Text value);
    void setFullName(Text value);
    void setUserName(Text value);

    // "user@domain", the user name alone without a domain, none without a user name.
    Text simpleDescription() const;
    // "Full Name <user@domain>", the name quoted when it needs it; the simple
    // description without a full name.
    Text verboseDescription() const;
    // "address: full name <user@domain>", for logs.
    std::string description() const;

    // Equal user names and domains. Fills a missing address text or full name on either
    // side from the other.
    bool isEqual(PDAddress& other);
    // The same comparison without the side effect.
    bool operator==(const PDAddress& other) const;
    std::size_t hash() const;

private:
    Text address_;
    Text domain_;
    Text fullName_;
    Text userName_;
};

template <>
struct std::hash<PDAddress> {
    std::size_t operator()(const PDAddress& address) const { return address.hash(); }
};
