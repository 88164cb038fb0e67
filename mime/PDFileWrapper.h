// A file or directory attached to outgoing text, read into memory when it is attached, and
// the text attachment that carries it in the composer's rich text.
#pragma once

#include "foundation/PDRichText.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

struct PDFileWrapper;
using PDFileWrapperPtr = std::shared_ptr<PDFileWrapper>;

struct PDFileWrapper {
    enum class Kind { RegularFile, Directory, Other };

    Kind kind = Kind::RegularFile;
    std::string filename;          // the name it is sent under; may be empty
    std::string preferredFilename; // used when filename is empty
    std::optional<unsigned> permissions; // POSIX permission bits, when known
    std::string contents;                // a regular file's bytes
    std::vector<PDFileWrapperPtr> entries; // a directory's entries, sorted by name

    static PDFileWrapperPtr regularFile(std::string name, std::string contents,
                                        std::optional<unsigned> permissions = std::nullopt);
    static PDFileWrapperPtr directory(std::string name, std::vector<PDFileWrapperPtr> entries,
                                      std::optional<unsigned> permissions = std::nullopt);

    // Reads path (following a symbolic link there) and, for a directory, everything below it
    // (where links are not followed and come out as Other). Raises PDFileException when the
    // path or a file below it cannot be read.
    static PDFileWrapperPtr fileWrapperWithPath(const std::string& path);

    // "file: name" for messages.
    std::string description() const;
};

// An attachment character that stands for a file.
class PDFileAttachment : public PDTextAttachment {
public:
    explicit PDFileAttachment(PDFileWrapperPtr wrapper);
    static std::shared_ptr<PDFileAttachment> attachmentWithPath(const std::string& path);

    const PDFileWrapperPtr& fileWrapper() const { return wrapper_; }
    bool isEqual(const PDTextAttachment& other) const override;

private:
    PDFileWrapperPtr wrapper_;
};
