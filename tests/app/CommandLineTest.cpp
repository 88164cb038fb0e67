#include "app/CommandLine.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>


namespace {

TEST(CommandLineTest, ParsesCommandsOptionsAndOperands)
{
    struct Case {
        std::vector<std::string> args;
        std::string command;
        bool quiet;
        std::string error;
    } cases[] = {
        {{}, "gui", false, ""},
        {{"fetch"}, "fetch", false, ""},
        {{"fetch", "--quiet"}, "fetch", true, ""},
        {{"--help"}, "gui", false, ""},
        {{"fetch", "--loud"}, "fetch", false, "unknown option --loud for \"fetch\""},
        {{"fetch", "extra"}, "fetch", false, "wrong number of arguments for \"fetch\""},
        {{"frobnicate"}, "frobnicate", false, "unknown command \"frobnicate\""},
        {{"fetch", "--quiet=yes"}, "fetch", false, "unknown option --quiet=yes for \"fetch\""},
    };
    for (const auto& c : cases) {
        auto line = CommandLine::parse(c.args);
        EXPECT_EQ(line.command, c.command);
        EXPECT_EQ(line.has("--quiet"), c.quiet);
        EXPECT_EQ(line.error, c.error);
    }
    EXPECT_TRUE(CommandLine::parse({"help"}).error.empty());
}

using testsupport::runPellwin;

TEST(CommandLineTest, TheProgramReportsThroughItsExitStatus)
{
    testsupport::ScratchHome home;
    auto help = runPellwin("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("fetch"), std::string::npos);

    auto wrong = runPellwin("frobnicate");
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.output.find("unknown command"), std::string::npos);

    auto version = runPellwin("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.output.find("2.0.122b"), std::string::npos);
}

} // namespace
