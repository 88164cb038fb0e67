/*
 * Searches byte strings with the POSIX regex engine. A pattern is first rewritten from the chosen
 * syntax variant into POSIX extended syntax, then compiled in the C locale, and the result is kept
 * in the expression object until another pattern replaces it. The manager's search functions all
 * end in one overload that checks its arguments and runs the engine once for a forward search or
 * repeatedly for a backward one. The variant is process-wide state read at each compilation, so it
 * has to be set before the patterns that depend on it are compiled.
 */
#include "foundation/PDRegex.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <locale.h>
#include <regex.h>

namespace {

// Changing this leaves expressions that are already compiled as they are; it takes effect at their
// next compilation.
std::atomic<int> currentSyntax{2};

// Runs the engine in the C locale, so that bytes are single characters and only ASCII
// letters fold, whatever locale the program has set.
class CLocaleScope {
public:
    // uselocale switches the calling thread only, so other threads keep their locale. The C locale
    // object is created once and kept for the life of the process. If it cannot be created,
    // previous_ stays null and the destructor restores nothing.
    CLocaleScope()
    {
        static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
        previous_ = cLocale ? uselocale(cLocale) : nullptr;
    }
    ~CLocaleScope()
    {
        if (previous_)
            uselocale(previous_);
    }
    // A copy would restore the previous locale twice, the second time possibly in the middle of
    // another scope.
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

// The differences between the variants as flags, so that translate never tests a variant number.
struct SyntaxRules {
    bool backslashGroups;     // \( \) and \|
    bool backslashPlusQuery;  // \+ and \? (plain + ? literal)
    // An unescaped line feed then acts like the alternation operator; one after a backslash stays
    // a literal line feed.
    bool newlineAlternates;
    bool contextIndependent;  // operators and anchors wherever they stand
};

SyntaxRules rulesFor(int syntax)
{
    switch (syntax) {
    case 0:
        return {false, false, false, true};
    case 1:
        return {false, false, true, true};
    case 2:
        return {true, true, true, false};
    default:
        return {true, false, false, false};
    }
}

// Escapes whatever the extended syntax treats as special. Braces are among these, so "a{2}"
// becomes "a\{2\}" and matches those four characters, not a repetition. strchr also finds the
// terminating NUL, so c must not be NUL; translate rejects such patterns beforehand.
void appendLiteral(std::string& out, char c)
{
    if (std::strchr(".[]()*+?{}|^$\\", c))
        out += '\\';
    out += c;
}

// The pattern in POSIX extended syntax with its number of groups, or nothing when it is
// malformed.
std::optional<std::string> translate(const std::string& pattern, const SyntaxRules& rules,
                                     int& groups)
{
    // The loop below reads the pattern once, and the lambdas append to out while keeping the state
    // variables in step. In variant 2, "\(a\|b\)+" becomes "(a|b)\+" with one group: the
    // backslashed operators lose their backslash and the plain "+" gains one.
    std::string out;
    bool canRepeat = false;       // something stands before a repetition operator
    bool alternativeStart = true; // at the start of the pattern, a group or an alternative
    // Groups still open; it must be back at 0 at the end, and a group end at depth 0 makes the
    // pattern malformed.
    int depth = 0;
    groups = 0;
    const std::size_t n = pattern.size();

    // Groups are counted when they open, which is also the order in which the engine numbers its
    // registers.
    auto open = [&] {
        out += '(';
        ++depth;
        ++groups;
        canRepeat = false;
        alternativeStart = true;
    };
    auto close = [&] {
        if (depth == 0)
            return false;
        out += ')';
        --depth;
        canRepeat = true;
        alternativeStart = false;
        return true;
    };
    auto alternate = [&] {
        out += '|';
        canRepeat = false;
        alternativeStart = true;
    };
    // With nothing to repeat, the operator is an error in variants 0 and 1 and an ordinary
    // character in the others: "*a" becomes "\*a" in variant 2. That literal can itself be
    // repeated, hence canRepeat is set.
    auto repeat = [&](char op) {
        if (!canRepeat) {
            if (rules.contextIndependent)
                return false;
            appendLiteral(out, op);
            canRepeat = true;
        } else {
            out += op;
        }
        alternativeStart = false;
        return true;
    };
    auto literal = [&](char c) {
        appendLiteral(out, c);
        canRepeat = true;
        alternativeStart = false;
    };
    // Whether a "$" at i is followed by the end of the pattern, a group end or an alternative.
    auto endsHere = [&](std::size_t i) {
        // In variant 2 the "$" of "a$" and of "\(a$\)" is an anchor, while "a$b" becomes "a\$b".
        if (i + 1 >= n)
            return true;
        char next = pattern[i + 1];
        if (next == '\n' && rules.newlineAlternates)
            return true;
        if (rules.backslashGroups)
            return next == '\\' && i + 2 < n && (pattern[i + 2] == ')' || pattern[i + 2] == '|');
        return next == ')' || next == '|';
    };

    for (std::size_t i = 0; i < n; ++i) {
        char c = pattern[i];
        // regcomp reads a NUL-terminated string and would silently drop everything after a NUL, so
        // such a pattern is refused.
        if (c == '\0')
            return std::nullopt;
        if (c == '\\') {
            if (++i >= n)
                return std::nullopt; // ends prematurely
            char e = pattern[i];
            if (rules.backslashGroups && e == '(') {
                open();
            } else if (rules.backslashGroups && e == ')') {
                if (!close())
                    return std::nullopt;
            } else if (rules.backslashGroups && e == '|') {
                alternate();
            } else if (rules.backslashPlusQuery && (e == '+' || e == '?')) {
                if (!repeat(e))
                    return std::nullopt;
            } else if (e >= '1' && e <= '9') {
                // A back reference may name only a group opened further left: "\(a\)\1" is
                // accepted, "\1\(a\)" is not.
                if (e - '0' > groups)
                    return std::nullopt; // bad match register number
                out += '\\';
                out += e;
                canRepeat = true;
                alternativeStart = false;
            } else if (e == '\0') {
                return std::nullopt;
            } else {
                // Another escaped character stands for itself. "\w" comes out as a plain "w",
                // without the backslash, so the engine cannot give the pair a meaning of its own.
                literal(e);
            }
            continue;
        }
        if (!rules.backslashGroups && c == '(') {
            open();
        } else if (!rules.backslashGroups && c == ')') {
            if (!close())
                return std::nullopt;
        } else if (!rules.backslashGroups && c == '|') {
            alternate();
        } else if (c == '\n' && rules.newlineAlternates) {
            alternate();
        } else if (c == '*' || (!rules.backslashPlusQuery && (c == '+' || c == '?'))) {
            if (!repeat(c))
                return std::nullopt;
        } else if (c == '[') {
            // A class is copied as it stands: a leading "^", a leading "]" and
            // [:name:], [.x.], [=x=] are part of it; a backslash inside is literal.
            std::size_t j = i + 1;
            // A "]" directly after "[" or "[^" is a member of the class, so it is stepped over
            // before the search for the closing one; "[]a]" is a single class.
            if (j < n && pattern[j] == '^')
                ++j;
            if (j < n && pattern[j] == ']')
                ++j;
            while (j < n && pattern[j] != ']') {
                if (pattern[j] == '\0')
                    return std::nullopt;
                // The "]" that ends an inner element must not end the class. In "[[:alpha:]]" the
                // inner element runs from index 1 to 9, j moves to 10, and the "]" there closes
                // the class.
                if (pattern[j] == '[' && j + 1 < n &&
                    (pattern[j + 1] == ':' || pattern[j + 1] == '.' || pattern[j + 1] == '=')) {
                    char kind = pattern[j + 1];
                    std::size_t k = j + 2;
                    while (k + 1 < n && !(pattern[k] == kind && pattern[k + 1] == ']'))
                        ++k;
                    if (k + 1 >= n)
                        return std::nullopt;
                    j = k + 2;
                    continue;
                }
                ++j;
            }
            if (j >= n)
                return std::nullopt; // unmatched [
            out.append(pattern, i, j - i + 1);
            // The loop's ++i then continues just after the closing "]".
            i = j;
            canRepeat = true;
            alternativeStart = false;
        } else if (c == '.') {
            out += '.';
            canRepeat = true;
            alternativeStart = false;
        } else if (c == '^') {
            // alternativeStart stays set after an anchor, and canRepeat is cleared, so in variant
            // 2 "^*a" becomes "^\*a": the star has nothing to repeat and is literal.
            if (rules.contextIndependent || alternativeStart) {
                out += '^';
                canRepeat = false;
            } else {
                literal(c);
            }
        } else if (c == '$') {
            if (rules.contextIndependent || endsHere(i)) {
                out += '$';
                canRepeat = false;
                alternativeStart = false;
            } else {
                literal(c);
            }
        } else {
            literal(c);
        }
    }
    if (depth != 0)
        return std::nullopt;
    return out;
}

} // namespace

// Owns the engine's memory for one pattern. regfree may only be given a regex_t that regcomp
// filled successfully, so valid is set after that and a failed compilation frees nothing here.
struct PDPrecompiledExpression::Compiled {
    regex_t regex;
    bool valid = false;
    ~Compiled()
    {
        if (valid)
            regfree(&regex);
    }
};

PDPrecompiledExpressionPtr PDPrecompiledExpression::compileWithExpression(
    const std::string& expression, bool caseSensitive)
{
    auto result = std::make_shared<PDPrecompiledExpression>(caseSensitive);
    if (!result->setExpression(expression))
        return nullptr;
    return result;
}

PDPrecompiledExpression::PDPrecompiledExpression(bool caseSensitive) : caseSensitive_(caseSensitive)
{
}

// Defined here because the unique_ptr member can delete Compiled only where that type is complete.
PDPrecompiledExpression::~PDPrecompiledExpression() = default;

// Builds the new pattern beside the old one and swaps it in only after both translation and
// regcomp succeed. The members change together at the end, so an early return leaves the pattern,
// its text and its group count matching each other.
bool PDPrecompiledExpression::setExpression(const std::string& expression)
{
    int groups = 0;
    auto translated = translate(expression, rulesFor(currentSyntax.load()), groups);
    if (!translated)
        return false;
    auto compiled = std::make_unique<Compiled>();
    int flags = REG_EXTENDED | (caseSensitive_ ? 0 : REG_ICASE);
    int status;
    {
        // The scope covers just the engine call, so the program's own locale is back before
        // anything else runs.
        CLocaleScope scope;
        status = regcomp(&compiled->regex, translated->c_str(), flags);
    }
    if (status != 0)
        return false;
    compiled->valid = true;
    compiled_ = std::move(compiled);
    expression_ = expression;
    groups_ = groups;
    return true;
}

// Case folding is fixed at compile time, so a change means compiling again, in the syntax variant
// current at this moment. Without an expression the flag is only stored for the next
// setExpression.
void PDPrecompiledExpression::setCaseSensitive(bool caseSensitive)
{
    if (caseSensitive == caseSensitive_)
        return;
    caseSensitive_ = caseSensitive;
    if (expression_)
        setExpression(*expression_);
}

// The pointer is good until the next successful setExpression or the end of this object.
const void* PDPrecompiledExpression::compiledPattern() const
{
    return compiled_ ? &compiled_->regex : nullptr;
}

void PDRegularExpressionManager::setRegularExpressionSyntax(int syntax)
{
    currentSyntax.store(syntax);
}

int PDRegularExpressionManager::regularExpressionSyntax()
{
    return currentSyntax.load();
}

PDPrecompiledExpressionPtr PDRegularExpressionManager::precompileExpression(
    const std::string& expression, bool caseSensitive)
{
    return PDPrecompiledExpression::compileWithExpression(expression, caseSensitive);
}

namespace {

// The whole match plus nine groups, as many as the single-digit back references can name.
constexpr std::size_t RegisterCount = 10;

// The leftmost match starting at or after from; start -1 when none, -2 on engine failure.
PDExpressionMatch matchFrom(const regex_t* regex, const char* text, std::size_t length,
                            std::size_t from)
{
    regmatch_t registers[RegisterCount];
    // With REG_STARTEND the first register is also an input: it bounds the search to [from,
    // length). The text may therefore contain NUL bytes and needs no terminator, and the reported
    // offsets still count from text, not from from.
    registers[0].rm_so = static_cast<regoff_t>(from);
    registers[0].rm_eo = static_cast<regoff_t>(length);
    // Past position 0, REG_NOTBOL keeps "^" from matching at from as if the text began there.
    int flags = REG_STARTEND | (from > 0 ? REG_NOTBOL : 0);
    int status;
    {
        CLocaleScope scope;
        status = regexec(regex, text, RegisterCount, registers, flags);
    }
    PDExpressionMatch match;
    if (status == REG_NOMATCH)
        return match;
    if (status != 0) {
        match.start = match.end = PDRegexEngineFailure;
        return match;
    }
    match.start = registers[0].rm_so;
    match.end = registers[0].rm_eo;
    std::size_t groups = std::min<std::size_t>(regex->re_nsub, RegisterCount - 1);
    for (std::size_t i = 1; i <= groups; ++i)
        match.registers.push_back({registers[i].rm_so, registers[i].rm_so < 0 ? -1 : registers[i].rm_eo});
    return match;
}

} // namespace

PDExpressionMatch PDRegularExpressionManager::findPrecompiledExpression(
    const PDPrecompiledExpression* expression, const char* text, std::size_t length, long start,
    bool forward)
{
    PDExpressionMatch missing;
    missing.start = missing.end = PDRegexMissingArgument;
    // An expression that never compiled ends here too, since its compiled pattern is null.
    if (!expression || !text || !expression->compiledPattern())
        return missing;
    // The sign is tested first because a negative start would turn into a huge value when cast to
    // size_t.
    if (start < 0 || (length > 0 && static_cast<std::size_t>(start) >= length))
        PDException::raise(NSRangeException,
                           PDFormat("Position (%d) lies beyond the end of the search string (%d characters)",
                                    start, length));
    // An empty text is searched at position 0 only.
    std::size_t from = length == 0 ? 0 : static_cast<std::size_t>(start);
    auto regex = static_cast<const regex_t*>(expression->compiledPattern());

    if (forward)
        return matchFrom(regex, text, length, from);

    // Backward: the last match that starts at or before from.
    PDExpressionMatch best;
    // The engine only searches forward, so each found match is remembered and the search resumes
    // one byte after its start, which also gets past empty matches. For "abc" in "abcabc" with
    // start 4, the matches at 0 and 3 are found, the search from 4 fails, and 3 to 6 is returned.
    // The match may thus end beyond start.
    std::size_t position = 0;
    while (position <= from) {
        PDExpressionMatch m = matchFrom(regex, text, length, position);
        if (m.start == PDRegexEngineFailure)
            return m;
        if (!m.found() || static_cast<std::size_t>(m.start) > from)
            break;
        position = static_cast<std::size_t>(m.start) + 1;
        best = std::move(m);
    }
    return best;
}

PDExpressionMatch PDRegularExpressionManager::findPrecompiledExpression(
    const PDPrecompiledExpressionPtr& expression, const char* cString, long start, bool forward)
{
    // A null cString stays null and gives PDRegexMissingArgument instead of reaching strlen.
    return findPrecompiledExpression(expression.get(), cString, cString ? std::strlen(cString) : 0,
                                     start, forward);
}

PDExpressionMatch PDRegularExpressionManager::findPrecompiledExpression(
    const PDPrecompiledExpressionPtr& expression, std::string_view bytes, long start, bool forward)
{
    // A default-constructed view has null data; it is searched as an empty text, not reported as a
    // missing argument.
    return findPrecompiledExpression(expression.get(), bytes.data() ? bytes.data() : "",
                                     bytes.size(), start, forward);
}

PDExpressionMatch PDRegularExpressionManager::findExpression(const std::string& expression,
                                                             const char* cString,
                                                             bool caseSensitive, long start,
                                                             bool forward)
{
    return findPrecompiledExpression(precompileExpression(expression, caseSensitive), cString,
                                     start, forward);
}

PDExpressionMatch PDRegularExpressionManager::findExpression(const std::string& expression,
                                                             std::string_view bytes,
                                                             bool caseSensitive, long start,
                                                             bool forward)
{
    return findPrecompiledExpression(precompileExpression(expression, caseSensitive), bytes,
                                     start, forward);
}
