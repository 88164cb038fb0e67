/*
 * Runs MIME decoding from field texts up to whole messages. The lower tests call the parsers for
 * parameters, quoted-printable, charsets, encoded words and HTML directly; the others build a
 * message from a string or a fixture, decode it and compare the shown text, the attachment files
 * and the log. Attachments land in the registry's directory unless the message carries a sink of
 * its own in its user info. Bad input is expected to give readable text and a log record, so many
 * cases check both.
 */
#include "DecodingEnvironment.h"
#include "support/LogCapture.h"
#include "foundation/PDDataExtensions.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "mime/MIME.h"
#include "mime/MIMEAttachmentSink.h"
#include "model/MIMECharset.h"
#include "mime/MIMEHTMLText.h"
#include "mime/PDUUCoder.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

// Test comes first among the bases, then DecodingEnvironment, then log, so the environment is
// complete before capturing starts and is still there when capturing ends.
class MimeDecoding : public ::testing::Test, protected DecodingEnvironment {
protected:
    // Marks the message as top level, as the tests here expect of a message that is shown by
    // itself; a message built in another way has to set the flag by hand.
    static MessagePtr message(const std::string& text)
    {
        auto m = Message::messageWithString(text);
        m->userInfo()[PDTopLevelMessage] = true;
        return m;
    }
    static MessagePtr fixture(const std::string& name)
    {
        return message(readFile(std::string(PELLWIN_TEST_DATA) + "/mime/" + name));
    }
    static MIME::DecodedMessage show(const std::string& text) { return MIME::decodedMessage(message(text)); }

    // Searches what the fixture's own capture has collected since the test began. Loops over cases
    // use a local capture instead, so that a record from an earlier case cannot satisfy a later
    // one.
    bool logged(const std::string& part) const
    {
        for (const auto& record : log.records())
            if (record.message.find(part) != std::string::npos)
                return true;
        return false;
    }

    static unsigned modeOf(const std::string& path)
    {
        struct stat info {};
        ::stat(path.c_str(), &info);
        // The mask drops the file type bits and keeps the permissions together with the setuid,
        // setgid and sticky bits, so a stray special bit would fail a comparison with 0644 or
        // 0755.
        return info.st_mode & 07777;
    }

    testsupport::LogCapture log;
};

TEST_F(MimeDecoding, FieldTextsGiveTypeSubtypeAndParameters)
{
    // Leading blanks and letter case do not matter, and the type ends at a semicolon or, as in the
    // next line, at a blank.
    EXPECT_EQ(MIME::contentTypeAndSubtypeWithString(" Text/PLAIN; charset=x\n"), "text/plain");
    EXPECT_EQ(MIME::contentTypeAndSubtypeWithString("text/plain charset"), "text/plain");
    EXPECT_EQ(MIME::contentTypeWithString("Multipart/Mixed; b=1"), "multipart");
    EXPECT_EQ(MIME::subtypeWithString("Multipart/Mixed; b=1"), "mixed");
    // A field without parameters gives an empty optional, which callers have to test before they
    // look up a name.
    EXPECT_FALSE(MIME::parametersWithString("text/plain"));

    // The rows go from plain values to quoted ones, where a semicolon or an escaped quote belongs
    // to the value, then to numbered pieces joined in order, percent escapes with a charset, and
    // encoded words. In the mixed row only the first piece is escaped: %FC is read as iso-8859-1
    // and becomes the two bytes C3 BC, and "sse.txt" is appended as it stands. An empty parameter
    // between two semicolons is passed over.
    struct Case {
        const char* field;
        const char* name;
        const char* value;
    } cases[] = {
        {"text/plain; Charset=UTF-8", "charset", "UTF-8"},
        {"multipart/mixed; boundary=\"a;b c\"", "boundary", "a;b c"},
        {"application/x; name=\"say \\\"hi\\\".txt\"", "name", "say \"hi\".txt"},
        {"attachment; filename = plain name.txt ; size=3", "filename", "plain name.txt"},
        {"attachment; filename*0=\"long\"; filename*1=\"-name\"; filename*2=\".pdf\"", "filename", "long-name.pdf"},
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt", "filename", "\xE2\x82\xAC rates.txt"},
        {"attachment; filename*0*=iso-8859-1'de'Gr%FC; filename*1=\"sse.txt\"", "filename", "Gr\xC3\xBCsse.txt"},
        {"attachment; filename=\"=?UTF-8?B?w6l0w6kucGRm?=\"", "filename", "\xC3\xA9t\xC3\xA9.pdf"},
        {"text/plain; ; charset=us-ascii", "charset", "us-ascii"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto parameters = MIME::parametersWithString(c.field);
        ASSERT_TRUE(parameters);
        // Names are looked up in lower case, though the first row writes "Charset"; values keep
        // their case.
        EXPECT_EQ((*parameters)[c.name], c.value);
    }
}

// An "=" that starts no escape is kept with what follows it (RFC 2045), so links and
// texts that were never encoded survive.
TEST_F(MimeDecoding, QuotedPrintableDecodesEscapesAndSoftBreaksAndKeepsBadSequences)
{
    // Bad sequences are kept and the scan goes on after them. In "a ==41 b" the first "=" is
    // followed by another "=", so it stays, while the second one starts the valid escape =41 and
    // gives "A": the result is "a =A b". At the end of the input a lone "=" is dropped, but "=4"
    // is kept, and both are logged.
    struct Case {
        const char* input;
        const char* output;
        const char* warning; // part of a logged text, or ""
    } cases[] = {
        {"=41=62c", "Abc", ""},
        {"caf=e9", "caf\xE9", ""},
        {"joined =\nline", "joined line", ""},
        {"crlf =\r\nline", "crlf line", ""},
        {"padded =  \nline", "padded line", ""},
        {"x=4Gy", "x=4Gy", "Invalid character in quoted-printable sequence: G"},
        {"http://x/?id=od&lang=UT", "http://x/?id=od&lang=UT", "Invalid character in quoted-printable sequence: o"},
        {"a ==41 b", "a =A b", "Invalid character in quoted-printable sequence: ="},
        {"blank = after", "blank = after", "Invalid character in quoted-printable sequence: a"},
        {"trailing=", "trailing", "ends inside an escape"},
        {"trailing=4", "trailing=4", "ends inside an escape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // A capture for this row alone, because the rows without a warning require that nothing at
        // all was logged.
        testsupport::LogCapture capture;
        EXPECT_EQ(MIME::decodeQuotedPrintableWithString(c.input), c.output);
        if (!*c.warning) {
            EXPECT_TRUE(capture.records().empty());
            continue;
        }
        bool found = false;
        for (const auto& record : capture.records())
            found = found || record.message.find(c.warning) != std::string::npos;
        EXPECT_TRUE(found);
    }
}

TEST_F(MimeDecoding, CharsetsAreReadThroughTheTableAndIconv)
{
    // Besides the table names the rows cover a name still in its quotes and bytes that do not fit
    // the charset. For an unknown set, bytes that form valid UTF-8 are kept, as with C3 A9, and a
    // lone E9 is read as iso-8859-1. In known utf-8 a bad byte becomes U+FFFD, the bytes EF BF BD.
    // The row unicode-1-1 gives its length explicitly, since a plain literal would end at the zero
    // byte.
    struct Case {
        const char* charset;
        std::string bytes;
        const char* text;
        bool known;
    } cases[] = {
        {"iso-8859-1", "caf\xE9", "caf\xC3\xA9", true},
        // Names are matched whole: a longer name is another charset.
        {"ISO-8859-1-foo", "caf\xE9", "caf\xC3\xA9", false},
        {"unicode-1-1-utf-7", "Hi Mom -+Jjo--!", "Hi Mom -\xE2\x98\xBA-!", true},
        {"UTF-7", "+AOk-t+AOk-", "\xC3\xA9t\xC3\xA9", true},
        {"iso-8859-15", "\xA4", "\xE2\x82\xAC", true},
        {"iso-8859-2", "\xB1", "\xC4\x85", true},
        {"\"utf-8\"", "\xC3\xA9", "\xC3\xA9", true},
        {"windows-1252", "\x80", "\xE2\x82\xAC", true},
        {"koi8-r", "\xC1", "\xD0\xB0", true},
        {"unicode-1-1", std::string("\x00\x41", 2), "A", true},
        {"iso-2022-jp", "\x1B$B$3\x1B(B", "\xE3\x81\x93", true},
        {"us-ascii", "caf\xC3\xA9", "caf\xC3\xA9", true},
        {"x-no-such-set", "caf\xE9", "caf\xC3\xA9", false},
        {"x-no-such-set", "caf\xC3\xA9", "caf\xC3\xA9", false},
        {"utf-8", "bad\xFF!", "bad\xEF\xBF\xBD!", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.charset);
        // Starts as the opposite of the expected answer, so the check fails if toUTF8 leaves the
        // flag unset.
        bool known = !c.known;
        EXPECT_EQ(MIMECharset::toUTF8(c.bytes, c.charset, &known), c.text);
        EXPECT_EQ(known, c.known);
    }
}

TEST_F(MimeDecoding, EncodedWordsInHeadersAreDecoded)
{
    // White space between two encoded words disappears, even across a folded line, but white space
    // next to plain text stays. A word with an unknown charset, without an end or with invalid
    // base64 is left as written. In a q word the underscore stands for a blank, and a raw byte
    // that is not UTF-8 is read as iso-8859-1.
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {"=?UTF-8?B?w6k=?=", "\xC3\xA9"},
        {"=?iso-8859-1?q?caf=E9_au_lait?= ok", "caf\xC3\xA9 au lait ok"},
        {"=?utf-8?q?a?= =?utf-8?q?b?=", "ab"},
        {"=?utf-8?q?a?=\n =?utf-8?q?b?=", "ab"},
        {"x =?utf-8?q?a?= y", "x a y"},
        {"=?x-unknown?q?a?=", "=?x-unknown?q?a?="},
        {"=?utf-8?q?unterminated", "=?utf-8?q?unterminated"},
        {"=?utf-8?B?!!!?=", "=?utf-8?B?!!!?="},
        {"raw caf\xE9", "raw caf\xC3\xA9"},
        {"=?ISO-2022-JP?B?GyRCJDMbKEI=?=", "\xE3\x81\x93"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(decodeHeaderWords(c.input), c.output);
    }
    // Openings that never close leave a long field as it was.
    std::string unclosed;
    // 12 characters times 100,000 make a field of 1,200,000 characters with no "?=" in it, so a
    // decoder that searched to the end again for each opening would do quadratic work.
    for (int i = 0; i < 100000; ++i)
        unclosed += "=?utf-8?q?a ";
    EXPECT_EQ(decodeHeaderWords(unclosed), unclosed);
}

TEST_F(MimeDecoding, AMessageWithoutContentTypeIsShownUnchanged)
{
    // The body contains tags to show that nothing is interpreted when the type is not given.
    auto m = message("Subject: x\n\nplain <b>text</b>\n");
    PDRichText text("plain <b>text</b>\n");
    PDRichText before = text;
    MIME().filterIncomingUsingMessage(m, text);
    EXPECT_EQ(text, before);
}

TEST_F(MimeDecoding, MixedPartsShowTextAndSaveAttachmentsWhateverTheBoundaryCase)
{
    // The delimiters differ from the declared "AbC" in case, and one of them ends in CRLF. The
    // attachment name carries directories and the disposition asks for mode 0777; the checks below
    // expect just the last path component and mode 0644. Neither preamble nor epilogue may show up
    // in the text.
    auto decoded = show("Message-ID: <m1@x>\n"
                        "Content-Type: multipart/mixed; boundary=\"AbC\"\n\n"
                        "preamble\n--abc\n"
                        "Content-Type: text/plain; charset=iso-8859-1\n\nHall\xF6\n"
                        "--ABC\r\n"
                        "Content-Type: application/pdf; name=\"../../secret/report.pdf\"\n"
                        "Content-Transfer-Encoding: base64\n"
                        "Content-Disposition: attachment; x-unix-mode=0777\n\n"
                        "JVBERi0x\n"
                        "--aBc--\nepilogue\n");
    ASSERT_EQ(decoded.attachments.size(), 1u);
    const auto& attachment = *decoded.attachments[0];
    EXPECT_EQ(attachment.fileName(), "report.pdf");
    EXPECT_EQ(attachment.path(), registry->attachmentPath() + "/report.pdf");
    EXPECT_EQ(readFile(attachment.path()), "%PDF-1");
    EXPECT_EQ(modeOf(attachment.path()), 0644u);
    EXPECT_EQ(decoded.text.plainText(), "Hall\xC3\xB6\n[Attachment: report.pdf]");
    // Rules out the warning about missing separators, which would mean that the body had been
    // shown without being split.
    EXPECT_FALSE(logged("separators"));
}

TEST_F(MimeDecoding, AttachmentsAreWrittenOnceAndEqualNamesInOneMessageGetTwoFiles)
{
    // Two parts share the name a.txt and a third has none. The Message-ID matters because the text
    // is decoded twice and the second run must arrive at the same three files.
    std::string text = "Message-ID: <twice@x>\n"
                       "Content-Type: multipart/mixed; boundary=b\n\n"
                       "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\none\n"
                       "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\ntwo\n"
                       "--b\nContent-Type: application/octet-stream\n\nnameless\n"
                       "--b--\n";
    auto first = show(text);
    ASSERT_EQ(first.attachments.size(), 3u);
    EXPECT_EQ(readFile(first.attachments[0]->path()), "one");
    EXPECT_EQ(readFile(first.attachments[1]->path()), "two");
    EXPECT_NE(first.attachments[0]->path(), first.attachments[1]->path());
    EXPECT_TRUE(logged("Message did not specify file name: "));

    // Changing the file between the runs tells reuse from rewriting: if the second decoding wrote
    // the file again, "changed" would be replaced by "one".
    testsupport::writeFile(first.attachments[0]->path(), "changed");
    // show parses the text into a new Message, so the files are found again without any help from
    // the first object.
    auto second = show(text);
    ASSERT_EQ(second.attachments.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(second.attachments[i]->path(), first.attachments[i]->path());
    EXPECT_EQ(readFile(second.attachments[0]->path()), "changed");
    // Counts the directory entries: still three after two decodings, so the second run left no
    // further copies.
    EXPECT_EQ(std::distance(fs::directory_iterator(registry->attachmentPath()), fs::directory_iterator()), 3);
}

TEST_F(MimeDecoding, PlainTextWinsOverHTMLInAlternatives)
{
    auto m = fixture("alternative.eml");
    auto decoded = MIME::decodedMessage(m);
    EXPECT_EQ(decoded.text.plainText(), "Meet at the caf\xC3\xA9 at noon.");
    EXPECT_TRUE(decoded.attachments.empty());
    // The subject keeps the line end of its field, which is why the expected text ends in a line
    // feed.
    EXPECT_EQ(decodeHeaderWords(*m->header()->subject()), "Caf\xC3\xA9 plans\n");

    // With a row of its own the HTML part, listed last, is the one shown.
    PDPlist directives = MIME::dynamicMIMEDirectives();
    directives["MIMEDecodings"]["text/html"] = PDPlist::array({"MIME", "decodeTextHTML:representation:"});
    MIME::setDynamicMIMEDirectives(directives);
    auto parts = MIME::MIMEComponentsWithMessage(m);
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    // Among the alternatives with a decoding of their own the later one wins, so the added row
    // moves the choice from the first part to the second.
    EXPECT_EQ(MIME::preferredMIMEAlternative(*parts), (*parts)[1]);
    // Taking the row out again brings the choice back to plain text and undoes the change to the
    // shared directives.
    directives["MIMEDecodings"].dictionaryValue().erase("text/html");
    MIME::setDynamicMIMEDirectives(directives);
    EXPECT_EQ(MIME::preferredMIMEAlternative(*parts), (*parts)[0]);

    // The directives must be a dictionary; a plain string is refused with an exception.
    EXPECT_THROW(MIME::setDynamicMIMEDirectives(PDPlist("no")), PDException);
}

TEST_F(MimeDecoding, HTMLAloneIsShownAsTextAndKeptAsAttachment)
{
    auto m = fixture("html-only.eml");
    auto decoded = MIME::decodedMessage(m);
    std::string text = decoded.text.plainText();
    // Block elements become line breaks, list items get a bullet, a link shows its target in angle
    // brackets and the image appears as a name in square brackets. The source itself is offered as
    // message.html.
    EXPECT_EQ(text, "This week\n\nRead the article <https://example.org/a> now.\nSecond line\n\n"
                    "\xE2\x80\xA2 One\n\xE2\x80\xA2 Two & three\n\n[logo]\n[Attachment: message.html]");
    ASSERT_EQ(decoded.attachments.size(), 1u);
    // The script is missing from the shown text above but present in the file, so the attachment
    // holds the HTML source and not the converted text.
    EXPECT_NE(readFile(decoded.attachments[0]->path()).find("<script>"), std::string::npos);
    // The shown message's own header is left alone.
    EXPECT_FALSE(m->header()->contentDisposition());
    // Decoding the same message again leads to the same file instead of a second one.
    EXPECT_EQ(MIME::decodedMessage(m).attachments[0]->path(), decoded.attachments[0]->path());
}

TEST_F(MimeDecoding, HTMLTextLeavesOutScriptsAndDecodesReferences)
{
    // A ">" inside a quoted attribute does not end its tag, and a "<" that starts no tag remains
    // text. Unknown references and a lone "&" are kept. A mailto link whose address is already its
    // text is not repeated, and a javascript target is left out. Text that is not empty ends in
    // one line feed; an unclosed tag gives nothing.
    struct Case {
        const char* html;
        const char* text;
    } cases[] = {
        {"<p>a</p><p>b</p>", "a\n\nb\n"},
        {"x<script type='a>b'>document.write('<p>no</p>')</script>y", "xy\n"},
        {"<!-- <p>hidden</p> -->shown", "shown\n"},
        {"&lt;tag&gt; &#233;&#xE9; &unknown; &", "<tag> \xC3\xA9\xC3\xA9 &unknown; &\n"},
        {"<pre>  two\n  lines</pre>", "  two\n  lines\n"},
        {"<a href=\"mailto:a@b\">a@b</a>", "a@b\n"},
        {"<a href=\"javascript:x()\">click</a>", "click\n"},
        {"1 < 2 and <3", "1 < 2 and <3\n"},
        {"<unclosed", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(MIMEHTMLText::plainTextFromHTML(c.html), c.text);
    }
}

TEST_F(MimeDecoding, AFolderBecomesADirectoryWithoutUnsafeModes)
{
    // The whole folder counts as one attachment; its parts become files beneath the directory and
    // are not listed separately.
    auto decoded = MIME::decodedMessage(fixture("folder.eml"));
    ASSERT_EQ(decoded.attachments.size(), 1u);
    const auto& folder = *decoded.attachments[0];
    EXPECT_EQ(folder.iconKind(), PDTextAttachment::IconKind::Folder);
    EXPECT_EQ(folder.path(), registry->attachmentPath() + "/project");
    EXPECT_TRUE(fs::is_directory(folder.path()));
    EXPECT_EQ(modeOf(folder.path()), 0755u);
    EXPECT_EQ(readFile(folder.path() + "/build.sh"), "#!/bin/sh\necho hi\n");
    // The file starts with "#!/bin/sh" and still gets no execute bit; among the checked modes just
    // the directory has one.
    EXPECT_EQ(modeOf(folder.path() + "/build.sh"), 0644u);
    EXPECT_EQ(readFile(folder.path() + "/notes.txt"), "notes");
    EXPECT_EQ(decoded.text.plainText(), "The folder follows.\n[Attachment: project]");
}

TEST_F(MimeDecoding, AFolderWhoseDirectoryCannotBeMadeIsShownAsText)
{
    // Common file systems allow 255 bytes for a name, so creating the directory fails at 300
    // without any further preparation.
    std::string name(300, 'f'); // longer than a file name may be
    auto decoded = show("Message-ID: <long-folder@x>\nContent-Type: multipart/mixed; boundary=outer\n\n"
                        "--outer\nContent-Type: text/plain\n\nThe folder follows.\n"
                        "--outer\nContent-Type: multipart/x-folder; boundary=inner\n"
                        "Content-Disposition: attachment; filename=\"" + name + "\"\n\n"
                        "--inner\nContent-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\n"
                        "folder notes\n--inner--\n--outer--\n");
    // When the directory cannot be made, the parts fall back into the text, even notes.txt, which
    // is marked as an attachment. The reader still gets the content and the log names the reason.
    EXPECT_TRUE(decoded.attachments.empty());
    std::string text = decoded.text.plainText();
    // Calling rfind with position 0 can match at the start alone, so this asks whether the text
    // begins with the sentence.
    EXPECT_EQ(text.rfind("The folder follows.\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nfolder notes\n"), std::string::npos) << text;
    EXPECT_TRUE(logged("Unable to create directory"));
}

TEST_F(MimeDecoding, UuencodedPartsAreDecodedEvenWithoutEnd)
{
    // The encoded data carry a name with "../" and mode 0755. The checks in the loop expect the
    // file beneath the registry's directory with mode 0644, so neither value is taken over as it
    // is.
    std::string encoded = PDUUCoder::uuencodeData("hello, world\n", "../hello.txt", 0755);
    struct Case {
        // The second row cuts the text at its last "end" and loses the closing line. The data must
        // still come out whole, with a warning in the log.
        const char* name;
        std::string body;
        bool warnsOfEnd;
    } cases[] = {
        {"complete", encoded, false},
        {"without end", encoded.substr(0, encoded.rfind("end")), true},
        // Fits as a file name, though not beneath a directory.
        {"long name", PDUUCoder::uuencodeData("hello, world\n", std::string(235, 'n'), 0644), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        // The case name goes into the Message-ID, which makes the rows different messages; with
        // one id for all, a file from an earlier row might be taken for the current one.
        auto decoded = show(std::string("Message-ID: <uu-") + c.name + "@x>\nContent-Type: application/octet-stream\n"
                            "Content-Transfer-Encoding: x-uuencode\n\n" + c.body);
        ASSERT_EQ(decoded.attachments.size(), 1u);
        EXPECT_EQ(decoded.attachments[0]->path().substr(0, registry->attachmentPath().size() + 1),
                  registry->attachmentPath() + "/");
        EXPECT_EQ(readFile(decoded.attachments[0]->path()), "hello, world\n");
        EXPECT_EQ(modeOf(decoded.attachments[0]->path()), 0644u);
        // Compares both ways: the cut text has to log something, and the complete ones have to log
        // nothing.
        EXPECT_EQ(!capture.records().empty(), c.warnsOfEnd);
    }
}

TEST_F(MimeDecoding, EnrichedTextIsFormatted)
{
    auto decoded = show("Content-Type: text/enriched\n\nplain <bold>strong</bold>\n");
    // Enriched text turns a single line break into a blank, hence the blank at the end.
    EXPECT_EQ(decoded.text.string(), "plain strong ");
    EXPECT_TRUE(decoded.text.attributesAt(decoded.text.string().find("strong")).bold);
    EXPECT_FALSE(decoded.text.attributesAt(0).bold);
}

TEST_F(MimeDecoding, NestedMessagesAreShownAfterASeparator)
{
    std::string inner = "Subject: inner\nContent-Type: text/plain; charset=utf-8\n\ninner text\n";
    // The first two line feeds end the outer header; the third is an extra empty line before the
    // nested message, which must not make its header look like body text.
    auto decoded = show("Content-Type: message/rfc822\n\n\n" + inner);
    std::string dashes;
    for (int i = 0; i < 10; ++i)
        dashes += "\xE2\x80\x94";
    // Of the nested message just the body follows the line of ten dashes; its Subject is not part
    // of the shown text.
    EXPECT_EQ(decoded.text.string(), "\n" + dashes + "\n\ninner text\n");
}

// What bad input does: shown as well as possible, logged, nothing thrown.
TEST_F(MimeDecoding, DamagedMessagesAreShownAsWellAsPossible)
{
    // A row passes if decoding does not throw, the text contains the expected piece and some log
    // record contains the expected words. In the base64 row the characters "*" and "!" are
    // skipped, so "aGV*sb!G8=" reads as "aGVsbG8=" and gives "hello". In the row for a part
    // without a header the lines before the empty line must survive, since they are content and
    // not fields.
    struct Case {
        const char* name;
        std::string text;
        std::string shown;  // part of the plain text
        const char* logged; // part of a log record
    } cases[] = {
        {"no closing delimiter",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\n\nlast part\n", "first\nlast part",
         "ends without its closing delimiter"},
        {"boundary never occurs", "Content-Type: multipart/mixed; boundary=b\n\n--x\n\ntext\n", "--x\n\ntext",
         "did not contain proper multipart separators"},
        {"no boundary parameter", "Content-Type: multipart/alternative\n\nalone\n", "alone",
         "did not contain proper multipart separators"},
        {"base64 with garbage", "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGV*sb!G8=\n", "hello",
         "outside base64"},
        {"qp ends in =", "Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nend=", "end",
         "ends inside an escape"},
        {"unknown charset", "Content-Type: text/plain; charset=x-martian\n\ncaf\xE9\n", "caf\xC3\xA9",
         "Unknown character set x-martian"},
        {"empty content type", "Content-Type: ;\n\nbody\n", "body", "No content type specified"},
        {"part without header",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nno header here\nsecond line\n\nthird\n"
         "--b\nContent-Type: text/plain\n\nnext part\n--b--\n",
         "no header here\nsecond line\n\nthird\nnext part", "No content type specified"},
        // A header is every line up to the empty line; a line there that is no field is
        // skipped and the header kept.
        {"line that is no field in a part's header",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\nstray line\n\nrest\n--b--\n",
         "rest", "is no field and was skipped: stray line"},
        {"parameters without their indent",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain;\ncharset=iso-8859-1\n\ncaf\xE9\n--b--\n",
         "caf\xC3\xA9", "was joined to the field before it: charset=iso-8859-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture capture;
        std::string text;
        EXPECT_NO_THROW(text = show(c.text).text.plainText());
        // Compares by substring, so a row can name the piece that matters without fixing the text
        // around it.
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
        bool found = false;
        for (const auto& record : capture.records())
            found = found || record.message.find(c.logged) != std::string::npos;
        EXPECT_TRUE(found);
    }
}

TEST_F(MimeDecoding, DeepNestingHugePartsAndLongHeadersDecode)
{
    // Twenty nested messages: every level is shown.
    std::string nested = "Content-Type: text/plain\n\ninnermost\n";
    // Wraps from the inside out, so the innermost text can be reached only by decoding twenty
    // levels.
    for (int i = 0; i < 20; ++i)
        nested = "Content-Type: message/rfc822\n\n" + nested;
    auto decoded = show(nested);
    EXPECT_NE(decoded.text.string().find("innermost"), std::string::npos);

    // Far deeper than any mail: cut off as text, logged.
    std::string deep = "Content-Type: text/plain\n\nbottom\n";
    // Numbered boundaries keep the levels apart, because a shared one would let an inner delimiter
    // end an outer part. At 300 levels the decoder has to stop descending; the test asks for no
    // exception and a log record, not for the innermost text.
    for (int i = 0; i < 300; ++i)
        deep = "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) +
               "\n" + deep + "\n--b" + std::to_string(i) + "--\n";
    EXPECT_NO_THROW(show(deep));
    EXPECT_TRUE(logged("levels deep"));

    // A part header of 10,000 fields.
    std::string fields;
    // Content-Type comes after these fields, so the header has to be read to its end before the
    // part can be decoded, and none of it may appear in the text.
    for (int i = 0; i < 10000; ++i)
        fields += "X-Field-" + std::to_string(i) + ": value\n";
    auto longHeader = show("Content-Type: multipart/mixed; boundary=b\n\n--b\n" + fields +
                           "Content-Type: text/plain\n\nafter the fields\n--b--\n");
    EXPECT_EQ(longHeader.text.plainText(), "after the fields");

    // A 50 MB attachment.
    std::string data(50u << 20, '\0');
    // The values run 0, 138, 25 and so on and repeat after 251 bytes. 251 is prime and divides no
    // power of two, so a block of such a size that is lost, doubled or swapped would shift the
    // pattern and show in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7919 % 251);
    auto big = show("Message-ID: <big@x>\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                    "Content-Type: application/octet-stream; name=big.bin\nContent-Transfer-Encoding: base64\n\n" +
                    PDData::encodedBase64Value(data) + "\n--b--\n");
    ASSERT_EQ(big.attachments.size(), 1u);
    EXPECT_EQ(fs::file_size(big.attachments[0]->path()), data.size());
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 50 MB strings on failure.
    EXPECT_TRUE(readFile(big.attachments[0]->path()) == data);
}

TEST_F(MimeDecoding, TheRepresentationKeepsItsAttributes)
{
    // The caller's text brings its own font; the filter replaces the string "raw" but must carry
    // the font over to what it puts there.
    PDTextAttributes attributes;
    attributes.font = PDFont{"Times", 14};
    PDRichText text("raw", attributes);
    MIME().filterIncomingUsingMessage(message("Content-Type: text/plain\n\nshown\n"), text);
    EXPECT_EQ(text.string(), "shown\n");
    EXPECT_EQ(text.attributesAt(0).font, attributes.font);
}

} // namespace

namespace {

// A body that lies in a mailbox file is read from there in pieces, and its attachments are
// decoded straight into their files: the bytes agree across every piece boundary, for each
// transfer encoding, and a sink other than the store gets the files.
TEST_F(MimeDecoding, AMailboxBodyIsDecodedFromItsFileIntoTheSinksFiles)
{
    std::string data;
    // Yields 3,146,962 bytes, one more than a multiple of three, so the base64 text ends in
    // padding and its last group is decoded as well.
    for (size_t i = 0; data.size() < (3u << 20) + 1234; ++i)
        data += static_cast<char>((i * 7919) >> 3);
    std::string qpText;
    // Has a byte above 127 and an "=" in each line, so the encoded form is full of escapes, and a
    // piece boundary can fall inside one.
    for (int i = 0; i < 40000; ++i)
        qpText += "line " + std::to_string(i) + " caf\xE9 = end\n";
    std::string base64 = PDData::encodedBase64Value(data);
    std::string wrapped;
    // Wraps at 76 characters, so line ends lie between base64 groups and have to be skipped
    // wherever a piece begins or ends.
    for (size_t at = 0; at < base64.size(); at += 76)
        wrapped += base64.substr(at, 76) + "\n";
    std::string qp;
    // The unsigned type matters: as a signed char, E9 would be negative and the format would not
    // give two digits. Here it becomes "=E9", and "=" itself becomes "=3D".
    for (unsigned char c : qpText) {
        if (c == '\n' || (c >= 33 && c <= 126 && c != '=') || c == ' ')
            qp += static_cast<char>(c);
        else
            qp += PDFormat("=%02X", static_cast<unsigned>(c));
    }
    const std::string header = "Message-ID: <file@x>\nContent-Type: multipart/mixed; boundary=b\n\n";
    const std::string body = "--b\nContent-Type: application/octet-stream; name=\"one.bin\"\n"
                             "Content-Transfer-Encoding: base64\n\n" + wrapped +
                             "--b\nContent-Type: text/plain; name=\"two.txt\"\nContent-Disposition: attachment\n"
                             "Content-Transfer-Encoding: quoted-printable\n\n" + qp +
                             "--b\nContent-Type: application/octet-stream; name=\"three.bin\"\n"
                             "Content-Transfer-Encoding: x-uuencode\n\n" +
                             PDUUCoder::uuencodeData(data.substr(0, 100000), "three.bin", 0644) + "--b--\n";
    const std::string path = home.path() + "/mbox";
    // Its size is the offset of the body in the file, so it has to be exactly what is written
    // ahead of the body.
    const std::string before = "From x\n" + header;
    // The next "From" line lies directly after the body; reading beyond the given length would
    // bring it into the decoded text.
    testsupport::writeFile(path, before + body + "From y\n\n");
    auto parsed = Message::messageWithString(header);
    // The header comes from the string and the body is just a path, an offset and a length, so the
    // parts have to be read from the mailbox file.
    auto m = Message::messageWithHeader(parsed->header(), LazyCachedBody::bodyWithPath(path, before.size(), body.size()));
    m->userInfo()[PDTopLevelMessage] = true;
    auto sink = std::make_shared<MIMEDirectorySink>(home.path() + "/saved");
    // Stored under the base class pointer, while the test keeps the derived one to ask for the
    // written paths later.
    m->userInfo()[MIMEAttachmentSinkKey] = std::shared_ptr<MIMEAttachmentSink>(sink);

    auto decoded = MIME::decodedMessage(m);
    ASSERT_EQ(decoded.attachments.size(), 3u);
    // The paths are listed in the order of the parts, with the names those parts give.
    EXPECT_EQ(sink->written(), (std::vector<std::string>{home.path() + "/saved/one.bin", home.path() + "/saved/two.txt",
                                                        home.path() + "/saved/three.bin"}));
    // (Compared whole, not printed: they are megabytes.) The line end before a delimiter
    // is the delimiter's.
    EXPECT_TRUE(readFile(home.path() + "/saved/one.bin") == data);
    // The last line feed of qpText is missing because it precedes a delimiter. The uuencoded part
    // needs no such cut, as its data end with its own closing line.
    EXPECT_TRUE(readFile(home.path() + "/saved/two.txt") == qpText.substr(0, qpText.size() - 1));
    EXPECT_TRUE(readFile(home.path() + "/saved/three.bin") == data.substr(0, 100000));
    // The decoded part reads its bytes back from its file.
    EXPECT_TRUE(decoded.attachments[0]->message()->body()->dataValue() == data);
    // With the message's own sink in use, nothing may be left in the registry's directory.
    EXPECT_TRUE(fs::is_empty(registry->attachmentPath()));
}

} // namespace
