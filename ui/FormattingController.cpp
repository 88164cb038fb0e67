#include "ui/FormattingController.h"

#include "foundation/PDFormat.h"

#include <algorithm>
#include <cctype>

namespace {

// The attributes a list prefix takes from the character it goes before.
PDTextAttributes prefixAttributes(PDTextAttributes attributes)
{
    attributes.attachment = nullptr;
    attributes.link.clear();
    return attributes;
}

} // namespace

FormattingController::FormattingController(PDRichText text, PDTextRange selection, PDTextAttributes typing)
    : text_(std::move(text)), selection_(selection), typing_(std::move(typing))
{
    if (selection_.location > text_.length())
        selection_ = {text_.length(), 0};
    selection_.length = std::min(selection_.length, text_.length() - selection_.location);
    typing_.attachment = nullptr;
}

PDTextAttributes FormattingController::selectedAttributes() const
{
    if (selection_.length == 0)
        return typing_;
    PDTextAttributes attributes = text_.attributesAt(selection_.location);
    attributes.attachment = nullptr;
    return attributes;
}

void FormattingController::perform(Command command)
{
    switch (command) {
    case Command::Bold: toggleBold(); break;
    case Command::Italic: toggleItalic(); break;
    case Command::Underline: toggleUnderline(); break;
    case Command::AlignLeft: setAlignment(PDTextAlignment::Left); break;
    case Command::AlignCenter: setAlignment(PDTextAlignment::Center); break;
    case Command::AlignRight: setAlignment(PDTextAlignment::Right); break;
    case Command::AlignJustified: setAlignment(PDTextAlignment::Justified); break;
    case Command::Indent: indent(); break;
    case Command::Outdent: outdent(); break;
    case Command::BulletedList: toggleBulletedList(); break;
    case Command::NumberedList: toggleNumberedList(); break;
    case Command::PlainText: clearStyles(); break;
    }
}

// Character styles.

void FormattingController::changeCharacters(const std::function<void(PDTextAttributes&)>& change)
{
    change(typing_);
    if (selection_.length == 0)
        return;
    text_.updateAttributes(selection_, change);
    changedText_ = true;
}

bool FormattingController::allSelected(bool PDTextAttributes::*flag) const
{
    if (selection_.length == 0)
        return typing_.*flag;
    std::size_t position = 0;
    bool any = false;
    for (const PDRichText::Run& run : text_.runs()) {
        std::size_t end = position + run.length;
        if (end > selection_.location && position < selection_.end() && !run.attributes.attachment) {
            if (!(run.attributes.*flag))
                return false;
            any = true;
        }
        position = end;
    }
    return any;
}

void FormattingController::toggle(bool PDTextAttributes::*flag)
{
    bool on = !allSelected(flag);
    changeCharacters([&](PDTextAttributes& attributes) { attributes.*flag = on; });
}

void FormattingController::toggleBold() { toggle(&PDTextAttributes::bold); }
void FormattingController::toggleItalic() { toggle(&PDTextAttributes::italic); }
void FormattingController::toggleUnderline() { toggle(&PDTextAttributes::underline); }

void FormattingController::setFontFamily(const std::string& family)
{
    changeCharacters([&](PDTextAttributes& attributes) { attributes.font.name = family; });
}

void FormattingController::setFontSize(double size)
{
    changeCharacters([&](PDTextAttributes& attributes) { attributes.font.size = std::max(size, 0.0); });
}

void FormattingController::setFont(const PDFont& font, bool bold, bool italic)
{
    changeCharacters([&](PDTextAttributes& attributes) {
        attributes.font = font;
        attributes.bold = bold;
        attributes.italic = italic;
    });
}

void FormattingController::setColor(std::optional<PDColor> color)
{
    changeCharacters([&](PDTextAttributes& attributes) { attributes.foregroundColor = color; });
}

// Paragraph styles.

std::vector<FormattingController::Paragraph> FormattingController::selectedParagraphs() const
{
    const std::string& s = text_.string();
    std::size_t start = selection_.location == 0 ? 0 : s.rfind('\n', selection_.location - 1);
    start = start == std::string::npos || selection_.location == 0 ? 0 : start + 1;
    // A selection ending just after a line feed leaves the next paragraph alone.
    std::size_t last = selection_.end();
    if (selection_.length > 0 && s[last - 1] == '\n')
        --last;
    std::vector<Paragraph> paragraphs;
    std::size_t at = start;
    while (true) {
        std::size_t newline = s.find('\n', at);
        std::size_t end = newline == std::string::npos ? s.size() : newline + 1;
        paragraphs.push_back({at, end});
        if (newline == std::string::npos || end > last)
            break;
        at = end;
    }
    return paragraphs;
}

void FormattingController::changeParagraphs(const std::function<void(PDParagraphStyle&)>& change)
{
    for (const Paragraph& paragraph : selectedParagraphs()) {
        bool holdsCaret = selection_.location >= paragraph.start &&
                          (selection_.location < paragraph.end || paragraph.end == text_.length());
        if (paragraph.start == paragraph.end) {
            change(typing_.paragraph);
            continue;
        }
        PDParagraphStyle style = text_.attributesAt(paragraph.start).paragraph;
        change(style);
        text_.updateAttributes({paragraph.start, paragraph.end - paragraph.start},
                               [&](PDTextAttributes& attributes) { attributes.paragraph = style; });
        if (holdsCaret)
            typing_.paragraph = style;
        changedText_ = true;
    }
}

void FormattingController::setAlignment(PDTextAlignment alignment)
{
    changeParagraphs([&](PDParagraphStyle& style) { style.alignment = alignment; });
}

void FormattingController::indent()
{
    changeParagraphs([](PDParagraphStyle& style) { style.leftIndent += IndentStep; });
}

void FormattingController::outdent()
{
    changeParagraphs([](PDParagraphStyle& style) {
        style.leftIndent = std::max(0.0, style.leftIndent - IndentStep);
        if (style.leftIndent + style.firstLineIndent < 0)
            style.firstLineIndent = -style.leftIndent;
    });
}

// Lists.

std::size_t FormattingController::listPrefixLength(std::string_view paragraph, bool* numbered)
{
    if (numbered)
        *numbered = false;
    if (paragraph.starts_with(Bullet))
        return Bullet.size();
    std::size_t digits = 0;
    while (digits < paragraph.size() && std::isdigit(static_cast<unsigned char>(paragraph[digits])))
        ++digits;
    if (digits == 0 || digits > 4 || paragraph.substr(digits, 2) != ". ")
        return 0;
    if (numbered)
        *numbered = true;
    return digits + 2;
}

void FormattingController::makeList(bool numbered)
{
    std::vector<Paragraph> paragraphs = selectedParagraphs();
    auto prefixOf = [&](const Paragraph& paragraph, bool* isNumbered) {
        return listPrefixLength(std::string_view(text_.string()).substr(paragraph.start, paragraph.end - paragraph.start),
                                isNumbered);
    };
    bool all = std::all_of(paragraphs.begin(), paragraphs.end(), [&](const Paragraph& paragraph) {
        bool isNumbered = false;
        return prefixOf(paragraph, &isNumbered) > 0 && isNumbered == numbered;
    });

    std::size_t location = selection_.location;
    std::size_t end = selection_.end();
    bool caretOnly = selection_.length == 0;
    // Back to front, so the paragraphs not yet done keep their offsets.
    for (std::size_t k = paragraphs.size(); k-- > 0;) {
        const Paragraph& paragraph = paragraphs[k];
        std::size_t start = paragraph.start;
        bool isNumbered = false;
        std::size_t oldLength = prefixOf(paragraph, &isNumbered);
        std::string prefix = all ? std::string() : numbered ? PDFormat("%d. ", static_cast<int>(k + 1)) : std::string(Bullet);
        PDParagraphStyle style = start < text_.length() ? text_.attributesAt(start).paragraph : typing_.paragraph;
        if (all) {
            style.leftIndent = std::max(0.0, style.leftIndent - IndentStep);
            style.firstLineIndent = 0;
        } else if (oldLength == 0) {
            style.leftIndent += IndentStep;
            style.firstLineIndent = -ListHang;
        }
        PDTextAttributes attributes = start < text_.length() && text_.string()[start] != '\n'
                                          ? prefixAttributes(text_.attributesAt(start))
                                          : typing_;
        attributes.paragraph = style;
        if (oldLength > 0)
            text_.erase({start, oldLength});
        if (!prefix.empty())
            text_.insert(start, prefix, attributes);
        std::size_t newEnd = paragraph.end - oldLength + prefix.size();
        if (newEnd > start)
            text_.updateAttributes({start, newEnd - start}, [&](PDTextAttributes& a) { a.paragraph = style; });
        if (paragraph.start <= selection_.location)
            typing_.paragraph = style;

        long delta = static_cast<long>(prefix.size()) - static_cast<long>(oldLength);
        auto shifted = [&](std::size_t position) { return static_cast<std::size_t>(static_cast<long>(position) + delta); };
        if (caretOnly) {
            if (location >= start)
                location = location < start + oldLength ? start + prefix.size() : shifted(location);
            end = location;
            continue;
        }
        if (location >= start)
            location = location <= start + oldLength ? start : shifted(location);
        if (end > start)
            end = end < start + oldLength ? start + prefix.size() : shifted(end);
    }
    selection_ = {location, end - location};
    changedText_ = true;
}

void FormattingController::toggleBulletedList() { makeList(false); }
void FormattingController::toggleNumberedList() { makeList(true); }

void FormattingController::clearStyles()
{
    auto plain = [](PDTextAttributes& attributes) {
        PDTextAttributes cleared;
        cleared.link = std::move(attributes.link);
        cleared.attachment = std::move(attributes.attachment);
        attributes = std::move(cleared);
    };
    plain(typing_);
    if (text_.empty())
        return;
    PDTextRange range = selection_.length > 0 ? selection_ : PDTextRange{0, text_.length()};
    PDTextRange saved = selection_;
    selection_ = range;
    changeParagraphs([](PDParagraphStyle& style) { style = {}; });
    selection_ = saved;
    text_.updateAttributes(range, plain);
    typing_.paragraph = {};
    changedText_ = true;
}
