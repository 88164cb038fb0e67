// What the compose window's formatting commands do to the text: character styles over the
// selection (or, with only an insertion point, to what is typed next), paragraph styles over
// the paragraphs the selection touches, indentation, bulleted and numbered lists, and
// "Plain text". Toolkit-free; the window hands in the composer's text, selection and typing
// attributes, runs one command and shows the result.
//
// Lists are text: each item starts with "• " or "N. " and hangs from its left indent, so a
// list survives any encoding that keeps paragraph indents.
#pragma once

#include "foundation/PDRichText.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class FormattingController {
public:
    enum class Command {
        Bold,
        Italic,
        Underline,
        AlignLeft,
        AlignCenter,
        AlignRight,
        AlignJustified,
        Indent,
        Outdent,
        BulletedList,
        NumberedList,
        PlainText,
    };

    // One indent step, and how far a list item's first line hangs out of its indent.
    static constexpr double IndentStep = 36;
    static constexpr double ListHang = 18;
    static constexpr std::string_view Bullet = "\xE2\x80\xA2 ";

    // Formatting applies only to mail types that carry rich text.
    static bool isEnabled(bool allowsRichText) { return allowsRichText; }

    FormattingController(PDRichText text, PDTextRange selection, PDTextAttributes typing = {});

    const PDRichText& text() const { return text_; }
    PDTextRange selection() const { return selection_; }
    // The attributes the next typed character takes (its paragraph for an empty paragraph).
    const PDTextAttributes& typingAttributes() const { return typing_; }
    // Whether a command changed the text or its attributes, not only the typing attributes.
    bool changedText() const { return changedText_; }

    // What the controls show: the first selected character's attributes, or the typing
    // attributes at an insertion point.
    PDTextAttributes selectedAttributes() const;

    void perform(Command command);
    void toggleBold();
    void toggleItalic();
    void toggleUnderline();
    // Empty family or size 0: the view's own.
    void setFontFamily(const std::string& family);
    void setFontSize(double size);
    // The font panel's choice: family, size and the bold and italic faces at once.
    void setFont(const PDFont& font, bool bold, bool italic);
    // Nullopt: the view's own colour.
    void setColor(std::optional<PDColor> color);
    void setAlignment(PDTextAlignment alignment);
    void indent();
    void outdent();
    void toggleBulletedList();
    void toggleNumberedList();
    // Character and paragraph styles off, over the selection or, with none, the whole text.
    // Links and attachments stay.
    void clearStyles();

    // The list prefix a paragraph starts with ("• ", "12. "); 0 when none.
    static std::size_t listPrefixLength(std::string_view paragraph, bool* numbered = nullptr);

private:
    struct Paragraph {
        std::size_t start;
        std::size_t end; // past its line feed, or the text's end
    };
    std::vector<Paragraph> selectedParagraphs() const;
    void changeCharacters(const std::function<void(PDTextAttributes&)>& change);
    void changeParagraphs(const std::function<void(PDParagraphStyle&)>& change);
    bool allSelected(bool PDTextAttributes::*flag) const;
    void toggle(bool PDTextAttributes::*flag);
    void makeList(bool numbered);

    PDRichText text_;
    PDTextRange selection_;
    PDTextAttributes typing_;
    bool changedText_ = false;
};
