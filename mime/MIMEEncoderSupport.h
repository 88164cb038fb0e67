// Helpers shared by the MIME encoder's source units.
#pragma once

#include "foundation/PDRichText.h"
#include "model/Message.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace MIMEEncoderSupport {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUTF8(std::string_view text);
// Length of the valid UTF-8 sequence at i, 0 when none starts there.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i);
std::size_t characterCount(std::string_view text);

bool isFileAttachmentRun(const PDRichText::Run& run);
bool hasFileAttachments(const PDRichText& text);
// The text of range with files replaced by the localised placeholder and other
// attachments by their text equivalent.
std::string textWithFilesReplaced(const PDRichText& text, PDTextRange range);

// A text/subtype part: the text in the narrowest character set that holds it, with its
// transfer encoding, shown inline. Null when no set holds it.
MessagePtr textPart(const std::string& text, const char* subtype);

} // namespace MIMEEncoderSupport
