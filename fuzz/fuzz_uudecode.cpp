// uudecoding of arbitrary text into a scratch directory; the file it makes is removed
// after each input.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDException.h"
#include "mime/PDUUCoder.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string destination = [] {
        std::string path = fuzzsupport::scratchDirectory() + "/uudecode";
        std::filesystem::create_directories(path);
        return path;
    }();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        auto result = PDUUCoder::defaultCoder().uudecodeWithEnumerator(PDUUCoder::linesOfString(input), destination);
        // Everything it writes lies directly inside the destination.
        if (!result.path.empty() && std::filesystem::path(result.path).parent_path() != destination)
            __builtin_trap();
    } catch (const PDException&) {
        // No begin line, an unusable name, a short file: reported by raising.
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(destination, ignored))
        std::filesystem::remove_all(entry.path(), ignored);
    return 0;
}
