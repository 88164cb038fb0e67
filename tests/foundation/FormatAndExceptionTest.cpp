/*
 * Checks the text side of the foundation: what PDFormat makes of format strings, what the
 * assertion macros put into a PDException, and which text a localized lookup falls back to. A free
 * function and a class method trip the macros on purpose, so that the tests can catch the
 * exception and read its name and reason.
 */
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"

#include <gtest/gtest.h>

namespace {

struct Described {
    std::string description() const { return "<described>"; }
};

TEST(PDFormat, TakesProgramTextsAsTheyStand)
{
    struct Row {
        std::string got;
        std::string want;
    };
    // %@ takes strings, numbers and objects with description(), and a null pointer gives "(null)".
    // A conversion with no argument left gives nothing, so "missing %@ and %d" with only "one"
    // ends after "and ".
    const Row rows[] = {
        {PDFormat("*** Error: %s:%d: %@", "File.cpp", 42, std::string("broken")),
         "*** Error: File.cpp:42: broken"},
        {PDFormat("%@ %@: failed to fetch from mail source %@: %@", "MailFetcher",
                  "_fetchToDestination:", nullptr, Described()),
         "MailFetcher _fetchToDestination:: failed to fetch from mail source (null): <described>"},
        {PDFormat("%.6f %.6f", 0.333338, 1.0), "0.333338 1.000000"},
        {PDFormat("%@ %.1f", "Courier", 12.0), "Courier 12.0"},
        {PDFormat("%lu messages, %u%%", 3UL, 50U), "3 messages, 50%"},
        {PDFormat("%@", 17), "17"},
        {PDFormat("%5s|%-4d|", "ab", 7), "   ab|7   |"},
        {PDFormat("missing %@ and %d", "one"), "missing one and "},
        {PDFormat("%c%c", 'O', 'K'), "OK"},
        {PDFormat("trailing %"), "trailing %"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.got, row.want);
}

void needsArgument(const char* target)
{
    // Outside a class the reason names PDFoundation where the class name would stand.
    PD_REQUIRE(target);
}

class Owner {
public:
    void check(int n) { PD_ASSERT(n > 0); }
};

TEST(PDException, AssertionTextsNameClassOperationFileAndLine)
{
    try {
        Owner().check(0);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        // Only the start is compared, as the source line after the file name moves with edits.
        EXPECT_TRUE(e.reason().starts_with("[Owner check]: assertion failed: n > 0, "
                                           "FormatAndExceptionTest.cpp:"))
            << e.reason();
    }
    try {
        needsArgument(nullptr);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_TRUE(e.reason().starts_with(
            "[PDFoundation needsArgument]: required argument not supplied: target, "))
            << e.reason();
    }
}

TEST(PDLocalizedString, EmptyDefaultGivesTheKey)
{
    EXPECT_EQ(PDLocalizedString("Re: "), "Re: ");
    EXPECT_EQ(PDLocalizedString("Jan", ""), "Jan");
    EXPECT_EQ(PDLocalizedString("QuitTitle", "Quit"), "Quit");
}

} // namespace
