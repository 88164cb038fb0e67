/*
 * Runs "pellwin show" as a separate process on small mailboxes written into a scratch home, and
 * compares its output, exit status and saved files with what the mailbox holds. ShowCommandTest
 * gives each of its tests the same one-message mailbox with a text part and an attachment. The
 * range tests call parseMessageRange directly and then show parts of a five-message mailbox.
 * Several tests read the mailbox again at the end, because showing a message must not change it.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

using testsupport::runPellwin;
using testsupport::shellQuote;

// Each piece uses a different encoding: the sender is a Q encoded word, the subject a B encoded
// word, the text quoted-printable Latin-1 and the attachment base64. A decoder that fails
// therefore shows in one particular check.
const char* const kMailbox =
    "From ann@example.org Thu Dec 31 10:00:00 2026\n"
    "From: =?UTF-8?Q?J=C3=BCrgen?= <juergen@example.org>\n"
    "To: you@example.org\n"
    "Subject: =?UTF-8?B?R3LDvMOfZQ==?=\n"
    "Date: Thu, 31 Dec 2026 10:00:00 +0000\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n"
    "\n"
    "--b1\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Sch=F6ne Gr=FC=DFe\n"
    "--b1\n"
    "Content-Type: application/octet-stream; name=\"data.bin\"\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECA/8=\n"
    "--b1--\n";

class ShowCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Written anew for every test, so a test may replace the file with a message of its own.
        mbox = home.path() + "/letters";
        testsupport::writeFile(mbox, kMailbox);
    }
    testsupport::ScratchHome home;
    std::string mbox;
};

TEST_F(ShowCommandTest, PrintsTheMessageAsShownAndSavesItsAttachments)
{
    std::string directory = home.path() + "/saved";
    auto run = runPellwin("show " + shellQuote(mbox) + " 1 --attachments " + shellQuote(directory));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Subject: Grüße"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("From: Jürgen <juergen@example.org>"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Schöne Grüße"), std::string::npos) << run.output;
    // The length is given because the data starts with a NUL byte; without it the expected string
    // would be empty.
    EXPECT_EQ(testsupport::readFile(directory + "/data.bin"), std::string("\x00\x01\x02\x03\xff", 5));

    // The list decodes the same header words; showing marked nothing read.
    auto list = runPellwin("list " + shellQuote(mbox));
    EXPECT_NE(list.output.find("1\tNM\t"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Jürgen\tGrüße"), std::string::npos) << list.output;
    // Compares the whole file, so even a status header added by show or list would be noticed.
    EXPECT_EQ(testsupport::readFile(mbox), kMailbox);
}

// The folder it makes for the attachments is the user's alone, whatever the umask.
TEST_F(ShowCommandTest, TheAttachmentFolderIsPrivate)
{
    // Neither "new" nor "saved" exists yet, so the program has to make both levels, and both are
    // checked below.
    const std::string directory = home.path() + "/new/saved";
    // With a umask of 0, which the child process inherits, nothing is taken off the mode the
    // program asks for. It is restored before the first assertion, because a failed ASSERT leaves
    // the test at once and the umask belongs to the whole process.
    const mode_t previous = ::umask(0);
    auto run = runPellwin("show " + shellQuote(mbox) + " 1 --attachments " + shellQuote(directory));
    ::umask(previous);
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home.path() + "/new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Every run saves under the parts' own names, and leaves no attachment behind in its
// store: a later run into an empty folder never finds the name taken.
TEST_F(ShowCommandTest, AttachmentsAreSavedUnderTheirNamesEveryRunAndTheStoreIsEmptiedAtExit)
{
    for (const char* folder : {"/first", "/second"}) {
        SCOPED_TRACE(folder);
        const std::string directory = home.path() + folder;
        auto run = runPellwin("show " + shellQuote(mbox) + " 1 --attachments " + shellQuote(directory));
        ASSERT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("Saved " + directory + "/data.bin\n"), std::string::npos) << run.output;
        EXPECT_EQ(testsupport::readFile(directory + "/data.bin"), std::string("\x00\x01\x02\x03\xff", 5));
        // Exactly one entry: no renamed duplicate and no temporary file may lie beside the
        // attachment.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
    }
    // Without --attachments the files go to the store only, and leave with the process.
    ASSERT_EQ(runPellwin("show " + shellQuote(mbox) + " 1").status, 0);
    const std::string store = home.path() + "/pellwin-" + std::to_string(::getuid()) + "/attachments";
    // A store that is gone altogether passes as well. If it is still there, only lock files may
    // remain in it.
    if (std::filesystem::exists(store)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(store))
            EXPECT_FALSE(entry.is_regular_file() && entry.path().extension() != ".lock") << entry.path();
    }
}

// --json: the part tree (type, charset, name, decoded size, disposition) and the text.
TEST_F(ShowCommandTest, JsonGivesThePartTreeAndTheText)
{
    // Prints one line per part, indented by nothing but led by its depth, with the fields
    // separated by single spaces. An empty field thus leaves two spaces in a row, which the
    // expected text has to repeat.
    const std::string reader =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "def walk(p, depth):\n"
        "    print(depth, p['type'], p['charset'], p['name'], p['size'], p['disposition'])\n"
        "    for c in p['parts']: walk(c, depth + 1)\n"
        "walk(d['parts'], 0)\n"
        "print('Sch\\u00f6ne Gr\\u00fc\\u00dfe' in d['text'])\n";
    testsupport::writeFile(home.path() + "/reader.py", reader);
    auto run = testsupport::runCommand(shellQuote(PELLWIN_BINARY) + " show " + shellQuote(mbox) + " 1 --json | python3 " +
                                       shellQuote(home.path() + "/reader.py"));
    // The status is that of python3, the last command of the pipe. Output that is not valid JSON
    // still fails here, since json.load raises an exception.
    ASSERT_EQ(run.status, 0) << run.output;
    // The size of the multipart runs from its first boundary line to the end of the mailbox. The
    // text counts 12 because "Schöne Grüße" has 12 bytes in its own Latin-1 charset, and the line
    // break before a boundary belongs to the boundary. The attachment counts its 5 decoded bytes.
    EXPECT_EQ(run.output, "0 multipart/mixed   " + std::to_string(std::string(kMailbox).size() -
                                                                  std::string(kMailbox).find("--b1\n")) + " \n"
                          "1 text/plain iso-8859-1  12 \n"
                          "1 application/octet-stream  data.bin 5 attachment\n"
                          "True\n");
}

// A forwarded message is shown through the whole display chain, its own header block included.
TEST_F(ShowCommandTest, AForwardedMessageIsShownThroughTheWholeChain)
{
    testsupport::writeFile(mbox, "From ann@example.org Thu Dec 31 10:00:00 2026\n"
                                 "From: Ann <ann@example.org>\nSubject: outer\nMIME-Version: 1.0\n"
                                 "Content-Type: message/rfc822\n\n"
                                 "From: Bob <bob@example.org>\nSubject: inner\nContent-Type: text/plain\n\n"
                                 "inner text\n");
    auto run = runPellwin("show " + shellQuote(mbox) + " 1");
    ASSERT_EQ(run.status, 0) << run.output;
    // In the source a Content-Type line stands between the inner subject and the blank line, so
    // this match also shows that it is not displayed there.
    EXPECT_NE(run.output.find("Subject: inner\n\ninner text"), std::string::npos) << run.output;
}

TEST_F(ShowCommandTest, RawTextAndBadNumbers)
{
    auto raw = runPellwin("show " + shellQuote(mbox) + " 1 --raw");
    EXPECT_EQ(raw.status, 0);
    // Raw output keeps the quoted-printable codes and the boundary lines that the normal display
    // decodes or leaves out.
    EXPECT_NE(raw.output.find("Sch=F6ne Gr=FC=DFe\n--b1\n"), std::string::npos) << raw.output;
    // Status 1 stands for a well-formed request that cannot be met, such as message 2 of 1 or an
    // unknown mailbox, and status 2 for a number that cannot be read.
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " 2").status, 1);
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " zero").status, 2);
    EXPECT_EQ(runPellwin("show NoSuchMailbox 1").status, 1);
}

} // namespace

#include "app/ShowCommand.h"

namespace {

// Messages count from 1, so 0 is refused both alone and as the start of a range. Signs without a
// start, inner spaces, a third number and a value too large for a 32-bit unsigned are refused too.
TEST(MessageRangeTest, ParsesNumbersAndRanges)
{
    struct Case {
        const char* text;
        bool valid;
        unsigned first;
        // Empty means that the range is open to the end of the mailbox. A single number is a
        // closed range instead: "7" gives 7 for both ends.
        std::optional<unsigned> last;
    } cases[] = {
        {"7", true, 7, 7},
        {"2-5", true, 2, 5},
        {"3-3", true, 3, 3},
        {"4-", true, 4, std::nullopt},
        {"5-2", false, 0, std::nullopt},
        {"0", false, 0, std::nullopt},
        {"0-3", false, 0, std::nullopt},
        {"-3", false, 0, std::nullopt},
        {"", false, 0, std::nullopt},
        {"1-2-3", false, 0, std::nullopt},
        {"1 -2", false, 0, std::nullopt},
        {"zero", false, 0, std::nullopt},
        {"99999999999", false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto range = parseMessageRange(c.text);
        // Fatal, so range is read below only where it was expected. For invalid texts the first
        // and last columns are not compared.
        ASSERT_EQ(range.has_value(), c.valid) << c.text;
        if (range) {
            EXPECT_EQ(range->first, c.first) << c.text;
            EXPECT_EQ(range->last, c.last) << c.text;
        }
    }
}

// Builds a complete mbox entry whose number appears in both subject and text. Entries can be
// joined directly, and the raw output can be compared with the same strings.
std::string message(int n)
{
    return "From ann@example.org Thu Dec 31 10:00:00 2026\n"
           "From: ann@example.org\n"
           "Subject: Number " + std::to_string(n) + "\n"
           "Date: Thu, 31 Dec 2026 10:00:00 +0000\n"
           "\n"
           "Text of message " + std::to_string(n) + ".\n";
}

// Uses five messages so that a range from 2 to 4 has something to leave out at either end.
TEST(ShowRangeTest, ShowsEachMessageOfARangeInOneRun)
{
    testsupport::ScratchHome home;
    std::string mbox = home.path() + "/five";
    std::string all;
    for (int n = 1; n <= 5; ++n)
        all += message(n);
    testsupport::writeFile(mbox, all);

    // The messages of the range in order, each as show prints it alone.
    auto one = runPellwin("show " + shellQuote(mbox) + " 3");
    auto range = runPellwin("show " + shellQuote(mbox) + " 2-4");
    ASSERT_EQ(range.status, 0) << range.output;
    // Message 3 must appear within the range exactly as it does when shown alone.
    EXPECT_NE(range.output.find(one.output), std::string::npos) << range.output;
    size_t second = range.output.find("Text of message 2.");
    size_t fourth = range.output.find("Text of message 4.");
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(fourth, std::string::npos);
    EXPECT_LT(second, range.output.find("Text of message 3."));
    EXPECT_LT(range.output.find("Text of message 3."), fourth);
    EXPECT_EQ(range.output.find("Text of message 1."), std::string::npos);
    EXPECT_EQ(range.output.find("Text of message 5."), std::string::npos);

    // Raw, an open range gives back the mailbox's own bytes from there on.
    auto raw = runPellwin("show " + shellQuote(mbox) + " 4- --raw");
    ASSERT_EQ(raw.status, 0) << raw.output;
    // An exact comparison: any separator or heading put between raw messages would break it.
    EXPECT_EQ(raw.output, message(4) + message(5));
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " 1- --raw").output, all);

    // A range past the end shows nothing; a backward one is a usage error.
    auto past = runPellwin("show " + shellQuote(mbox) + " 4-6");
    // Messages 4 and 5 exist, yet nothing of them may be printed: the end of the range has to be
    // checked before the first message is shown.
    EXPECT_EQ(past.status, 1);
    EXPECT_NE(past.output.find("no message 6"), std::string::npos) << past.output;
    EXPECT_EQ(past.output.find("Text of message"), std::string::npos) << past.output;
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " 6-").status, 1);
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " 4-2").status, 2);
    EXPECT_EQ(testsupport::readFile(mbox), all);
}

} // namespace
