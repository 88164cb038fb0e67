// A rich-text document directory (RTFD) as the message view shows it, and written from the
// composer's text for sending.
//
// Reading: the text is "index.rtf" or "TXT.rtf" in the directory (or in its one
// subdirectory), read with RTFReader; each attachment marker becomes an attachment
// character for the file of that name in the directory, which opens, saves and drags like
// a MIME attachment. Files the text does not name are added at the end, so none is hidden.
// A directory without RTF shows its one plain text file, else nothing. Names that would
// lead out of the directory, links and anything but regular files are not shown as files.
//
// Writing: "TXT.rtf" and one file per attachment, each under a name of its own in the
// directory.
#pragma once

#include "foundation/PDRichText.h"

#include <optional>
#include <string>

namespace NeXTmailDocument {

// The directory that holds the document's text: directory itself or its one subdirectory;
// nothing when neither holds index.rtf, TXT.rtf or a text file.
std::optional<std::string> documentDirectory(const std::string& directory);

// The document's rich text, with attachments as MessageTextAttachment; nothing when the
// directory holds no document.
std::optional<PDRichText> readDocument(const std::string& directory);

// Writes text into the existing empty directory as TXT.rtf and its attachments' files
// (PDFileAttachment contents, or the file behind a MessageTextAttachment). An attachment
// named "index.rtf" raises NSInvalidArgumentException with the warning about other
// programs; a failed write raises PDFileException.
void writeDocument(const PDRichText& text, const std::string& directory);

} // namespace NeXTmailDocument
