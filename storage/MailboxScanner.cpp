#include "storage/MailboxScanner.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string_view>
#include <cstring>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kScanBlock = 1 << 20;
// A file is read in parts of at least this size, on at most this many threads.
constexpr uint64_t kMinimumScanPart = 16 << 20;
constexpr unsigned kMaximumScanThreads = 8;

bool isSeparator(const char* line, size_t length)
{
    return length >= 5 && std::memcmp(line, "From ", 5) == 0;
}

bool isEmptyLine(const char* line, size_t length)
{
    return (length == 1 && line[0] == '\n') || (length == 2 && line[0] == '\r' && line[1] == '\n');
}

// The start of the first line in [at, stop) that follows a line feed and begins with
// "From ", or null. Sixteen bytes are compared at a time; only a line feed followed by an
// "F" is looked at closely.
const char* findSeparatorAfterNewline(const char* at, const char* stop)
{
    using Bytes = char __attribute__((vector_size(16)));
    constexpr size_t width = sizeof(Bytes);
    const char* p = at;
    // Every candidate of a block has its five following bytes inside [at, stop).
    for (; stop - p >= static_cast<ptrdiff_t>(width + 6); p += width) {
        Bytes here, next;
        std::memcpy(&here, p, width);
        std::memcpy(&next, p + 1, width);
        Bytes hits = (here == '\n') & (next == 'F');
        uint64_t halves[2];
        std::memcpy(halves, &hits, width);
        if ((halves[0] | halves[1]) == 0)
            continue;
        for (size_t k = 0; k < width; ++k)
            if (p[k] == '\n' && std::memcmp(p + k + 1, "From ", 5) == 0)
                return p + k + 1;
    }
    for (; stop - p >= 6; ++p)
        if (*p == '\n' && std::memcmp(p + 1, "From ", 5) == 0)
            return p + 1;
    return nullptr;
}

// Reads a file line by line in large blocks. Lines that must be seen whole (header lines,
// separator lines) are gathered however long they are; of a long body line only its first
// five bytes are seen and the rest is read past, so a huge body line costs no memory.
class LineScanner {
public:
    struct Line {
        uint64_t start = 0;
        const char* data = nullptr;
        size_t length = 0;
    };

    // Reads from the first line that starts at or after the offset from.
    LineScanner(int fd, const std::string& path, uint64_t from) : fd_(fd), path_(path)
    {
        buffer_.resize(kScanBlock);
        if (from > 0) {
            base_ = from - 1; // a line starts at from when the byte before it ends a line
            skipRest();
        }
    }

    // The next line, whole.
    bool next(Line& line)
    {
        for (;;) {
            size_t pending = end_ - begin_;
            const char* at = buffer_.data() + begin_;
            if (const void* newline = std::memchr(at, '\n', pending)) {
                size_t length = static_cast<size_t>(static_cast<const char*>(newline) - at) + 1;
                line = {base_ + begin_, at, length};
                begin_ += length;
                return true;
            }
            if (eof_) {
                if (pending == 0)
                    return false;
                line = {base_ + begin_, at, pending};
                begin_ = end_;
                return true;
            }
            fill();
        }
    }

    // Reads past body lines to the next line that begins with "From " and gives that line
    // whole; false when the file ends first. Only the starts of lines are looked at.
    bool nextSeparator(Line& line)
    {
        for (;;) {
            const char* data = buffer_.data();
            const char* at = data + begin_; // the start of a line
            const char* stop = data + end_;
            if (stop - at >= 5) {
                if (std::memcmp(at, "From ", 5) == 0)
                    return next(line);
                if (const char* found = findSeparatorAfterNewline(at, stop)) {
                    begin_ = static_cast<size_t>(found - data);
                    return next(line);
                }
                // None in the whole lines buffered: keep the unfinished last line.
                const void* last = ::memrchr(at, '\n', static_cast<size_t>(stop - at));
                if (!last) {
                    // A body line longer than what is buffered: read past its end.
                    begin_ = end_;
                    if (!skipRest())
                        return false;
                    continue;
                }
                begin_ = static_cast<size_t>(static_cast<const char*>(last) + 1 - data);
            }
            if (eof_) {
                begin_ = end_; // a last line too short to be a separator
                return false;
            }
            fill();
        }
    }

    // The number of bytes read: the file size once next() has returned false.
    uint64_t position() const { return base_ + end_; }

    // Reads on from offset, which starts a line.
    void seek(uint64_t offset)
    {
        base_ = offset;
        begin_ = end_ = 0;
        eof_ = false;
    }

    // Up to room bytes at offset, without moving.
    size_t peek(uint64_t offset, char* into, size_t room) { return readSome(into, room, offset); }

private:
    // Moves the unread bytes to the front and reads more after them.
    void fill()
    {
        size_t pending = end_ - begin_;
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, pending);
            base_ += begin_;
            begin_ = 0;
            end_ = pending;
        }
        if (end_ == buffer_.size())
            buffer_.resize(buffer_.size() * 2);
        size_t n = readSome(buffer_.data() + end_, buffer_.size() - end_, base_ + end_);
        if (n == 0)
            eof_ = true;
        end_ += n;
    }

    size_t readSome(char* into, size_t room, uint64_t offset)
    {
        for (;;) {
            ssize_t n = ::pread(fd_, into, room, static_cast<off_t>(offset));
            if (n >= 0)
                return static_cast<size_t>(n);
            if (errno != EINTR)
                PDFileDescriptor::raiseError("Unable to read", path_, errno);
        }
    }

    // Reads past the rest of the line at the end of what is buffered; false when the file
    // ends first.
    bool skipRest()
    {
        for (;;) {
            base_ += end_;
            begin_ = end_ = 0;
            size_t n = readSome(buffer_.data(), buffer_.size(), base_);
            if (n == 0) {
                eof_ = true;
                return false;
            }
            end_ = n;
            if (const void* newline = std::memchr(buffer_.data(), '\n', n)) {
                begin_ = static_cast<size_t>(static_cast<const char*>(newline) - buffer_.data()) + 1;
                return true;
            }
        }
    }

    int fd_;
    const std::string& path_;
    std::string buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t base_ = 0; // file offset of buffer_[0]
    bool eof_ = false;
};

// The messages whose separator lines begin in [from, to) of the file.
struct Part {
    std::vector<HeaderPtr> headers;
    std::vector<uint64_t> messageOffsets;
    std::vector<uint64_t> bodyOffsets;
    // Where the last message ends: the next separator at or after to, or the end of the
    // file; after an error, where the dropped message began.
    uint64_t end = 0;
    std::exception_ptr error;
    bool startedMessage = false; // whether the error came inside a message of this part
};

// The value of a header's Content-Length field, when it has one that is a plain number.
std::optional<uint64_t> contentLength(const std::string& text, const std::vector<uint32_t>& ends)
{
    constexpr std::string_view name = "content-length:";
    uint32_t start = 0;
    for (uint32_t end : ends) {
        std::string_view line(text.data() + start, end - start);
        start = end;
        if (line.size() <= name.size())
            continue;
        bool match = true;
        for (size_t i = 0; i < name.size() && match; ++i)
            match = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
        if (!match)
            continue;
        std::string_view value = line.substr(name.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
            value.remove_suffix(1);
        uint64_t length = 0;
        auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (error != std::errc() || rest != value.data() + value.size() || value.empty())
            return std::nullopt;
        return length;
    }
    return std::nullopt;
}

// Whether a body of length bytes at bodyOffset ends where a message must: at the end of
// the file, or on an empty line followed by a separator line or the end of the file.
bool lengthFits(LineScanner& scanner, uint64_t bodyOffset, uint64_t length, uint64_t size)
{
    if (length > size || bodyOffset > size - length)
        return false;
    uint64_t end = bodyOffset + length;
    if (end == size)
        return true;
    char next[7];
    size_t n = scanner.peek(end, next, sizeof next);
    std::string_view after(next, n);
    for (std::string_view empty : {"\n", "\r\n"}) {
        if (after.substr(0, empty.size()) != empty)
            continue;
        std::string_view rest = after.substr(empty.size());
        if (rest.empty() ? end + empty.size() == size : rest.substr(0, 5) == "From ")
            return true;
    }
    return false;
}

Part scanPart(int fd, const std::string& path, uint64_t from, uint64_t to, uint64_t size)
{
    Part part;
    // The lines of the header being read, back to back, and where each ends; a Header is
    // made from them, sized to fit, once its empty line (or the next separator, or the end
    // of the file) is reached.
    std::string text;
    std::vector<uint32_t> ends;
    auto addLine = [&](const LineScanner::Line& line) {
        text.append(line.data, line.length);
        if (text.back() != '\n')
            text += '\n';
        if (text.size() > UINT32_MAX)
            PDException::raise(PDFileException, "A header of more than 4 GB in " + path);
        ends.push_back(static_cast<uint32_t>(text.size()));
    };
    bool inHeader = false;
    auto closeHeader = [&](uint64_t bodyOffset) {
        part.bodyOffsets.push_back(bodyOffset);
        auto header = std::make_shared<Header>(Header::Lines(text, ends));
        header->setNotifiesObservers(false);
        part.headers.push_back(std::move(header));
        text.clear();
        ends.clear();
        inHeader = false;
    };
    try {
        LineScanner scanner(fd, path, from);
        LineScanner::Line line;
        while (inHeader ? scanner.next(line) : scanner.nextSeparator(line)) {
            if (inHeader) {
                if (isEmptyLine(line.data, line.length)) {
                    // A Content-Length that ends the body where a message must end is
                    // trusted (mboxcl2: "From " lines in the body are not quoted).
                    uint64_t bodyOffset = line.start + line.length;
                    auto length = contentLength(text, ends);
                    closeHeader(bodyOffset);
                    if (length && *length > 0 && lengthFits(scanner, bodyOffset, *length, size))
                        scanner.seek(bodyOffset + *length);
                    continue;
                }
                if (!isSeparator(line.data, line.length)) {
                    addLine(line);
                    continue;
                }
                // The next message begins without an empty line before it: an empty body.
                // Its separator is not part of this header, which is written back alone.
                closeHeader(line.start);
            }
            if (line.start >= to) {
                part.end = line.start;
                return part;
            }
            part.messageOffsets.push_back(line.start);
            addLine(line);
            inHeader = true;
        }
        part.end = scanner.position();
        if (inHeader)
            closeHeader(part.end);
    } catch (...) {
        // Keep the messages read whole; the one being read when the error came is dropped.
        part.error = std::current_exception();
        part.startedMessage = !part.messageOffsets.empty();
        if (part.startedMessage) {
            part.end = part.messageOffsets.back();
            part.messageOffsets.pop_back();
            if (part.headers.size() > part.messageOffsets.size()) {
                part.headers.pop_back();
                part.bodyOffsets.pop_back();
            }
        }
    }
    return part;
}

// The file's size; none, with the error in result, when it cannot be examined.
std::optional<uint64_t> sizeOf(int fd, const std::string& path, MailboxScanner::Result& result)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0)
        return static_cast<uint64_t>(st.st_size);
    try {
        PDFileDescriptor::raiseError("Unable to examine", path, errno);
    } catch (...) {
        result.error = std::current_exception();
    }
    return std::nullopt;
}

// How many parts suit a file of this size on this machine.
unsigned partsForSize(uint64_t size)
{
    unsigned threads = std::max(1u, std::min(std::thread::hardware_concurrency(), kMaximumScanThreads));
    return static_cast<unsigned>(std::clamp<uint64_t>(size / kMinimumScanPart, 1, threads));
}

} // namespace

MailboxScanner::Result MailboxScanner::scan(int fd, const std::string& path, unsigned count)
{
    Result result;
    auto examined = sizeOf(fd, path, result);
    if (!examined)
        return result;
    const uint64_t size = *examined;
    if (count == 0)
        count = partsForSize(size);
    count = static_cast<unsigned>(std::clamp<uint64_t>(count, 1, std::max<uint64_t>(size, 1)));
    std::vector<Part> parts(count);
    auto scanOne = [&](unsigned k) {
        uint64_t from = size / count * k;
        uint64_t to = k + 1 == count ? UINT64_MAX : size / count * (k + 1);
        parts[k] = scanPart(fd, path, from, to, size);
    };
    // Room for every worker before the first starts: a vector that failed to grow would
    // destroy joinable threads.
    std::vector<std::thread> workers;
    workers.reserve(count - 1);
    for (unsigned k = 1; k < count; ++k) {
        try {
            workers.emplace_back(scanOne, k);
        } catch (const std::system_error&) {
            scanOne(k); // no thread to be had: read this part here
        }
    }
    scanOne(0);
    for (auto& worker : workers)
        worker.join();

    auto& headers = result.headers;
    auto& messageOffsets = result.messageOffsets;
    auto& bodyOffsets = result.bodyOffsets;
    size_t total = 0;
    for (const auto& part : parts)
        total += part.headers.size();
    headers.reserve(total);
    bodyOffsets.reserve(total);
    messageOffsets.clear();
    messageOffsets.reserve(total + 1);
    uint64_t end = 0;
    for (unsigned k = 0; k < count; ++k) {
        auto& part = parts[k];
        // A trusted length may run past where this part began reading: its messages that
        // begin inside that body are none; when it is out of step, it is read again.
        if (k > 0 && !part.messageOffsets.empty() && part.messageOffsets.front() < end) {
            auto& offsets = part.messageOffsets;
            auto at = std::lower_bound(offsets.begin(), offsets.end(), end);
            if (at != offsets.end() && *at == end) {
                auto dropped = at - offsets.begin();
                offsets.erase(offsets.begin(), at);
                part.headers.erase(part.headers.begin(), part.headers.begin() + dropped);
                part.bodyOffsets.erase(part.bodyOffsets.begin(), part.bodyOffsets.begin() + dropped);
            } else {
                uint64_t to = k + 1 == count ? UINT64_MAX : size / count * (k + 1);
                part = scanPart(fd, path, end, to, size);
            }
        }
        std::move(part.headers.begin(), part.headers.end(), std::back_inserter(headers));
        bodyOffsets.insert(bodyOffsets.end(), part.bodyOffsets.begin(), part.bodyOffsets.end());
        messageOffsets.insert(messageOffsets.end(), part.messageOffsets.begin(), part.messageOffsets.end());
        // A part whose whole range lay inside a trusted body has nothing to add.
        end = std::max(end, part.end);
        if (part.error) {
            // The message being read is dropped, which may be the previous part's last.
            if (!part.startedMessage && !headers.empty()) {
                end = messageOffsets.back();
                headers.pop_back();
                bodyOffsets.pop_back();
                messageOffsets.pop_back();
            }
            result.error = part.error;
            break;
        }
    }
    messageOffsets.push_back(end);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i]->setIndex(static_cast<unsigned>(i));
        headers[i]->setSize(static_cast<uint32_t>(messageOffsets[i + 1] - messageOffsets[i]));
    }
    return result;
}

MailboxScanner::Result MailboxScanner::scanRange(int fd, const std::string& path, uint64_t from, uint64_t to)
{
    Result result;
    auto size = sizeOf(fd, path, result);
    if (!size)
        return result;
    Part part = scanPart(fd, path, from, std::max(to, from + 1), *size);
    result.headers = std::move(part.headers);
    result.bodyOffsets = std::move(part.bodyOffsets);
    result.messageOffsets = std::move(part.messageOffsets);
    result.messageOffsets.push_back(std::max(part.end, from));
    result.error = part.error;
    for (size_t i = 0; i < result.headers.size(); ++i) {
        result.headers[i]->setIndex(static_cast<unsigned>(i));
        result.headers[i]->setSize(
            static_cast<uint32_t>(result.messageOffsets[i + 1] - result.messageOffsets[i]));
    }
    return result;
}
