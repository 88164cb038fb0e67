// Writes rich text as RTF that RTFReader reads back with the same fonts, styles, sizes,
// colours, paragraph attributes and attachments. Text is written in ASCII: \'xx for
// Latin-1 characters, \uN (with "?" for readers that do not know it) for the rest.
// Attachment characters become {{\NeXTGraphic name \width0 \height0}<placeholder>}.
#pragma once

#include "foundation/PDRichText.h"

#include <functional>
#include <string>

class RTFWriter {
public:
    // The file name an attachment is written under; the attachment's own name when none
    // is given.
    using AttachmentNamer = std::function<std::string(const PDTextAttachment& attachment)>;

    static std::string rtfWithRichText(const PDRichText& text, const AttachmentNamer& nameFor = {});
};
