#include "app/OutboundJanitor.h"
#include "foundation/PDRichText.h"

#include <gtest/gtest.h>

namespace {

TEST(OutboundJanitorTest, ProtectsFromAtTheStartOfLines)
{
    struct Case {
        const char* text;
        const char* sent;
    } cases[] = {
        {"From me to you\n", ">From me to you\n"},
        {"Hello\nFrom there\nFrom here", "Hello\n>From there\n>From here"},
        {"Where From is inside a line", "Where From is inside a line"},
        {"\nFromage\nFrom\n", "\nFromage\nFrom\n"},
        {"", ""},
    };
    OutboundJanitor janitor;
    auto message = std::make_shared<Message>();
    for (const auto& c : cases) {
        PDRichText text(c.text);
        janitor.filterOutgoingUsingMessage(message, text);
        EXPECT_EQ(text.string(), c.sent) << c.text;
    }
    EXPECT_EQ(janitor.priority(), 2147482647);
}

} // namespace
