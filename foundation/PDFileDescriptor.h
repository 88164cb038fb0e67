// Byte-exact file access with the POSIX calls, for the lazy bodies, the mailboxes and
// every file written in one piece: ranged reads, whole writes, directory synchronization,
// and replacing a file in one step.
//
// A replacement is written to a new file beside the old one (same permission bits), made
// durable with fsync, renamed over the old path and followed by an fsync of the directory,
// so at every moment the path holds either the whole old file or the whole new one. Where
// the kernel allows, the new file is unnamed (O_TMPFILE) until it is complete, so a process
// killed while writing it leaves nothing behind; it is handed to the disk step by step while
// it is written, so the closing fsync waits for little.
// Every failure raises PDException "PDFileException" naming the path and the system error,
// except writeFully, which answers the error number for callers with their own reporting.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace PDFileDescriptor {

// An open descriptor, closed when the object goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();
    // close() with its result checked; raises on failure (data may not have been written).
    void close(const std::string& path);

private:
    int fd_ = -1;
};

[[noreturn]] void raiseError(const std::string& what, const std::string& path, int error);

Descriptor openFile(const std::string& path, int flags, mode_t mode = 0600);
// Exactly length bytes at offset; a short file raises.
void readExactly(int fd, uint64_t offset, char* into, size_t length, const std::string& path);
std::string readRange(const std::string& path, uint64_t offset, uint64_t length);
// Appends everything from the descriptor's position to the end of the file, retrying EINTR.
// 0 at the end, else the errno of the failing read (errno is left so too).
int readToEnd(int fd, std::string& into);
// Writes everything at the descriptor's position, retrying short writes and EINTR.
// 0 when all was written, else the errno of the failing write (errno is left so too).
int writeFully(int fd, const char* data, size_t length);
inline int writeFully(int fd, std::string_view data)
{
    return writeFully(fd, data.data(), data.size());
}
// The same, raising on failure.
void writeAll(int fd, const char* data, size_t length, const std::string& path);
inline void writeAll(int fd, const std::string& data, const std::string& path)
{
    writeAll(fd, data.data(), data.size(), path);
}
// Copies [offset, offset + length) of one file to the position of another. A range beyond
// the end of the source raises.
void copyRange(int from, uint64_t offset, uint64_t length, int to, const std::string& fromPath,
               const std::string& toPath);
void synchronize(int fd, const std::string& path);
// The directory part of path: "." for a bare name, "/" for a name at the root.
std::string directoryOf(const std::string& path);
// fsync of a directory, after creating, renaming or removing a file there. File systems
// that refuse fsync on directories (EINVAL, EROFS) are not an error.
void synchronizeDirectory(const std::string& directory);
// The same for the directory that holds path.
void synchronizeDirectoryOf(const std::string& path);

// Closes fd on a worker of its own (PDThread::startWorker, so quitting joins it). Closing the
// last descriptor of a file that was replaced frees its blocks, which for a large mailbox
// takes a noticeable time nobody has to wait for. Closed at once when no thread can start.
void closeInBackground(Descriptor fd);

// "path-1", "path-2", ...: the first free name, created empty with O_EXCL.
Descriptor createUniqueBeside(const std::string& path, std::string* createdPath, mode_t mode);

// One piece of a replacement: a range of the source file, or literal bytes.
struct Piece {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string bytes;
    bool literal = false;

    static Piece range(uint64_t offset, uint64_t length) { return {offset, length, {}, false}; }
    static Piece text(std::string bytes) { return {0, 0, std::move(bytes), true}; }
};

// Writes the pieces (ranges read from source, open on path) to a new file beside path and
// renames it over path as described above. check, when given, runs after the new file is
// complete and before the rename; it may raise to abandon the replacement.
template <typename Check>
void replaceFile(const std::string& path, int source, const std::vector<Piece>& pieces,
                 Check check);
void replaceFile(const std::string& path, int source, const std::vector<Piece>& pieces);

namespace detail {
// A replacement starts as an unnamed file (O_TMPFILE) when the kernel allows; tests turn
// this off to run the named-file way that other kernels and file systems leave us with.
inline std::atomic<bool> useUnnamedTemporary{true};

struct Replacement {
    // Empty while the new file is unnamed; its "path-N" name once it has one.
    std::string tempPath;
    Descriptor temp;
    bool renamed = false;
    explicit Replacement(const std::string& path, int source);
    ~Replacement();
    void write(int source, const std::string& path, const std::vector<Piece>& pieces);
    void commit(const std::string& path);

private:
    std::string unnamedLabel_;
    const std::string& name() const { return tempPath.empty() ? unnamedLabel_ : tempPath; }
};
} // namespace detail

// path with symbolic links resolved; path itself when that fails.
std::string resolvedPath(const std::string& path);

template <typename Check>
void replaceFile(const std::string& given, int source, const std::vector<Piece>& pieces,
                 Check check)
{
    std::string path = resolvedPath(given);
    detail::Replacement replacement(path, source);
    replacement.write(source, path, pieces);
    check();
    replacement.commit(path);
}

} // namespace PDFileDescriptor
