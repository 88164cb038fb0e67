/*
 * Hands out file paths for decoded attachments and remembers them by message key and file name, so
 * that a repeated request gets the same path. The shared registry is made on first use as a
 * directory of this process, and a lock file beside it tells other runs that the directory is in
 * use. A request goes from the message to its key, then to the two-level map, and to a new path
 * when the map has none. lock_ guards the map, the directory path and the name counter; sharedLock
 * guards the shared pointer and is taken before lock_. At exit the store is emptied first and its
 * lock given up last.
 */
#include "model/AttachmentRegistry.h"

#include "foundation/PDException.h"
#include "foundation/PDFileManagerExtensions.h"
#include "foundation/PDFormat.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "model/Header.h"
#include "model/Message.h"

#include <cerrno>
#include <ctime>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Posted by the controller as the program ends; the registry lives below it.
constexpr const char* ProcessWillTerminate = "PDProcessWillTerminate";

std::mutex& sharedLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<AttachmentRegistry>& sharedRegistry()
{
    static std::shared_ptr<AttachmentRegistry> registry;
    return registry;
}

// An absent value becomes an empty string, so messageKey can treat absent and blank headers alike.
std::string trimmedValue(const std::optional<std::string>& value)
{
    if (!value)
        return {};
    return std::string(PDString::stripTrailingWhitespace(PDString::stripLeadingWhitespace(*value)));
}

// Missing parents are made as any other folder; the directory itself is only ever 0700,
// since decoded attachments go in it.
bool createPrivateDirectory(std::string path)
{
    // With a trailing slash, parent_path() of "a/b/" would be "a/b", the directory itself and not
    // its parent. A lone "/" is kept.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (::mkdir(path.c_str(), 0700) == 0)
        return true;
    // Only a missing parent is worth a second try. After other failures the caller looks at errno:
    // registryForThisRun accepts EEXIST.
    if (errno != ENOENT)
        return false;
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return !parent.empty() && PDFileManager::createDirectoryWithPath(parent)
           && ::mkdir(path.c_str(), 0700) == 0;
}

} // namespace

std::shared_ptr<AttachmentRegistry> AttachmentRegistry::defaultRegistry()
{
    // Held while the store is built, so two threads asking first at the same time get one
    // registry.
    std::lock_guard guard(sharedLock());
    auto& registry = sharedRegistry();
    if (!registry) {
        registry = registryForThisRun(PDSystem::temporaryDirectory() + "/attachments");
        static std::weak_ptr<AttachmentRegistry> run;
        static bool registered = false;
        // Renewed for each registry made here, while the exit handler is registered once. The
        // pointer is weak, so the handler does not keep a replaced registry alive.
        run = registry;
        if (!registered) {
            registered = true;
            // Exit handlers and destructors of statics run in reverse order of registration, so
            // this one runs while run and the shared pointer still exist.
            std::atexit([] {
                if (auto store = run.lock())
                    store->endRun();
            });
        }
    }
    return registry;
}

// The exit handler follows the registry that defaultRegistry made; one built elsewhere and passed
// in here does not get its endRun call.
void AttachmentRegistry::setDefaultRegistry(std::shared_ptr<AttachmentRegistry> registry)
{
    std::lock_guard guard(sharedLock());
    sharedRegistry() = std::move(registry);
}

AttachmentRegistry::AttachmentRegistry(std::string attachmentPath)
{
    // Comes first so that a directory that cannot be made ends the constructor before a callback
    // holding this is registered.
    setAttachmentPath(std::move(attachmentPath));
    terminateObserver_ = PDNotificationCenter::defaultCenter().addObserver(
        ProcessWillTerminate, nullptr, [this](const PDNotification&) { flushAttachments(); });
}

// Closing the descriptor gives up the lock, after which another run may treat the store as left
// behind. The files themselves stay unless a flush or endRun came before.
AttachmentRegistry::~AttachmentRegistry()
{
    if (runLock_ >= 0)
        ::close(runLock_);
}

std::string AttachmentRegistry::attachmentPath() const
{
    std::lock_guard guard(lock_);
    return attachmentPath_;
}

// The path is replaced only after the checks succeed, so a raise leaves the earlier directory in
// use. Paths registered before the change still point into the old directory.
void AttachmentRegistry::setAttachmentPath(std::string path)
{
    struct stat info {};
    bool found = !path.empty() && ::stat(path.c_str(), &info) == 0;
    // The second stat fills info for the S_ISDIR test below; an empty path skips both and raises.
    if (!found && !path.empty() && createPrivateDirectory(path))
        found = ::stat(path.c_str(), &info) == 0;
    if (!found || !S_ISDIR(info.st_mode))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unable to create attachment path: %@", path));
    std::lock_guard guard(lock_);
    attachmentPath_ = std::move(path);
}

void AttachmentRegistry::registerAttachmentPath(const std::string& path, const std::string& messageID,
                                                const std::string& filename)
{
    // A second registration of the same pair replaces the first path.
    std::lock_guard guard(lock_);
    registry_[messageID][filename] = path;
}

void AttachmentRegistry::registerAttachmentPath(const std::string& path, Message& message,
                                                const std::string& filename)
{
    PD_REQUIRE(message.header());
    // The key is made before lock_ is taken, and may add a Message-ID to the header; a later
    // lookup through that header then finds this entry.
    registerAttachmentPath(path, messageKey(*message.header()), filename);
}

// Entries are keyed by the name as given, while the file uses its cleaned form. "a/x.txt" and
// "b/x.txt" both clean to "x.txt" yet keep separate entries.
std::string AttachmentRegistry::attachmentPathForMessageID(const std::string& messageID,
                                                           const std::string& filename)
{
    std::string name = safeFileName(filename);
    std::lock_guard guard(lock_);
    auto& files = registry_[messageID];
    if (auto found = files.find(filename); found != files.end())
        return found->second;
    // Names like ".." clean to nothing and get a generated name. The entry still goes under the
    // original name, so the next request finds it.
    if (name.empty())
        name = newFileName();
    std::string path = PDFileManager::uniquePathWithPath(attachmentPath_ + "/" + name);
    files[filename] = path;
    return path;
}

std::string AttachmentRegistry::attachmentPathForMessage(Message& message, const std::string& filename,
                                                         std::string* messageID)
{
    PD_REQUIRE(message.header());
    std::string key = messageKey(*message.header());
    if (messageID)
        *messageID = key;
    return attachmentPathForMessageID(key, filename);
}

std::string AttachmentRegistry::newFileName()
{
    // The counter tells names made in the same second apart: the first two in second 1000 are
    // "1000_1" and "1000_2".
    return PDFormat("%u_%u", static_cast<unsigned>(std::time(nullptr)), ++counter_);
}

std::string AttachmentRegistry::uniqueFileNameAtAttachmentPath()
{
    std::lock_guard guard(lock_);
    std::string path = PDFileManager::uniquePathWithPath(attachmentPath_ + "/" + newFileName());
    // Gives back the last component without the directory. The name is not entered in registry_.
    return path.substr(path.rfind('/') + 1);
}

void AttachmentRegistry::flushAttachments()
{
    // Held to the end, so no path is handed out while the directory is being emptied.
    std::lock_guard guard(lock_);
    registry_.clear();
    std::error_code error;
    // A directory that cannot be opened ends the loop at once, and an entry that cannot be removed
    // is passed over. The directory itself stays.
    for (std::filesystem::directory_iterator it(attachmentPath_, error), end; !error && it != end;
         it.increment(error)) {
        std::error_code ignored;
        // remove_all takes a symbolic link itself, never what it points to.
        std::filesystem::remove_all(it->path(), ignored);
    }
}

std::shared_ptr<AttachmentRegistry> AttachmentRegistry::registryForThisRun(const std::string& parent)
{
    // From the second run on the parent usually exists. If it is a plain file, opening the lock
    // below fails and raises there.
    if (!createPrivateDirectory(parent) && errno != EEXIST)
        PDException::raise(NSInternalInconsistencyException, PDFormat("Unable to create attachment path: %@", parent));
    namespace fs = std::filesystem;
    std::error_code error;
    // Runs that have ended: their locks can be taken.
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.rfind("run-", 0) != 0 || it->path().extension() != ".lock")
            continue;
        // With O_NOFOLLOW a symbolic link under a lock's name fails to open and is skipped.
        int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // The system drops a flock when its last descriptor closes, even after a crash, so getting
        // it at once means that no live run holds it.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ignored;
            // Cutting the five characters of ".lock" turns "run-4711.lock" into the store's name
            // "run-4711".
            fs::remove_all(parent + "/" + name.substr(0, name.size() - 5), ignored);
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
    // Anything else but live runs' stores and locks was left by a run that has ended.
    for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // The first pass has unlinked the locks it could take, so a "run-" entry counts as live
        // when it is a lock or still has one beside it.
        bool live = name.rfind("run-", 0) == 0 &&
                    (it->path().extension() == ".lock" || fs::exists(it->path().string() + ".lock"));
        if (!live) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    std::string run = parent + "/run-" + std::to_string(::getpid());
    std::string lockPath = run + ".lock";
    // The lock is taken before the directory is made, so another run's sweep finds the lock beside
    // the store. O_CLOEXEC keeps programs started from here from inheriting the lock and holding
    // it on.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A flock belongs to one open of the file, so this also fails while an earlier store of the
    // same process is still held.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // No registry owns the descriptor yet, so it has to be closed here before raising.
        if (fd >= 0)
            ::close(fd);
        PDException::raise(NSInternalInconsistencyException, PDFormat("Unable to create attachment path: %@", run));
    }
    // What a dead run of the same number left is not ours.
    std::error_code ignored;
    fs::remove_all(run, ignored);
    // The constructor makes the directory anew, with mode 0700, since it was just removed.
    auto registry = std::make_shared<AttachmentRegistry>(run);
    // From here on the registry owns the descriptor and closes it in endRun or its destructor.
    registry->runLock_ = fd;
    registry->runLockPath_ = lockPath;
    return registry;
}

void AttachmentRegistry::endRun()
{
    // Takes lock_ itself and must return before the guard below, because std::mutex cannot be
    // locked twice by one thread.
    flushAttachments();
    std::lock_guard guard(lock_);
    // A registry without a run lock is just emptied, and a second call stops here.
    if (runLock_ < 0)
        return;
    ::rmdir(attachmentPath_.c_str());
    ::unlink(runLockPath_.c_str());
    ::close(runLock_);
    // Keeps the destructor from closing the same number again, which may belong to another file by
    // then.
    runLock_ = -1;
}

std::string AttachmentRegistry::safeFileName(const std::string& name)
{
    std::string last = name;
    // Trailing separators go first, so "dir/" gives "dir" and not an empty name. Both kinds count
    // on every platform: "C:\docs\a.txt" gives "a.txt".
    while (!last.empty() && (last.back() == '/' || last.back() == '\\'))
        last.pop_back();
    size_t slash = last.find_last_of("/\\");
    if (slash != std::string::npos)
        last = last.substr(slash + 1);
    std::string clean;
    clean.reserve(last.size());
    // The unsigned type matters: bytes from 0x80 up, as in UTF-8 names, would be negative as
    // signed char and be dropped by the test.
    for (unsigned char c : last) {
        if (c >= 0x20 && c != 0x7f)
            clean += static_cast<char>(c);
    }
    size_t start = clean.find_first_not_of(' ');
    clean = start == std::string::npos ? std::string() : clean.substr(start);
    while (!clean.empty() && clean.back() == ' ')
        clean.pop_back();
    // Tested last, because trimming can produce these names: " .. " becomes "..".
    if (clean == "." || clean == "..")
        return {};
    return clean;
}

std::string AttachmentRegistry::messageKey(Header& header)
{
    std::string key = trimmedValue(header.contentID());
    if (key.empty())
        key = trimmedValue(header.messageID());
    if (key.empty()) {
        key = Header::newMessageID();
        // Stored in the header so that the next call returns the same key; the newline is trimmed
        // off again by trimmedValue.
        header.setMessageID(key + "\n");
    }
    return key;
}

MessageTextAttachment::MessageTextAttachment(std::string fileName, std::string path, IconKind kind)
    : PDTextAttachment(std::move(fileName), kind), path_(std::move(path))
{
}

bool MessageTextAttachment::isEqual(const PDTextAttachment& other) const
{
    if (!PDTextAttachment::isEqual(other))
        return false;
    auto* attachment = dynamic_cast<const MessageTextAttachment*>(&other);
    // Messages are compared by pointer, so two objects loaded from the same mail make the
    // attachments unequal.
    return attachment && attachment->path_ == path_ && attachment->message_ == message_;
}

std::string MessageTextAttachment::textEquivalent() const
{
    return "[Attachment: " + fileName() + "]";
}
