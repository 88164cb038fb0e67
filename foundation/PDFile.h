// Buffered files over C streams: positioning, ranged reads, a line reader, and for
// PDMutableFile writing, range copies and splicing. Every system failure raises a
// PDException named "PDFileException" whose reason names the path and the system's error
// text; bad ranges raise "NSRangeException", bad arguments "NSInvalidArgumentException".
//
// Files opened by path read through a 64 KiB stream buffer, so the line reader hands out
// lines without a system call per line; currentPosition() after a line is the exact byte
// offset just past it. Positions and sizes are 64-bit.
//
// A file object is not thread-safe; give each thread its own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>

class PDMutableFile;
class PDFileEnumerator;
class PDDirectoryEnumerator;

class PDFile : public std::enable_shared_from_this<PDFile> {
public:
    // Opens for reading bytes unchanged and registers the file under its path. An empty
    // path raises NSInvalidArgumentException; a failed open raises PDFileException.
    static std::shared_ptr<PDFile> fileWithPath(const std::string& path);
    // A new file object with its own stream on the same path, at the same position.
    static std::shared_ptr<PDFile> fileWithFile(const PDFile& file);

    explicit PDFile(const std::string& path);
    // Wraps a stream opened elsewhere (initWithUnixFile:closeOnDealloc:); path is only
    // used in error texts and by copy().
    PDFile(std::FILE* file, bool closeOnDealloc, std::string path = {});
    PDFile(const PDFile&) = delete;
    PDFile& operator=(const PDFile&) = delete;
    virtual ~PDFile();

    const std::string& path() const { return path_; }
    std::FILE* unixFile() const { return file_; }
    virtual const char* className() const { return "PDFile"; }

    std::shared_ptr<PDFile> copy() const;
    std::shared_ptr<PDMutableFile> mutableCopy() const;

    // Lines from the current position. The enumerator keeps the file alive when the file
    // is held by a shared_ptr; otherwise the caller keeps it alive.
    PDFileEnumerator objectEnumerator();

    // Reads the next line, keeping its line feed; a last line without one comes back as
    // it is. *buffer must come from malloc (it is grown with realloc, *arraySize follows).
    // False at the end of the file.
    bool getNextString(char** buffer, std::size_t* arraySize, std::size_t* length);
    std::optional<std::string> nextString();
    // Up to count bytes from the current position; fewer only at the end of the file.
    std::size_t readBytes(char* buffer, std::size_t count);

    // Bytes [offset, offset + length); the position is left just after them.
    std::string dataWithRange(std::uint64_t offset, std::uint64_t length);
    // The same bytes, read as 8-bit text.
    std::string stringWithRange(std::uint64_t offset, std::uint64_t length);
    // The whole file.
    std::string dataValue();
    std::string stringValue();

    std::uint64_t currentPosition();
    void setCurrentPosition(std::uint64_t offset);
    // origin: 0 the start, 1 the current position, 2 the end.
    void setCurrentPosition(std::int64_t offset, int origin);
    // The file's size; the position is left unchanged.
    std::uint64_t size();
    bool isAtEnd();

    // Directory listings; "." and ".." are never answered.
    static std::unique_ptr<PDDirectoryEnumerator> enumeratorWithDirectory(const std::string& path);
    // Entries that are not directories.
    static std::unique_ptr<PDDirectoryEnumerator> fileNameEnumeratorWithDirectory(const std::string& path);
    // Entries that are directories.
    static std::unique_ptr<PDDirectoryEnumerator> directoryEnumeratorWithDirectory(const std::string& path);

    // The last file opened on each path, held weakly: a file drops out of the registry when
    // nothing else holds it.
    static void registerFile(const std::shared_ptr<PDFile>& file);
    static void unregisterFile(const PDFile* file);
    static std::shared_ptr<PDFile> cachedFileForPath(const std::string& path);

protected:
    enum class Access { Read, ReadWrite };
    PDFile(const std::string& path, Access access);

    // The open stream; raises when an earlier reattach failed and left none.
    std::FILE* stream(const char* operation) const;
    // C streams need a positioning call between reading and writing.
    void beginReading();
    void beginWriting();
    // After the stream was reopened on the same object.
    void installBuffer();
    void forgetDirection() { lastOperation_ = Operation::None; }
    std::uint64_t streamPosition(const char* operation);

    std::string path_;
    std::FILE* file_ = nullptr;
    bool closeOnDealloc_ = true;

private:
    void open(Access access);

    enum class Operation { None, Read, Write };
    Operation lastOperation_ = Operation::None;
    std::unique_ptr<char[]> streamBuffer_;
};

class PDMutableFile : public PDFile {
public:
    // Opens for reading and writing bytes unchanged, creating the file empty (mode 0600)
    // when it does not exist. The path is kept with symbolic links resolved.
    static std::shared_ptr<PDMutableFile> fileWithPath(const std::string& path);
    static std::shared_ptr<PDMutableFile> fileWithFile(const PDFile& file);

    explicit PDMutableFile(const std::string& path);
    PDMutableFile(std::FILE* file, bool closeOnDealloc, std::string path = {});

    const char* className() const override { return "PDMutableFile"; }

    // At the current position.
    void writeString(std::string_view string);
    void writeData(std::string_view data);
    void flush();
    // Flushes and asks the system to put the bytes on disk (fsync).
    void synchronizeFile();
    // Cuts or extends the file to size bytes; the position is not moved.
    void truncateFileAtOffset(std::uint64_t size);

    // Copies [offset, offset + length) of source to the current position.
    void writeBytesFromFile(PDFile& source, std::uint64_t offset, std::uint64_t length);
    // Replaces [offset, offset + length) by string; the file grows or shrinks. A
    // replacement of equal length is written in place; any other is written to a new file
    // beside this one, synchronized and renamed over it. The position is restored.
    void replaceBytesInRange(std::uint64_t offset, std::uint64_t length, std::string_view string);
};

// Lines of a file from where the enumerator was made, read into one reused buffer.
class PDFileEnumerator {
public:
    explicit PDFileEnumerator(PDFile& file);
    PDFileEnumerator(PDFileEnumerator&& other) noexcept;
    PDFileEnumerator& operator=(PDFileEnumerator&&) = delete;
    PDFileEnumerator(const PDFileEnumerator&) = delete;
    ~PDFileEnumerator();

    // The line's bytes (with its line feed, NUL-terminated), valid until the next call;
    // null at the end.
    const char* nextStringWithLength(std::size_t* length);
    const char* nextString();
    std::optional<std::string> nextObject();

private:
    PDFile* file_;
    std::shared_ptr<PDFile> keepAlive_;
    char* lineBuffer_ = nullptr;
    std::size_t bufferLength_ = 0;
};

// Names of a directory's entries; nothing once the listing is done.
class PDDirectoryEnumerator {
public:
    explicit PDDirectoryEnumerator(const std::string& path);
    PDDirectoryEnumerator(const PDDirectoryEnumerator&) = delete;
    PDDirectoryEnumerator& operator=(const PDDirectoryEnumerator&) = delete;
    virtual ~PDDirectoryEnumerator();

    std::optional<std::string> nextObject();

protected:
    virtual bool wants(const std::string& name);
    // Whether the entry is a directory; an entry that vanished meanwhile gives nothing.
    std::optional<bool> isDirectory(const std::string& name) const;

    std::string path_;

private:
    DIR* directory_ = nullptr;
};

class PDFileNameDirectoryEnumerator : public PDDirectoryEnumerator {
public:
    using PDDirectoryEnumerator::PDDirectoryEnumerator;

protected:
    bool wants(const std::string& name) override;
};

class PDDirectoryDirectoryEnumerator : public PDDirectoryEnumerator {
public:
    using PDDirectoryEnumerator::PDDirectoryEnumerator;

protected:
    bool wants(const std::string& name) override;
};

// Renames, or across devices copies and removes the source. The moved file's bytes and
// both directories are synchronized, so a crash leaves the file at one of its two names.
void PDMoveFile(const std::string& from, const std::string& to);
// Writes the whole source into a file at the destination (replacing what was there),
// with the source's permission bits, and synchronizes it.
void PDCopyFile(const std::string& from, const std::string& to);
// Moves the file to its path with "~" appended.
void PDCreateAuxiliaryFile(const std::string& path);

// fsync of a directory, so that files just created, renamed or removed in it stay so.
// A directory that cannot be opened or synchronized raises PDFileException.
void PDSynchronizeDirectory(const std::string& directory);
// The same for the directory holding path.
void PDSynchronizeDirectoryOfFile(const std::string& path);
