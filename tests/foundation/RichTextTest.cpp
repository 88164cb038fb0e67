/*
 * Checks PDRichText, which keeps a UTF-8 string beside a list of runs, each holding a length in
 * bytes and the attributes for that stretch. Many cases edit the text built by threeRuns, then
 * compare the string, the attributes at chosen positions and the number of runs. After edits,
 * expectWellFormed checks that the runs still fit the string and that equal neighbours were
 * joined. Attachments stand in the string as a placeholder character and hang on the attributes of
 * their run. The last test covers the parsing of font descriptions.
 */
#include "foundation/PDException.h"
#include "foundation/PDRichText.h"

#include <gtest/gtest.h>

namespace {

PDTextAttributes bold()
{
    PDTextAttributes a;
    a.bold = true;
    return a;
}

PDTextAttributes italic()
{
    PDTextAttributes a;
    a.italic = true;
    return a;
}

// "plain bold italic" with the middle word bold and the last italic.
PDRichText threeRuns()
{
    // The result is 17 bytes in four runs, as the blank between the styled words is a run too:
    // plain from 0, bold from 6, the blank at 10 and italic from 11. The offsets in the tests
    // below depend on this layout.
    PDRichText text("plain ");
    text.append("bold", bold());
    text.append(" ");
    text.append("italic", italic());
    return text;
}

// Runs must cover the text exactly and neighbours without attachments must differ.
void expectWellFormed(const PDRichText& text)
{
    std::size_t total = 0;
    for (std::size_t i = 0; i < text.runs().size(); ++i) {
        EXPECT_GT(text.runs()[i].length, 0u) << "run " << i;
        // A run with an attachment is exempt because two equal attachments side by side must
        // remain two runs.
        if (i > 0 && !text.runs()[i].attributes.attachment) {
            EXPECT_FALSE(text.runs()[i - 1].attributes == text.runs()[i].attributes) << "run " << i;
        }
        total += text.runs()[i].length;
    }
    EXPECT_EQ(total, text.length());
}

TEST(RichText, AppendJoinsEqualRunsAndKeepsDifferentOnes)
{
    PDRichText text("ab");
    text.append("cd");
    text.append("ef", bold());
    // Empty text must not add a run; otherwise "gh" could not join "ef" and the second run would
    // not be four bytes long.
    text.append("");
    text.append("gh", bold());
    EXPECT_EQ(text.string(), "abcdefgh");
    ASSERT_EQ(text.runs().size(), 2u);
    EXPECT_EQ(text.runs()[0].length, 4u);
    EXPECT_EQ(text.runs()[1].length, 4u);
    expectWellFormed(text);

    PDRichText other = threeRuns();
    // Here the source is also the target, so append has to cope with its argument growing while it
    // is copied.
    other.append(other);
    EXPECT_EQ(other.string(), "plain bold italicplain bold italic");
    expectWellFormed(other);
}

TEST(RichText, AttributesAtReportsTheEffectiveRange)
{
    PDRichText text = threeRuns();
    PDTextRange range;
    // Byte 7 lies inside the bold word, and the range reported is the whole run from 6, not the
    // part from 7 on.
    EXPECT_TRUE(text.attributesAt(7, &range).bold);
    EXPECT_EQ(range, (PDTextRange{6, 4}));
    EXPECT_FALSE(text.attributesAt(10, &range).bold);
    EXPECT_EQ(range, (PDTextRange{10, 1}));
    EXPECT_TRUE(text.attributesAt(16).italic);
    // The last character is at 16. The length itself is a valid place to insert but has no
    // character whose attributes could be read.
    EXPECT_THROW(text.attributesAt(17), PDException);
    EXPECT_THROW(PDRichText().attributesAt(0), PDException);
}

TEST(RichText, InsertTakesThePreviousCharactersAttributesUnlessGiven)
{
    PDRichText text = threeRuns();
    // Position 10 is the border between the bold run and the plain blank; the new text follows the
    // character before it and becomes bold.
    text.insert(10, "er"); // after "bold"
    EXPECT_EQ(text.string(), "plain bolder italic");
    EXPECT_TRUE(text.attributesAt(11).bold);
    text.insert(0, ">", italic());
    EXPECT_TRUE(text.attributesAt(0).italic);
    text.insert(text.length(), "!");
    EXPECT_TRUE(text.attributesAt(text.length() - 1).italic);
    expectWellFormed(text);

    PDRichText empty;
    empty.insert(0, "x");
    EXPECT_EQ(empty.string(), "x");
    EXPECT_THROW(empty.insert(5, "y"), PDException);
}

TEST(RichText, InsertRichTextSplitsTheRunItLandsIn)
{
    PDRichText text("abcd", bold());
    PDRichText piece("XY", italic());
    // The bold run of four bytes is cut into two and two, with the italic piece between them.
    text.insert(2, piece);
    EXPECT_EQ(text.string(), "abXYcd");
    ASSERT_EQ(text.runs().size(), 3u);
    EXPECT_TRUE(text.attributesAt(1).bold);
    EXPECT_TRUE(text.attributesAt(2).italic);
    EXPECT_TRUE(text.attributesAt(4).bold);

    // Inserting text with the surrounding attributes leaves one run.
    text.insert(3, PDRichText("z", italic()));
    // The "z" went in between "X" and "Y" and carries their attributes, so the italic run grows to
    // three bytes and the count stays at three.
    expectWellFormed(text);
    EXPECT_EQ(text.runs().size(), 3u);
}

TEST(RichText, ReplaceAndEraseMergeTheNeighbours)
{
    struct Case {
        const char* name;
        PDTextRange range;
        const char* with;
        const char* expected;
        std::size_t runs;
    };
    // New text takes the attributes of the first replaced character. Replacing bytes 3 to 11
    // therefore gives a plain "-" that joins "pla", and with the rest of the italic word two runs
    // remain. An insertion at 0 has no character before it and joins the first run.
    const Case cases[] = {
        {"replacement takes the replaced attributes", {6, 4}, "thin", "plain thin italic", 4},
        {"replace across runs", {3, 9}, "-", "pla-talic", 2},
        {"replace the whole text", {0, 17}, "all", "all", 1},
        {"erase by empty replacement", {5, 6}, "", "plainitalic", 2},
        {"insert by empty range", {0, 0}, "> ", "> plain bold italic", 4},
    };
    for (const Case& c : cases) {
        PDRichText text = threeRuns();
        text.replace(c.range, c.with);
        EXPECT_EQ(text.string(), c.expected) << c.name;
        EXPECT_EQ(text.runs().size(), c.runs) << c.name;
        expectWellFormed(text);
    }

    PDRichText text = threeRuns();
    text.erase({6, 4}); // "plain  italic": the two plain blanks become one run
    EXPECT_EQ(text.string(), "plain  italic");
    EXPECT_EQ(text.runs().size(), 2u);
    // An empty text has no runs at all, not one run of length zero.
    text.erase({0, text.length()});
    EXPECT_TRUE(text.empty());
    EXPECT_TRUE(text.runs().empty());
}

TEST(RichText, RangesOutsideTheTextOrInsideACharacterAreRefused)
{
    PDRichText text("caf\xC3\xA9!"); // "café!": é is two bytes at 3
    // The text is six bytes long. The first range starts inside the two-byte character, the second
    // ends inside it, and the insertion would split it. The range at 5 with length 2 ends at 7,
    // beyond the text.
    EXPECT_THROW(text.replace({4, 1}, "e"), PDException);
    EXPECT_THROW(text.erase({3, 1}), PDException);
    EXPECT_THROW(text.insert(4, "x"), PDException);
    EXPECT_THROW(text.replace({5, 2}, "x"), PDException);
    // The position is the largest size_t, so position plus length wraps round to 1. A bounds check
    // on the plain sum would let this range through.
    EXPECT_THROW(text.updateAttributes({static_cast<std::size_t>(-1), 2}, [](PDTextAttributes&) {}),
                 PDException);
    // A refused edit leaves the string as it was.
    EXPECT_EQ(text.string(), "caf\xC3\xA9!");
    text.replace({3, 2}, "e");
    EXPECT_EQ(text.string(), "cafe!");
}

TEST(RichText, UpdateAttributesChangesOnlyTheRange)
{
    PDRichText text = threeRuns();
    // Bytes 4 to 11 take in the end of the plain run, the bold word, the blank and the first
    // italic letter. The runs at both borders must be split, while bold and italic are kept under
    // the new underline.
    text.updateAttributes({4, 8}, [](PDTextAttributes& a) { a.underline = true; });
    EXPECT_FALSE(text.attributesAt(3).underline);
    EXPECT_TRUE(text.attributesAt(4).underline);
    EXPECT_TRUE(text.attributesAt(7).bold);
    EXPECT_TRUE(text.attributesAt(7).underline);
    EXPECT_TRUE(text.attributesAt(11).italic);
    EXPECT_TRUE(text.attributesAt(11).underline);
    EXPECT_FALSE(text.attributesAt(12).underline);
    expectWellFormed(text);

    // Setting the same attributes everywhere gives one run again.
    text.setAttributes({0, text.length()}, PDTextAttributes{});
    EXPECT_EQ(text, PDRichText("plain bold italic"));
}

TEST(RichText, AttachmentsOccupyOneCharacterAndLeaveThePlainText)
{
    auto file = std::make_shared<PDTextAttachment>("report.pdf", PDTextAttachment::IconKind::File);
    PDRichText text("see ");
    text.appendAttachment(file);
    text.append(" and ");
    text.appendAttachment(std::make_shared<PDTextAttachment>("dir", PDTextAttachment::IconKind::Folder));
    EXPECT_EQ(text.string(), std::string("see ") + std::string(PDAttachmentCharacter) + " and " +
                                 std::string(PDAttachmentCharacter));
    EXPECT_EQ(text.plainText(), "see  and ");
    auto placed = text.attachments();
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].position, 4u);
    EXPECT_EQ(placed[0].attachment, file);
    // Four bytes of "see ", three for the placeholder and five of " and " put the second
    // attachment at 12.
    EXPECT_EQ(placed[1].position, 12u);
    EXPECT_EQ(placed[1].attachment->fileName(), "dir");

    // Text typed next to an attachment does not become part of it.
    text.insert(7, "x");
    // Byte 7 directly follows the first placeholder. Inserted text otherwise takes the attributes
    // before it, but the attachment must not be passed on.
    EXPECT_FALSE(text.attributesAt(7).attachment);
    EXPECT_EQ(text.attachments().size(), 2u);

    // Equal attachments side by side stay two objects in two runs.
    auto twin = std::make_shared<PDTextAttachment>("report.pdf", PDTextAttachment::IconKind::File);
    PDRichText pair;
    pair.appendAttachment(file);
    pair.appendAttachment(twin);
    EXPECT_EQ(pair.runs().size(), 2u);
    ASSERT_EQ(pair.attachments().size(), 2u);
    EXPECT_EQ(pair.attachments()[1].attachment, twin);
    EXPECT_EQ(pair.plainText(), "");
    // Erasing the length of one placeholder removes the first attachment only. The check below
    // compares pointers, so it tells the twin from the equal object that went.
    pair.erase({0, PDAttachmentCharacter.size()});
    EXPECT_EQ(pair.attachments()[0].attachment, twin);
}

// An attachment that reads as text, like a link button.
class Labelled : public PDTextAttachment {
public:
    // The base class is initialised before label_, so it must get the label as it stands; moving
    // it is left to the last use.
    explicit Labelled(std::string label)
        : PDTextAttachment(label, IconKind::Link), label_(std::move(label))
    {
    }
    std::string textEquivalent() const override { return label_; }

private:
    std::string label_;
};

// An attachment without text of its own vanishes from the plain text, while one that overrides
// textEquivalent is replaced by that text.
TEST(RichText, PlainTextUsesTheAttachmentsTextEquivalent)
{
    PDRichText text("go to ");
    text.appendAttachment(std::make_shared<Labelled>("http://example.org"));
    text.append(" now");
    EXPECT_EQ(text.plainText(), "go to http://example.org now");
}

TEST(RichText, EqualityComparesTextAttributesAndAttachmentsByValue)
{
    EXPECT_EQ(threeRuns(), threeRuns());
    PDRichText other = threeRuns();
    other.updateAttributes({0, 1}, [](PDTextAttributes& a) { a.foregroundColor = PDColor{1, 0, 0, 1}; });
    EXPECT_FALSE(other == threeRuns());
    EXPECT_FALSE(PDRichText("a") == PDRichText("a", bold()));

    PDRichText a, b, c;
    // The first two are separate objects with the same name and kind and compare equal; the third
    // differs in its kind alone.
    a.appendAttachment(std::make_shared<PDTextAttachment>("x", PDTextAttachment::IconKind::File));
    b.appendAttachment(std::make_shared<PDTextAttachment>("x", PDTextAttachment::IconKind::File));
    c.appendAttachment(std::make_shared<PDTextAttachment>("x", PDTextAttachment::IconKind::Folder));
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == c);
}

TEST(RichText, SubstringKeepsAttributes)
{
    PDRichText text = threeRuns();
    // Bytes 4 to 11 touch all four runs and keep "n ", "bold", " " and "i". Positions count from
    // the start of the piece, so the bold word begins at 2 there.
    PDRichText middle = text.substring({4, 8});
    EXPECT_EQ(middle.string(), "n bold i");
    ASSERT_EQ(middle.runs().size(), 4u);
    EXPECT_TRUE(middle.attributesAt(2).bold);
    EXPECT_TRUE(middle.attributesAt(7).italic);
    EXPECT_TRUE(text.substring({3, 0}).empty());
}

TEST(RichText, FontDescriptions)
{
    struct Case {
        const char* text;
        std::optional<PDFont> font;
    };
    // The last word is the size and the rest is the name, without the blanks between them even
    // when there are two. A missing, non-numeric or zero size gives no font.
    const Case cases[] = {
        {"Helvetica 12.0", PDFont{"Helvetica", 12}},
        {"Courier 10", PDFont{"Courier", 10}},
        {"Times Roman  9.5", PDFont{"Times Roman", 9.5}},
        {"Helvetica", std::nullopt},
        {"Helvetica big", std::nullopt},
        {"Helvetica 0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDFont::fromDescription(c.text), c.font) << c.text;
}

} // namespace
