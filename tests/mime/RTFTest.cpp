// The RTF reader and writer: what documents from other programs hold, the round trip of
// our rich text through RTF, and input that is broken, huge or deeply nested.
#include "mime/RTFReader.h"
#include "mime/RTFWriter.h"

#include <gtest/gtest.h>


namespace {

// Attributes with nothing set, for a run that must not pick up the style of the run before it.
PDTextAttributes plainAttributes()
{
    return {};
}

TEST(RTFReaderTest, ReadsWhatDocumentsHold)
{
    struct Case {
        const char* name;
        const char* rtf;
        const char* text;
    };
    // Unicode parameters are signed 16-bit numbers: -4064 is 65536 - 4064 = 61472, U+F020. The
    // pair -10179 and -8704 is D83D DE00, which joins to U+1F600. The "?" after each is the
    // fallback for older readers and must not show up. The same letter, e with an acute accent, is
    // byte e9 in Windows-1252 but 8e in Mac Roman, so the charset word decides.
    const Case cases[] = {
        {"paragraphs and tabs", "{\\rtf1\\ansi a\\par b\\tab c\\line d}", "a\nb\tc\nd"},
        {"escaped braces and backslash", "{\\rtf1 \\{x\\}\\\\}", "{x}\\"},
        {"8-bit in Windows-1252", "{\\rtf1\\ansi caf\\'e9 \\'80}", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"8-bit in Mac Roman", "{\\rtf1\\mac caf\\'8e}", "caf\xC3\xA9"},
        {"unicode with fallback skipped", "{\\rtf1\\uc1 \\u8364?x\\u-4064?}", "\xE2\x82\xACx\xEF\x80\xA0"},
        {"unicode beyond the plane", "{\\rtf1\\u-10179?\\u-8704?}", "\xF0\x9F\x98\x80"},
        {"ignorable destination", "{\\rtf1 a{\\*\\generator Writer 1.0;}b}", "ab"},
        {"info and stylesheet skipped", "{\\rtf1{\\info{\\title T}}{\\stylesheet{\\s0 Normal;}}body}", "body"},
        {"line breaks in the source are not text", "{\\rtf1 one\r\ntwo}", "onetwo"},
        {"named characters", "{\\rtf1 \\emdash\\lquote q\\rquote\\~}", "\xE2\x80\x94\xE2\x80\x98q\xE2\x80\x99\xC2\xA0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RTFReader::richTextWithRTF(c.rtf).string(), c.text);
    }
}

TEST(RTFReaderTest, ReadsFontsStylesColoursAndParagraphs)
{
    // Of the two spaces after \b0 and \i0, the first ends the control word and the second is text.
    const char* rtf =
        "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;\\f1\\fmodern Courier;}\n"
        "{\\colortbl;\\red255\\green0\\blue0;}\n"
        "\\pard\\tx720\\tx1440\\qc\\li360\\f0\\fs24 centred \\b bold\\b0  \\i it\\i0  \\ul u\\ulnone\\par\n"
        "\\pard\\qr\\f1\\fs20\\cf1 red}";
    PDRichText text = RTFReader::richTextWithRTF(rtf);
    ASSERT_EQ(text.string(), "centred bold it u\nred");
    const auto& first = text.attributesAt(0);
    // Font sizes are in half points, so \fs24 is 12.
    EXPECT_EQ(first.font, (PDFont{"Helvetica", 12}));
    EXPECT_EQ(first.paragraph.alignment, PDTextAlignment::Center);
    // Indents and tab stops are in twentieths of a point: 360 gives 18, and 720 and 1440 give 36
    // and 72.
    EXPECT_EQ(first.paragraph.leftIndent, 18);
    EXPECT_EQ(first.paragraph.tabStops, (std::vector<double>{36, 72}));
    EXPECT_FALSE(first.bold);
    EXPECT_TRUE(text.attributesAt(text.string().find("bold")).bold);
    EXPECT_TRUE(text.attributesAt(text.string().find("it")).italic);
    EXPECT_TRUE(text.attributesAt(text.string().find("u\n")).underline);
    // Searched from the end because "centred" also contains "red".
    const auto& red = text.attributesAt(text.string().rfind("red"));
    EXPECT_EQ(red.font, (PDFont{"Courier", 10}));
    // \pard drops the centring of the paragraph before it, and \qr then sets the new alignment.
    EXPECT_EQ(red.paragraph.alignment, PDTextAlignment::Right);
    ASSERT_TRUE(red.foregroundColor);
    // The colour table opens with a bare ";", which takes entry 0, so \cf1 is the red entry. Its
    // 255 becomes 1.
    EXPECT_EQ(*red.foregroundColor, (PDColor{1, 0, 0, 1}));
}

TEST(RTFReaderTest, AttachmentMarkersBecomeAttachmentsWithoutTheirPlaceholder)
{
    // The placeholder comes once as the raw byte AC after a line break and once as the escape
    // \'ac; neither may reach the text. The first file name holds a space, so a name runs on to
    // the \width word.
    const char* rtf = "{\\rtf1\\ansi before {{\\NeXTGraphic picture one.tiff \\width1280 \\height960}\n\xAC}"
                      " after{{\\NeXTGraphic notes.txt \\width0 \\height0}\\'ac}}";
    // Records the names in the order the reader asks for attachments.
    std::vector<std::string> asked;
    PDRichText text = RTFReader::richTextWithRTF(rtf, [&](const std::string& name) {
        asked.push_back(name);
        return std::make_shared<PDTextAttachment>(name, PDTextAttachment::IconKind::File);
    });
    EXPECT_EQ(asked, (std::vector<std::string>{"picture one.tiff", "notes.txt"}));
    EXPECT_EQ(text.string(), "before " + std::string(PDAttachmentCharacter) + " after" + std::string(PDAttachmentCharacter));
    ASSERT_EQ(text.attachments().size(), 2u);
    EXPECT_EQ(text.attachments()[0].attachment->fileName(), "picture one.tiff");
}

TEST(RTFRoundTripTest, RichTextComesBackTheSame)
{
    PDTextAttributes body;
    body.font = {"Helvetica", 12};
    PDTextAttributes heading = body;
    heading.font = {"Times Roman", 18};
    heading.bold = true;
    heading.paragraph.alignment = PDTextAlignment::Center;
    PDTextAttributes coloured = body;
    coloured.italic = true;
    coloured.underline = true;
    coloured.foregroundColor = PDColor{0, 1, 0, 1};
    coloured.paragraph.tabStops = {28, 56};
    coloured.paragraph.leftIndent = 10;
    // A negative first line indent inside a left indent of 10 makes a hanging paragraph, so the
    // sign has to survive too.
    coloured.paragraph.firstLineIndent = -5;
    coloured.paragraph.alignment = PDTextAlignment::Justified;

    PDRichText text;
    // Braces and backslashes are RTF syntax and come back only if the writer escapes them.
    text.append("Title {with} \\braces\\\n", heading);
    text.append("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 tab\there ", body);
    text.appendAttachment(std::make_shared<PDTextAttachment>("report.pdf", PDTextAttachment::IconKind::File), body);
    text.append("\n", body);
    coloured.paragraph.alignment = PDTextAlignment::Justified;
    text.append("green words\n", coloured);
    // After the coloured run, the writer has to take back colour, tabs and indents, or they would
    // leak into this one.
    text.append("last", plainAttributes());

    std::string rtf = RTFWriter::rtfWithRichText(text);
    // The cast matters where char is signed: a byte from 0x80 up would be negative and pass the
    // comparison.
    for (char c : rtf)
        ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "RTF is written in ASCII";
    PDRichText back = RTFReader::richTextWithRTF(rtf);
    EXPECT_EQ(back.string(), text.string());
    // Compares more than the characters checked above. No callback is passed when reading, so the
    // reader makes the attachment itself, and it must equal the one put in.
    EXPECT_EQ(back, text) << rtf;
}

TEST(RTFRoundTripTest, AttachmentsAreWrittenUnderTheNamesGiven)
{
    PDRichText text;
    text.appendAttachment(std::make_shared<PDTextAttachment>("a.txt", PDTextAttachment::IconKind::File));
    // The callback's name goes into the RTF in place of the attachment's own.
    std::string rtf = RTFWriter::rtfWithRichText(text, [](const PDTextAttachment&) { return std::string("a-2.txt"); });
    EXPECT_NE(rtf.find("\\NeXTGraphic a-2.txt "), std::string::npos);
    EXPECT_EQ(RTFReader::richTextWithRTF(rtf).attachments().at(0).attachment->fileName(), "a-2.txt");
}

TEST(RTFReaderTest, BrokenInputIsReadAsFarAsItGoes)
{
    struct Case {
        const char* name;
        std::string rtf;
        std::string text;
    };
    const Case cases[] = {
        {"truncated in a group", "{\\rtf1 abc{\\b def", "abcdef"},
        {"truncated in a control word", "{\\rtf1 abc\\pa", "abc"},
        {"truncated in a hex escape", "{\\rtf1 abc\\'e", "abce"},
        {"too many closing braces", "{\\rtf1 a}}}b}", "ab"},
        {"a bad hex escape", "{\\rtf1 a\\'zzb}", "azzb"},
        {"an endless control word", "{\\rtf1 a\\" + std::string(1000, 'x') + " b}", "ab"},
        {"a huge parameter", "{\\rtf1 \\fs99999999999999999 a\\u99999999999999 b}", "a\xEF\xBF\xBD"},
        {"not RTF at all", "plain words", "plain words"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RTFReader::richTextWithRTF(c.rtf).string(), c.text);
    }
}

TEST(RTFReaderTest, DeepAndHugeDocumentsAreRead)
{
    // A reader that called itself for each group could run out of stack here. The "y" shows that
    // the closing braces are matched up again.
    std::string deep = "{\\rtf1 " + std::string(100000, '{') + "x" + std::string(100000, '}') + "y}";
    EXPECT_EQ(RTFReader::richTextWithRTF(deep).string(), "xy");

    std::string huge = "{\\rtf1\\ansi ";
    while (huge.size() < 20 * 1024 * 1024)
        huge += "{\\b bold} plain \\'e9\\u8364? {\\i\\ul x}\\par\n";
    PDRichText text = RTFReader::richTextWithRTF(huge);
    // Each round adds 42 bytes of source and 19 bytes of UTF-8 text, so 20 MiB of RTF yields about
    // 9 MiB of text.
    EXPECT_GT(text.length(), 8u * 1024 * 1024);
    EXPECT_TRUE(text.attributesAt(text.string().find("bold")).bold);
}

TEST(RTFReaderTest, RecognisesRTF)
{
    // Blanks and line breaks before the opening brace are allowed, but a signature cut short is
    // not enough.
    EXPECT_TRUE(RTFReader::isRTF("  \n{\\rtf1 x}"));
    EXPECT_FALSE(RTFReader::isRTF("{\\rt"));
    EXPECT_FALSE(RTFReader::isRTF("hello"));
}

} // namespace
