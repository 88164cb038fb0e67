// The archive of a rich-mail document: a uuencoded, compressed tar of the document
// directory. Unpacking never writes outside the new document directory: the archive is
// decoded, decompressed (with a cap on its size) and listed in a private directory beside
// the destination, refused when it holds absolute names, ".." components, links, devices,
// set-id bits or more than the limits allow, extracted by the tar program into the private
// directory, checked again on disk, and only then moved into place under a name no file
// had. Packing runs tar and compress in a private directory of the per-user temporary
// directory.
//
// Failures raise PDException with the name NeXTmailArchive::ExceptionName and a reason that
// says what went wrong (which limit, which program and what it said).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace NeXTmailArchive {

inline constexpr const char* ExceptionName = "NeXTmailException";

struct Limits {
    std::uint64_t maximumBytes = 100ull * 1024 * 1024; // of all files unpacked
    std::size_t maximumEntries = 10000;
};

// The "NeXTmailMaximumUnpackedSize" (megabytes, default 100) and "NeXTmailMaximumEntries"
// (default 10000) settings.
Limits limitsFromDefaults();

struct Entry {
    std::string name;
    char type = '0';   // '0' file, '5' directory
    unsigned mode = 0;
    std::uint64_t size = 0;
};

// The entries of a tar archive in memory-light passes over its headers; raises when the
// file is no tar archive or an entry is refused (see above).
std::vector<Entry> listArchive(const std::string& path, const Limits& limits);

// The programs of the GnutarPath, CompressPath and UncompressPath settings.
struct Programs {
    std::string tar, compress, uncompress;
};
Programs programsFromDefaults();

// Unpacks the uuencoded body text into a new directory in destinationDirectory named
// name (or name-PID-N when that is taken); answers its path.
std::string unpack(std::string_view uuencodedText, const std::string& destinationDirectory, const std::string& name,
                   const Limits& limits, const Programs& programs);

// Packs the directory documentName inside workDirectory as archiveName (tar, then
// compress) and answers the uuencoded text of the compressed archive, named archiveName.
std::string pack(const std::string& workDirectory, const std::string& documentName, const std::string& archiveName,
                 const Programs& programs);

// A new private directory (0700) inside parent; raises when it cannot be made.
std::string makePrivateDirectory(const std::string& parent, const std::string& prefix);
// Removes a directory tree without following links; errors are ignored.
void removeTree(const std::string& path);

} // namespace NeXTmailArchive
