#include "foundation/PDFileDescriptor.h"

#include "foundation/PDException.h"
#include "foundation/PDThread.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace PDFileDescriptor {

namespace {

constexpr size_t kCopyBlock = 1 << 20;
// The new file is handed to the disk in steps of this size while it is written.
constexpr uint64_t kWritebackStep = 8 << 20;

// Starts writing the new file to the disk step by step while it grows, so the closing
// fsync finds little left to do.
class Writeback {
public:
    Writeback(int fd, const std::string& name) : fd_(fd), name_(name) {}

    void wrote(uint64_t length)
    {
        written_ += length;
        while (active_ && written_ - started_ >= kWritebackStep) {
            start(started_, kWritebackStep);
            started_ += kWritebackStep;
        }
    }

private:
    void start(uint64_t offset, uint64_t length)
    {
        if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE) == 0)
            return;
        if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE || errno == EOPNOTSUPP) {
            active_ = false; // the fsync at the end does it all
            return;
        }
        // The disk refused the new file already; it cannot become durable.
        raiseError("Unable to synchronize", name_, errno);
    }

    int fd_;
    const std::string& name_;
    uint64_t written_ = 0;
    uint64_t started_ = 0;
    bool active_ = true;
};

// "/proc/self/fd/N", through which an unnamed file is given a name.
std::string procPathOf(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// An unnamed file in path's directory, or none when the kernel or file system refuses one
// or it could not be named later; the caller then makes a named file.
Descriptor openUnnamedBeside(const std::string& path)
{
    if (!detail::useUnnamedTemporary)
        return {};
    int fd;
    do {
        fd = ::open(directoryOf(path).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return {};
    Descriptor file(fd);
    struct stat st {};
    if (::stat(procPathOf(fd).c_str(), &st) != 0)
        return {};
    return file;
}

// The first free name of "path-1", "path-2", ...: make answers 0 when it took the name,
// EEXIST when the name is in use, another errno on failure.
template <typename Make>
std::string firstFreeNameBeside(const std::string& path, const char* what, Make make)
{
    for (unsigned counter = 1;; ++counter) {
        std::string candidate = path + "-" + std::to_string(counter);
        int error;
        do {
            error = make(candidate);
        } while (error == EINTR);
        if (error == 0)
            return candidate;
        if (error != EEXIST)
            raiseError(what, candidate, error);
    }
}

} // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

int Descriptor::release()
{
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Descriptor::reset()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Descriptor::close(const std::string& path)
{
    if (fd_ < 0)
        return;
    int fd = release();
    if (::close(fd) != 0 && errno != EINTR)
        raiseError("Unable to close", path, errno);
}

std::string directoryOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

void raiseError(const std::string& what, const std::string& path, int error)
{
    PDException::raise(PDFileException, what + " " + path + ": " + std::strerror(error));
}

Descriptor openFile(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        raiseError("Unable to open", path, errno);
    return Descriptor(fd);
}

void readExactly(int fd, uint64_t offset, char* into, size_t length, const std::string& path)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            raiseError("Unable to read", path, errno);
        }
        if (n == 0)
            PDException::raise(PDFileException, "Unexpected end of file " + path);
        done += static_cast<size_t>(n);
    }
}

std::string readRange(const std::string& path, uint64_t offset, uint64_t length)
{
    Descriptor fd = openFile(path, O_RDONLY);
    std::string result(static_cast<size_t>(length), '\0');
    readExactly(fd.get(), offset, result.data(), result.size(), path);
    return result;
}

int readToEnd(int fd, std::string& into)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        into.append(buffer, static_cast<size_t>(n));
    }
}

int writeFully(int fd, const char* data, size_t length)
{
    while (length > 0) {
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return 0;
}

void writeAll(int fd, const char* data, size_t length, const std::string& path)
{
    if (int error = writeFully(fd, data, length))
        raiseError("Unable to write", path, error);
}

void copyRange(int from, uint64_t offset, uint64_t length, int to, const std::string& fromPath,
               const std::string& toPath)
{
    std::unique_ptr<char[]> block(new char[kCopyBlock]);
    while (length > 0) {
        size_t chunk = length < kCopyBlock ? static_cast<size_t>(length) : kCopyBlock;
        readExactly(from, offset, block.get(), chunk, fromPath);
        writeAll(to, block.get(), chunk, toPath);
        offset += chunk;
        length -= chunk;
    }
}

void synchronize(int fd, const std::string& path)
{
    if (::fsync(fd) != 0)
        raiseError("Unable to synchronize", path, errno);
}

void closeInBackground(Descriptor fd)
{
    if (!fd)
        return;
    int raw = fd.release();
    // A worker the process owns: quitting waits for the close before the locks go.
    try {
        PDThread::startWorker("closeInBackground:", "<PDFileDescriptor>",
                              [raw](std::stop_token) { ::close(raw); });
    } catch (const std::system_error&) {
        ::close(raw);
    }
}

void synchronizeDirectory(const std::string& directory)
{
    Descriptor fd = openFile(directory, O_RDONLY | O_DIRECTORY);
    // Some file systems refuse fsync on directories; the rename is still in place.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        raiseError("Unable to synchronize directory", directory, errno);
}

void synchronizeDirectoryOf(const std::string& path)
{
    synchronizeDirectory(directoryOf(path));
}

Descriptor createUniqueBeside(const std::string& path, std::string* createdPath, mode_t mode)
{
    Descriptor created;
    std::string name = firstFreeNameBeside(path, "Unable to create", [&](const std::string& candidate) {
        int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0)
            return errno;
        created = Descriptor(fd);
        return 0;
    });
    if (createdPath)
        *createdPath = name;
    return created;
}

namespace detail {

Replacement::Replacement(const std::string& path, int source)
{
    struct stat st {};
    bool known = source >= 0 ? ::fstat(source, &st) == 0 : ::stat(path.c_str(), &st) == 0;
    temp = openUnnamedBeside(path);
    if (temp)
        unnamedLabel_ = "the new file for " + path;
    else
        temp = createUniqueBeside(path, &tempPath, 0600);
    if (known) {
        // Same owner when we may, and the mailbox's own permission bits in any case.
        if (::fchown(temp.get(), st.st_uid, st.st_gid) != 0) {
            // Not permitted for another owner; the bits below still apply.
        }
        if (::fchmod(temp.get(), st.st_mode & 07777) != 0) {
            // No destructor runs for an object whose constructor raises.
            int error = errno;
            temp.reset();
            if (!tempPath.empty())
                ::unlink(tempPath.c_str());
            raiseError("Unable to set permissions of", name(), error);
        }
    }
}

Replacement::~Replacement()
{
    temp.reset();
    if (!renamed && !tempPath.empty())
        ::unlink(tempPath.c_str());
}

void Replacement::write(int source, const std::string& path, const std::vector<Piece>& pieces)
{
    // Literal pieces are gathered with the ranges around them into large writes.
    Writeback writeback(temp.get(), name());
    std::string pending;
    auto flushPending = [&] {
        writeAll(temp.get(), pending, name());
        writeback.wrote(pending.size());
        pending.clear();
    };
    for (const Piece& piece : pieces) {
        if (piece.literal) {
            pending += piece.bytes;
            if (pending.size() >= kCopyBlock)
                flushPending();
        } else if (piece.length > 0) {
            flushPending();
            for (uint64_t done = 0; done < piece.length;) {
                uint64_t step = std::min(piece.length - done, kWritebackStep);
                copyRange(source, piece.offset + done, step, temp.get(), path, name());
                writeback.wrote(step);
                done += step;
            }
        }
    }
    flushPending();
    synchronize(temp.get(), name());
}

void Replacement::commit(const std::string& path)
{
    if (tempPath.empty()) {
        // Complete and durable: only now does the new file get a name beside path.
        const std::string from = procPathOf(temp.get());
        tempPath = firstFreeNameBeside(path, "Unable to create", [&](const std::string& candidate) {
            return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0
                       ? 0
                       : errno;
        });
    }
    temp.close(tempPath);
    if (::rename(tempPath.c_str(), path.c_str()) != 0)
        raiseError("Unable to move new mailbox " + tempPath + " to", path, errno);
    renamed = true;
    synchronizeDirectoryOf(path);
}

} // namespace detail

std::string resolvedPath(const std::string& path)
{
    // A mailbox reached through a symbolic link is replaced where it really lives.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;
    std::string result(real);
    std::free(real);
    return result;
}

void replaceFile(const std::string& path, int source, const std::vector<Piece>& pieces)
{
    replaceFile(path, source, pieces, [] {});
}

} // namespace PDFileDescriptor
