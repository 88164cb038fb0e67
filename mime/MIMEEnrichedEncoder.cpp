// Rich text written as text/enriched: every run carries its formatting as a stack of
// properly nested tags, opened and closed where the formatting changes.
#include "mime/MIMEEncoder.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIMEEncoderSupport.h"

#include <algorithm>
#include <cmath>

using namespace MIMEEncoderSupport;

namespace {

// One point size step of <bigger> or <smaller>.
constexpr double SizeStep = 2.0;
// Caps the run of size tags at eight, which covers sizes up to 16 points either side of the plain
// size.
constexpr int MaximumSizeSteps = 8;
constexpr double DefaultFontSize = 12.0;
constexpr int MaximumFontSize = 400;

// Equality covers name and parameter together, so a change from one colour to another closes the
// old tag and opens a new one.
struct Tag {
    std::string name;
    std::string parameter; // empty: no <param>
    bool operator==(const Tag&) const = default;
};

// The formatting that counts as unformatted: text matching this font and size gets no font tags.
// With no fixed-width font in the defaults the name stays empty, so every run with a named font
// gets a fontfamily tag.
struct PlainSettings {
    std::string fontName;
    double fontSize = DefaultFontSize;

    static PlainSettings current()
    {
        PlainSettings plain;
        if (auto font = PDUserDefaults::standardUserDefaults().fontForKey(PDDefaults::FixedWidthFont)) {
            plain.fontName = font->name;
            if (font->size > 0)
                plain.fontSize = font->size;
        }
        return plain;
    }
};

// Rounds to whole points, halves away from zero, since the tag parameters are written with %d.
int points(double value) { return static_cast<int>(std::lround(value)); }

std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

void addParagraphTags(const PDParagraphStyle& style, std::vector<Tag>& tags)
{
    switch (style.alignment) {
    case PDTextAlignment::Center: tags.push_back({"center", ""}); break;
    case PDTextAlignment::Right: tags.push_back({"flushright", ""}); break;
    case PDTextAlignment::Justified: tags.push_back({"flushboth", ""}); break;
    case PDTextAlignment::Left: break;
    }
    // Negative left or right indents have no direction word, but x-para-attrib still carries them.
    // A left indent of 36 with a first line of -18 gives the directions "left,out" and the exact
    // values "36,0,-18".
    if (style.leftIndent != 0 || style.rightIndent != 0 || style.firstLineIndent != 0) {
        std::vector<std::string> directions;
        if (style.leftIndent > 0)
            directions.push_back("left");
        if (style.rightIndent > 0)
            directions.push_back("right");
        if (style.firstLineIndent > 0)
            directions.push_back("in");
        if (style.firstLineIndent < 0)
            directions.push_back("out");
        if (!directions.empty())
            tags.push_back({"paraindent", joined(directions, ",")});
        tags.push_back({"x-para-attrib", PDFormat("%d,%d,%d", points(style.leftIndent),
                                                  points(style.rightIndent),
                                                  points(style.firstLineIndent))});
    }
    if (!style.tabStops.empty()) {
        std::string stops;
        // Stops at 36 and 72 become "36L;72L"; the separator depends on whether anything has been
        // written yet.
        for (double stop : style.tabStops)
            stops += PDFormat(stops.empty() ? "%dL" : ";%dL", points(stop));
        tags.push_back({"x-tabstops", stops});
    }
}

void addCharacterTags(const PDTextAttributes& attributes, const PlainSettings& plain,
                      std::vector<Tag>& tags)
{
    const PDFont& font = attributes.font;
    if (!font.name.empty() && font.name != plain.fontName)
        tags.push_back({"fontfamily", font.name});
    if (font.size > 0) {
        // With a plain size of 12, size 16 is two bigger tags and nothing more. Size 17 is 2.5
        // steps, rounded to three; that means 18, so x-fontsize 17 is added. Size 40 is 14 steps,
        // cut to eight, which reaches only 28, so x-fontsize 40 follows.
        int steps = static_cast<int>(std::lround((font.size - plain.fontSize) / SizeStep));
        steps = std::clamp(steps, -MaximumSizeSteps, MaximumSizeSteps);
        for (int k = 0; k < std::abs(steps); ++k)
            tags.push_back({steps > 0 ? "bigger" : "smaller", ""});
        // Sizes between the steps, and beyond the last, are kept exactly for readers that
        // know the tag; others see the nearest step.
        int exact = std::clamp(points(font.size), 1, MaximumFontSize);
        if (exact != points(plain.fontSize + steps * SizeStep))
            tags.push_back({"x-fontsize", PDFormat("%d", exact)});
    }
    if (attributes.foregroundColor) {
        const PDColor& color = *attributes.foregroundColor;
        // Clamping comes first so that the result fits the four hex digits of %04x: 1.0 gives
        // ffff, 0.5 gives 8000.
        auto component = [](double value) {
            return static_cast<unsigned>(std::lround(std::clamp(value, 0.0, 1.0) * 65535.0));
        };
        unsigned red = component(color.red), green = component(color.green), blue = component(color.blue);
        // Explicit black is treated like no colour at all, so it neither writes a tag nor makes
        // the text rich.
        if (red || green || blue)
            tags.push_back({"color", PDFormat("%04x,%04x,%04x", red, green, blue)});
    }
    if (attributes.bold)
        tags.push_back({"bold", ""});
    if (attributes.italic)
        tags.push_back({"italic", ""});
    if (attributes.underline)
        tags.push_back({"underline", ""});
}

// The order is the nesting order, outermost first. Paragraph tags lead so that they can stay open
// while character formatting changes within the paragraph. The order must be the same for every
// piece, because the writer compares the lists position by position.
std::vector<Tag> tagsFor(const PDTextAttributes& attributes, const PDParagraphStyle& paragraph,
                         const PlainSettings& plain)
{
    std::vector<Tag> tags;
    addParagraphTags(paragraph, tags);
    addCharacterTags(attributes, plain, tags);
    return tags;
}

// The parameter is escaped like body text, otherwise a "<" in a font name would read as the start
// of a tag.
std::string openTag(const Tag& tag)
{
    std::string out = "<" + tag.name + ">";
    if (!tag.parameter.empty())
        out += "<param>" + MIMEEncoder::escapeEnrichedTextStringWithAttributedString(tag.parameter) + "</param>";
    return out;
}

std::string closeTag(const Tag& tag) { return "</" + tag.name + ">"; }

// Calls piece(range, attributes, paragraph style) for the stretches of text that share
// their character attributes and paragraph, each paragraph styled by its first character.
template <typename Piece>
void forEachPiece(const PDRichText& text, PDTextRange range, Piece piece)
{
    const std::string& s = text.string();
    std::size_t position = 0;
    PDParagraphStyle paragraph;
    bool atParagraphStart = true;
    // The walk starts at the first run even when range begins later, so a range starting in
    // mid-paragraph still gets the style of that paragraph's first character.
    for (const PDRichText::Run& run : text.runs()) {
        std::size_t runEnd = position + run.length;
        std::size_t at = position;
        while (at < runEnd) {
            if (atParagraphStart || at == 0 || s[at - 1] == '\n') {
                paragraph = run.attributes.paragraph;
                atParagraphStart = false;
            }
            std::size_t newline = s.find('\n', at);
            // A line feed belongs to the paragraph it ends. Runs "ab\nc" and "d" give the pieces
            // "ab\n", "c" and "d", and "d" takes the paragraph style of "c" but keeps its own
            // character attributes.
            std::size_t end = newline == std::string::npos || newline >= runEnd ? runEnd : newline + 1;
            std::size_t from = std::max(at, range.location);
            std::size_t to = std::min(end, range.end());
            if (from < to)
                piece(PDTextRange{from, to - from}, run.attributes, paragraph);
            at = end;
        }
        position = runEnd;
    }
}

} // namespace

// Must be applied to text before tags are added around it; on a finished body it would double the
// brackets of the tags too.
std::string MIMEEncoder::escapeEnrichedTextStringWithAttributedString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '<')
            out += '<';
    }
    return out;
}

// Enriched text readers show a lone line break as a space and drop one from a longer run, so one
// extra keeps the count. Only the first line feed of a run is doubled: one becomes two, three
// become four.
std::string MIMEEncoder::newlineEnhanceStringWithAttributedString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\n'))
            out += '\n';
    }
    return out;
}

// Keeps the stack of open tags across pieces and writes only the difference between it and the
// tags the next piece wants.
std::string MIMEEncoder::enrichedTextBodyWithAttributedString(const PDRichText& text)
{
    const PlainSettings plain = PlainSettings::current();
    std::vector<Tag> open;
    std::string out;
    forEachPiece(text, {0, text.length()},
                 [&](PDTextRange range, const PDTextAttributes& attributes, const PDParagraphStyle& paragraph) {
                     std::vector<Tag> wanted = tagsFor(attributes, paragraph, plain);
                     // Only the shared outer tags survive. From center, bold to center, italic,
                     // bold is closed and italic opened. From italic to bold, italic nothing is
                     // shared at the first position, so italic is closed and opened again inside
                     // bold.
                     std::size_t common = 0;
                     while (common < open.size() && common < wanted.size() && open[common] == wanted[common])
                         ++common;
                     // Innermost tags close first, which keeps the nesting proper.
                     while (open.size() > common) {
                         out += closeTag(open.back());
                         open.pop_back();
                     }
                     for (std::size_t k = common; k < wanted.size(); ++k) {
                         out += openTag(wanted[k]);
                         open.push_back(wanted[k]);
                     }
                     // An attachment's replacement text goes through the same escaping as ordinary
                     // text.
                     std::string piece = attributes.attachment ? textWithFilesReplaced(text, range)
                                                               : text.string().substr(range.location, range.length);
                     out += escapeEnrichedTextStringWithAttributedString(piece);
                 });
    while (!open.empty()) {
        out += closeTag(open.back());
        open.pop_back();
    }
    return newlineEnhanceStringWithAttributedString(out);
}

// Uses the same tag list as the writer, so the two agree on what counts as formatting. Attachment
// pieces are skipped: a file's own attributes do not make the text rich. Empty text is not rich.
bool MIMEEncoder::isRichText(const PDRichText& text)
{
    const PlainSettings plain = PlainSettings::current();
    bool rich = false;
    forEachPiece(text, {0, text.length()},
                 [&](PDTextRange, const PDTextAttributes& attributes, const PDParagraphStyle& paragraph) {
                     if (!attributes.attachment && !tagsFor(attributes, paragraph, plain).empty())
                         rich = true;
                 });
    return rich;
}

MessagePtr MIMEEncoder::enrichedTextMessageUsingMessage(const MessagePtr& /*message*/,
                                                        const PDRichText& representation)
{
    return enrichedTextMessageUsingBody(representation, {0, representation.length()});
}

// Null when range runs past the end of the text or no character set holds the result. The range is
// cut out before encoding, so a cut in mid-paragraph takes its paragraph style from the first
// character of the cut.
MessagePtr MIMEEncoder::enrichedTextMessageUsingBody(const PDRichText& text, PDTextRange range)
{
    if (range.end() > text.length())
        return nullptr;
    return textPart(enrichedTextBodyWithAttributedString(text.substring(range)), "enriched");
}
