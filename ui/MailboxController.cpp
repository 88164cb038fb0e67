/*
 * Holds the tree of mailboxes under one directory, the path selected in it and the state of the
 * buttons that act on the selection. A rescan replaces the tree and posts PDInitializingMailboxes,
 * through which further trees are merged in. Paths are lists of names and are looked up afresh in
 * the current tree, since entries do not outlast a rescan. Loading runs on its own thread and
 * reports back through the default work queue, where busy_ is updated. Static hooks connect
 * mailboxes to their viewers, and one shared controller lives until termination.
 */
#include "ui/MailboxController.h"

#include "app/Controller.h"
#include "app/MailFetcher.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDWorkQueue.h"
#include "storage/Mailbox.h"
#include "storage/RemoteHostMessageRepository.h"
#include "ui/RepositoryViewer.h"

#include <cmath>
#include <map>
#include <mutex>

namespace {

constexpr const char* ClassName = "MailboxController";

// Guards sharedController. It is not recursive, so nothing that runs while it is held may call
// defaultController or releaseDefaultController.
std::mutex defaultLock;
std::shared_ptr<MailboxController> sharedController;
PDObserverToken terminationObserver;

struct RemoteViewer {
    std::shared_ptr<RepositoryViewer> viewer;
    PDObserverToken closing;
};
// Keyed by address, without owning the mailbox. An entry goes when its viewer closes, when the
// viewer closer runs or when the viewers are released together.
std::map<const RemoteMailbox*, RemoteViewer> remoteViewers;

// Joins the first count names, each with a leading slash: {"Work", "Bills"} with count 1 gives
// "/Work". A count of 0 gives an empty string, and one beyond the end is cut to the list's size.
std::string joinedPath(const std::vector<std::string>& names, size_t count)
{
    std::string path;
    for (size_t i = 0; i < count && i < names.size(); ++i)
        path += "/" + names[i];
    return path;
}

} // namespace

void MailboxController::installViewerHooks()
{
    BerkleyMailbox::setViewerOpener([](const std::shared_ptr<BerkleyMailbox>& mailbox) {
        auto viewer = RepositoryViewer::viewerForMailbox(mailbox);
        if (!viewer)
            return false;
        // One observation per mailbox, renewed when its viewer is a new one.
        struct Closing {
            const void* viewer = nullptr;
            PDObserverToken token;
        };
        // Outlives the opener's calls, so opening the same path again with the same viewer adds no
        // second observer, and viewerDidClose is not called twice for one closing.
        static std::map<std::string, Closing> closings;
        Closing& closing = closings[mailbox->path()];
        if (closing.viewer != viewer.get()) {
            // The observation holds the mailbox weakly, so a stored observer does not keep it in
            // memory.
            std::weak_ptr<BerkleyMailbox> weak = mailbox;
            closing.viewer = viewer.get();
            closing.token = PDNotificationCenter::defaultCenter().addObserver(
                PDRepositoryViewerWillClose, viewer.get(), [weak](const PDNotification&) {
                    if (auto closed = weak.lock())
                        closed->viewerDidClose();
                });
        }
        viewer->display();
        return true;
    });
    BerkleyMailbox::setViewerCloser(
        [](const std::shared_ptr<BerkleyMailbox>& mailbox) { RepositoryViewer::releaseViewerForMailbox(*mailbox); });

    // A remote mailbox's viewer lives while its window is open; the repository stays with
    // the mailbox.
    RemoteMailbox::setViewerOpener([](const std::shared_ptr<RemoteMailbox>& mailbox) {
        // Creates an empty slot on first use; a slot that already has a viewer is merely displayed
        // again.
        auto& slot = remoteViewers[mailbox.get()];
        if (!slot.viewer) {
            slot.viewer = RepositoryViewer::viewerWithRepository(mailbox->repository());
            std::weak_ptr<RemoteMailbox> weak = mailbox;
            // The address serves as a map key and is not dereferenced, so the delayed erase works
            // even after the mailbox has gone.
            const RemoteMailbox* key = mailbox.get();
            slot.closing = PDNotificationCenter::defaultCenter().addObserver(
                PDRepositoryViewerWillClose, slot.viewer.get(), [weak, key](const PDNotification&) {
                    if (auto closed = weak.lock())
                        closed->viewerDidClose();
                    // Not from inside the viewer's own notification.
                    PDWorkQueue::defaultQueue().performSelector([key] { remoteViewers.erase(key); });
                });
        }
        slot.viewer->display();
        return true;
    });
    RemoteMailbox::setViewerCloser([](const std::shared_ptr<RemoteMailbox>& mailbox) {
        auto found = remoteViewers.find(mailbox.get());
        if (found == remoteViewers.end())
            return;
        // The viewer is moved out and its entry erased before close runs. Code reached from close
        // then finds no entry, and the local pointer keeps the viewer alive until close returns.
        auto viewer = std::move(found->second.viewer);
        remoteViewers.erase(found);
        if (viewer->isVisible())
            viewer->close();
    });
    Controller::setMailboxDirectoryAdder([](const void* directory, const MailboxTree& tree) {
        // Only mailbox directories post "PDInitializingMailboxes".
        static_cast<MailboxController*>(const_cast<void*>(directory))->addMailboxes(tree);
    });
}

std::shared_ptr<MailboxController> MailboxController::defaultController(bool openIncoming)
{
    std::shared_ptr<MailboxController> controller;
    {
        std::lock_guard guard(defaultLock);
        // An existing controller is returned straight away, so openIncoming counts just for the
        // call that creates it.
        if (sharedController)
            return sharedController;
        auto active = BerkleyMailbox::activeMailbox();
        if (!active)
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Unable to create Active.mbox at %@", Mailbox::mailboxPath()));
        // Installed before the constructor runs, because its first scan posts
        // PDInitializingMailboxes and the directory adder must be in place by then.
        installViewerHooks();
        sharedController = std::make_shared<MailboxController>(Mailbox::mailboxPath());
        terminationObserver = PDNotificationCenter::defaultCenter().addObserver(
            PDProcessWillTerminate, nullptr, [](const PDNotification&) { releaseDefaultController(); });
        controller = sharedController;
    }
    // Done after the lock is released, since opening calls handlers and starts a thread.
    if (auto incoming = controller->incomingDestination(); incoming && openIncoming)
        controller->openMailbox(incoming);
    return controller;
}

void MailboxController::releaseRemoteViewers()
{
    // The viewers are destroyed from a local map, so anything their destruction triggers sees
    // remoteViewers already empty.
    auto viewers = std::move(remoteViewers);
    remoteViewers.clear();
    viewers.clear();
}

void MailboxController::releaseDefaultController()
{
    std::shared_ptr<MailboxController> released;
    {
        std::lock_guard guard(defaultLock);
        // Taken out under the lock and torn down outside it, so observers of the notification can
        // use defaultController without a deadlock. A second call finds nothing and returns.
        released = std::move(sharedController);
    }
    if (!released)
        return;
    PDNotificationCenter::defaultCenter().postNotificationName(PDCloseMailboxes, released.get());
    // Others may still hold the controller; without its observers it no longer rescans when a
    // mailbox is created or deleted.
    released->observers_.clear();
    releaseRemoteViewers();
}

MailboxController::MailboxController(const std::string& path, PDNotificationCenter& center)
    : path_(PDSystem::standardizePath(path)), center_(center)
{
    // The observers capture this as a plain pointer, so they must not outlive the controller; the
    // destructor clears them first.
    auto rescan = [this](const PDNotification&) { initializeMailboxes(); };
    observers_.push_back(center_.addObserver(PDMailboxCreated, nullptr, rescan));
    observers_.push_back(center_.addObserver(PDMailboxDeleted, nullptr, rescan));
    observers_.push_back(center_.addObserver(PDMailboxBrowserCellUpdated, nullptr,
                                             [this](const PDNotification&) { changed(stateChanged_); }));
    // A different front viewer can change whether a transfer is possible.
    observers_.push_back(center_.addObserver(PDRepositoryViewerDidBecomeKey, nullptr,
                                             [this](const PDNotification&) { updateButtons(); }));
    initializeMailboxes();
}

MailboxController::~MailboxController()
{
    observers_.clear();
}

std::vector<std::shared_ptr<Mailbox>> MailboxController::mailboxes() const
{
    return MailboxDirectory::mailboxes(mailboxes_);
}

void MailboxController::addMailboxes(const MailboxTree& tree)
{
    // Adds to the present tree and leaves the existing selection alone.
    MailboxDirectory::addMailboxes(mailboxes_, tree);
    changed(treeChanged_);
    updateButtons();
}

void MailboxController::initializeMailboxes()
{
    std::shared_ptr<BerkleyMailbox> incoming;
    mailboxes_ = MailboxDirectory::scanMailboxes(path_, &incoming);
    // A scan that finds no incoming mailbox keeps the previous destination, which is why
    // deleteMailbox clears it by hand.
    if (incoming)
        incomingDestination_ = incoming;
    // A selection the new tree no longer holds is dropped.
    if (!selection_.empty() && !MailboxDirectory::entryAtPath(mailboxes_, selection_))
        selection_.clear();
    // Posted once the new tree is in place, so trees added in response join it and not one about
    // to be replaced. The senders' pointer is cast back to a MailboxController by the adder.
    center_.postNotificationName(PDInitializingMailboxes, this);
    changed(treeChanged_);
    updateButtons();
}

std::vector<MailboxController::Row> MailboxController::rowsForColumn(const std::vector<std::string>& path)
{
    std::vector<Row> rows;
    const MailboxTree* column = nullptr;
    try {
        column = MailboxDirectory::columnAtPath(mailboxes_, path);
    } catch (const std::exception& e) {
        // A remote listing that fails shows an empty column.
        PD_LOG_ERROR(ClassName, PDFormat("Unable to list %@: %@", joinedPath(path, path.size()), e.what()));
    }
    if (!column)
        return rows;
    // The last field marks a folder whose contents have not been listed yet, which expandFolder
    // can fetch.
    for (const auto& [name, entry] : *column)
        rows.push_back({name, entry.isMailbox(), entry.mailbox && isBusy(entry.mailbox.get()),
                        entry.fault && !entry.fault->listedMailboxes()});
    return rows;
}

bool MailboxController::expandFolder(const std::vector<std::string>& path)
{
    auto* entry = MailboxDirectory::entryAtPath(mailboxes_, path);
    if (!entry || entry->mailbox)
        return false;
    // Plain folders and those already listed have nothing to fetch and count as expanded.
    if (!entry->fault || entry->fault->listedMailboxes())
        return true;
    try {
        // Called for its effect of filling the folder; a later rowsForColumn reads the names.
        entry->fault->mailboxesAtPath(joinedPath(path, path.size()));
    } catch (...) {
        auto reason = PDThreadSupport::describeException(std::current_exception()).reason;
        ErrorHandler::mainHandler().requestResponse(
            "", "Open", PDFormat("Unable to list the mailboxes in %@: %@", joinedPath(path, path.size()), reason),
            "OK", "", "");
        return false;
    }
    return true;
}

unsigned MailboxController::visibleColumnCount(double panelWidth)
{
    long columnWidth = PDUserDefaults::standardUserDefaults().integerForKey(PDDefaults::MailboxBrowserWidth);
    if (columnWidth <= 0 || panelWidth <= 0)
        return 1;
    // The extra column covers the part left over: a panel of 450 with columns of 200 gives 2 + 1 =
    // 3. An exact fit also gets one more, so 400 gives 3.
    return static_cast<unsigned>(std::floor(panelWidth / static_cast<double>(columnWidth))) + 1;
}

void MailboxController::select(const std::vector<std::string>& path)
{
    // A path the tree does not hold clears the selection instead of keeping the old one.
    selection_ = MailboxDirectory::entryAtPath(mailboxes_, path) ? path : std::vector<std::string>{};
    updateButtons();
}

std::shared_ptr<Mailbox> MailboxController::selectedMailbox()
{
    if (selection_.empty())
        return nullptr;
    auto* entry = MailboxDirectory::entryAtPath(mailboxes_, selection_);
    return entry ? entry->mailbox : nullptr;
}

std::vector<std::shared_ptr<Mailbox>> MailboxController::selectedMailboxes()
{
    // No selection means the whole tree, a mailbox means itself, and a folder means the mailboxes
    // in its column.
    if (selection_.empty())
        return mailboxes();
    auto* entry = MailboxDirectory::entryAtPath(mailboxes_, selection_);
    if (!entry)
        return {};
    if (entry->mailbox)
        return {entry->mailbox};
    if (auto* column = MailboxDirectory::columnAtPath(mailboxes_, selection_))
        return MailboxDirectory::mailboxes(*column);
    return {};
}

std::string MailboxController::selectedPath() const
{
    return joinedPath(selection_, selection_.size());
}

std::string MailboxController::selectedFolderDirectory() const
{
    // Leaves out the last name, giving the folder that contains the selected entry: with path_
    // "/mail" and {"Work", "Bills"} the result is "/mail/Work". The test for an empty selection
    // keeps the unsigned subtraction from wrapping.
    return path_ + joinedPath(selection_, selection_.empty() ? 0 : selection_.size() - 1);
}

void MailboxController::setName(const std::string& name)
{
    name_ = name;
    updateButtons();
}

void MailboxController::windowDidBecomeKey()
{
    updateButtons();
}

// Works the four button states out afresh from the selection, the typed name and the front window,
// then reports them. A state handler that calls select or setName comes straight back here and
// would loop.
void MailboxController::updateButtons()
{
    auto mailbox = selectedMailbox();
    openEnabled_ = mailbox != nullptr;
    deleteEnabled_ = mailbox && mailbox->canDelete();
    addEnabled_ = mailbox && mailbox->canAdd() && !name_.empty();
    transferEnabled_ = false;
    if (mailbox && mailbox->isTransferDestination()) {
        FrontWindow front = frontWindow();
        // Messages cannot go from a repository to itself. isRepositoryInitialized is asked first,
        // so repository() is not called merely to compare when there is none yet.
        transferEnabled_ = front.exists && front.isViewer && front.repository &&
                           !(mailbox->isRepositoryInitialized() && mailbox->repository() == front.repository);
    }
    changed(stateChanged_);
}

MailboxController::FrontWindow MailboxController::frontWindow() const
{
    // An installed handler replaces the default answer, which describes the current viewer.
    if (frontWindow_)
        return frontWindow_();
    FrontWindow front;
    if (auto viewer = RepositoryViewer::currentViewer()) {
        front.exists = true;
        front.isViewer = true;
        front.title = viewer->repository()->title();
        front.repository = viewer->repository();
        front.selectedIndices = viewer->selectedIndices();
    }
    return front;
}

void MailboxController::changed(const std::function<void()>& handler)
{
    if (handler)
        handler();
    // The kind of change is told by the address of the argument, so callers must pass the member
    // treeChanged_ or stateChanged_ itself; a copy of treeChanged_ would be taken for a state
    // change.
    bool tree = &handler == &treeChanged_;
    // A listener may remove itself while it runs: go over a copy.
    auto listeners = listeners_;
    for (const auto& listener : listeners)
        if (const auto& call = tree ? listener.treeChanged : listener.stateChanged)
            call();
}

unsigned MailboxController::addListener(std::function<void()> treeChanged, std::function<void()> stateChanged)
{
    // Ids come from a counter and not from positions, so removing one listener leaves the others'
    // ids valid.
    unsigned id = nextListener_++;
    listeners_.push_back(Listener{id, std::move(treeChanged), std::move(stateChanged)});
    return id;
}

void MailboxController::removeListener(unsigned id)
{
    std::erase_if(listeners_, [id](const Listener& listener) { return listener.id == id; });
}

void MailboxController::refuse()
{
    if (beep_)
        beep_();
}

bool MailboxController::addMailbox()
{
    auto mailbox = selectedMailbox();
    // Repeats the button's conditions, since the method can be called while the button state is
    // out of date.
    if (name_.empty() || !mailbox || !mailbox->canAdd()) {
        refuse();
        return false;
    }
    // The new mailbox goes beside the selected one, not inside it.
    std::string directory = selectedFolderDirectory();
    std::string text = PDFormat("There was an error creating mailbox %@ at path %@", name_, directory);
    std::shared_ptr<Mailbox> created;
    try {
        created = mailbox->createMailboxNamedAtPath(name_, directory);
    } catch (const std::exception&) {
        auto reason = PDThreadSupport::describeException(std::current_exception()).reason;
        ErrorHandler::mainHandler().requestResponse("", "", text + PDFormat(" : %@", reason), "OK", "", "");
        return false;
    }
    // A null result is reported like an exception, but with no reason to append.
    if (!created) {
        ErrorHandler::mainHandler().requestResponse("", "", text, "OK", "", "");
        return false;
    }
    // Empties the name and, through updateButtons, turns the add button off until another is
    // typed.
    setName("");
    return true;
}

bool MailboxController::deleteMailbox()
{
    auto mailbox = selectedMailbox();
    // A busy mailbox is refused because its loading thread is still working on it.
    if (!mailbox || !mailbox->canDelete() || isBusy(mailbox.get())) {
        refuse();
        return false;
    }
    int answer = ErrorHandler::mainHandler().requestResponse(
        "", "Confirm Deletion", PDFormat("Permanently delete mailbox %@?", selectedPath()), "Cancel", "Delete", "");
    // Cancel is the default button and Delete the alternate, so any other answer leaves the
    // mailbox alone.
    if (answer != AlertPresenter::AlternateReturn)
        return false;
    // Cleared before the deletion, because a rescan that finds no incoming mailbox would otherwise
    // leave the deleted one as the destination.
    if (incomingDestination_ == mailbox)
        incomingDestination_.reset();
    if (!mailbox->deleteMailbox())
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unable to delete mailbox: %@", selectedPath()));
    return true;
}

bool MailboxController::openMailbox()
{
    auto mailbox = selectedMailbox();
    PD_REQUIRE(mailbox);
    return openMailbox(mailbox);
}

// Returns true when loading has started; the mailbox is opened later, once the load has succeeded.
// Errors from open are shown here because the caller has long returned.
bool MailboxController::openMailbox(const std::shared_ptr<Mailbox>& mailbox)
{
    return loadMailbox(mailbox, [this, mailbox] {
        try {
            mailbox->open();
        } catch (...) {
            auto text = PDThreadSupport::describeException(std::current_exception());
            ErrorHandler::mainHandler().requestResponse("", "Open", PDFormat("Unable to open the mailbox: %@", text.reason),
                                                        "OK", "", "");
        }
        updateButtons();
    });
}

bool MailboxController::loadMailbox(const std::shared_ptr<Mailbox>& mailbox, std::function<void()> loaded)
{
    PD_REQUIRE(mailbox);
    if (isBusy(mailbox.get())) {
        refuse();
        return false;
    }
    mailbox->setStatus(Mailbox::Opening);
    // Marked busy before the thread starts, so a second request in the meantime is refused.
    busy_.insert(mailbox.get());
    changed(stateChanged_);

    // A weak reference to a member tells finish whether the controller still exists, as the load
    // may outlast it. The mailbox is captured by a shared pointer and stays alive for the thread.
    std::weak_ptr<bool> alive = alive_;
    auto finish = [this, alive, mailbox, loaded = std::move(loaded)](std::optional<std::string> failure) {
        if (alive.expired())
            return;
        // Removed before the callbacks run, so loaded can start another load of this mailbox and
        // handlers see it as free.
        busy_.erase(mailbox.get());
        if (failure) {
            // Puts back the Opening status set above; on success the thread has already set
            // Loaded.
            mailbox->setStatus(Mailbox::Idle);
            changed(stateChanged_);
            ErrorHandler::mainHandler().requestResponse("", "Open", *failure, "OK", "", "");
            return;
        }
        changed(stateChanged_);
        if (loaded)
            loaded();
    };
    PDThread::detachNewThreadSelector("openMailbox:", ClassName, [mailbox, finish] {
        // An exception cannot leave the thread to reach the caller, so it is carried over as text.
        // An empty failure means success.
        std::optional<std::string> failure;
        try {
            mailbox->load();
            mailbox->setStatus(Mailbox::Loaded);
        } catch (...) {
            auto text = PDThreadSupport::describeException(std::current_exception());
            failure = PDFormat("Unable to load the mailbox: %@", text.reason);
        }
        PDWorkQueue::defaultQueue().performSelector([finish, failure] { finish(failure); });
    });
    return true;
}

// Copies the front viewer's selected messages into the selected mailbox's repository. A missing or
// unsuitable front window is raised inside the try block, so it takes the same route to an alert
// as a failed transfer.
bool MailboxController::transferMessages()
{
    auto mailbox = selectedMailbox();
    if (!mailbox) {
        refuse();
        return false;
    }
    try {
        FrontWindow front = frontWindow();
        if (!front.exists)
            PDException::raise(NSInternalInconsistencyException, PDFormat("No delegate for main window: %@", front.title));
        if (!front.isViewer || !front.repository)
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Main window is not a subclass of RepositoryViewer: %@", front.title));
        // Messages still on a server are downloaded first: none goes over half read.
        if (auto remote = std::dynamic_pointer_cast<RemoteHostMessageRepository>(front.repository)) {
            // Called for the download; the returned message is not needed. An exception here stops
            // the transfer before it begins.
            for (unsigned index : front.selectedIndices)
                remote->downloadedMessageAtIndex(index);
        }
        mailbox->repository()->transferMessagesAtIndices(front.selectedIndices, front.repository);
    } catch (const std::exception&) {
        auto reason = PDThreadSupport::describeException(std::current_exception()).reason;
        ErrorHandler::mainHandler().requestResponse("", "", PDFormat("There was an error transferring messages: %@", reason),
                                                    "OK", "", "");
        return false;
    }
    return true;
}

std::string MailboxController::frameName() const
{
    // The path is part of the name, so controllers on different directories keep separate frames:
    // "/mail" gives "MailboxPanel@/mail".
    return PDFormat("%@@%@", "MailboxPanel", path_);
}

std::optional<std::string> MailboxController::savedFrame() const
{
    return PDUserDefaults::standardUserDefaults().stringForKey("NSWindow Frame " + frameName());
}

void MailboxController::saveFrame(const std::string& frame)
{
    // Has to build the same key as savedFrame, or the stored frame would not be found again.
    PDUserDefaults::standardUserDefaults().setObject(PDPlist(frame), "NSWindow Frame " + frameName());
}
