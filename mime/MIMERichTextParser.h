// text/enriched and text/richtext bodies as a tree of tagged nodes, and the tree as
// formatted rich text.
//
// MIMERichTextParser finds tags with a regular expression and follows their nesting with a
// stack: one MIMEParseTree per tag pair, the text runs as MIMEParseTreeText leaves.
// "<<" is a literal "<"; unclosed tags extend to the end; a closing tag that does not
// match the innermost open one is logged and ignored. appendParseTree() appends the
// leaves' text to a rich text and gives each node's range the formatting of its tag.
//
// Trees may be as deep as the input has tags: nothing here recurses over the tree.
#pragma once

#include "foundation/PDRegex.h"
#include "foundation/PDRichText.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class MIMEParseTree {
public:
    // A node with no parent and no tag is a root.
    MIMEParseTree(MIMEParseTree* parent, std::string tag);
    virtual ~MIMEParseTree();
    MIMEParseTree(const MIMEParseTree&) = delete;
    MIMEParseTree& operator=(const MIMEParseTree&) = delete;

    MIMEParseTree* parent() const { return parent_; }
    const std::vector<std::unique_ptr<MIMEParseTree>>& children() const { return children_; }
    // Takes the child and returns it; the child's parent becomes this node.
    MIMEParseTree* addChild(std::unique_ptr<MIMEParseTree> child);
    // The tag as written, such as "<bold>"; empty for the root.
    const std::string& tag() const { return tag_; }
    // The tag's name in lower case without its brackets: "bold".
    std::string tagName() const;
    bool hasTagName(const char* name) const;
    std::map<std::string, std::string>& userInfo() { return userInfo_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

    // The text directly inside the children tagged "<param>" (any case).
    std::string parameters() const;
    // Where the node's text lies in the rich text it was appended to.
    PDTextRange range() const { return range_; }
    void setRange(PDTextRange range) { range_ = range; }
    // The length of the node's text as appended: the leaves below it, without the
    // parameters, which are not shown.
    std::size_t textLength() const;
    virtual void evaluate() {}
    // A dictionary text with "parent" (its tag), "tag", "userInfo" and "children".
    std::string description() const;

    virtual bool isText() const { return false; }

private:
    MIMEParseTree* parent_;
    std::string tag_;
    std::vector<std::unique_ptr<MIMEParseTree>> children_;
    std::map<std::string, std::string> userInfo_;
    PDTextRange range_;
};

class MIMEParseTreeText : public MIMEParseTree {
public:
    // shouldFixNewlines from the ancestors: false below a "<nofill>" tag.
    MIMEParseTreeText(MIMEParseTree* parent, std::string run);
    MIMEParseTreeText(MIMEParseTree* parent, std::string run, bool shouldFixNewlines);

    bool shouldFixNewlines() const { return shouldFixNewlines_; }
    const std::string& run() const { return run_; }
    // The run as shown: "<<" is "<"; unless inside "<nofill>", one line feed is a blank
    // and n >= 2 line feeds are n - 1.
    std::string text() const;

    bool isText() const override { return true; }

private:
    std::string run_;
    bool shouldFixNewlines_;
};

class MIMERichTextParser {
public:
    // "<\(/\)\?[A-Za-z0-9_-]\+>", case-sensitive, shared by all parsers.
    static const PDPrecompiledExpressionPtr& defaultTagExpression();

    explicit MIMERichTextParser(std::string text);
    static std::unique_ptr<MIMERichTextParser> parserWithString(std::string text);
    static std::unique_ptr<MIMEParseTree> parseTreeWithString(std::string text);

    // The root of the tree; no input makes it fail.
    std::unique_ptr<MIMEParseTree> parse() const;

    // Appends the tree's text at the end of the representation in the base attributes,
    // then each tag's formatting over its node's range (outer tags first), and sets every
    // node's range. Handled: bold, italic, underline, bigger, smaller, fixed, fontfamily,
    // flushleft, center, flushright, flushboth, color, paraindent, x-tabstops, and the exact
    // indents and size of x-para-attrib and x-fontsize; param carries a tag's parameter and
    // is not shown; other tags leave their text as it is.
    static void appendParseTree(MIMEParseTree& root, PDRichText& representation,
                                const PDTextAttributes& baseAttributes);

private:
    PDPrecompiledExpressionPtr tag_;
    std::string string_;
};
