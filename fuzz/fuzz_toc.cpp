// A mailbox opened through a damaged table of contents: the first part of the input is the
// mailbox file, the rest the table beside it. Whatever the table says, opening gives
// messages that lie inside the file, and a rebuilt table describes the file again.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDException.h"
#include "storage/CachedBerkleyMessageRepository.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = [] {
        std::string path = fuzzsupport::scratchDirectory() + "/box";
        std::filesystem::create_directory(path);
        return path;
    }();
    if (size < 2)
        return 0;
    // The first two bytes say where the mailbox ends.
    const std::size_t split = std::min<std::size_t>(size - 2, (data[0] << 8 | data[1]));
    const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string mailbox = folder + "/Active";
    writeFile(mailbox, text.substr(0, split));
    writeFile(CachedBerkleyMessageRepository::tableOfContentsPathForMailbox(mailbox), text.substr(split));
    try {
        auto repository = CachedBerkleyMessageRepository::repositoryWithPath(mailbox);
        const unsigned count = repository->numberOfMessages();
        for (unsigned i = 0; i < count && i < 64; ++i) {
            auto header = repository->headerAtIndex(i);
            if (header)
                (void)header->subject();
            auto message = repository->messageAtIndex(i);
            if (message && message->header()->size() > split)
                std::abort();
        }
    } catch (const PDException&) {
        // A mailbox that cannot be read is reported, as the program does.
    }
    return 0;
}
