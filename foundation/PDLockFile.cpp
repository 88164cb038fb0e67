#include "foundation/PDLockFile.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kLockSuffix = ".lock";

struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<PDLockFile>> locks;

    void prune()
    {
        std::erase_if(locks, [](const std::weak_ptr<PDLockFile>& l) { return l.expired(); });
    }
    std::vector<std::shared_ptr<PDLockFile>> live()
    {
        std::lock_guard guard(mutex);
        prune();
        std::vector<std::shared_ptr<PDLockFile>> result;
        for (const auto& weak : locks)
            if (auto strong = weak.lock())
                result.push_back(std::move(strong));
        return result;
    }
};

Registry& registry()
{
    static Registry* instance = new Registry; // outlives every static lock object
    return *instance;
}

unsigned defaultValue(const char* key)
{
    static std::once_flag registered;
    auto& defaults = PDUserDefaults::standardUserDefaults();
    std::call_once(registered, [&defaults] {
        defaults.registerDefaults({{PDDefaults::LockFileTimeout, PDPlist("1000000")},
                                   {PDDefaults::LockFileRetries, PDPlist("60")}});
    });
    long value = defaults.integerForKey(key);
    return value < 0 ? 0u : static_cast<unsigned>(value);
}

std::string lockPathFor(const std::string& file)
{
    return PDSystem::standardizePath(file + kLockSuffix);
}

} // namespace

std::shared_ptr<PDLockFile> PDLockFile::lockWithPath(const std::string& path)
{
    return make(path, std::nullopt, std::nullopt);
}

std::shared_ptr<PDLockFile> PDLockFile::lockWithPath(const std::string& path,
                                                     unsigned timeoutMicroseconds,
                                                     unsigned retryAttempts)
{
    return make(path, timeoutMicroseconds, retryAttempts);
}

std::shared_ptr<PDLockFile> PDLockFile::make(const std::string& path,
                                             std::optional<unsigned> timeout,
                                             std::optional<unsigned> retries)
{
    const std::string lockPath = path.empty() ? std::string() : lockPathFor(path);
    Registry& reg = registry();
    std::lock_guard guard(reg.mutex);
    reg.prune();
    if (!lockPath.empty()) {
        for (const auto& weak : reg.locks) {
            auto existing = weak.lock();
            if (existing && existing->lockFilePath() == lockPath) {
                if (timeout)
                    existing->setTimeout(*timeout);
                if (retries)
                    existing->setRetryAttempts(*retries);
                return existing;
            }
        }
    }
    unsigned t = timeout ? *timeout : defaultValue(PDDefaults::LockFileTimeout);
    unsigned r = retries ? *retries : defaultValue(PDDefaults::LockFileRetries);
    auto created = std::make_shared<PDLockFile>(Passkey(), lockPath, t, r);
    reg.locks.push_back(created);
    return created;
}

void PDLockFile::releaseAllLocks()
{
    for (const auto& lock : registry().live())
        lock->unlock();
}

std::size_t PDLockFile::registeredLockCount()
{
    return registry().live().size();
}

void PDLockFile::printAllOnDebug()
{
    const auto locks = registry().live();
    if (locks.empty()) {
        std::printf("No locks available.\n");
        return;
    }
    std::printf("%u lock(s):\n", static_cast<unsigned>(locks.size()));
    for (const auto& lock : locks)
        lock->printOnDebug();
}

PDLockFile::PDLockFile(Passkey, std::string lockFilePath, unsigned timeoutMicroseconds,
                       unsigned retryAttempts)
    : lockFile_(std::move(lockFilePath)), timeout_(timeoutMicroseconds),
      retryAttempts_(retryAttempts)
{
}

PDLockFile::~PDLockFile()
{
    std::lock_guard guard(mutex_);
    unlockLocked();
}

std::string PDLockFile::file() const
{
    std::lock_guard guard(mutex_);
    if (lockFile_.size() >= kLockSuffix.size() && lockFile_.ends_with(kLockSuffix))
        return lockFile_.substr(0, lockFile_.size() - kLockSuffix.size());
    return lockFile_;
}

void PDLockFile::setFile(const std::string& path)
{
    std::lock_guard guard(mutex_);
    unlockLocked();
    lockFile_ = path.empty() ? std::string() : lockPathFor(path);
}

std::string PDLockFile::lockFilePath() const
{
    std::lock_guard guard(mutex_);
    return lockFile_;
}

void PDLockFile::setLockFilePath(const std::string& path)
{
    std::lock_guard guard(mutex_);
    unlockLocked();
    lockFile_ = path.empty() ? std::string() : PDSystem::standardizePath(path);
}

namespace {

// How long a lock file may stay empty: its maker fills it right after creating it, so
// one still empty after this was left by a process killed in between.
constexpr time_t kEmptyLockSeconds = 10;

// A lock file left by a process of this host that is no longer running: ours
// ("host,name,pid") or the plain decimal PID that liblockfile and procmail write; or
// one left empty for longer than its maker could take to fill it.
bool isStale(const std::string& path)
{
    PDFileDescriptor::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat before {};
    if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode))
        return false;
    char buffer[512];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (n == 0 && before.st_size == 0 && ::time(nullptr) - before.st_mtime > kEmptyLockSeconds) {
        struct stat now {};
        return ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_size == 0;
    }
    if (n <= 0)
        return false;
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    std::string pid = text;
    const auto firstComma = text.find(',');
    if (firstComma != std::string::npos) {
        const auto lastComma = text.rfind(',');
        if (text.substr(0, firstComma) != PDSystem::hostName())
            return false; // another machine's process: nothing can be known of it here
        pid = text.substr(lastComma + 1);
    }
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long number = std::strtol(pid.c_str(), nullptr, 10);
    if (number <= 0 || !(::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH))
        return false;
    // Still the same file: not one that another process put there meanwhile.
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
           now.st_mtime == before.st_mtime;
}

} // namespace

bool PDLockFile::lockWithForce(bool force)
{
    std::unique_lock guard(mutex_);
    const std::string path = lockFile_;
    if (path.empty())
        return true;
    if (path.find('\0') != std::string::npos)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Lock file %@ could not convert path %@ to cString",
                                    "<PDLockFile " + path + ">", path));
    const auto self = std::this_thread::get_id();
    if (hasLock_ && owner_ == self)
        return true;
    // Never sleep holding the object's mutex: the holding thread must be able to unlock.
    const unsigned attempts = std::max(1u, retryAttempts_);
    const unsigned pause = timeout_;
    guard.unlock();

    if (force)
        ::unlink(path.c_str());

    int fd = -1;
    bool brokeStale = false;
    for (unsigned attempt = 0; attempt < attempts;) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            break;
        // Only an existing lock file can go away by waiting; one whose holder is gone is
        // broken at once (once, so two breakers cannot take turns for ever).
        if (errno != EEXIST && errno != EINTR)
            break;
        if (errno == EEXIST && !brokeStale && isStale(path)) {
            PD_LOG_WARNING("PDLockFile",
                           PDFormat("Removing the lock file %@ of a process that is no longer running", path));
            ::unlink(path.c_str());
            brokeStale = true;
            continue;
        }
        if (++attempt < attempts)
            std::this_thread::sleep_for(std::chrono::microseconds(pause));
    }
    if (fd < 0) {
        if (!force)
            return false;
        ::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
    }

    // A lock file we created but could not fill is removed: nobody else would ever
    // judge it stale.
    const bool written = writeContents(fd, path);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(path.c_str());
        return false;
    }

    guard.lock();
    if (lockFile_ != path) { // the path was changed meanwhile: this lock guards nothing now
        ::unlink(path.c_str());
        return false;
    }
    hasLock_ = true;
    owner_ = self;
    return true;
}

bool PDLockFile::writeContents(int fd, const std::string& path) const
{
    const std::string contents =
        PDFormat("%@,%@,%d", PDSystem::hostName(), PDSystem::fullName(), ::getpid());
    if (contents.empty())
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Lock file %@ could not generate lock file contents",
                                    "<PDLockFile " + path + ">"));
    return PDFileDescriptor::writeFully(fd, contents) == 0;
}

bool PDLockFile::unlock()
{
    std::lock_guard guard(mutex_);
    return unlockLocked();
}

bool PDLockFile::unlockLocked()
{
    if (lockFile_.empty())
        return true;
    if (!hasLock_)
        return false;
    if (::unlink(lockFile_.c_str()) != 0 && errno != ENOENT)
        return false;
    hasLock_ = false;
    owner_ = std::thread::id();
    return true;
}

bool PDLockFile::hasLock() const
{
    std::lock_guard guard(mutex_);
    return hasLock_;
}

std::optional<std::string> PDLockFile::lockingPart(int index) const
{
    const std::string path = lockFilePath();
    if (path.empty())
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::vector<std::string> parts;
    std::istringstream fields(text.str());
    for (std::string part; std::getline(fields, part, ',');)
        parts.push_back(part);
    if (!text.str().empty() && text.str().back() == ',')
        parts.emplace_back();
    if (parts.size() != 3)
        return std::nullopt;
    return parts[static_cast<std::size_t>(index)];
}

std::string PDLockFile::lockingHost() const
{
    return lockingPart(0).value_or("?");
}

std::string PDLockFile::lockingUser() const
{
    return lockingPart(1).value_or("?");
}

long PDLockFile::lockingProcess() const
{
    auto part = lockingPart(2);
    if (!part)
        return -1;
    return std::strtol(part->c_str(), nullptr, 10);
}

unsigned PDLockFile::timeout() const
{
    std::lock_guard guard(mutex_);
    return timeout_;
}

void PDLockFile::setTimeout(unsigned microseconds)
{
    std::lock_guard guard(mutex_);
    timeout_ = microseconds;
}

unsigned PDLockFile::retryAttempts() const
{
    std::lock_guard guard(mutex_);
    return retryAttempts_;
}

void PDLockFile::setRetryAttempts(unsigned attempts)
{
    std::lock_guard guard(mutex_);
    retryAttempts_ = attempts;
}

void PDLockFile::printOnDebug() const
{
    std::lock_guard guard(mutex_);
    std::printf("File: %s\n", lockFile_.c_str());
    std::printf("Locked: %s\n", hasLock_ ? "YES" : "NO");
    std::printf("Timeout: %u\n", timeout_);
    std::printf("Retries: %u\n", retryAttempts_);
    std::printf("\n");
}

std::string PDLockFile::description() const
{
    std::lock_guard guard(mutex_);
    return "<PDLockFile " + lockFile_ + ">";
}
