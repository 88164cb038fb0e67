// The MIME structure of a message as a tree of parts over its bytes: each part's header
// fields and the offsets and lengths of its header and body; for a multipart, its
// boundary, preamble, epilogue and children; for message/rfc822, the message inside.
// Nothing is decoded and nothing is copied but header lines. The bytes are a MIMEBytes:
// memory, or a stretch of a file read in pieces, so a message of any size is parsed in
// bounded memory; the parser itself is tested and fuzzed on bytes in memory.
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
#include <cstdint>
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
    // Bytes read at a time from bytes that are not in memory.
    size_t readPiece = 1 << 20;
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

    bool operator==(const MIMEPart&) const = default;

    // The value of a field (unfolded, trimmed), by name in any case; nothing when absent.
    std::optional<std::string> field(std::string_view name) const;
    // "type/subtype" in lower case; "" without a Content-Type.
    std::string contentType() const;
};

// The bytes a tree is parsed over.
class MIMEBytes {
public:
    virtual ~MIMEBytes() = default;
    virtual size_t size() const = 0;
    // Up to length bytes at offset (fewer at the end), held in memory or read into buffer.
    // A file that cannot be read raises PDFileException.
    virtual std::string_view read(size_t offset, size_t length, std::string& buffer) const = 0;
    // All of them, when they are in memory.
    virtual std::optional<std::string_view> memory() const { return std::nullopt; }
};

class MIMEMemoryBytes : public MIMEBytes {
public:
    explicit MIMEMemoryBytes(std::string bytes) : owned_(std::move(bytes)), bytes_(owned_) {}
    // bytes_ may point into owned_: never copied.
    MIMEMemoryBytes(const MIMEMemoryBytes&) = delete;
    MIMEMemoryBytes& operator=(const MIMEMemoryBytes&) = delete;
    // Bytes that outlive this object.
    static MIMEMemoryBytes viewing(std::string_view bytes) { return MIMEMemoryBytes(bytes, 0); }
    size_t size() const override { return bytes_.size(); }
    std::string_view read(size_t offset, size_t length, std::string&) const override;
    std::optional<std::string_view> memory() const override { return bytes_; }

private:
    MIMEMemoryBytes(std::string_view bytes, int) : bytes_(bytes) {}
    std::string owned_;
    std::string_view bytes_;
};

// [offset, offset + length) of a file, read with pread on a descriptor of its own.
class MIMEFileBytes : public MIMEBytes {
public:
    // Raises PDFileException when the file cannot be opened.
    MIMEFileBytes(const std::string& path, uint64_t offset, uint64_t length);
    ~MIMEFileBytes() override;
    MIMEFileBytes(const MIMEFileBytes&) = delete;
    MIMEFileBytes& operator=(const MIMEFileBytes&) = delete;
    size_t size() const override { return length_; }
    std::string_view read(size_t offset, size_t length, std::string& buffer) const override;

private:
    std::string path_;
    int fd_ = -1;
    uint64_t offset_;
    size_t length_;
};

class MIMEParser {
public:
    // The same as the operations below, over any bytes.
    static MIMEPart parseMessage(const MIMEBytes& bytes, const MIMEParserSettings& settings = {});
    static MIMEPart parsePart(const MIMEBytes& bytes, size_t offset, size_t length,
                              const MIMEParserSettings& settings = {});
    static bool splitMultipart(const MIMEBytes& bytes, size_t offset, size_t length, std::string_view boundary,
                               MIMEPart& part, const MIMEParserSettings& settings = {});
    static size_t innerMessageStart(const MIMEBytes& bytes, size_t offset, size_t length);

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

// A part's body: a stretch of the bytes shared by all the parts of one message, so that
// splitting never copies bodies. Its bytes are read out only when asked for.
class MIMEPartBody : public Body {
public:
    MIMEPartBody(std::shared_ptr<const MIMEBytes> bytes, size_t offset, size_t length);

    // Whether it still stands for its stretch (no new value was set).
    bool isOriginal() const { return !replaced_; }
    const std::shared_ptr<const MIMEBytes>& bytes() const { return bytes_; }
    size_t offset() const { return offset_; }
    size_t length() const { return length_; }

    std::optional<std::string> dataValue() override;
    void setDataValue(const std::string& data) override;
    std::optional<std::string> stringValue() override { return dataValue(); }
    void setStringValue(const std::string& text) override { setDataValue(text); }
    std::optional<std::string> path() const override { return std::nullopt; }

private:
    std::shared_ptr<const MIMEBytes> bytes_;
    size_t offset_;
    size_t length_;
    std::optional<std::string> replaced_;
};
