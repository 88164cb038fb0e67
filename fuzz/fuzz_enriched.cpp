// text/enriched through the parser and onto rich text with each tag's formatting.
#include "fuzz/FuzzSupport.h"

#include "mime/MIMERichTextParser.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    auto tree = MIMERichTextParser::parseTreeWithString(std::string(reinterpret_cast<const char*>(data), size));
    PDRichText text;
    MIMERichTextParser::appendParseTree(*tree, text, PDTextAttributes());
    if (tree->textLength() > text.length())
        __builtin_trap();
    (void)tree->description();
    return 0;
}
