// Property lists in their text form, as the settings, hosts and address book files hold
// them (files another program or a damaged disk may have written). A parsed list written
// out parses again to the same value.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDException.h"
#include "foundation/PDPropertyList.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    PDPlist value;
    try {
        value = PDPropertyList::parse(text);
    } catch (const PDException&) {
        return 0;
    }
    for (bool pretty : {true, false}) {
        const auto written = PDPropertyList::write(value, pretty);
        try {
            if (!(PDPropertyList::parse(written) == value))
                std::abort();
        } catch (const PDException&) {
            std::abort();
        }
    }
    return 0;
}
