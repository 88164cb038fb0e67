/*
 * Turns text marked up with tags such as <bold> into a tree, then appends the tree's text to a
 * rich text with attributes. parse() cuts the string at each tag: a tag becomes a node, the runs
 * between tags become text leaves, and every leaf is told whether it lies within "<nofill>".
 * Leaves keep their run as written, and text() undoes the "<<" escape and fixes newlines each time
 * it is asked for. appendParseTree() needs a finished tree, because applyTag() reads a node's
 * "<param>" children on entering the node, before any of its text is appended. It also writes to
 * each node the range its text takes up in the result. Walks down the tree use explicit stacks, so
 * deep nesting costs heap and not call stack.
 */
#include "mime/MIMERichTextParser.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDStringExtensions.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace {

constexpr const char* ParserClassification = "MIMERichTextParser";
constexpr double IndentStep = 36;   // points per paraindent step
constexpr double FontSizeStep = 2;  // points per bigger or smaller
constexpr double SmallestFontSize = 4;
constexpr double PlainFontSize = 12; // when the base attributes leave the size open
// Bounds only the numbers of "x-para-attrib"; steps added by "paraindent" are not checked against
// it. MaximumFontSize likewise bounds "x-fontsize" and not "bigger".
constexpr long MaximumIndent = 10000; // points, either way
constexpr long MaximumFontSize = 400;  // points

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix)
{
    // Must come first: the unsigned subtraction below would wrap for a suffix longer than the
    // text.
    if (suffix.size() > text.size())
        return false;
    return PDString::compareIgnoringCase(text.substr(text.size() - suffix.size()), suffix) == 0;
}

std::string_view trimmed(std::string_view text)
{
    const char* blanks = " \t\r\n";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The pieces are trimmed views into text, so text must outlive them. Empty pieces are kept, and
// there is always at least one: "36,,5" gives "36", "", "5", and an empty text gives one empty
// piece. Callers that count pieces rely on this.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        std::size_t at = text.find(separator, start);
        pieces.push_back(trimmed(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                                 : at - start)));
        if (at == std::string_view::npos)
            return pieces;
        start = at + 1;
    }
}

// Keeps a quoted value on one line: a newline becomes a backslash and an n, and quotes and
// backslashes get a backslash before them, so a quote in the text cannot be taken for the closing
// one.
void appendQuoted(std::string& out, std::string_view text)
{
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    out.push_back('"');
}

// Takes one of eight names or three hexadecimal numbers of up to four digits, in any letter case.
// "ffff,8000,0000" gives red 1, green 32768 / 65535 (about 0.5) and blue 0. Nothing is returned
// for anything else, and the caller then keeps the colour it had.
std::optional<PDColor> colorFromParameter(std::string_view parameter)
{
    struct Named {
        const char* name;
        PDColor color;
    };
    static const Named named[] = {
        {"red", {1, 0, 0, 1}},     {"blue", {0, 0, 1, 1}},  {"green", {0, 1, 0, 1}},
        {"yellow", {1, 1, 0, 1}},  {"cyan", {0, 1, 1, 1}},  {"magenta", {1, 0, 1, 1}},
        {"black", {0, 0, 0, 1}},   {"white", {1, 1, 1, 1}},
    };
    std::string name = PDString::lowercaseString(trimmed(parameter));
    for (const Named& n : named)
        if (name == n.name)
            return n.color;
    unsigned red = 0, green = 0, blue = 0;
    int consumed = 0;
    // "%n" is not counted in the result, so 3 means all three numbers were read. Comparing
    // consumed with the whole length refuses text left over after the third number, as in
    // "ffff,0000,0000,1".
    if (std::sscanf(name.c_str(), "%04x,%04x,%04x%n", &red, &green, &blue, &consumed) == 3 &&
        static_cast<std::size_t>(consumed) == name.size())
        return PDColor{red / 65535.0, green / 65535.0, blue / 65535.0, 1};
    return std::nullopt;
}

// "L36;L72": left tab stops at 36 and 72 points; other entries are skipped.
std::vector<double> tabStopsFromParameter(std::string_view parameter)
{
    std::vector<double> stops;
    for (std::string_view entry : split(parameter, ';')) {
        if (entry.size() < 2 || (entry[0] != 'L' && entry[0] != 'l'))
            continue;
        std::string number(entry.substr(1));
        char* end = nullptr;
        double value = std::strtod(number.c_str(), &end);
        // The whole entry must be a number: "L36pt" stops before the end and "L" alone is already
        // too short. Negative stops are dropped.
        if (end != number.c_str() && *end == '\0' && value >= 0)
            stops.push_back(value);
    }
    // Entries may come in any order: "L72;L36" also gives 36, 72.
    std::sort(stops.begin(), stops.end());
    return stops;
}

// In points; first is counted from left, not from the margin, and may be negative for a hanging
// first line.
struct Indents {
    double left, right, first;
};

// "36,0,-18": three whole numbers; the left and right indents may not be negative, and
// the first line may not start left of the margin.
std::optional<Indents> indentsFromParameter(std::string_view parameter)
{
    std::vector<std::string_view> parts = split(parameter, ',');
    if (parts.size() != 3)
        return std::nullopt;
    double values[3];
    for (std::size_t i = 0; i < 3; ++i) {
        std::string number(parts[i]);
        char* end = nullptr;
        long value = std::strtol(number.c_str(), &end, 10);
        // The empty check is needed because strtol on "" also stops at the terminator and would
        // pass as 0. A number too large for a long comes back as the largest or smallest long,
        // which the range check refuses.
        if (number.empty() || *end != '\0' || value < -MaximumIndent || value > MaximumIndent)
            return std::nullopt;
        values[i] = static_cast<double>(value);
    }
    // left + first is where the first line starts. "36,0,-18" starts it at 18 and is accepted;
    // "10,0,-18" would start it at -8 and is refused whole.
    if (values[0] < 0 || values[1] < 0 || values[0] + values[2] < 0)
        return std::nullopt;
    return Indents{values[0], values[1], values[2]};
}

// Changes attributes in place on top of what the enclosing tags have set, so nested tags add up:
// two "bigger" around a 12 point text give 16. A parameter that cannot be used mostly leaves the
// inherited value alone; "x-tabstops" is the exception and always replaces the list, with an empty
// one if no entry is valid.
void applyTag(const MIMEParseTree& node, PDTextAttributes& attributes)
{
    std::string name = node.tagName();
    const std::string parameter = node.parameters(); // views below point into it
    auto size = [&] { return attributes.font.size > 0 ? attributes.font.size : PlainFontSize; };
    if (name == "bold") {
        attributes.bold = true;
    } else if (name == "italic") {
        attributes.italic = true;
    } else if (name == "underline") {
        attributes.underline = true;
    } else if (name == "fixed") {
        attributes.fixedPitch = true;
    } else if (name == "bigger") {
        attributes.font.size = size() + FontSizeStep;
    } else if (name == "smaller") {
        // The floor stops repeated "smaller" tags from reaching zero or below: 5 becomes 4, not 3.
        attributes.font.size = std::max(size() - FontSizeStep, SmallestFontSize);
    } else if (name == "fontfamily") {
        std::string_view family = trimmed(parameter);
        if (!family.empty())
            attributes.font.name = std::string(family);
    } else if (name == "flushleft") {
        attributes.paragraph.alignment = PDTextAlignment::Left;
    } else if (name == "center") {
        attributes.paragraph.alignment = PDTextAlignment::Center;
    } else if (name == "flushright") {
        attributes.paragraph.alignment = PDTextAlignment::Right;
    } else if (name == "flushboth") {
        attributes.paragraph.alignment = PDTextAlignment::Justified;
    } else if (name == "color") {
        if (auto color = colorFromParameter(parameter))
            attributes.foregroundColor = color;
    } else if (name == "paraindent") {
        PDParagraphStyle& paragraph = attributes.paragraph;
        // Sides may repeat, and each one counts: "left,left" moves the left indent by 72 points.
        // Unknown words are passed over.
        for (std::string_view which : split(parameter, ',')) {
            std::string side = PDString::lowercaseString(which);
            if (side == "left") {
                paragraph.leftIndent += IndentStep;
            } else if (side == "right") {
                paragraph.rightIndent += IndentStep;
            } else if (side == "in") {
                paragraph.firstLineIndent += IndentStep;
            } else if (side == "out") {
                // Every line but the first moves in.
                paragraph.leftIndent += IndentStep;
                // Cancels the step just added to the left indent, since the first line is counted
                // from it: from 0, the left indent becomes 36 and the first line -36, so the first
                // line still starts at 0.
                paragraph.firstLineIndent -= IndentStep;
            }
        }
    } else if (name == "x-tabstops") {
        attributes.paragraph.tabStops = tabStopsFromParameter(parameter);
    } else if (name == "x-fontsize") {
        // The exact size in whole points that <bigger> and <smaller> only approach.
        std::string number(trimmed(parameter));
        char* end = nullptr;
        long points = std::strtol(number.c_str(), &end, 10);
        // Refuses the whole value rather than clamping it: "0", "401" and "14pt" leave the size as
        // it was.
        if (!number.empty() && *end == '\0' && points >= 1 && points <= MaximumFontSize)
            attributes.font.size = static_cast<double>(points);
    } else if (name == "x-para-attrib") {
        // "left,right,first" in points: the exact indents that <paraindent> only
        // approximates.
        if (auto indents = indentsFromParameter(parameter)) {
            attributes.paragraph.leftIndent = indents->left;
            attributes.paragraph.rightIndent = indents->right;
            attributes.paragraph.firstLineIndent = indents->first;
        }
    }
    // "nofill" and unknown tags change no attributes.
}

} // namespace

// ---- MIMEParseTree ----

MIMEParseTree::MIMEParseTree(MIMEParseTree* parent, std::string tag)
    : parent_(parent), tag_(std::move(tag))
{
}

MIMEParseTree::~MIMEParseTree()
{
    // Children are taken apart one level at a time so that a deep tree does not recurse.
    std::vector<std::unique_ptr<MIMEParseTree>> pending = std::move(children_);
    while (!pending.empty()) {
        std::unique_ptr<MIMEParseTree> node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node->children_)
            pending.push_back(std::move(child));
        // The moved-from pointers left here are null. Without the clear, the destructor of node,
        // which runs at the end of this turn, would move them into its own pending list and follow
        // a null pointer.
        node->children_.clear();
    }
}

MIMEParseTree* MIMEParseTree::addChild(std::unique_ptr<MIMEParseTree> child)
{
    PD_REQUIRE(child);
    child->parent_ = this;
    children_.push_back(std::move(child));
    // The address is that of the node, not of its slot in the vector, so it stays valid when later
    // children make the vector grow. parse() relies on this for its current node and the keys of
    // its map.
    return children_.back().get();
}

// "<Bold>" gives "bold", and the empty tag of the root and of text leaves gives "". Only the angle
// brackets go; a slash would stay.
std::string MIMEParseTree::tagName() const
{
    std::string_view name = tag_;
    if (name.starts_with("<"))
        name.remove_prefix(1);
    if (name.ends_with(">"))
        name.remove_suffix(1);
    return PDString::lowercaseString(name);
}

bool MIMEParseTree::hasTagName(const char* name) const
{
    return tagName() == name;
}

// Joins the text directly inside each direct "<param>" child, in order. Text inside a further tag
// within the "<param>" is left out. The result is empty when there is no "<param>".
std::string MIMEParseTree::parameters() const
{
    std::string result;
    for (const auto& child : children_) {
        if (child->isText() || !child->hasTagName("param"))
            continue;
        for (const auto& grandchild : child->children_)
            if (grandchild->isText())
                result += static_cast<const MIMEParseTreeText&>(*grandchild).text();
    }
    return result;
}

// Counts bytes of the text as shown, after escapes and newlines are dealt with, not bytes of the
// source. The order of the visit does not matter to a sum, so a plain stack will do.
std::size_t MIMEParseTree::textLength() const
{
    std::size_t length = 0;
    std::vector<const MIMEParseTree*> pending{this};
    while (!pending.empty()) {
        const MIMEParseTree* node = pending.back();
        pending.pop_back();
        if (node->isText()) {
            length += static_cast<const MIMEParseTreeText*>(node)->text().size();
            continue;
        }
        // A "<param>" below is not shown and adds nothing, but when called on a "<param>" node
        // itself its own text is counted.
        if (node != this && node->hasTagName("param"))
            continue;
        for (const auto& child : node->children_)
            pending.push_back(child.get());
    }
    return length;
}

std::string MIMEParseTree::description() const
{
    // Written front to back with an explicit stack: the opening of a node, then its
    // children, then the text that closes it.
    std::string out;
    struct Step {
        const MIMEParseTree* node;
        std::size_t next;
    };
    std::vector<Step> stack{{this, 0}};
    auto open = [&out](const MIMEParseTree& node) {
        out += "{parent = ";
        if (node.parent_)
            appendQuoted(out, node.parent_->tag_);
        else
            out += "nil";
        out += "; tag = ";
        appendQuoted(out, node.tag_);
        out += "; userInfo = {";
        for (const auto& [key, value] : node.userInfo_) {
            appendQuoted(out, key);
            out += " = ";
            appendQuoted(out, value);
            out += "; ";
        }
        out += "}; ";
        if (node.isText()) {
            out += "text = ";
            appendQuoted(out, static_cast<const MIMEParseTreeText&>(node).run());
            out += "; ";
        }
        out += "children = (";
    };
    open(*this);
    while (!stack.empty()) {
        Step& step = stack.back();
        if (step.next == step.node->children_.size()) {
            out += "); }";
            stack.pop_back();
            continue;
        }
        const MIMEParseTree& child = *step.node->children_[step.next];
        // The index moves on before the push below, which may move the stack's storage and leave
        // step dangling. child refers to the tree and is not affected.
        if (step.next++ > 0)
            out += ", ";
        open(child);
        stack.push_back({&child, 0});
    }
    return out;
}

// ---- MIMEParseTreeText ----

namespace {

// Counts the node itself as well as its ancestors, up to the root.
bool withinNofill(const MIMEParseTree* node)
{
    for (; node; node = node->parent())
        if (node->hasTagName("nofill"))
            return true;
    return false;
}

} // namespace

// For leaves made on their own: walks up from parent to find out about "<nofill>", so parent must
// already hang in its tree. parse() knows the answer and uses the constructor below.
MIMEParseTreeText::MIMEParseTreeText(MIMEParseTree* parent, std::string run)
    : MIMEParseTreeText(parent, std::move(run), !withinNofill(parent))
{
}

MIMEParseTreeText::MIMEParseTreeText(MIMEParseTree* parent, std::string run, bool shouldFixNewlines)
    : MIMEParseTree(parent, std::string()), run_(std::move(run)), shouldFixNewlines_(shouldFixNewlines)
{
}

// "<<" gives "<" in either mode. Outside "<nofill>" a single newline is only a wrapped line and
// becomes a space, while n in a row give n - 1: "a\nb" becomes "a b", and "a\n\n\nb" keeps two
// newlines. Within "<nofill>" newlines stand as they are. Newlines parted by a tag lie in
// different leaves and are counted apart.
std::string MIMEParseTreeText::text() const
{
    std::string result;
    result.reserve(run_.size());
    for (std::size_t i = 0; i < run_.size();) {
        char c = run_[i];
        if (c == '<' && i + 1 < run_.size() && run_[i + 1] == '<') {
            result.push_back('<');
            i += 2;
        } else if (c == '\n' && shouldFixNewlines_) {
            std::size_t n = 0;
            while (i < run_.size() && run_[i] == '\n') {
                ++n;
                ++i;
            }
            if (n == 1)
                result.push_back(' ');
            else
                result.append(n - 1, '\n');
        } else {
            result.push_back(c);
            ++i;
        }
    }
    return result;
}

// ---- MIMERichTextParser ----

const PDPrecompiledExpressionPtr& MIMERichTextParser::defaultTagExpression()
{
    // An optional slash, then one or more letters, digits, "_" or "-". Anything else in angle
    // brackets, such as "<>" or "<a b>", is no tag and stays text. It is compiled once, on first
    // use, and shared by all parsers.
    static const PDPrecompiledExpressionPtr expression =
        PDPrecompiledExpression::compileWithExpression("<\\(/\\)\\?[A-Za-z0-9_-]\\+>", true);
    return expression;
}

MIMERichTextParser::MIMERichTextParser(std::string text)
    : tag_(defaultTagExpression()), string_(std::move(text))
{
    PD_ASSERT(tag_);
}

std::unique_ptr<MIMERichTextParser> MIMERichTextParser::parserWithString(std::string text)
{
    return std::make_unique<MIMERichTextParser>(std::move(text));
}

std::unique_ptr<MIMEParseTree> MIMERichTextParser::parseTreeWithString(std::string text)
{
    // The parser is gone when this returns; the tree can outlive it because its tags and runs are
    // cut out with substr, as strings of their own.
    return parserWithString(std::move(text))->parse();
}

// v is where text not yet put in a leaf begins, and position is where the search goes on. For
// "a<bold>b</bold>c" the root gets the leaf "a", the bold node holding "b", and the leaf "c". A
// tag that is never closed keeps everything up to the end of the string inside its node.
std::unique_ptr<MIMEParseTree> MIMERichTextParser::parse() const
{
    const std::string& bytes = string_;
    auto root = std::make_unique<MIMEParseTree>(nullptr, std::string());
    MIMEParseTree* current = root.get();

    // Each open tag with the node that was current when it opened.
    struct OpenTag {
        MIMEParseTree* node;
        std::string tag;
    };
    std::vector<OpenTag> open;
    // Whether a node lies within "<nofill>", so leaves need not walk their ancestors.
    std::unordered_map<const MIMEParseTree*, bool> nofill{{current, false}};

    auto addText = [&](std::size_t from, std::size_t to) {
        // Tags next to each other, or at either end of the string, leave no empty leaves.
        if (from < to)
            current->addChild(std::make_unique<MIMEParseTreeText>(
                current, bytes.substr(from, to - from), !nofill[current]));
    };

    std::size_t v = 0;
    std::size_t position = 0;
    while (position < bytes.size()) {
        PDExpressionMatch match = PDRegularExpressionManager::findPrecompiledExpression(
            tag_, std::string_view(bytes), static_cast<long>(position), true);
        if (!match.found())
            break;
        auto u = static_cast<std::size_t>(match.start);
        auto e = static_cast<std::size_t>(match.end);
        position = e;

        // "<<" is a literal "<": an even run of "<" ending at u escapes the tag.
        std::size_t lessThans = 0;
        // The count includes the "<" of the match itself. "<<bold>" has two and is text;
        // "<<<bold>" has three, an escaped "<" followed by a real tag.
        for (std::size_t i = u + 1; i > 0 && bytes[i - 1] == '<'; --i)
            ++lessThans;
        // v stays where it is, so the escaped tag goes into the next leaf with the text around it,
        // and text() later turns its "<<" into "<".
        if (lessThans % 2 == 0)
            continue;

        addText(v, u);
        // Set before the kind of tag is looked at, so that a closing tag refused below does not
        // end up in the text either.
        v = e;
        std::string tag = bytes.substr(u, e - u);
        if (tag.starts_with("</")) {
            std::string_view closing = std::string_view(tag).substr(2);
            if (open.empty()) {
                PD_LOG_ERROR(ParserClassification,
                             PDFormat("Invalid tag sequences for beginning tag (%@) and ending tag (%@)",
                                      "", tag));
                continue;
            }
            OpenTag innermost = std::move(open.back());
            open.pop_back();
            if (endsWithIgnoringCase(innermost.tag, closing))
                current = innermost.node;
            else
                PD_LOG_ERROR(ParserClassification,
                             PDFormat("Invalid tag sequences for beginning tag (%@) and ending tag (%@)",
                                      innermost.tag, tag));
        } else {
            auto node = std::make_unique<MIMEParseTree>(current, tag);
            // Inherited from the enclosing node, so a "<bold>" inside "<nofill>" still keeps its
            // newlines. It must be worked out before current moves to the new node.
            bool inside = nofill[current] || node->hasTagName("nofill");
            open.push_back({current, std::move(tag)});
            current = current->addChild(std::move(node));
            nofill[current] = inside;
        }
    }
    // The text after the last tag, or the whole string when it has no tag.
    addText(v, bytes.size());
    return root;
}

// Appends after whatever representation already holds, so the ranges set on the nodes count from
// its start and not from the start of this tree. Each frame has its own copy of the attributes,
// which is how a tag's effect ends with its node.
void MIMERichTextParser::appendParseTree(MIMEParseTree& root, PDRichText& representation,
                                         const PDTextAttributes& baseAttributes)
{
    struct Frame {
        MIMEParseTree* node;
        std::size_t next;
        PDTextAttributes attributes;
        std::size_t start;
        bool hidden; // within "<param>": not shown
    };
    std::vector<Frame> stack;
    stack.push_back({&root, 0, baseAttributes, representation.length(), false});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.node->children().size()) {
            // All text below the node has been appended by now, so the growth since its start is
            // its length. A hidden or empty node gets a range of length zero.
            frame.node->setRange({frame.start, representation.length() - frame.start});
            stack.pop_back();
            continue;
        }
        MIMEParseTree& child = *frame.node->children()[frame.next++];
        if (child.isText()) {
            std::size_t start = representation.length();
            if (!frame.hidden)
                representation.append(static_cast<MIMEParseTreeText&>(child).text(), frame.attributes);
            child.setRange({start, representation.length() - start});
            continue;
        }
        // Passed down, so that tags inside a "<param>" are hidden too and their attributes are not
        // applied.
        bool hidden = frame.hidden || child.hasTagName("param");
        PDTextAttributes attributes = frame.attributes;
        if (!hidden)
            applyTag(child, attributes);
        // frame may dangle after this push, so what the child needs from it has been copied into
        // hidden and attributes first.
        stack.push_back({&child, 0, std::move(attributes), representation.length(), hidden});
    }
}
