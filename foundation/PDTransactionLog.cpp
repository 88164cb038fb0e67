#include "foundation/PDTransactionLog.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Enough of a client line to find where its secret starts.
constexpr size_t kHeadLimit = 1024;

bool wordIs(std::string_view line, size_t from, size_t to, const char* word)
{
    size_t length = std::strlen(word);
    return to - from == length && ::strncasecmp(line.data() + from, word, length) == 0;
}

// End of the word starting at from: the next space, or the end of the text.
size_t wordEnd(std::string_view line, size_t from)
{
    size_t space = line.find(' ', from);
    return space == std::string_view::npos ? line.size() : space;
}

// The position after an IMAP atom or quoted string starting at from; npos when the text
// ends first or the string is a literal.
size_t skipImapString(std::string_view line, size_t from)
{
    if (from >= line.size() || line[from] == '{')
        return std::string_view::npos;
    if (line[from] != '"') {
        size_t space = line.find(' ', from);
        return space;
    }
    for (size_t i = from + 1; i < line.size(); ++i) {
        if (line[i] == '\\')
            ++i;
        else if (line[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The position after the n-th space, or npos.
size_t afterSpace(std::string_view line, int n)
{
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = line.find(' ', at);
        if (at == std::string_view::npos)
            return at;
        ++at;
    }
    return at;
}

// Where the secret of a client line begins, judged from its start; npos when the line
// carries none, or not yet as far as it has been seen.
size_t secretOffset(std::string_view line)
{
    size_t end0 = wordEnd(line, 0);
    if (end0 == line.size())
        return std::string_view::npos;
    if (wordIs(line, 0, end0, "PASS"))
        return end0 + 1;
    // POP3 "APOP user digest", POP2 "HELO user password" (an SMTP HELO has one argument),
    // "AUTH mechanism initial-response".
    if (wordIs(line, 0, end0, "APOP") || wordIs(line, 0, end0, "HELO") ||
        wordIs(line, 0, end0, "AUTH"))
        return afterSpace(line, 2);
    size_t end1 = wordEnd(line, end0 + 1);
    if (wordIs(line, end0 + 1, end1, "AUTHENTICATE"))
        return afterSpace(line, 3);
    if (wordIs(line, end0 + 1, end1, "LOGIN") && end1 < line.size()) {
        size_t userEnd = skipImapString(line, end1 + 1);
        if (userEnd != std::string_view::npos && userEnd < line.size() && line[userEnd] == ' ')
            return userEnd + 1;
    }
    return std::string_view::npos;
}

// A client line after which the client's lines are credentials until the server stops
// sending challenges: AUTH, AUTHENTICATE, and a LOGIN that sends a literal.
bool startsExchange(std::string_view line)
{
    size_t end0 = wordEnd(line, 0);
    if (wordIs(line, 0, end0, "AUTH"))
        return true;
    if (end0 == line.size())
        return false;
    size_t end1 = wordEnd(line, end0 + 1);
    if (wordIs(line, end0 + 1, end1, "AUTHENTICATE"))
        return true;
    if (wordIs(line, end0 + 1, end1, "LOGIN")) {
        size_t last = line.find_last_not_of(' ');
        return last != std::string_view::npos && line[last] == '}' &&
               line.find('{', end1) != std::string_view::npos;
    }
    return false;
}

// A server line that continues an authentication exchange: an SMTP "334" challenge, a
// POP3 or IMAP "+" continuation, or an untagged IMAP line.
bool continuesExchange(std::string_view head)
{
    if (head.starts_with("334"))
        return true;
    if (head.starts_with("* "))
        return true;
    return head.size() >= 2 && head[0] == '+' &&
           (head[1] == ' ' || head[1] == '\r' || head[1] == '\n');
}

std::string maskSent(std::string_view text, PDTransactionLog::MaskState& state)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t newline = text.find('\n', pos);
        bool ends = newline != std::string_view::npos;
        size_t stop = ends ? newline + 1 : text.size();
        size_t bodyEnd = ends ? newline : stop;
        if (ends && bodyEnd > pos && text[bodyEnd - 1] == '\r')
            --bodyEnd;
        std::string_view body = text.substr(pos, bodyEnd - pos);

        if (state.sentLength == 0) {
            state.sentLineIsSecret = state.authExchange;
            state.maskWritten = false;
        }
        if (!state.sentLineIsSecret && state.sentHead.size() < kHeadLimit)
            state.sentHead.append(body.substr(0, kHeadLimit - state.sentHead.size()));
        size_t offset = state.sentLineIsSecret ? 0 : secretOffset(state.sentHead);
        for (size_t i = 0; i < body.size(); ++i) {
            if (offset != std::string_view::npos && state.sentLength + i >= offset) {
                if (!state.maskWritten) {
                    out += PDTransactionLog::mask;
                    state.maskWritten = true;
                }
            } else {
                out.push_back(body[i]);
            }
        }
        state.sentLength += body.size();
        out.append(text.substr(bodyEnd, stop - bodyEnd));

        if (ends) {
            if (!state.sentLineIsSecret && startsExchange(state.sentHead))
                state.authExchange = true;
            state.sentHead.clear();
            state.sentLength = 0;
            state.sentLineIsSecret = false;
            state.maskWritten = false;
        }
        pos = stop;
    }
    return out;
}

void noteReceived(std::string_view text, PDTransactionLog::MaskState& state)
{
    for (char c : text) {
        if (!state.receivedClassified) {
            state.receivedHead.push_back(c);
            if (state.receivedHead.size() >= 3 || c == '\n') {
                if (state.authExchange && !continuesExchange(state.receivedHead))
                    state.authExchange = false;
                state.receivedClassified = true;
            }
        }
        if (c == '\n') {
            state.receivedHead.clear();
            state.receivedClassified = false;
        }
    }
}

struct TransactionLogState {
    std::mutex lock;  // held for each write, so each write is whole
    std::optional<std::string> path;
    bool reportedFailure = false;
};

TransactionLogState& logState()
{
    // Never destroyed: detached workers may still write while static objects go at exit.
    static TransactionLogState* state = new TransactionLogState;
    return *state;
}

// The file's path, worked out on first use; the caller holds state.lock.
const std::string& logPathLocked(TransactionLogState& state)
{
    if (!state.path)
        state.path = PDSystem::temporaryDirectory() + "/" + PDTransactionLogFileName;
    return *state.path;
}

// -1: not read yet; 0: off; 1: on.
std::atomic<int> enabledSwitch{-1};

bool readSwitchFromDefaults()
{
    return PDUserDefaults::standardUserDefaults().boolForKey(PDLogTransactionsKey);
}

void writeMasked(const std::string& text)
{
    if (text.empty())
        return;
    TransactionLogState& state = logState();
    std::string error;
    bool written = false;
    bool report = false;
    {
        std::lock_guard guard(state.lock);
        try {
            written = PDTransactionLog::appendToFile(logPathLocked(state), text, &error);
        } catch (const PDException& e) {
            error = e.reason();
        }
        if (!written && !state.reportedFailure) {
            state.reportedFailure = true;
            report = true;
        }
    }
    if (written)
        return;
    if (report)
        PD_LOG_ERROR("PDTransactionLog", PDFormat("Unable to write the transaction log: %@", error));
    PDLogging::writeToStandardError(text);
}

} // namespace

std::string PDTransactionLog::maskSecrets(std::string_view text, MaskState& state,
                                          Direction direction)
{
    if (direction == Direction::Received) {
        noteReceived(text, state);
        return std::string(text);
    }
    return maskSent(text, state);
}

bool PDTransactionLog::isEnabled()
{
    int value = enabledSwitch.load();
    if (value < 0) {
        int read = readSwitchFromDefaults() ? 1 : 0;
        int expected = -1;
        enabledSwitch.compare_exchange_strong(expected, read);
        value = enabledSwitch.load();
    }
    return value == 1;
}

void PDTransactionLog::setEnabled(bool enabled)
{
    enabledSwitch.store(enabled ? 1 : 0);
}

std::string PDTransactionLog::path()
{
    TransactionLogState& state = logState();
    std::lock_guard guard(state.lock);
    return logPathLocked(state);
}

void PDTransactionLog::setPath(const std::string& path)
{
    TransactionLogState& state = logState();
    std::lock_guard guard(state.lock);
    if (path.empty())
        state.path.reset();
    else
        state.path = path;
    state.reportedFailure = false;
}

void PDTransactionLog::logSent(std::string_view text, MaskState& state)
{
    if (!isEnabled())
        return;
    writeMasked(maskSecrets(text, state, Direction::Sent));
}

void PDTransactionLog::logReceived(std::string_view text, MaskState& state)
{
    if (!isEnabled())
        return;
    writeMasked(maskSecrets(text, state, Direction::Received));
}

bool PDTransactionLog::appendToFile(const std::string& path, std::string_view text,
                                    std::string* error)
{
    auto fail = [&](const std::string& what) {
        if (error)
            *error = PDFormat("%@: %@", path, what);
        return false;
    };
    // O_NONBLOCK keeps a FIFO planted at the path from blocking the connection.
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0600);
    if (fd < 0)
        return fail(errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        int saved = errno;
        ::close(fd);
        return fail(std::strerror(saved));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("not a regular file of this user");
    }
    if ((info.st_mode & 0077) != 0 && ::fchmod(fd, 0600) != 0) {
        int saved = errno;
        ::close(fd);
        return fail(std::strerror(saved));
    }
    if (int saved = PDFileDescriptor::writeFully(fd, text)) {
        ::close(fd);
        return fail(std::strerror(saved));
    }
    if (::close(fd) != 0)
        return fail(std::strerror(errno));
    return true;
}
