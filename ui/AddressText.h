// Address fields as a person reads and edits them: display names with their encoded words
// ("=?utf-8?B?...?=") decoded. Sending encodes such names again (MIMEEncoder).
#pragma once

#include <string>
#include <string_view>

namespace AddressText {

// The field with every display name decoded, in double quotes when the decoded name holds
// a character that is special in an address (a comma, a colon, ...). A field without
// encoded words is given back as written; one that does not parse has its encoded words
// decoded where they stand.
std::string decodedField(std::string_view field);

} // namespace AddressText
