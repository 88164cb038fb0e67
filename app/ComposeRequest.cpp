/*
 * Builds the request for a window from a parsed command line, with its text cleaned up and its
 * file paths made absolute. WindowRequest::fromCommandLine picks the branch by command: "gui"
 * needs nothing more, "compose" goes through ComposeRequest::fromOptions, and "mailto" leaves the
 * work to MailtoUrl. Address and subject options pass through headerValue and the body file
 * through bodyText. Failures come back as an empty optional with a reason in error, which is
 * written only then.
 */
#include "app/ComposeRequest.h"

#include "app/MailtoUrl.h"
#include "foundation/PDFormat.h"
#include "model/MIMECharset.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

namespace {

// More body than this is not a message anyone typed.
constexpr std::size_t MaximumBodyBytes = 16 * 1024 * 1024;

// Values that clean up to nothing are skipped, so no stray comma appears: "a", "" and "b" give "a,
// b".
std::string joined(const CommandOptions& options, const std::string& option)
{
    std::string out;
    auto it = options.find(option);
    if (it == options.end())
        return out;
    for (const auto& value : it->second) {
        std::string piece = ComposeRequest::headerValue(value);
        if (!piece.empty())
            out += out.empty() ? piece : ", " + piece;
    }
    return out;
}

// Joined by text alone, so ".." and links stay in the path. An empty path is returned empty
// instead of turning into the directory itself.
std::string absolutePath(const std::string& path, const std::string& directory)
{
    if (path.empty() || path[0] == '/' || directory.empty())
        return path;
    return directory.back() == '/' ? directory + path : directory + "/" + path;
}

// The limit is tested after each block, so an endless input stops at most one buffer past it.
// Exactly 16777216 bytes still pass. On false, *body is left unchanged.
bool readBody(std::istream& in, std::string* body)
{
    std::string text;
    char buffer[65536];
    // The last block is usually short, which makes read() fail although bytes arrived; gcount()
    // keeps that tail from being lost.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > MaximumBodyBytes)
            return false;
    }
    *body = std::move(text);
    return true;
}

} // namespace

// Control characters are not copied but remembered as a gap, which becomes one space when the next
// ordinary character arrives: "A\r\nB" gives "A B". Gaps at either end therefore leave nothing,
// and ordinary spaces there are trimmed afterwards. Since no line break survives, a value cannot
// spill into a second header line.
std::string ComposeRequest::headerValue(const std::string& text)
{
    std::string in = MIMECharset::displayText(text);
    std::string out;
    bool gap = false;
    for (char c : in) {
        // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would
        // count as control characters without this cast.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            gap = true;
            continue;
        }
        if (gap && !out.empty())
            out += ' ';
        gap = false;
        out += c;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    std::size_t start = out.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : out.substr(start);
}

// CR LF and a lone CR each become one line feed, so "a\r\n\rb" gives "a\n\nb". Each step adds at
// most one byte, so the reserved size is enough.
std::string ComposeRequest::bodyText(const std::string& text)
{
    std::string in = MIMECharset::displayText(text);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '\r') {
            out += '\n';
            if (i + 1 < in.size() && in[i + 1] == '\n')
                ++i;
        } else if (c != '\0') {
            out += c;
        }
    }
    return out;
}

ComposeRequest ComposeRequest::normalized() const
{
    ComposeRequest out;
    out.to = headerValue(to);
    out.cc = headerValue(cc);
    out.bcc = headerValue(bcc);
    out.subject = headerValue(subject);
    out.body = bodyText(body);
    // Copied unchanged: these are paths, and cleaning a file name that holds a control character
    // would make it name another file.
    out.attachments = attachments;
    return out;
}

// Address options accumulate, while for the subject and the body file the last one counts. The
// body is read before the attachments are checked, so standard input may already be consumed when
// a missing attachment fails the request.
std::optional<ComposeRequest> ComposeRequest::fromOptions(const CommandOptions& options, const std::string& directory,
                                                          std::string* error)
{
    ComposeRequest request;
    request.to = joined(options, "--to");
    request.cc = joined(options, "--cc");
    request.bcc = joined(options, "--bcc");
    request.subject = headerValue(lastOptionValue(options, "--subject"));
    if (auto it = options.find("--body-file"); it != options.end() && !it->second.empty()) {
        const std::string& file = it->second.back();
        bool whole;
        // Only a bare "-" means standard input; a file of that name can be given as "./-".
        if (file == "-") {
            whole = readBody(std::cin, &request.body);
        } else {
            std::ifstream in(absolutePath(file, directory), std::ios::binary);
            if (!in) {
                *error = PDFormat("cannot read %@: %s", file, std::strerror(errno));
                return std::nullopt;
            }
            whole = readBody(in, &request.body);
        }
        if (!whole) {
            *error = PDFormat("%@ is larger than %u bytes", file, static_cast<unsigned>(MaximumBodyBytes));
            return std::nullopt;
        }
        request.body = bodyText(request.body);
    }
    if (auto it = options.find("--attach"); it != options.end()) {
        for (const auto& file : it->second) {
            std::string path = absolutePath(file, directory);
            struct stat st {};
            // stat follows symbolic links, so a link to a file or folder is accepted. Devices,
            // sockets and pipes are refused, and one unusable entry drops the whole request.
            if (file.empty() || ::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
                *error = PDFormat("cannot attach %@: no such file or directory", file);
                return std::nullopt;
            }
            request.attachments.push_back(path);
        }
    }
    return request;
}

// Does not look at line.error, so the caller has to deal with a failed parse first. The directory
// matters only for "compose", the one branch that takes file names.
std::optional<WindowRequest> WindowRequest::fromCommandLine(const CommandLine& line, const std::string& directory,
                                                            std::string* error)
{
    WindowRequest request;
    if (line.command == "gui") {
        request.autolaunched = line.has("--autolaunch");
        return request;
    }
    request.kind = Kind::Compose;
    if (line.command == "compose") {
        auto compose = ComposeRequest::fromOptions(line.options, directory, error);
        if (!compose)
            return std::nullopt;
        request.compose = std::move(*compose);
        return request;
    }
    // The count is tested again because operands[0] is read below and "mailto --help" parses
    // without an operand.
    if (line.command == "mailto" && line.operands.size() == 1) {
        auto parsed = MailtoUrl::parse(line.operands[0]);
        if (!parsed) {
            *error = PDFormat("not a mailto: URL: %@", line.operands[0]);
            return std::nullopt;
        }
        request.compose = std::move(parsed->request);
        return request;
    }
    *error = PDFormat("\"%@\" does not open a window", line.command);
    return std::nullopt;
}

std::string composeRequestUsage()
{
    return "  compose        open a compose window, prefilled (in the running Pellwin when there\n"
           "                 is one)\n"
           "                   --to, --cc, --bcc ADDRESS   recipients (repeatable)\n"
           "                   --subject TEXT              subject\n"
           "                   --body-file FILE            the text (\"-\": standard input)\n"
           "                   --attach FILE               attach a file or folder (repeatable)\n"
           "  mailto:URL     open a compose window for a mailto: link (to, cc, bcc, subject and\n"
           "                 body are taken; attachments never are)\n";
}
