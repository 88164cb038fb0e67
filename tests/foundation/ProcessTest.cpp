// Outside programs run without a shell: arguments arrive as given, the exit status and
// standard error are kept, and output to a file stops at its limit.
#include "foundation/PDProcess.h"

#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(ProcessTest, ArgumentsReachTheProgramUntouched)
{
    // A shell would split "a b", expand the variable, run x and replace the star with file names.
    // echo joins its arguments with single spaces, so the output shows each one unchanged.
    auto result = PDProcess::run("/bin/echo", {"a b", "$HOME;", "`x`", "*"});
    ASSERT_TRUE(result.succeeded()) << result.failureDescription();
    EXPECT_EQ(result.standardOutput, "a b $HOME; `x` *\n");
}

TEST(ProcessTest, FailuresSayWhatHappened)
{
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> arguments;
        std::string description;
    };
    // Standard error follows the status without its newline. In the second case $$ is the shell's
    // own process id, so the shell kills itself. A program that cannot be started is reported
    // through the result too, not by an exception.
    const Case cases[] = {
        {"exit status and standard error", "/bin/sh", {"-c", "echo broken >&2; exit 3"}, "exit status 3: broken"},
        {"a signal", "/bin/sh", {"-c", "kill -9 $$"}, "killed by signal 9"},
        {"no such program", "/no/such/program", {}, "cannot run /no/such/program: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = PDProcess::run(c.program, c.arguments);
        EXPECT_FALSE(result.succeeded());
        EXPECT_EQ(result.failureDescription(), c.description);
    }
}

TEST(ProcessTest, RunsInTheWorkingDirectoryAndCapsFileOutput)
{
    testsupport::ScratchHome home;
    PDProcessOptions options;
    options.workingDirectory = home.path();
    options.outputPath = home.path() + "/out";
    auto result = PDProcess::run("/bin/pwd", {}, options);
    ASSERT_TRUE(result.succeeded()) << result.failureDescription();
    EXPECT_EQ(testsupport::readFile(home.path() + "/out"), home.path() + "\n");

    // An existing file is never written through.
    EXPECT_FALSE(PDProcess::run("/bin/pwd", {}, options).succeeded());

    // A new path is needed because the first file now exists and would be refused. yes never ends
    // by itself, so run() can return only by stopping it at the limit.
    options.outputPath = home.path() + "/endless";
    options.outputLimit = 100000;
    result = PDProcess::run("/usr/bin/yes", {}, options);
    EXPECT_TRUE(result.outputLimitExceeded);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LE(testsupport::readFile(options.outputPath).size(), 100000u);
}

} // namespace
