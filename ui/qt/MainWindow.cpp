/*
 * Builds the main window in two stages: the constructor makes the menus, the status bar and the
 * notification observers around a placeholder, and showMailboxes later puts the tree, the filter
 * and the message panes in its place. A row chosen in the tree goes to MainWindowController, which
 * calls back through the handlers set here to get a pane, report its replacement, refresh the
 * status or rebuild the tree. A pane widget lives as long as the PaneView that wraps it.
 * reloading_ keeps tree changes made by those rebuilds from being taken for the user's selection.
 */
#include "ui/qt/MainWindow.h"

#include "app/MailFetcher.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDGauge.h"
#include "foundation/PDThread.h"
#include "ui/InfoPanel.h"
#include "ui/qt/MailboxTreeModel.h"
#include "ui/qt/RepositoryViewerWindow.h"
#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Saved sizes are used only when there is one for each part of the splitter: three saved numbers
// for a two-part splitter are ignored, and it keeps its own layout.
void restoreSizes(QSplitter* splitter, const char* name)
{
    auto sizes = MainWindowController::savedSizes(name);
    if (sizes && static_cast<int>(sizes->size()) == splitter->count())
        splitter->setSizes(QList<int>(sizes->begin(), sizes->end()));
}

// Saves the sizes after each move of a handle. The lambda keeps only the name's pointer, so the
// name must outlive the splitter, as the string constants passed here do. With the splitter as
// context, the connection ends with it.
void keepSizes(QSplitter* splitter, const char* name)
{
    QObject::connect(splitter, &QSplitter::splitterMoved, splitter, [splitter, name] {
        auto sizes = splitter->sizes();
        MainWindowController::saveSizes(name, std::vector<int>(sizes.begin(), sizes.end()));
    });
}

} // namespace

// The panes' viewer draws through the pane the main window holds; when the viewer goes,
// so does the pane.
class MainWindow::PaneView : public PaneDrawnView {
public:
    PaneView(MainWindow& window, ViewerPane* pane) : window_(window), pane_(pane) {}
    ~PaneView() override
    {
        // The guarded pointer is null if Qt has already deleted the pane along with its parent;
        // then nothing is left to drop.
        if (pane_)
            window_.dropPane(pane_);
    }
    ViewerPane* pane() const override { return pane_; }
    bool isVisible() const override { return pane_ && pane_->isVisible(); }

private:
    // A plain reference, so the window must outlive this view; its destructor resets panes_ for
    // that reason.
    MainWindow& window_;
    QPointer<ViewerPane> pane_;
};

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    setWindowTitle(tr("Pellwin"));
    auto* placeholder = new QLabel(tr("Pellwin"), this);
    placeholder->setAlignment(Qt::AlignCenter);
    setCentralWidget(placeholder);

    // The menus' keys work from every window of the program, not only from this one.
    QMenu* mail = menuBar()->addMenu(tr("&Mail"));
    retrieveMail_ = addCommand(mail, tr("&Retrieve Mail"), QKeySequence(tr("Ctrl+R")), &Controller::retrieveMail);
    addCommand(mail, tr("&Compose"), QKeySequence::New, &Controller::composeNewMessage);
    addViewerCommand(mail, tr("R&eply"), QKeySequence(tr("Ctrl+Shift+R")), &Composer::replyMessage);
    addViewerCommand(mail, tr("Reply &All"), QKeySequence(tr("Ctrl+Shift+A")), &Composer::replyAllMessage);
    addViewerCommand(mail, tr("&Forward"), QKeySequence(tr("Ctrl+Shift+F")), &Composer::forwardMessage);
    addCommand(mail, tr("F&ind..."), QKeySequence::Find, &Controller::findMessages);
    mail->addSeparator();
    addCommand(mail, tr("&Preferences..."), QKeySequence(tr("Ctrl+,")), &Controller::displayPreferences);
    mail->addSeparator();
    QAction* quit = mail->addAction(tr("&Quit"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    // Quit goes through close(), so closeEvent puts the same question to the controller whether
    // the user picks the menu or closes the window.
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QAction* openWindow = mail->addAction(tr("&Open Mailbox in Window"));
    // Unlike the other commands this shortcut keeps Qt's default window context. It acts on the
    // mailbox selected in this window's tree, so it works only while this window is active.
    openWindow->setShortcut(QKeySequence(tr("Ctrl+O")));
    connect(openWindow, &QAction::triggered, this, &MainWindow::openSelectedMailbox);

    QMenu* windows = menuBar()->addMenu(tr("&Windows"));
    addCommand(windows, tr("&Mailboxes"), QKeySequence(tr("Ctrl+Shift+M")), &Controller::openMailboxes);
    addCommand(windows, tr("&Address Book"), QKeySequence(tr("Ctrl+Shift+B")), &Controller::displayAddressBook);
    addCommand(windows, tr("&Hosts"), QKeySequence(tr("Ctrl+Shift+H")), &Controller::loadHostInspector);

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    addCommand(help, tr("&About Pellwin"), QKeySequence(), &Controller::loadInfoPanel);
    connect(help->addAction(tr("Send &Suggestion...")), &QAction::triggered, this, [] { InfoPanel::sendSuggestion(); });

    status_ = new QLabel(this);
    unread_ = new QLabel(this);
    gauge_ = new QProgressBar(this);
    gauge_->setMaximumWidth(160);
    gauge_->setTextVisible(false);
    gauge_->hide();
    statusBar()->addWidget(status_, 1);
    statusBar()->addPermanentWidget(gauge_);
    statusBar()->addPermanentWidget(unread_);

    auto& center = PDNotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(PDMailWillFetch, nullptr, [this](const PDNotification&) { fetchStarted(); }));
    observers_.push_back(center.addObserver(PDMailDidFetch, nullptr, [this](const PDNotification&) { fetchEnded(); }));
    observers_.push_back(center.addObserver(PDGaugeUpdated, &PDGauge::sharedGauge(),
                                            [this](const PDNotification&) { gaugeChanged(); }));
    resize(640, 420);
    ScreenPlacement::placeNew(this);
}

MainWindow::~MainWindow()
{
    // The panes' viewer goes first: its pane is dropped while the window still stands.
    panes_.reset();
}

// Takes effect once: a later call, or a null tree, returns with nothing changed. The order matters
// at the end: the widgets come first, then the handlers that use them, and last the first
// selection, which may call back into makePane and needs right_, its layout and the filter.
void MainWindow::showMailboxes(std::shared_ptr<MailboxController> mailboxes)
{
    if (panes_ || !mailboxes)
        return;
    panes_ = std::make_unique<MainWindowController>(mailboxes);
    treeModel_ = new MailboxTreeModel(panes_->mailboxes(), this);
    treeModel_->setUnreadCounter([this](const std::vector<std::string>& path) { return panes_->unreadCount(path); });

    tree_ = new QTreeView(this);
    tree_->setModel(treeModel_);
    tree_->setHeaderHidden(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setUniformRowHeights(true);
    // Key presses arrive at the tree itself and drag events at its viewport, so eventFilter is
    // installed on both.
    tree_->installEventFilter(this);
    // Messages dragged from the list onto a mailbox move there.
    tree_->setAcceptDrops(true);
    tree_->viewport()->setAcceptDrops(true);
    tree_->viewport()->installEventFilter(this);
    // Setting a model gives the view a new selection model, so this connection has to follow
    // setModel.
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) { treeRowChanged(index); });
    connect(tree_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        // A row still marked unlisted is first handed to the model, and expanded again if the
        // model returns true. The guard stops that second expansion from entering this handler
        // again, and keeps a change of the current row in between from selecting a mailbox.
        if (!reloading_ && index.data(MailboxTreeModel::UnlistedRole).toBool()) {
            reloading_ = true;
            if (treeModel_->expand(index))
                tree_->expand(index);
            reloading_ = false;
        }
    });
    connect(tree_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        // Other rows are left to the tree's own double-click behaviour, which expands or collapses
        // them.
        if (index.data(MailboxTreeModel::LeafRole).toBool())
            openSelectedMailbox();
    });

    // One filter field serves every pane: makePane lends it to the new pane as its list header,
    // and dropPane takes it back, so its text survives a change of mailbox. It stays hidden while
    // no pane holds it.
    filter_ = new QLineEdit(this);
    filter_->setPlaceholderText(tr("Filter by sender, recipient or subject"));
    filter_->setClearButtonEnabled(true);
    filter_->hide();
    filter_->installEventFilter(this);
    connect(filter_, &QLineEdit::textChanged, this,
            [this](const QString& text) { panes_->setQuickFilter(text.toStdString()); });

    right_ = new QWidget(this);
    rightLayout_ = new QVBoxLayout(right_);
    rightLayout_->setContentsMargins(0, 0, 0, 0);
    placeholder_ = new QLabel(tr("Select a mailbox to list its messages."), right_);
    placeholder_->setAlignment(Qt::AlignCenter);
    rightLayout_->addWidget(placeholder_);

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->addWidget(tree_);
    splitter_->addWidget(right_);
    // When the window is resized, the extra width goes to the messages and the tree keeps its own.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    restoreSizes(splitter_, MailboxSplitterName);
    keepSizes(splitter_, MailboxSplitterName);
    setCentralWidget(splitter_);

    panes_->setPaneViewFactory([this](RepositoryViewer& viewer) { return makePane(viewer); });
    panes_->setPaneChangedHandler([this] { paneReplaced(); });
    panes_->setStateChangedHandler([this] { panesChanged(); });
    panes_->setTreeChangedHandler([this] {
        // Reloading disturbs the current row, and setting it again emits currentChanged. Under the
        // guard treeRowChanged ignores both, so the controller's selection stays the authority and
        // is only shown again. If its path is no longer in the tree, no row is made current here.
        reloading_ = true;
        treeModel_->reload();
        tree_->expandAll();
        QModelIndex shown = treeModel_->indexForPath(panes_->mailboxes().selection());
        if (shown.isValid())
            tree_->setCurrentIndex(shown);
        reloading_ = false;
    });
    treeModel_->reload();
    tree_->expandAll();
    tree_->resizeColumnToContents(0);
    // Room for the panes; placed again at that size, so that it fits on the screen.
    if (width() < 980 && !isVisible()) {
        resize(980, 640);
        ScreenPlacement::placeNew(this);
    }
    // Without kept sizes the tree is as wide as its longest name (an account's included),
    // within reason.
    if (!MainWindowController::savedSizes(MailboxSplitterName)) {
        int widest = 0;
        auto labels = treeModel_->widestLabels(tree_->fontMetrics());
        // A label at depth 0 is indented once, at depth 1 twice. With an indentation of 20, a
        // label 100 wide at depth 1 needs 100 + 2 * 20 = 140.
        for (size_t depth = 0; depth < labels.size(); ++depth)
            widest = std::max(widest, labels[depth] + static_cast<int>(depth + 1) * tree_->indentation());
        // In a window 980 wide, a widest label of 140 gives 164, which is raised to 180 and leaves
        // 800 for the messages. A very long name is cut off at half the width, 490.
        int tree = std::clamp(widest + 24, 180, width() / 2);
        splitter_->setSizes({tree, std::max(1, width() - tree)});
    }

    // This selection is made without the guard on purpose: currentChanged reaches treeRowChanged,
    // which has the controller select the incoming mailbox. If it has no row in the tree, nothing
    // is selected here and the placeholder stays.
    auto start = panes_->pathOf(panes_->mailboxes().incomingDestination());
    if (QModelIndex index = treeModel_->indexForPath(start); index.isValid())
        tree_->setCurrentIndex(index);
    panes_->loadLocalMailboxes();
    tree_->setFocus(Qt::OtherFocusReason);
}

ViewerPane* MainWindow::viewerPane() const { return pane_; }

// Serves both halves of a drag. With drop false it only answers whether the mailbox under the
// point takes the messages; with drop true it also moves them. The position is in viewport
// coordinates, as indexAt expects.
bool MainWindow::dropMessages(const QPoint& position, const QMimeData* data, bool drop)
{
    if (!panes_ || !data || !data->hasFormat(QString::fromLatin1(MessageListModel::SelectionMimeType)))
        return false;
    auto path = treeModel_->pathForIndex(tree_->indexAt(position));
    if (!panes_->canTransferTo(path))
        return false;
    if (!drop)
        return true;
    // The drop arrives through Qt's event dispatch, which exceptions must not cross, so a failed
    // transfer is shown to the user and reported as not taken.
    try {
        return panes_->transferSelectedMessages(path);
    } catch (...) {
        auto text = PDThreadSupport::describeException(std::current_exception());
        ErrorHandler::mainHandler().requestResponse("", "", text.reason, "OK", "", "");
        return false;
    }
}

// Makes the pane for a viewer and hands back the PaneView that ends it. The pane is also a child
// of right_, but normally goes earlier, when the controller lets go of the view. pane_ is
// overwritten here even if an older pane still stands; dropPane allows for that.
std::unique_ptr<RepositoryViewerView> MainWindow::makePane(RepositoryViewer& viewer)
{
    auto* pane = new ViewerPane(viewer, right_);
    pane->setEmbedded(true);
    pane->setListHeader(filter_);
    filter_->show();
    restoreSizes(pane->splitter(), MessageSplitterName);
    keepSizes(pane->splitter(), MessageSplitterName);
    placeholder_->hide();
    rightLayout_->addWidget(pane);
    // Shown now, not when the layout gets to it: the viewer draws into it at once.
    pane->show();
    pane_ = pane;
    return std::make_unique<PaneView>(*this, pane);
}

// Works whether the next pane has been made yet or not. If it has, the filter already sits in the
// new pane, pane_ points there and the placeholder stays hidden; if not, the filter comes back to
// the window and the placeholder shows. The filter must be moved before the delete, since a widget
// deletes its children.
void MainWindow::dropPane(ViewerPane* pane)
{
    // The filter outlives the panes it sits in.
    if (filter_ && pane->isAncestorOf(filter_)) {
        filter_->hide();
        filter_->setParent(this);
    }
    // Asked before the delete, while the pane can still be searched. With no focus widget at all
    // the answer is false.
    bool focused = pane->isAncestorOf(QApplication::focusWidget());
    if (pane_ == pane)
        pane_ = nullptr;
    delete pane;
    if (placeholder_ && !pane_)
        placeholder_->show();
    if (focused && tree_)
        tree_->setFocus(Qt::OtherFocusReason);
}

// Changing panes inside an active window causes no activation event, so changeEvent would not tell
// the new viewer that it is the key one; it is told here.
void MainWindow::paneReplaced()
{
    // A new pane viewer is the key one while this window is in front.
    if (panes_->viewer() && isActiveWindow())
        panes_->viewer()->windowDidBecomeKey();
    panesChanged();
}

// The tree's labels are refreshed together with the status, because their unread counts come from
// panes_ through the counter set in showMailboxes.
void MainWindow::panesChanged()
{
    status_->setText(RepositoryViewerWindow::displayText(panes_->statusText()));
    treeModel_->refreshLabels();
}

void MainWindow::treeRowChanged(const QModelIndex& index)
{
    if (reloading_ || !panes_)
        return;
    // An exception from opening the mailbox must not pass back through the signal into Qt, so its
    // reason is shown instead.
    try {
        panes_->select(treeModel_->pathForIndex(index));
    } catch (...) {
        auto text = PDThreadSupport::describeException(std::current_exception());
        ErrorHandler::mainHandler().requestResponse("", "", text.reason, "OK", "", "");
    }
}

// A refusal and a failure sound different: without panes, or when the controller returns false,
// there is only a beep, while an exception shows its reason and returns before the beep.
void MainWindow::openSelectedMailbox()
{
    bool opened = false;
    try {
        opened = panes_ && panes_->openSelectedMailbox();
    } catch (...) {
        auto text = PDThreadSupport::describeException(std::current_exception());
        ErrorHandler::mainHandler().requestResponse("", "Open", text.reason, "OK", "", "");
        return;
    }
    if (!opened)
        QApplication::beep();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (tree_ && watched == tree_->viewport() &&
        (event->type() == QEvent::DragEnter || event->type() == QEvent::DragMove || event->type() == QEvent::Drop)) {
        // Drag enter and drag move events both derive from QDropEvent, so one cast serves all
        // three types.
        auto* drop = static_cast<QDropEvent*>(event);
        bool ours = drop->mimeData()->hasFormat(QString::fromLatin1(MessageListModel::SelectionMimeType));
        if (dropMessages(drop->position().toPoint(), drop->mimeData(), event->type() == QEvent::Drop)) {
            // The action is set to a move whatever the drag proposed, because the messages leave
            // their old mailbox.
            drop->setDropAction(Qt::MoveAction);
            drop->accept();
        } else if (ours && event->type() == QEvent::DragEnter) {
            // Taken on entering, so that the drag may move on to a mailbox.
            drop->acceptProposedAction();
        } else {
            drop->ignore();
        }
        // Consumed even when ignored, so that the tree's own drag handling never sees these
        // events.
        return true;
    }
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Qt reports the main Return key and the keypad's Enter as different keys.
        bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Return in the tree opens the selected mailbox in its own window.
        if (watched == tree_ && enter) {
            openSelectedMailbox();
            return true;
        }
        // Escape in the filter clears it; Return or Down goes on to the list.
        if (watched == filter_ && key->key() == Qt::Key_Escape && !filter_->text().isEmpty()) {
            filter_->clear();
            return true;
        }
        // Without a pane there is no list to go to, and the key takes its normal course, as Escape
        // does in an empty filter.
        if (watched == filter_ && (enter || key->key() == Qt::Key_Down) && pane_) {
            pane_->table()->setFocus(Qt::OtherFocusReason);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event)
{
    // The same event type reports both gaining and losing activation; isActiveWindow tells which
    // it was.
    if (event->type() == QEvent::ActivationChange && panes_ && panes_->viewer()) {
        if (isActiveWindow())
            panes_->viewer()->windowDidBecomeKey();
        else
            panes_->viewer()->windowDidResignKey();
    }
    QMainWindow::changeEvent(event);
}

// Once there are panes, panesChanged writes the label from the controller's status text, so the
// text goes to the controller. Written straight to the label, it would be lost at the next change.
void MainWindow::setStatus(const QString& text)
{
    if (panes_)
        panes_->setActivityText(text.toStdString());
    else
        status_->setText(text);
}

QAction* MainWindow::addCommand(QMenu* menu, const QString& title, const QKeySequence& keys,
                                void (Controller::*command)())
{
    QAction* action = menu->addAction(title);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::ApplicationShortcut);
    // The controller is looked up when the command is triggered, so the menus can be built before
    // setController is called. Until then the commands do nothing.
    connect(action, &QAction::triggered, this, [this, command] {
        if (controller_)
            (controller_->*command)();
    });
    return action;
}

void MainWindow::addViewerCommand(QMenu* menu, const QString& title, const QKeySequence& keys,
                                  void (Composer::*start)())
{
    QAction* action = menu->addAction(title);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::ApplicationShortcut);
    // The viewer is found at the moment of the command and may belong to another window, since the
    // shortcut works across the application. Without a current viewer shown in a pane there is
    // nothing to reply to, hence the beep.
    connect(action, &QAction::triggered, this, [start] {
        auto viewer = RepositoryViewer::currentViewer();
        auto* pane = viewer ? ViewerPane::paneForView(viewer->view()) : nullptr;
        if (pane)
            pane->compose(start);
        else
            QApplication::beep();
    });
}

bool MainWindow::fetchIndicatorShown() const
{
    // isHidden reflects only the gauge's own show and hide calls, so the answer holds even while
    // the main window is not on the screen. isVisible would be false then.
    return !gauge_->isHidden();
}

void MainWindow::showUnreadCount(unsigned count)
{
    // A count of 3 gives "3 unread" here and "(3)" in the title; zero clears the label and leaves
    // the plain title.
    unread_->setText(count ? tr("%n unread", nullptr, static_cast<int>(count)) : QString());
    setWindowTitle(count ? tr("Pellwin (%1)").arg(count) : tr("Pellwin"));
}

void MainWindow::fetchStarted()
{
    setStatus(tr("Retrieving mail..."));
    // An empty range makes the bar a busy indicator until gaugeChanged supplies a real maximum.
    gauge_->setRange(0, 0);
    gauge_->show();
}

void MainWindow::fetchEnded()
{
    auto result = MailFetcher::defaultFetcher()->lastCycleResult();
    // Failure is tested first, so a cycle that added messages before failing still shows its error
    // rather than a count.
    if (result.failed)
        setStatus(tr("Retrieval failed: %1").arg(QString::fromStdString(result.error)));
    else if (result.appended)
        setStatus(result.appended == 1 ? tr("1 new message") : tr("%1 new messages").arg(result.appended));
    else
        setStatus(tr("No new mail"));
    gauge_->hide();
}

void MainWindow::gaugeChanged()
{
    auto& gauge = PDGauge::sharedGauge();
    // The shared gauge may change outside a fetch; between fetchEnded and the next fetchStarted
    // such updates are ignored.
    if (gauge_->isHidden())
        return;
    // A maximum of zero keeps the bar in its busy state.
    gauge_->setRange(0, static_cast<int>(gauge.maximumValue()));
    gauge_->setValue(static_cast<int>(gauge.currentValue()));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A refusal keeps the window open and the program running. Without a controller there is
    // nobody to ask, and the window closes.
    if (controller_ && !controller_->applicationShouldTerminate()) {
        event->ignore();
        return;
    }
    event->accept();
    // Panels and viewers may still be showing; the program ends with its main window. The
    // quit check has run: exit() leaves the loop without asking every window to close again
    // (quit() would, and an edited composer would ask about its draft or stop the quit).
    QCoreApplication::exit(0);
}
