// The private temporary spool a retrieval writes its messages into before they are appended
// to the mail destination.
//
// Lines arrive a few bytes at a time and go to the file in large writes. Every write, the
// flush, the fsync and the close are checked: any failure raises PDException
// "PDFileException" naming the path and the system's reason, and marks the writer failed,
// so a spool that is short by even one buffer never passes for a complete one.
#pragma once

#include "foundation/PDFileDescriptor.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class SpoolWriter {
public:
    // Creates path afresh: mode 0600, never through a symbolic link; a file already there is
    // removed first (the directory is the user's own).
    static std::unique_ptr<SpoolWriter> create(const std::string& path);
    // Writes to a descriptor already open; path only names it in errors.
    SpoolWriter(PDFileDescriptor::Descriptor fd, std::string path);
    // An unfinished spool is closed unchecked: nothing in it is to be trusted.
    ~SpoolWriter();
    SpoolWriter(const SpoolWriter&) = delete;
    SpoolWriter& operator=(const SpoolWriter&) = delete;

    void write(std::string_view bytes);
    // The offset the next byte goes to.
    std::uint64_t position() const { return written_ + buffered_; }
    // Drops everything from position on; the next write goes there.
    void cutBack(std::uint64_t position);
    // Flushes, fsyncs and closes; the spool is complete on disk only when this returns.
    void finish();

    const std::string& path() const { return path_; }
    bool isOpen() const { return static_cast<bool>(fd_); }
    // A check failed: what is in the file is not what was written.
    bool failed() const { return failed_; }

    static constexpr std::size_t kBufferSize = 65536;

private:
    void flushBuffer();
    void writeThrough(const char* data, std::size_t length);
    [[noreturn]] void fail(const char* what, int error);

    PDFileDescriptor::Descriptor fd_;
    std::string path_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buffered_ = 0;
    std::uint64_t written_ = 0; // bytes handed to the file, where the buffer starts
    bool failed_ = false;
};
