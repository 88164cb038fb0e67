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

    // A spool that stays locked fails the cycle, naming it.
    auto run = fetch("-LockFileRetries 2 -LockFileTimeout 10000");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("pellwin: fetch failed: Unable to lock " + spool + " within 2 attempts"),
              std::string::npos) << run.output;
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

// A spool that is a symbolic link is never followed: its target stays as it was.
TEST_F(SpoolFetchTest, ASpoolThatIsASymbolicLinkIsRefused)
{
    const std::string victim = home.path() + "/victim";
    const std::string text = "From x Thu Dec 31 10:00:00 2026\nSubject: not mail of ours\n\nkeep\n";
    testsupport::writeFile(victim, text);
    std::filesystem::create_symlink(victim, spool);
    auto run = fetch();
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("is a symbolic link; it was left alone"), std::string::npos) << run.output;
    EXPECT_EQ(testsupport::readFile(victim), text);
}

// Two fetches at once (a timed one in the window and one from cron) and procmail
// delivering into Active meanwhile: every message arrives once and whole.
TEST_F(SpoolFetchTest, ConcurrentWritersIntoActiveLoseNothing)
{
    constexpr int kSpooled = 3000;
    constexpr int kDelivered = 60;
    std::string text;
    for (int i = 0; i < kSpooled; ++i)
        text += "From sender@example.org Thu Dec 31 10:00:00 2026\nSubject: spool " + std::to_string(i) +
                "\n\nbody " + std::to_string(i) + "\n\n";
    testsupport::writeFile(spool, text);
    std::filesystem::create_directories(home.path() + "/Mailboxes/Active.mbox");
    std::string deliveries;
    for (int i = 0; i < kDelivered; ++i)
        deliveries += "From sender@example.org Thu Dec 31 10:00:00 2026\nSubject: direct " + std::to_string(i) +
                      "\n\nbody " + std::to_string(i) + "\n\n";
    testsupport::writeFile(home.path() + "/direct", deliveries);

    const std::string pellwin = shellQuote(PELLWIN_BINARY) + " fetch --quiet -AdditionalBerkleyMailSources " +
                                shellQuote("(" + spool + ")");
    auto run = runCommand("( " + pellwin + " & " + pellwin + " & formail -s procmail -m DEFAULT=" + shellQuote(active) +
                          " /dev/null < " + shellQuote(home.path() + "/direct") + "; wait ) 2>&1");
    ASSERT_EQ(run.status, 0) << run.output;

    auto count = runCommand("/usr/bin/python3 -c " +
                            shellQuote("import mailbox, sys, collections\n"
                                       "seen = collections.Counter(m['Subject'] for m in mailbox.mbox(sys.argv[1]))\n"
                                       "print(sum(seen.values()), len(seen), max(seen.values()))\n") +
                            " " + shellQuote(active));
    EXPECT_EQ(count.output, std::to_string(kSpooled + kDelivered) + " " + std::to_string(kSpooled + kDelivered) + " 1\n")
        << run.output;
}

// A fetch killed after it stored part of its holding file leaves that file behind; the next
// fetch stores the rest and the new spool, and what was stored already does not come twice.
TEST_F(SpoolFetchTest, AHoldingFileLeftBehindIsNotStoredTwice)
{
    auto message = [](const std::string& name) {
        return "From sender@example.org Thu Dec 31 10:00:00 2026\nMessage-ID: <" + name +
               "@example.org>\nSubject: " + name + "\n\nbody of " + name + "\n\n";
    };
    // The earlier fetch stored "held 0" and "held 1" (and another program one more) before it
    // was killed; "held 2" was still only in the holding file.
    std::filesystem::create_directories(home.path() + "/Mailboxes/Active.mbox");
    testsupport::writeFile(active, message("old") + message("held 0") + message("held 1") + message("direct"));
    testsupport::writeFile(spool + ".pellwin", message("held 0") + message("held 1") + message("held 2"));
    testsupport::writeFile(spool, message("new"));

    auto run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(std::filesystem::exists(spool + ".pellwin"));
    auto subjects = runCommand("/usr/bin/python3 -c " +
                               shellQuote("import mailbox, sys\n"
                                          "print(','.join(m['Subject'] for m in mailbox.mbox(sys.argv[1])))\n") +
                               " " + shellQuote(active));
    EXPECT_EQ(subjects.output, "old,held 0,held 1,direct,held 2,new\n") << run.output;

    // A copy the kill cut short is no copy: the whole message is stored again.
    std::string cut = message("held 3");
    cut.resize(cut.size() - 8);
    testsupport::writeFile(active, message("old") + cut);
    testsupport::writeFile(spool + ".pellwin", message("held 3"));
    run = fetch();
    ASSERT_EQ(run.status, 0) << run.output;
    auto bodies = runCommand("/usr/bin/python3 -c " +
                             shellQuote("import mailbox, sys\n"
                                        "print([m.get_payload() for m in mailbox.mbox(sys.argv[1])][-1], end='')\n") +
                             " " + shellQuote(active));
    EXPECT_EQ(bodies.output, "body of held 3\n") << run.output;
}

} // namespace
