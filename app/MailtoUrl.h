// mailto: URLs (RFC 6068): the addresses before "?", then header fields as name=value
// pairs joined by "&", all percent-encoded. To, Cc, Bcc, Subject and Body are taken; every
// other field is ignored, "attach" and "attachment" among them, so that a link can never
// make the composer pick up the user's files. Header values keep to one line.
#pragma once

#include "app/ComposeRequest.h"

#include <optional>
#include <string>
#include <vector>

namespace MailtoUrl {

// Whether text starts with the scheme (in any case).
bool isMailto(const std::string& text);

struct Parsed {
    ComposeRequest request;
    // The names of the fields left out, lower case, in order.
    std::vector<std::string> ignored;
};

// Nothing when text is not a mailto: URL.
std::optional<Parsed> parse(const std::string& text);

// "%XX" turned into its byte; a "%" without two hex digits stays as it is. "+" is kept.
std::string percentDecoded(const std::string& text);

} // namespace MailtoUrl
