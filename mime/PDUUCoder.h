// The classic uuencode text form, written from a file and read back into one or into memory.
//
// "begin <octal mode> <name>", data lines of a length character and up to 45 bytes in
// groups of three written as four characters (6-bit value v as v + 32, 0 as "`"), a "`"
// line and "end". Decoding is lenient where it can be: short lines are padded with zero
// bits, stray characters are read for their low six bits and counted as damage, CRs at
// line ends are dropped. The decoded file never gets execute or group/other write bits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class PDUUCoder {
public:
    // Gives the next line (without its line feed) and true, or false at the end. The
    // view stays valid until the next call.
    using LineEnumerator = std::function<bool(std::string_view& line)>;

    // The permission bits a decoded file may get from its "begin" line.
    static constexpr unsigned kDecodedModeMask = 0644;
    // The mode written when the source has no permission bits.
    static constexpr unsigned kDefaultMode = 0644;
    static constexpr size_t kBytesPerLine = 45;

    struct DecodeResult {
        std::string filename;     // the name the file was created under
        std::string path;         // destination directory + "/" + filename
        unsigned mode = 0;        // the mode given to the file, after masking
        size_t bytesWritten = 0;
        size_t damagedLines = 0;  // lines too short or holding characters outside the form
        bool sawEnd = false;      // whether the "end" line was there
    };

    static PDUUCoder& defaultCoder();

    // Writes the encoded text of sourcePath, named filename on its begin line, to
    // destinationPath. Raises PDFileException when the source is no regular file or on
    // an I/O failure, NSInvalidArgumentException for a name holding a line break.
    void uuencodeWithPath(const std::string& sourcePath, const std::string& filename,
                          const std::string& destinationPath);

    // Decodes the first encoded file in lines into the existing directory
    // destinationPath, under the last path component of the begin line's name, and
    // gives that name back through filename. Raises NSInternalInconsistencyException for
    // a missing destination, no begin line, an unusable name, a path over 255 characters
    // or lines that end before the data does ("short file"; what was decoded is kept);
    // PDFileException when the file cannot be created or written. A missing "end" line
    // is logged.
    DecodeResult uudecodeWithEnumerator(const LineEnumerator& lines,
                                        const std::string& destinationPath,
                                        std::string* filename = nullptr);

    // Decodes the first encoded file in lines into data, in memory, and gives the last
    // path component of the begin line's name back through filename; result.path stays
    // empty. Raises NSInternalInconsistencyException as uudecodeWithEnumerator does, with
    // a name over 255 characters in place of a path over 255; after a "short file" data
    // holds what was decoded. A missing "end" line is logged.
    DecodeResult uudecodeToString(const LineEnumerator& lines, std::string& data,
                                  std::string* filename = nullptr);

    // The encoded text of data, in memory.
    static std::string uuencodeData(std::string_view data, std::string_view filename,
                                    unsigned mode);
    // Lines of text split at line feeds, a CR before each dropped; text must outlive it.
    static LineEnumerator linesOfString(std::string_view text);
};
