// Directory creation with parents, unique file names, the per-user resource directory and
// byte counts as short text.
#pragma once

#include <cstdint>
#include <string>

namespace PDFileManager {

// Creates the directory and every missing parent (mode 0755 for new ones). A part that
// exists already as a directory is not an error; any other failure is written to the
// console as "Error creating %@: %s (%d)" and answers false. An empty path raises
// NSInternalInconsistencyException.
bool createDirectoryWithPath(const std::string& path);

// path itself when nothing is there, else the first free "name-N.ext" beside it
// (mbox -> mbox-1, box.txt -> box-1.txt). A dangling symbolic link counts as taken.
std::string uniquePathWithPath(const std::string& path);

// The program's per-user resource directory (hosts file, aliases), created on first use.
// When it cannot be created, raises NSInternalInconsistencyException.
std::string resourceDirectory();

// 2048 -> "2.0KB", 150000 -> "0.143MB", 3 GiB -> "3.00GB".
std::string stringForBytes(std::uint64_t bytes);

} // namespace PDFileManager
