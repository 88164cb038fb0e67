/*
 * Reads and writes property lists as text: quoted or bare strings, hexadecimal data in angle
 * brackets, arrays in parentheses and dictionaries in braces. Parsing is recursive descent over
 * one buffer, with a position and a line number that each helper moves forward, and errors are
 * raised as exceptions naming source and line. Writing walks the value recursively and appends to
 * one string; quote decides whether a string can stand bare, and it uses the parser's own
 * character test so that both sides agree. Files are replaced through a temporary neighbour and a
 * rename, so a reader finds either the old content or the new.
 */
#include "foundation/PDPropertyList.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDStringExtensions.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by parser and writer: a character added here is both accepted in bare words and written
// without quotes.
bool isBareChar(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_$+/:.-", c) != nullptr;
}

// Takes codes up to 0xFFFF, the most that four hexadecimal digits can give, so three bytes are
// enough. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, unsigned code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Keeps a view of the text and a reference to the source name, so both must outlive the parser;
// parse() uses it up within one expression.
class Parser {
public:
    Parser(std::string_view text, const std::string& source) : text_(text), source_(source) {}

    // Exactly one value is accepted, with space and comments around it. Empty text and anything
    // left over after the value are errors.
    PDPlist parseDocument()
    {
        skipSpace();
        if (atEnd())
            fail("no value");
        PDPlist value = parseValue(0);
        skipSpace();
        if (!atEnd())
            fail(PDFormat("unexpected '%c' after the value", peek()));
        return value;
    }

private:
    // Bounds the recursion, so that deeply nested input ends in a parse error before it can
    // exhaust the stack. The outermost value has depth 0.
    static constexpr int kMaxDepth = 512;

    [[noreturn]] void fail(const std::string& what) const
    {
        PDException::raise(NSParseErrorException, PDFormat("%@:%d: %@", source_, line_, what));
    }

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    // The one place where the position moves on, which keeps line_ correct. The caller must have
    // checked atEnd(). Only '\n' counts, so "\r\n" is one line end.
    char get()
    {
        char c = text_[pos_++];
        if (c == '\n')
            ++line_;
        return c;
    }

    // Comments count as space here and nowhere else. A slash not followed by '/' or '*' is left
    // alone, as it may begin a bare word such as a path.
    void skipSpace()
    {
        while (!atEnd()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                get();
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
                while (!atEnd() && peek() != '\n')
                    get();
            } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
                int startLine = line_;
                get();
                get();
                while (!atEnd() && !(peek() == '*' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/'))
                    get();
                if (atEnd()) {
                    line_ = startLine;
                    fail("unterminated comment");
                }
                get();
                get();
            } else {
                break;
            }
        }
    }

    // Chooses the kind of value from its first character, without consuming it; the chosen helper
    // does that. Numbers have no type of their own and come back as strings.
    PDPlist parseValue(int depth)
    {
        if (depth > kMaxDepth)
            fail("nesting too deep");
        skipSpace();
        if (atEnd())
            fail("unexpected end of text, a value was expected");
        char c = peek();
        if (c == '{')
            return parseDictionary(depth);
        if (c == '(')
            return parseArray(depth);
        if (c == '<')
            return parseData();
        if (c == '"')
            return PDPlist(parseQuoted());
        if (isBareChar(static_cast<unsigned char>(c)))
            return PDPlist(parseBare());
        fail(PDFormat("unexpected '%c', a value was expected", c));
    }

    PDPlist parseDictionary(int depth)
    {
        get(); // '{'
        PDPlist::Dictionary dict;
        for (;;) {
            skipSpace();
            if (atEnd())
                fail("unterminated dictionary, '}' was expected");
            // Tested at the start of each round, so "{}" and a semicolon after the last entry both
            // work.
            if (peek() == '}') {
                get();
                break;
            }
            char c = peek();
            std::string key;
            if (c == '"')
                key = parseQuoted();
            else if (isBareChar(static_cast<unsigned char>(c)))
                key = parseBare();
            else
                fail(PDFormat("unexpected '%c', a dictionary key was expected", c));
            skipSpace();
            if (atEnd() || peek() != '=')
                fail(PDFormat("'=' was expected after the key \"%@\"", key));
            get();
            PDPlist value = parseValue(depth + 1);
            skipSpace();
            // The semicolon may be missing only before the closing brace: "{a = 1}" is accepted,
            // "{a = 1 b = 2}" is not.
            if (!atEnd() && peek() == ';') {
                get();
            } else if (atEnd() || peek() != '}') {
                fail(PDFormat("';' was expected after the value of \"%@\"", key));
            }
            // A repeated key replaces the earlier value, so the last one counts.
            dict[key] = std::move(value);
        }
        return PDPlist(std::move(dict));
    }

    PDPlist parseArray(int depth)
    {
        get(); // '('
        PDPlist::Array items;
        for (;;) {
            skipSpace();
            if (atEnd())
                fail("unterminated array, ')' was expected");
            // Since this test also follows a comma, "(a, b,)" is accepted and has two items.
            if (peek() == ')') {
                get();
                break;
            }
            items.push_back(parseValue(depth + 1));
            skipSpace();
            if (!atEnd() && peek() == ',') {
                get();
            } else if (atEnd() || peek() != ')') {
                fail("',' or ')' was expected in an array");
            }
        }
        return PDPlist(std::move(items));
    }

    // Joins digits in pairs; high holds the first digit of a pair, or -1 between pairs. Space and
    // comments may stand anywhere between digits, so "<0a1 b>" gives the two bytes 0A and 1B.
    PDPlist parseData()
    {
        get(); // '<'
        std::string bytes;
        int high = -1;
        for (;;) {
            skipSpace();
            if (atEnd())
                fail("unterminated data, '>' was expected");
            char c = get();
            if (c == '>')
                break;
            int v = PDString::hexDigitValue(static_cast<unsigned char>(c));
            if (v < 0)
                fail(PDFormat("'%c' is not a hexadecimal digit in data", c));
            if (high < 0) {
                high = v;
            } else {
                bytes.push_back(static_cast<char>(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0)
            fail("data holds an odd number of hexadecimal digits");
        return PDPlist(PDPlistData{std::move(bytes)});
    }

    std::string parseBare()
    {
        size_t start = pos_;
        while (!atEnd() && isBareChar(static_cast<unsigned char>(peek())))
            get();
        return std::string(text_.substr(start, pos_ - start));
    }

    // Copies bytes as they are, line breaks included, and decodes escapes. A missing closing quote
    // is reported at the opening line, because the scan runs to the end of the text.
    std::string parseQuoted()
    {
        int startLine = line_;
        get(); // '"'
        std::string out;
        for (;;) {
            if (atEnd()) {
                line_ = startLine;
                fail("unterminated quoted string");
            }
            char c = get();
            if (c == '"')
                break;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (atEnd()) {
                line_ = startLine;
                fail("unterminated quoted string");
            }
            char e = get();
            switch (e) {
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case 'U':
            case 'u': {
                unsigned code = 0;
                int digits = 0;
                while (digits < 4 && !atEnd() && PDString::hexDigitValue(static_cast<unsigned char>(peek())) >= 0) {
                    code = code * 16 + static_cast<unsigned>(PDString::hexDigitValue(static_cast<unsigned char>(get())));
                    ++digits;
                }
                if (digits == 0)
                    fail("\\U without hexadecimal digits");
                appendUtf8(out, code);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned code = static_cast<unsigned>(e - '0');
                    // Up to two more octal digits follow the first. "\101" is 1 x 64 + 0 x 8 + 1 =
                    // 65, the letter A. The result is one raw byte, unlike \U, which is encoded as
                    // UTF-8; "\777" is 511 and is cut to 255.
                    for (int k = 0; k < 2 && !atEnd() && peek() >= '0' && peek() <= '7'; ++k)
                        code = code * 8 + static_cast<unsigned>(get() - '0');
                    out.push_back(static_cast<char>(code & 0xFF));
                } else {
                    out.push_back(e); // \" \\ \' and any other character stand for themselves
                }
            }
        }
        return out;
    }

    std::string_view text_;
    const std::string& source_;
    size_t pos_ = 0;
    int line_ = 1;
};

// Appends to out and calls itself for nested values; indent is the level of the line on which the
// value begins.
void writeValue(std::string& out, const PDPlist& value, bool pretty, int indent)
{
    // Without pretty each break becomes one space, giving "( a, b )" and "{ k = v; }". With it
    // each level is indented by four spaces.
    auto newline = [&](int level) {
        if (pretty) {
            out.push_back('\n');
            out.append(static_cast<size_t>(level) * 4, ' ');
        } else {
            out.push_back(' ');
        }
    };
    switch (value.type()) {
    case PDPlist::Type::String:
        out += PDPropertyList::quote(value.string());
        break;
    case PDPlist::Type::Data: {
        static const char digits[] = "0123456789abcdef";
        out.push_back('<');
        const std::string& bytes = value.dataBytes();
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Groups the digits by four bytes, so six bytes look like "<00010203 0405>". The
            // parser skips the space.
            if (i > 0 && i % 4 == 0)
                out.push_back(' ');
            auto b = static_cast<unsigned char>(bytes[i]);
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
        out.push_back('>');
        break;
    }
    case PDPlist::Type::Array: {
        const auto& items = value.arrayValue();
        if (items.empty()) {
            out += "()";
            break;
        }
        out.push_back('(');
        for (size_t i = 0; i < items.size(); ++i) {
            newline(indent + 1);
            writeValue(out, items[i], pretty, indent + 1);
            if (i + 1 < items.size())
                out.push_back(',');
        }
        newline(indent);
        out.push_back(')');
        break;
    }
    case PDPlist::Type::Dictionary: {
        const auto& dict = value.dictionaryValue();
        if (dict.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        for (const auto& [key, item] : dict) {
            newline(indent + 1);
            out += PDPropertyList::quote(key);
            out += " = ";
            writeValue(out, item, pretty, indent + 1);
            out.push_back(';');
        }
        newline(indent);
        out.push_back('}');
        break;
    }
    }
}

} // namespace

namespace PDPropertyList {

PDPlist parse(std::string_view text, const std::string& sourceName)
{
    return Parser(text, sourceName).parseDocument();
}

// The path doubles as source name, so a parse error names the file and the line.
PDPlist readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        PDException::raise(PDFileException,
                           PDFormat("cannot read %@: %s", path, std::strerror(errno)));
    std::string text;
    // readToEnd gives an error number, or 0 on success. The descriptor is closed before raising,
    // since nothing else would close it.
    if (int err = PDFileDescriptor::readToEnd(fd, text)) {
        ::close(fd);
        PDException::raise(PDFileException,
                           PDFormat("cannot read %@: %s", path, std::strerror(err)));
    }
    ::close(fd);
    return parse(text, path);
}

// Turns both an unreadable file and a malformed one into an empty result. The error text is
// written only in that case, and exceptions of other types pass through.
std::optional<PDPlist> readFileIfValid(const std::string& path, std::string* error)
{
    try {
        return readFile(path);
    } catch (const PDException& e) {
        if (error)
            *error = e.reason();
        return std::nullopt;
    }
}

std::string write(const PDPlist& value, bool pretty)
{
    std::string out;
    writeValue(out, value, pretty, 0);
    if (pretty)
        out.push_back('\n');
    return out;
}

// Writes the whole text to a temporary file, gives it its final mode, flushes it and only then
// renames it over path. If path is a symbolic link, the rename replaces the link and not its
// target.
void writeFile(const std::string& path, const PDPlist& value, unsigned mode)
{
    std::string text = write(value, true);
    // It lies in the same directory because rename cannot cross file systems; the process id keeps
    // two processes from sharing one temporary.
    std::string temp = path + ".tmp" + std::to_string(::getpid());
    PDFileDescriptor::Descriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd)
        PDException::raise(PDFileException,
                           PDFormat("cannot write %@: %s", temp, std::strerror(errno)));
    // Until the rename nothing is in place, and a failure leaves no temporary behind.
    auto fail = [&](const std::string& name, int err) {
        fd.reset();
        ::unlink(temp.c_str());
        PDException::raise(PDFileException,
                           PDFormat("cannot write %@: %s", name, std::strerror(err)));
    };
    // The mode given to open is reduced by the umask and ignored for a file that already exists;
    // this sets it exactly.
    if (::fchmod(fd.get(), mode) != 0)
        return fail(temp, errno);
    if (int err = PDFileDescriptor::writeFully(fd.get(), text))
        return fail(temp, err);
    // Flushed before the rename, so that after a crash the final name does not lead to content
    // that never reached the disk.
    if (::fsync(fd.get()) != 0)
        return fail(temp, errno);
    // release() gives up ownership first, so the descriptor is not closed a second time. EINTR is
    // no failure here: the data is already flushed, and Linux has freed the descriptor by then.
    if (::close(fd.release()) != 0 && errno != EINTR)
        return fail(temp, errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(path, errno);
    PDFileDescriptor::synchronizeDirectoryOf(path);
}

// Returns the string unchanged when it can be read back as a bare word, otherwise in quotes with
// escapes. The empty string needs quotes, because a bare word has at least one character.
// "/usr/lib" stays bare; "a b" becomes "\"a b\"".
std::string quote(const std::string& s)
{
    // A bare word that begins like a comment would read back as one.
    bool bare = !s.empty() && !s.starts_with("//") && !s.starts_with("/*");
    for (unsigned char c : s)
        if (!isBareChar(c)) {
            bare = false;
            break;
        }
    if (bare)
        return s;
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                // Three digits are always written, so a digit that follows is not taken into the
                // escape: byte 1 before "2" gives "\0012", which reads back as byte 1 and "2".
                std::snprintf(buf, sizeof buf, "\\%03o", c);
                out += buf;
            } else {
                // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable in the file.
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out.push_back('"');
    return out;
}

} // namespace PDPropertyList
