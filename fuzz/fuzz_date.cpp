// Date fields in every form mail programs have written, against a fixed clock and zone so
// that a result does not depend on when the fuzzer runs.
#include "fuzz/FuzzSupport.h"

#include "model/DateParser.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    DateReference reference;
    reference.now = 1'700'000'000;
    reference.minutesWest = size % 2 ? -60 : 300;
    (void)parseFreeFormDate(text, reference);
    return 0;
}
