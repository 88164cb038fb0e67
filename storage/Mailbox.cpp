/*
 * Creates, finds, opens and deletes mailboxes, both local ones (a directory "name.mbox" holding a
 * file "mbox") and those on a remote host. Local mailboxes go through a registry, so that code
 * asking for the same path shares one object and thereby one repository, which is made on first
 * use. Opening a local mailbox takes its lock file, and viewerDidClose gives it up again. Remote
 * mailboxes get their repository from makeRepository, which Imap4Mailbox overrides. The viewer
 * hooks are copied under their mutex and called after it is released.
 */
#include "storage/Mailbox.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDStringExtensions.h"
#include "protocols/HostObject.h"
#include "storage/CachedBerkleyMessageRepository.h"
#include "storage/Imap4MessageRepository.h"
#include "storage/RemoteMailboxes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* ClassName = "Mailbox";
// Pause between attempts at a mailbox's own lock file.
constexpr unsigned MailboxLockPause = 100;

std::mutex pathLock;
// Empty until mailboxPath is first asked, and again after setMailboxPath with an empty path; the
// next question then reads the user default anew.
std::optional<std::string> mailboxesPath;

std::mutex registryLock;
// Maps standardized paths to mailboxes; registryLock must be held around each use. The pointers
// are weak, so the registry keeps no mailbox alive, and an expired entry stays until its path is
// asked for again or the mailbox is deleted.
std::map<std::string, std::weak_ptr<BerkleyMailbox>>& registry()
{
    static std::map<std::string, std::weak_ptr<BerkleyMailbox>> mailboxes;
    return mailboxes;
}

std::mutex viewerHooksLock;
BerkleyMailbox::ViewerOpener viewerOpener;
BerkleyMailbox::ViewerCloser viewerCloser;

// "/a/b" gives "/a", "/b" gives "/", and a name without a slash gives ".".
std::string parentDirectory(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

// The user default is read once and the result kept, so a later change of the default has no
// effect until the path is reset. A default that is set but empty counts as not set.
std::string Mailbox::mailboxPath()
{
    std::lock_guard guard(pathLock);
    if (!mailboxesPath) {
        auto configured = PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::MailboxesDirectory);
        mailboxesPath = PDSystem::standardizePath(
            configured && !configured->empty() ? *configured : PDSystem::homeDirectory() + "/Mailboxes");
    }
    return *mailboxesPath;
}

void Mailbox::setMailboxPath(const std::string& path)
{
    std::lock_guard guard(pathLock);
    if (path.empty())
        mailboxesPath.reset();
    else
        mailboxesPath = PDSystem::standardizePath(path);
}

std::shared_ptr<BerkleyMailbox> Mailbox::createMailboxNamed(const std::string& name)
{
    return createMailboxNamed(name, mailboxPath());
}

// The name "Work" in directory "/m" leads to the file "/m/Work.mbox/mbox". An existing file is
// simply opened; PDMailboxCreated is posted only when this call made the file. Null means a
// refused name, or a directory or file that could not be created.
std::shared_ptr<BerkleyMailbox> Mailbox::createMailboxNamed(const std::string& name, const std::string& directory)
{
    // The name becomes a single path component, so a slash or a dot name, which would lead to
    // another directory, is refused.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return nullptr;
    std::string mailboxDirectory = directory + "/" + name + ".mbox";
    try {
        PDSystem::createDirectories(mailboxDirectory, 0700);
    } catch (const PDException& e) {
        PD_LOG_ERROR(ClassName, e.reason());
        return nullptr;
    }
    std::string file = PDSystem::standardizePath(mailboxDirectory + "/mbox");
    if (PDSystem::fileExists(file))
        return BerkleyMailbox::initWithPath(file);

    // O_EXCL makes creation a single step: if another process creates the file after the test
    // above, this open fails with EEXIST and the other's file is used, not truncated.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return BerkleyMailbox::initWithPath(file);
        PD_LOG_ERROR(ClassName, PDFormat("Unable to create mailbox %@: %s", file, std::strerror(errno)));
        return nullptr;
    }
    // The mode given to open is reduced by the process's umask; fchmod sets exactly 0600. A
    // failure is logged and the mailbox is used all the same.
    if (::fchmod(fd, 0600) != 0)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to set permissions on mailbox: %@", file));
    ::close(fd);
    // The directory itself must be writable, not just the file, because the table of contents is
    // replaced there by writing a new file and renaming it.
    if (::access(mailboxDirectory.c_str(), W_OK) != 0)
        PDException::raise(NSInternalInconsistencyException, PDFormat("Mailbox is not writable: %@", file));
    auto mailbox = BerkleyMailbox::initWithPath(file);
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailboxCreated, mailbox.get());
    return mailbox;
}

std::shared_ptr<Mailbox> Mailbox::createMailboxNamedAtPath(const std::string& name, const std::string& directory)
{
    return createMailboxNamed(name, directory);
}

// Appends to this mailbox first and deletes from the source afterwards. If the append raises, the
// source still has its messages; if the deletion fails, they stand in both mailboxes and false is
// returned. One transaction on the source spans the reads and the deletion, as the indices must
// mean the same messages in both.
bool Mailbox::transferMessages(const PDIndexList& indices, Mailbox& source)
{
    auto from = source.repository();
    auto to = repository();
    std::vector<MessagePtr> moving;
    from->beginTransaction();
    try {
        for (unsigned index : indices)
            moving.push_back(from->messageAtIndex(index));
        to->appendMessages(moving);
        bool deleted = from->deleteMessagesAtIndices(indices);
        from->endTransaction();
        return deleted;
    } catch (...) {
        // The transaction must be closed on this way out too, before the caller sees the
        // exception.
        from->endTransaction();
        throw;
    }
}

BerkleyMailbox::BerkleyMailbox(std::string path) : path_(std::move(path))
{
    // Uses path_, as the parameter has been moved from. The lock is made for the mailbox's
    // directory with a trailing slash, not for the mbox file.
    lock_ = PDLockFile::lockWithPath(parentDirectory(path_) + "/");
    lock_->setTimeout(MailboxLockPause);
}

// registryLock is held from the search to the insertion, so two threads asking for one path cannot
// each make a mailbox. Two objects would mean two repositories and two locks on the same file.
std::shared_ptr<BerkleyMailbox> BerkleyMailbox::initWithPath(const std::string& path)
{
    std::string standard = PDSystem::standardizePath(path);
    std::lock_guard guard(registryLock);
    auto& mailboxes = registry();
    if (auto it = mailboxes.find(standard); it != mailboxes.end()) {
        if (auto existing = it->second.lock())
            return existing;
    }
    auto mailbox = std::make_shared<BerkleyMailbox>(standard);
    // Also replaces an entry whose mailbox has gone away.
    mailboxes[standard] = mailbox;
    return mailbox;
}

// Only looks: null means that no mailbox object for the path is alive, whether or not the file
// exists.
std::shared_ptr<BerkleyMailbox> BerkleyMailbox::cachedMailboxWithPath(const std::string& path)
{
    std::lock_guard guard(registryLock);
    auto& mailboxes = registry();
    auto it = mailboxes.find(PDSystem::standardizePath(path));
    return it == mailboxes.end() ? nullptr : it->second.lock();
}

std::shared_ptr<BerkleyMailbox> BerkleyMailbox::activeMailbox()
{
    // The incoming mailbox lives as long as the process, so the fetcher and the viewers
    // share one repository on it.
    static std::mutex activeLock;
    static std::shared_ptr<BerkleyMailbox> active;
    // Asked anew on each call, so that after a change of the mailbox path the Active mailbox of
    // the new directory takes the place of the one held here.
    auto mailbox = createMailboxNamed("Active");
    std::lock_guard guard(activeLock);
    active = mailbox;
    return mailbox;
}

std::shared_ptr<BerkleyMailbox> BerkleyMailbox::draftsMailbox()
{
    return createMailboxNamed("Drafts");
}

std::shared_ptr<BerkleyMailbox> BerkleyMailbox::outgoingMailbox()
{
    return createMailboxNamed("Outgoing");
}

// The lock is held while the repository is made, so threads asking at the same time get the same
// one.
MessageRepositoryPtr BerkleyMailbox::repository()
{
    std::lock_guard guard(repositoryLock_);
    if (!repository_)
        repository_ = CachedBerkleyMessageRepository::repositoryWithPath(path_);
    return repository_;
}

bool BerkleyMailbox::isRepositoryInitialized() const
{
    std::lock_guard guard(repositoryLock_);
    return repository_ != nullptr;
}

bool BerkleyMailbox::isIncomingDestination() const
{
    std::string directory = parentDirectory(path_);
    const std::string suffix = "Active.mbox";
    // The length is compared first because the subtraction would wrap around for a directory
    // shorter than the suffix. For "/m/Active.mbox/mbox" the directory "/m/Active.mbox" matches.
    return directory.size() >= suffix.size() &&
           directory.compare(directory.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Removes the whole directory with all it holds, the table of contents included. Files go first:
// when that fails, the registry entry and the viewer stay as they were and nothing is announced.
bool BerkleyMailbox::deleteMailbox()
{
    std::error_code error;
    std::filesystem::remove_all(parentDirectory(path_), error);
    if (error) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to delete mailbox %@: %@", path_, error.message()));
        return false;
    }
    {
        std::lock_guard guard(registryLock);
        // Without this a later initWithPath for the path could hand out this deleted mailbox while
        // somebody still holds it.
        registry().erase(path_);
    }
    if (viewerShown_) {
        ViewerCloser closer;
        {
            std::lock_guard guard(viewerHooksLock);
            closer = viewerCloser;
        }
        if (closer)
            closer(shared_from_this());
        // Called whether or not there was a closer, so the shown flag and the lock file are given
        // up in either case.
        viewerDidClose();
    }
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailboxDeleted, this);
    return true;
}

void BerkleyMailbox::setViewerOpener(ViewerOpener opener)
{
    std::lock_guard guard(viewerHooksLock);
    viewerOpener = std::move(opener);
}

void BerkleyMailbox::setViewerCloser(ViewerCloser closer)
{
    std::lock_guard guard(viewerHooksLock);
    viewerCloser = std::move(closer);
}

// Goes from the file check to the lock and then to the viewer. The lock is kept only while a
// viewer is shown; viewerDidClose is what releases it.
bool BerkleyMailbox::open()
{
    auto& handler = ErrorHandler::mainHandler();
    // A mailbox removed behind our back would be recreated empty by the lock file and the
    // first append; say so instead.
    if (!PDSystem::fileExists(path_)) {
        handler.requestResponse("", "Open", PDFormat("The mailbox %@ no longer exists.", path_), "OK", "", "");
        return false;
    }
    std::string title = repository()->title();
    // Tells a lock taken by this call from one held already. Only the former may be released when
    // the viewer fails to appear, since the latter belongs to a viewer that is still open.
    bool lockedNow = false;
    if (!lock_->hasLock()) {
        if (!lock_->lock()) {
            int answer = handler.requestResponseForError(
                "", "Open",
                "The mailbox %@ is currently locked by %@ on host %@.  If you open a mailbox that already is in use, "
                "you may damage its contents.",
                "Open Anyway", "Don't Open", "", title, lock_->lockingUser(), lock_->lockingHost());
            // Every answer but the default one leaves the other user's lock alone. Taking it by
            // force can fail as well, and then the mailbox is not opened.
            if (answer != AlertPresenter::DefaultReturn)
                return false;
            if (!lock_->lockWithForce(true)) {
                handler.requestResponse("", "Open", PDFormat("Unable to lock the mailbox %@.", title), "OK", "", "");
                return false;
            }
        }
        lockedNow = true;
    }

    ViewerOpener opener;
    {
        std::lock_guard guard(viewerHooksLock);
        opener = viewerOpener;
    }
    bool shown = false;
    if (opener) {
        // Needs a mailbox owned by a shared_ptr, as initWithPath makes them; shared_from_this
        // throws for any other.
        shown = opener(shared_from_this());
    } else {
        PD_LOG_ERROR(ClassName, PDFormat("No viewer to show the mailbox %@", title));
    }
    if (shown) {
        viewerShown_ = true;
    } else if (lockedNow && !viewerShown_) {
        // Without a viewer nobody would give the lock up again.
        lock_->unlock();
    }
    return shown;
}

// May be called more than once, for instance by a viewer's own closing and then by deleteMailbox:
// the second call finds no lock held and does nothing.
void BerkleyMailbox::viewerDidClose()
{
    viewerShown_ = false;
    if (lock_->hasLock())
        lock_->unlock();
}

// --- Remote mailboxes.

namespace {

std::mutex remoteHooksLock;
RemoteMailbox::ViewerOpener remoteViewerOpener;
RemoteMailbox::ViewerCloser remoteViewerCloser;

} // namespace

RemoteMailbox::RemoteMailbox(std::shared_ptr<HostObject> host, std::string cachingPath)
    : host_(std::move(host)), cachingPath_(std::move(cachingPath))
{
    // Tests the member, because the parameter was moved from in the initializer list and is null
    // by now.
    PD_REQUIRE(host_);
}

// An empty caching path leaves the choice of the cache's place to the repository. remoteRepository
// calls this once, at the first request and with repositoryLock_ held, so that overrides run under
// that lock.
std::shared_ptr<RemoteHostMessageRepository> RemoteMailbox::makeRepository()
{
    if (cachingPath_.empty())
        return std::make_shared<RemoteHostMessageRepository>(host_);
    return std::make_shared<RemoteHostMessageRepository>(host_, cachingPath_);
}

std::shared_ptr<RemoteHostMessageRepository> RemoteMailbox::remoteRepository()
{
    std::lock_guard guard(repositoryLock_);
    if (!repository_)
        repository_ = makeRepository();
    return repository_;
}

MessageRepositoryPtr RemoteMailbox::repository()
{
    return remoteRepository();
}

bool RemoteMailbox::isRepositoryInitialized() const
{
    std::lock_guard guard(repositoryLock_);
    return repository_ != nullptr;
}

void RemoteMailbox::load()
{
    remoteRepository()->reloadHeaders();
}

void RemoteMailbox::setViewerOpener(ViewerOpener opener)
{
    std::lock_guard guard(remoteHooksLock);
    remoteViewerOpener = std::move(opener);
}

void RemoteMailbox::setViewerCloser(ViewerCloser closer)
{
    std::lock_guard guard(remoteHooksLock);
    remoteViewerCloser = std::move(closer);
}

// Takes no lock file, unlike a local mailbox, so a viewer that does not appear leaves nothing to
// undo.
bool RemoteMailbox::open()
{
    ViewerOpener opener;
    {
        std::lock_guard guard(remoteHooksLock);
        opener = remoteViewerOpener;
    }
    if (!opener) {
        PD_LOG_ERROR(ClassName, PDFormat("No viewer to show the mailbox %@", repository()->title()));
        return false;
    }
    bool shown = opener(shared_from_this());
    if (shown)
        viewerShown_ = true;
    return shown;
}

// Does nothing unless open() has shown a viewer. The flag is cleared even when no closer is set.
void RemoteMailbox::closeViewer()
{
    if (!viewerShown_)
        return;
    ViewerCloser closer;
    {
        std::lock_guard guard(remoteHooksLock);
        closer = remoteViewerCloser;
    }
    if (closer)
        closer(shared_from_this());
    viewerShown_ = false;
}

Imap4Mailbox::Imap4Mailbox(std::shared_ptr<HostObject> host, std::string mailbox, std::string delimiter,
                           std::string cachingPath)
    : RemoteMailbox(std::move(host), std::move(cachingPath)), mailbox_(std::move(mailbox)),
      delimiter_(std::move(delimiter))
{
    // IMAP treats the name INBOX without regard to case, so "Inbox" counts too. A mailbox below
    // it, such as "INBOX/Work", does not.
    inbox_ = PDString::compareIgnoringCase(mailbox_, "INBOX") == 0;
}

std::shared_ptr<RemoteHostMessageRepository> Imap4Mailbox::makeRepository()
{
    auto repository = cachingPath_.empty() ? std::make_shared<Imap4MessageRepository>(host_, mailbox_)
                                           : std::make_shared<Imap4MessageRepository>(host_, mailbox_, cachingPath_);
    // The title is handed over only when the repository is made; with an empty one the repository
    // keeps its own.
    if (!title_.empty())
        repository->setTitle(title_);
    return repository;
}

std::shared_ptr<Imap4MessageRepository> Imap4Mailbox::imapRepository()
{
    // The cast is unchecked and holds because makeRepository above builds nothing but
    // Imap4MessageRepository; an override in a subclass has to keep to that.
    return std::static_pointer_cast<Imap4MessageRepository>(remoteRepository());
}

// A refusal by the server raises in the first call, so the viewer stays open and no deletion is
// announced. False is never returned.
bool Imap4Mailbox::deleteMailbox()
{
    imapRepository()->deleteMailbox(mailbox_);
    closeViewer();
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailboxDeleted, this);
    return true;
}

// The directory argument is ignored; the place follows from this mailbox's own name. The
// repository raises if the server refuses, before any mailbox object is made or announced.
std::shared_ptr<Mailbox> Imap4Mailbox::createMailboxNamedAtPath(const std::string& name, const std::string&)
{
    if (name.empty() || (!delimiter_.empty() && name.find(delimiter_) != std::string::npos))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@: unable to create %@: %@", imapRepository()->title(), name,
                                    "a name may not be empty or hold the server's delimiter"));
    // Beside this mailbox: its parent's name, then the new name.
    std::string parent;
    // With delimiter "/" and this mailbox "Work/Old", the delimiter is found at 4 and the parent
    // is "Work/", so the name "New" gives "Work/New". From INBOX, a top-level mailbox or a server
    // without a delimiter the parent stays empty and the result is "New".
    if (!inbox_ && !delimiter_.empty()) {
        auto at = mailbox_.rfind(delimiter_);
        if (at != std::string::npos)
            parent = mailbox_.substr(0, at + delimiter_.size());
    }
    std::string full = parent + name;
    imapRepository()->createMailbox(full);
    std::string cache = RemoteMailboxes::cachingPathForHost(*host_, full, delimiter_);
    auto created = std::make_shared<Imap4Mailbox>(host_, full, delimiter_, cache);
    // Set before anything asks for the repository, as makeRepository passes on the title it finds
    // at that moment.
    created->setTitle(PDFormat("%@@%@ - %@", host_->username(), host_->host(), full));
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailboxCreated, created.get());
    return created;
}
