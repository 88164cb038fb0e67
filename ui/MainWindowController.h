// The main window's logic, toolkit-free: the mailbox tree beside the message list of the
// selected mailbox and the selected message, the quick filter above the list, the unread
// counts beside the mailboxes, the status line and the remembered splitter sizes.
//
// The panes show the selected mailbox through a RepositoryViewer of their own (made with
// the pane view factory), so all of the viewer's behaviour applies there; the mailbox's
// own window stays available through openSelectedMailbox(). Main thread only.
#pragma once

#include "foundation/PDNotification.h"
#include "ui/MailboxController.h"
#include "ui/RepositoryViewer.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Mailbox;

class MainWindowController {
public:
    using PaneViewFactory = std::function<std::unique_ptr<RepositoryViewerView>(RepositoryViewer&)>;

    explicit MainWindowController(std::shared_ptr<MailboxController> mailboxes);
    ~MainWindowController();
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;

    MailboxController& mailboxes() { return *mailboxes_; }
    const std::shared_ptr<MailboxController>& mailboxController() const { return mailboxes_; }

    // The window's side. The pane's viewer was replaced (build the list and text panes
    // for viewer(), or empty them when it is null); counts or the status line changed;
    // the tree itself changed.
    void setPaneChangedHandler(std::function<void()> handler) { paneChanged_ = std::move(handler); }
    void setStateChangedHandler(std::function<void()> handler) { stateChanged_ = std::move(handler); }
    void setTreeChangedHandler(std::function<void()> handler) { treeChanged_ = std::move(handler); }
    // Makes the view of each new pane viewer; without one a pane viewer draws nothing.
    void setPaneViewFactory(PaneViewFactory factory) { paneViewFactory_ = std::move(factory); }

    // A row of the tree was selected: a mailbox is loaded (on its own thread) and then
    // shown in the panes; a folder, or nothing, empties them.
    void select(const std::vector<std::string>& path);
    const std::shared_ptr<Mailbox>& shownMailbox() const { return shown_; }
    const std::vector<std::string>& shownPath() const { return shownPath_; }
    // The panes' viewer; null while nothing (or nothing yet) is shown.
    const std::shared_ptr<RepositoryViewer>& viewer() const { return viewer_; }
    bool isLoading() const { return static_cast<bool>(loading_); }
    // The tree path of a mailbox (the incoming one, shown first); empty when the tree
    // does not hold it.
    std::vector<std::string> pathOf(const std::shared_ptr<Mailbox>& mailbox);
    // Return in the tree: the selected mailbox in a window of its own. False when no
    // mailbox is selected or it cannot be opened now.
    bool openSelectedMailbox();

    // Moves the messages selected in the panes to the mailbox at the path (a drop on the
    // tree); the list then drops them as after the panel's Transfer. False, with nothing
    // moved, when nothing is selected or the path is no other mailbox that takes mail; a
    // failure is shown in an alert.
    bool transferSelectedMessages(const std::vector<std::string>& destination);
    bool canTransferTo(const std::vector<std::string>& destination);

    // The quick filter over the shown list; it stays when another mailbox is selected.
    void setQuickFilter(const std::string& text);
    const std::string& quickFilter() const { return filter_; }

    // Unread messages of a mailbox whose messages are loaded, nothing otherwise.
    std::optional<unsigned> unreadCount(const Mailbox& mailbox) const;
    std::optional<unsigned> unreadCount(const std::vector<std::string>& path);
    // Every loaded mailbox's unread messages.
    unsigned totalUnread() const;
    // Counts the loaded mailboxes again; repository and header changes call it, once for
    // each burst of changes.
    void refreshCounts();
    // Loads the local mailboxes not loaded yet, one after another on a thread of their
    // own, so that their counts show.
    void loadLocalMailboxes();

    // "Inbox: 12 messages, 3 unread", "Inbox: 2 of 12 messages match", "Opening Inbox...",
    // or "" with nothing shown. A fetch's news, when given, comes first.
    std::string statusText() const;
    void setActivityText(const std::string& text);

    // Splitter sizes in the user defaults under a name; nothing when none are kept or
    // the kept text is not a list of positive sizes.
    static std::optional<std::vector<int>> savedSizes(const std::string& name);
    static void saveSizes(const std::string& name, const std::vector<int>& sizes);

private:
    void show(const std::shared_ptr<Mailbox>& mailbox, const std::vector<std::string>& path);
    void clearPane();
    void scheduleCounts();
    void changed();
    static void releaseLock(const std::shared_ptr<Mailbox>& mailbox);

    std::shared_ptr<MailboxController> mailboxes_;
    std::shared_ptr<Mailbox> shown_;
    std::vector<std::string> shownPath_;
    std::shared_ptr<Mailbox> loading_;
    std::string loadingName_;
    std::shared_ptr<RepositoryViewer> viewer_;
    std::string filter_;
    std::string activity_;
    std::map<const Mailbox*, unsigned> counts_;
    bool countsScheduled_ = false;
    unsigned listener_ = 0;
    PaneViewFactory paneViewFactory_;
    std::function<void()> paneChanged_, stateChanged_, treeChanged_;
    std::vector<PDObserverToken> observers_;
    // Queued tasks and the loading thread hold this weakly: they do nothing once the
    // controller is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
