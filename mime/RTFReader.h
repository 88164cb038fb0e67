// Reads RTF into rich text: fonts, bold, italic, underline, sizes, colours, alignment,
// indents, tab stops, paragraphs, \'xx (in the document's character set) and \uN, and the
// attachment markers of rich-text document directories ({\NeXTGraphic name ...} followed
// by one placeholder character), which become attachment characters.
//
// The reader never fails: it takes bytes one at a time without recursion, so truncated or
// unbalanced input, giant documents and deep nesting only cost time in proportion to
// their size. Groups nested deeper than kMaximumDepth share the deepest group's state;
// destinations it does not show (font and colour tables aside, \info, \pict, \*...) are
// skipped.
#pragma once

#include "foundation/PDRichText.h"

#include <functional>
#include <string>
#include <string_view>

class RTFReader {
public:
    // The attachment to put where the document names a file; null leaves the marker out.
    using AttachmentMaker = std::function<PDTextAttachmentPtr(const std::string& fileName)>;

    static constexpr int kMaximumDepth = 200;

    // A plain file attachment of that name unless another maker is given.
    static PDRichText richTextWithRTF(std::string_view rtf, const AttachmentMaker& makeAttachment = {});
    // Whether the bytes look like RTF ("{\rtf" after any white space).
    static bool isRTF(std::string_view bytes);
};
