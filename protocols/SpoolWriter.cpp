/*
 * Gathers small pieces in a fixed buffer before they go to the file. Bytes already in the file are
 * counted by written_, those still waiting by buffered_, and cutBack can take back either kind. A
 * failed write, truncate or sync sets failed_ and raises; later calls require it unset. End with
 * finish, since the destructor writes nothing out.
 */
#include "protocols/SpoolWriter.h"

#include "foundation/PDException.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

std::unique_ptr<SpoolWriter> SpoolWriter::create(const std::string& path)
{
    // The directory is the user's alone: a file left by an earlier run is replaced, never
    // followed.
    ::unlink(path.c_str());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        PDFileDescriptor::raiseError("Unable to create", path, errno);
    return std::make_unique<SpoolWriter>(PDFileDescriptor::Descriptor(fd), path);
}

SpoolWriter::SpoolWriter(PDFileDescriptor::Descriptor fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)), buffer_(std::make_unique<char[]>(kBufferSize))
{
    PD_REQUIRE(fd_);
    // A descriptor that cannot seek (a device, a pipe) starts at 0.
    off_t start = ::lseek(fd_.get(), 0, SEEK_CUR);
    // Offsets are absolute, as cutBack's truncate needs: a descriptor standing at 500 starts with
    // written_ at 500.
    written_ = start > 0 ? static_cast<std::uint64_t>(start) : 0;
}

SpoolWriter::~SpoolWriter() = default;

void SpoolWriter::fail(const char* what, int error)
{
    failed_ = true;
    PDFileDescriptor::raiseError(what, path_, error);
}

void SpoolWriter::writeThrough(const char* data, std::size_t length)
{
    if (int error = PDFileDescriptor::writeFully(fd_.get(), data, length))
        fail("Unable to write", error);
    written_ += length;
}

void SpoolWriter::flushBuffer()
{
    if (buffered_ == 0)
        return;
    std::size_t length = buffered_;
    buffered_ = 0; // what failed to go out is not kept for a second try
    writeThrough(buffer_.get(), length);
}

void SpoolWriter::write(std::string_view bytes)
{
    PD_ASSERT(fd_ && !failed_);
    if (bytes.size() <= kBufferSize - buffered_) {
        std::memcpy(buffer_.get() + buffered_, bytes.data(), bytes.size());
        buffered_ += bytes.size();
        return;
    }
    // Older bytes go out first, or a large piece written directly would overtake them.
    flushBuffer();
    if (bytes.size() >= kBufferSize) {
        writeThrough(bytes.data(), bytes.size());
        return;
    }
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    buffered_ = bytes.size();
}

void SpoolWriter::cutBack(std::uint64_t position)
{
    PD_ASSERT(fd_ && !failed_ && position <= this->position());
    // With written_ 1000 and buffered_ 200, cutting to 1100 just sets buffered_ to 100; cutting to
    // 900 drops the buffer and shortens the file.
    if (position >= written_) {
        buffered_ = static_cast<std::size_t>(position - written_);
        return;
    }
    buffered_ = 0;
    if (::ftruncate(fd_.get(), static_cast<off_t>(position)) != 0)
        fail("Unable to truncate", errno);
    // Truncating leaves the file offset where it was; without the seek the next write would leave
    // a gap of zero bytes.
    if (::lseek(fd_.get(), static_cast<off_t>(position), SEEK_SET) < 0)
        fail("Unable to seek in", errno);
    written_ = position;
}

void SpoolWriter::finish()
{
    PD_ASSERT(fd_ && !failed_);
    try {
        flushBuffer();
        if (::fsync(fd_.get()) != 0)
            fail("Unable to synchronize", errno);
    } catch (...) {
        fd_.reset();
        throw;
    }
    // Released before the close, so the destructor cannot close the same number again.
    int fd = fd_.release();
    if (::close(fd) != 0)
        fail("Unable to close", errno);
}
