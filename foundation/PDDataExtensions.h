// Byte-buffer helpers: Base64 (RFC 2045 alphabet) and the MD5 digest (RFC 1321).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace PDData {

// A line feed after every 57 input bytes (76 characters). A final group of one or two
// bytes is padded with "=" and followed by a line feed; a final stretch that is a whole
// number of groups ends without one.
std::string encodedBase64Value(std::string_view data);

// Decodes groups of four characters up to the first "=". Line breaks and any other
// character outside the alphabet are skipped; a trailing partial group gives its complete
// bytes.
std::string decodedBase64Value(std::string_view text);
// The same, counting in *stray the bytes that are neither base64, "=" nor white space.
std::string decodedBase64Value(std::string_view text, std::size_t* stray);

// The same encoding on one line, without line feeds (for values stored in other files).
std::string encodedBase64Text(std::string_view data);
// Strict decoding of such a value: white space is skipped and decoding stops at "=";
// nothing when another character or a lone final character turns up.
std::optional<std::string> decodedBase64Text(std::string_view text);

// The 16-byte MD5 digest of data.
std::array<std::uint8_t, 16> md5Digest(std::string_view data);

} // namespace PDData
