/*
 * Converts HTML to text with one forward scan. Converter::run hands tags to tag(), character
 * references to decodeEntity() and everything else to text(), while tag() and text() append to one
 * output string. Line breaks and spaces are held as pending state and written just before the next
 * visible character, so neighbouring block tags and stray blanks do not pile up. metaCharset is
 * independent of the converter and searches the first bytes for a charset name.
 */
#include "mime/MIMEHTMLText.h"
#include "foundation/PDStringExtensions.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The character reference at text[pos] ("&amp;", "&#233;", "&#xE9;"): its text and
// length, or false when it is none.
bool decodeEntity(std::string_view text, size_t pos, std::string& out, size_t& length)
{
    size_t semicolon = text.find(';', pos + 1);
    // The name between "&" and ";" may have up to 11 characters. A plain ampersand in prose
    // therefore stays literal when the next semicolon is farther away.
    if (semicolon == std::string_view::npos || semicolon - pos > 12)
        return false;
    std::string name(text.substr(pos + 1, semicolon - pos - 1));
    if (name.empty())
        return false;
    // Counts both the ampersand and the semicolon, so "&amp;" gives 5. Callers use it only when
    // the result is true.
    length = semicolon - pos + 1;
    if (name[0] == '#') {
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        std::string digits = name.substr(hex ? 2 : 1);
        // strtoul would accept signs and leading blanks, so the digits are checked first. "&#xE9;"
        // leaves "E9", read in base 16 as 233; "&#x;" leaves nothing and is refused.
        if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
            return false;
        PDString::appendUTF8(out, static_cast<char32_t>(std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10)));
        return true;
    }
    static const std::pair<const char*, uint32_t> named[] = {
        {"amp", '&'},      {"lt", '<'},       {"gt", '>'},       {"quot", '"'},    {"apos", '\''},
        {"nbsp", 0xA0},    {"copy", 0xA9},    {"reg", 0xAE},     {"trade", 0x2122}, {"hellip", 0x2026},
        {"mdash", 0x2014}, {"ndash", 0x2013}, {"lsquo", 0x2018}, {"rsquo", 0x2019}, {"ldquo", 0x201C},
        {"rdquo", 0x201D}, {"bull", 0x2022},  {"euro", 0x20AC},  {"pound", 0xA3},  {"laquo", 0xAB},
        {"raquo", 0xBB},   {"middot", 0xB7},  {"deg", 0xB0},     {"auml", 0xE4},   {"ouml", 0xF6},
        {"uuml", 0xFC},    {"Auml", 0xC4},    {"Ouml", 0xD6},    {"Uuml", 0xDC},   {"szlig", 0xDF},
        {"eacute", 0xE9},  {"egrave", 0xE8},  {"agrave", 0xE0},  {"ccedil", 0xE7}, {"shy", 0xAD},
    };
    // Names are compared with their letter case, since "Auml" and "auml" are different characters.
    for (const auto& [entity, code] : named) {
        if (name == entity) {
            // A soft hyphen is recognised but writes nothing, so the reference disappears from the
            // text. A named no-break space becomes an ordinary space, which text() can then
            // collapse.
            if (code != 0xAD)
                PDString::appendUTF8(out, code == 0xA0 ? ' ' : code);
            return true;
        }
    }
    return false;
}

// The value of attribute name in a tag's text (after its name), with references decoded.
std::string attribute(std::string_view tag, const char* name)
{
    // The search runs on the lowered copy but the value is cut from tag itself, so it keeps its
    // letter case. This relies on both having the same offsets, and on name being given in lower
    // case.
    std::string lower = PDString::lowercaseString(tag);
    std::string key = name;
    size_t pos = 0;
    while ((pos = lower.find(key, pos)) != std::string::npos) {
        // A hit counts only after a blank and before "=". In ' data-href="x" href="y"' the first
        // "href" follows a hyphen and is passed over; the second one is used.
        bool startOk = pos > 0 && isBlank(lower[pos - 1]);
        size_t after = pos + key.size();
        while (after < lower.size() && isBlank(lower[after]))
            ++after;
        if (!startOk || after >= lower.size() || lower[after] != '=') {
            pos += key.size();
            continue;
        }
        ++after;
        while (after < tag.size() && isBlank(tag[after]))
            ++after;
        std::string_view raw;
        if (after < tag.size() && (tag[after] == '"' || tag[after] == '\'')) {
            size_t close = tag.find(tag[after], after + 1);
            // Without a closing quote the value runs to the end of the tag text.
            raw = tag.substr(after + 1, (close == std::string_view::npos ? tag.size() : close) - after - 1);
        } else {
            size_t end = after;
            while (end < tag.size() && !isBlank(tag[end]) && tag[end] != '>')
                ++end;
            raw = tag.substr(after, end - after);
        }
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            size_t length = 0;
            if (raw[i] == '&' && decodeEntity(raw, i, value, length))
                i += length - 1;
            else
                value += raw[i];
        }
        return value;
    }
    return {};
}

// Holds the state of one conversion. Text goes through text(), which settles pending breaks and
// spaces first; code that appends to out_ directly must call flushBreaks() itself beforehand.
class Converter {
public:
    explicit Converter(std::string_view html) : html_(html) {}

    std::string run()
    {
        size_t i = 0, n = html_.size();
        while (i < n) {
            char c = html_[i];
            if (c == '<') {
                // tag() returns a position beyond start on every path, which keeps this loop
                // moving.
                i = tag(i);
            } else if (c == '&') {
                std::string decoded;
                size_t length = 0;
                if (decodeEntity(html_, i, decoded, length)) {
                    // The decoded characters go straight to text() and are not scanned again, so
                    // "&lt;b&gt;" shows as "<b>" and is not taken for a tag.
                    text(decoded);
                    i += length;
                } else {
                    text("&");
                    ++i;
                }
            } else {
                size_t end = html_.find_first_of("<&", i);
                if (end == std::string_view::npos)
                    end = n;
                text(html_.substr(i, end - i));
                i = end;
            }
        }
        // Breaks still pending are simply never written. Those already in the output are trimmed,
        // leaving exactly one line feed after any text.
        while (!out_.empty() && (out_.back() == '\n' || out_.back() == ' '))
            out_.pop_back();
        if (!out_.empty())
            out_ += '\n';
        return out_;
    }

private:
    // Outside <pre> a blank only sets pendingSpace_, and the next visible character writes it as
    // one space. Thus "a \n b" becomes "a b", and blanks at the start of a line vanish.
    void text(std::string_view run)
    {
        for (char c : run) {
            if (pre_ > 0) {
                // Dropping the carriage return turns CR LF into a plain line feed.
                if (c == '\r')
                    continue;
                flushBreaks();
                out_ += c;
                continue;
            }
            if (isBlank(c)) {
                pendingSpace_ = true;
                continue;
            }
            flushBreaks();
            if (pendingSpace_ && !out_.empty() && out_.back() != '\n' && out_.back() != ' ')
                out_ += ' ';
            pendingSpace_ = false;
            out_ += c;
        }
    }

    void flushBreaks()
    {
        // Tops up the line feeds already at the end instead of adding to them: with one present
        // and two pending, one is written. With no output yet the breaks are discarded, so the
        // text does not open with blank lines.
        if (pendingBreaks_ > 0 && !out_.empty()) {
            size_t have = 0;
            for (size_t k = out_.size(); k > 0 && out_[k - 1] == '\n'; --k)
                ++have;
            while (!out_.empty() && out_.back() == ' ')
                out_.pop_back();
            for (; have < static_cast<size_t>(pendingBreaks_); ++have)
                out_ += '\n';
            pendingSpace_ = false;
        }
        pendingBreaks_ = 0;
    }

    // Keeps the larger request and not the sum: "</p><p>" asks for two line feeds twice and gets
    // two, which is one blank line.
    void lineBreak(int count)
    {
        if (pendingBreaks_ < count)
            pendingBreaks_ = count;
        pendingSpace_ = false;
    }

    // Handles the tag or comment at html_[start]; returns where reading goes on.
    size_t tag(size_t start)
    {
        size_t n = html_.size();
        if (html_.compare(start, 4, "<!--") == 0) {
            size_t end = html_.find("-->", start + 4);
            // A comment that is never closed swallows the rest of the input.
            return end == std::string_view::npos ? n : end + 3;
        }
        size_t nameStart = start + 1;
        bool closing = nameStart < n && html_[nameStart] == '/';
        if (closing)
            ++nameStart;
        // A "<" that cannot open a tag is literal, as in "a < b". Declarations such as "<!DOCTYPE
        // html>" pass this test, match none of the names below and so write nothing.
        if (nameStart >= n || !(std::isalpha(static_cast<unsigned char>(html_[nameStart])) || html_[nameStart] == '!' || html_[nameStart] == '?')) {
            text("<");
            return start + 1;
        }
        size_t end = findTagEnd(start);
        size_t nameEnd = nameStart;
        // Stopping at a slash makes "<br/>" yield "br". The blank after the name stays at the
        // front of rest, where attribute() needs it to accept the first attribute.
        while (nameEnd < end && !isBlank(html_[nameEnd]) && html_[nameEnd] != '>' && html_[nameEnd] != '/')
            ++nameEnd;
        std::string name = PDString::lowercaseString(html_.substr(nameStart, nameEnd - nameStart));
        std::string_view rest = html_.substr(nameEnd, end - nameEnd);
        size_t next = end < n ? end + 1 : n;

        if (name == "script" || name == "style" || name == "head" || name == "title" || name == "noscript") {
            if (!closing) {
                // Everything up to the matching end tag is left out.
                std::string lowerClose = "</" + name;
                size_t pos = next;
                while (pos < n) {
                    // The contents are searched only for the end tag, in any letter case, so a "<"
                    // inside a script is not read as markup. If no end tag follows, the rest of
                    // the input is dropped.
                    size_t found = html_.find("</", pos);
                    if (found == std::string_view::npos) {
                        pos = n;
                        break;
                    }
                    if (PDString::compareIgnoringCase(html_.substr(found, lowerClose.size()), lowerClose) == 0) {
                        size_t close = html_.find('>', found);
                        return close == std::string_view::npos ? n : close + 1;
                    }
                    pos = found + 2;
                }
                return n;
            }
            return next;
        }
        if (name == "br") {
            flushBreaksForBr();
        } else if (name == "p" || name == "div" || name == "table" || name == "ul" || name == "ol" ||
                   name == "blockquote" || name == "h1" || name == "h2" || name == "h3" || name == "h4" ||
                   name == "h5" || name == "h6" || name == "hr" || name == "dl") {
            // Opening and closing tags both ask for the break: one line feed for a div, a blank
            // line for the others.
            lineBreak(name == "div" ? 1 : 2);
        } else if (name == "tr" || name == "dt" || name == "dd") {
            lineBreak(1);
        } else if (name == "td" || name == "th") {
            // The blank keeps the text of neighbouring cells apart.
            if (!closing)
                text(" ");
        } else if (name == "li") {
            lineBreak(1);
            if (!closing) {
                // The bullet is appended directly, so the break must be written now. Its trailing
                // space also stops text() from adding a second one.
                flushBreaks();
                out_ += "\xE2\x80\xA2 ";
            }
        } else if (name == "pre") {
            lineBreak(1);
            // Counts nested <pre> tags; a stray end tag cannot take the count below zero.
            pre_ += closing ? (pre_ > 0 ? -1 : 0) : 1;
        } else if (name == "a") {
            if (!closing) {
                link_ = attribute(rest, "href");
                linkTextStart_ = out_.size();
            } else if (!link_.empty()) {
                // flushBreaks() may have trimmed spaces since the link opened, leaving out_
                // shorter than the remembered start, hence the min.
                std::string shown = out_.substr(std::min(linkTextStart_, out_.size()));
                std::string lowerLink = PDString::lowercaseString(link_);
                // The address is left out when it is a script, a fragment of the same page,
                // already visible in the link text, or a mailto: address equal to that text.
                bool useful = lowerLink.rfind("javascript:", 0) != 0 && link_[0] != '#' &&
                              shown.find(link_) == std::string::npos &&
                              ("mailto:" + shown) != link_;
                if (useful)
                    text(" <" + link_ + ">");
                // Clearing it makes a second </a> without an opening tag do nothing.
                link_.clear();
            }
        } else if (name == "img" && !closing) {
            std::string alt = attribute(rest, "alt");
            if (!alt.empty())
                text("[" + alt + "]");
        }
        return next;
    }

    // Writes its line feed at once, so repeated <br> tags add up where block breaks do not:
    // "a<br><br>b" keeps one empty line.
    void flushBreaksForBr()
    {
        flushBreaks();
        while (!out_.empty() && out_.back() == ' ')
            out_.pop_back();
        out_ += '\n';
        pendingSpace_ = false;
    }

    // The ">" that ends the tag at start, quotes respected; the end of the input when none.
    size_t findTagEnd(size_t start) const
    {
        // Holds the open quote character, or 0 outside a value. In '<a title="x > y">' the first
        // ">" lies inside quotes and is passed over.
        char quote = 0;
        for (size_t i = start + 1; i < html_.size(); ++i) {
            char c = html_[i];
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                // Quotes count only inside attribute values ("=" before them).
                size_t k = i;
                while (k > start && isBlank(html_[k - 1]))
                    --k;
                if (k > start && html_[k - 1] == '=')
                    quote = c;
            } else if (c == '>') {
                return i;
            }
        }
        return html_.size();
    }

    // A view only: the caller's HTML must outlive the converter.
    std::string_view html_;
    std::string out_;
    // Line feeds wanted before the next visible character: 0, 1 or 2.
    int pendingBreaks_ = 0;
    bool pendingSpace_ = false;
    int pre_ = 0;
    // The href of the link now open, or empty; linkTextStart_ is where its text begins in out_.
    std::string link_;
    size_t linkTextStart_ = 0;
};

} // namespace

namespace MIMEHTMLText {

std::string plainTextFromHTML(std::string_view html)
{
    return Converter(html).run();
}

std::string metaCharset(std::string_view html)
{
    // Only the first 4096 bytes are examined. Lowering them makes the search ignore letter case
    // and also means the returned name is in lower case.
    std::string head = PDString::lowercaseString(html.substr(0, 4096));
    size_t pos = head.find("charset=");
    if (pos == std::string::npos)
        return {};
    // Eight is the length of "charset=". Skipping quotes lets both 'charset="UTF-8"' and
    // 'content="text/html; charset=UTF-8"' give "utf-8".
    pos += 8;
    while (pos < head.size() && (head[pos] == '"' || head[pos] == '\'' || head[pos] == ' '))
        ++pos;
    size_t end = pos;
    while (end < head.size() && (std::isalnum(static_cast<unsigned char>(head[end])) || head[end] == '-' || head[end] == '_' || head[end] == ':' || head[end] == '.'))
        ++end;
    return head.substr(pos, end - pos);
}

} // namespace MIMEHTMLText
