// Locking a mailbox file the way delivery programs do, for every write to it, and taking
// the bytes of a system spool.
//
// Delivery programs on Linux lock a spool with a write lock (fcntl) on the whole file and
// the dot-lock "<spool>.lock" together; some open the spool before they lock it. SpoolLock
// takes both in the order those programs use, fcntl first and then the dot-lock, and never
// waits for one while holding the other: a busy attempt gives both up, pauses
// LockFileTimeout microseconds and tries again, LockFileRetries times in all.
//
// The fcntl lock belongs to the process and goes as soon as any descriptor of this process
// on the spool is closed, so every read and write of the spool while it is locked goes
// through fd().
//
// When the spool's directory does not let us create the dot-lock (a mail spool writable by
// group mail only), the fcntl lock is taken alone and a warning is logged once per spool.
#pragma once

#include "foundation/PDLockFile.h"

#include <cstdint>
#include <memory>
#include <string>

class SpoolLock {
public:
    enum class Status {
        Locked,     // both locks held (or the fcntl lock alone, see hasDotLock)
        Missing,    // there is no spool file
        Busy,       // someone kept a lock through every attempt
        Unavailable // the spool cannot be opened for writing; see error()
    };

    // Timing from the user defaults LockFileTimeout and LockFileRetries.
    explicit SpoolLock(std::string spoolPath);
    SpoolLock(std::string spoolPath, unsigned timeoutMicroseconds, unsigned retryAttempts);
    ~SpoolLock();
    SpoolLock(const SpoolLock&) = delete;
    SpoolLock& operator=(const SpoolLock&) = delete;

    // A file that is a symbolic link, not a regular file or not the user's own is refused
    // (Unavailable, with the reason in error()).
    Status lock();
    // Whether lock() creates a missing file (mode 0600) instead of answering Missing.
    void setCreatesFile(bool flag) { createsFile_ = flag; }
    // Gives up the dot-lock, then the fcntl lock, and closes the spool. Safe when unlocked.
    void unlock();

    bool isLocked() const { return fd_ >= 0; }
    // False when the directory refused the dot-lock and only the fcntl lock is held.
    bool hasDotLock() const { return dotLocked_; }
    // The spool, open read-write, while locked; -1 otherwise.
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    unsigned timeout() const { return timeout_; }
    unsigned retryAttempts() const { return retries_; }

private:
    enum class Attempt { Taken, Missing, Busy, Again, Failed };
    Attempt attempt();
    void releaseFile();

    std::string path_;
    bool createsFile_ = false;
    unsigned timeout_ = 0;
    unsigned retries_ = 0;
    std::shared_ptr<PDLockFile> dotLock_;
    int fd_ = -1;
    bool dotLocked_ = false;
    std::string error_;
};

namespace Spool {

// Where the bytes taken from a spool wait until the fetcher has stored them:
// "<spool>.pellwin" when the spool's directory is writable by us, otherwise a file in the
// per-user temporary directory named after the whole spool path ("/var/mail/jane" gives
// "%2Fvar%2Fmail%2Fjane.pellwin"). A holding file already present in either place is
// used first, so a change of the directory's permissions does not strand one.
std::string holdingPathForSpool(const std::string& spoolPath);

enum class TakeStatus { Taken, Missing, Busy, Failed };

struct TakeResult {
    TakeStatus status = TakeStatus::Failed;
    uint64_t bytesTaken = 0; // bytes moved from the spool
    std::string error;
};

// With the spool locked: appends its bytes to the holding file (a line feed first when the
// holding file already holds text), makes the holding file durable, then empties the spool
// and makes that durable. The spool is emptied only after its bytes are safely held; when
// anything before that fails, the holding file is cut back to its old length and the spool
// is left as it was. The holding file is created with mode 0600 and must be a regular file
// of ours (no links followed).
// The lock is taken here when it is not held yet, and given up before returning.
TakeResult takeSpool(SpoolLock& lock, const std::string& holdingPath);

} // namespace Spool
