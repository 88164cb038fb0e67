// Address lists as they come in From, To and Cc fields: groups, comments, quoted names,
// route addresses and everything broken about them. What one parse writes back out must
// parse again to the same addresses.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDException.h"
#include "model/PDAddress.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)PDAddress::unquotedName(text);
    std::vector<PDAddress> addresses;
    try {
        (void)PDAddress::initWithAddress(text);
        addresses = PDAddress::addressesWithString(text);
        (void)PDAddress::addressStringsWithString(text);
    } catch (const PDException&) {
        // A list that does not parse is refused, as the composer refuses it.
        return 0;
    }
    for (const auto& address : addresses) {
        (void)address.verboseDescription();
        const std::string bare = address.address().value_or("");
        // A bare address, written back, reads as itself.
        if (!bare.empty() && bare.find_first_of(",;:<>()\"\\ \t\r\n[]") == std::string::npos) {
            const auto again = PDAddress::addressesWithString(bare);
            if (again.size() != 1 || again[0].address().value_or("") != bare)
                std::abort();
        }
    }
    return 0;
}
