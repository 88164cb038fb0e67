// The part tree alone: any bytes give a tree whose every stretch lies inside the input,
// children inside their parent's body, in order, within the limits given; and the same
// tree when the bytes are read a few at a time, as from a file.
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

// Bytes that are not in memory: every read copies out.
class PieceBytes : public MIMEBytes {
public:
    explicit PieceBytes(std::string_view bytes) : bytes_(bytes) {}
    size_t size() const override { return bytes_.size(); }
    std::string_view read(size_t offset, size_t length, std::string& buffer) const override
    {
        buffer = offset >= bytes_.size() ? std::string() : std::string(bytes_.substr(offset, length));
        return buffer;
    }

private:
    std::string_view bytes_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    MIMEPart root = MIMEParser::parseMessage(bytes, settings);
    if (check(root, size, 0) > settings.maximumParts)
        std::abort();
    MIMEParserSettings small = settings;
    small.readPiece = 1 + (size > 0 ? data[0] % 97 : 0);
    if (!(MIMEParser::parseMessage(PieceBytes(bytes), small) == root))
        std::abort();
    return 0;
}
