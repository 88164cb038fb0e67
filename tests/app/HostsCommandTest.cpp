/*
 * Runs the command that adds, lists, enables, disables and removes mail accounts, first in this
 * process with string streams for input and output, then through the built program. Each run
 * yields an exit status, the normal output and the error text. What one run leaves for the next is
 * the hosts file, and the tests read it back through a new loader, so they check what was saved
 * and not what the first loader holds in memory. Refused commands are checked for their message as
 * well as for leaving the file alone.
 */
#include "app/HostsCommand.h"

#include "app/CommandLine.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "protocols/HostLoader.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <sys/wait.h>

namespace {

using Options = std::map<std::string, std::vector<std::string>>;

struct Result {
    // This is -1 when the program could not be started or did not exit normally; a run in this
    // process gives the command's own return value.
    int status;
    std::string out;
    std::string err;
};

class HostsCommandTest : public ::testing::Test {
protected:
    void SetUp() override { PDThread::recordMainThread(); }

    // The first operand is the command word. Options map each name to its values, and a flag that
    // takes none is given as an empty string. Streams are new for each call, so input left unread
    // by one run does not reach the next.
    Result run(const std::vector<std::string>& operands, const Options& options = {},
               const std::string& input = "")
    {
        std::istringstream in(input);
        std::ostringstream out, err;
        HostsCommandContext context{loader, in, out, err};
        int status = runHostsCommand(operands, options, context);
        return {status, out.str(), err.str()};
    }

    // The three account options are set last and replace the same keys in extra. A test that needs
    // another protocol therefore has to call run() itself.
    Result add(const std::string& user, const std::string& host, Options extra = {},
               const std::string& input = "secret\n")
    {
        extra["--protocol"] = {"pop3"};
        extra["--host"] = {host};
        extra["--user"] = {user};
        return run({"add"}, extra, input);
    }

    HostList saved()
    {
        // A failed load also ends up as an empty list here, so an empty result does not prove that
        // there is no file. Tests that need to know that ask for the file directly.
        HostLoader reader(loader.path());
        return reader.loadHosts().value_or(HostList{});
    }

    testsupport::ScratchHome home;
    // Must stay below home: members are built in the order they are declared, and this path is
    // taken from home.
    HostLoader loader{home.path() + "/data/PellwinRemoteHosts"};
};

TEST_F(HostsCommandTest, AddTakesEveryOptionAndThePasswordFromInput)
{
    // The password is the first input line without its line ending: "pass word\r\n" loses both the
    // carriage return and the newline but keeps the inner space, and the second line is ignored.
    Result r = run({"add"},
                   {{"--protocol", {"POP3"}}, {"--host", {"pop.example.org"}}, {"--user", {"jane"}},
                    {"--apop", {""}}, {"--retrieve-all", {""}}, {"--delete", {""}}, {"--disabled", {""}}},
                   "pass word\r\nnext line\n");
    ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
    EXPECT_EQ(r.out, "Added 1: jane@pop.example.org (POP3)\n");
    HostList hosts = saved();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->password(), "pass word");
    EXPECT_TRUE(hosts[0]->usesAPOP());
    EXPECT_TRUE(hosts[0]->retrieveAll());
    EXPECT_TRUE(hosts[0]->deleteAfterReceipt());
    EXPECT_FALSE(hosts[0]->enabled());

    // The opposite settings: --keep turns deletion off, and an account is enabled unless
    // --disabled is given. The protocol is lower case here and upper case above; both are taken.
    ASSERT_EQ(add("joe", "imap.example.org", {{"--keep", {""}}}).status, PellwinExitSuccess);
    hosts = saved();
    ASSERT_EQ(hosts.size(), 2u);
    EXPECT_FALSE(hosts[1]->deleteAfterReceipt());
    EXPECT_TRUE(hosts[1]->enabled());
}

TEST_F(HostsCommandTest, PasswordFileGivesItsFirstLine)
{
    std::string file = home.path() + "/password";
    testsupport::writeFile(file, "from-file\nignored\n");
    // Both a file and input are offered, and the file wins.
    Result r = add("jane", "pop.example.org", {{"--password-file", {file}}}, "from-input\n");
    ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
    EXPECT_EQ(saved()[0]->password(), "from-file");

    // An unreadable password file is an error. The command does not turn to the input, where a
    // password is waiting, and the list keeps its one account.
    r = add("joe", "pop.example.org", {{"--password-file", {home.path() + "/missing"}}});
    EXPECT_EQ(r.status, PellwinExitFailure);
    EXPECT_NE(r.err.find("cannot read the password file"), std::string::npos);
    EXPECT_EQ(saved().size(), 1u);
}

TEST_F(HostsCommandTest, EmptyPasswordIsTakenWithAWarning)
{
    // The input ends before any line. That counts as an empty password, which is saved with a
    // warning and not refused.
    Result r = add("jane", "pop.example.org", {}, "");
    ASSERT_EQ(r.status, PellwinExitSuccess);
    EXPECT_NE(r.err.find("You have not entered a password"), std::string::npos);
    EXPECT_EQ(saved()[0]->password(), "");
}

TEST_F(HostsCommandTest, AddRefusesWhatCannotBeUsed)
{
    struct Case {
        const char* name;
        Options options;
        int status;
        const char* message;
    };
    const Options base{{"--protocol", {"POP3"}}, {"--host", {"pop.example.org"}}, {"--user", {"jane"}}};
    // Copies the valid options and replaces or adds the given ones, so a case differs from a
    // working command just where its name says.
    auto with = [&base](Options changes) {
        Options options = base;
        for (auto& [key, values] : changes)
            options[key] = values;
        return options;
    };
    // These are errors in how the command was called, so each gives the usage status. Ports must
    // be whole numbers from 1 to 65535, which rules out 70000, 0 and "99x". A line break in a user
    // name would end the protocol's command line early. A password cannot be given as an option,
    // only through the input or a file.
    const Case cases[] = {
        {"no host", {{"--protocol", {"POP3"}}, {"--user", {"jane"}}}, PellwinExitUsage, "needs --host"},
        {"unknown protocol", with({{"--protocol", {"SMTP"}}}), PellwinExitUsage, "unknown protocol"},
        {"APOP off POP3", with({{"--protocol", {"IMAP4"}}, {"--apop", {""}}}), PellwinExitUsage, "POP3 accounts only"},
        {"port too big", with({{"--port", {"70000"}}}), PellwinExitUsage, "--port \"70000\" is not a port number"},
        {"port zero", with({{"--port", {"0"}}}), PellwinExitUsage, "--port \"0\" is not a port number"},
        {"port not a number", with({{"--port", {"99x"}}}), PellwinExitUsage, "--port \"99x\""},
        {"unknown security", with({{"--security", {"ssl"}}}), PellwinExitUsage,
         "--security \"ssl\" is not one of tls, starttls, none"},
        {"security without value", with({{"--security", {""}}}), PellwinExitUsage, "--security \"\""},
        {"keep and delete", with({{"--keep", {""}}, {"--delete", {""}}}), PellwinExitUsage, "exclude each other"},
        {"space in host", with({{"--host", {"pop example.org"}}}), PellwinExitUsage, "space or a control"},
        {"line break in user", with({{"--user", {"jane\r\nDELE 1"}}}), PellwinExitUsage, "line break"},
        {"password option", with({{"--password", {"secret"}}}), PellwinExitUsage, "does not go with"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = run({"add"}, c.options, "secret\n");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    // One check after the loop is enough: if any of the cases had saved an account, the file would
    // still be there.
    EXPECT_FALSE(PDSystem::fileExists(loader.path()));
}

TEST_F(HostsCommandTest, PasswordWithANulIsRefusedAndNothingSaved)
{
    // The length is given because a string built from the bare literal would stop at the NUL and
    // hold just "sec". The 8 counts the NUL and the newline.
    Result r = add("jane", "pop.example.org", {}, std::string("sec\0ret\n", 8));
    EXPECT_EQ(r.status, PellwinExitFailure);
    EXPECT_NE(r.err.find("line break or a NUL"), std::string::npos);
    EXPECT_FALSE(PDSystem::fileExists(loader.path()));
}

TEST_F(HostsCommandTest, SameAccountTwiceIsRefused)
{
    ASSERT_EQ(add("jane", "pop.example.org").status, PellwinExitSuccess);
    // Host names are compared without regard to case, so this is the same account as the first
    // one.
    Result r = add("jane", "POP.example.org");
    EXPECT_EQ(r.status, PellwinExitFailure);
    EXPECT_NE(r.err.find("already"), std::string::npos);
    EXPECT_EQ(saved().size(), 1u);
}

TEST_F(HostsCommandTest, SecurityAndPortAreKeptInTheAccountAcrossALoad)
{
    // A userPort of 0 means that none was chosen, and the list then shows the standard port for
    // the protocol and security: 995 for POP3 over TLS, 143 for IMAP with STARTTLS. With no
    // --security the account gets TLS. The option's value is taken in any letter case.
    struct Case {
        const char* protocol;
        const char* security; // nothing: not given
        const char* port;
        PDConnectionSecurity stored;
        int32_t userPort;
        const char* listed;
    };
    const Case cases[] = {
        {"POP3", nullptr, nullptr, PDConnectionSecurity::TLS, 0, "TLS\t995 (standard)"},
        {"IMAP4", "starttls", nullptr, PDConnectionSecurity::STARTTLS, 0, "STARTTLS\t143 (standard)"},
        {"IMAP2", "Tls", "1993", PDConnectionSecurity::TLS, 1993, "TLS\t1993"},
        {"POP3", "NONE", "2110", PDConnectionSecurity::None, 2110, "None\t2110"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + (c.security ? c.security : "-"));
        // A user name of its own for each case keeps the accounts from counting as duplicates. The
        // same number is the ID expected in the list, because new accounts go to the end.
        std::string user = "user" + std::to_string(++n);
        Options options{{"--protocol", {c.protocol}}, {"--host", {"localhost"}}, {"--user", {user}}};
        if (c.security)
            options["--security"] = {c.security};
        if (c.port)
            options["--port"] = {c.port};
        Result r = run({"add"}, options, "secret\n");
        ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
        EXPECT_EQ(r.err.find("port is saved"), std::string::npos);

        HostObjectPtr host = saved().back();
        EXPECT_EQ(host->security(), c.stored);
        EXPECT_EQ(host->userPort(), c.userPort);
        EXPECT_EQ(host->port(), 0); // the archived port is not the account's
        // A list line has seven columns separated by tabs: ID, protocol, user@host, security,
        // port, state and flags, with "-" when there are no flags.
        std::string line = std::to_string(n) + "\t" + c.protocol + "\t" + user + "@localhost\t" + c.listed +
                           "\tenabled\t-\n";
        EXPECT_NE(run({"list"}).out.find(line), std::string::npos) << run({"list"}).out;
    }

    // An archived port in the file is reset at load; the account's own port stays.
    HostList hosts = saved();
    // setPort changes the archived port, which is a separate value from userPort. The 4000 goes
    // into the save but reads back as 0, and the list still shows 995 for this account. The third
    // account keeps its chosen 1993.
    hosts[0]->setPort(4000);
    ASSERT_TRUE(loader.saveHosts(hosts));
    HostObjectPtr reread = saved()[0];
    EXPECT_EQ(reread->port(), 0);
    EXPECT_EQ(reread->userPort(), 0);
    EXPECT_EQ(saved()[2]->userPort(), 1993);
    EXPECT_NE(run({"list"}).out.find("1\tPOP3\tuser1@localhost\tTLS\t995 (standard)\t"), std::string::npos);
}

TEST_F(HostsCommandTest, NoSecurityForARemoteHostIsTakenWithAWarning)
{
    // The account is saved although its password will not be sent over such a connection, so the
    // user learns of it from the warning.
    Result r = add("jane", "pop.example.org", {{"--security", {"none"}}});
    ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
    EXPECT_NE(r.err.find("warning: the password will not be sent to pop.example.org over an unencrypted connection"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(saved()[0]->security(), PDConnectionSecurity::None);

    // These three names mean this machine itself, so an unencrypted connection gives no warning.
    // The user can stay the same because the host differs each time.
    for (const char* local : {"localhost", "127.0.0.1", "::1"}) {
        SCOPED_TRACE(local);
        r = add("jane", local, {{"--security", {"none"}}});
        ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
        EXPECT_EQ(r.err, "");
    }
    // STARTTLS encrypts the connection, so there is no warning for a remote host either.
    r = add("joe", "pop.example.org", {{"--security", {"starttls"}}});
    EXPECT_EQ(r.err, "");
}

TEST_F(HostsCommandTest, ListShowsEveryAccountButNoPassword)
{
    // Both passwords contain "hunter", so a single search further down finds either of them in the
    // output or the errors.
    ASSERT_EQ(add("jane", "pop.example.org", {{"--apop", {""}}, {"--delete", {""}}}, "hunter2\n").status, 0);
    Options imap{{"--protocol", {"IMAP4"}}, {"--host", {"imap.example.org"}}, {"--user", {"joe"}},
                 {"--disabled", {""}}};
    ASSERT_EQ(run({"add"}, imap, "hunter3\n").status, 0);
    Result r = run({"list"});
    ASSERT_EQ(r.status, PellwinExitSuccess);
    // The whole output is compared, so the order of the flags counts: "delete,apop" comes out that
    // way although --apop was given first.
    EXPECT_EQ(r.out, "1\tPOP3\tjane@pop.example.org\tTLS\t995 (standard)\tenabled\tdelete,apop\n"
                     "2\tIMAP4\tjoe@imap.example.org\tTLS\t993 (standard)\tdisabled\t-\n");
    EXPECT_EQ(r.out.find("hunter"), std::string::npos);
    EXPECT_EQ(r.err.find("hunter"), std::string::npos);

    // The list command takes neither options nor further operands; both are usage errors.
    EXPECT_EQ(run({"list"}, {{"--host", {"x"}}}).status, PellwinExitUsage);
    EXPECT_EQ(run({"list", "extra"}).status, PellwinExitUsage);
}

TEST_F(HostsCommandTest, EmptyListPrintsNothing)
{
    // With no hosts file yet, listing succeeds with empty output and does not create the file.
    Result r = run({"list"});
    EXPECT_EQ(r.status, PellwinExitSuccess);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(PDSystem::fileExists(loader.path()));
}

TEST_F(HostsCommandTest, RemoveAndEnableFindHostsByIDOrUserAtHost)
{
    ASSERT_EQ(add("jane", "pop.example.org").status, 0);
    ASSERT_EQ(add("joe@work", "pop.example.org").status, 0);
    ASSERT_EQ(add("ann", "pop.example.org").status, 0);

    // The user name itself contains an "@", so the operand is split at the last one: user
    // "joe@work", host "POP.EXAMPLE.ORG". The host matches in any case, and the reply shows it as
    // it was saved.
    Result r = run({"disable", "joe@work@POP.EXAMPLE.ORG"});
    ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
    EXPECT_EQ(r.out, "Disabled 2: joe@work@pop.example.org (POP3)\n");
    EXPECT_FALSE(saved()[1]->enabled());
    ASSERT_EQ(run({"enable", "2"}).status, PellwinExitSuccess);
    EXPECT_TRUE(saved()[1]->enabled());

    r = run({"remove", "1"});
    ASSERT_EQ(r.status, PellwinExitSuccess);
    EXPECT_EQ(r.out, "Removed 1: jane@pop.example.org (POP3)\n");
    // Naming the account by user and host keeps this step from depending on the ID it has once the
    // first account is gone.
    ASSERT_EQ(run({"remove", "ann@pop.example.org"}).status, PellwinExitSuccess);
    HostList hosts = saved();
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->username(), "joe@work");
}

TEST_F(HostsCommandTest, UnknownOrAmbiguousHostsChangeNothing)
{
    ASSERT_EQ(add("jane", "pop.example.org").status, 0);
    Options imap{{"--protocol", {"IMAP4"}}, {"--host", {"pop.example.org"}}, {"--user", {"jane"}}};
    ASSERT_EQ(run({"add"}, imap, "x\n").status, 0);
    // The file is kept as text and compared at the end, which would show any change and not just a
    // different number of accounts.
    std::string before = testsupport::readFile(loader.path());

    struct Case {
        std::vector<std::string> operands;
        int status;
        const char* message;
    };
    // An operand of the right form that finds no single account gives the failure status; a
    // malformed command gives the usage status. With two accounts, 0 and 3 lie just outside the
    // valid IDs. The long number does not fit a 64-bit integer and must be reported as unknown,
    // not wrapped round to a valid ID. "rename" with an operand is refused for the operand before
    // its name is looked at, hence the two different messages.
    const Case cases[] = {
        {{"remove", "0"}, PellwinExitFailure, "no host with the ID 0"},
        {{"remove", "3"}, PellwinExitFailure, "no host with the ID 3"},
        {{"remove", "99999999999999999999999"}, PellwinExitFailure, "no host with the ID"},
        {{"disable", "bob@pop.example.org"}, PellwinExitFailure, "there is no host bob@"},
        {{"remove", "jane@pop.example.org"}, PellwinExitFailure, "IDs 1, 2"},
        {{"enable", "jane"}, PellwinExitUsage, "neither an ID nor user@host"},
        {{"remove"}, PellwinExitUsage, "takes one ID"},
        {{"rename", "1"}, PellwinExitUsage, "takes no arguments"},
        {{"rename"}, PellwinExitUsage, "unknown hosts command"},
        {{}, PellwinExitUsage, "needs one of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Result r = run(c.operands);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(testsupport::readFile(loader.path()), before);
}

TEST_F(HostsCommandTest, DamagedFileIsNotWrittenOver)
{
    ErrorHandler::mainHandler().setPresenter(nullptr);
    PDSystem::createDirectories(home.path() + "/data", 0700);
    // The list is opened and never closed, so the file cannot be parsed.
    testsupport::writeFile(loader.path(), "{ Version = 1; Hosts = ( broken");
    Result r = add("jane", "pop.example.org");
    EXPECT_EQ(r.status, PellwinExitFailure);
    EXPECT_NE(r.err.find("could not be read; nothing was changed"), std::string::npos);
    // The unreadable file has been moved aside under the name ending in ".damaged", and no new one
    // took its place. Had the command gone on, it would have saved a list holding the new account
    // alone.
    EXPECT_FALSE(PDSystem::fileExists(loader.path()));
    EXPECT_TRUE(PDSystem::fileExists(loader.path() + ".damaged"));
}

// The program itself, once the command is part of it.
std::string shellQuote(const std::string& text)
{
    // Within single quotes the shell takes everything literally except the quote itself. Each one
    // is therefore written as a closing quote, an escaped quote and an opening quote: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

Result runProgram(const std::string& arguments, const std::string& input)
{
    // popen connects one direction only, here the program's output. Input and error text therefore
    // go through files, which each call writes anew.
    std::string errFile = PDSystem::temporaryDirectory() + "/hosts-command.err";
    std::string inFile = PDSystem::temporaryDirectory() + "/hosts-command.in";
    testsupport::writeFile(inFile, input);
    // The paths are quoted but the arguments are not, so the shell splits them into words. An
    // argument with a space or a shell character has to be quoted by the caller.
    std::string command = shellQuote(PELLWIN_BINARY) + " " + arguments + " <" + shellQuote(inFile) + " 2>" +
                          shellQuote(errFile);
    Result result{-1, "", ""};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    // The output is read to its end before pclose; otherwise a program with much to print could
    // block on a full pipe or fail to write.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = ::pclose(pipe);
    // pclose returns a wait status and not the exit code, so the code has to be taken out of it,
    // and only after a normal exit.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.err = testsupport::readFile(errFile);
    return result;
}

TEST_F(HostsCommandTest, ProgramKeepsTheAccountsInTheUsersHostsFile)
{
    Result probe = runProgram("hosts list", "");
    // Skips when the program does not know the command. Any other error still fails at the next
    // check, and the same run serves as the test of an empty list.
    if (probe.err.find("unknown command") != std::string::npos)
        GTEST_SKIP() << "this build of the program has no hosts command";
    ASSERT_EQ(probe.status, PellwinExitSuccess) << probe.err;
    EXPECT_EQ(probe.out, "");

    Result r = runProgram("hosts add --protocol IMAP4 --host imap.example.org --user jane --retrieve-all",
                          "top-secret\n");
    ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
    EXPECT_EQ(r.out, "Added 1: jane@imap.example.org (IMAP4)\n");

    // With no path given, the loader reads the user's own hosts file. Finding the account there
    // shows that the program and the loader agree on its place.
    HostLoader reader;
    std::optional<HostList> hosts = reader.loadHosts();
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ((*hosts)[0]->password(), "top-secret");
    EXPECT_TRUE((*hosts)[0]->retrieveAll());

    r = runProgram("hosts list", "");
    EXPECT_EQ(r.out, "1\tIMAP4\tjane@imap.example.org\tTLS\t993 (standard)\tenabled\tretrieve-all\n");
    EXPECT_EQ(r.out.find("top-secret"), std::string::npos);

    EXPECT_EQ(runProgram("hosts disable 1", "").status, PellwinExitSuccess);
    EXPECT_EQ(runProgram("hosts list", "").out,
              "1\tIMAP4\tjane@imap.example.org\tTLS\t993 (standard)\tdisabled\tretrieve-all\n");
    // Adds a second account with a chosen port, so the list below must show 1110 without the
    // "(standard)" mark.
    r = runProgram("hosts add --protocol POP3 --host 127.0.0.1 --user joe --security STARTTLS --port 1110", "x\n");
    ASSERT_EQ(r.status, PellwinExitSuccess) << r.err;
    EXPECT_NE(runProgram("hosts list", "").out.find("\n2\tPOP3\tjoe@127.0.0.1\tSTARTTLS\t1110\tenabled\t-\n"),
              std::string::npos);
    EXPECT_EQ(runProgram("hosts remove 2", "").status, PellwinExitSuccess);
    EXPECT_EQ(runProgram("hosts remove jane@imap.example.org", "").status, PellwinExitSuccess);
    EXPECT_EQ(runProgram("hosts list", "").out, "");
    // No account is left, so ID 1 is no longer valid.
    EXPECT_EQ(runProgram("hosts remove 1", "").status, PellwinExitFailure);
}

} // namespace
