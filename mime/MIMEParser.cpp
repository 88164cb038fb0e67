/*
 * Parses a message into a tree of MIMEPart objects that record where headers and bodies lie, as
 * offsets into the same source bytes, without copying the bodies. parseMessage reads the outer
 * header with parsePart, then descend opens multiparts through splitMultipart and enclosed
 * messages through innerMessageStart and parsePart. Scanner does the boundary search over a
 * MIMEBytes source, which may be memory or a file read in pieces. Nesting depth and the total
 * number of parts are limited by the settings. MIMEPartBody fetches the bytes of a body later,
 * when asked.
 */
#include "mime/MIMEParser.h"

#include "foundation/PDStringExtensions.h"
#include "mime/MIME.h"
#include "model/HeaderStringExtensions.h"

#include "foundation/PDFileDescriptor.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool isEmptyLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

std::string_view trimmed(std::string_view text)
{
    size_t start = 0, end = text.size();
    // The cast matters: isspace is undefined for negative values, which bytes above 127 can be
    // where char is signed.
    while (start < end && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1])))
        --end;
    return text.substr(start, end - start);
}

// Where needle (in lower case, beginning with "--" or "\n--") occurs in text at or after
// from, in any letter case. The text is searched as it stands, for the caseless start of
// the needle, so no lowered copy of it is made.
size_t findNoCase(std::string_view text, std::string_view needle, size_t from)
{
    // Counts the leading characters that have no letter case. For "\n--=_abc" these are the five
    // in "\n--=_"; they are found by an exact search, and only "abc" is compared letter by letter.
    size_t caseless = 0;
    while (caseless < needle.size() && !(needle[caseless] >= 'a' && needle[caseless] <= 'z'))
        ++caseless;
    std::string_view start = needle.substr(0, caseless);
    for (size_t at = text.find(start, from); at != std::string_view::npos; at = text.find(start, at + 1)) {
        // Later hits leave even less text, so the search can stop here.
        if (text.size() - at < needle.size())
            return std::string_view::npos;
        size_t k = caseless;
        while (k < needle.size() && PDString::lowercaseCharacter(text[at + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return at;
    }
    return std::string_view::npos;
}

// Reads the bytes up to end through a window: memory is looked at where it lies, other
// bytes are read a piece at a time.
class Scanner {
public:
    // A piece of at least one byte guarantees that each read can advance.
    Scanner(const MIMEBytes& bytes, size_t end, size_t piece = 1 << 20)
        : bytes_(bytes), end_(end), piece_(std::max<size_t>(piece, 1))
    {
        if (auto memory = bytes.memory())
            memory_ = *memory;
    }
    size_t end() const { return end_; }

    // At least n bytes from position (fewer at the end), more when they are at hand.
    std::string_view at(size_t position, size_t n)
    {
        if (position >= end_)
            return {};
        if (memory_)
            return memory_->substr(position, end_ - position);
        // Refills when the position lies before the window or the wanted bytes reach past it. With
        // 1000 to 1999 loaded, asking for 20 bytes at 1990 reads anew from 1990. A refill reuses
        // buffer_, so views returned earlier must not be used after another call.
        if (position < windowStart_ || position + std::min(n, end_ - position) > windowStart_ + window_.size()) {
            windowStart_ = position;
            window_ = bytes_.read(position, std::min(std::max(n, piece_), end_ - position), buffer_);
        }
        return window_.substr(position - windowStart_);
    }
    // Gives NUL at or past the end, so callers can compare without a bounds check.
    char byteAt(size_t position)
    {
        std::string_view view = at(position, 1);
        return view.empty() ? '\0' : view[0];
    }

    // Where needle (lower case, see findNoCase) next occurs at or after from; npos if not.
    size_t find(std::string_view needle, size_t from)
    {
        while (from < end_) {
            std::string_view view = at(from, piece_ + needle.size());
            if (view.size() < needle.size())
                return std::string_view::npos;
            size_t found = findNoCase(view, needle, 0);
            if (found != std::string_view::npos)
                return from + found;
            if (from + view.size() >= end_)
                return std::string_view::npos;
            // Steps back by one less than the needle's length, so a match across two windows is
            // not missed. With 1000 bytes in view and a needle of 10, the search resumes 991
            // further on.
            from += view.size() - needle.size() + 1;
        }
        return std::string_view::npos;
    }

    // Where a delimiter line ends when "--boundary" ends at position: after its line
    // feed, or npos when the line goes on with something else (a longer boundary).
    size_t delimiterLineEnd(size_t position, bool* closing)
    {
        *closing = false;
        std::string_view view = at(position, 2);
        // Two hyphens after the boundary mark the closing delimiter. The remainder of its line is
        // ignored, and a missing line feed puts its end at the end of the range.
        if (view.substr(0, 2) == "--") {
            *closing = true;
            size_t lf = find("\n", position);
            return lf == std::string_view::npos ? end_ : lf + 1;
        }
        size_t i = position;
        for (;;) {
            view = at(i, 256);
            // A delimiter that ends the input without a line feed still counts.
            if (view.empty())
                return end_;
            size_t k = 0;
            while (k < view.size() && (view[k] == ' ' || view[k] == '\t' || view[k] == '\r'))
                ++k;
            i += k;
            // For the boundary "abc", the line "--abcd" stops at "d" and is refused, while
            // trailing blanks and a carriage return are accepted.
            if (k < view.size())
                return view[k] == '\n' ? i + 1 : std::string_view::npos;
        }
    }

    // Whether [from, end) holds nothing but white space.
    bool blankFrom(size_t from)
    {
        while (from < end_) {
            std::string_view view = at(from, piece_);
            if (!trimmed(view).empty())
                return false;
            from += view.size();
        }
        return true;
    }

private:
    // A reference only: the source must outlive the scanner.
    const MIMEBytes& bytes_;
    size_t end_;
    size_t piece_;
    // Set when the source is in memory; the window members below are then unused.
    std::optional<std::string_view> memory_;
    std::string buffer_;
    std::string_view window_;
    size_t windowStart_ = 0;
};

bool endsWithSemicolon(std::string_view field)
{
    std::string_view value = trimmed(field);
    return !value.empty() && value.back() == ';';
}

// Gives an empty string when the type, its parameters or the boundary is absent, and descend then
// leaves the part undivided.
std::string boundaryOf(const MIMEPart& part)
{
    auto type = part.field("Content-Type");
    if (!type)
        return {};
    auto parameters = MIME::parametersWithString(*type);
    if (!parameters)
        return {};
    auto it = parameters->find("boundary");
    return it == parameters->end() ? std::string() : it->second;
}

// Opens part and, recursively, what it contains. The budget is passed by reference, so all
// branches of the tree draw on the same remaining count.
void descend(const MIMEBytes& bytes, MIMEPart& part, int depth, size_t& budget, const MIMEParserSettings& settings)
{
    // At the depth limit the part stays in the tree but is not opened.
    if (depth >= settings.maximumDepth)
        return;
    std::string type = part.contentType();
    if (type.rfind("multipart/", 0) == 0) {
        std::string boundary = boundaryOf(part);
        if (boundary.empty())
            return;
        MIMEParserSettings limited = settings;
        // A single split may create no more parts than the whole message has left. With 10 left
        // and 4 children made, 6 remain for everything that follows.
        limited.maximumParts = budget;
        MIMEParser::splitMultipart(bytes, part.bodyOffset, part.bodyLength, boundary, part, limited);
        budget -= std::min(budget, part.children.size());
        for (auto& child : part.children)
            descend(bytes, child, depth + 1, budget, settings);
    } else if (type == "message/rfc822") {
        // The enclosed message counts as one part; without budget it is only marked as dropped.
        if (budget == 0) {
            part.partsDropped = true;
            return;
        }
        --budget;
        size_t start = MIMEParser::innerMessageStart(bytes, part.bodyOffset, part.bodyLength);
        part.children.push_back(
            MIMEParser::parsePart(bytes, start, part.bodyOffset + part.bodyLength - start, settings));
        descend(bytes, part.children.back(), depth + 1, budget, settings);
    }
}

} // namespace

// Returns the first field of that name, given without its colon and in any letter case, unfolded
// and trimmed.
std::optional<std::string> MIMEPart::field(std::string_view name) const
{
    for (const auto& line : fields) {
        size_t key = HeaderStringExtensions::keyLength(line);
        // The lengths must agree before the prefix test, or a longer field name beginning with the
        // same letters would match.
        if (key == 0 || key - 1 != name.size() ||
            !PDString::hasPrefixIgnoringCase(std::string_view(line).substr(0, name.size()), name))
            continue;
        std::string value;
        for (char c : std::string_view(line).substr(key)) {
            // Only the line breaks go; the indent of a continuation line stays and separates the
            // joined text.
            if (c != '\r' && c != '\n')
                value += c;
        }
        return std::string(trimmed(value));
    }
    return std::nullopt;
}

std::string MIMEPart::contentType() const
{
    auto type = field("Content-Type");
    return type ? MIME::contentTypeAndSubtypeWithString(*type) : std::string();
}

// Reads one header and takes everything after it as the body. The loop's positions are relative to
// offset, while those stored in the part are absolute, and headerLength plus bodyLength always
// equals length.
MIMEPart MIMEParser::parsePart(const MIMEBytes& bytes, size_t offset, size_t length,
                               const MIMEParserSettings& settings)
{
    MIMEPart part;
    part.headerOffset = offset;
    // The header is read in growing pieces: most are short, none is read past its limit.
    std::string buffer;
    size_t wanted = std::min<size_t>(length, 16384);
    std::string_view text = bytes.read(offset, wanted, buffer);
    size_t at = 0;
    bool lastSkipped = false;
    for (;;) {
        size_t newline = text.find('\n', at);
        if (newline == std::string_view::npos && text.size() < length && at <= settings.maximumHeaderSize) {
            // The line goes on past what was read: read more, from the start again.
            size_t before = text.size();
            // At least doubles the amount, from 16384 to 32768 and so on. The line start in at
            // stays valid because text begins at offset again.
            wanted = std::min(length, std::max(wanted * 2, at + 16384));
            text = bytes.read(offset, wanted, buffer);
            // If the source gave nothing more, the loop goes on with what it has instead of asking
            // forever.
            if (text.size() > before)
                continue;
        }
        if (at >= text.size())
            break;
        size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(at, end - at);
        if (isEmptyLine(line)) {
            // The empty line counts as header, so the body starts right after it.
            at = end;
            break;
        }
        // The line that crosses the limit is not kept as a field. Since at is not advanced, the
        // body begins with that line.
        if (end > settings.maximumHeaderSize) {
            part.headerTruncated = true;
            break;
        }
        if (HeaderStringExtensions::keyLength(line) > 0) {
            part.fields.emplace_back(line);
            // lastSkipped ties continuation lines to the line before them: after a skipped line
            // they are skipped as well and not added to an earlier, unrelated field.
            lastSkipped = false;
        } else if (!part.fields.empty() && !lastSkipped && HeaderStringExtensions::isContinuationLine(line)) {
            part.fields.back().append(line);
        } else if (!part.fields.empty() && !lastSkipped && endsWithSemicolon(part.fields.back())) {
            // A parameter list broken without its indent ("Content-Type: x;" then
            // "name=..."): folded back onto its field.
            part.fields.back() += ' ';
            part.fields.back().append(line);
            part.joinedLines.push_back(offset + at);
        } else {
            part.skippedLines.push_back(offset + at);
            lastSkipped = true;
        }
        at = end;
    }
    // Lines before the empty line but not one field among them: no header, all body.
    if (part.fields.empty() && !part.skippedLines.empty()) {
        part.skippedLines.clear();
        part.joinedLines.clear();
        part.headerTruncated = false;
        // Moving back to the start makes the body cover the whole range.
        at = 0;
    }
    part.headerLength = at;
    part.bodyOffset = offset + at;
    part.bodyLength = length - at;
    return part;
}

// Fills part with its children, preamble and epilogue. Returns false, with no children and
// delimited unset, when no delimiter line is found.
bool MIMEParser::splitMultipart(const MIMEBytes& bytes, size_t offset, size_t length, std::string_view boundary,
                                MIMEPart& part, const MIMEParserSettings& settings)
{
    Scanner body(bytes, offset + length, settings.readPiece);
    part.boundary = std::string(boundary);
    part.children.clear();
    // Lowered because findNoCase needs its needle in lower case.
    std::string delimiter = "--" + PDString::lowercaseString(std::string(boundary));

    // The first delimiter: at the start of a line, with nothing but blanks after it.
    size_t position = std::string_view::npos;
    size_t first = std::string_view::npos;
    bool closing = false;
    for (size_t found = body.find(delimiter, offset); found != std::string_view::npos;
         found = body.find(delimiter, found + 1)) {
        // Text that merely contains the boundary in the middle of a line is not a delimiter.
        if (found > offset && body.byteAt(found - 1) != '\n')
            continue;
        size_t lineEnd = body.delimiterLineEnd(found + delimiter.size(), &closing);
        if (lineEnd != std::string_view::npos) {
            first = found;
            position = lineEnd;
            break;
        }
    }
    if (position == std::string_view::npos) {
        part.delimited = false;
        return false;
    }
    part.delimited = true;
    part.preambleOffset = offset;
    // The preamble is whatever precedes the first delimiter, and may be empty.
    part.preambleLength = first - offset;

    auto addPart = [&](size_t start, size_t end) {
        // Returning false ends the split; the parts already added are kept.
        if (part.children.size() >= settings.maximumParts) {
            part.partsDropped = true;
            return false;
        }
        // The line break before a delimiter belongs to the delimiter, so end is at its line feed
        // and a carriage return before that is taken off too. When two delimiter lines touch, end
        // falls one before start and the part is empty.
        size_t stop = end > start ? end : start;
        if (stop > start && body.byteAt(stop - 1) == '\r')
            --stop;
        part.children.push_back(parsePart(bytes, start, stop - start, settings));
        return true;
    };

    std::string next = "\n" + delimiter;
    // Steps back onto the line feed that ended the previous delimiter line, because the needle
    // begins with one. Without this, a delimiter on the very next line would be missed.
    size_t searchFrom = position > offset ? position - 1 : offset;
    while (!closing) {
        size_t found = body.find(next, searchFrom);
        size_t lineEnd = std::string_view::npos;
        while (found != std::string_view::npos) {
            lineEnd = body.delimiterLineEnd(found + next.size(), &closing);
            if (lineEnd != std::string_view::npos)
                break;
            // The hit was the start of a longer boundary, so the search goes on within the same
            // part.
            found = body.find(next, found + 1);
        }
        if (found == std::string_view::npos) {
            // No closing delimiter: what follows the last one is the last part.
            if (position < body.end() && !body.blankFrom(position))
                addPart(position, body.end());
            position = body.end();
            break;
        }
        if (!addPart(position, found))
            break;
        position = lineEnd;
        searchFrom = position > offset ? position - 1 : offset;
    }
    part.closed = closing;
    part.epilogueOffset = position;
    // Without a closing delimiter there is no epilogue.
    part.epilogueLength = closing ? body.end() - position : 0;
    return true;
}

// Skips empty lines before an enclosed message, which parsePart would otherwise take as the end of
// its header. Returns the end of the range when nothing else is there.
size_t MIMEParser::innerMessageStart(const MIMEBytes& bytes, size_t offset, size_t length)
{
    Scanner body(bytes, offset + length);
    size_t at = offset;
    for (std::string_view view = body.at(at, 4096); !view.empty(); view = body.at(at, 4096)) {
        size_t start = view.find_first_not_of("\r\n");
        if (start != std::string_view::npos)
            return at + start;
        at += view.size();
    }
    return offset + length;
}

MIMEPart MIMEParser::parseMessage(const MIMEBytes& bytes, const MIMEParserSettings& settings)
{
    MIMEPart root = parsePart(bytes, 0, bytes.size(), settings);
    // The root itself is not counted against the limit.
    size_t budget = settings.maximumParts;
    descend(bytes, root, 0, budget, settings);
    return root;
}

MIMEPart MIMEParser::parseMessage(std::string_view bytes, const MIMEParserSettings& settings)
{
    return parseMessage(MIMEMemoryBytes::viewing(bytes), settings);
}

MIMEPart MIMEParser::parsePart(std::string_view bytes, size_t offset, size_t length,
                               const MIMEParserSettings& settings)
{
    return parsePart(MIMEMemoryBytes::viewing(bytes), offset, length, settings);
}

bool MIMEParser::splitMultipart(std::string_view bytes, size_t offset, size_t length, std::string_view boundary,
                                MIMEPart& part, const MIMEParserSettings& settings)
{
    return splitMultipart(MIMEMemoryBytes::viewing(bytes), offset, length, boundary, part, settings);
}

size_t MIMEParser::innerMessageStart(std::string_view bytes, size_t offset, size_t length)
{
    return innerMessageStart(MIMEMemoryBytes::viewing(bytes), offset, length);
}

// Returns a view of the memory itself and leaves the buffer alone. Reads past the end give an
// empty or shorter view.
std::string_view MIMEMemoryBytes::read(size_t offset, size_t length, std::string&) const
{
    return offset >= bytes_.size() ? std::string_view() : bytes_.substr(offset, length);
}

// The range starts at offset in the file, and read() counts from there. The descriptor stays open
// for the life of the object, and O_CLOEXEC keeps it from programs started meanwhile.
MIMEFileBytes::MIMEFileBytes(const std::string& path, uint64_t offset, uint64_t length)
    : path_(path), offset_(offset), length_(static_cast<size_t>(length))
{
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        PDFileDescriptor::raiseError("Unable to open", path, errno);
}

MIMEFileBytes::~MIMEFileBytes()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The returned view lies in the caller's buffer and lasts only until that buffer changes. It is
// shorter than asked at the end of the range.
std::string_view MIMEFileBytes::read(size_t offset, size_t length, std::string& buffer) const
{
    if (offset >= length_)
        return {};
    length = std::min(length, length_ - offset);
    buffer.resize(length);
    size_t done = 0;
    while (done < length) {
        // pread takes an explicit position, so calls do not depend on a shared file offset. It may
        // deliver less than asked, hence the loop, and an interrupted call is repeated.
        ssize_t n = ::pread(fd_, buffer.data() + done, length - done, static_cast<off_t>(offset_ + offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            PDFileDescriptor::raiseError("Unable to read", path_, errno);
        if (n == 0)
            break; // the file is shorter than it was
        done += static_cast<size_t>(n);
    }
    // Cuts off the part of the buffer that was never filled.
    buffer.resize(done);
    return buffer;
}

// Shares ownership of the source, which thus lives at least as long as the body. Nothing is read
// here.
MIMEPartBody::MIMEPartBody(std::shared_ptr<const MIMEBytes> bytes, size_t offset, size_t length)
    : bytes_(std::move(bytes)), offset_(offset), length_(length)
{
}

// A replacement set earlier wins over the source; with neither there is no value. The source is
// read afresh on each call and not cached.
std::optional<std::string> MIMEPartBody::dataValue()
{
    if (replaced_)
        return replaced_;
    if (!bytes_)
        return std::nullopt;
    std::string buffer;
    std::string_view view = bytes_->read(offset_, length_, buffer);
    // When the bytes were read into buffer it is returned as it is; a view of memory has to be
    // copied into a string.
    if (view.data() == buffer.data())
        return buffer;
    return std::string(view);
}

// Affects only what dataValue() returns; the source bytes stay as they are.
void MIMEPartBody::setDataValue(const std::string& data)
{
    replaced_ = data;
}
