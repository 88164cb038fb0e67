// The listing and checking of a document archive's tar headers: any bytes either list
// within the limits or are refused with a reason, never more entries than the limit.
#include "fuzz/FuzzSupport.h"

#include "app/NeXTmailArchive.h"
#include "foundation/PDException.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzsupport::scratchDirectory() + "/archive";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    NeXTmailArchive::Limits limits;
    limits.maximumBytes = 1 << 20;
    limits.maximumEntries = 64;
    try {
        auto entries = NeXTmailArchive::listArchive(path, limits);
        std::uint64_t bytes = 0;
        for (const auto& entry : entries) {
            if (entry.name.starts_with("/") || (entry.type != '0' && entry.type != '5'))
                __builtin_trap();
            bytes += entry.type == '0' ? entry.size : 0;
        }
        if (entries.size() > limits.maximumEntries || bytes > limits.maximumBytes)
            __builtin_trap();
    } catch (const PDException&) {
    }
    return 0;
}
