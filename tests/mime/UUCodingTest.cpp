/*
 * Checks uuencoding and uudecoding, from the exact text written for known bytes to what is left
 * behind when the input is damaged. Encoding is tested in memory and from disk, with the in-memory
 * result serving as the reference for the file version. Decoding tests split a text into lines,
 * hand them to the shared coder with a scratch directory as destination, and then read the created
 * file back. The fixture holds that directory and a log capture, so a test can compare the
 * decoder's result, the bytes on disk and the logged messages. The decoder creates files named by
 * the text itself, so several tests deal with hostile names, modes and links.
 */
#include "mime/PDUUCoder.h"

#include "support/LogCapture.h"
#include "foundation/PDException.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// The same seed and size give the same bytes on every run, so a failing case can be repeated.
std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xff);
    return bytes;
}

unsigned modeOf(const std::string& path)
{
    // The zeroed struct makes a failed stat return mode 0 after recording the failure. The mask
    // drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

class UUCoding : public testing::Test {
protected:
    // Creates the file inside the scratch home under the name from the begin line, which is also
    // stored in name unless that is null.
    PDUUCoder::DecodeResult decode(const std::string& text, std::string* name = nullptr)
    {
        return PDUUCoder::defaultCoder().uudecodeWithEnumerator(PDUUCoder::linesOfString(text),
                                                                 home_.path(), name);
    }
    std::string path(const std::string& name) const { return home_.path() + "/" + name; }

    // The reason of the exception decoding text raises, or "" when it raises none.
    std::string decodeFailure(const std::string& text)
    {
        // Other exception types are not caught here, so they end the test instead of passing for a
        // refusal.
        try {
            decode(text);
        } catch (const PDException& e) {
            return e.reason();
        }
        return "";
    }

    testsupport::ScratchHome home_;
    testsupport::LogCapture log_;
};

// A line starts with its byte count plus 32, then four characters for each three bytes, with zero
// written as a backquote. "Cat" is 0x43 0x61 0x74, which splits into the six-bit values 16, 54, 5
// and 52. Adding 32 gives "0V%T", and the count 3 gives "#". A full line holds 45 bytes and so
// starts with "M" (77); byte 46 opens a second line that starts with "!".
TEST(UUEncode, LinesFollowTheClassicForm)
{
    struct Case {
        std::string data;
        std::string expectedBody; // between the begin line and "`\nend\n"
    } cases[] = {
        {"", ""},
        {"Cat", "#0V%T\n"},
        {std::string(3, '\0'), "#````\n"},
        {"a", "!80``\n"},
        {std::string(45, 'x'), ""},
        {std::string(46, '\0'),
         "M" + std::string(60, '`') + "\n" + "!````\n"},
    };
    // 'x' is 0x78: its groups are 0x1e 0x07 0x21 0x38, written ">'AX".
    std::string xs;
    // Fifteen groups of three bytes make up the 45 bytes of a full line.
    for (int i = 0; i < 15; ++i)
        xs += ">'AX";
    // The index picks the 45-byte case by its position, so a row added before it in the table
    // would need a new index here.
    cases[4].expectedBody = "M" + xs + "\n";

    for (const Case& c : cases)
        EXPECT_EQ(PDUUCoder::uuencodeData(c.data, "f.txt", 0644),
                  "begin 644 f.txt\n" + c.expectedBody + "`\nend\n")
            << c.data.size();
    // A line break in the name would split the begin line, and an empty name would leave it
    // incomplete, so both are refused.
    EXPECT_THROW(PDUUCoder::uuencodeData("x", "a\nb", 0644), PDException);
    EXPECT_THROW(PDUUCoder::uuencodeData("x", "", 0644), PDException);
}

TEST_F(UUCoding, EncodesFilesWithTheirMode)
{
    // 100007 bytes make 2222 full lines and a last line of 17 bytes, whose final group holds two
    // bytes instead of three.
    std::string data = randomBytes(100 * 1000 + 7, 1);
    struct Case {
        unsigned mode;
        // The file's permission bits go into the begin line, except that mode 0 is written as 644.
        const char* beginMode;
    } cases[] = {{0600, "600"}, {0755, "755"}, {0, "644"}};
    for (const Case& c : cases) {
        writeFile(path("source"), data);
        ASSERT_EQ(::chmod(path("source").c_str(), c.mode), 0);
        // The name in the begin line is the one passed in, not the name of the source file.
        PDUUCoder::defaultCoder().uuencodeWithPath(path("source"), "report.pdf", path("out.uu"));
        std::string text = readFile(path("out.uu"));
        EXPECT_EQ(text, PDUUCoder::uuencodeData(data, "report.pdf", c.mode ? c.mode : 0644));
        EXPECT_EQ(text.substr(0, text.find('\n')), std::string("begin ") + c.beginMode +
                                                       " report.pdf");
    }
    // The last round left the source with mode 0. Its permissions are restored so that the
    // destination check below fails because of the destination and not while reading the source.
    ASSERT_EQ(::chmod(path("source").c_str(), 0600), 0);

    // Returns an empty string when nothing is raised, which then fails the comparisons below.
    auto reason = [&](const std::string& source, const std::string& destination) {
        try {
            PDUUCoder::defaultCoder().uuencodeWithPath(source, "n", destination);
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), PDFileException);
            return e.reason();
        }
        return std::string();
    };
    EXPECT_EQ(reason(home_.path(), path("o")),
              "PDUUCoder uuencodeWithPath: source must be a file: " + home_.path());
    EXPECT_NE(reason(path("missing"), path("o")).find("source must be a file"), std::string::npos);
    // The source is readable here, so the error must come from the missing destination directory.
    EXPECT_NE(reason(path("source"), path("no/such/dir/o")).find("No such file"),
              std::string::npos);
}

TEST_F(UUCoding, RoundTripsAnyBytes)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    // The sizes cover no data, incomplete groups, both sides of the 45-byte line limit, two
    // exactly full lines and a large input. Size 256 is special: it selects the string with each
    // byte value once instead of random data.
    for (size_t size : {0, 1, 2, 3, 44, 45, 46, 90, 256, 3 * 1000 * 1000 + 1}) {
        std::string data = size == 256 ? all : randomBytes(size, static_cast<unsigned>(size));
        std::string name;
        PDUUCoder::DecodeResult r = decode(PDUUCoder::uuencodeData(data, "data.bin", 0644), &name);
        EXPECT_EQ(name, "data.bin");
        EXPECT_EQ(r.bytesWritten, data.size());
        EXPECT_EQ(r.damagedLines, 0u);
        EXPECT_TRUE(r.sawEnd);
        EXPECT_EQ(readFile(path("data.bin")), data) << size;
    }
    // Every text above has its end line, so decoding must not log anything.
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(UUCoding, DecodesDamagedTextAsFarAsItCan)
{
    // Missing characters count as zero: "#0V$" gives 16, 54, 4 and 0, hence "Ca" and a zero byte,
    // and the line counts as damaged. Stray characters are reduced to the low six bits after
    // subtracting 32, so 0xff, "~", "{" and "|" become 31, 30, 27 and 28, or 7d e6 dc. Surplus
    // characters after the announced three bytes are ignored and not counted as damage. An "end"
    // directly after the data must be recognised before its "e" is read as a length.
    std::string cat = "#0V%T\n";
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
        size_t damaged;
        bool sawEnd;
    } cases[] = {
        {"prose and look-alikes first",
         "Here it is\nbeginning soon\nbegin-base64 644 x\nbegin 644 f\n" + cat + "`\nend\n",
         "Cat", 0, true},
        {"CRLF lines", "begin 644 f\r\n#0V%T\r\n`\r\nend\r\n", "Cat", 0, true},
        {"trailing blanks stripped", "begin 644 f\n#\n#0V$\n`\nend\n",
         std::string(3, '\0') + std::string("Ca\0", 3), 2, true},
        {"blank as zero", "begin 644 f\n#    \n \nend\n", std::string(3, '\0'), 0, true},
        {"stray characters", "begin 644 f\n#\xff~{|\n`\nend\n", "\x7d\xe6\xdc", 1, true},
        {"empty line for \"`\"", "begin 644 f\n" + cat + "\nend\n", "Cat", 0, true},
        {"\"`\" line missing", "begin 644 f\n" + cat + "end\n", "Cat", 0, true},
        {"blank lines before end", "begin 644 f\n" + cat + "`\n\n  \nend\n", "Cat", 0, true},
        {"no end line", "begin 644 f\n" + cat + "`\n", "Cat", 0, false},
        {"something else after", "begin 644 f\n" + cat + "`\n-- \nsig\n", "Cat", 0, false},
        {"long line", "begin 644 f\n#0V%T0V%T0V%T\n`\nend\n", "Cat", 0, true},
    };
    // Each case writes to the same "f", so a decode must also replace what the previous one left
    // there.
    for (const Case& c : cases) {
        PDUUCoder::DecodeResult r = decode(c.text);
        EXPECT_EQ(readFile(path("f")), c.expected) << c.what;
        EXPECT_EQ(r.bytesWritten, c.expected.size()) << c.what;
        EXPECT_EQ(r.damagedLines, c.damaged) << c.what;
        EXPECT_EQ(r.sawEnd, c.sawEnd) << c.what;
    }
    // The log collects over the whole table. The two cases with sawEnd false each add one error,
    // and damaged lines alone add none.
    size_t missingEnd = 0;
    for (const auto& record : log_.records()) {
        EXPECT_EQ(record.criticality, "Error");
        EXPECT_NE(record.message.find("No \"end\" line in file: f"), std::string::npos);
        ++missingEnd;
    }
    EXPECT_EQ(missingEnd, 2u);
}

TEST_F(UUCoding, RefusesWhatCannotBeDecoded)
{
    // A begin line needs an octal mode and a name, so incomplete look-alikes are passed over until
    // the text runs out. A name whose last component is empty or ".." is found but refused.
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        {"", "PDUUCoder uudecodeWithEnumerator: no \"begin\" line"},
        {"hello\nbegin\nbegin 644\nbegin x f\n", "PDUUCoder uudecodeWithEnumerator: no \"begin\" line"},
        {"begin 644 dir/\n`\nend\n", "unusable file name: dir/"},
        {"begin 644 ..\n`\nend\n", "unusable file name: .."},
        {"begin 644 " + std::string(300, 'n') + "\n`\nend\n", "path too long: "},
    };
    for (const Case& c : cases)
        EXPECT_NE(decodeFailure(c.text).find(c.reason), std::string::npos) << c.text.substr(0, 40);
}

TEST_F(UUCoding, ShortFileKeepsWhatWasDecoded)
{
    // Unlike a missing "end", running out of lines before the closing zero-length line raises an
    // exception. The bytes decoded up to then stay in the file.
    EXPECT_EQ(decodeFailure("begin 644 part\n#0V%T\n"),
              "PDUUCoder uudecodeWithEnumerator: short file");
    EXPECT_EQ(readFile(path("part")), "Cat");

    // One giant line of garbage: decoded for its length character, then short.
    std::string garbage = randomBytes(50 * 1000 * 1000, 7);
    // Removing the newlines keeps the garbage on one line, and "M" announces 45 bytes. The decoder
    // must therefore write 45 bytes and ignore the rest of the 50 million.
    std::replace(garbage.begin(), garbage.end(), '\n', 'x');
    garbage[0] = 'M';
    std::string huge = "begin 644 huge\n" + garbage;
    EXPECT_EQ(decodeFailure(huge), "PDUUCoder uudecodeWithEnumerator: short file");
    EXPECT_EQ(readFile(path("huge")).size(), 45u);
}

TEST_F(UUCoding, DecodesIntoMemoryWithOnlyTheNameLimited)
{
    // 255 characters is the longest name accepted, and one more is refused. The limit applies to
    // the last component alone, so a directory part of 255 characters in front of "x.txt" does no
    // harm.
    std::string longest(255, 'n');
    struct Case {
        const char* what;
        std::string text;
        std::string name;
        std::string data;
        const char* reason; // part of the exception's reason, or nullptr
    } cases[] = {
        {"longest name", "begin 644 " + longest + "\n#0V%T\n`\nend\n", longest, "Cat", nullptr},
        {"last component", "begin 644 ../" + longest + "/x.txt\n#0V%T\n`\nend\n", "x.txt", "Cat", nullptr},
        {"name too long", "begin 644 " + longest + "n\n#0V%T\n`\nend\n", "", "", "name too long: "},
        {"short file", "begin 644 part\n#0V%T\n", "part", "Cat", "uudecodeToString: short file"},
        {"no begin line", "#0V%T\n`\nend\n", "", "", "no \"begin\" line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The old content must be replaced, not appended to. For the short text the name and the
        // partial data are filled in even though an exception follows.
        std::string data = "stale";
        std::string name;
        std::string reason;
        try {
            PDUUCoder::defaultCoder().uudecodeToString(PDUUCoder::linesOfString(c.text), data, &name);
        } catch (const PDException& e) {
            reason = e.reason();
        }
        if (c.reason) {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        } else {
            EXPECT_EQ(reason, "");
        }
        EXPECT_EQ(name, c.name);
        // Cases that fail before any data is decoded leave this empty, and the state of the output
        // string is then not checked.
        if (!c.data.empty()) {
            EXPECT_EQ(data, c.data);
        }
    }
}

TEST_F(UUCoding, WritesOnlyTheLastNameComponentWithASafeMode)
{
    // The name is the rest of the begin line after the mode, so it may contain blanks, and it is
    // cut after the last slash. A leading "~" is an ordinary character and is not expanded.
    struct Case {
        const char* beginName;
        const char* created;
    } names[] = {
        {"../../etc/passwd", "passwd"}, {"/tmp/abs", "abs"}, {"~user/.profile", ".profile"},
        {"~plain", "~plain"},           {"with space.txt", "with space.txt"},
    };
    for (const Case& c : names) {
        std::string name;
        decode(std::string("begin 644 ") + c.beginName + "\n`\nend\n", &name);
        EXPECT_EQ(name, c.created);
        EXPECT_TRUE(std::filesystem::exists(path(c.created))) << c.beginName;
    }

    // The expected mode is the given one masked with 0644: 4755 loses setuid and the execute bits
    // and becomes 644, while 022 shares no bit with the mask and becomes 0.
    struct ModeCase {
        const char* beginMode;
        unsigned expected;
    } modes[] = {{"777", 0644}, {"4755", 0644}, {"666", 0644}, {"600", 0600},
                 {"400", 0400}, {"022", 0},     {"6777777", 0644}};
    // The file is removed before each round so that its mode comes from this decode. The 0400
    // round, for one, leaves a file without write permission.
    for (const ModeCase& m : modes) {
        ::unlink(path("m").c_str());
        PDUUCoder::DecodeResult r = decode(std::string("begin ") + m.beginMode + " m\n`\nend\n");
        EXPECT_EQ(r.mode, m.expected) << m.beginMode;
        EXPECT_EQ(modeOf(path("m")), m.expected) << m.beginMode;
    }
}

TEST_F(UUCoding, DoesNotFollowALinkOrWriteOutsideTheDestination)
{
    // The destination already holds a link with the name the text asks for. Decoding must fail and
    // name the link's path, and the file behind the link must keep its content.
    writeFile(path("target"), "keep");
    ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
    std::string reason = decodeFailure("begin 644 link\n#0V%T\n`\nend\n");
    EXPECT_NE(reason.find("PDUUCoder uudecodeWithEnumerator: " + path("link") + ": "),
              std::string::npos)
        << reason;
    EXPECT_EQ(readFile(path("target")), "keep");

    // The destination directory must exist already; the decoder does not create it.
    for (std::string missing : {std::string(), path("nowhere")}) {
        try {
            PDUUCoder::defaultCoder().uudecodeWithEnumerator(
                PDUUCoder::linesOfString("begin 644 f\n`\nend\n"), missing, nullptr);
            ADD_FAILURE() << missing;
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        }
    }
    // The path exists here but is a regular file, which is no valid destination either.
    writeFile(path("plain"), "");
    EXPECT_THROW(PDUUCoder::defaultCoder().uudecodeWithEnumerator(
                     PDUUCoder::linesOfString("begin 644 f\n`\nend\n"), path("plain"), nullptr),
                 PDException);
}

} // namespace
