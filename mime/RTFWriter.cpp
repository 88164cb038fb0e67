/*
 * Writes rich text as one ASCII RTF string in two passes over the runs. The first gathers font
 * names and colours, because both tables have to precede the text. The second cuts each run at its
 * newlines and writes the parts as groups that refer to the tables by number, with paragraph
 * controls between groups where a paragraph starts. Text, font names and attachment names all go
 * through escapeInto.
 */
#include "mime/RTFWriter.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

// The next code point of UTF-8 text at at, moving past it; U+FFFD for a broken sequence.
char32_t nextCodePoint(const std::string& text, std::size_t& at)
{
    unsigned char c = static_cast<unsigned char>(text[at++]);
    if (c < 0x80)
        return c;
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    if (more < 0)
        return 0xFFFD;
    // The mask keeps the lead byte's payload bits, 0x1F for one following byte. C3 A9 gives 0x03,
    // then 0x03 << 6 | 0x29 = 0xE9.
    char32_t value = c & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
        // The offending byte is not consumed, so the next call reads it as a new start.
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80)
            return 0xFFFD;
        value = value << 6 | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    return value;
}

// RTF measures in twentieths of a point: 12.5 points give 250.
long twips(double points)
{
    return std::lround(points * 20);
}

// Clamped before scaling: 1.7 gives 255, 0.5 gives 128.
int component(double value)
{
    return static_cast<int>(std::lround(std::max(0.0, std::min(1.0, value)) * 255));
}

void escapeInto(std::string& out, const std::string& text)
{
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = nextCodePoint(text, at);
        if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\par\n";
        } else if (c == '\t') {
            out += "\\tab ";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (c >= 0xA0 && c <= 0xFF) {
            // Latin-1 and code page 1252 agree in this range, so the code point is the byte:
            // U+00E9 gives \'e9.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\'%02x", static_cast<unsigned>(c));
            out += hex;
        } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%u?", static_cast<unsigned>(c));
            out += hex;
        } else {
            auto unit = [&](unsigned u) {
                out += "\\u" + std::to_string(u > 32767 ? static_cast<int>(u) - 65536 : static_cast<int>(u)) + "?";
            };
            if (c >= 0x10000) {
                char32_t v = c - 0x10000;
                unit(0xD800 + (v >> 10));
                unit(0xDC00 + (v & 0x3FF));
            } else {
                unit(c);
            }
        }
    }
}

std::string paragraphControls(const PDParagraphStyle& p)
{
    // \pard resets the paragraph settings, so nothing carries over and zero indents can be left
    // out.
    std::string out = "\\pard";
    for (double stop : p.tabStops)
        out += "\\tx" + std::to_string(twips(stop));
    switch (p.alignment) {
    case PDTextAlignment::Left:
        out += "\\ql";
        break;
    case PDTextAlignment::Center:
        out += "\\qc";
        break;
    case PDTextAlignment::Right:
        out += "\\qr";
        break;
    case PDTextAlignment::Justified:
        out += "\\qj";
        break;
    }
    if (p.leftIndent != 0)
        out += "\\li" + std::to_string(twips(p.leftIndent));
    if (p.rightIndent != 0)
        out += "\\ri" + std::to_string(twips(p.rightIndent));
    if (p.firstLineIndent != 0)
        out += "\\fi" + std::to_string(twips(p.firstLineIndent));
    return out;
}

} // namespace

std::string RTFWriter::rtfWithRichText(const PDRichText& text, const AttachmentNamer& nameFor)
{
    // Tables first: every font and colour the runs use.
    std::vector<std::string> fonts;
    std::map<std::string, int> fontIndex;
    std::vector<PDColor> colors;
    // Returns the number for \cf, counted from 1 because the table opens with an empty entry 0.
    // Colours are compared as rounded to 0-255, so near-equal ones share an entry.
    auto colorIndex = [&](const PDColor& color) {
        for (std::size_t i = 0; i < colors.size(); ++i)
            if (component(colors[i].red) == component(color.red) &&
                component(colors[i].green) == component(color.green) &&
                component(colors[i].blue) == component(color.blue))
                return static_cast<int>(i) + 1;
        colors.push_back(color);
        return static_cast<int>(colors.size());
    };
    for (const auto& run : text.runs()) {
        const std::string& name = run.attributes.font.name;
        if (!name.empty() && !fontIndex.count(name)) {
            // Font 0 is the nameless entry for runs without a font name, so named fonts count from
            // 1.
            fontIndex[name] = static_cast<int>(fonts.size()) + 1;
            fonts.push_back(name);
        }
        if (run.attributes.foregroundColor)
            colorIndex(*run.attributes.foregroundColor);
    }

    std::string out = "{\\rtf1\\ansi\\ansicpg1252\\deff0\\uc1{\\fonttbl{\\f0\\fnil ;}";
    for (std::size_t i = 0; i < fonts.size(); ++i) {
        out += "{\\f" + std::to_string(i + 1) + "\\fnil ";
        std::string escaped;
        escapeInto(escaped, fonts[i]);
        // A semicolon ends a font table entry, so those inside a name are dropped.
        for (char c : escaped)
            if (c != ';')
                out += c;
        out += ";}";
    }
    out += "}\n{\\colortbl;";
    for (const auto& c : colors)
        out += "\\red" + std::to_string(component(c.red)) + "\\green" + std::to_string(component(c.green)) +
               "\\blue" + std::to_string(component(c.blue)) + ";";
    out += "}\n";

    const std::string& all = text.string();
    std::size_t position = 0;
    bool paragraphStart = true;
    for (const auto& run : text.runs()) {
        const PDTextAttributes& a = run.attributes;
        std::string piece = all.substr(position, run.length);
        position += run.length;
        // Each run in a group of its own, so nothing it sets leaks into the next.
        std::size_t start = 0;
        while (start < piece.size()) {
            std::size_t lineEnd = piece.find('\n', start);
            std::string part = piece.substr(start, lineEnd == std::string::npos ? std::string::npos
                                                                                 : lineEnd + 1 - start);
            start += part.size();
            // Written outside the run's group, so the settings outlast it and hold for the
            // paragraph's later runs. The first run's paragraph attributes decide for the whole
            // paragraph.
            if (paragraphStart) {
                out += paragraphControls(a.paragraph);
                out += '\n';
                paragraphStart = false;
            }
            out += "{\\f" + std::to_string(a.font.name.empty() ? 0 : fontIndex[a.font.name]);
            // \fs counts half points: 12 gives \fs24. A size of zero writes nothing.
            if (a.font.size > 0)
                out += "\\fs" + std::to_string(std::lround(a.font.size * 2));
            if (a.bold)
                out += "\\b";
            if (a.italic)
                out += "\\i";
            if (a.underline)
                out += "\\ul";
            if (a.foregroundColor)
                out += "\\cf" + std::to_string(colorIndex(*a.foregroundColor));
            // This space ends the last control word and is not part of the text.
            out += ' ';
            if (a.attachment) {
                std::string name = nameFor ? nameFor(*a.attachment) : a.attachment->fileName();
                std::string escaped;
                escapeInto(escaped, name);
                out += "{{\\NeXTGraphic " + escaped + " \\width0 \\height0}\\'ac}";
            } else {
                escapeInto(out, part);
            }
            out += "}";
            if (part.ends_with('\n'))
                paragraphStart = true;
        }
    }
    out += "}\n";
    return out;
}
