/*
 * Turns bytes into uuencoded lines and back, for files and for strings. Encoding from memory and
 * encoding in chunks from a file share one line builder, so both give the same text form. Decoding
 * pulls lines from an enumerator through one shared loop, which calls back once when the name and
 * mode are known and, for files, each time enough bytes have gathered. The file decoder opens its
 * output in the first callback and writes in the second, so nothing is created before a usable
 * begin line is found. Damage in data lines is counted and does not stop the decoding.
 */
#include "mime/PDUUCoder.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* kClassName = "PDUUCoder";
constexpr size_t kMaxPathLength = 255;
constexpr size_t kMaxNameLength = 255;
constexpr size_t kWriteBufferSize = 64 * 1024;

char encodeSixBits(unsigned value)
{
    value &= 63;
    // Zero becomes "`" (96) and not a blank, which is easily lost at the end of a line.
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

unsigned decodeSixBits(char c)
{
    // A blank and "`" both give 0, since 32 - 32 = 0 and (96 - 32) & 63 = 0. Bytes outside the
    // encoded range are also folded into 0 to 63, so the result needs no range check.
    return (static_cast<unsigned char>(c) - 32) & 63;
}

bool isEncodedChar(char c)
{
    return c >= ' ' && c <= '`';
}

// For the bytes of "Cat" (67, 97, 116) the six-bit values are 16, 54, 5 and 52, and the line is
// "#0V%T", where "#" is the length 3. count must be 1 to 63: the length is a single six-bit
// character, and 0 would end the data.
void appendDataLine(std::string& out, const unsigned char* bytes, size_t count)
{
    out += encodeSixBits(static_cast<unsigned>(count));
    for (size_t i = 0; i < count; i += 3) {
        unsigned b0 = bytes[i];
        // Missing bytes of the last group count as zero; the length character tells the decoder to
        // drop them.
        unsigned b1 = i + 1 < count ? bytes[i + 1] : 0;
        unsigned b2 = i + 2 < count ? bytes[i + 2] : 0;
        out += encodeSixBits(b0 >> 2);
        out += encodeSixBits((b0 << 4) | (b1 >> 4));
        out += encodeSixBits((b1 << 2) | (b2 >> 6));
        out += encodeSixBits(b2);
    }
    out += '\n';
}

std::string beginLine(std::string_view filename, unsigned mode)
{
    return PDFormat("begin %o %@\n", mode, filename);
}

void requireLineSafeName(std::string_view filename, const char* operation)
{
    PD_REQUIRE(!filename.empty());
    // A line break in the name would end the begin line early and turn the rest into a data line.
    if (filename.find_first_of("\r\n") != std::string_view::npos)
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("%@ %@: file name holds a line break", kClassName, operation));
}

// "begin", blanks, octal digits, blanks, the name. Other lines that begin with "begin"
// (prose, "begin-base64") are not this form and are passed over.
bool parseBeginLine(std::string_view line, unsigned* mode, std::string* name)
{
    if (line.substr(0, 5) != "begin")
        return false;
    size_t i = 5;
    auto skipBlanks = [&] {
        size_t start = i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        return i > start;
    };
    if (!skipBlanks())
        return false;
    size_t digits = i;
    unsigned value = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '7') {
        // The mask keeps the low twelve bits at each step, so a long number cannot overflow:
        // "100644" ends as 0644.
        value = ((value << 3) | static_cast<unsigned>(line[i] - '0')) & 07777;
        ++i;
    }
    if (i == digits || !skipBlanks())
        return false;
    size_t end = line.size();
    while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        --end;
    if (end == i)
        return false;
    *mode = value;
    *name = std::string(line.substr(i, end - i));
    return true;
}

std::string_view withoutCR(std::string_view line)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Decodes the first encoded file in lines into buffer. begun sees the name and mode once
// the begin line is read; flush, when given, takes the buffer whenever it fills and once
// more at the end of the data (last true), and may empty it.
PDUUCoder::DecodeResult decodeLines(const PDUUCoder::LineEnumerator& lines, const char* operation,
                                    std::string& buffer,
                                    const std::function<void(const PDUUCoder::DecodeResult&)>& begun,
                                    const std::function<void(std::string& buffer, bool last)>& flush)
{
    PDUUCoder::DecodeResult result;
    std::string_view line;
    unsigned mode = 0;
    std::string name;
    for (;;) {
        if (!lines(line))
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("%@ %@: no \"begin\" line", kClassName, operation));
        if (parseBeginLine(withoutCR(line), &mode, &name))
            break;
    }

    // Only the last component is used: "../x", "/etc/x" and "~user/x" all give "x".
    size_t slash = name.find_last_of('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    if (base.empty() || base == "." || base == "..")
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@ %@: unusable file name: %@", kClassName, operation, name));
    result.filename = base;
    // A begin line with 755 gives 0644, and one with 600 stays 0600.
    result.mode = mode & PDUUCoder::kDecodedModeMask;
    begun(result);

    bool terminated = false;
    while (lines(line)) {
        std::string_view data = withoutCR(line);
        if (data.empty()) { // a "`" line whose character was lost
            terminated = true;
            break;
        }
        // Must come before the length is decoded: "e" (101) would otherwise pass for a length of
        // 5, as (101 - 32) & 63 = 5.
        if (data == "end") { // the "`" line is missing
            terminated = true;
            result.sawEnd = true;
            break;
        }
        size_t count = decodeSixBits(data[0]);
        if (count == 0) {
            terminated = true;
            break;
        }
        data.remove_prefix(1);
        // Four characters for each started group of three bytes: 45 bytes need 60 characters, 1
        // byte needs 4.
        size_t needed = (count + 2) / 3 * 4;
        bool damaged = data.size() < needed;
        for (size_t i = 0; i < std::min(needed, data.size()); ++i)
            damaged = damaged || !isEncodedChar(data[i]);
        // A damaged line is still decoded and adds its full count of bytes, so what follows keeps
        // its place.
        if (damaged)
            ++result.damagedLines;
        // Characters past the end of a short line count as zero.
        auto sixBits = [&](size_t i) { return i < data.size() ? decodeSixBits(data[i]) : 0u; };
        // Undoes the grouping of appendDataLine: 16, 54, 5 and 52 give 67, 97 and 116 again. The
        // casts to unsigned char drop the bits above each byte, and written ends both loops at
        // count, so the padding of the last group is not stored.
        for (size_t group = 0, written = 0; written < count; group += 4) {
            unsigned c0 = sixBits(group), c1 = sixBits(group + 1), c2 = sixBits(group + 2),
                     c3 = sixBits(group + 3);
            unsigned char bytes[3] = {static_cast<unsigned char>((c0 << 2) | (c1 >> 4)),
                                      static_cast<unsigned char>((c1 << 4) | (c2 >> 2)),
                                      static_cast<unsigned char>((c2 << 6) | c3)};
            for (int k = 0; k < 3 && written < count; ++k, ++written)
                buffer += static_cast<char>(bytes[k]);
        }
        result.bytesWritten += count;
        if (flush && buffer.size() >= kWriteBufferSize)
            flush(buffer, false);
    }
    // Comes before the check below, so that a file cut short still keeps what was decoded.
    if (flush)
        flush(buffer, true);
    if (!terminated)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@ %@: short file", kClassName, operation));

    // Blank lines are passed over and the first other line decides; one that starts with "end"
    // counts. Anything else is only logged, as the data itself has ended properly.
    while (!result.sawEnd && lines(line)) {
        std::string_view rest = withoutCR(line);
        if (rest.find_first_not_of(" \t") == std::string_view::npos)
            continue;
        result.sawEnd = rest.substr(0, 3) == "end";
        break;
    }
    if (!result.sawEnd)
        PD_LOG_ERROR(kClassName, PDFormat("No \"end\" line in file: %s", base));
    return result;
}

} // namespace

PDUUCoder& PDUUCoder::defaultCoder()
{
    static PDUUCoder coder;
    return coder;
}

std::string PDUUCoder::uuencodeData(std::string_view data, std::string_view filename,
                                    unsigned mode)
{
    requireLineSafeName(filename, "uuencodeData");
    std::string out = beginLine(filename, mode);
    out.reserve(out.size() + data.size() / 3 * 4 + data.size() / kBytesPerLine * 2 + 16);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t offset = 0; offset < data.size(); offset += kBytesPerLine)
        appendDataLine(out, bytes + offset, std::min(kBytesPerLine, data.size() - offset));
    out += "`\nend\n";
    return out;
}

void PDUUCoder::uuencodeWithPath(const std::string& sourcePath, const std::string& filename,
                                 const std::string& destinationPath)
{
    const char* operation = "uuencodeWithPath";
    requireLineSafeName(filename, operation);
    PD_REQUIRE(!sourcePath.empty());
    PD_REQUIRE(!destinationPath.empty());

    // The type and mode checked below come from this open descriptor, so they belong to the very
    // file that is read.
    PDFileDescriptor::Descriptor source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (source.get() < 0 || ::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode))
        PDException::raise(PDFileException,
                           PDFormat("%@ %@: source must be a file: %@", kClassName, operation,
                                    sourcePath));
    // Set-id and sticky bits are left out of the begin line.
    unsigned mode = info.st_mode & 0777;
    if (mode == 0)
        mode = kDefaultMode;

    // Opened only after the source was checked, so a source that fails leaves an existing
    // destination as it was.
    PDFileDescriptor::Descriptor out(
        ::open(destinationPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0)
        PDException::raise(PDFileException, PDFormat("%@ %@: %@: %s", kClassName, operation,
                                                      destinationPath, std::strerror(errno)));

    auto writeError = [&] {
        PDException::raise(PDFileException,
                           PDFormat("%@ %@: write error.", kClassName, operation));
    };
    std::string text = beginLine(filename, mode);
    // Whole lines per read: a multiple of 45 bytes.
    std::string chunk(kBytesPerLine * 1456, '\0');
    // Bytes left over from the last read, at the front of chunk and fewer than 45. The read below
    // therefore has room; with none it would return 0 and look like the end of the file.
    size_t filled = 0;
    for (;;) {
        ssize_t n = ::read(source.get(), chunk.data() + filled, chunk.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            PDException::raise(PDFileException,
                               PDFormat("%@ %@: read error.", kClassName, operation));
        filled += static_cast<size_t>(n);
        bool atEnd = n == 0;
        // A read need not end on a line boundary. If it brings 100 bytes, 90 go out as two lines
        // and 10 wait for the next read; at the end the rest goes out as one short line.
        size_t usable = atEnd ? filled : filled - filled % kBytesPerLine;
        const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
        for (size_t offset = 0; offset < usable; offset += kBytesPerLine)
            appendDataLine(text, bytes + offset, std::min(kBytesPerLine, usable - offset));
        std::memmove(chunk.data(), chunk.data() + usable, filled - usable);
        filled -= usable;
        if (atEnd)
            break;
        if (text.size() >= kWriteBufferSize) {
            if (PDFileDescriptor::writeFully(out.get(), text) != 0)
                writeError();
            text.clear();
        }
    }
    text += "`\nend\n";
    // close() is checked as well, because some file systems report a failed write only then.
    if (PDFileDescriptor::writeFully(out.get(), text) != 0 || ::close(out.release()) != 0)
        writeError();
}

PDUUCoder::DecodeResult PDUUCoder::uudecodeWithEnumerator(const LineEnumerator& lines,
                                                          const std::string& destinationPath,
                                                          std::string* filename)
{
    const char* operation = "uudecodeWithEnumerator";
    struct stat destination {};
    PD_ASSERT(!destinationPath.empty() && ::stat(destinationPath.c_str(), &destination) == 0 &&
              S_ISDIR(destination.st_mode));
    PD_REQUIRE(lines);

    PDFileDescriptor::Descriptor out;
    std::string path;
    auto create = [&](const DecodeResult& begun) {
        // Checked before anything is created. The slash counts too: a directory path of 200
        // characters allows a name of 54.
        if (destinationPath.size() + 1 + begun.filename.size() > kMaxPathLength)
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("%@ %@: path too long: %@/%s", kClassName, operation,
                                        destinationPath, begun.filename));
        path = destinationPath + "/" + begun.filename;
        if (filename)
            *filename = begun.filename;
        // O_NOFOLLOW: a planted link at the name must not redirect the write.
        out = PDFileDescriptor::Descriptor(::open(path.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                                  0600));
        auto createError = [&](const char* reason) {
            PDException::raise(PDFileException, PDFormat("%@ %@: %s: %s", kClassName, operation,
                                                          path, reason));
        };
        struct stat created {};
        if (out.get() < 0 || ::fstat(out.get(), &created) != 0)
            createError(std::strerror(errno));
        // O_NONBLOCK keeps the open from hanging on a pipe that already has this name; this check
        // then turns it away.
        if (!S_ISREG(created.st_mode))
            createError("not a regular file");
        // open() applies its mode only to a new file and after the umask, so the mode is set here
        // for new and existing files alike. Writing still works with mode 0, as the descriptor is
        // already open.
        if (::fchmod(out.get(), begun.mode) != 0)
            createError(std::strerror(errno));
    };
    auto writeError = [&] {
        PDException::raise(PDFileException, PDFormat("%@ %@: write error.", kClassName, operation));
    };
    auto flush = [&](std::string& buffer, bool last) {
        if (PDFileDescriptor::writeFully(out.get(), buffer) != 0 || (last && ::close(out.release()) != 0))
            writeError();
        buffer.clear();
    };

    std::string buffer;
    // A line adds at most 63 bytes to a buffer that is still below 64 KB, so this reserve is not
    // outgrown before the flush.
    buffer.reserve(kWriteBufferSize + kBytesPerLine * 2);
    DecodeResult result = decodeLines(lines, operation, buffer, create, flush);
    result.path = path;
    return result;
}

PDUUCoder::DecodeResult PDUUCoder::uudecodeToString(const LineEnumerator& lines, std::string& data,
                                                    std::string* filename)
{
    const char* operation = "uudecodeToString";
    PD_REQUIRE(lines);
    // decodeLines only appends, so old contents must go first.
    data.clear();
    auto named = [&](const DecodeResult& begun) {
        if (begun.filename.size() > kMaxNameLength)
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("%@ %@: name too long: %s", kClassName, operation, begun.filename));
        if (filename)
            *filename = begun.filename;
    };
    return decodeLines(lines, operation, data, named, nullptr);
}

PDUUCoder::LineEnumerator PDUUCoder::linesOfString(std::string_view text)
{
    // The position lives inside the returned function, so calling the same one again goes on after
    // the last line taken. "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line.
    return [text, pos = size_t(0)](std::string_view& line) mutable {
        if (pos >= text.size())
            return false;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        line = withoutCR(text.substr(pos, end - pos));
        pos = end + 1;
        return true;
    };
}
