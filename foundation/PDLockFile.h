// Advisory dot-lock files, the convention other Linux mail programs honour: whoever
// creates "<file>.lock" exclusively owns <file> until it removes the lock file. The lock
// file holds one line "host,full name,pid" naming its holder.
//
// A lock file that names a process of this host that is no longer running (ours, or the
// plain PID that liblockfile and procmail write) is broken at once. Nothing is judged
// stale by age: any other lock left behind is only overcome by lockWithForce(true).
//
// Lock objects are reached through lockWithPath(), which hands out the one live object
// for a lock file path. The class keeps a registry of every live object (weak
// references), so releaseAllLocks() can give up every lock this process holds when the
// program ends or fails critically.
//
// An object may be used from several threads. A thread that asks for a lock held by
// another thread through the same object waits, exactly as for a holder outside the
// process; asking again from the thread that holds it succeeds at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class PDLockFile {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    // The lock object for "<path>.lock" (path standardised), shared with every other
    // user of that lock file in this process; not yet locked. An empty path gives a new
    // object that guards nothing. Each new object reads LockFileTimeout (microseconds
    // between attempts) and LockFileRetries (number of attempts) from the user defaults.
    static std::shared_ptr<PDLockFile> lockWithPath(const std::string& path);
    // Same, with explicit timing instead of the user defaults' values (for an object
    // already alive, its timing is replaced).
    static std::shared_ptr<PDLockFile> lockWithPath(const std::string& path,
                                                    unsigned timeoutMicroseconds,
                                                    unsigned retryAttempts);

    // Gives up every lock held by a live lock object of this process. Safe to call more
    // than once. Takes locks, so it is not for use inside a signal handler.
    static void releaseAllLocks();
    // Number of live lock objects.
    static std::size_t registeredLockCount();
    // "No locks available." or "%u lock(s):" and each lock's own printOnDebug.
    static void printAllOnDebug();

    PDLockFile(Passkey, std::string lockFilePath, unsigned timeoutMicroseconds,
               unsigned retryAttempts);
    ~PDLockFile();
    PDLockFile(const PDLockFile&) = delete;
    PDLockFile& operator=(const PDLockFile&) = delete;

    // The guarded file (the lock file path without ".lock"). setFile() first gives up a
    // held lock.
    std::string file() const;
    void setFile(const std::string& path);
    // The lock file path itself; the setter first gives up a held lock.
    std::string lockFilePath() const;
    void setLockFilePath(const std::string& path);

    bool lock() { return lockWithForce(false); }
    // Tries up to retryAttempts() times, timeout() microseconds apart, to create the lock
    // file exclusively. With force, an existing lock file is removed first and, when
    // every attempt fails, replaced. False when the lock was not taken; the caller must
    // then not treat the file as locked.
    bool lockWithForce(bool force);
    // Removes the lock file when this object holds it. False when it was not held or the
    // removal failed (the lock is then still held).
    bool unlock();
    bool hasLock() const;

    // The holder recorded in the lock file: "?" and -1 when it cannot be read as three
    // comma-separated parts.
    std::string lockingHost() const;
    std::string lockingUser() const;
    long lockingProcess() const;

    unsigned timeout() const;
    void setTimeout(unsigned microseconds);
    unsigned retryAttempts() const;
    void setRetryAttempts(unsigned attempts);

    // "File: %s", "Locked: %s", "Timeout: %u", "Retries: %u" and an empty line.
    void printOnDebug() const;
    std::string description() const;

private:
    static std::shared_ptr<PDLockFile> make(const std::string& path,
                                            std::optional<unsigned> timeout,
                                            std::optional<unsigned> retries);
    bool unlockLocked();
    std::optional<std::string> lockingPart(int index) const;
    bool writeContents(int fd, const std::string& path) const;

    mutable std::mutex mutex_;
    std::string lockFile_;
    bool hasLock_ = false;
    std::thread::id owner_;
    unsigned timeout_ = 0;
    unsigned retryAttempts_ = 0;
};
