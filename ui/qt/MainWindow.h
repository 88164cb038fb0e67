// The main window: the application's menus, the fetch indicator and the progress gauge,
// and, once given the mailbox tree, the mailboxes, the selected mailbox's list and the
// selected message in panes (MainWindowController's state), with the quick filter above
// the list and the status line below.
#pragma once

#include "app/Controller.h"
#include "foundation/PDNotification.h"
#include "ui/Composer.h"
#include "ui/MainWindowController.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>
#include <vector>

class MailboxTreeModel;
class QAction;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QSplitter;
class QTreeView;
class QVBoxLayout;
class ViewerPane;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // Menu actions are forwarded to the controller once it exists.
    void setController(Controller* controller) { controller_ = controller; }

    QAction* retrieveMailAction() const { return retrieveMail_; }
    bool fetchIndicatorShown() const;
    void showUnreadCount(unsigned count);

    // Shows the mailboxes of the tree in the panes, the incoming mailbox selected.
    void showMailboxes(std::shared_ptr<MailboxController> mailboxes);
    // The panes' logic and controls (null before showMailboxes), for the window's tests.
    MainWindowController* panes() const { return panes_.get(); }
    QTreeView* mailboxTree() const { return tree_; }
    QLineEdit* quickFilter() const { return filter_; }
    // The selected mailbox's list and message; null while none is shown.
    ViewerPane* viewerPane() const;
    QSplitter* splitter() const { return splitter_; }
    QLabel* statusLabel() const { return status_; }
    // Messages of the panes' list dragged to a point of the tree's viewport: whether a
    // mailbox there takes them, and with drop, moves them there.
    bool dropMessages(const QPoint& position, const QMimeData* data, bool drop);
    // Names of the splitters' sizes in the user defaults.
    static constexpr const char* MailboxSplitterName = "MainWindow";
    static constexpr const char* MessageSplitterName = "MainWindow Message";

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* addCommand(QMenu* menu, const QString& title, const QKeySequence& keys,
                        void (Controller::*command)());
    // A reply or forward of the current viewer's selected message.
    void addViewerCommand(QMenu* menu, const QString& title, const QKeySequence& keys, void (Composer::*start)());
    void fetchStarted();
    void fetchEnded();
    void gaugeChanged();
    void setStatus(const QString& text);
    class PaneView;
    std::unique_ptr<RepositoryViewerView> makePane(RepositoryViewer& viewer);
    void dropPane(ViewerPane* pane);
    void paneReplaced();
    void panesChanged();
    void treeRowChanged(const QModelIndex& index);
    void openSelectedMailbox();

    Controller* controller_ = nullptr;
    QAction* retrieveMail_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* unread_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    std::vector<PDObserverToken> observers_;

    std::unique_ptr<MainWindowController> panes_;
    MailboxTreeModel* treeModel_ = nullptr;
    QTreeView* tree_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QWidget* right_ = nullptr;
    QVBoxLayout* rightLayout_ = nullptr;
    QLabel* placeholder_ = nullptr;
    QPointer<ViewerPane> pane_;
    bool reloading_ = false;
};
