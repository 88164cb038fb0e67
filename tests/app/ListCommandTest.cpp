/*
 * Runs the list command in process against a small mbox file and compares its text, its errors and
 * its exit status exactly; one test runs the built program instead, because only a real terminal
 * shows how output is escaped. The fixture writes three messages to Work/Notes: one read, one
 * unread and one deleted. The mailbox path and the user defaults are shared by the whole process,
 * so they are set before each test and reset after it. The byte counts expected below depend on
 * the exact text that message() builds.
 */
#include "app/ListCommand.h"

#include "app/CommandLine.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/CachedBerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using testsupport::writeFile;

namespace {

// The status letters decide the flag column: "RO" lists as "-", "O " as "N" for unread, and an
// X-Status of "D " marks the message deleted. The separator line has the same date in each
// message, so the dates shown come from the Date header.
std::string message(const std::string& from, const std::string& subject, const std::string& date,
                    const std::string& status = "RO", const std::string& xstatus = "")
{
    std::string text = "From x Mon Jan  1 00:00:00 2024\nFrom: " + from + "\nSubject: " + subject +
                       "\nDate: " + date + "\nStatus: " + status + "\n";
    if (!xstatus.empty())
        text += "X-Status: " + xstatus + "\n";
    return text + "\nbody\n";
}

class ListCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        mailboxes = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(mailboxes);
        std::filesystem::create_directories(mailboxes + "/Work/Notes.mbox");
        notes = mailboxes + "/Work/Notes.mbox/mbox";
        writeFile(notes, message("\"Zoe Q\" <zoe@x>", "later", "Tue, 3 Jan 2023 10:00:00 +0000") +
                             message("amy@x", "earlier", "Sun, 1 Jan 2023 10:00:00 +0000", "O ") +
                             message("Bo <bo@x>", "gone", "Mon, 2 Jan 2023 10:00:00 +0000", "RO", "D "));
    }
    // The scratch home goes away with the fixture, so the process-wide mailbox path must not keep
    // pointing into it.
    void TearDown() override
    {
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // Empties both streams first, so a test can call it repeatedly and compare only the latest
    // output. An empty sort leaves the messages in mailbox order.
    int run(const std::string& mailbox, const std::string& sort = "")
    {
        out.str("");
        err.str("");
        return runListCommand(mailbox, sort, out, err);
    }

    testsupport::ScratchHome home;
    std::string mailboxes, notes;
    std::ostringstream out, err;
};

TEST_F(ListCommandTest, ListsAMailboxByNameAsTheViewerDoes)
{
    ASSERT_EQ(run("Work/Notes"), PellwinExitSuccess) << err.str();
    // Sizes include the separator line. The first message is 32 bytes of separator, 85 of headers
    // and 6 of blank line and body, 123 in all; 123 + 115 gives 238. The deleted message is
    // counted apart and not listed.
    EXPECT_EQ(out.str(), "1\t-\tJan 3 2023\tZoe Q\tlater\t123 bytes\n"
                         "2\tN\tJan 1 2023\tamy@x\tearlier\t115 bytes\n"
                         "2 messages (238 bytes) - 1 deleted (129 bytes)\n");
}

TEST_F(ListCommandTest, SortOrdersAndMailboxOperands)
{
    // A mailbox may be given by name, by its .mbox directory or by the mbox file. Sort names are
    // case-sensitive, so "date" is a usage error, while "Work" fails because it is a folder and no
    // mailbox.
    struct Case {
        std::string mailbox;
        std::string sort;
        int status;
        std::string firstLine;
    } cases[] = {
        {"Work/Notes", "Date", PellwinExitSuccess, "2\tN\tJan 1 2023\tamy@x\tearlier\t115 bytes"},
        {"Work/Notes", "Number", PellwinExitSuccess, "1\t-\tJan 3 2023\tZoe Q\tlater\t123 bytes"},
        {"Work/Notes", "DisplayFrom", PellwinExitSuccess, "2\tN\tJan 1 2023\tamy@x\tearlier\t115 bytes"},
        {notes, "Subject", PellwinExitSuccess, "2\tN\tJan 1 2023\tamy@x\tearlier\t115 bytes"},
        {mailboxes + "/Work/Notes.mbox", "", PellwinExitSuccess, "1\t-\tJan 3 2023\tZoe Q\tlater\t123 bytes"},
        {"Work/Notes", "date", PellwinExitUsage, ""},
        {"Nowhere", "", PellwinExitFailure, ""},
        {"Work", "", PellwinExitFailure, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(c.mailbox, c.sort), c.status) << c.mailbox << " " << c.sort;
        // Failing cases print nothing to out: find then gives npos and substr yields the empty
        // string the table expects.
        EXPECT_EQ(out.str().substr(0, out.str().find('\n')), c.firstLine) << c.mailbox << " " << c.sort;
        EXPECT_EQ(err.str().empty(), c.status == PellwinExitSuccess) << err.str();
    }
}

TEST_F(ListCommandTest, DeletedMessagesAreListedWhenTheSettingSaysSo)
{
    // With this setting the deleted message gets a line of its own, flagged D, and joins the main
    // count, which rises from 2 to 3.
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("YES"), "DisplayDeletedMessages");
    ASSERT_EQ(run("Work/Notes", "Size"), PellwinExitSuccess);
    EXPECT_NE(out.str().find("3\tD\tJan 2 2023\tBo\tgone\t"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("3 messages ("), std::string::npos);
}

TEST_F(ListCommandTest, FlagsKeptInATableOfContentsAreListedAndNoTableIsMadeByListing)
{
    ASSERT_EQ(run("Work/Notes"), PellwinExitSuccess);
    std::string table = CachedBerkleyMessageRepository::tableOfContentsPathForMailbox(notes);
    // Listing only reads, so it must not leave a table of contents behind.
    EXPECT_FALSE(std::filesystem::exists(table));
    {
        auto cached = CachedBerkleyMessageRepository::repositoryWithPath(notes);
        // Index 0 is "later". Once the flag is archived, a listing must leave that message out and
        // count it with "gone", giving 2 deleted.
        cached->headerAtIndex(0)->setDeleted(true);
        cached->archiveTableOfContents();
    }
    ASSERT_TRUE(std::filesystem::exists(table));
    ASSERT_EQ(run("Work/Notes"), PellwinExitSuccess);
    EXPECT_EQ(out.str().find("later"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find(" - 2 deleted"), std::string::npos) << out.str();
}

TEST_F(ListCommandTest, UnreadCountOfTheIncomingMailbox)
{
    // No Active mailbox has been written yet, which must count as zero unread and not as an error.
    EXPECT_EQ(activeMailboxUnreadCount(), 0u);
    writeFile(mailboxes + "/Active.mbox/mbox",
              message("a@x", "one", "Sun, 1 Jan 2023 10:00:00 +0000", "O ") +
                  message("b@x", "two", "Sun, 1 Jan 2023 10:00:00 +0000") +
                  message("c@x", "three", "Sun, 1 Jan 2023 10:00:00 +0000", ""));
    // A repository already open on Active re-reads the file.
    BerkleyMailbox::activeMailbox()->repository()->update();
    // "O " and an empty Status are both unread and "RO" is read, so two of the three count.
    EXPECT_EQ(activeMailboxUnreadCount(), 2u);
}

// Printed to a terminal, a subject's escape sequences are shown, not obeyed; printed to a
// file or a pipe, the bytes stay as they are.
TEST_F(ListCommandTest, EscapeSequencesReachNoTerminal)
{
    const std::string box = home.path() + "/hostile";
    // The subject holds two terminal sequences, each starting with ESC (0x1b) and ending with BEL
    // (0x07). In caret notation the byte plus 0x40 gives the letter, so they show as ^[ and ^G.
    writeFile(box, message("eve@x", "\x1b]0;owned\x07 and \x1b]52;c;ZXZpbA==\x07", "Sun, 1 Jan 2023 10:00:00 +0000"));
    const std::string command = testsupport::shellQuote(PELLWIN_BINARY) + " list " + testsupport::shellQuote(box);
    // script runs the command on a pseudo-terminal, so the program sees a terminal as its output.
    // The command is quoted a second time because it is passed as the single argument of -c.
    auto terminal = testsupport::runCommand("script -qec " + testsupport::shellQuote(command) + " /dev/null");
    EXPECT_NE(terminal.output.find("^[]0;owned^G and ^[]52;c;ZXZpbA==^G"), std::string::npos) << terminal.output;
    EXPECT_EQ(terminal.output.find('\x1b'), std::string::npos);
    auto piped = testsupport::runCommand(command);
    EXPECT_NE(piped.output.find("\x1b]0;owned\x07"), std::string::npos) << piped.output;
}

} // namespace
