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

namespace {

TEST(CommandLineTest, SettingsAreSavedReadAndRemoved)
{
    testsupport::ScratchHome home;
    EXPECT_EQ(runPellwin("settings set AdditionalBerkleyMailSources '(/var/mail/jane, /tmp/b)'").status, 0);
    EXPECT_EQ(runPellwin("settings set MailHost smtp.example.org").status, 0);
    auto got = runPellwin("settings get AdditionalBerkleyMailSources");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.output, "( /var/mail/jane, /tmp/b )\n");
    EXPECT_EQ(runPellwin("settings get MailHost").output, "smtp.example.org\n");
    EXPECT_NE(runPellwin("settings list").output.find("MailHost = smtp.example.org\n"), std::string::npos);
    EXPECT_EQ(runPellwin("settings remove MailHost").status, 0);
    EXPECT_EQ(runPellwin("settings get MailHost").output, "mailhost\n");
    EXPECT_EQ(runPellwin("settings frob").status, 2);
    EXPECT_EQ(runPellwin("settings get NoSuchKey").status, 1);
}

} // namespace
