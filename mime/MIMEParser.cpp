#include "mime/MIMEParser.h"

#include "foundation/PDStringExtensions.h"
#include "mime/MIME.h"
#include "model/HeaderStringExtensions.h"

#include <cctype>

namespace {

bool isEmptyLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

std::string_view trimmed(std::string_view text)
{
    size_t start = 0, end = text.size();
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
    size_t caseless = 0;
    while (caseless < needle.size() && !(needle[caseless] >= 'a' && needle[caseless] <= 'z'))
        ++caseless;
    std::string_view start = needle.substr(0, caseless);
    for (size_t at = text.find(start, from); at != std::string_view::npos; at = text.find(start, at + 1)) {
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

// Where a delimiter line ends when "--boundary" ends at position: after its line feed,
// or npos when the line goes on with something else (a longer boundary).
size_t delimiterLineEnd(std::string_view body, size_t position, bool* closing)
{
    *closing = false;
    if (body.compare(position, 2, "--") == 0) {
        *closing = true;
        size_t lf = body.find('\n', position);
        return lf == std::string_view::npos ? body.size() : lf + 1;
    }
    size_t i = position;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r'))
        ++i;
    if (i == body.size())
        return i;
    return body[i] == '\n' ? i + 1 : std::string_view::npos;
}

bool endsWithSemicolon(std::string_view field)
{
    std::string_view value = trimmed(field);
    return !value.empty() && value.back() == ';';
}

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

void descend(std::string_view bytes, MIMEPart& part, int depth, size_t& budget, const MIMEParserSettings& settings)
{
    if (depth >= settings.maximumDepth)
        return;
    std::string type = part.contentType();
    if (type.rfind("multipart/", 0) == 0) {
        std::string boundary = boundaryOf(part);
        if (boundary.empty())
            return;
        MIMEParserSettings limited = settings;
        limited.maximumParts = budget;
        MIMEParser::splitMultipart(bytes, part.bodyOffset, part.bodyLength, boundary, part, limited);
        budget -= std::min(budget, part.children.size());
        for (auto& child : part.children)
            descend(bytes, child, depth + 1, budget, settings);
    } else if (type == "message/rfc822") {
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

std::optional<std::string> MIMEPart::field(std::string_view name) const
{
    for (const auto& line : fields) {
        size_t key = HeaderStringExtensions::keyLength(line);
        if (key == 0 || key - 1 != name.size() ||
            !PDString::hasPrefixIgnoringCase(std::string_view(line).substr(0, name.size()), name))
            continue;
        std::string value;
        for (char c : std::string_view(line).substr(key)) {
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

MIMEPart MIMEParser::parsePart(std::string_view bytes, size_t offset, size_t length,
                               const MIMEParserSettings& settings)
{
    MIMEPart part;
    part.headerOffset = offset;
    std::string_view text = bytes.substr(offset, length);
    size_t at = 0;
    bool lastSkipped = false;
    bool ended = false;
    while (at < text.size()) {
        size_t newline = text.find('\n', at);
        size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(at, end - at);
        if (isEmptyLine(line)) {
            at = end;
            ended = true;
            break;
        }
        if (end > settings.maximumHeaderSize) {
            part.headerTruncated = true;
            break;
        }
        if (HeaderStringExtensions::keyLength(line) > 0) {
            part.fields.emplace_back(line);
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
        at = 0;
        ended = false;
    }
    (void)ended;
    part.headerLength = at;
    part.bodyOffset = offset + at;
    part.bodyLength = length - at;
    return part;
}

bool MIMEParser::splitMultipart(std::string_view bytes, size_t offset, size_t length, std::string_view boundary,
                                MIMEPart& part, const MIMEParserSettings& settings)
{
    std::string_view body = bytes.substr(offset, length);
    part.boundary = std::string(boundary);
    part.children.clear();
    std::string delimiter = "--" + PDString::lowercaseString(std::string(boundary));

    // The first delimiter: at the start of a line, with nothing but blanks after it.
    size_t position = std::string_view::npos;
    size_t first = std::string_view::npos;
    bool closing = false;
    for (size_t found = findNoCase(body, delimiter, 0); found != std::string_view::npos;
         found = findNoCase(body, delimiter, found + 1)) {
        if (found > 0 && body[found - 1] != '\n')
            continue;
        size_t lineEnd = delimiterLineEnd(body, found + delimiter.size(), &closing);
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
    part.preambleLength = first;

    auto addPart = [&](size_t start, size_t end) {
        if (part.children.size() >= settings.maximumParts) {
            part.partsDropped = true;
            return false;
        }
        size_t stop = end > start ? end : start;
        if (stop > start && body[stop - 1] == '\r')
            --stop;
        part.children.push_back(parsePart(bytes, offset + start, stop - start, settings));
        return true;
    };

    std::string next = "\n" + delimiter;
    size_t searchFrom = position > 0 ? position - 1 : 0;
    while (!closing) {
        size_t found = findNoCase(body, next, searchFrom);
        size_t lineEnd = std::string_view::npos;
        while (found != std::string_view::npos) {
            lineEnd = delimiterLineEnd(body, found + next.size(), &closing);
            if (lineEnd != std::string_view::npos)
                break;
            found = findNoCase(body, next, found + 1);
        }
        if (found == std::string_view::npos) {
            // No closing delimiter: what follows the last one is the last part.
            if (position < body.size() && !trimmed(body.substr(position)).empty())
                addPart(position, body.size());
            position = body.size();
            break;
        }
        if (!addPart(position, found))
            break;
        position = lineEnd;
        searchFrom = position > 0 ? position - 1 : 0;
    }
    part.closed = closing;
    part.epilogueOffset = offset + position;
    part.epilogueLength = closing ? body.size() - position : 0;
    return true;
}

size_t MIMEParser::innerMessageStart(std::string_view bytes, size_t offset, size_t length)
{
    std::string_view body = bytes.substr(offset, length);
    size_t start = body.find_first_not_of("\r\n");
    return offset + (start == std::string_view::npos ? body.size() : start);
}

MIMEPart MIMEParser::parseMessage(std::string_view bytes, const MIMEParserSettings& settings)
{
    MIMEPart root = parsePart(bytes, 0, bytes.size(), settings);
    size_t budget = settings.maximumParts;
    descend(bytes, root, 0, budget, settings);
    return root;
}

MIMEPartBody::MIMEPartBody(std::shared_ptr<const std::string> buffer, size_t offset, size_t length)
    : buffer_(std::move(buffer)), offset_(offset), length_(length)
{
}

std::optional<std::string_view> MIMEPartBody::view() const
{
    if (replaced_ || !buffer_)
        return std::nullopt;
    return std::string_view(*buffer_).substr(offset_, length_);
}

std::optional<std::string> MIMEPartBody::dataValue()
{
    if (replaced_)
        return replaced_;
    if (!buffer_)
        return std::nullopt;
    return buffer_->substr(offset_, length_);
}

void MIMEPartBody::setDataValue(const std::string& data)
{
    replaced_ = data;
}
