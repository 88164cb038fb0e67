/*
 * Checks the pattern search of PDRegularExpressionManager and PDPrecompiledExpression, either
 * compiling a pattern for one search or compiling it once and searching several times. A search
 * yields byte offsets, which the helper below turns back into text so that tables can compare
 * strings. A start of -1 means no match, while PDRegexMissingArgument reports a broken pattern or
 * missing input. The syntax variant is a static setting of the manager, so the last test, which
 * changes it, must leave variant 2 behind.
 */
#include "foundation/PDException.h"
#include "foundation/PDRegex.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace {

using M = PDRegularExpressionManager;

const char* const UrlPattern =
    "\\(ftp\\|http\\|telnet\\|gopher\\|archie\\)://\\([a-zA-Z0-9.:\\-]\\+\\)"
    "\\([a-zA-Z0-9:$#_@.&\\+!*\"'(),=;/~\\?%\\-]\\+\\)\\|\\(mailto:[a-zA-Z0-9_@\\-\\.]\\+\\)";
// Group 1 is the slash of a closing tag. At least one name character must follow and no blank may,
// which rules out "<>" and "<bo ld>".
const char* const TagPattern = "<\\(/\\)\\?[A-Za-z0-9_-]\\+>";
// Both sides of the "@" need at least one character from the class, and the angle brackets belong
// to the match.
const char* const ApopPattern = "<[a-zA-Z0-9.:-]\\+@[a-zA-Z0-9.:-]\\+>";

// The end offset is exclusive: a match with start 5 and end 8 gives three bytes.
std::string matched(const std::string& text, const PDExpressionMatch& m)
{
    return m.found() ? text.substr(m.start, m.end - m.start) : "<none>";
}

struct SearchCase {
    const char* pattern;
    std::string text;
    bool caseSensitive;
    std::string expected; // "<none>" when nothing matches
};

TEST(RegexTest, FindsTheProgramsPatterns)
{
    // The rows with \xc3 show that ignoring case folds ASCII letters only: bytes a9 and 89 are the
    // small and capital forms of one accented letter in UTF-8, yet they stay different, while
    // "caf" still matches "CAF".
    const SearchCase cases[] = {
        {UrlPattern, "see http://www.example.org/a/b.html?x=1 now", true,
         "http://www.example.org/a/b.html?x=1"},
        {UrlPattern, "write to mailto:someone@example.org.", true, "mailto:someone@example.org."},
        {UrlPattern, "ftp://ftp.example.org/pub", true, "ftp://ftp.example.org/pub"},
        {UrlPattern, "just www.example.org here", true, "<none>"},
        {TagPattern, "some <bold>text</bold>", true, "<bold>"},
        {TagPattern, "text</bold>", true, "</bold>"},
        {TagPattern, "a <bo ld> b", true, "<none>"},
        {TagPattern, "a <> b", true, "<none>"},
        {ApopPattern, "+OK POP3 ready <1896.697170952@dbc.mtview.ca.us>\r\n", true,
         "<1896.697170952@dbc.mtview.ca.us>"},
        {ApopPattern, "+OK POP3 ready\r\n", true, "<none>"},
        {"from", "Mail FROM me", false, "FROM"},
        {"from", "Mail FROM me", true, "<none>"},
        {"caf\xc3\xa9", "CAF\xc3\x89", false, "<none>"},
        {"caf\xc3\xa9", "CAF\xc3\xa9", false, "CAF\xc3\xa9"},
        // Variant 2 details: plain + ? ( ) | { } are literal, * at the start is literal,
        // a line feed separates alternatives, a backslash quotes.
        {"a+b?", "xa+b?y", true, "a+b?"},
        {"(x|y)", "(x|y)", true, "(x|y)"},
        {"x{2}", "xx x{2}", true, "x{2}"},
        {"*a", "b*a", true, "*a"},
        {"cat\ndog", "hotdog", true, "dog"},
        {"a\\.b", "axb a.b", true, "a.b"},
        {"^ab", "ab", true, "ab"},
        {"b^c", "ab^c", true, "b^c"},
        {"a$b", "a$b", true, "a$b"},
        {"ab$", "abab", true, "ab"},
        {"[^0-9]\\+", "123abc456", true, "abc"},
        {"a.c", "a\nc", true, "a\nc"},
    };
    for (const SearchCase& c : cases) {
        auto m = M::findExpression(c.pattern, std::string_view(c.text), c.caseSensitive);
        EXPECT_EQ(matched(c.text, m), c.expected) << "pattern " << c.pattern << " in " << c.text;
    }
}

TEST(RegexTest, ReportsGroupsOfTheMatch)
{
    // The address begins at byte 6, so the scheme is 6 to 10, the host 13 to 28 and the path 28 to
    // 33.
    std::string text = "go to http://host.example:80/path today";
    auto expression = M::precompileExpression(UrlPattern);
    ASSERT_TRUE(expression);
    auto m = M::findPrecompiledExpression(expression, std::string_view(text));
    ASSERT_TRUE(m.found());
    // The registers hold the groups alone, not the whole match: index 0 is the first group.
    ASSERT_EQ(m.registers.size(), 4u);
    EXPECT_EQ(matched(text, {m.registers[0].start, m.registers[0].end, {}}), "http");
    // The host class takes the port and stops at the first "/".
    EXPECT_EQ(matched(text, {m.registers[1].start, m.registers[1].end, {}}), "host.example:80");
    EXPECT_EQ(matched(text, {m.registers[2].start, m.registers[2].end, {}}), "/path");
    // The mailto group took no part in the match, and that is told by -1 for both ends rather than
    // by an empty range.
    EXPECT_EQ(m.registers[3], (PDMatchRange{-1, -1}));
}

TEST(RegexTest, SearchesFromAPositionInBothDirections)
{
    // The tags start at 0, 4 and 8 and end at 3, 7 and 11.
    std::string text = "<a> <b> <c>";
    auto tag = M::precompileExpression(TagPattern);
    ASSERT_TRUE(tag);
    EXPECT_EQ(M::findPrecompiledExpression(tag, std::string_view(text), 1).start, 4);
    EXPECT_EQ(M::findPrecompiledExpression(tag, std::string_view(text), 9).start, -1);
    // Searching backwards, the position limits where a match may start, not where it ends: from 10
    // the tag at 8 is found, and from 4 the tag running from 4 to 7.
    EXPECT_EQ(M::findPrecompiledExpression(tag, std::string_view(text), 10, false).start, 8);
    EXPECT_EQ(M::findPrecompiledExpression(tag, std::string_view(text), 7, false).start, 4);
    EXPECT_EQ(M::findPrecompiledExpression(tag, std::string_view(text), 4, false).end, 7);
    EXPECT_EQ(M::findPrecompiledExpression(tag, std::string_view(text), 3, false).start, 0);

    // An anchor at the start holds only at position 0.
    auto anchored = M::precompileExpression("^<");
    EXPECT_EQ(M::findPrecompiledExpression(anchored, std::string_view(text), 1).start, -1);
    EXPECT_EQ(M::findPrecompiledExpression(anchored, std::string_view(text), 5, false).start, 0);
}

TEST(RegexTest, SearchesBytesWithNulsAndLengths)
{
    // The explicit length keeps the bytes behind the NUL at index 2, putting the tag at 5 to 8. A
    // length of 7 cuts off its ">" at index 7.
    std::string text("ab\0cd<x>", 8);
    auto tag = M::precompileExpression(TagPattern);
    auto m = M::findPrecompiledExpression(tag.get(), text.data(), text.size());
    EXPECT_EQ(m.start, 5);
    EXPECT_EQ(m.end, 8);
    // The C-string form stops at the NUL.
    EXPECT_EQ(M::findPrecompiledExpression(tag, text.c_str()).start, -1);
    // A shorter length hides the tag.
    EXPECT_EQ(M::findPrecompiledExpression(tag.get(), text.data(), 7).start, -1);
}

TEST(RegexTest, SearchIgnoresTheProgramsLocale)
{
    const char* saved = std::setlocale(LC_ALL, nullptr);
    // The string returned by setlocale may be overwritten by the next call, so it is copied before
    // the locale changes.
    std::string previous = saved ? saved : "C";
    std::setlocale(LC_ALL, "C.UTF-8");
    // Bytes ff and fe never occur in valid UTF-8. Each "." must still take exactly one of them,
    // which gives the match 0 to 3.
    std::string text = "\xff\xfe<tag>";
    auto m = M::findExpression("..<", std::string_view(text));
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(m.start, 0);
    EXPECT_EQ(m.end, 3);
}

TEST(RegexTest, BadPatternsAndMissingArgumentsFail)
{
    // In turn: an unclosed group, a stray group end, an open bracket list, a trailing backslash, a
    // reference to a group that does not exist and an unfinished character class.
    for (const char* pattern : {"\\(ab", "ab\\)", "[abc", "abc\\", "a\\2", "[[:alpha:"})
        EXPECT_FALSE(M::precompileExpression(pattern)) << pattern;

    EXPECT_EQ(M::findExpression("\\(ab", "ab").start, PDRegexMissingArgument);
    EXPECT_EQ(M::findPrecompiledExpression(PDPrecompiledExpressionPtr(), "ab").start,
              PDRegexMissingArgument);
    EXPECT_EQ(M::findExpression("ab", static_cast<const char*>(nullptr)).start,
              PDRegexMissingArgument);

    PDPrecompiledExpression expression;
    ASSERT_TRUE(expression.setExpression("a\\+"));
    // A failed set leaves the earlier expression in place.
    EXPECT_FALSE(expression.setExpression("\\(a"));
    EXPECT_EQ(expression.expression(), "a\\+");
}

TEST(RegexTest, CaseRuleCanChangeAfterCompiling)
{
    auto expression = PDPrecompiledExpression::compileWithExpression("from");
    ASSERT_TRUE(expression);
    EXPECT_FALSE(M::findPrecompiledExpression(expression, "FROM").found());
    // The same compiled object is searched before and after, so the new case rule must reach an
    // expression that is already compiled.
    expression->setCaseSensitive(false);
    EXPECT_TRUE(M::findPrecompiledExpression(expression, "FROM").found());
}

TEST(RegexTest, StartAtOrBeyondTheEndRaises)
{
    try {
        // Three characters have start positions 0 to 2, so 3 is already refused. Position 0 of an
        // empty text is the exception.
        M::findExpression("a", "abc", true, 3);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSRangeException);
        EXPECT_EQ(e.reason(), "Position (3) lies beyond the end of the search string (3 characters)");
    }
    // An empty text is searched at its start.
    EXPECT_EQ(M::findExpression("x*", "").start, 0);
}

TEST(RegexTest, OtherSyntaxVariants)
{
    struct VariantCase {
        int syntax;
        const char* pattern;
        std::string text;
        std::string expected;
    };
    // Variant 0 takes plain parentheses, + and | as operators and a line feed as an ordinary
    // character. Variant 1 lets the line feed separate alternatives. Variant 3 groups with
    // backslashed parentheses but repeats with plain + and ?.
    const VariantCase cases[] = {
        {0, "(ab)+|z", "xababz", "abab"},
        {0, "a\\(b", "a(b", "a(b"},
        {0, "x\ny", "x\ny", "x\ny"},
        {1, "x\ny", "zy", "y"},
        {3, "\\(ab\\)+", "abab", "abab"},
        {3, "a?b", "b", "b"},
    };
    for (const VariantCase& c : cases) {
        // The search takes no syntax argument, so the variant has to be set before the pattern is
        // compiled.
        M::setRegularExpressionSyntax(c.syntax);
        auto m = M::findExpression(c.pattern, std::string_view(c.text));
        EXPECT_EQ(matched(c.text, m), c.expected) << "variant " << c.syntax << " " << c.pattern;
    }
    // Variant 0 refuses a leading star, which variant 2 reads as a literal.
    M::setRegularExpressionSyntax(0);
    EXPECT_FALSE(M::precompileExpression("*a"));
    M::setRegularExpressionSyntax(2);
    EXPECT_EQ(M::regularExpressionSyntax(), 2);
}

} // namespace
