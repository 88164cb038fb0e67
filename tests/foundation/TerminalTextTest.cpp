// Text bound for a terminal: control characters shown, not obeyed.
#include "foundation/PDTerminalText.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(TerminalText, ControlsBecomeVisible)
{
    struct Row {
        std::string text, shown;
    } rows[] = {
        {"plain Grüße, tab\there\n", "plain Grüße, tab\there\n"},
        {"\x1b]0;owned\x07title", "^[]0;owned^Gtitle"},             // window title
        {"\x1b]52;c;ZXZpbA==\x07", "^[]52;c;ZXZpbA==^G"},          // clipboard write
        {"a\rb\r\n", "a^Mb\r\n"},                                   // CR only as a line end
        {std::string("nul\0del\x7f", 8), "nul^@del^?"},
        {"\xc2\x9b" "31m", "M-^[31m"},                               // C1 CSI in UTF-8
        {"\x9b" "31m", "M-^[31m"},                                   // C1 as an 8-bit byte
        {"\xc3\x80 \xe2\x82\xac \xc2\xa9", "\xc3\x80 \xe2\x82\xac \xc2\xa9"}, // continuations
        {"end\xc2", "end\xc2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown);
        EXPECT_EQ(PDTerminal::visible(row.text), row.shown);
    }
}

// The stream form keeps its state between writes: a sequence cut in two is still seen.
TEST(TerminalText, TheBufferSeesSequencesSplitBetweenWrites)
{
    std::ostringstream target;
    PDTerminal::VisibleBuffer buffer(target.rdbuf());
    std::ostream out(&buffer);
    out << "x\xc2" << std::flush << "\x9b" "y\r" << "\nz\x1b";
    out.flush();
    EXPECT_EQ(target.str(), "x\xc2M-^[y\r\nz^[");
}

} // namespace
