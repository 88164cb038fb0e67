// Regular expressions over byte strings.
//
// PDPrecompiledExpression holds one compiled pattern and its case rule;
// PDRegularExpressionManager compiles and searches. Patterns are written in one of four
// syntax variants (setRegularExpressionSyntax), the program uses variant 2:
//
//   0      ( ) groups, | alternation, + ? operators, line feed ordinary, operators in any context
//   1      as 0, but a line feed separates alternatives
//   2      \( \) groups, \| alternation, \+ \? operators (plain + ? literal), line feed
//          separates alternatives, operators only where they make sense ("*" at the start
//          of a pattern or group is literal, "^" anchors only at the start, "$" only at the end)
//   other  \( \) \| as in 2, plain + ? operators, line feed ordinary
//
// In every variant "*" repeats, "." is any byte, [...] is a class of bytes with ranges and
// a leading "^" to negate, "^" and "$" anchor at the ends of the text (not at line feeds),
// and a backslash makes a special character literal. Patterns are translated to POSIX
// extended expressions and run in the C locale, so bytes are bytes whatever the program's
// locale. Case-insensitive expressions fold only "A" to "Z".
//
// Within one start position the engine takes the longest match; the program's patterns
// give the same positions as a leftmost-first engine.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr long PDRegexNotFound = -1;
inline constexpr long PDRegexEngineFailure = -2;
inline constexpr long PDRegexMissingArgument = -3;

struct PDMatchRange {
    long start = -1;
    long end = -1;
    bool operator==(const PDMatchRange&) const = default;
};

// The whole match as (start, end just after it), or a start of PDRegexNotFound,
// PDRegexEngineFailure or PDRegexMissingArgument. registers[i] is group i + 1 (at most
// nine groups); a group that took no part has start -1.
struct PDExpressionMatch {
    long start = PDRegexNotFound;
    long end = PDRegexNotFound;
    std::vector<PDMatchRange> registers;

    bool found() const { return start >= 0; }
};

class PDPrecompiledExpression {
public:
    // Null when the pattern does not compile.
    static std::shared_ptr<PDPrecompiledExpression> compileWithExpression(
        const std::string& expression, bool caseSensitive = true);

    explicit PDPrecompiledExpression(bool caseSensitive = true);
    ~PDPrecompiledExpression();
    PDPrecompiledExpression(const PDPrecompiledExpression&) = delete;
    PDPrecompiledExpression& operator=(const PDPrecompiledExpression&) = delete;

    // Compiles in the current syntax variant. False when the pattern does not compile;
    // the previous expression then stays.
    bool setExpression(const std::string& expression);
    // Set only once a pattern compiled.
    const std::optional<std::string>& expression() const { return expression_; }

    bool isCaseSensitive() const { return caseSensitive_; }
    // Recompiles the current expression with the new rule.
    void setCaseSensitive(bool caseSensitive);

    // The engine's compiled pattern (a regex_t), null before a pattern compiled.
    const void* compiledPattern() const;
    int groupCount() const { return groups_; }

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
    std::optional<std::string> expression_;
    bool caseSensitive_;
    int groups_ = 0;
};

using PDPrecompiledExpressionPtr = std::shared_ptr<PDPrecompiledExpression>;

class PDRegularExpressionManager {
public:
    // 2 unless changed; class-wide, set once at start.
    static void setRegularExpressionSyntax(int syntax);
    static int regularExpressionSyntax();

    static PDPrecompiledExpressionPtr precompileExpression(const std::string& expression,
                                                           bool caseSensitive = true);

    // Searches text[0, length) from start, forward to the end or backward to 0; the first
    // start position where the pattern matches wins. A start at or beyond the end of a
    // non-empty text raises NSRangeException "Position (%d) lies beyond the end of the
    // search string (%d characters)".
    static PDExpressionMatch findPrecompiledExpression(const PDPrecompiledExpression* expression,
                                                       const char* text, std::size_t length,
                                                       long start = 0, bool forward = true);
    // A NUL-terminated text.
    static PDExpressionMatch findPrecompiledExpression(const PDPrecompiledExpressionPtr& expression,
                                                       const char* cString, long start = 0,
                                                       bool forward = true);
    static PDExpressionMatch findPrecompiledExpression(const PDPrecompiledExpressionPtr& expression,
                                                       std::string_view bytes, long start = 0,
                                                       bool forward = true);

    // Compile, then search; a pattern that does not compile gives PDRegexMissingArgument.
    static PDExpressionMatch findExpression(const std::string& expression, const char* cString,
                                            bool caseSensitive = true, long start = 0,
                                            bool forward = true);
    static PDExpressionMatch findExpression(const std::string& expression, std::string_view bytes,
                                            bool caseSensitive = true, long start = 0,
                                            bool forward = true);
};
