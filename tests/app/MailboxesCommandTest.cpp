// "pellwin mailboxes" and "pellwin copy" over local mailboxes and accounts, without a
// server: the names printed, the argument checks and copies between local mailboxes.
#include "app/CommandLine.h"
#include "app/MailboxesCommand.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostLoader.h"
#include "storage/Mailbox.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Two messages in mbox form, each opened by its own "From " line. They differ in sender, subject
// and body, so a test can tell which one was copied and where it landed.
const std::string kTwoMessages = "From x Mon Jan  1 00:00:00 2024\nFrom: amy@x\nSubject: first\n\none\n\n"
                                 "From x Mon Jan  1 00:00:00 2024\nFrom: bo@x\nSubject: second\n\ntwo\n";

class MailboxesCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        // local() builds its paths from this member, so it is assigned before the two mailboxes
        // are written.
        mailboxes = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(mailboxes);
        local("Work/Notes", kTwoMessages);
        local("Empty", "");
    }
    // The mailbox path is set statically and outlives the fixture; replacing it keeps a later test
    // from inheriting this scratch directory.
    void TearDown() override { Mailbox::setMailboxPath(""); }

    // A mailbox is a directory ending in .mbox with a file mbox inside, and a slash in the name
    // makes a nested folder: "Work/Notes" becomes Work/Notes.mbox/mbox, with Work created on the
    // way.
    std::string local(const std::string& name, const std::string& contents)
    {
        std::string path = mailboxes + "/" + name + ".mbox/mbox";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeFile(path, contents);
        return path;
    }

    // ASSERT_TRUE returns only from this helper, so after a failed save the calling test still
    // runs on, with the failure recorded.
    void saveHosts(const HostList& hosts)
    {
        HostLoader loader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
        ASSERT_TRUE(loader.saveHosts(hosts));
    }

    // Parses the arguments before running the command and turns a parse error into text on err
    // plus the usage status, so a test reads both kinds of refusal alike. The streams are emptied
    // first because one test calls this in a loop.
    int copy(const std::vector<std::string>& args)
    {
        out.str("");
        err.str("");
        CommandLine line = CommandLine::parse(args);
        if (!line.error.empty()) {
            err << line.error;
            return PellwinExitUsage;
        }
        return runCopyCommand(line.operands, line.options, out, err);
    }

    testsupport::ScratchHome home;
    std::string mailboxes;
    std::ostringstream out, err;
};

TEST_F(MailboxesCommandTest, EveryMailboxIsNamedAsTheCommandsTakeIt)
{
    auto pop = std::make_shared<HostObject>();
    pop->setUsername("bob");
    pop->setHost("pop.example.org");
    pop->setProtocol("POP3");
    auto imap = std::make_shared<HostObject>();
    imap->setUsername("alice");
    imap->setHost("127.0.0.1");
    imap->setProtocol("IMAP4");
    imap->setEnabled(false); // the folder is listed only when asked; a disabled account is shown too
    saveHosts({pop, imap});

    std::ostringstream listed, problems;
    // No server answers on the account's port: its folder is not listed, the rest is.
    PDUserDefaults::setArguments({"-IMAP4", std::to_string(testsupport::freeLocalPort())});
    EXPECT_EQ(runMailboxesCommand(listed, problems), PellwinExitFailure);
    // The arguments are set statically too, so the port is taken back before another test can see
    // it.
    PDUserDefaults::setArguments({});
    // The saved order does not decide the listing: pop was saved first, yet bob comes last.
    EXPECT_EQ(listed.str(), "Empty\nWork/Notes\nalice@127.0.0.1 - INBOX\nbob@pop.example.org\n");
    EXPECT_NE(problems.str().find("pellwin: mailboxes: alice@127.0.0.1: "), std::string::npos) << problems.str();
}

TEST_F(MailboxesCommandTest, CopyChecksItsArgumentsFirst)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {"no destination", {"copy", "Work/Notes", "1"}, PellwinExitUsage, "--to MAILBOX"},
        {"no number", {"copy", "Work/Notes", "--to", "Empty"}, PellwinExitUsage, "wrong number of arguments"},
        {"not a number", {"copy", "Work/Notes", "1", "x2", "--to", "Empty"}, PellwinExitUsage, "\"x2\" is not a message number"},
        {"number zero", {"copy", "Work/Notes", "0", "--to", "Empty"}, PellwinExitUsage, "\"0\" is not a message number"},
        {"no source", {"copy", "Gone", "1", "--to", "Empty"}, PellwinExitFailure, "no mailbox \"Gone\""},
        {"no such message", {"copy", "Work/Notes", "1", "3", "--to", "Empty"}, PellwinExitFailure,
         "holds 2 messages, no message 3"},
        {"no destination mailbox", {"copy", "Work/Notes", "1", "--to", "Elsewhere"}, PellwinExitFailure,
         "no mailbox \"Elsewhere\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(copy(c.args), c.status);
        EXPECT_NE(err.str().find(c.message), std::string::npos) << err.str();
        EXPECT_TRUE(out.str().empty());
    }
    // Checked after the loop, so it covers each refused copy, including the one asking for
    // messages 1 and 3: message 1 exists but is not copied when 3 does not.
    EXPECT_EQ(readFile(mailboxes + "/Empty.mbox/mbox"), "");
    EXPECT_FALSE(std::filesystem::exists(mailboxes + "/Elsewhere.mbox"));
}

TEST_F(MailboxesCommandTest, CopyAppendsInTheOrderGivenAndLeavesTheSource)
{
    ASSERT_EQ(copy({"copy", "Work/Notes", "2", "1", "--to", "Empty"}), PellwinExitSuccess) << err.str();
    EXPECT_EQ(out.str(), "Copied 2 messages from Work/Notes to Empty\n");
    std::string copied = readFile(mailboxes + "/Empty.mbox/mbox");
    auto second = copied.find("Subject: second\n\ntwo\n");
    auto first = copied.find("Subject: first\n\none\n");
    // npos is the largest value of its type, so without these checks a missing first message would
    // still pass the comparison below.
    ASSERT_NE(second, std::string::npos) << copied;
    ASSERT_NE(first, std::string::npos) << copied;
    EXPECT_LT(second, first);
    EXPECT_EQ(readFile(mailboxes + "/Work/Notes.mbox/mbox"), kTwoMessages);
}

} // namespace
