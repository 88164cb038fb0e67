#include "foundation/PDFile.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t kStreamBufferSize = 64 * 1024;
constexpr std::size_t kCopyBlockSize = 8192;
constexpr std::size_t kInitialLineBuffer = 255;

// The system's text for an error number; a short read with no error is the end of file.
std::string errorText(int error)
{
    return error ? std::strerror(error) : "Unexpected end of file";
}

template <typename... Args>
[[noreturn]] void raiseFileError(std::string_view format, const Args&... args)
{
    PDException::raise(PDFileException, PDFormat(format, args...));
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::pair<const PDFile*, std::weak_ptr<PDFile>>> files;
};

Registry& registry()
{
    static Registry* shared = new Registry;
    return *shared;
}

// Puts a file's bytes on disk before it is renamed, so the new name never shows an empty
// or partial file after a crash. A file that cannot be made durable is not moved.
void synchronizeContents(const std::string& from, const std::string& to)
{
    int fd;
    do {
        fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        raiseFileError("Unable to move %@ to %@: %s", from, to, errorText(errno));
    PDFileDescriptor::Descriptor file(fd);
    if (::fsync(fd) != 0)
        raiseFileError("Unable to move %@ to %@: %s", from, to, errorText(errno));
}

} // namespace

// ---- PDFile -------------------------------------------------------------------------

std::shared_ptr<PDFile> PDFile::fileWithPath(const std::string& path)
{
    auto file = std::make_shared<PDFile>(path);
    registerFile(file);
    return file;
}

std::shared_ptr<PDFile> PDFile::fileWithFile(const PDFile& file)
{
    return file.copy();
}

PDFile::PDFile(const std::string& path) : PDFile(path, Access::Read) {}

PDFile::PDFile(const std::string& path, Access access) : path_(path)
{
    if (path.empty())
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("%@ %@: Invalid argument",
                                    access == Access::Read ? "PDFile" : "PDMutableFile",
                                    "initWithPath"));
    open(access);
}

PDFile::PDFile(std::FILE* file, bool closeOnDealloc, std::string path)
    : path_(std::move(path)), file_(file), closeOnDealloc_(closeOnDealloc)
{
    if (!file)
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("%@ %@: Invalid argument", "PDFile", "initWithUnixFile"));
}

void PDFile::open(Access access)
{
    int fd = access == Access::Read ? ::open(path_.c_str(), O_RDONLY | O_CLOEXEC)
                                    : ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        raiseFileError("Unable to open file %@: %s", path_, errorText(errno));
    struct stat st;
    int statResult = ::fstat(fd, &st);
    if (statResult != 0 || S_ISDIR(st.st_mode)) {
        int error = statResult != 0 ? errno : EISDIR;
        ::close(fd);
        raiseFileError("Unable to open file %@: %s", path_, errorText(error));
    }
    file_ = ::fdopen(fd, access == Access::Read ? "rb" : "r+b");
    if (!file_) {
        int error = errno;
        ::close(fd);
        raiseFileError("Unable to open file %@: %s", path_, errorText(error));
    }
    streamBuffer_ = std::make_unique<char[]>(kStreamBufferSize);
    installBuffer();
    // Positioning once makes the stream keep its offset, so currentPosition() needs no
    // system call afterwards.
    ::fseeko(file_, 0, SEEK_SET);
    if (access == Access::ReadWrite)
        path_ = PDFileDescriptor::resolvedPath(path_);
}

void PDFile::installBuffer()
{
    if (streamBuffer_ && file_)
        ::setvbuf(file_, streamBuffer_.get(), _IOFBF, kStreamBufferSize);
}

PDFile::~PDFile()
{
    unregisterFile(this);
    if (file_ && closeOnDealloc_)
        ::fclose(file_);
}

std::FILE* PDFile::stream(const char* operation) const
{
    if (!file_)
        raiseFileError("%@ %@: file %@ is no longer open", className(), operation, path_);
    return file_;
}

void PDFile::beginReading()
{
    std::FILE* f = stream("read");
    if (lastOperation_ == Operation::Write && ::fseeko(f, 0, SEEK_CUR) != 0)
        raiseFileError("Unable to set current position of file %@: %s", path_, errorText(errno));
    // The end-of-file mark is sticky; clear it so that bytes appended meanwhile are seen.
    ::clearerr(f);
    lastOperation_ = Operation::Read;
}

void PDFile::beginWriting()
{
    std::FILE* f = stream("write");
    if (lastOperation_ == Operation::Read && ::fseeko(f, 0, SEEK_CUR) != 0)
        raiseFileError("Unable to set current position of file %@: %s", path_, errorText(errno));
    lastOperation_ = Operation::Write;
}

namespace {

// A new File on path with its own stream, at the position stream has now.
template <typename File>
std::shared_ptr<File> reopenedAtPosition(const std::string& path, std::FILE* stream)
{
    off_t position = stream ? ::ftello(stream) : 0;
    auto file = File::fileWithPath(path);
    if (position > 0)
        file->setCurrentPosition(static_cast<std::uint64_t>(position));
    return file;
}

} // namespace

std::shared_ptr<PDFile> PDFile::copy() const
{
    return reopenedAtPosition<PDFile>(path_, file_);
}

std::shared_ptr<PDMutableFile> PDFile::mutableCopy() const
{
    return reopenedAtPosition<PDMutableFile>(path_, file_);
}

PDFileEnumerator PDFile::objectEnumerator()
{
    return PDFileEnumerator(*this);
}

bool PDFile::getNextString(char** buffer, std::size_t* arraySize, std::size_t* length)
{
    if (!buffer || !arraySize || !length)
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("-[%@ %@]: addresses to arguments must not be NULL",
                                    className(), "getNextString"));
    if (!*buffer || *arraySize == 0)
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("-[%@ %@]: arguments must not be zero or NULL", className(),
                                    "getNextString"));
    beginReading();
    ssize_t n = ::getdelim(buffer, arraySize, '\n', file_);
    if (n < 0) {
        *length = 0;
        if (::ferror(file_))
            raiseFileError("Unable to read from file %@: %s", path_, errorText(errno));
        return false;
    }
    *length = static_cast<std::size_t>(n);
    return true;
}

std::optional<std::string> PDFile::nextString()
{
    PDFileEnumerator lines(*this);
    std::size_t length = 0;
    const char* line = lines.nextStringWithLength(&length);
    if (!line)
        return std::nullopt;
    return std::string(line, length);
}

std::size_t PDFile::readBytes(char* buffer, std::size_t count)
{
    beginReading();
    std::size_t got = ::fread(buffer, 1, count, file_);
    if (got < count && ::ferror(file_))
        raiseFileError("Unable to read (%u) bytes from file %@: %s", count, path_,
                       errorText(errno));
    return got;
}

std::string PDFile::dataWithRange(std::uint64_t offset, std::uint64_t length)
{
    std::uint64_t fileSize = size();
    if (length > fileSize || offset > fileSize - length)
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: range position (%u) lies beyond end of file (%u)",
                                    className(), "dataWithRange", offset + length, fileSize));
    setCurrentPosition(offset);
    std::string data(static_cast<std::size_t>(length), '\0');
    errno = 0;
    std::size_t got = length ? readBytes(data.data(), data.size()) : 0;
    if (got != data.size())
        raiseFileError("Unable to read (%u) bytes from file %@: %s", length, path_,
                       errorText(errno));
    return data;
}

std::string PDFile::stringWithRange(std::uint64_t offset, std::uint64_t length)
{
    return dataWithRange(offset, length);
}

std::string PDFile::dataValue()
{
    return dataWithRange(0, size());
}

std::string PDFile::stringValue()
{
    return dataValue();
}

std::uint64_t PDFile::streamPosition(const char* operation)
{
    off_t position = ::ftello(stream(operation));
    if (position < 0)
        raiseFileError("Unable to determine current position of file %@: %s", path_,
                       errorText(errno));
    return static_cast<std::uint64_t>(position);
}

std::uint64_t PDFile::currentPosition()
{
    return streamPosition("currentPosition");
}

void PDFile::setCurrentPosition(std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(INT64_MAX))
        raiseFileError("Unable to set current position of file %@: %s", path_,
                       errorText(EINVAL));
    setCurrentPosition(static_cast<std::int64_t>(offset), 0);
}

void PDFile::setCurrentPosition(std::int64_t offset, int origin)
{
    int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (::fseeko(stream("setCurrentPosition"), static_cast<off_t>(offset), whence) != 0)
        raiseFileError("Unable to set current position of file %@: %s", path_, errorText(errno));
    lastOperation_ = Operation::None;
}

std::uint64_t PDFile::size()
{
    std::FILE* f = stream("size");
    if (lastOperation_ == Operation::Write && ::fflush(f) != 0)
        raiseFileError("Unable to flush file %@: %s", path_, errorText(errno));
    // The status call leaves the stream and its buffer alone; streams without a
    // descriptor or a regular file are measured by seeking to the end and back.
    struct stat st;
    int fd = ::fileno(f);
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t position = streamPosition("size");
    setCurrentPosition(0, 2);
    std::uint64_t end = streamPosition("size");
    setCurrentPosition(position);
    return end;
}

bool PDFile::isAtEnd()
{
    return currentPosition() >= size();
}

std::unique_ptr<PDDirectoryEnumerator> PDFile::enumeratorWithDirectory(const std::string& path)
{
    if (path.empty())
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("%@ %@: Invalid argument", "PDFile", "enumeratorWithDirectory"));
    return std::make_unique<PDDirectoryEnumerator>(path);
}

std::unique_ptr<PDDirectoryEnumerator> PDFile::fileNameEnumeratorWithDirectory(const std::string& path)
{
    if (path.empty())
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("%@ %@: Invalid argument", "PDFile",
                                    "fileNameEnumeratorWithDirectory"));
    return std::make_unique<PDFileNameDirectoryEnumerator>(path);
}

std::unique_ptr<PDDirectoryEnumerator> PDFile::directoryEnumeratorWithDirectory(const std::string& path)
{
    if (path.empty())
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("%@ %@: Invalid argument", "PDFile",
                                    "directoryEnumeratorWithDirectory"));
    return std::make_unique<PDDirectoryDirectoryEnumerator>(path);
}

void PDFile::registerFile(const std::shared_ptr<PDFile>& file)
{
    if (!file || file->path().empty())
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.files[file->path()] = {file.get(), file};
}

void PDFile::unregisterFile(const PDFile* file)
{
    if (!file)
        return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.files.find(file->path());
    if (it != r.files.end() && it->second.first == file)
        r.files.erase(it);
}

std::shared_ptr<PDFile> PDFile::cachedFileForPath(const std::string& path)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.files.find(path);
    return it == r.files.end() ? nullptr : it->second.second.lock();
}

// ---- PDMutableFile --------------------------------------------------------------------

std::shared_ptr<PDMutableFile> PDMutableFile::fileWithPath(const std::string& path)
{
    auto file = std::make_shared<PDMutableFile>(path);
    registerFile(file);
    return file;
}

std::shared_ptr<PDMutableFile> PDMutableFile::fileWithFile(const PDFile& file)
{
    return file.mutableCopy();
}

PDMutableFile::PDMutableFile(const std::string& path) : PDFile(path, Access::ReadWrite) {}

PDMutableFile::PDMutableFile(std::FILE* file, bool closeOnDealloc, std::string path)
    : PDFile(file, closeOnDealloc, std::move(path))
{
}

void PDMutableFile::writeString(std::string_view string)
{
    writeData(string);
}

void PDMutableFile::writeData(std::string_view data)
{
    beginWriting();
    if (data.empty())
        return;
    if (::fwrite(data.data(), 1, data.size(), file_) != data.size())
        raiseFileError("Unable to write to file %@: %s", path_, errorText(errno));
}

void PDMutableFile::flush()
{
    if (::fflush(stream("flush")) != 0)
        raiseFileError("Unable to flush file %@: %s", path_, errorText(errno));
}

void PDMutableFile::synchronizeFile()
{
    flush();
    int fd = ::fileno(file_);
    if (fd >= 0 && ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        raiseFileError("Unable to synchronize file %@: %s", path_, errorText(errno));
}

void PDMutableFile::truncateFileAtOffset(std::uint64_t size)
{
    flush();
    std::uint64_t position = currentPosition();
    if (::ftruncate(::fileno(file_), static_cast<off_t>(size)) != 0)
        raiseFileError("Unable to truncate file %@: %s", path_, errorText(errno));
    // Drop whatever the stream had buffered of the old contents.
    setCurrentPosition(position);
}

void PDMutableFile::writeBytesFromFile(PDFile& source, std::uint64_t offset, std::uint64_t length)
{
    std::uint64_t sourceSize = source.size();
    if (length > sourceSize || offset > sourceSize - length)
        PDException::raise(NSRangeException,
                           PDFormat("Postion (%u) in file %@ lies beyond end of file (%u)",
                                    offset + length, source.path(), sourceSize));
    // Copying within one stream moves its single position back and forth.
    const bool sameStream = &source == this;
    std::uint64_t target = sameStream ? currentPosition() : 0;
    std::uint64_t from = offset;
    source.setCurrentPosition(offset);
    char block[kCopyBlockSize];
    for (std::uint64_t remaining = length; remaining > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, sizeof block));
        if (sameStream)
            setCurrentPosition(from);
        errno = 0;
        if (source.readBytes(block, n) != n)
            raiseFileError("Unable to read (%u) bytes from file %@: %s", n, source.path(),
                           errorText(errno));
        if (sameStream)
            setCurrentPosition(target);
        beginWriting();
        if (::fwrite(block, 1, n, file_) != n)
            raiseFileError("Unable to write (%u) bytes to file %@: %s", n, path_, errorText(errno));
        remaining -= n;
        from += n;
        target += n;
    }
}

void PDMutableFile::replaceBytesInRange(std::uint64_t offset, std::uint64_t length,
                                        std::string_view string)
{
    std::uint64_t fileSize = size();
    if (length > fileSize || offset > fileSize - length)
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: range position (%u) lies beyond end of file (%u)",
                                    className(), "replaceBytesInRange", offset + length, fileSize));
    std::uint64_t position = currentPosition();
    if (string.size() == length) {
        setCurrentPosition(offset);
        writeData(string);
        flush();
        setCurrentPosition(position);
        return;
    }

    flush();
    const std::string failure =
        PDFormat("%@ %@: unable to write to file: %@", className(), "replaceBytesInRange", path_);
    const int fd = ::fileno(file_);
    using PDFileDescriptor::Piece;
    const std::vector<Piece> pieces{Piece::range(0, offset), Piece::text(std::string(string)),
                                    Piece::range(offset + length, fileSize - offset - length)};
    try {
        PDFileDescriptor::detail::Replacement replacement(path_, fd);
        try {
            replacement.write(fd, path_, pieces);
            replacement.commit(path_);
        } catch (const PDException& e) {
            if (!replacement.renamed)
                throw;
            // The new file is in place; only its directory could not be synchronized.
            PD_LOG_ERROR(PDFoundationClassification, e.reason());
        }
    } catch (const PDException& e) {
        PDException::raise(NSInternalInconsistencyException, failure + " (" + e.reason() + ")");
    }

    std::FILE* reopened = ::freopen(path_.c_str(), "r+be", file_);
    if (!reopened) {
        int error = errno;
        file_ = nullptr;
        raiseFileError("Unable to reattach to file %@: %s", path_, errorText(error));
    }
    file_ = reopened;
    installBuffer();
    forgetDirection();
    setCurrentPosition(position);
}

// ---- PDFileEnumerator -----------------------------------------------------------------

PDFileEnumerator::PDFileEnumerator(PDFile& file)
    : file_(&file), keepAlive_(file.weak_from_this().lock())
{
    lineBuffer_ = static_cast<char*>(std::malloc(kInitialLineBuffer));
    if (!lineBuffer_)
        throw std::bad_alloc();
    bufferLength_ = kInitialLineBuffer;
}

PDFileEnumerator::PDFileEnumerator(PDFileEnumerator&& other) noexcept
    : file_(other.file_), keepAlive_(std::move(other.keepAlive_)), lineBuffer_(other.lineBuffer_),
      bufferLength_(other.bufferLength_)
{
    other.lineBuffer_ = nullptr;
    other.bufferLength_ = 0;
}

PDFileEnumerator::~PDFileEnumerator()
{
    std::free(lineBuffer_);
}

const char* PDFileEnumerator::nextStringWithLength(std::size_t* length)
{
    std::size_t n = 0;
    bool found = lineBuffer_ && file_->getNextString(&lineBuffer_, &bufferLength_, &n);
    if (length)
        *length = n;
    return found ? lineBuffer_ : nullptr;
}

const char* PDFileEnumerator::nextString()
{
    return nextStringWithLength(nullptr);
}

std::optional<std::string> PDFileEnumerator::nextObject()
{
    std::size_t length = 0;
    const char* line = nextStringWithLength(&length);
    if (!line)
        return std::nullopt;
    return std::string(line, length);
}

// ---- Directory enumerators ------------------------------------------------------------

PDDirectoryEnumerator::PDDirectoryEnumerator(const std::string& path) : path_(path)
{
    directory_ = ::opendir(path.c_str());
    if (!directory_)
        raiseFileError("Unable to enumerate directory %@: %s", path_, errorText(errno));
}

PDDirectoryEnumerator::~PDDirectoryEnumerator()
{
    if (directory_)
        ::closedir(directory_);
}

std::optional<std::string> PDDirectoryEnumerator::nextObject()
{
    while (directory_) {
        errno = 0;
        struct dirent* entry = ::readdir(directory_);
        if (!entry) {
            int error = errno;
            ::closedir(directory_);
            directory_ = nullptr;
            if (error)
                raiseFileError("Unable to enumerate directory %@: %s", path_, errorText(error));
            break;
        }
        std::string name = entry->d_name;
        // Answering these would make a walk over the tree never end.
        if (name == "." || name == "..")
            continue;
        if (wants(name))
            return name;
    }
    return std::nullopt;
}

bool PDDirectoryEnumerator::wants(const std::string&)
{
    return true;
}

std::optional<bool> PDDirectoryEnumerator::isDirectory(const std::string& name) const
{
    std::string full = PDFormat("%@/%@", path_, name);
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) {
        // Another program removed it between the listing and the look.
        if (errno == ENOENT)
            return std::nullopt;
        raiseFileError("Unable to stat file %@: %s", full, errorText(errno));
    }
    return S_ISDIR(st.st_mode);
}

bool PDFileNameDirectoryEnumerator::wants(const std::string& name)
{
    std::optional<bool> directory = isDirectory(name);
    return directory && !*directory;
}

bool PDDirectoryDirectoryEnumerator::wants(const std::string& name)
{
    std::optional<bool> directory = isDirectory(name);
    return directory && *directory;
}

// ---- Free functions -------------------------------------------------------------------

void PDSynchronizeDirectory(const std::string& directory)
{
    PDFileDescriptor::synchronizeDirectory(directory);
}

void PDSynchronizeDirectoryOfFile(const std::string& path)
{
    PDFileDescriptor::synchronizeDirectoryOf(path);
}

void PDMoveFile(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty())
        PDException::raise(NSInvalidArgumentException, "Invalid arguments to PDMoveFile");
    synchronizeContents(from, to);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        if (errno != EXDEV)
            raiseFileError("Unable to move %@ to %@: %s", from, to, errorText(errno));
        PDCopyFile(from, to);
        if (::unlink(from.c_str()) != 0)
            raiseFileError("Unable to unlink original file %@: %s", from, errorText(errno));
    }
    // The move has happened; a directory that cannot be synchronized is only logged.
    try {
        PDSynchronizeDirectoryOfFile(to);
        if (PDFileDescriptor::directoryOf(to) != PDFileDescriptor::directoryOf(from))
            PDSynchronizeDirectoryOfFile(from);
    } catch (const PDException& e) {
        PD_LOG_ERROR(PDFoundationClassification, e.reason());
    }
}

void PDCopyFile(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty())
        PDException::raise(NSInvalidArgumentException, "Invalid arguments to PDCopyFile");
    PDFile source(from);
    struct stat st;
    if (::fstat(::fileno(source.unixFile()), &st) != 0)
        raiseFileError("Unable to stat file %@: %s", from, errorText(errno));
    PDMutableFile destination(to);
    struct stat target;
    if (::fstat(::fileno(destination.unixFile()), &target) != 0)
        raiseFileError("Unable to stat file %@: %s", to, errorText(errno));
    // The same file under another name (or a link to it) would be emptied by the truncation.
    if (target.st_dev == st.st_dev && target.st_ino == st.st_ino)
        raiseFileError("Unable to copy %@ to %@: they are the same file", from, to);
    // A longer file already at the destination must not leave its tail behind.
    destination.truncateFileAtOffset(0);
    if (::fchmod(::fileno(destination.unixFile()), st.st_mode & 07777) != 0)
        raiseFileError("Unable to set permissions of file %@: %s", to, errorText(errno));
    destination.writeBytesFromFile(source, 0, source.size());
    destination.synchronizeFile();
}

void PDCreateAuxiliaryFile(const std::string& path)
{
    if (path.empty())
        PDException::raise(NSInvalidArgumentException, "Invalid argument to PDCreateAuxiliaryFile");
    PDMoveFile(path, path + "~");
}
