// Quoted-printable decoding of arbitrary bytes, and encoding then decoding giving the
// bytes back.
#include "fuzz/FuzzSupport.h"

#include "mime/MIME.h"
#include "mime/MIMEEncoder.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    // The view borrows the fuzzer's buffer and copies nothing, so it is valid only for this call.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string decoded = MIME::decodeQuotedPrintableWithString(input);
    // An escape such as =41 turns three characters into one, so decoded text may shrink but must
    // not grow.
    if (decoded.size() > input.size())
        __builtin_trap();
    std::string encoded = MIMEEncoder::quotedPrintableStringWithData(input);
    if (MIME::decodeQuotedPrintableWithString(encoded) != input)
        __builtin_trap();
    return 0;
}
