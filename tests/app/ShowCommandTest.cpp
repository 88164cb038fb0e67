#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using testsupport::runPellwin;
using testsupport::shellQuote;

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
    EXPECT_EQ(testsupport::readFile(directory + "/data.bin"), std::string("\x00\x01\x02\x03\xff", 5));

    // The list decodes the same header words; showing marked nothing read.
    auto list = runPellwin("list " + shellQuote(mbox));
    EXPECT_NE(list.output.find("1\tNM\t"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("Jürgen\tGrüße"), std::string::npos) << list.output;
    EXPECT_EQ(testsupport::readFile(mbox), kMailbox);
}

// The folder it makes for the attachments is the user's alone, whatever the umask.
TEST_F(ShowCommandTest, TheAttachmentFolderIsPrivate)
{
    const std::string directory = home.path() + "/new/saved";
    const mode_t previous = ::umask(0);
    auto run = runPellwin("show " + shellQuote(mbox) + " 1 --attachments " + shellQuote(directory));
    ::umask(previous);
    ASSERT_EQ(run.status, 0) << run.output;
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((home.path() + "/new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ShowCommandTest, RawTextAndBadNumbers)
{
    auto raw = runPellwin("show " + shellQuote(mbox) + " 1 --raw");
    EXPECT_EQ(raw.status, 0);
    EXPECT_NE(raw.output.find("Sch=F6ne Gr=FC=DFe\n--b1\n"), std::string::npos) << raw.output;
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " 2").status, 1);
    EXPECT_EQ(runPellwin("show " + shellQuote(mbox) + " zero").status, 2);
    EXPECT_EQ(runPellwin("show NoSuchMailbox 1").status, 1);
}

} // namespace
