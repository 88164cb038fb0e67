// The mbox scanner over a damaged or hostile mailbox file. It reads a large file in parts
// side by side; whatever the text, the parts must join up to exactly what one pass finds.
#include "fuzz/FuzzSupport.h"

#include "storage/MailboxScanner.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    const int fd = ::memfd_create("mbox", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    const auto whole = MailboxScanner::scan(fd, "mbox", 1);
    const auto parts = MailboxScanner::scan(fd, "mbox", 2 + size % 5);
    ::close(fd);
    if (whole.error || parts.error || whole.messageOffsets != parts.messageOffsets ||
        whole.bodyOffsets != parts.bodyOffsets || whole.headers.size() != parts.headers.size())
        std::abort();
    for (std::size_t i = 0; i < whole.headers.size(); ++i)
        if (whole.headers[i]->descriptionWithNewline(false) != parts.headers[i]->descriptionWithNewline(false))
            std::abort();
    if (whole.messageOffsets.back() > size || whole.bodyOffsets.size() + 1 != whole.messageOffsets.size())
        std::abort();
    return 0;
}
