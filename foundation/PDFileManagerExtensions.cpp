#include "foundation/PDFileManagerExtensions.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDSystem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace {

bool somethingAt(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

namespace PDFileManager {

bool createDirectoryWithPath(const std::string& path)
{
    if (path.empty())
        PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, "path", __FILE__,
                                                    __LINE__);
    std::string standard = PDSystem::standardizePath(path);
    std::size_t pos = standard[0] == '/' ? 1 : 0;
    while (true) {
        std::size_t slash = standard.find('/', pos);
        std::string prefix = standard.substr(0, slash);
        if (::mkdir(prefix.c_str(), 0755) != 0) {
            int error = errno;
            struct stat st;
            if (error != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                if (error == EEXIST)
                    error = ENOTDIR;
                std::fprintf(stderr, "%s\n",
                             PDFormat("Error creating %@: %s (%d)", prefix, std::strerror(error),
                                      error)
                                 .c_str());
                return false;
            }
        }
        if (slash == std::string::npos)
            return true;
        pos = slash + 1;
    }
}

std::string uniquePathWithPath(const std::string& path)
{
    if (!somethingAt(path))
        return path;
    std::size_t slash = path.rfind('/');
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    // A dot that begins the name (".lock") or lies in a directory name is no extension.
    bool hasExtension = dot != std::string::npos && dot > nameStart;
    std::string stem = hasExtension ? path.substr(0, dot) : path;
    std::string extension = hasExtension ? path.substr(dot) : std::string();
    for (unsigned counter = 1;; ++counter) {
        std::string candidate = PDFormat("%@-%u", stem, counter) + extension;
        if (!somethingAt(candidate))
            return candidate;
    }
}

std::string resourceDirectory()
{
    try {
        return PDSystem::applicationSupportDirectory();
    } catch (const PDException& e) {
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("There was a problem creating the application resource "
                                    "directory: %@.  Please check permissions on your home "
                                    "account.",
                                    e.reason()));
    }
}

std::string stringForBytes(std::uint64_t bytes)
{
    constexpr double kilo = 1024.0, mega = 1048576.0, giga = 1073741824.0;
    auto text = [](const char* format, auto value) {
        return PDFormat(PDLocalizedString(format, ""), value);
    };
    double b = static_cast<double>(bytes);
    if (bytes <= 102399ULL)
        return text("%.1fKB", b / kilo);
    if (bytes <= 1048575ULL)
        return text("%.3fMB", b / mega);
    if (bytes <= 10485759ULL)
        return text("%.2fMB", b / mega);
    if (bytes <= 104857599ULL)
        return text("%.1fMB", b / mega);
    if (bytes <= 1073741823ULL)
        return text("%dMB", bytes / 1048576ULL);
    if (bytes <= 10737418239ULL)
        return text("%.2fGB", b / giga);
    if (bytes <= 107374182399ULL)
        return text("%.1fGB", b / giga);
    return text("%dGB", bytes / 1073741824ULL);
}

} // namespace PDFileManager
