// The first mail end to end: another program delivers into a spool under the dot-lock
// convention, "pellwin fetch" drains it into the Active mailbox, and a reader that is not
// ours sees the same messages.
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::runCommand;
using testsupport::runPellwin;
using testsupport::shellQuote;

class SpoolFetchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        spool = home.path() + "/spool/jane";
        std::filesystem::create_directories(home.path() + "/spool");
        active = home.path() + "/Mailboxes/Active.mbox/mbox";
    }

    // Delivers one message into the spool with procmail, which takes the spool's locks.
    void deliver(const std::string& subject, const std::string& body)
    {
        std::string message = "From sender@example.org Thu Dec 31 10:00:00 2026\n"
                              "From: Sender <sender@example.org>\nTo: jane@example.org\n"
                              "Subject: " + subject + "\n\n" + body;
        testsupport::writeFile(home.path() + "/incoming", message);
        auto run = runCommand("formail -s procmail -m DEFAULT=" + shellQuote(spool) + " /dev/null < " +
                              shellQuote(home.path() + "/incoming"));
        ASSERT_EQ(run.status, 0) << run.output;
    }

    testsupport::CommandResult fetch(const std::string& extra = "")
    {
        return runPellwin("fetch -AdditionalBerkleyMailSources " + shellQuote("(" + spool + ")") + " " + extra);
    }

    // Count and bodies of the Active mailbox as Python's mailbox module reads them.
    std::string readActive()
    {
        auto run = runCommand("/usr/bin/python3 -c " +
                              shellQuote("import mailbox, sys\n"
                                         "box = mailbox.mbox(sys.argv[1])\n"
                                         "print(len(box))\n"
                                         "for m in box: print(m['Subject'] + ':' + m.get_payload(), end='')\n") +
                              " " + shellQuote(active));
        EXPECT_EQ(run.status, 0) << run.output;
        return run.output;
    }

    testsupport::ScratchHome home;
    std::string spool;
    std::string active;
};

TEST_F(SpoolFetchTest, DrainsWhatProcmailDeliveredIntoActive)
{
    deliver("first", "one\n");
    deliver("second", "two\nFrom inside a body, escaped by procmail\n");
    deliver("third", "three\n");

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 3 messages from 1 source into Active"), std::string::npos) << run.output;
    EXPECT_EQ(std::filesystem::file_size(spool), 0u);
    EXPECT_EQ(readActive(), "3\nfirst:one\nsecond:two\n>From inside a body, escaped by procmail\nthird:three\n");

    // Nothing waiting: a second fetch appends nothing and says so.
    run = fetch();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 0 messages"), std::string::npos) << run.output;
    deliver("fourth", "four\n");
    run = fetch("--quiet");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(readActive().substr(0, 2), "4\n");
}

TEST_F(SpoolFetchTest, ASpoolLockedFromOutsideIsLeftAloneUntilReleased)
{
    deliver("waiting", "held back\n");
    auto lock = runCommand("dotlockfile -l -r 0 " + shellQuote(spool + ".lock"));
    ASSERT_EQ(lock.status, 0) << lock.output;

    auto run = fetch("-LockFileRetries 2 -LockFileTimeout 10000");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 0 messages"), std::string::npos) << run.output;
    EXPECT_GT(std::filesystem::file_size(spool), 0u);

    ASSERT_EQ(runCommand("dotlockfile -u " + shellQuote(spool + ".lock")).status, 0);
    run = fetch();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 1 message from"), std::string::npos) << run.output;
    EXPECT_EQ(readActive(), "1\nwaiting:held back\n");
}

TEST_F(SpoolFetchTest, BadSettingsGiveAClearErrorAndLoseNoMail)
{
    deliver("kept", "safe\n");
    // A source list of the wrong type is reported and nothing is drained.
    auto run = runPellwin("fetch -AdditionalBerkleyMailSources " + shellQuote("{ a = b; }"));
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("AdditionalBerkleyMailSources"), std::string::npos) << run.output;
    EXPECT_GT(std::filesystem::file_size(spool), 0u);

    // A mailboxes directory that cannot be created fails the command with the reason.
    testsupport::writeFile(home.path() + "/plainfile", "");
    run = fetch("-MailboxesDirectory " + shellQuote(home.path() + "/plainfile/Mailboxes"));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("Active"), std::string::npos) << run.output;
    EXPECT_GT(std::filesystem::file_size(spool), 0u);
}

} // namespace
