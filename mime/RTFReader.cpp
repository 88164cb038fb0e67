/*
 * Turns RTF bytes into rich text in one pass, without building a tree. A main loop sends braces,
 * control words and plain characters to their handlers; a stack of group states holds the
 * formatting, so that closing a group brings back what was in force before it. The current group
 * decides where a character goes: the text, a table, an attachment name or nowhere. Text gathers
 * in a run until its attributes change, and must be flushed before an attachment is appended, or
 * the order is lost. Malformed input is not reported: unknown words are ignored, and nesting,
 * tables and names are bounded.
 */
#include "mime/RTFReader.h"
#include "foundation/PDStringExtensions.h"

#include <array>
#include <cctype>
#include <climits>
#include <iconv.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Code points of the upper half of a single-byte character set; 0 where it has none.
using UpperHalf = std::array<char32_t, 128>;

// Windows-1252's 0x80-0x9F; the rest of its upper half is Latin-1.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E,
    0x0178};

UpperHalf latin1()
{
    UpperHalf table{};
    for (unsigned i = 0; i < 128; ++i)
        table[i] = 0x80 + i;
    return table;
}

UpperHalf windows1252()
{
    UpperHalf table = latin1();
    for (unsigned i = 0; i < 32; ++i)
        table[i] = kWindows1252[i] ? kWindows1252[i] : 0x80 + i;
    return table;
}

// The table of a single-byte set iconv knows; Windows-1252 when it knows none by that name.
const UpperHalf& tableFor(const std::string& charset)
{
    // The tables are shared by all readers, so the lock covers both lookup and filling. Entries
    // are never removed and each sits behind its own pointer, so a returned reference stays good
    // after the lock is released.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<UpperHalf>> tables;
    std::lock_guard lock(mutex);
    auto& slot = tables[charset];
    if (slot)
        return *slot;
    // Filled first, so that a name iconv rejects keeps Windows-1252 and is not looked up again.
    slot = std::make_unique<UpperHalf>(windows1252());
    if (charset == "CP1252")
        return *slot;
    if (charset == "ISO-8859-1") {
        *slot = latin1();
        return *slot;
    }
    iconv_t cd = ::iconv_open("UTF-32LE", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return *slot;
    for (unsigned i = 0; i < 128; ++i) {
        char in = static_cast<char>(0x80 + i);
        unsigned char out[8] = {};
        char* inp = &in;
        char* outp = reinterpret_cast<char*>(out);
        size_t inLeft = 1, outLeft = sizeof out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // One UTF-32 code point takes four of the eight bytes. A byte that has no character, or is
        // only the first half of a two-byte one, is marked U+FFFD.
        if (::iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && outLeft == 4)
            (*slot)[i] = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24);
        else
            (*slot)[i] = 0xFFFD;
    }
    ::iconv_close(cd);
    return *slot;
}

enum class Destination { Text, FontTable, ColorTable, AttachmentName, Skip };

// The formatting that a group inherits at "{" and gives up at "}". A font of -1, a size of 0 and a
// color of 0 mean that none is set.
struct GroupState {
    int font = -1;
    double size = 0;
    bool bold = false, italic = false, underline = false;
    int color = 0;
    PDParagraphStyle paragraph;
    Destination destination = Destination::Text;
    int unicodeSkip = 1;
    bool attachment = false; // this group names an attached file
};

// These limits bound what a malformed file can make the reader store. Names are measured in UTF-8
// bytes before a character is added, so one may end slightly above 255.
constexpr std::size_t kMaximumName = 255;
constexpr std::size_t kMaximumTable = 4096;
constexpr std::size_t kMaximumTabStops = 64;

class Reader {
public:
    Reader(std::string_view rtf, const RTFReader::AttachmentMaker& maker) : in_(rtf), maker_(maker)
    {
        charset_ = &tableFor("CP1252");
    }

    PDRichText run()
    {
        // The bottom state is never popped, which keeps state() valid even after too many "}".
        stack_.push_back(GroupState{});
        while (at_ < in_.size()) {
            char c = in_[at_++];
            switch (c) {
            case '{':
                openGroup();
                break;
            case '}':
                closeGroup();
                break;
            case '\\':
                controlSequence();
                break;
            case '\r':
            case '\n':
                break;
            default:
                text(static_cast<unsigned char>(c) < 0x80 ? static_cast<char32_t>(c)
                                                           : upperHalf(static_cast<unsigned char>(c)));
            }
        }
        flush();
        return std::move(out_);
    }

private:
    GroupState& state() { return stack_.back(); }

    char32_t upperHalf(unsigned char c) const
    {
        char32_t u = (*charset_)[c - 0x80];
        return u ? u : 0xFFFD;
    }

    void openGroup()
    {
        dirty_ = true;
        swallowPlaceholder_ = false;
        skipFallback_ = 0;
        // Groups beyond the limit are only counted, so their "}" still pair up; their content is
        // read under the deepest state kept.
        if (stack_.size() >= static_cast<std::size_t>(RTFReader::kMaximumDepth)) {
            ++overflow_;
            return;
        }
        GroupState copy = state();
        // A nested group inherits the destination but not this flag, or its "}" would insert the
        // attachment too early.
        copy.attachment = false;
        stack_.push_back(copy);
    }

    void closeGroup()
    {
        dirty_ = true;
        skipFallback_ = 0;
        if (overflow_ > 0) {
            --overflow_;
            return;
        }
        if (stack_.size() <= 1)
            return; // unbalanced: one "}" too many
        GroupState closing = stack_.back();
        stack_.pop_back();
        // Covers a last name without a ";".
        if (closing.destination == Destination::FontTable && fontIndex_ >= 0)
            endFontName();
        // The group is already popped, so the attachment takes the attributes of the text around
        // it.
        if (closing.attachment)
            attachment();
        else
            swallowPlaceholder_ = false;
    }

    void attachment()
    {
        std::string name = attachmentName_;
        attachmentName_.clear();
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        while (!name.empty() && name.front() == ' ')
            name.erase(0, 1);
        // Set before the early returns: the character after the group stands in for the attachment
        // and must not show, even when no attachment is made.
        swallowPlaceholder_ = true;
        if (name.empty())
            return;
        PDTextAttachmentPtr made = maker_ ? maker_(name)
                                          : std::make_shared<PDTextAttachment>(name, PDTextAttachment::IconKind::File);
        if (!made)
            return;
        flush();
        out_.appendAttachment(made, attributes());
    }

    PDTextAttributes attributes()
    {
        const GroupState& s = state();
        PDTextAttributes a;
        if (auto font = fonts_.find(s.font); font != fonts_.end())
            a.font.name = font->second;
        a.font.size = s.size;
        a.bold = s.bold;
        a.italic = s.italic;
        a.underline = s.underline;
        // Entry 0 is not used as a color, and an index past the table also leaves the default.
        if (s.color > 0 && static_cast<std::size_t>(s.color) < colors_.size())
            a.foregroundColor = colors_[static_cast<std::size_t>(s.color)];
        a.paragraph = s.paragraph;
        return a;
    }

    void flush()
    {
        if (!pending_.empty())
            out_.append(pending_, pendingAttributes_);
        pending_.clear();
    }

    void text(char32_t c)
    {
        // Fallback characters are dropped wherever they would go, so this comes before the choice
        // of destination.
        if (skipFallback_ > 0) {
            --skipFallback_;
            return;
        }
        GroupState& s = state();
        switch (s.destination) {
        case Destination::Skip:
            return;
        case Destination::FontTable:
            if (c == ';')
                endFontName();
            else if (fontIndex_ >= 0 && fontName_.size() < kMaximumName)
                PDString::appendUTF8(fontName_, c);
            return;
        case Destination::ColorTable:
            // A ";" without values still stores an entry, which keeps the numbering: in
            // ";\red255;" the first ";" makes entry 0, and \cf1 finds the red value in entry 1.
            if (c == ';') {
                if (colors_.size() < kMaximumTable)
                    colors_.push_back(color_);
                color_ = PDColor{};
            }
            return;
        case Destination::AttachmentName:
            if (attachmentName_.size() < kMaximumName)
                PDString::appendUTF8(attachmentName_, c);
            return;
        case Destination::Text:
            break;
        }
        if (swallowPlaceholder_) {
            swallowPlaceholder_ = false;
            return;
        }
        emit(c);
    }

    void emit(char32_t c)
    {
        // Attributes are rebuilt only after a state change, and a change without effect, such as
        // \b\b0, does not split the run.
        if (dirty_) {
            PDTextAttributes a = attributes();
            dirty_ = false;
            if (!(a == pendingAttributes_)) {
                flush();
                pendingAttributes_ = std::move(a);
            }
        }
        PDString::appendUTF8(pending_, c);
    }

    void endFontName()
    {
        while (!fontName_.empty() && fontName_.back() == ' ')
            fontName_.pop_back();
        if (fontIndex_ >= 0 && fonts_.size() < kMaximumTable)
            fonts_[fontIndex_] = fontName_;
        fontName_.clear();
        fontIndex_ = -1;
    }

    void controlSequence()
    {
        if (at_ >= in_.size())
            return;
        char c = in_[at_];
        if (!std::isalpha(static_cast<unsigned char>(c))) {
            ++at_;
            controlSymbol(c);
            return;
        }
        std::string word;
        while (at_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[at_])) && word.size() < 32)
            word += in_[at_++];
        while (at_ < in_.size() && std::isalpha(static_cast<unsigned char>(in_[at_])))
            ++at_; // past a word longer than any we know
        bool hasParameter = false;
        long long parameter = 0;
        bool negative = false;
        // A "-" belongs to the word only when a digit follows; in "\b-x" it is text.
        if (at_ < in_.size() && in_[at_] == '-' && at_ + 1 < in_.size() &&
            std::isdigit(static_cast<unsigned char>(in_[at_ + 1]))) {
            negative = true;
            ++at_;
        }
        int digits = 0;
        while (at_ < in_.size() && std::isdigit(static_cast<unsigned char>(in_[at_]))) {
            // Ten digits fit in a long long; further ones are consumed but not counted. The clamp
            // below then brings a value such as 9999999999 down to INT_MAX before the cast.
            if (digits++ < 10)
                parameter = parameter * 10 + (in_[at_] - '0');
            hasParameter = true;
            ++at_;
        }
        if (negative)
            parameter = -parameter;
        parameter = std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, parameter));
        // One blank ends the word and is not text, but a second one is: "\b  x" shows " x".
        if (at_ < in_.size() && in_[at_] == ' ')
            ++at_;
        controlWord(word, hasParameter, static_cast<int>(parameter));
    }

    void controlSymbol(char c)
    {
        switch (c) {
        case '\\':
        case '{':
        case '}':
            text(static_cast<char32_t>(c));
            break;
        case '\'': {
            int high = at_ < in_.size() ? PDString::hexDigitValue(in_[at_]) : -1;
            int low = at_ + 1 < in_.size() ? PDString::hexDigitValue(in_[at_ + 1]) : -1;
            // Without two hex digits only the "\'" is dropped, and what follows is read as usual.
            if (high < 0 || low < 0)
                break;
            at_ += 2;
            unsigned char byte = static_cast<unsigned char>(high * 16 + low);
            text(byte < 0x80 ? static_cast<char32_t>(byte) : upperHalf(byte));
            break;
        }
        case '~':
            text(0xA0);
            break;
        case '_':
            text(0x2011);
            break;
        case '*':
            // Skips an unknown destination; a word such as \NeXTGraphic later in the same group
            // still sets its own.
            state().destination = Destination::Skip;
            break;
        // A backslash before a line break means \par. With CR LF the CR gives the break and the
        // main loop drops the LF, so there is only one.
        case '\n':
        case '\r':
            paragraphBreak();
            break;
        default:
            break; // \- (optional hyphen), \| and the like show nothing
        }
    }

    void paragraphBreak()
    {
        if (state().destination == Destination::Text) {
            // A line break ends the wait for fallback characters or a placeholder, and goes
            // straight to emit() so that it is not taken for either.
            skipFallback_ = 0;
            swallowPlaceholder_ = false;
            emit('\n');
        }
    }

    void unicode(int value)
    {
        // The parameter is a signed 16-bit number: -10179 stands for 55357, which is 0xD83D.
        char32_t c = static_cast<char32_t>(value < 0 ? value + 65536 : value);
        if (c >= 0xD800 && c <= 0xDBFF) {
            highSurrogate_ = c;
        } else if (c >= 0xDC00 && c <= 0xDFFF && highSurrogate_) {
            // 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            char32_t whole = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
            highSurrogate_ = 0;
            text(whole);
        } else {
            highSurrogate_ = 0;
            text(c);
        }
        skipFallback_ = state().unicodeSkip;
    }

    void controlWord(const std::string& word, bool hasParameter, int parameter)
    {
        dirty_ = true;
        GroupState& s = state();
        auto on = [&] { return !hasParameter || parameter != 0; };
        if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
            paragraphBreak();
        } else if (word == "tab" || word == "cell") {
            text('\t');
        } else if (word == "u" && hasParameter) {
            unicode(parameter);
        } else if (word == "uc" && hasParameter) {
            s.unicodeSkip = std::max(0, std::min(parameter, 8));
        } else if (word == "b") {
            s.bold = on();
        } else if (word == "i") {
            s.italic = on();
        } else if (word == "ul") {
            s.underline = on();
        } else if (word == "ulnone") {
            s.underline = false;
        } else if (word == "plain") {
            // Resets character formatting only; paragraph settings are left to \pard.
            s.font = -1;
            s.size = 0;
            s.bold = s.italic = s.underline = false;
            s.color = 0;
        } else if (word == "f" && hasParameter) {
            // In the font table \f starts an entry, ending one still open; elsewhere it picks a
            // font.
            if (s.destination == Destination::FontTable) {
                if (fontIndex_ >= 0)
                    endFontName();
                fontIndex_ = parameter;
            } else {
                s.font = parameter;
            }
        } else if (word == "fs" && hasParameter) {
            // Half points: \fs24 is 12 points. Zero, a negative number or one over 3276 leaves the
            // size unset.
            s.size = parameter > 0 && parameter <= 3276 ? parameter / 2.0 : 0;
        } else if (word == "cf" && hasParameter) {
            s.color = parameter;
        } else if (word == "red" || word == "green" || word == "blue") {
            double value = std::max(0, std::min(parameter, 255)) / 255.0;
            (word == "red" ? color_.red : word == "green" ? color_.green : color_.blue) = value;
        } else if (word == "pard") {
            s.paragraph = PDParagraphStyle{};
        } else if (word == "ql") {
            s.paragraph.alignment = PDTextAlignment::Left;
        } else if (word == "qc") {
            s.paragraph.alignment = PDTextAlignment::Center;
        } else if (word == "qr") {
            s.paragraph.alignment = PDTextAlignment::Right;
        } else if (word == "qj") {
            s.paragraph.alignment = PDTextAlignment::Justified;
        } else if (word == "li" && hasParameter) {
            // Twips, twenty to the point: \li720 is an indent of 36 points.
            s.paragraph.leftIndent = parameter / 20.0;
        } else if (word == "ri" && hasParameter) {
            s.paragraph.rightIndent = parameter / 20.0;
        } else if (word == "fi" && hasParameter) {
            s.paragraph.firstLineIndent = parameter / 20.0;
        } else if (word == "tx" && hasParameter) {
            if (s.paragraph.tabStops.size() < kMaximumTabStops)
                s.paragraph.tabStops.push_back(parameter / 20.0);
        } else if (word == "fonttbl") {
            s.destination = Destination::FontTable;
            fontIndex_ = -1;
        } else if (word == "colortbl") {
            s.destination = Destination::ColorTable;
            color_ = PDColor{};
        } else if (word == "NeXTGraphic" || word == "NeXTHelpLink" || word == "attachment") {
            s.destination = Destination::AttachmentName;
            // closeGroup acts on this flag, so the attachment is still made after \width has
            // changed the destination.
            s.attachment = true;
            attachmentName_.clear();
        } else if (word == "width" || word == "height") {
            if (s.destination == Destination::AttachmentName)
                s.destination = Destination::Skip; // the name ends here
        } else if (word == "info" || word == "stylesheet" || word == "pict" || word == "header" ||
                   word == "footer" || word == "footnote" || word == "object" || word == "fldinst" ||
                   word == "listtable" || word == "listoverridetable" || word == "xmlnstbl" ||
                   word == "headerl" || word == "headerr" || word == "footerl" || word == "footerr") {
            // Nested groups inherit this, so their plain text is dropped too, along with paragraph
            // breaks.
            s.destination = Destination::Skip;
        } else if (word == "ansi") {
            // The character set belongs to the reader and not to the group, so it stays in force
            // after "}".
            charset_ = &tableFor("CP1252");
        } else if (word == "mac") {
            charset_ = &tableFor("MACINTOSH");
        } else if (word == "pc") {
            charset_ = &tableFor("CP437");
        } else if (word == "pca") {
            charset_ = &tableFor("CP850");
        } else if (word == "next") {
            charset_ = &tableFor("ISO-8859-1");
        } else if (word == "ansicpg" && hasParameter && parameter > 0 && parameter < 100000) {
            // \ansicpg1250 asks for "CP1250"; a code page iconv does not know is read as
            // Windows-1252.
            charset_ = &tableFor("CP" + std::to_string(parameter));
        } else if (word == "emdash") {
            text(0x2014);
        } else if (word == "endash") {
            text(0x2013);
        } else if (word == "bullet") {
            text(0x2022);
        } else if (word == "lquote") {
            text(0x2018);
        } else if (word == "rquote") {
            text(0x2019);
        } else if (word == "ldblquote") {
            text(0x201C);
        } else if (word == "rdblquote") {
            text(0x201D);
        }
    }

    std::string_view in_;
    std::size_t at_ = 0;
    const RTFReader::AttachmentMaker& maker_;
    std::vector<GroupState> stack_;
    std::size_t overflow_ = 0;
    const UpperHalf* charset_ = nullptr;

    std::map<int, std::string> fonts_;
    int fontIndex_ = -1;
    std::string fontName_;
    std::vector<PDColor> colors_;
    PDColor color_;
    std::string attachmentName_;
    // Set by an attachment group; the next text character, brace or paragraph break clears it.
    bool swallowPlaceholder_ = false;
    int skipFallback_ = 0;
    char32_t highSurrogate_ = 0;

    PDRichText out_;
    // Text not yet appended, all with pendingAttributes_; dirty_ once the state changed.
    bool dirty_ = true;
    std::string pending_;
    PDTextAttributes pendingAttributes_;
};

} // namespace

PDRichText RTFReader::richTextWithRTF(std::string_view rtf, const AttachmentMaker& makeAttachment)
{
    return Reader(rtf, makeAttachment).run();
}

bool RTFReader::isRTF(std::string_view bytes)
{
    // Leading white space is allowed. The test for npos must come first, as substr() throws for a
    // start past the end.
    std::size_t at = bytes.find_first_not_of(" \t\r\n");
    return at != std::string_view::npos && bytes.substr(at).starts_with("{\\rtf");
}
