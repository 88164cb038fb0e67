/*
 * Exercises the encoder that turns composed rich text into a MIME message, from the choice of
 * message form down to single quoted-printable bytes. Many cases build a message with outgoing(),
 * pass it through the outgoing hook together with a PDRichText, and read the changed header and
 * body back as strings; others call one MIMEEncoder function directly. Output is also read back by
 * other code: a small quoted-printable decoder, the enriched text parser, Python's email package
 * run as a child process, and the MIME class's incoming filter. The tests share the standard user
 * defaults and the encoder's boundary counter, so defaults are reset around each test and
 * boundaries are not compared with fixed text.
 */
#include "support/LogCapture.h"
#include "foundation/PDDataExtensions.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "mime/MIMEEncoder.h"
#include "mime/MIMERichTextParser.h"
#include "model/Body.h"
#include "model/Header.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>
#include <sstream>
#include <sys/stat.h>

namespace {

// Base fixture for both groups of tests. Its static helpers read a message back as plain strings,
// so that expectations can be written as literal text.
class MimeEncodingTest : public ::testing::Test {
protected:
    // Several tests store a preferred encoding or encoding directives in the process-wide
    // defaults. Without a reset on both sides, such a setting would change the character set or
    // content type that a later test sees.
    void SetUp() override { PDUserDefaults::resetStandardUserDefaults(); }
    void TearDown() override { PDUserDefaults::resetStandardUserDefaults(); }

    // Builds a message as the composer would hand it over. With rich left out the rich text key
    // stays absent from userInfo, which is a different input from storing false. The body
    // "composer body" is a marker: finding it after the hook ran shows that the hook did not
    // replace the body.
    static MessagePtr outgoing(const std::string& headerText, std::optional<bool> rich = std::nullopt,
                               const char* format = "MIME")
    {
        auto message = Message::messageWithHeader(Header::headerWithString(headerText), SimpleBody::bodyWithString("composer body"));
        message->userInfo()[PDMessageFormat] = std::string(format);
        if (rich)
            message->userInfo()[PDRichTextKey] = *rich;
        return message;
    }
    static std::string field(const MessagePtr& message, const char* key)
    {
        return message->header()->substringForKey(key).value_or("<none>");
    }
    static std::string body(const MessagePtr& message) { return message->body()->stringValue().value_or(""); }
    // Puts nothing between the two halves, so the blank line that ends the header has to come from
    // description().
    static std::string wire(const MessagePtr& message) { return message->header()->description() + body(message); }

    // A fixture member is built before SetUp and destroyed after TearDown, so both resets of the
    // defaults run while the scratch home exists.
    testsupport::ScratchHome home;
};

// A deliberately small decoder, separate from the library, so that an encoder error is not hidden
// by a matching decoder error. It expects well-formed input: an '=' as the very last character
// hands std::stoi an empty string, which throws and fails the test.
std::string decodedQuotedPrintable(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (i + 1 < text.size() && text[i + 1] == '\n') {
            // A soft line break: '=' and the line feed both vanish, joining the two lines.
            ++i;
        } else {
            // For "=E9" the substring "E9" read in base 16 gives 233, stored as one byte. The
            // index then moves over the two digits, and the loop steps past the '='.
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// The hook and the choice of form.

TEST_F(MimeEncodingTest, PlainAsciiTextGoesOutWithoutMimeFields)
{
    auto message = outgoing("To: ann@example.org\nSubject: Lunch\n");
    MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("Are you free at noon?\n"));
    EXPECT_EQ(field(message, "Content-Type:"), "<none>");
    EXPECT_EQ(field(message, "Mime-Version:"), "<none>");
    // The marker body is still there: for text that needs no encoding the hook leaves the
    // message's own body in place and does not write the rich text into it.
    EXPECT_EQ(body(message), "composer body");
}

TEST_F(MimeEncodingTest, OtherFormatsAreLeftAlone)
{
    // Both the rich flag and the accented letters would call for encoding in a "MIME" message. The
    // raw UTF-8 subject must survive as well, so the format check has to come before any header
    // field is encoded.
    auto message = outgoing("Subject: Caf\xC3\xA9\n", true, "NeXTmail");
    MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("caf\xC3\xA9"));
    EXPECT_EQ(field(message, "Subject:"), "Caf\xC3\xA9\n");
    EXPECT_EQ(body(message), "composer body");
}

TEST_F(MimeEncodingTest, AsciiTextThatIsUnsafeOnTheWireIsEncoded)
{
    // All three are pure ASCII yet cannot travel as they are: a line beyond SMTP's limit of 998
    // characters, a carriage return without a line feed, and a NUL. The explicit length 8 keeps
    // the bytes after the NUL, where a plain C string would end.
    const std::string cases[] = {std::string(1200, 'x') + "\n", "bare\rreturn\n", std::string("nul\0byte", 8)};
    for (const std::string& text : cases) {
        auto message = outgoing("Subject: s\n");
        MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText(text));
        EXPECT_EQ(field(message, "Content-Type:"), "text/plain; charset=us-ascii\n");
        EXPECT_EQ(field(message, "Content-Transfer-Encoding:"), "quoted-printable\n");
        EXPECT_EQ(decodedQuotedPrintable(body(message)), text);
        std::istringstream lines(body(message));
        // The count includes the '=' of a soft break. A run of 100 letters, for example, breaks
        // after 76 and gives a line of 77.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u);
    }
}

TEST_F(MimeEncodingTest, Latin1LetterMakesOneQuotedPrintablePart)
{
    auto message = outgoing("Subject: s\n");
    MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("Caf\xC3\xA9 at noon\n"));
    EXPECT_EQ(field(message, "Mime-Version:"), "1.0\n");
    EXPECT_EQ(field(message, "Content-Type:"), "text/plain; charset=iso-8859-1\n");
    EXPECT_EQ(field(message, "Content-Transfer-Encoding:"), "quoted-printable\n");
    EXPECT_EQ(field(message, "Content-Disposition:"), "inline\n");
    // The accented letter is two bytes in UTF-8 (C3 A9) but the single byte E9 in ISO 8859-1,
    // hence one escape. The text is the whole body, with no boundary lines around it.
    EXPECT_EQ(body(message), "Caf=E9 at noon\n");
}

TEST_F(MimeEncodingTest, RichTextFlagForcesAlternativesEvenForAscii)
{
    auto message = outgoing("Subject: s\n", true);
    MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("hello\n"));
    // rfind with position 0 can match just at the start, so this is a "begins with" test. The rest
    // of the boundary changes from call to call and is left open.
    EXPECT_EQ(field(message, "Content-Type:").rfind("multipart/alternative; boundary=\"Pellwin-", 0), 0u);
    EXPECT_EQ(field(message, "Content-Transfer-Encoding:"), "7bit\n");
    EXPECT_NE(body(message).find("text/plain; charset=us-ascii"), std::string::npos);
    EXPECT_NE(body(message).find("text/enriched; charset=us-ascii"), std::string::npos);
}

TEST_F(MimeEncodingTest, EncodingTwiceLeavesOneSetOfMimeFields)
{
    // The message starts with a Content-Type of its own and then passes the hook twice, so both a
    // foreign field and the encoder's earlier fields have to be replaced, not added to.
    auto message = outgoing("Subject: s\nContent-Type: text/html\n");
    MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("\xC3\xA9t\xC3\xA9"));
    MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("\xC3\xA9t\xC3\xA9"));
    int contentTypes = 0, versions = 0;
    for (std::string_view line : *message->header()) {
        // The comparison yields 0 or 1, so the sum counts the header lines that begin with this
        // key.
        contentTypes += line.rfind("Content-Type:", 0) == 0;
        versions += line.rfind("Mime-Version:", 0) == 0;
    }
    EXPECT_EQ(contentTypes, 1);
    EXPECT_EQ(versions, 1);
}

TEST_F(MimeEncodingTest, AttachedFileGivesPlainEnrichedAndMixedInThatOrder)
{
    PDRichText text("See the plan:\n");
    // The mode 0600 differs from regularFile's default of 0644, so finding it in the x-unix-mode
    // parameter shows that it was carried over from the wrapper.
    text.appendAttachment(std::make_shared<PDFileAttachment>(PDFileWrapper::regularFile("plan.pdf", "%PDF-1.4 bytes", 0600)));
    text.append("\nBye\n");
    auto message = outgoing("Subject: s\n");
    MIMEEncoder::filterOutgoingUsingMessage(message, text);
    const std::string b = body(message);
    auto plain = b.find("Content-Type: text/plain");
    auto enriched = b.find("Content-Type: text/enriched");
    auto mixed = b.find("Content-Type: multipart/mixed");
    // npos is the largest value, so a missing mixed part would pass the order checks below
    // unnoticed. A missing plain or enriched part fails them without help, because npos is not
    // less than the position that follows.
    ASSERT_NE(mixed, std::string::npos);
    EXPECT_LT(plain, enriched);
    EXPECT_LT(enriched, mixed);
    // The plain alternative cannot hold the file, so a line of text stands where the attachment
    // was. The line feeds around it come from the composed text itself.
    EXPECT_NE(b.find("See the plan:\n[An attachment was originally included here]\nBye\n"), std::string::npos);
    EXPECT_NE(b.find("Content-Type: application/pdf; name=\"plan.pdf\"; x-unix-mode=0600\n"), std::string::npos);
    EXPECT_NE(b.find("Content-Disposition: attachment; filename=\"plan.pdf\"\n"), std::string::npos);
    EXPECT_NE(b.find(PDData::encodedBase64Value("%PDF-1.4 bytes")), std::string::npos);
    // The end of the closing delimiter, its line feed and one more blank line.
    EXPECT_EQ(b.substr(b.size() - 4), "--\n\n");
}

// Character sets and transfer encodings.

TEST_F(MimeEncodingTest, NarrowestCharacterSetWins)
{
    struct Case {
        const char* preferred;
        const char* text;
        const char* characterSet;
    };
    // The preference matters only once ASCII, Latin 1 and Latin 2 have failed: "UTF-8" is set for
    // the first three cases and is not used. KOI8-R has no euro sign, so the last case falls back
    // to utf-8. The d in the Polish word is written \x64 because a hex escape takes in all hex
    // digits that follow, and \xB3d would be read as one number.
    const Case cases[] = {
        {"UTF-8", "plain", "us-ascii"},
        {"UTF-8", "gar\xC3\xA7on", "iso-8859-1"},
        {"UTF-8", "\xC5\x81\xC3\xB3\x64\xC5\xBA", "iso-8859-2"}, // Łódź
        {"UTF-8", "\xE6\x97\xA5\xE6\x9C\xAC", "utf-8"},
        {"ISO-2022-JP", "\xE6\x97\xA5\xE6\x9C\xAC", "iso-2022-jp"},
        {"Unicode-1-1", "\xE2\x82\xAC", "unicode-1-1"},
        {"KOI8-R", "\xE2\x82\xAC", "utf-8"},
    };
    for (const Case& c : cases) {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(c.preferred), PDDefaults::MIMEPreferredUnicodeEncoding);
        std::string name;
        EXPECT_TRUE(MIMEEncoder::characterSetEncodedDataWithString(c.text, &name)) << c.text;
        EXPECT_EQ(name, c.characterSet) << c.text;
    }
    // The preference is still KOI8-R here, left by the last round of the loop. Latin 2 comes
    // before it, and the emoji is outside it, so neither answer names it.
    EXPECT_EQ(MIMEEncoder::characterSetEncodingForString("\xC5\x81"), "iso-8859-2");
    EXPECT_EQ(MIMEEncoder::characterSetEncodingForString("\xF0\x9F\x98\x80"), "utf-8");
}

TEST_F(MimeEncodingTest, UnknownCharacterSetNameIsLogged)
{
    testsupport::LogCapture log;
    EXPECT_FALSE(MIMEEncoder::stringEncodingForCharacterSet("x-klingon"));
    EXPECT_EQ(MIMEEncoder::stringEncodingForCharacterSet("ISO-8859-1"), PDStringEncoding::ISOLatin1);
    // Two lookups but one record: the known name must log nothing. The assertion also guards the
    // indexing below.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].criticality, "Warning");
    EXPECT_NE(log.records()[0].message.find("Unknown character encoding: x-klingon"), std::string::npos);
}

TEST_F(MimeEncodingTest, InvalidUtf8IsMendedNotDropped)
{
    testsupport::LogCapture log;
    std::string name;
    // FF and FE cannot occur in valid UTF-8. Each bad byte becomes its own U+FFFD (EF BF BD), so
    // two bytes give two replacement characters, while the valid euro sign after them is kept.
    auto data = MIMEEncoder::characterSetEncodedDataWithString("ok \xFF\xFE end \xE2\x82\xAC", &name);
    ASSERT_TRUE(data);
    EXPECT_EQ(name, "utf-8");
    EXPECT_EQ(*data, "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xE2\x82\xAC");
}

TEST_F(MimeEncodingTest, TransferEncodingFollowsTheThreshold)
{
    struct Case {
        const char* preferred;
        std::string text;
        const char* encoding;
    };
    // The sizes show what is at stake. The last text is 13 ASCII bytes and 3 others: 13 + 9 = 22
    // characters quoted, 24 in Base64. The Greek one is 9 bytes, all escaped: 27 against 12. In
    // the third case 200 letters do not tip the choice, since in UTF-16 each of them still brings
    // a zero byte.
    const Case cases[] = {
        {"UTF-8", "na\xC3\xAFve", "quoted-printable"},                 // Latin 1: one byte each
        {"Unicode-1-1", "\xE2\x82\xAC", "base64"},                      // UTF-16 always
        {"Unicode-1-1", std::string(200, 'a') + "\xE2\x82\xAC", "base64"},
        {"UTF-8", "\xCE\xB1\xCE\xB2\xCE\xB3\xE2\x82\xAC", "base64"},   // Greek: twice the bytes
        {"UTF-8", "mostly ascii \xE2\x82\xAC", "quoted-printable"},
    };
    for (const Case& c : cases) {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(c.preferred), PDDefaults::MIMEPreferredUnicodeEncoding);
        auto part = MIMEEncoder::plainTextMessageUsingString(c.text);
        ASSERT_TRUE(part);
        EXPECT_EQ(field(part, "Content-Transfer-Encoding:"), std::string(c.encoding) + "\n") << c.text;
    }
}

TEST_F(MimeEncodingTest, QuotedPrintableForms)
{
    struct Case {
        std::string data;
        std::string encoded;
    };
    const std::string letters(100, 'a');
    // A tab is escaped even inside a line, "From " only at the start of one, and a blank only
    // where a line or the data ends. A carriage return becomes =0D while the line feed stays a
    // real line break. In the last two cases 70 letters, a blank and 10 letters make 81
    // characters, so the break moves back to the blank, and 74 letters plus a three-character
    // escape make 77, one over the limit of 76, so the break comes before the escape.
    const Case cases[] = {
        {"a=b\tc\x01\xFF", "a=3Db=09c=01=FF"},
        {"From here\nFrom there\nnot From\n", "=46rom here\n=46rom there\nnot From\n"},
        {"trailing blank \nand at the end ", "trailing blank=20\nand at the end=20"},
        {"cr\r\nlf", "cr=0D\nlf"},
        {letters, std::string(76, 'a') + "=\n" + std::string(24, 'a')},
        // Broken after the last blank inside the line.
        {std::string(70, 'b') + " " + std::string(10, 'c'), std::string(70, 'b') + " =\n" + std::string(10, 'c')},
        // Or before an encoded byte, never inside its three characters.
        {std::string(74, 'd') + "\xE9\xE9" + "e", std::string(74, 'd') + "=\n=E9=E9e"},
    };
    for (const Case& c : cases) {
        std::string encoded = MIMEEncoder::quotedPrintableStringWithData(c.data);
        EXPECT_EQ(encoded, c.encoded);
        EXPECT_EQ(decodedQuotedPrintable(encoded), c.data);
    }
}

TEST_F(MimeEncodingTest, QuotedPrintableKeepsEveryByteOnShortLines)
{
    std::string data;
    // The stride runs from 1 to 7 with the round, so the same byte meets different neighbours and
    // lands in different columns. Rounds with stride 1 contain all 256 values.
    for (int round = 0; round < 40; ++round)
        for (int c = 0; c < 256; c += 1 + round % 7)
            data += static_cast<char>(c);
    std::string encoded = MIMEEncoder::quotedPrintableStringWithData(data);
    EXPECT_EQ(decodedQuotedPrintable(encoded), data);
    std::istringstream lines(encoded);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 80u);
        // Blanks at the end of a line may be stripped in transport, so they must be escaped or
        // followed by a soft break's '='.
        EXPECT_NE(line.back(), ' ');
        for (unsigned char c : line)
            EXPECT_TRUE(c >= 32 && c < 127) << int(c);
    }
}

// Boundaries.

TEST_F(MimeEncodingTest, BoundariesDifferByTheirCounter)
{
    std::string first = MIMEEncoder::MIMESeparator();
    std::string second = MIMEEncoder::MIMESeparator();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.rfind("Pellwin-", 0), 0u);
    // The counter is what follows the last dash. Its starting value depends on how many boundaries
    // were drawn before, so the test looks at the difference between two calls.
    auto counter = [](const std::string& b) { return std::stol(b.substr(b.rfind('-') + 1)); };
    EXPECT_EQ(counter(second), counter(first) + 1);
}

TEST_F(MimeEncodingTest, BoundaryNeverOccursInTheParts)
{
    // Takes a real boundary apart to predict the ones that follow. A probe shaped like
    // Pellwin-900-4 gives the stem Pellwin-900, the time stem "Pellwin-", the time 900 and the
    // next counter 5.
    std::string probe = MIMEEncoder::MIMESeparator();
    std::string stem = probe.substr(0, probe.rfind('-'));
    std::string timeStem = stem.substr(0, stem.rfind('-') + 1);
    long time = std::stol(stem.substr(stem.rfind('-') + 1));
    long next = std::stol(probe.substr(probe.rfind('-') + 1)) + 1;
    // The next two boundaries, written in the text in capitals and as prefixes.
    std::string text;
    // The clock may tick between the probe and the call under test, so both the current and the
    // following second are covered, giving four delimiters.
    for (long t : {time, time + 1})
        for (long n : {next, next + 1}) {
            std::string delimiter = "--" + timeStem + std::to_string(t) + "-" + std::to_string(n);
            for (char& c : delimiter)
                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            // The extra 0 turns each delimiter into the beginning of a longer line. That still has
            // to count as a clash, because a reader may match a delimiter by its prefix.
            text += delimiter + "0\n";
        }
    std::string boundary = MIMEEncoder::separatorNotIn({text});
    std::string lowered = text;
    for (char& c : lowered)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string delimiter = "--" + boundary;
    for (char& c : delimiter)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Both sides are in lower case, so a boundary that differs from the text just in its capitals
    // is also refused.
    EXPECT_EQ(lowered.find(delimiter), std::string::npos) << boundary;
}

// Files.

TEST_F(MimeEncodingTest, ContentTypeComesFromTheExtension)
{
    // Case is ignored and the last extension decides, so a.tar.gz goes by "gz". No extension, an
    // unknown one and an empty one after a final dot all give application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"Report.PDF", "application/pdf"}, {"photo.jpeg", "image/jpeg"}, {"a.tar.gz", "application/gzip"},
        {"README", "application/octet-stream"}, {"odd.zzz", "application/octet-stream"},
        {"dot.", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        EXPECT_EQ(MIMEEncoder::contentTypeForFile(name), type) << name;
}

TEST_F(MimeEncodingTest, EncodingDirectivesMustBeADictionary)
{
    // Stores a string where a dictionary is expected; the lookup must raise an exception instead
    // of falling back to a default type.
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("text/plain"), PDDefaults::MIMEEncodings);
    try {
        MIMEEncoder::contentTypeForFile("a.txt");
        // Reached when nothing was thrown. FAIL records the failure and returns from the test, so
        // the handler below does not see it.
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_NE(e.reason().find("assertion failed"), std::string::npos);
    }
}

TEST_F(MimeEncodingTest, FileParts)
{
    auto part = MIMEEncoder::octetStreamWithFileWrapper(*PDFileWrapper::regularFile("notes.txt", "hi\n"));
    ASSERT_TRUE(part);
    EXPECT_EQ(field(part, "Content-Type:"), "text/plain; name=\"notes.txt\"; x-unix-mode=0644\n");
    EXPECT_EQ(field(part, "Content-Transfer-Encoding:"), "base64\n");
    EXPECT_EQ(field(part, "Content-ID:").front(), '<');
    // The three bytes 68 69 0A fill exactly one Base64 group, so there is no padding, and no line
    // feed follows.
    EXPECT_EQ(body(part), "aGkK");

    // Something that is neither a file nor a folder gives an empty result, whereas the missing
    // file name further down is treated as a caller's error and throws.
    auto special = std::make_shared<PDFileWrapper>();
    special->kind = PDFileWrapper::Kind::Other;
    special->filename = "fifo";
    EXPECT_FALSE(MIMEEncoder::octetStreamWithFileWrapper(*special));

    try {
        MIMEEncoder::octetStreamWithFileWrapper(*PDFileWrapper::regularFile("", "x"));
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason().rfind("No filename for file wrapper: ", 0), 0u);
    }
}

TEST_F(MimeEncodingTest, FileNamesThatNeedItUseParameterEncoding)
{
    // Plain ASCII, blanks included, fits in a quoted string. Accents or quotes call for the
    // percent-encoded form, and so does a long name, which is cut into numbered pieces: 70 letters
    // give 60 and 10. The character set is named in the first piece alone.
    const std::pair<std::string, std::string> cases[] = {
        {"plain name.txt", "filename=\"plain name.txt\""},
        {"na\xC3\xAFve.txt", "filename*=utf-8''na%C3%AFve.txt"},
        {"say \"hi\".txt", "filename*=utf-8''say%20%22hi%22.txt"},
        {std::string(70, 'n'), "filename*0*=utf-8''" + std::string(60, 'n') + "; filename*1*=" + std::string(10, 'n')},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(MIMEEncoder::parameter("filename", name), expected);
    // Pieces never cut a character.
    std::string accents;
    for (int i = 0; i < 30; ++i)
        accents += "\xC3\xA9";
    std::string encoded = MIMEEncoder::parameter("name", accents);
    // Each accented letter takes six characters, as %C3%A9. A piece cut inside one would begin
    // with %A9, and the two searches would then find different positions.
    EXPECT_EQ(encoded.find("*1*=%C3%A9"), encoded.find("*1*="));
}

TEST_F(MimeEncodingTest, FoldersNestAndAnEmptyOneStillHoldsAPart)
{
    auto folder = PDFileWrapper::directory(
        "project", {PDFileWrapper::regularFile("a.txt", "A"), PDFileWrapper::directory("empty", {}, 0700)});
    auto part = MIMEEncoder::octetStreamWithFileWrapper(*folder);
    ASSERT_TRUE(part);
    std::string type = field(part, "Content-Type:");
    EXPECT_EQ(type.rfind("multipart/x-folder; name=\"project\"; x-unix-mode=0755; boundary=\"", 0), 0u);
    // The 10 is the length of the searched text with its opening quote, so the substring starts at
    // the first character of the boundary.
    std::string boundary = type.substr(type.find("boundary=\"") + 10);
    boundary = boundary.substr(0, boundary.find('"'));
    std::string b = body(part);
    EXPECT_EQ(b.rfind("--" + boundary + "\n", 0), 0u);
    // The closing delimiter is two dashes, the boundary, two dashes and a line feed: five
    // characters more than the boundary. Nothing may follow it.
    EXPECT_EQ(b.substr(b.size() - boundary.size() - 5), "--" + boundary + "--\n");
    EXPECT_NE(b.find("multipart/x-folder; name=\"empty\"; x-unix-mode=0700"), std::string::npos);
    // The empty folder's filler: a text part whose header is followed by a blank line, an empty
    // body and the next delimiter. a.txt cannot match here, since a file part's type carries a
    // name instead of a charset.
    EXPECT_NE(b.find("Content-Type: text/plain; charset=us-ascii\n\n\n--"), std::string::npos);
}

TEST_F(MimeEncodingTest, FileWrapperReadsFilesAndFolders)
{
    namespace fs = std::filesystem;
    fs::path root = fs::path(home.path()) / "attach";
    fs::create_directories(root / "sub");
    // The length is given because the contents begin with a NUL, which would end a C string at
    // once. This shows that files are read as bytes.
    testsupport::writeFile((root / "sub" / "b.bin").string(), std::string("\0\1\2", 3));
    testsupport::writeFile((root / "a.txt").string(), "alpha");
    ::chmod((root / "a.txt").c_str(), 0640);
    fs::create_symlink(root / "a.txt", root / "link");

    auto wrapper = PDFileWrapper::fileWrapperWithPath(root.string());
    ASSERT_EQ(wrapper->kind, PDFileWrapper::Kind::Directory);
    // Entries are expected in name order: a.txt, link, sub. The checks below index by that order,
    // so a wrong count has to stop the test here.
    ASSERT_EQ(wrapper->entries.size(), 3u);
    EXPECT_EQ(wrapper->entries[0]->filename, "a.txt");
    EXPECT_EQ(wrapper->entries[0]->contents, "alpha");
    EXPECT_EQ(wrapper->entries[0]->permissions, 0640u);
    EXPECT_EQ(wrapper->entries[1]->kind, PDFileWrapper::Kind::Other); // links inside are not followed
    EXPECT_EQ(wrapper->entries[2]->entries.at(0)->contents, std::string("\0\1\2", 3));
    EXPECT_THROW(PDFileWrapper::fileWrapperWithPath((root / "missing").string()), PDException);
}

// Enriched text.

TEST_F(MimeEncodingTest, EnrichedTextTags)
{
    PDTextAttributes bold;
    bold.bold = true;
    // Starts as a copy of bold, so that the two runs differ in italic alone and the tags can nest.
    PDTextAttributes boldItalic = bold;
    boldItalic.italic = true;
    PDTextAttributes red;
    red.foregroundColor = PDColor{1, 0, 0, 1};
    PDTextAttributes big;
    big.font = {"Courier", 16};
    PDTextAttributes centered;
    centered.paragraph.alignment = PDTextAlignment::Center;
    PDTextAttributes tabbed;
    tabbed.paragraph.tabStops = {36, 72};

    struct Case {
        std::vector<std::pair<std::string, PDTextAttributes>> runs;
        std::string enriched;
    };
    // A literal '<' is doubled. A run of line feeds gains one more, since enriched text reads a
    // single line feed as a blank: one becomes two, two become three. In the third case bold stays
    // open across all three runs while italic opens and closes inside it. Colour parts are written
    // in 16 bits, so 1.0 becomes ffff. The centred paragraph's line feeds stay inside its tags.
    const Case cases[] = {
        {{{"a < b", {}}}, "a << b"},
        {{{"one\ntwo\n\nthree", {}}}, "one\n\ntwo\n\n\nthree"},
        {{{"x", bold}, {"y", boldItalic}, {"z", bold}}, "<bold>x<italic>y</italic>z</bold>"},
        {{{"hot", red}}, "<color><param>ffff,0000,0000</param>hot</color>"},
        {{{"big", big}}, "<bigger><bigger>big</bigger></bigger>"},
        {{{"Title\n", centered}, {"body", {}}}, "<center>Title\n\n</center>body"},
        {{{"t", tabbed}}, "<x-tabstops><param>36L;72L</param>t</x-tabstops>"},
    };
    for (const Case& c : cases) {
        PDRichText text;
        for (const auto& [s, attributes] : c.runs)
            text.append(s, attributes);
        EXPECT_EQ(MIMEEncoder::enrichedTextBodyWithAttributedString(text), c.enriched);
    }
}

TEST_F(MimeEncodingTest, EnrichedTextReadsBackAsTheSameText)
{
    PDTextAttributes bold;
    bold.bold = true;
    PDTextAttributes family;
    family.font = {"Helvetica", 12};
    family.underline = true;
    // The angle brackets in the text look like tags, and the line feeds come singly and doubled,
    // inside and between styled runs. These are the places where encoder and parser must agree.
    PDRichText text("Dear <team>,\n\n");
    text.append("do not miss", bold);
    text.append(" the\nmeeting ", family);
    text.append("<<now>>\n", bold);
    EXPECT_TRUE(MIMEEncoder::isRichText(text));
    EXPECT_FALSE(MIMEEncoder::isRichText(PDRichText("plain")));

    auto tree = MIMERichTextParser::parseTreeWithString(MIMEEncoder::enrichedTextBodyWithAttributedString(text));
    PDRichText back;
    MIMERichTextParser::appendParseTree(*tree, back, {});
    EXPECT_EQ(back.string(), text.string());
    // Positions are looked up in the original text and used on the copy, which is meaningful just
    // because the two strings were compared as equal above.
    EXPECT_TRUE(back.attributesAt(text.string().find("miss")).bold);
    EXPECT_TRUE(back.attributesAt(text.string().find("meeting")).underline);
    EXPECT_EQ(back.attributesAt(text.string().find("meeting")).font.name, "Helvetica");
}

// Header fields.

TEST_F(MimeEncodingTest, TypedLineBreaksAreRefused)
{
    EXPECT_FALSE(MIMEEncoder::headerFieldError("Subject", "fine"));
    // The last value has the shape of a legal folded header line, and is refused all the same.
    for (const char* value : {"a\nBcc: x@example.org", "a\rb", "a\r\n b"})
        EXPECT_EQ(MIMEEncoder::headerFieldError("Subject", value),
                  "The Subject field holds a line break; the message was not sent.");

    auto message = outgoing("");
    // The value is set after the header was built, because parsing this text as a header would
    // make the second line a field of its own. The break must then be caught by the hook, before
    // the message can gain a Bcc field.
    message->header()->setSubject(std::string("Hi\nBcc: victim@example.org"));
    try {
        MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText("caf\xC3\xA9"));
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
        EXPECT_EQ(e.reason(), "The Subject field holds a line break; the message was not sent.");
    }
}

TEST_F(MimeEncodingTest, NonAsciiHeaderTextBecomesEncodedWords)
{
    auto header = Header::headerWithString(
        "From: J\xC3\xB6rg M\xC3\xBCller <jm@example.org>\n"
        "To: ann@example.org, \"Ren\xC3\xA9\" <rene@example.org>\n"
        "Subject: Gr\xC3\xBC\xC3\x9F\x65 aus K\xC3\xB6ln\n"
        "Message-ID: <1@example.org>\n"
        "X-Note: plain\n");
    // In address fields just the display name is encoded, and its quotes go; the address stays
    // readable for mail servers. Plain addresses and plain fields stay as they were.
    MIMEEncoder::encodeHeaderFields(*header);
    EXPECT_EQ(header->substringForKey("From:"), "=?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <jm@example.org>\n");
    EXPECT_EQ(header->substringForKey("To:"), "ann@example.org, =?utf-8?B?UmVuw6k=?= <rene@example.org>\n");
    EXPECT_EQ(header->substringForKey("Subject:"), MIMEEncoder::encodedWords("Gr\xC3\xBC\xC3\x9F\x65 aus K\xC3\xB6ln") + "\n");
    EXPECT_EQ(header->substringForKey("X-Note:"), "plain\n");

    // Words stay short and never split a character.
    std::string greek;
    // Forty letters are 80 bytes. A word of 75 characters has room for 60 Base64 characters, or 45
    // bytes, so the text has to be spread over several words.
    for (int i = 0; i < 40; ++i)
        greek += "\xCE\xB1";
    std::istringstream words(MIMEEncoder::encodedWords(greek));
    std::string all;
    for (std::string word; words >> word;) {
        EXPECT_LE(word.size(), 75u);
        // The prefix =?utf-8?B? takes 10 characters and the closing ?= two, hence 10 and 12.
        // Joining the decoded words without a blank matches how readers drop white space between
        // adjacent encoded words.
        all += PDData::decodedBase64Value(word.substr(10, word.size() - 12));
    }
    EXPECT_EQ(all, greek);
}

} // namespace

namespace {

// What Python's email package makes of a message: one line per finding, texts in Base64
// with their CR LF line ends read back as line feeds.
constexpr const char* PythonReader = R"PY(
import base64, email, sys
from email import policy
def b(v):
    return base64.b64encode(v if isinstance(v, bytes) else v.encode('utf-8')).decode()
msg = email.message_from_bytes(sys.stdin.buffer.read(), policy=policy.default)
for key in ('Subject', 'From', 'To'):
    if msg[key] is not None:
        print('HEADER', key, b(str(msg[key])))
for part in msg.walk():
    for d in part.defects:
        print('DEFECT', part.get_content_type(), type(d).__name__)
    for k, v in part.items():
        for d in getattr(v, 'defects', ()):
            print('DEFECT', k, type(d).__name__)
    if part.is_multipart():
        print('MULTIPART', part.get_content_type())
    elif part.get_content_disposition() == 'attachment':
        print('FILE', part.get_content_type(), b(part.get_filename() or ''), b(part.get_payload(decode=True)))
    else:
        print('TEXT', part.get_content_type(), b(part.get_content().replace('\r\n', '\n')))
)PY";

// The reader script's output sorted by kind. Texts and files keep the order of Python's walk,
// which goes depth first, so the tests can address them by index.
struct PythonView {
    std::vector<std::string> defects, multiparts;
    std::map<std::string, std::string> headers;
    std::vector<std::pair<std::string, std::string>> texts;                   // type, text
    std::vector<std::tuple<std::string, std::string, std::string>> files;     // type, name, bytes
};

// Checks messages against a reader that shares no code with the encoder. read() needs
// /usr/bin/python3 and uses the scratch home for its two files.
class PythonReadsMimeTest : public MimeEncodingTest {
protected:
    // The message as the mailer sends it (CR LF line ends), read by Python.
    PythonView read(const MessagePtr& message)
    {
        std::string text = wire(message);
        std::string onWire;
        for (char c : text) {
            if (c == '\n')
                onWire += '\r';
            onWire += c;
        }
        std::istringstream lines(onWire);
        // getline removes the line feed but leaves the carriage return, so 999 here means 998
        // characters of content.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 999u) << line.substr(0, 80);
        // The encoded message must consist of 7-bit bytes. The unsigned type matters: as a signed
        // char, a high byte would be negative and pass.
        for (unsigned char c : onWire)
            EXPECT_LT(c, 0x80u);

        std::string script = home.path() + "/reader.py", input = home.path() + "/message.eml";
        testsupport::writeFile(script, PythonReader);
        testsupport::writeFile(input, onWire);
        auto result = testsupport::runCommand("/usr/bin/python3 " + testsupport::shellQuote(script) + " < " +
                                              testsupport::shellQuote(input));
        EXPECT_EQ(result.status, 0) << result.output;
        PythonView view;
        std::istringstream out(result.output);
        for (std::string line; std::getline(out, line);) {
            std::istringstream words(line);
            // Base64 contains no blanks, so splitting at white space is enough to separate the
            // fields. A field missing at the end of the line stays an empty string.
            std::string kind, a, b, c;
            words >> kind >> a >> b >> c;
            if (kind == "DEFECT")
                view.defects.push_back(a + " " + b);
            else if (kind == "MULTIPART")
                view.multiparts.push_back(a);
            else if (kind == "HEADER")
                view.headers[a] = PDData::decodedBase64Value(b);
            else if (kind == "TEXT")
                view.texts.emplace_back(a, PDData::decodedBase64Value(b));
            else if (kind == "FILE")
                view.files.emplace_back(a, PDData::decodedBase64Value(b), PDData::decodedBase64Value(c));
            else
                ADD_FAILURE() << line;
        }
        return view;
    }

    // The plain text of an enriched part, read back through our own parser.
    static std::string enrichedText(const std::string& enriched)
    {
        auto tree = MIMERichTextParser::parseTreeWithString(enriched);
        PDRichText back;
        MIMERichTextParser::appendParseTree(*tree, back, {});
        return back.string();
    }
};

TEST_F(PythonReadsMimeTest, PlainTextPartsInEveryCharacterSet)
{
    // 1801 characters in one line. The 1500 letters offer no blank to break at, so soft breaks
    // inside a word are needed too.
    const std::string longLine = std::string(300, 'w') + " " + std::string(1500, 'z');
    // Between them the cases cover Latin 1, Latin 2, Japanese, pure ASCII with an overlong line,
    // and a euro sign. They also hold what transport tends to damage: "From " at a line start,
    // lines of dots alone, trailing blanks, a line of blanks, and an end without a line feed.
    const std::string cases[] = {
        "Caf\xC3\xA9 at noon.\nFrom the kitchen: cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65 \n",
        "\xC5\x81\xC3\xB3\x64\xC5\xBA, tabs\tand = signs\n",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\n",
        "ascii but " + longLine + "\n.\n..\nFrom x\n",
        "trailing blanks   \n\n  \nno newline at the end \xE2\x82\xAC ",
    };
    for (const std::string& text : cases) {
        auto message = outgoing("From: me@example.org\nTo: you@example.org\nSubject: t\n");
        MIMEEncoder::filterOutgoingUsingMessage(message, PDRichText(text));
        PythonView view = read(message);
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty vector.
        EXPECT_TRUE(view.defects.empty()) << view.defects.front();
        ASSERT_EQ(view.texts.size(), 1u);
        EXPECT_EQ(view.texts[0].first, "text/plain");
        EXPECT_EQ(view.texts[0].second, text);
    }
}

TEST_F(PythonReadsMimeTest, RichTextWithFilesFoldersAndEncodedHeaders)
{
    // 7919 is odd, so its multiples modulo 256 run through all byte values before repeating. The
    // 5000 bytes thus include NULs, line breaks and high bytes, and fill many Base64 lines.
    std::string binary;
    for (int i = 0; i < 5000; ++i)
        binary += static_cast<char>((i * 7919) % 256);
    PDTextAttributes bold;
    bold.bold = true;
    PDRichText text("Gr\xC3\xBC\xC3\x9F\x65, the <files>:\n");
    text.append("important", bold);
    text.append("\n");
    text.appendAttachment(std::make_shared<PDFileAttachment>(
        PDFileWrapper::regularFile("r\xC3\xA9sum\xC3\xA9 \"final\".pdf", binary, 0640)));
    text.append("\nand a folder\n");
    text.appendAttachment(std::make_shared<PDFileAttachment>(PDFileWrapper::directory(
        "src", {PDFileWrapper::regularFile("main.c", "int main(void) { return 0; }\n"),
                PDFileWrapper::directory("nothing", {})})));
    text.appendAttachment(std::make_shared<PDFileAttachment>(
        PDFileWrapper::regularFile(std::string(120, 'L') + ".txt", "long name\n")));

    // Too long for one encoded word, so Python has to join several of them without gaining or
    // losing a blank.
    const std::string subject = "Unterlagen f\xC3\xBCr das Treffen am Donnerstag in K\xC3\xB6ln, "
                                "bitte vorher ansehen und kommentieren";
    auto message = outgoing("From: J\xC3\xB6rg M\xC3\xBCller <jm@example.org>\n"
                            "To: \"Ren\xC3\xA9 D.\" <rene@example.org>\nSubject: " + subject + "\n");
    MIMEEncoder::filterOutgoingUsingMessage(message, text);
    PythonView view = read(message);

    EXPECT_TRUE(view.defects.empty()) << view.defects.front();
    EXPECT_EQ(view.headers["Subject"], subject);
    EXPECT_EQ(view.headers["From"], "J\xC3\xB6rg M\xC3\xBCller <jm@example.org>");
    EXPECT_EQ(view.headers["To"], "\"Ren\xC3\xA9 D.\" <rene@example.org>");
    // Walk order, outermost first: the alternatives, the mixed part with the files, then the
    // folder src and the empty folder inside it.
    EXPECT_EQ(view.multiparts,
              (std::vector<std::string>{"multipart/alternative", "multipart/mixed", "multipart/x-folder",
                                        "multipart/x-folder"}));

    const std::string placeholder = "[An attachment was originally included here]";
    // A lower bound, because the pieces of text between attachments and the filler of the empty
    // folder are listed as texts too. Just the first three are examined.
    ASSERT_GE(view.texts.size(), 3u);
    EXPECT_EQ(view.texts[0].first, "text/plain");
    // The folder and the long-named file were appended with no text between them, so their
    // placeholders touch.
    EXPECT_EQ(view.texts[0].second, "Gr\xC3\xBC\xC3\x9F\x65, the <files>:\nimportant\n" + placeholder +
                                        "\nand a folder\n" + placeholder + placeholder);
    EXPECT_EQ(view.texts[1].first, "text/enriched");
    EXPECT_EQ(enrichedText(view.texts[1].second), view.texts[0].second);
    // Inside the mixed part the text is cut at each attachment; this is the piece before the first
    // file.
    EXPECT_EQ(enrichedText(view.texts[2].second), "Gr\xC3\xBC\xC3\x9F\x65, the <files>:\nimportant\n");

    // The file inside the folder counts as an attachment of its own, while the empty folder's
    // filler has no attachment disposition and is not among the files.
    ASSERT_EQ(view.files.size(), 3u);
    EXPECT_EQ(view.files[0], std::make_tuple(std::string("application/pdf"),
                                             std::string("r\xC3\xA9sum\xC3\xA9 \"final\".pdf"), binary));
    EXPECT_EQ(view.files[1], std::make_tuple(std::string("application/octet-stream"), std::string("main.c"),
                                             std::string("int main(void) { return 0; }\n")));
    EXPECT_EQ(std::get<1>(view.files[2]), std::string(120, 'L') + ".txt");
    EXPECT_EQ(std::get<2>(view.files[2]), "long name\n");
}

} // namespace


namespace {

TEST_F(MimeEncodingTest, OurOwnDecoderShowsWhatTheEncoderWrote)
{
    // The euro sign is in neither Latin 1 nor Latin 2, which forces utf-8, and the second line
    // begins with "From ", which the encoder escapes.
    PDRichText text("Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC\nFrom here on\n");
    auto message = outgoing("Subject: t\n");
    MIME filter;
    filter.filterOutgoingUsingMessage(message, text);
    ASSERT_EQ(field(message, "Content-Type:"), "text/plain; charset=utf-8\n");

    // Rebuilt from text alone, so the decoder has nothing but the header fields and the body to go
    // by.
    auto received = Message::messageWithString(wire(message));
    // Starts with other text to show that the incoming filter replaces what is displayed and does
    // not append to it.
    PDRichText shown("raw");
    filter.filterIncomingUsingMessage(received, shown);
    EXPECT_EQ(shown.string(), text.string());
}

} // namespace
