/*
 * Checks enriched text in two stages: parsing the input into a tree of tag nodes and text leaves,
 * then appending that tree to a rich text whose attributes follow the tags. The parser tests
 * compare a compact outline of the tree, while the formatting tests render behind a two-character
 * prefix and look up attributes by position. Appending also records in each node the range it
 * covers, so ranges are read after rendering. Malformed input must still give a tree, with
 * mismatched closing tags logged rather than raised.
 */
#include "support/LogCapture.h"
#include "mime/MIMERichTextParser.h"

#include <gtest/gtest.h>

namespace {

// The tree as text: leaves as their shown text in quotes, nodes as tag[children].
std::string outline(const MIMEParseTree& node)
{
    // The node passed in is not shown itself, only its children, so a root without children gives
    // an empty string. The walk recurses, which makes it unfit for the very deep tree further
    // down.
    std::string out;
    for (const auto& child : node.children()) {
        if (!out.empty())
            out += " ";
        if (child->isText())
            out += "\"" + static_cast<const MIMEParseTreeText&>(*child).text() + "\"";
        else
            out += child->tag() + "[" + outline(*child) + "]";
    }
    return out;
}

std::string outlineOf(const std::string& text)
{
    return outline(*MIMERichTextParser::parseTreeWithString(text));
}

// Counts just the errors about tag order, so other records do not disturb the numbers. A capture
// that spans several parses gives a running total.
std::size_t errorCount(const testsupport::LogCapture& log)
{
    std::size_t count = 0;
    for (const auto& record : log.records())
        if (record.criticality == "Error" &&
            record.message.find("Invalid tag sequences") != std::string::npos)
            ++count;
    return count;
}

TEST(EnrichedTextParser, BuildsOneNodePerTagPair)
{
    struct Case {
        const char* input;
        const char* outline;
    };
    // The opening tag keeps its own spelling, while its end matches in any case. A tag still open
    // at the end of the input is closed there. Brackets pair from the left: in "<<<bold>" the
    // first two give a literal "<" and the third opens the tag.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"", ""},
        {"a <bold>b</bold> c", "\"a \" <bold>[\"b\"] \" c\""},
        {"<bold><italic>x</italic>y</bold>", "<bold>[<italic>[\"x\"] \"y\"]"},
        {"<Bold>x</bOLD>", "<Bold>[\"x\"]"},
        {"<bold>unclosed", "<bold>[\"unclosed\"]"},
        {"<x-tabstops>t</x-tabstops>", "<x-tabstops>[\"t\"]"},
        // "<<" escapes: the literal text of a tag, not a tag.
        {"<<bold>text", "\"<bold>text\""},
        {"<<<bold>x</bold>", "\"<\" <bold>[\"x\"]"},
        {"a << b", "\"a < b\""},
        // A blank inside the brackets is no tag.
        {"<bo ld>x", "\"<bo ld>x\""},
        {"<>x</>", "\"<>x</>\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outlineOf(c.input), c.outline) << c.input;
}

TEST(EnrichedTextParser, LineBreaksFollowTheFillRules)
{
    struct Case {
        const char* input;
        const char* outline;
    };
    // Outside nofill a single line feed becomes a blank and a run of n gives n - 1, so three
    // become two. Inside nofill they stay as written, also within a nested tag, and filling
    // resumes after the closing tag.
    const Case cases[] = {
        {"one\ntwo", "\"one two\""},
        {"one\n\ntwo", "\"one\ntwo\""},
        {"one\n\n\ntwo", "\"one\n\ntwo\""},
        {"<nofill>one\ntwo\n\nthree</nofill>", "<nofill>[\"one\ntwo\n\nthree\"]"},
        {"<NoFill><bold>a\nb</bold></NoFill>c\nd", "<NoFill>[<bold>[\"a\nb\"]] \"c d\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outlineOf(c.input), c.outline) << c.input;

    // The choice is stored per leaf: x inside nofill must keep its line feeds, y after it must
    // not.
    auto root = MIMERichTextParser::parseTreeWithString("<nofill>x</nofill>y");
    EXPECT_FALSE(static_cast<const MIMEParseTreeText&>(*root->children()[0]->children()[0])
                     .shouldFixNewlines());
    EXPECT_TRUE(static_cast<const MIMEParseTreeText&>(*root->children()[1]).shouldFixNewlines());
}

TEST(EnrichedTextParser, MismatchedClosingTagsAreLoggedAndIgnored)
{
    testsupport::LogCapture log;
    // The italic end does not close bold: the rest stays bold.
    EXPECT_EQ(outlineOf("<bold>a</italic>b</bold>c"), "<bold>[\"a\" \"b\" \"c\"]");
    // One slip costs two errors: </italic> is logged, and so is the </bold> after it, which no
    // longer ends bold, so c stays inside as well.
    EXPECT_EQ(errorCount(log), 2u);

    // A closing tag with nothing open.
    EXPECT_EQ(outlineOf("a</bold>b"), "\"a\" \"b\"");
    EXPECT_EQ(errorCount(log), 3u);

    // After a mismatch inside, the outer end still returns to where the outer tag opened.
    EXPECT_EQ(outlineOf("<a><b>x</c></a>y"), "<a>[<b>[\"x\"]] \"y\"");
    // Just one more error, for </c>. The </a> still matches, so y lands beside <a> and not within
    // it.
    EXPECT_EQ(errorCount(log), 4u);
}

TEST(EnrichedTextParser, ParametersComeFromParamChildren)
{
    auto root = MIMERichTextParser::parseTreeWithString("<color><param>red</param>some text</color>");
    ASSERT_EQ(root->children().size(), 1u);
    const MIMEParseTree& color = *root->children()[0];
    EXPECT_EQ(color.tag(), "<color>");
    EXPECT_EQ(color.parameters(), "red");
    // "some text" has 9 characters; the "red" in the param child, which remains in the tree, adds
    // nothing.
    EXPECT_EQ(color.textLength(), 9u); // the parameter is not shown
    EXPECT_EQ(root->children()[0]->children()[0]->parent(), &color);

    auto upper = MIMERichTextParser::parseTreeWithString("<fontfamily><PARAM>Times</PARAM>x</fontfamily>");
    EXPECT_EQ(upper->children()[0]->parameters(), "Times");
}

TEST(EnrichedTextParser, DescriptionNamesTheKeys)
{
    auto root = MIMERichTextParser::parseTreeWithString("<bold>\"x\"</bold>");
    root->children()[0]->userInfo()["k"] = "v";
    std::string text = root->description();
    // The root has no parent and prints nil, whereas bold's parent is the root, whose tag is
    // empty, hence "". Quotes inside the text are escaped.
    EXPECT_EQ(text, "{parent = nil; tag = \"\"; userInfo = {}; children = ("
                    "{parent = \"\"; tag = \"<bold>\"; userInfo = {\"k\" = \"v\"; }; children = ("
                    "{parent = \"<bold>\"; tag = \"\"; userInfo = {}; text = \"\\\"x\\\"\"; children = (); }"
                    "); }); }");
}

TEST(EnrichedTextParser, HostileInputStaysLinear)
{
    // 100,000 nested tags, each with text: deep trees are built, measured, described,
    // appended and destroyed without recursion.
    constexpr int depth = 100000;
    std::string nested;
    for (int i = 0; i < depth; ++i)
        nested += "<bold>x";
    auto root = MIMERichTextParser::parseTreeWithString(nested);
    EXPECT_EQ(root->textLength(), static_cast<std::size_t>(depth));
    EXPECT_GT(root->description().size(), static_cast<std::size_t>(depth));
    PDRichText text;
    MIMERichTextParser::appendParseTree(*root, text, {});
    EXPECT_EQ(text.length(), static_cast<std::size_t>(depth));
    // Bold within bold changes nothing, so all the characters share the same attributes and must
    // merge into a single run.
    EXPECT_EQ(text.runs().size(), 1u);
    // Destroys the deep tree here, as a step of its own: a destructor that recursed once per level
    // could exhaust the stack.
    root.reset();

    // Unbalanced closings, runs of "<" and an unclosed bracket.
    testsupport::LogCapture log;
    // The count is even on purpose of the sum below: all brackets pair up and none is left to open
    // a tag with the "bold>" that follows.
    std::string junk(depth, '<');
    junk += "bold>";
    for (int i = 0; i < 1000; ++i)
        junk += "</x>";
    junk += "<bold";
    root = MIMERichTextParser::parseTreeWithString(junk);
    // 100,000 brackets give 50,000 literal ones, then come the 5 characters of "bold>" and the 5
    // of the unclosed "<bold". The thousand stray closings add no text, so the total is 50,010.
    EXPECT_EQ(root->textLength(), depth / 2 + 5 + 5u);
}

// ---- formatting ----

PDTextAttributes base()
{
    PDTextAttributes a;
    a.font = {"Courier", 12};
    return a;
}

PDRichText render(const std::string& input, std::unique_ptr<MIMEParseTree>* keep = nullptr)
{
    auto root = MIMERichTextParser::parseTreeWithString(input);
    // The prefix takes positions 0 and 1, so rendered text starts at 2 in the tests below. It also
    // shows whether formatting leaks into text that was already there.
    PDRichText text("> ");
    MIMERichTextParser::appendParseTree(*root, text, base());
    // Handed over after appending, because that is when the nodes have their ranges.
    if (keep)
        *keep = std::move(root);
    return text;
}

TEST(EnrichedTextFormatting, TagsFormatTheirRanges)
{
    PDRichText text = render("<bold>b<italic>bi</italic></bold><underline>u</underline><fixed>f</fixed>");
    // Positions: 2 is the b in bold alone, 3 and 4 are bold and italic, 5 is underlined, 6 is
    // fixed pitch.
    EXPECT_EQ(text.string(), "> bbiuf");
    EXPECT_FALSE(text.attributesAt(0).bold);
    EXPECT_EQ(text.attributesAt(2).font, (PDFont{"Courier", 12}));
    EXPECT_TRUE(text.attributesAt(2).bold);
    EXPECT_FALSE(text.attributesAt(2).italic);
    EXPECT_TRUE(text.attributesAt(3).bold && text.attributesAt(3).italic);
    EXPECT_TRUE(text.attributesAt(5).underline);
    EXPECT_TRUE(text.attributesAt(6).fixedPitch);
}

TEST(EnrichedTextFormatting, SizesFamiliesAndColours)
{
    PDRichText text = render("<bigger><bigger>B</bigger></bigger><smaller>s</smaller>"
                             "<fontfamily><param>Times</param>t</fontfamily>"
                             "<color><param>red</param>r</color>"
                             "<color><param>0000,8000,ffff</param>h</color>"
                             "<color><param>mauve</param>m</color>");
    EXPECT_EQ(text.string(), "> Bstrhm");
    // Each step is 2 points from the base of 12: two nested bigger tags give 16, one smaller gives
    // 10.
    EXPECT_EQ(text.attributesAt(2).font.size, 16);
    EXPECT_EQ(text.attributesAt(3).font.size, 10);
    EXPECT_EQ(text.attributesAt(4).font, (PDFont{"Times", 12}));
    EXPECT_EQ(text.attributesAt(5).foregroundColor, (PDColor{1, 0, 0, 1}));
    ASSERT_TRUE(text.attributesAt(6).foregroundColor);
    EXPECT_EQ(text.attributesAt(6).foregroundColor->red, 0);
    // Components are 16-bit hex, and 8000 of ffff is 32768 / 65535, slightly above a half, hence
    // the tolerance.
    EXPECT_NEAR(text.attributesAt(6).foregroundColor->green, 0.5, 0.001);
    EXPECT_EQ(text.attributesAt(6).foregroundColor->blue, 1);
    // An unknown colour name leaves the colour unset; the text itself is still shown.
    EXPECT_FALSE(text.attributesAt(7).foregroundColor);
}

TEST(EnrichedTextFormatting, ParagraphTags)
{
    PDRichText text = render("<center>c</center><flushright>r</flushright><flushboth>j</flushboth>"
                             "<flushleft>l</flushleft>"
                             "<paraindent><param>left, in</param>i</paraindent>"
                             "<paraindent><param>out,right</param>o</paraindent>"
                             "<x-tabstops><param>L72;L36;x</param>t</x-tabstops>");
    EXPECT_EQ(text.string(), "> crjliot");
    EXPECT_EQ(text.attributesAt(2).paragraph.alignment, PDTextAlignment::Center);
    EXPECT_EQ(text.attributesAt(3).paragraph.alignment, PDTextAlignment::Right);
    EXPECT_EQ(text.attributesAt(4).paragraph.alignment, PDTextAlignment::Justified);
    EXPECT_EQ(text.attributesAt(5).paragraph.alignment, PDTextAlignment::Left);
    const PDParagraphStyle& in = text.attributesAt(6).paragraph;
    EXPECT_GT(in.leftIndent, 0);
    EXPECT_GT(in.firstLineIndent, 0);
    EXPECT_EQ(in.rightIndent, 0);
    const PDParagraphStyle& out = text.attributesAt(7).paragraph;
    // The parameter names only out and right, yet the left indent grows too, which leaves room for
    // the first line to hang to the left of the others.
    EXPECT_GT(out.leftIndent, 0);
    EXPECT_LT(out.firstLineIndent, 0);
    EXPECT_GT(out.rightIndent, 0);
    // The stops come out sorted, and the entry "x" is dropped without spoiling the rest.
    EXPECT_EQ(text.attributesAt(8).paragraph.tabStops, (std::vector<double>{36, 72}));
}

TEST(EnrichedTextFormatting, ExactIndentsOverrideTheirApproximation)
{
    struct Case {
        const char* parameter;
        PDParagraphStyle expected; // leftIndent, rightIndent, firstLineIndent
    };
    auto style = [](double left, double right, double first) {
        // Fields not set here keep their defaults. The comparison covers the whole style, so a
        // stray change to alignment or tab stops fails too.
        PDParagraphStyle s;
        s.leftIndent = left;
        s.rightIndent = right;
        s.firstLineIndent = first;
        return s;
    };
    // Inside <paraindent>left,out</paraindent>, which alone gives 72 and -36.
    const Case cases[] = {
        {"36,0,-18", style(36, 0, -18)},
        {" 72, 10, 0 ", style(72, 10, 0)},
        {"36,0", style(72, 0, -36)},        // malformed: the approximation stays
        {"10,0,-20", style(72, 0, -36)},    // first line left of the margin
        {"99999999,0,0", style(72, 0, -36)},
        {"a,b,c", style(72, 0, -36)},
    };
    // The order is left, right, first line, with the last relative to the left indent: 36 and -18
    // start at 18 and are accepted, 10 and -20 would start at -10 and are refused. A refused
    // triple is dropped whole, not field by field.
    for (const Case& c : cases) {
        PDRichText text = render(std::string("<paraindent><param>left,out</param><x-para-attrib><param>") + c.parameter +
                                 "</param>x</x-para-attrib></paraindent>");
        EXPECT_EQ(text.attributesAt(2).paragraph, c.expected) << c.parameter;
    }
}

TEST(EnrichedTextFormatting, AnExactSizeOverridesTheSteps)
{
    // The surrounding bigger tag gives 14, so 14 means that the parameter was refused: zero, too
    // large, not whole or not a number. Blanks around a valid number are ignored.
    const std::pair<const char*, double> cases[] = {
        {"13", 13}, {" 40 ", 40}, {"0", 14}, {"401", 14}, {"13.5", 14}, {"x", 14},
    };
    for (const auto& [parameter, size] : cases) {
        PDRichText text = render(std::string("<bigger><x-fontsize><param>") + parameter + "</param>x</x-fontsize></bigger>");
        EXPECT_EQ(text.attributesAt(2).font.size, size) << parameter;
    }
}

TEST(EnrichedTextFormatting, NodesKnowTheirRanges)
{
    std::unique_ptr<MIMEParseTree> root;
    PDRichText text = render("ab<bold>cd<color><param>blue</param>ef</color></bold>g", &root);
    EXPECT_EQ(text.string(), "> abcdefg");
    // Ranges are position and length in the whole text, prefix included: seven characters from 2.
    // Bold covers "cdef" from 4, and colour covers "ef" from 6.
    EXPECT_EQ(root->range(), (PDTextRange{2, 7}));
    const MIMEParseTree& bold = *root->children()[1];
    EXPECT_EQ(bold.range(), (PDTextRange{4, 4}));
    const MIMEParseTree& color = *bold.children()[1];
    EXPECT_EQ(color.range(), (PDTextRange{6, 2}));
    // A param shows no text but still gets a place, an empty range where its parent starts.
    EXPECT_EQ(color.children()[0]->range(), (PDTextRange{6, 0})); // the param
    EXPECT_EQ(text.attributesAt(7).foregroundColor, (PDColor{0, 0, 1, 1}));
    EXPECT_TRUE(text.attributesAt(7).bold);
}

} // namespace
