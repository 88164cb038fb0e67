// The MIME structure of a message as a tree of parts over its bytes: each part's header
// fields and the offsets and lengths of its header and body; for a multipart, its
// boundary, preamble, epilogue and children; for message/rfc822, the message inside.
// Nothing is decoded and nothing is copied but header lines; the file system is never
// touched, so the parser is tested and fuzzed on bytes alone.
//
// A part's header is every line up to its first empty line. A line there that is no
// field (and continues none) is skipped and counted; a header with no field line at all
// is no header, and the part is all body. A line that is no field right after a field
// ending in ";" is that field's parameters broken without their indent, and is folded
// back onto it. Delimiters are found as the display has always
// found them: "--boundary" at the start of a line in any letter case, with nothing but
// blanks (or the closing "--") after it.
#pragma once

#include "model/Body.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Header;

struct MIMEParserSettings {
    // Parts nested deeper than this are left unparsed: their bodies stand as they are.
    int maximumDepth = 64;
    // Parts in the whole tree; later ones are left out.
    size_t maximumParts = 100000;
    // Bytes of one part's header; the lines after that are body.
    size_t maximumHeaderSize = 1 << 20;
};

struct MIMEPart {
    // Field lines as they stand (continuation lines joined on), each ending in its line end.
    std::vector<std::string> fields;
    // Where lines that are no fields begin (offsets into the parsed bytes).
    std::vector<size_t> skippedLines;
    // Where lines folded back onto the field before them begin.
    std::vector<size_t> joinedLines;
    size_t headerOffset = 0;
    size_t headerLength = 0; // up to and including the empty line
    size_t bodyOffset = 0;
    size_t bodyLength = 0;
    bool headerTruncated = false; // longer than maximumHeaderSize

    // Multipart only.
    std::string boundary;
    size_t preambleOffset = 0, preambleLength = 0;
    size_t epilogueOffset = 0, epilogueLength = 0;
    bool closed = false;      // the closing delimiter was found
    bool delimited = false;   // at least one delimiter was found
    bool partsDropped = false; // a limit left parts out

    std::vector<MIMEPart> children;

    // The value of a field (unfolded, trimmed), by name in any case; nothing when absent.
    std::optional<std::string> field(std::string_view name) const;
    // "type/subtype" in lower case; "" without a Content-Type.
    std::string contentType() const;
};

class MIMEParser {
public:
    // A whole message: header and body, and every part below, within the limits.
    static MIMEPart parseMessage(std::string_view bytes, const MIMEParserSettings& settings = {});

    // The header of the part at [offset, offset + length) of bytes: fields, body offset.
    // Children are not looked for.
    static MIMEPart parsePart(std::string_view bytes, size_t offset, size_t length,
                              const MIMEParserSettings& settings = {});

    // The children of the multipart body at [offset, offset + length) of bytes, split at
    // boundary; part headers are read, their bodies are not looked into. part receives
    // the boundary, preamble, epilogue and the children. False when no delimiter is found.
    static bool splitMultipart(std::string_view bytes, size_t offset, size_t length, std::string_view boundary,
                               MIMEPart& part, const MIMEParserSettings& settings = {});

    // A message/rfc822 body: leading line ends are not part of the inner message.
    static size_t innerMessageStart(std::string_view bytes, size_t offset, size_t length);
};

// A part's body: a stretch of a buffer shared by all the parts of one message, so that
// splitting never copies bodies. Its bytes are copied out only when asked for.
class MIMEPartBody : public Body {
public:
    MIMEPartBody(std::shared_ptr<const std::string> buffer, size_t offset, size_t length);

    // The bytes where they lie; nothing once a new value was set.
    std::optional<std::string_view> view() const;
    const std::shared_ptr<const std::string>& buffer() const { return buffer_; }
    size_t offset() const { return offset_; }
    size_t length() const { return length_; }

    std::optional<std::string> dataValue() override;
    void setDataValue(const std::string& data) override;
    std::optional<std::string> stringValue() override { return dataValue(); }
    void setStringValue(const std::string& text) override { setDataValue(text); }
    std::optional<std::string> path() const override { return std::nullopt; }

private:
    std::shared_ptr<const std::string> buffer_;
    size_t offset_;
    size_t length_;
    std::optional<std::string> replaced_;
};
