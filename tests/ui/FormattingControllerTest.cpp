/*
 * Runs formatting commands on a small rich text with a given selection and reads back the text,
 * its attributes, the selection and the typing attributes. Character styles act on the selected
 * characters, while paragraph commands reach out to whole paragraphs. List commands also insert or
 * remove characters, so those tests check that the selection moves along. sample() builds a new
 * text on each call, which lets a test compare the controller's changed copy with the untouched
 * original.
 */
#include "ui/FormattingController.h"

#include <gtest/gtest.h>

namespace {

using Command = FormattingController::Command;

PDTextAttributes bold()
{
    PDTextAttributes attributes;
    attributes.bold = true;
    return attributes;
}

// "ab" plain, "cd" bold, "\nef" plain: three paragraphs with the middle one "cd".
PDRichText sample()
{
    // Offsets used below: "ab" is 0 and 1, its line feed 2, "cd" 3 and 4, its line feed 5, "ef" 6
    // and 7, the last line feed 8. The length is 9, and the line feed after "cd" is not bold.
    PDRichText text("ab\n");
    text.append("cd", bold());
    text.append("\nef\n");
    return text;
}

TEST(FormattingControllerTest, CharacterStylesToggleOverTheSelectionOrForTheNextTyping)
{
    struct Case {
        const char* name;
        PDTextRange selection;
        Command command;
        bool selectedAfter; // the style over the selection, or the typing style at a caret
    };
    // A style is taken away only when the whole selection has it. The range {1, 3} covers "b", a
    // line feed and "c", of which only "c" is bold, so Bold turns it on for all three.
    const Case cases[] = {
        {"plain selection becomes bold", {0, 2}, Command::Bold, true},
        {"all-bold selection loses bold", {3, 2}, Command::Bold, false},
        {"mixed selection becomes bold", {1, 3}, Command::Bold, true},
        {"caret only changes typing", {1, 0}, Command::Italic, true},
        {"underline over the whole text", {0, 9}, Command::Underline, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormattingController controller(sample(), c.selection);
        controller.perform(c.command);
        PDTextAttributes after = controller.selectedAttributes();
        // Any command other than Bold and Italic is read as underline here, so a new row with
        // another command needs its own branch.
        bool value = c.command == Command::Bold ? after.bold : c.command == Command::Italic ? after.italic : after.underline;
        EXPECT_EQ(value, c.selectedAfter);
        // At a caret only the typing attributes change, so the text does not count as changed.
        EXPECT_EQ(controller.changedText(), c.selection.length > 0);
        EXPECT_EQ(controller.text().string(), sample().string());
        if (c.selection.length == 0) {
            EXPECT_EQ(controller.text(), sample());
        }
        // Characters outside the selection keep their attributes.
        for (std::size_t i = 0; i < sample().length(); ++i) {
            // With a caret this condition holds at every index, so the whole text is compared.
            if (i < c.selection.location || i >= c.selection.end()) {
                EXPECT_EQ(controller.text().attributesAt(i), sample().attributesAt(i)) << i;
            }
        }
    }
}

TEST(FormattingControllerTest, FontColourAndTheFontPanelChangeOnlyTheirOwnAttributes)
{
    // The range is "cd", bold from the start, so the check on bold below shows that family, size
    // and colour leave it alone.
    FormattingController controller(sample(), {3, 2});
    controller.setFontFamily("Times");
    controller.setFontSize(18);
    controller.setColor(PDColor{1, 0, 0, 1});
    PDTextAttributes after = controller.text().attributesAt(3);
    EXPECT_EQ(after.font, (PDFont{"Times", 18}));
    EXPECT_EQ(after.foregroundColor, (PDColor{1, 0, 0, 1}));
    EXPECT_TRUE(after.bold);

    // Unlike the single setters above, this call sets bold and italic along with the font, so the
    // false clears the bold.
    controller.setFont({"Courier", 10}, false, true);
    after = controller.text().attributesAt(4);
    EXPECT_EQ(after.font, (PDFont{"Courier", 10}));
    EXPECT_FALSE(after.bold);
    EXPECT_TRUE(after.italic);
    EXPECT_EQ(controller.text().attributesAt(2), sample().attributesAt(2));
}

TEST(FormattingControllerTest, ParagraphCommandsCoverEveryParagraphTheSelectionTouches)
{
    struct Case {
        const char* name;
        PDTextRange selection;
        std::vector<bool> changed; // paragraphs "ab\n", "cd\n", "ef\n"
    };
    // Offset 5 is the line feed of "cd", which still belongs to that paragraph. {0, 3} ends at
    // offset 3, where "cd" starts, but covers none of its characters. {4, 3} covers offsets 4 to 6
    // and so reaches the "e" of the third paragraph.
    const Case cases[] = {
        {"caret in the first", {1, 0}, {true, false, false}},
        {"caret at the end of a line", {5, 0}, {false, true, false}},
        {"selection ending after a line feed", {0, 3}, {true, false, false}},
        {"selection across two", {4, 3}, {false, true, true}},
    };
    const std::size_t starts[] = {0, 3, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormattingController controller(sample(), c.selection);
        controller.perform(Command::AlignCenter);
        // Two steps in and one out must leave exactly one IndentStep.
        controller.perform(Command::Indent);
        controller.perform(Command::Indent);
        controller.perform(Command::Outdent);
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t start = starts[k];
            // Three characters per paragraph, so the line feed must carry the style as well.
            for (std::size_t i = start; i < start + 3; ++i) {
                const PDParagraphStyle& style = controller.text().attributesAt(i).paragraph;
                EXPECT_EQ(style.alignment == PDTextAlignment::Center, c.changed[k]) << i;
                EXPECT_EQ(style.leftIndent, c.changed[k] ? FormattingController::IndentStep : 0) << i;
            }
        }
        EXPECT_EQ(controller.text().string(), sample().string());
    }

    // An empty last paragraph keeps its style for what is typed into it.
    FormattingController empty(PDRichText("ab\n"), {3, 0});
    // The caret at 3 is behind the last character, so no character can hold the alignment and only
    // the typing attributes do.
    empty.perform(Command::AlignRight);
    EXPECT_EQ(empty.typingAttributes().paragraph.alignment, PDTextAlignment::Right);
    EXPECT_EQ(empty.text().attributesAt(0).paragraph.alignment, PDTextAlignment::Left);

    // Outdenting never goes past the margin, a hanging first line included.
    FormattingController hanging(PDRichText("x"), {0, 0});
    // The list gives one step of left indent and a negative first line indent. Once the left
    // indent is back at 0, that negative value would start the line outside the margin, so it has
    // to go too.
    hanging.perform(Command::BulletedList);
    hanging.perform(Command::Outdent);
    hanging.perform(Command::Outdent);
    const PDParagraphStyle& style = hanging.text().attributesAt(0).paragraph;
    EXPECT_EQ(style.leftIndent, 0);
    EXPECT_EQ(style.firstLineIndent, 0);
}

TEST(FormattingControllerTest, ListsPrefixTheirItemsAndToggleOff)
{
    const std::string bullet(FormattingController::Bullet);
    // The range runs from "b" to "d", so the first two paragraphs become items and "ef" does not.
    FormattingController controller(sample(), {1, 4});
    controller.perform(Command::BulletedList);
    // The first bullet goes in before the selection and moves its start from 1 to 1 +
    // bullet.size(). The second goes in inside it and adds its size to the length of 4.
    ASSERT_EQ(controller.text().string(), bullet + "ab\n" + bullet + "cd\nef\n");
    // The selection still covers the same characters.
    EXPECT_EQ(controller.selection(), (PDTextRange{1 + bullet.size(), 4 + bullet.size()}));
    // The first item takes up bullet.size() + 3 characters, so this is the start of the second
    // item's bullet, in front of the bold "cd".
    const PDTextAttributes& prefix = controller.text().attributesAt(bullet.size() + 3);
    EXPECT_TRUE(prefix.bold) << "the bullet looks like its item";
    EXPECT_EQ(prefix.paragraph.leftIndent, FormattingController::IndentStep);
    EXPECT_EQ(prefix.paragraph.firstLineIndent, -FormattingController::ListHang);

    // Numbering replaces the bullets and keeps the indent; again takes the list away.
    controller.perform(Command::NumberedList);
    ASSERT_EQ(controller.text().string(), "1. ab\n2. cd\nef\n");
    EXPECT_EQ(controller.text().attributesAt(0).paragraph.leftIndent, FormattingController::IndentStep);
    controller.perform(Command::NumberedList);
    EXPECT_EQ(controller.text().string(), sample().string());
    // Taking the list away resets the whole paragraph style, both indents included.
    EXPECT_EQ(controller.text().attributesAt(0).paragraph, PDParagraphStyle{});
    EXPECT_EQ(controller.selection(), (PDTextRange{1, 4}));

    // At a caret in an empty line the caret goes after the new bullet.
    FormattingController caret(PDRichText("ab\n"), {3, 0});
    caret.perform(Command::BulletedList);
    EXPECT_EQ(caret.text().string(), "ab\n" + bullet);
    EXPECT_EQ(caret.selection(), (PDTextRange{3 + bullet.size(), 0}));
    EXPECT_EQ(caret.typingAttributes().paragraph.leftIndent, FormattingController::IndentStep);

    struct Prefix {
        const char* text;
        std::size_t length;
        bool numbered;
    };
    // Lengths count bytes: the bullet is three bytes in UTF-8 and the space makes four. "12. " is
    // two digits, a dot and a space. Without the space or without digits there is no prefix, and
    // the length is 0.
    const Prefix prefixes[] = {{"\xE2\x80\xA2 x", 4, false}, {"12. x", 4, true}, {"12.x", 0, false}, {"x. y", 0, false}};
    for (const Prefix& p : prefixes) {
        bool numbered = false;
        EXPECT_EQ(FormattingController::listPrefixLength(p.text, &numbered), p.length) << p.text;
        EXPECT_EQ(numbered, p.numbered) << p.text;
    }
}

TEST(FormattingControllerTest, PlainTextClearsStylesButKeepsLinks)
{
    PDRichText text = sample();
    text.updateAttributes({0, 2}, [](PDTextAttributes& a) {
        a.link = "http://example.org/";
        a.italic = true;
        a.paragraph.alignment = PDTextAlignment::Center;
    });
    FormattingController selected(text, {3, 2});
    selected.perform(Command::PlainText);
    EXPECT_FALSE(selected.text().attributesAt(3).bold);
    EXPECT_TRUE(selected.text().attributesAt(0).italic) << "outside the selection";

    // With only a caret, PlainText works on the whole text instead of on the typing attributes.
    FormattingController whole(text, {1, 0});
    whole.perform(Command::PlainText);
    for (std::size_t i = 0; i < text.length(); ++i) {
        // Compared as a whole against default attributes, so a leftover bold, italic or alignment
        // would fail. Only offsets 0 and 1 had a link.
        PDTextAttributes expected;
        if (i < 2)
            expected.link = "http://example.org/";
        EXPECT_EQ(whole.text().attributesAt(i), expected) << i;
    }
    EXPECT_TRUE(FormattingController::isEnabled(true));
    EXPECT_FALSE(FormattingController::isEnabled(false));
}

} // namespace
