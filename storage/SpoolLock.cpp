#include "storage/SpoolLock.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDFileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char* const ClassName = "SpoolLock";
const char* const SpoolClassName = "BerkleySpoolMessageRepository";

// Reopening because the spool was replaced under us costs no pause; this bounds it.
constexpr unsigned kReopenLimit = 16;

// One warning per spool and kind for the life of the process.
void warnOnce(const std::string& spool, const std::string& kind, const std::string& text)
{
    static std::mutex mutex;
    static std::set<std::string> warned;
    {
        std::lock_guard guard(mutex);
        if (!warned.insert(kind + "\n" + spool).second)
            return;
    }
    PD_LOG_WARNING(ClassName, text);
}

bool directoryRefusesFiles(const std::string& directory)
{
    return ::access(directory.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS);
}

bool setWriteLock(int fd, short type, int* error)
{
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 0; // the whole file, however far it grows
    // An open-file-description lock stays while this descriptor does, whatever else of the
    // process opens and closes the file; it conflicts with other programs' fcntl locks as
    // a process lock does.
    int command = F_OFD_SETLK;
    while (::fcntl(fd, command, &region) != 0) {
        if (errno == EINVAL && command == F_OFD_SETLK) {
            command = F_SETLK;
            continue;
        }
        if (errno != EINTR) {
            *error = errno;
            return false;
        }
    }
    return true;
}

} // namespace

SpoolLock::SpoolLock(std::string spoolPath) : path_(std::move(spoolPath))
{
    // A lock object with no path reads the user defaults' timing and guards nothing.
    auto defaults = PDLockFile::lockWithPath(std::string());
    timeout_ = defaults->timeout();
    retries_ = defaults->retryAttempts();
    // Each attempt on the dot-lock is a single try: the waiting is done here, with no lock
    // held.
    dotLock_ = PDLockFile::lockWithPath(path_, 0, 1);
}

SpoolLock::SpoolLock(std::string spoolPath, unsigned timeoutMicroseconds, unsigned retryAttempts)
    : path_(std::move(spoolPath)), timeout_(timeoutMicroseconds), retries_(retryAttempts),
      dotLock_(PDLockFile::lockWithPath(path_, 0, 1))
{
}

SpoolLock::~SpoolLock()
{
    unlock();
}

SpoolLock::Status SpoolLock::lock()
{
    unlock();
    error_.clear();
    const unsigned attempts = std::max(1u, retries_);
    unsigned reopened = 0;
    for (unsigned made = 0; made < attempts;) {
        switch (attempt()) {
        case Attempt::Taken:
            return Status::Locked;
        case Attempt::Missing:
            return Status::Missing;
        case Attempt::Failed:
            return Status::Unavailable;
        case Attempt::Again:
            if (++reopened < kReopenLimit)
                continue;
            reopened = 0;
            [[fallthrough]];
        case Attempt::Busy:
            if (++made < attempts)
                std::this_thread::sleep_for(std::chrono::microseconds(timeout_));
            break;
        }
    }
    error_ = PDFormat("Unable to lock %@ within %@ attempts", path_, attempts);
    return Status::Busy;
}

SpoolLock::Attempt SpoolLock::attempt()
{
    // Never through a symbolic link: what is locked and written is the file at the path.
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | (createsFile_ ? O_CREAT : 0), 0600);
    if (fd < 0) {
        if (errno == ENOENT)
            return Attempt::Missing;
        if (errno == EINTR)
            return Attempt::Again;
        if (errno == ELOOP) {
            error_ = PDFormat("%@ is a symbolic link; it was left alone", path_);
            return Attempt::Failed;
        }
        error_ = PDFormat("Unable to open %@: %s", path_, std::strerror(errno));
        return Attempt::Failed;
    }
    fd_ = fd;
    struct stat kind {};
    if (::fstat(fd, &kind) != 0 || !S_ISREG(kind.st_mode) || kind.st_uid != ::geteuid()) {
        releaseFile();
        error_ = PDFormat("%@ is not a regular file of yours; it was left alone", path_);
        return Attempt::Failed;
    }

    int error = 0;
    if (!setWriteLock(fd, F_WRLCK, &error)) {
        if (error == EAGAIN || error == EACCES) {
            releaseFile();
            return Attempt::Busy;
        }
        // No fcntl locking here (some network file systems): the dot-lock still guards.
        warnOnce(path_, "fcntl",
                 PDFormat("Unable to take an fcntl lock on %@ (%s); relying on %@.lock alone",
                          path_, std::strerror(error), path_));
    }

    // Another reader may have renamed or removed the spool between our open and our lock:
    // the lock must be on the file that is at the path now.
    struct stat opened {};
    struct stat current {};
    if (::fstat(fd, &opened) != 0 || ::stat(path_.c_str(), &current) != 0 ||
        opened.st_dev != current.st_dev || opened.st_ino != current.st_ino) {
        releaseFile();
        return Attempt::Again;
    }

    if (dotLock_->lock()) {
        dotLocked_ = true;
        return Attempt::Taken;
    }
    const std::string directory = PDFileDescriptor::directoryOf(dotLock_->lockFilePath());
    if (directoryRefusesFiles(directory)) {
        warnOnce(path_, "dotlock",
                 PDFormat("Unable to create the lock file %@.lock: no permission in %@; "
                          "locking %@ with fcntl alone",
                          path_, directory, path_));
        return Attempt::Taken;
    }
    releaseFile();
    return Attempt::Busy;
}

void SpoolLock::releaseFile()
{
    if (fd_ < 0)
        return;
    int error = 0;
    setWriteLock(fd_, F_UNLCK, &error);
    ::close(fd_); // closing drops the fcntl lock in any case
    fd_ = -1;
}

void SpoolLock::unlock()
{
    if (dotLocked_) {
        dotLock_->unlock();
        dotLocked_ = false;
    }
    releaseFile();
}

namespace Spool {

namespace {

std::string escapedPath(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '/' || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string holdingPathForSpool(const std::string& spoolPath)
{
    const std::string beside = spoolPath + ".pellwin";
    if (exists(beside))
        return beside;
    const bool besideWritable = !directoryRefusesFiles(PDFileDescriptor::directoryOf(beside));
    std::string inTemporary;
    try {
        inTemporary = PDSystem::temporaryDirectory() + "/" +
                      escapedPath(PDSystem::standardizePath(spoolPath)) + ".pellwin";
    } catch (const PDException&) {
        if (besideWritable)
            return beside;
        throw;
    }
    if (exists(inTemporary) || !besideWritable)
        return inTemporary;
    return beside;
}

namespace {

// The holding file, opened for appending: created 0600 when absent, never through a link,
// and only when it is a regular file of ours.
PDFileDescriptor::Descriptor openHolding(const std::string& path, bool* created)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    *created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        PDFileDescriptor::raiseError("Unable to open", path, errno);
    PDFileDescriptor::Descriptor holding(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        PDFileDescriptor::raiseError("Unable to examine", path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        PDException::raise(PDFileException,
                           PDFormat("Holding file %@ is not a regular file of this user", path));
    return holding;
}

// The new holding file while it is written: beside the holding file under a short name of
// this user and process (the holding file's own name may leave no room for a suffix),
// renamed over it once complete and synced. Left behind only by a process that was
// killed; those are removed by the next take.
class TakingFile {
public:
    explicit TakingFile(std::string holdingPath) : holdingPath_(std::move(holdingPath))
    {
        const std::string directory = PDFileDescriptor::directoryOf(holdingPath_);
        const std::string prefix = PDFormat(".pellwin-take-%u-", static_cast<unsigned>(::geteuid()));
        removeStale(directory, prefix);
        path_ = PDFormat("%@/%@%d", directory, prefix, static_cast<int>(::getpid()));
        ::unlink(path_.c_str());
        fd_ = PDFileDescriptor::Descriptor(
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd_)
            PDFileDescriptor::raiseError("Unable to create", path_, errno);
    }
    ~TakingFile()
    {
        if (!committed_)
            ::unlink(path_.c_str());
    }
    TakingFile(const TakingFile&) = delete;
    TakingFile& operator=(const TakingFile&) = delete;

    int fd() const { return fd_.get(); }
    const std::string& path() const { return path_; }

    void commit()
    {
        PDFileDescriptor::synchronize(fd_.get(), path_);
        fd_.close(path_);
        if (::rename(path_.c_str(), holdingPath_.c_str()) != 0)
            PDFileDescriptor::raiseError("Unable to rename " + path_ + " to", holdingPath_, errno);
        committed_ = true;
        PDFileDescriptor::synchronizeDirectoryOf(holdingPath_);
    }

private:
    static void removeStale(const std::string& directory, const std::string& prefix)
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
            const std::string name = entry.path().filename().string();
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::string pid = name.substr(prefix.size());
            if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const long number = std::strtol(pid.c_str(), nullptr, 10);
            struct stat info {};
            if (number > 0 && ::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH &&
                ::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
                ::unlink(entry.path().c_str());
        }
    }

    std::string holdingPath_;
    std::string path_;
    PDFileDescriptor::Descriptor fd_;
    bool committed_ = false;
};

uint64_t sizeOf(int fd, const std::string& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        PDFileDescriptor::raiseError("Unable to examine", path, errno);
    return static_cast<uint64_t>(st.st_size);
}

} // namespace

TakeResult takeSpool(SpoolLock& lock, const std::string& holdingPath)
{
    TakeResult result;
    struct Release {
        SpoolLock& lock;
        ~Release() { lock.unlock(); }
    } release{lock};

    if (!lock.isLocked()) {
        switch (lock.lock()) {
        case SpoolLock::Status::Locked:
            break;
        case SpoolLock::Status::Missing:
            result.status = TakeStatus::Missing;
            return result;
        case SpoolLock::Status::Busy:
            result.status = TakeStatus::Busy;
            result.error = lock.error();
            return result;
        case SpoolLock::Status::Unavailable:
            result.status = TakeStatus::Failed;
            result.error = lock.error();
            return result;
        }
    }

    const std::string& spoolPath = lock.path();
    const int spool = lock.fd();
    uint64_t spoolSize = 0;
    try {
        spoolSize = sizeOf(spool, spoolPath);
    } catch (const PDException& e) {
        result.error = e.reason();
        return result;
    }
    if (spoolSize == 0) {
        result.status = TakeStatus::Taken;
        return result;
    }

    // The new holding file (what an unfinished fetch left, then the spool) is complete and
    // on disk before it takes the holding file's name: a process killed meanwhile leaves
    // the old one as it was and the spool untouched, never half a copy.
    try {
        std::string earlier;
        if (exists(holdingPath)) {
            bool created = false;
            PDFileDescriptor::Descriptor holding = openHolding(holdingPath, &created);
            PDFileDescriptor::Descriptor reading(::open(holdingPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!reading || PDFileDescriptor::readToEnd(reading.get(), earlier) != 0)
                PDFileDescriptor::raiseError("Unable to read", holdingPath, errno);
            if (!earlier.empty())
                earlier += "\n";
        }
        // Copied again until the size stands still, so nothing written meanwhile is cut off.
        for (unsigned attempt = 0;; ++attempt) {
            TakingFile taking(holdingPath);
            if (!earlier.empty())
                PDFileDescriptor::writeAll(taking.fd(), earlier, taking.path());
            PDFileDescriptor::copyRange(spool, 0, spoolSize, taking.fd(), spoolPath, taking.path());
            const uint64_t now = sizeOf(spool, spoolPath);
            if (now != spoolSize && attempt < 16) {
                spoolSize = now;
                continue;
            }
            taking.commit();
            break;
        }
        result.bytesTaken = spoolSize;
    } catch (const std::exception& e) {
        // The spool and the holding file are as they were.
        const auto* named = dynamic_cast<const PDException*>(&e);
        result.error = named ? named->reason() : std::string(e.what());
        return result;
    }

    // The bytes are held; emptying the spool is what keeps them from coming twice.
    if (::ftruncate(spool, 0) != 0 || ::fsync(spool) != 0)
        PD_LOG_ERROR(SpoolClassName,
                     PDFormat("Unable to remove spool file: %@.  This will cause duplicate mail",
                              spoolPath));
    result.status = TakeStatus::Taken;
    return result;
}

} // namespace Spool
