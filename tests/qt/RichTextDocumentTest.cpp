/*
 * Checks that rich text put into a QTextDocument by RichTextDocument::fill shows the right Qt
 * formats and comes back equal through RichTextDocument::richText. Most tests build a PDRichText,
 * fill a fresh document with the fixture's options, then look at the document through Qt's own
 * classes, at the text read back, or at both. Attachments are followed by position and by object
 * identity, and one test edits the filled document with a cursor before reading it back. The
 * fixture creates the application object before it sets the fonts and the tests fill any document.
 */
#include "ui/qt/RichTextDocument.h"

#include "mime/Urlifier.h"
#include "model/AttachmentRegistry.h"
#include "qt/QtTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <memory>

namespace {

// Builds attributes in one expression, so the tables below can state just what differs from the
// defaults: the callback gets a default-made value and changes it in place.
PDTextAttributes with(const std::function<void(PDTextAttributes&)>& change)
{
    PDTextAttributes attributes;
    change(attributes);
    return attributes;
}

struct Piece {
    std::string text;
    PDTextAttributes attributes;
};

// Appends the pieces in order, so an empty list gives an empty text, the "empty" case of the round
// trip.
PDRichText richTextOf(const std::vector<Piece>& pieces)
{
    PDRichText text;
    for (const auto& piece : pieces)
        text.append(piece.text, piece.attributes);
    return text;
}

// The fragment of the document that holds exactly this text.
QTextCharFormat formatOf(const QTextDocument& document, const QString& text)
{
    // A fragment is a run of characters sharing one format, so the text must match a whole run:
    // asking for "bol" when the run is "bold" finds nothing. The first match in document order
    // wins.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().text() == text)
                return it.fragment().charFormat();
    // The failure is recorded without ending the test, and the default format returned lets the
    // caller's later checks run.
    ADD_FAILURE() << "no fragment " << text.toStdString();
    return {};
}

class RichTextDocumentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = testsupport::ensureApplication();
        options.baseFont = QFont("Courier", 12);
        // Both fonts are Courier 12, the same font the "named fixed" case names outright. Text
        // with no font, text marked fixed pitch and text naming Courier 12 must still come back as
        // three different sets of attributes.
        options.fixedPitchFont = options.baseFont;
    }

    // Declared first so that it is destroyed last, after the fonts held in options.
    std::unique_ptr<QApplication> app;
    RichTextDocument::Options options;
};

TEST_F(RichTextDocumentTest, AttributesSurviveTheRoundTrip)
{
    // The last member holds tab stops: just the tabbed style has any, at 36 and 72. The negative
    // third number checks that an indent below zero survives too.
    PDParagraphStyle centred{PDTextAlignment::Center, 20, 10, -5, {}};
    PDParagraphStyle tabbed{PDTextAlignment::Left, 0, 0, 0, {36, 72}};
    PDParagraphStyle right{PDTextAlignment::Right, 0, 0, 0, {}};
    PDParagraphStyle justified{PDTextAlignment::Justified, 4, 0, 0, {}};
    // Each case goes through fill and back and must compare equal. Grey uses 0x8000 / 65535
    // because QColor keeps 16 bits per channel: 0x8000 fits exactly, while 0.5 would fall between
    // two steps and come back changed. The line cases put breaks at the end and next to each
    // other, where an empty paragraph is easily lost.
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
    } cases[] = {
        {"plain", {{"just text", {}}}},
        {"empty", {}},
        {"styles",
         {{"a ", {}},
          {"bold", with([](auto& a) { a.bold = true; })},
          {" ", {}},
          {"italic", with([](auto& a) { a.italic = true; })},
          {"under", with([](auto& a) { a.underline = true; })},
          {"all", with([](auto& a) { a.bold = a.italic = a.underline = true; })}}},
        {"fonts",
         {{"helvetica", with([](auto& a) { a.font = {"Helvetica", 14}; })},
          {"sized", with([](auto& a) { a.font = {"", 9.5}; })},
          {"fixed", with([](auto& a) { a.fixedPitch = true; })},
          {"named fixed", with([](auto& a) { a.fixedPitch = true; a.font = {"Courier", 12}; })}}},
        {"colours",
         {{"red", with([](auto& a) { a.foregroundColor = PDColor{1, 0, 0, 1}; })},
          {"grey", with([](auto& a) { a.foregroundColor = PDColor{0x8000 / 65535.0, 0x8000 / 65535.0, 0x8000 / 65535.0, 1}; })},
          {"none", {}}}},
        {"paragraphs",
         {{"centred\n", with([&](auto& a) { a.paragraph = centred; })},
          {"tabbed\ttext\n", with([&](auto& a) { a.paragraph = tabbed; })},
          {"right\n", with([&](auto& a) { a.paragraph = right; })},
          {"justified", with([&](auto& a) { a.paragraph = justified; })}}},
        {"empty and trailing lines", {{"a\n\n", {}}, {"b\n", with([](auto& a) { a.bold = true; })}}},
        {"a bold line break", {{"x", {}}, {"bold\n", with([](auto& a) { a.bold = true; })}, {"next", {}}}},
        {"link text",
         {{"see ", {}},
          {"the site", with([](auto& a) { a.link = "http://example.org/"; })},
          {"red link", with([](auto& a) { a.link = "http://example.org/r"; a.foregroundColor = PDColor{1, 0, 0, 1}; a.underline = true; })},
          {".", {}}}},
        {"non-ASCII", {{"caf\xc3\xa9 \xe2\x82\xac ", {}}, {"\xf0\x9f\x98\x80", with([](auto& a) { a.bold = true; })}}},
    };
    for (const auto& c : cases) {
        PDRichText text = richTextOf(c.pieces);
        // A new document for each case, so no format or block of the previous one can leak in.
        QTextDocument document;
        RichTextDocument::fill(document, text, options);
        EXPECT_EQ(RichTextDocument::richText(document), text) << c.name;
    }
}

TEST_F(RichTextDocumentTest, TheDocumentShowsTheAttributes)
{
    PDRichText text;
    text.append("bold", with([](auto& a) { a.bold = true; }));
    text.append("fixed", with([](auto& a) { a.fixedPitch = true; }));
    text.append("big\n", with([](auto& a) { a.font = {"Helvetica", 18}; a.foregroundColor = PDColor{0, 0, 1, 1}; }));
    text.append("centred", with([](auto& a) { a.paragraph.alignment = PDTextAlignment::Center; a.paragraph.leftIndent = 30; }));
    QTextDocument document;
    RichTextDocument::fill(document, text, options);

    // The line break ends a block and is not part of a fragment, which is why formatOf is asked
    // for "big" and not "big\n".
    EXPECT_EQ(document.toPlainText(), "boldfixedbig\ncentred");
    EXPECT_EQ(formatOf(document, "bold").fontWeight(), QFont::Bold);
    QTextCharFormat fixed = formatOf(document, "fixed");
    EXPECT_TRUE(fixed.fontFixedPitch());
    // The piece names no font, so the family has to come from options.fixedPitchFont.
    EXPECT_EQ(fixed.property(QTextFormat::FontFamilies).toStringList(), QStringList{"Courier"});
    QTextCharFormat big = formatOf(document, "big");
    EXPECT_EQ(big.property(QTextFormat::FontFamilies).toStringList(), QStringList{"Helvetica"});
    EXPECT_EQ(big.fontPointSize(), 18);
    EXPECT_EQ(big.foreground().color(), QColor(0, 0, 255));
    QTextBlockFormat second = document.lastBlock().blockFormat();
    // The mask drops the vertical alignment bits, leaving the horizontal part to compare.
    EXPECT_EQ(second.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_EQ(second.leftMargin(), 30);
}

TEST_F(RichTextDocumentTest, AttachmentCharactersBecomeObjects)
{
    // The file is appended twice and the folder once, so the test can tell apart two places that
    // share one object.
    auto file = std::make_shared<MessageTextAttachment>("notes.txt", "/tmp/a/notes.txt");
    auto folder = std::make_shared<MessageTextAttachment>("photos", "/tmp/a/photos", PDTextAttachment::IconKind::Folder);
    PDRichText text("see ");
    text.appendAttachment(file);
    text.append("\nand ");
    text.appendAttachment(folder);
    text.appendAttachment(file);
    QTextDocument document;
    RichTextDocument::fill(document, text, options);

    EXPECT_EQ(document.toPlainText(), QString("see \uFFFC\nand \uFFFC\uFFFC"));
    // Positions count characters, the line break included: "see " fills 0 to 3, the first object
    // is at 4, "\nand " fills 5 to 9, and the other two are at 10 and 11.
    EXPECT_EQ(RichTextDocument::attachmentPositions(document), (std::vector<int>{4, 10, 11}));
    EXPECT_EQ(RichTextDocument::attachmentAt(document, 4), file);
    EXPECT_EQ(RichTextDocument::attachmentAt(document, 10), folder);
    EXPECT_EQ(RichTextDocument::attachmentAt(document, 11), file);
    // Position 3 is an ordinary space and 99 lies past the end; both give null.
    EXPECT_EQ(RichTextDocument::attachmentAt(document, 3), nullptr);
    EXPECT_EQ(RichTextDocument::attachmentAt(document, 99), nullptr);

    QTextCursor cursor(&document);
    // A cursor reports the format of the character before it, so position 5 reads the object at 4.
    cursor.setPosition(5);
    QTextCharFormat format = cursor.charFormat();
    ASSERT_TRUE(format.isImageFormat());
    QTextImageFormat image = format.toImageFormat();
    // The image format holds just a name; the picture must be registered in the document under
    // that name to be drawn.
    QVariant picture = document.resource(QTextDocument::ImageResource, QUrl(image.name()));
    ASSERT_TRUE(picture.canConvert<QImage>());
    EXPECT_FALSE(picture.value<QImage>().isNull());
    EXPECT_GT(image.width(), 0);
    EXPECT_GT(image.height(), 0);

    // The same objects come back, in their places.
    PDRichText back = RichTextDocument::richText(document);
    EXPECT_EQ(back, text);
    auto placed = back.attachments();
    ASSERT_EQ(placed.size(), 3u);
    // These compare pointers, so an equal copy of an attachment would not pass.
    EXPECT_EQ(placed[0].attachment, file);
    EXPECT_EQ(placed[1].attachment, folder);
    EXPECT_EQ(placed[2].attachment, file);
}

TEST_F(RichTextDocumentTest, LinksBecomeAnchors)
{
    auto urlifier = std::make_shared<Urlifier>();
    auto cell = std::make_shared<URLCell>("http://example.org/page", urlifier);
    PDRichText text("go ");
    // The cell is given the link as an attribute as well, which is what the anchor on its image is
    // checked against.
    text.appendAttachment(cell, with([](auto& a) { a.link = "http://example.org/page"; }));
    text.append(" or ");
    text.append("here", with([](auto& a) { a.link = "mailto:someone@example.org"; }));
    QTextDocument document;
    RichTextDocument::fill(document, text, options);

    QTextCursor cursor(&document);
    // "go " fills 0 to 2, so the cell is at 3 and the cursor must stand at 4 to report its format.
    cursor.setPosition(4);
    QTextCharFormat button = cursor.charFormat();
    EXPECT_TRUE(button.isImageFormat());
    EXPECT_TRUE(button.isAnchor());
    EXPECT_EQ(button.anchorHref(), "http://example.org/page");
    QTextCharFormat link = formatOf(document, "here");
    EXPECT_TRUE(link.isAnchor());
    EXPECT_EQ(link.anchorHref(), "mailto:someone@example.org");
    // The piece never asked for an underline: it is how a link is shown. The round trip below must
    // therefore not bring it back as an attribute.
    EXPECT_TRUE(link.fontUnderline());
    EXPECT_EQ(RichTextDocument::attachmentAt(document, 3), cell);
    EXPECT_EQ(RichTextDocument::richText(document), text);
}

TEST_F(RichTextDocumentTest, EditsComeBackAsRichText)
{
    PDRichText text("Hello\nworld");
    QTextDocument document;
    RichTextDocument::fill(document, text, options);

    QTextCursor cursor(&document);
    cursor.movePosition(QTextCursor::End);
    // A bare Qt format, not one made by fill, stands for what an editor would insert; just its
    // weight should be read as an attribute.
    QTextCharFormat bold;
    bold.setFontWeight(QFont::Bold);
    cursor.insertText(" again", bold);
    auto attachment = std::make_shared<MessageTextAttachment>("report.pdf", "/tmp/report.pdf");
    RichTextDocument::insertAttachment(cursor, attachment, {}, options);
    // An image from elsewhere has nothing behind it and is left out.
    QTextImageFormat foreign;
    foreign.setName("elsewhere.png");
    cursor.insertImage(foreign);
    // U+2028 is Qt's line break inside a block. It must come back as "\n", just as the end of a
    // block does.
    cursor.insertText(QString("\u2028end"));

    PDRichText expected("Hello\nworld");
    expected.append(" again", with([](auto& a) { a.bold = true; }));
    expected.appendAttachment(attachment);
    expected.append("\nend");
    EXPECT_EQ(RichTextDocument::richText(document), expected);
}

} // namespace
