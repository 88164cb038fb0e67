/*
 * Reads a file or a directory tree into memory as a tree of wrappers, and ties such a tree to an
 * attachment character in the composer's text. One recursive function does the reading: it takes
 * the type and permissions from the file system, then loads a regular file's bytes or wraps a
 * directory's entries in name order. The first failure raises PDFileException, so a caller gets a
 * whole tree or none. Attachments hold their wrapper by shared pointer, and their equality rests
 * on that pointer.
 */
#include "mime/PDFileWrapper.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Reads errno, so it must be called before anything else that can change it.
[[noreturn]] void raiseFileError(const char* what, const std::string& path)
{
    PDException::raise(PDFileException,
                       PDFormat("Unable to %s %@: %s", what, path, std::strerror(errno)));
}

// Trailing slashes go first: "/a/b//" gives "b", while "/" alone gives an empty name.
std::string lastComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string readContents(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        raiseFileError("open", path);
    std::string contents;
    if (int saved = PDFileDescriptor::readToEnd(fd, contents)) {
        ::close(fd);
        // close() may have changed errno, and the message is made from it.
        errno = saved;
        raiseFileError("read", path);
    }
    ::close(fd);
    return contents;
}

PDFileWrapperPtr wrap(const std::string& path, bool followLink)
{
    struct stat info {};
    // Entries below the top use lstat, so a link to a parent directory comes out as Other and
    // cannot make the recursion endless.
    int rc = followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0)
        raiseFileError("read", path);
    auto wrapper = std::make_shared<PDFileWrapper>();
    wrapper->filename = lastComponent(path);
    // Keeps the set-id and sticky bits along with the nine access bits.
    wrapper->permissions = static_cast<unsigned>(info.st_mode) & 07777u;
    if (S_ISREG(info.st_mode)) {
        wrapper->kind = PDFileWrapper::Kind::RegularFile;
        wrapper->contents = readContents(path);
    } else if (S_ISDIR(info.st_mode)) {
        wrapper->kind = PDFileWrapper::Kind::Directory;
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            raiseFileError("open", path);
        std::vector<std::string> names;
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(std::move(name));
        }
        ::closedir(dir);
        // readdir() gives entries in no set order; sorting makes the result repeatable.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            wrapper->entries.push_back(wrap(path + "/" + name, false));
    } else {
        // Devices, pipes and sockets are not opened, so a pipe without a writer cannot block the
        // read.
        wrapper->kind = PDFileWrapper::Kind::Other;
    }
    return wrapper;
}

} // namespace

PDFileWrapperPtr PDFileWrapper::regularFile(std::string name, std::string contents,
                                            std::optional<unsigned> permissions)
{
    auto wrapper = std::make_shared<PDFileWrapper>();
    wrapper->kind = Kind::RegularFile;
    wrapper->filename = std::move(name);
    wrapper->contents = std::move(contents);
    wrapper->permissions = permissions;
    return wrapper;
}

PDFileWrapperPtr PDFileWrapper::directory(std::string name, std::vector<PDFileWrapperPtr> entries,
                                          std::optional<unsigned> permissions)
{
    auto wrapper = std::make_shared<PDFileWrapper>();
    wrapper->kind = Kind::Directory;
    wrapper->filename = std::move(name);
    wrapper->entries = std::move(entries);
    wrapper->permissions = permissions;
    return wrapper;
}

PDFileWrapperPtr PDFileWrapper::fileWrapperWithPath(const std::string& path)
{
    return wrap(path, true);
}

std::string PDFileWrapper::description() const
{
    const char* kindName = kind == Kind::Directory     ? "directory"
                           : kind == Kind::RegularFile ? "file"
                                                       : "special file";
    return PDFormat("%s: %@", kindName, filename.empty() ? preferredFilename : filename);
}

// The base class is built before wrapper_ takes the pointer, so its arguments can still read
// wrapper. A null wrapper gives an empty name and the file icon.
PDFileAttachment::PDFileAttachment(PDFileWrapperPtr wrapper)
    : PDTextAttachment(wrapper ? (wrapper->filename.empty() ? wrapper->preferredFilename
                                                            : wrapper->filename)
                               : std::string(),
                       wrapper && wrapper->kind == PDFileWrapper::Kind::Directory
                           ? IconKind::Folder
                           : IconKind::File),
      wrapper_(std::move(wrapper))
{
}

std::shared_ptr<PDFileAttachment> PDFileAttachment::attachmentWithPath(const std::string& path)
{
    return std::make_shared<PDFileAttachment>(PDFileWrapper::fileWrapperWithPath(path));
}

bool PDFileAttachment::isEqual(const PDTextAttachment& other) const
{
    if (!PDTextAttachment::isEqual(other))
        return false;
    // Compares identity, not contents: reading the same path twice gives two attachments that are
    // not equal.
    return wrapper_ == static_cast<const PDFileAttachment&>(other).wrapper_;
}
