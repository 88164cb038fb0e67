/*
 * Checks how a command line is parsed and which of two programs, the command-line one or the
 * window one, should handle it. The parser, the choice of program, the search for it and the
 * display check are called directly with tables of cases. The other tests run the built binary
 * through a shell and judge it by exit status and output: 0 for success, 2 for a command line that
 * is not understood, 1 for a command that fails. Those runs keep a ScratchHome alive throughout,
 * and the settings test relies on values lasting from one process to the next.
 */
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
    // This literal has to change together with the program's version string.
    EXPECT_NE(version.output.find("2.0.122b"), std::string::npos);
}

} // namespace

namespace {

TEST(CommandLineTest, SettingsAreSavedReadAndRemoved)
{
    testsupport::ScratchHome home;
    // Each call is a process of its own, so a value read back later must have been saved. The
    // inner quotes keep the shell from interpreting the parentheses; the list is printed back in a
    // normalised form with spaces inside them.
    EXPECT_EQ(runPellwin("settings set AdditionalBerkleyMailSources '(/var/mail/jane, /tmp/b)'").status, 0);
    EXPECT_EQ(runPellwin("settings set MailHost smtp.example.org").status, 0);
    auto got = runPellwin("settings get AdditionalBerkleyMailSources");
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.output, "( /var/mail/jane, /tmp/b )\n");
    EXPECT_EQ(runPellwin("settings get MailHost").output, "smtp.example.org\n");
    EXPECT_NE(runPellwin("settings list").output.find("MailHost = smtp.example.org\n"), std::string::npos);
    EXPECT_EQ(runPellwin("settings remove MailHost").status, 0);
    // After removal the built-in default shows again and the command succeeds. A key with neither
    // a value nor a default gives status 1, as the last line checks.
    EXPECT_EQ(runPellwin("settings get MailHost").output, "mailhost\n");
    EXPECT_EQ(runPellwin("settings frob").status, 2);
    EXPECT_EQ(runPellwin("settings get NoSuchKey").status, 1);
}

} // namespace

#include "app/WindowProgram.h"

#include <cstdlib>
#include <filesystem>
#include <map>

namespace {

TEST(WindowProgramTest, OnlyWindowCommandsGoToTheWindowProgram)
{
    struct Case {
        std::vector<std::string> args;
        bool window;
    } cases[] = {
        {{}, true},
        {{"gui"}, true},
        {{"compose", "--to", "jane@example.org"}, true},
        {{"mailto:jane@example.org"}, true},
        {{"--geometry", "x"}, true},
        {{"gui", "--help"}, false},
        {{"--version"}, false},
        {{"-h"}, false},
        {{"fetch"}, false},
        {{"show", "gui", "1"}, false},
        {{"list", "mailto:x"}, false},
        {{"frobnicate"}, false},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& arg : c.args)
            line += arg + " ";
        EXPECT_EQ(WindowProgram::needsWindow(c.args), c.window) << line;
    }
}

TEST(WindowProgramTest, IsFoundBesideTheProgramOrInItsLibexecFolder)
{
    testsupport::ScratchHome home;
    namespace fs = std::filesystem;
    fs::path bin = fs::path(home.path()) / "bin";
    fs::path libexec = fs::path(home.path()) / "libexec" / "pellwin";
    fs::create_directories(bin);
    fs::create_directories(libexec);
    // The steps build on each other: nothing there, a file without execute permission, the same
    // file made executable, then a second one in bin. The last step shows that the folder of the
    // program wins over libexec.
    EXPECT_FALSE(WindowProgram::locate(bin.string()));

    testsupport::writeFile((libexec / WindowProgram::FileName).string(), "#!/bin/sh\n");
    EXPECT_FALSE(WindowProgram::locate(bin.string())) << "not executable";
    fs::permissions(libexec / WindowProgram::FileName, fs::perms::owner_all);
    // The paths are compared as strings, so locate() must return the libexec path without a
    // leftover ".." in it.
    EXPECT_EQ(WindowProgram::locate(bin.string()), (libexec / WindowProgram::FileName).string());

    testsupport::writeFile((bin / WindowProgram::FileName).string(), "#!/bin/sh\n");
    fs::permissions(bin / WindowProgram::FileName, fs::perms::owner_all);
    EXPECT_EQ(WindowProgram::locate(bin.string()), (bin / WindowProgram::FileName).string());
}

TEST(WindowProgramTest, SaysWhenThereIsNoDisplay)
{
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> args;
        bool opens;
    } cases[] = {
        {{}, {}, false},
        {{{"QT_QPA_PLATFORM", "offscreen"}}, {}, true},
        {{}, {"-platform", "offscreen"}, true},
        {{{"QT_QPA_PLATFORM", "xcb"}}, {}, false},
        {{{"QT_QPA_PLATFORM", "wayland;offscreen"}}, {}, true},
        {{{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "wayland-1"}}, {}, true},
        {{{"WAYLAND_DISPLAY", "wayland-1"}}, {}, true},
        // A local display is tried; no server answers on display 9999 here.
        {{{"DISPLAY", ":9999"}}, {}, false},
        {{{"DISPLAY", "other.example.org:0"}}, {}, true},
        {{{"DISPLAY", "nonsense"}}, {}, false},
    };
    for (const auto& c : cases) {
        // The environment is passed in as a lookup function, so the table alone decides and the
        // variables of the session running the tests have no influence. An empty result means that
        // a window can open.
        auto reason = WindowProgram::missingDisplay(c.args, [&](const char* name) -> std::optional<std::string> {
            auto it = c.environment.find(name);
            return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
        EXPECT_EQ(!reason, c.opens) << (reason ? *reason : "opens");
        if (reason) {
            EXPECT_EQ(reason->find('\n'), std::string::npos);
        }
    }
}

TEST(WindowProgramTest, HeadlessCommandsLoadNoToolkit)
{
    testsupport::ScratchHome home;
    // LD_DEBUG=libs makes the dynamic loader log each library it initialises to standard error.
    // The assignment stands directly before the program, so grep is not traced.
    const std::string pellwin = "LD_DEBUG=libs " + testsupport::shellQuote(PELLWIN_BINARY) + " ";
    // The loader's log must be there for the check below to mean anything.
    EXPECT_NE(testsupport::runCommand(pellwin + "--version").output.find("calling init"), std::string::npos);
    for (const char* command : {"--version", "--help", "settings list", "mailboxes", "list Active", "show Active 1",
                                "hosts list", "fetch -MailDirectory \"$HOME/spool\" -AdditionalBerkleyMailSources '()'",
                                "send --to nobody@localhost -MailHost 127.0.0.1 -SMTPPort 1 </dev/null"}) {
        // The order of the redirections matters: standard error goes into the pipe first, and then
        // standard output is discarded. The other way round both would be discarded and the check
        // would pass whatever was loaded. The status is not tested, since grep returns 1 when
        // nothing matches, which is the wanted result.
        auto run = testsupport::runCommand(pellwin + command + " 2>&1 >/dev/null | grep -i 'calling init:.*libQt'");
        EXPECT_EQ(run.output, "") << command;
    }
}

TEST(WindowProgramTest, WindowCommandsSayInOneLineThatThereIsNoDisplay)
{
    if (!WindowProgram::locate(std::filesystem::path(PELLWIN_BINARY).parent_path().string()))
        GTEST_SKIP() << "built without the window program";
    testsupport::ScratchHome home;
    for (const char* line : {"", "gui", "-MailHost localhost"}) {
        // The variables are removed, not emptied, so that the desktop of whoever runs the tests
        // cannot supply a display.
        auto run = testsupport::runCommand("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u XDG_RUNTIME_DIR " +
                                           testsupport::shellQuote(PELLWIN_BINARY) + " " + line);
        EXPECT_EQ(run.status, 1) << line;
        EXPECT_NE(run.output.find("no display"), std::string::npos) << line << ": " << run.output;
        // The first line feed must be the last character, so there is exactly one line. Empty
        // output would pass this comparison, as both sides would then be npos; the check above
        // rules that out.
        EXPECT_EQ(run.output.find('\n'), run.output.size() - 1) << run.output;
    }
}

// Filter plug-ins are linked against neither program: both export the engine's symbols.
TEST(WindowProgramTest, BothProgramsExportTheEngineForPlugIns)
{
    std::string gui = (std::filesystem::path(PELLWIN_BINARY).parent_path() / WindowProgram::FileName).string();
    for (const std::string& program : {std::string(PELLWIN_BINARY), gui}) {
        // A build without the window program checks only the first one.
        if (!std::filesystem::exists(program))
            continue;
        // nm lists only dynamic symbols the program itself defines, which are those a plug-in can
        // bind to. The status is that of grep, which is 1 when the count is 0.
        auto symbols = testsupport::runCommand("nm -D --defined-only " + testsupport::shellQuote(program) +
                                               " | grep -c FilterController");
        EXPECT_EQ(symbols.status, 0) << program;
        EXPECT_GT(std::atoi(symbols.output.c_str()), 0) << program;
    }
}

// A window program that is a link to pellwin itself is refused instead of started forever.
TEST(WindowProgramTest, ALinkToItselfIsNotTheWindowProgram)
{
    testsupport::ScratchHome home;
    namespace fs = std::filesystem;
    fs::path bin = fs::path(home.path()) / "bin";
    fs::create_directories(bin);
    std::error_code ec;
    // Hard links cannot cross file systems, so a copy is made when the scratch folder lies on
    // another one.
    fs::create_hard_link(PELLWIN_BINARY, bin / "pellwin", ec);
    if (ec)
        fs::copy_file(PELLWIN_BINARY, bin / "pellwin");
    fs::create_symlink("pellwin", bin / WindowProgram::FileName);
    // If the program kept starting itself, timeout would stop it after ten seconds with status
    // 124, so status 1 shows that it refused on its own.
    auto run = testsupport::runCommand("timeout 10 " + testsupport::shellQuote((bin / "pellwin").string()) + " gui");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("is this program, not the window program"), std::string::npos) << run.output;
}

} // namespace
