// How a connection to a mail server is protected: TLS from the first byte, plain text
// upgraded by the protocol's own command (STARTTLS, STLS), or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

enum class PDConnectionSecurity { TLS, STARTTLS, None };

namespace PDSecurity {

// "TLS", "STARTTLS", "None": the names settings and host records store.
std::string name(PDConnectionSecurity security);
// Any case; nothing for another text.
std::optional<PDConnectionSecurity> fromName(std::string_view text);
// Whether a host name or address means this machine: "localhost" (with or without a
// final dot), an address in 127.0.0.0/8, or ::1.
bool isThisMachine(std::string_view host);

} // namespace PDSecurity
