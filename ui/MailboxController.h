// The mailbox directory panel's logic, toolkit-free: the tree of folders and mailboxes
// under the mailboxes directory, the selection in the browser, the name field and the
// Add, Delete, Open and Transfer actions with their enabling rules.
//
// Everything here runs on the main thread, except the loading of a repository that Open
// starts on its own thread; its end comes back through the main work queue.
#pragma once

#include "foundation/PDNotification.h"
#include "storage/MailboxDirectory.h"
#include "storage/MessageRepository.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Mailbox;
class BerkleyMailbox;

inline constexpr const char* PDMailboxBrowserCellUpdated = "PDMailboxBrowserCellUpdated";

class MailboxController {
public:
    // The window in front, as the transfer action sees it.
    struct FrontWindow {
        bool exists = false;   // there is a key or main window
        bool isViewer = false; // it is a mailbox viewer's
        std::string title;
        MessageRepositoryPtr repository;
        PDIndexList selectedIndices;
    };
    using FrontWindowProvider = std::function<FrontWindow()>;

    // The shared controller on the mailboxes directory. Its first use finds or creates the
    // "Active" mailbox and opens it; it is released, after "PDCloseMailboxes" is posted,
    // when the process terminates.
    // With openIncoming false (the main window shows it in its panes), a first use does
    // not open "Active" in a window of its own.
    static std::shared_ptr<MailboxController> defaultController(bool openIncoming = true);
    static void releaseDefaultController();
    // Local mailboxes open in their RepositoryViewer and give up their lock file when its
    // window closes. defaultController() installs this.
    static void installViewerHooks();
    // Drops the viewers of remote mailboxes and their windows (before the toolkit goes).
    static void releaseRemoteViewers();

    // Scans the directory at once.
    explicit MailboxController(const std::string& path,
                               PDNotificationCenter& center = PDNotificationCenter::defaultCenter());
    ~MailboxController();
    MailboxController(const MailboxController&) = delete;
    MailboxController& operator=(const MailboxController&) = delete;

    // The window's side: the tree changed (reload the browser), the state of buttons or
    // rows changed (redraw them), or an action was refused (beep).
    void setTreeChangedHandler(std::function<void()> handler) { treeChanged_ = std::move(handler); }
    void setStateChangedHandler(std::function<void()> handler) { stateChanged_ = std::move(handler); }
    void setBeepHandler(std::function<void()> handler) { beep_ = std::move(handler); }
    // Further windows on the same tree (the main window's mailbox pane): each listener hears
    // of tree and state changes after the handlers above. removeListener takes its id.
    unsigned addListener(std::function<void()> treeChanged, std::function<void()> stateChanged);
    void removeListener(unsigned id);
    // Without one, the front window is RepositoryViewer::currentViewer()'s.
    void setFrontWindowProvider(FrontWindowProvider provider) { frontWindow_ = std::move(provider); }

    const std::string& path() const { return path_; }
    MailboxTree& mailboxTree() { return mailboxes_; }
    // Every mailbox of the tree, depth first.
    std::vector<std::shared_ptr<Mailbox>> mailboxes() const;
    // Merges a tree in (remote hosts); raises NSInternalInconsistencyException on a clash.
    void addMailboxes(const MailboxTree& tree);
    // A fresh scan of the directory, then "PDInitializingMailboxes".
    void initializeMailboxes();
    std::shared_ptr<Mailbox> incomingDestination() const { return incomingDestination_; }
    void setIncomingDestination(std::shared_ptr<Mailbox> mailbox) { incomingDestination_ = std::move(mailbox); }

    // The browser. A row is a name in its column; a row is a leaf when it is a mailbox.
    struct Row {
        std::string name;
        bool leaf = false;
        bool busy = false;
        // A remote folder whose mailboxes the server has not listed yet.
        bool unlisted = false;
    };
    std::vector<Row> rowsForColumn(const std::vector<std::string>& path);
    // How many columns a panel of this width shows: width / MailboxBrowserWidth, plus one.
    static unsigned visibleColumnCount(double panelWidth);

    // mailboxClicked: the row at the path of names.
    void select(const std::vector<std::string>& path);
    // Lists a remote folder at the path from its server unless it is listed already; a
    // failure is shown in one alert and the folder stays unlisted, to be asked again.
    bool expandFolder(const std::vector<std::string>& path);
    const std::vector<std::string>& selection() const { return selection_; }
    std::shared_ptr<Mailbox> selectedMailbox();
    // What a search over the selection covers: the selected mailbox, every mailbox under
    // the selected folder, or every mailbox when nothing is selected.
    std::vector<std::shared_ptr<Mailbox>> selectedMailboxes();
    // The browser path, "/Folder/Name"; "" with nothing selected.
    std::string selectedPath() const;
    // The directory on disk holding the selected row.
    std::string selectedFolderDirectory() const;

    // The name field (controlTextDidChange).
    void setName(const std::string& name);
    const std::string& name() const { return name_; }

    bool openEnabled() const { return openEnabled_; }
    bool deleteEnabled() const { return deleteEnabled_; }
    bool addEnabled() const { return addEnabled_; }
    bool transferEnabled() const { return transferEnabled_; }
    // Another window became key: the Transfer rule is checked again.
    void windowDidBecomeKey();

    // Actions. Each answers whether it did what it was asked.
    bool addMailbox();
    // Asks "Confirm Deletion" first; a failed deletion raises NSInternalInconsistencyException.
    bool deleteMailbox();
    // Loads the selected mailbox's repository on its own thread, then opens it here.
    bool openMailbox();
    bool openMailbox(const std::shared_ptr<Mailbox>& mailbox);
    // Loads the mailbox's repository on its own thread (the row marked busy meanwhile),
    // then runs loaded on the main thread; a failure is shown in an alert instead. False,
    // with a beep, when the mailbox is loading already.
    bool loadMailbox(const std::shared_ptr<Mailbox>& mailbox, std::function<void()> loaded);
    bool transferMessages();
    void mailboxDoubleClicked() { openMailbox(); }
    bool isBusy(const Mailbox* mailbox) const { return busy_.count(mailbox) != 0; }

    // The panel's frame, kept in the user defaults under a name made from the directory.
    std::string frameName() const;
    std::optional<std::string> savedFrame() const;
    void saveFrame(const std::string& frame);

private:
    void updateButtons();
    FrontWindow frontWindow() const;
    void changed(const std::function<void()>& handler);
    void refuse();

    std::string path_;
    PDNotificationCenter& center_;
    MailboxTree mailboxes_;
    std::shared_ptr<Mailbox> incomingDestination_;
    std::vector<std::string> selection_;
    std::string name_;
    bool openEnabled_ = false, deleteEnabled_ = false, addEnabled_ = false, transferEnabled_ = false;
    std::set<const Mailbox*> busy_;
    std::function<void()> treeChanged_, stateChanged_, beep_;
    struct Listener {
        unsigned id;
        std::function<void()> treeChanged, stateChanged;
    };
    std::vector<Listener> listeners_;
    unsigned nextListener_ = 1;
    FrontWindowProvider frontWindow_;
    std::vector<PDObserverToken> observers_;
    // Tasks queued by the loading threads hold this weakly, so they do nothing once the
    // controller is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
