// The part tree alone: any bytes give a tree whose every stretch lies inside the input,
// children inside their parent's body, in order, within the limits given.
#include "mime/MIMEParser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

const MIMEParserSettings settings = [] {
    MIMEParserSettings made;
    made.maximumDepth = 12;
    made.maximumParts = 200;
    made.maximumHeaderSize = 4096;
    return made;
}();

size_t check(const MIMEPart& part, size_t size, int depth)
{
    auto require = [](bool ok) {
        if (!ok)
            std::abort();
    };
    require(depth <= settings.maximumDepth + 1);
    require(part.headerOffset + part.headerLength == part.bodyOffset);
    require(part.bodyOffset + part.bodyLength <= size);
    require(part.headerLength <= settings.maximumHeaderSize + 2 || part.fields.empty());
    for (const auto& line : part.fields)
        require(!line.empty());
    size_t count = 0;
    size_t previous = part.bodyOffset;
    for (const auto& child : part.children) {
        require(child.headerOffset >= previous);
        require(child.bodyOffset + child.bodyLength <= part.bodyOffset + part.bodyLength);
        previous = child.bodyOffset + child.bodyLength;
        count += 1 + check(child, size, depth + 1);
    }
    if (part.delimited) {
        require(part.preambleOffset + part.preambleLength <= part.bodyOffset + part.bodyLength);
        require(part.epilogueOffset + part.epilogueLength <= part.bodyOffset + part.bodyLength);
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MIMEPart root = MIMEParser::parseMessage(bytes, settings);
    if (check(root, size, 0) > settings.maximumParts)
        std::abort();
    for (const auto& child : root.children)
        (void)child.contentType();
    return 0;
}
