/*
 * Converts a connection's protection mode to and from its stored name, and recognises host texts
 * that mean this machine without a name lookup.
 */
#include "foundation/PDConnectionSecurity.h"

#include "foundation/PDStringExtensions.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace PDSecurity {

std::string name(PDConnectionSecurity security)
{
    switch (security) {
    case PDConnectionSecurity::TLS: return "TLS";
    case PDConnectionSecurity::STARTTLS: return "STARTTLS";
    case PDConnectionSecurity::None: return "None";
    }
    return "None";
}

std::optional<PDConnectionSecurity> fromName(std::string_view text)
{
    // Comparing with the output of name() keeps both directions in step.
    for (auto security : {PDConnectionSecurity::TLS, PDConnectionSecurity::STARTTLS, PDConnectionSecurity::None})
        if (PDString::compareIgnoringCase(text, name(security)) == 0)
            return security;
    return std::nullopt;
}

bool isThisMachine(std::string_view host)
{
    std::string name(host);
    // The size test keeps a lone "." from becoming empty.
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    if (PDString::compareIgnoringCase(name, "localhost") == 0)
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, name.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    // inet_pton takes a bare address, so "[::1]" loses its brackets first.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, name.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

} // namespace PDSecurity
