// RTF into rich text, written back and read again: the second reading must give the
// same text as the first.
#include "fuzz/FuzzSupport.h"

#include "mime/RTFReader.h"
#include "mime/RTFWriter.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    PDRichText text = RTFReader::richTextWithRTF(std::string_view(reinterpret_cast<const char*>(data), size));
    PDRichText again = RTFReader::richTextWithRTF(RTFWriter::rtfWithRichText(text));
    if (again.string() != text.string() || again.attachments().size() != text.attachments().size())
        __builtin_trap();
    return 0;
}
