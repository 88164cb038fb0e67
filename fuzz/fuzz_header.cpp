// A message header as it is read from a mailbox or a server: field keys, continuation
// lines, folding and unfolding, and the fields the list and the viewer read.
#include "fuzz/FuzzSupport.h"

#include "model/Header.h"
#include "model/HeaderStringExtensions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto header = Header::headerWithString(text);
    for (const char* key : {"From", "To", "Subject", "Date", "Content-Type", "Received", "Message-ID"}) {
        (void)header->stringForKey(key);
        (void)header->substringForKey(key);
    }
    (void)header->subject();
    (void)header->from();
    (void)header->date();
    const std::string stored = header->descriptionWithNewline(true);
    (void)header->transmissionString();

    // What is written out reads back as the same header (once written, so that a bare CR
    // before a line end, which reading drops, has gone).
    const std::string written = Header::headerWithString(stored)->descriptionWithNewline(true);
    if (Header::headerWithString(written)->descriptionWithNewline(true) != written)
        std::abort();

    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    (void)Header::keyForString(line);
    (void)HeaderStringExtensions::keyLength(line);
    (void)HeaderStringExtensions::isContinuationLine(line);
    (void)HeaderStringExtensions::RFC822CompliantHeaderString(line);
    (void)HeaderStringExtensions::stringWithoutResponsePrefix(line);
    return 0;
}
