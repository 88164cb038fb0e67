/*
 * Drives the main window's mailbox pane: it shows the selected mailbox in a viewer and supplies
 * the unread counts, status line and saved splitter sizes around it. A selection goes through the
 * shared MailboxController to show(), at once if the repository is initialized, otherwise after a
 * load during which loading_ names the mailbox awaited. shown_ and viewer_ describe what the pane
 * holds, and a local mailbox's lock file is taken and given up along with them. Notifications and
 * tree changes lead to recounts, and outcomes reach the window through its tree, pane and state
 * handlers. Queued work carries a weak handle to alive_ and does nothing once that has expired.
 */
#include "ui/MainWindowController.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDPlist.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDWorkQueue.h"
#include "model/Header.h"
#include "storage/Mailbox.h"
#include "storage/MailboxDirectory.h"
#include "storage/RemoteHostMessageRepository.h"

#include <atomic>
#include <sstream>

namespace {

constexpr const char* ClassName = "MainWindowController";
constexpr const char* SizesKeyPrefix = "PDSplitter Sizes ";

// Null headers are skipped, and a deleted message does not count even if it was never read.
unsigned unreadIn(MessageRepository& repository)
{
    unsigned unread = 0;
    for (const auto& header : repository.headers())
        if (header && !header->isRead() && !header->isDeleted())
            ++unread;
    return unread;
}

} // namespace

MainWindowController::MainWindowController(std::shared_ptr<MailboxController> mailboxes)
    : mailboxes_(std::move(mailboxes))
{
    PD_REQUIRE(mailboxes_);
    listener_ = mailboxes_->addListener(
        [this] {
            // A shown mailbox the new tree no longer holds is no longer shown.
            if (shown_) {
                bool held = false;
                for (const auto& mailbox : mailboxes_->mailboxes())
                    held = held || mailbox == shown_;
                // Mailboxes are compared by pointer, so a rescan that builds a new object for the
                // same folder also clears the pane.
                if (!held)
                    clearPane();
            }
            refreshCounts();
            if (treeChanged_)
                treeChanged_();
        },
        [this] {
            // A load that failed leaves its mailbox idle without showing it.
            if (loading_ && !mailboxes_->isBusy(loading_.get()) && loading_->status() != Mailbox::Loaded) {
                // A load whose status is Loaded does not get here: the callback given to
                // loadMailbox still has to find loading_ equal to its mailbox before it shows it.
                loading_.reset();
                changed();
            }
        });
    // Both notifications go to the deferred recount, not to refreshCounts() itself, so a burst
    // does not walk all the headers each time.
    auto& center = PDNotificationCenter::defaultCenter();
    auto recount = [this](const PDNotification&) { scheduleCounts(); };
    observers_.push_back(center.addObserver(PDMessageRepositoryUpdated, nullptr, recount));
    observers_.push_back(center.addObserver(PDHeaderUpdated, nullptr, recount));
    refreshCounts();
}

MainWindowController::~MainWindowController()
{
    // The callbacks registered here capture this, so they are dropped before the members they use.
    // The lock goes last, once the pane's viewer is gone.
    observers_.clear();
    mailboxes_->removeListener(listener_);
    viewer_.reset();
    releaseLock(shown_);
}

// An empty path, or one that selects no mailbox, drops a pending load and empties the pane.
// Selecting the mailbox already shown leaves its viewer as it is.
void MainWindowController::select(const std::vector<std::string>& path)
{
    mailboxes_->select(path);
    auto mailbox = path.empty() ? nullptr : mailboxes_->selectedMailbox();
    if (mailbox && mailbox == shown_)
        return;
    if (!mailbox) {
        loading_.reset();
        clearPane();
        return;
    }
    if (mailbox->isRepositoryInitialized()) {
        loading_.reset();
        show(mailbox, path);
        return;
    }
    loading_ = mailbox;
    // path cannot be empty here: an empty one gave a null mailbox and returned above.
    loadingName_ = path.back();
    changed();
    std::weak_ptr<bool> alive = alive_;
    // The callback runs later on the main thread. If A is selected and then B while A is still
    // loading, loading_ is B, so the end of A's load changes nothing and B's shows the pane.
    mailboxes_->loadMailbox(mailbox, [this, alive, mailbox, path] {
        // Only the last mailbox asked for is shown.
        if (alive.expired() || loading_ != mailbox)
            return;
        loading_.reset();
        show(mailbox, path);
    });
}

// The repository must be loaded by now; select() calls this only for an initialized one or from
// the load's completion.
void MainWindowController::show(const std::shared_ptr<Mailbox>& mailbox, const std::vector<std::string>& path)
{
    auto repository = mailbox->repository();
    // A local mailbox shown here is in use as when it has a window: its lock file is taken
    // when free (another holder keeps its lock; its own window asks about forcing it).
    if (auto* berkley = dynamic_cast<BerkleyMailbox*>(mailbox.get());
        berkley && berkley->lockFile() && !berkley->lockFile()->hasLock())
        berkley->lockFile()->lock();
    // The old mailbox is kept until the new lock has been tried and the old viewer dropped.
    // Showing the same mailbox again must not release the lock it still needs.
    auto previous = shown_;
    viewer_.reset();
    if (previous != mailbox)
        releaseLock(previous);
    shown_ = mailbox;
    shownPath_ = path;
    viewer_ = RepositoryViewer::viewerInPane(repository, paneViewFactory_);
    // The filter belongs to the window, not the viewer, so each new viewer has to be given the
    // current text.
    viewer_->setQuickFilter(filter_);
    viewer_->display();
    // This entry lets the handlers below read a count for the new mailbox at once; the next
    // refreshCounts() rebuilds the map.
    counts_[mailbox.get()] = viewer_->unreadCount();
    if (paneChanged_)
        paneChanged_();
    changed();
}

void MainWindowController::clearPane()
{
    auto previous = shown_;
    // Noted before the members are reset, so that clearing an empty pane does not report a pane
    // change.
    bool had = viewer_ || shown_;
    viewer_.reset();
    shown_.reset();
    shownPath_.clear();
    releaseLock(previous);
    if (had && paneChanged_)
        paneChanged_();
    changed();
}

void MainWindowController::releaseLock(const std::shared_ptr<Mailbox>& mailbox)
{
    // The cast gives null for a null mailbox and for one that is not local, so callers may pass
    // either and nothing happens.
    auto* berkley = dynamic_cast<BerkleyMailbox*>(mailbox.get());
    // Its own window still holds it.
    if (berkley && !berkley->hasViewer() && berkley->lockFile() && berkley->lockFile()->hasLock())
        berkley->lockFile()->unlock();
}

// Searches the browser tree depth first, with path serving as both the current position and the
// result. A hit returns without popping, so the names from the root to the mailbox remain, such as
// {"Work", "Lists"}. The answer is empty for a null mailbox or one that is not found.
std::vector<std::string> MainWindowController::pathOf(const std::shared_ptr<Mailbox>& mailbox)
{
    std::vector<std::string> path;
    if (!mailbox)
        return path;
    std::function<bool()> search = [&] {
        // The rows are fetched once, by value, before path grows, so the recursion does not
        // disturb this loop. Folders not yet listed by their server are not entered.
        for (const auto& row : mailboxes_->rowsForColumn(path)) {
            path.push_back(row.name);
            if (row.leaf) {
                auto* entry = MailboxDirectory::entryAtPath(mailboxes_->mailboxTree(), path);
                if (entry && entry->mailbox == mailbox)
                    return true;
            } else if (!row.unlisted && search()) {
                return true;
            }
            path.pop_back();
        }
        return false;
    };
    if (!search())
        path.clear();
    return path;
}

bool MainWindowController::openSelectedMailbox()
{
    if (!mailboxes_->selectedMailbox() || !mailboxes_->openEnabled())
        return false;
    return mailboxes_->openMailbox();
}

// Needs selected rows in the pane and a destination that is a mailbox, not a folder, other than
// the one shown and willing to receive messages.
bool MainWindowController::canTransferTo(const std::vector<std::string>& destination)
{
    auto* entry = MailboxDirectory::entryAtPath(mailboxes_->mailboxTree(), destination);
    return viewer_ && !viewer_->selectedRows().empty() && entry && entry->mailbox && entry->mailbox != shown_ &&
           entry->mailbox->isTransferDestination();
}

bool MainWindowController::transferSelectedMessages(const std::vector<std::string>& destination)
{
    if (!canTransferTo(destination))
        return false;
    // canTransferTo() has just found this entry with its mailbox, which is why the lookup is
    // dereferenced without a check.
    auto mailbox = MailboxDirectory::entryAtPath(mailboxes_->mailboxTree(), destination)->mailbox;
    auto source = viewer_->repository();
    PDIndexList indices = viewer_->selectedIndices();
    try {
        // Messages still on a server are downloaded first: none goes over half read.
        if (auto remote = std::dynamic_pointer_cast<RemoteHostMessageRepository>(source))
            for (unsigned index : indices)
                remote->downloadedMessageAtIndex(index);
        // Reached only when every download above succeeded; an exception there goes to the alert
        // with no transfer begun.
        mailbox->repository()->transferMessagesAtIndices(indices, source);
    } catch (const std::exception&) {
        auto reason = PDThreadSupport::describeException(std::current_exception()).reason;
        ErrorHandler::mainHandler().requestResponse("", "", PDFormat("There was an error transferring messages: %@", reason),
                                                    "OK", "", "");
        return false;
    }
    refreshCounts();
    return true;
}

// The text is kept even with no viewer, and show() applies it to the next one.
void MainWindowController::setQuickFilter(const std::string& text)
{
    if (text == filter_)
        return;
    filter_ = text;
    if (viewer_)
        viewer_->setQuickFilter(text);
    changed();
}

// No value means the mailbox has not been counted, which differs from a count of zero.
std::optional<unsigned> MainWindowController::unreadCount(const Mailbox& mailbox) const
{
    auto found = counts_.find(&mailbox);
    if (found == counts_.end())
        return std::nullopt;
    return found->second;
}

std::optional<unsigned> MainWindowController::unreadCount(const std::vector<std::string>& path)
{
    auto* entry = MailboxDirectory::entryAtPath(mailboxes_->mailboxTree(), path);
    if (!entry || !entry->mailbox)
        return std::nullopt;
    return unreadCount(*entry->mailbox);
}

unsigned MainWindowController::totalUnread() const
{
    unsigned total = 0;
    for (const auto& [mailbox, count] : counts_)
        total += count;
    return total;
}

// Builds a new map instead of updating the old one, so mailboxes that left the tree or are no
// longer counted drop out. Handlers are called only if some count or entry differs.
void MainWindowController::refreshCounts()
{
    // Cleared before counting, so a header change from here on can schedule another pass.
    countsScheduled_ = false;
    std::map<const Mailbox*, unsigned> counts;
    for (const auto& mailbox : mailboxes_->mailboxes()) {
        // Remote mailboxes are counted when shown: their headers come from the server.
        bool local = dynamic_cast<BerkleyMailbox*>(mailbox.get()) != nullptr;
        // The shown mailbox is counted whether local or remote. Other local ones need an
        // initialized repository that is not still opening, and are otherwise left out until a
        // later recount.
        if (mailbox == shown_ && viewer_)
            counts[mailbox.get()] = unreadIn(*viewer_->repository());
        else if (local && mailbox->isRepositoryInitialized() && mailbox->status() != Mailbox::Opening)
            counts[mailbox.get()] = unreadIn(*mailbox->repository());
    }
    if (counts == counts_)
        return;
    counts_ = std::move(counts);
    changed();
}

void MainWindowController::scheduleCounts()
{
    // Header changes come in bursts (a fetch, a mailbox marked read): count once after.
    if (countsScheduled_)
        return;
    // Of 50 header updates arriving before the queue runs, the first sets this flag and queues a
    // recount; the other 49 return above.
    countsScheduled_ = true;
    std::weak_ptr<bool> alive = alive_;
    PDWorkQueue::defaultQueue().performSelector([this, alive] {
        if (!alive.expired())
            refreshCounts();
    });
}

// Loads the idle, uninitialized local mailboxes one after another on a single thread, so that they
// get unread counts without being opened. The recount is sent back to the main queue.
void MainWindowController::loadLocalMailboxes()
{
    std::vector<std::shared_ptr<Mailbox>> waiting;
    for (const auto& mailbox : mailboxes_->mailboxes())
        if (dynamic_cast<BerkleyMailbox*>(mailbox.get()) && !mailbox->isRepositoryInitialized() &&
            !mailboxes_->isBusy(mailbox.get()))
            waiting.push_back(mailbox);
    if (waiting.empty())
        return;
    std::weak_ptr<bool> alive = alive_;
    PDThread::detachNewThreadSelector("loadLocalMailboxes", ClassName, [waiting, alive, this] {
        for (const auto& mailbox : waiting) {
            if (alive.expired())
                return;
            try {
                // Exceptions stop here so that one bad mailbox does not keep the rest from
                // loading.
                mailbox->load();
            } catch (...) {
                // Opened later, the mailbox says what is wrong with it.
            }
        }
        PDWorkQueue::defaultQueue().performSelector([this, alive] {
            if (!alive.expired())
                refreshCounts();
        });
    });
}

// A pending load takes precedence over the shown mailbox. Otherwise 3 rows with 2 unread in
// "Inbox" give "Inbox: 3 messages, 2 unread", and a filter matching one gives "Inbox: 1 message
// matches", without the unread part. Activity text goes in front, separated by two spaces.
std::string MainWindowController::statusText() const
{
    std::string text;
    if (loading_) {
        text = PDFormat(PDLocalizedString("Opening %@...", ""), loadingName_);
    } else if (viewer_) {
        std::string title = viewer_->title();
        unsigned shown = viewer_->rowCount();
        // The count follows read marks at once; the viewer's own at its next refresh.
        unsigned unread = unreadCount(*shown_).value_or(viewer_->unreadCount());
        if (!filter_.empty()) {
            text = PDFormat(PDLocalizedString(shown == 1 ? "%@: %u message matches" : "%@: %u messages match", ""),
                            title, shown);
        } else {
            text = PDFormat(PDLocalizedString(shown == 1 ? "%@: %u message" : "%@: %u messages", ""), title, shown);
            if (unread)
                text += PDFormat(PDLocalizedString(", %u unread", ""), unread);
        }
    }
    if (activity_.empty())
        return text;
    return text.empty() ? activity_ : activity_ + "  " + text;
}

void MainWindowController::setActivityText(const std::string& text)
{
    if (text == activity_)
        return;
    activity_ = text;
    changed();
}

void MainWindowController::changed()
{
    if (stateChanged_)
        stateChanged_();
}

// Reads sizes separated by spaces: "240 600" gives {240, 600}. One bad word rejects the whole
// list, as in "240 0" or "240 6x", so the caller gets a complete set or nothing.
std::optional<std::vector<int>> MainWindowController::savedSizes(const std::string& name)
{
    auto text = PDUserDefaults::standardUserDefaults().stringForKey(SizesKeyPrefix + name);
    if (!text)
        return std::nullopt;
    std::istringstream in(*text);
    std::vector<int> sizes;
    std::string word;
    while (in >> word) {
        char* end = nullptr;
        long size = std::strtol(word.c_str(), &end, 10);
        // *end is nonzero when characters follow the digits. A number too big for long comes back
        // as the largest long and fails the upper limit.
        if (*end || size <= 0 || size > 100000)
            return std::nullopt;
        sizes.push_back(static_cast<int>(size));
    }
    if (sizes.empty())
        return std::nullopt;
    return sizes;
}

// A zero or negative size abandons the save, as {240, 0} does, and an empty list writes nothing;
// in both cases the sizes stored earlier remain.
void MainWindowController::saveSizes(const std::string& name, const std::vector<int>& sizes)
{
    std::string text;
    for (int size : sizes) {
        if (size <= 0)
            return;
        text += (text.empty() ? "" : " ") + std::to_string(size);
    }
    if (!text.empty())
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(text), SizesKeyPrefix + name);
}
