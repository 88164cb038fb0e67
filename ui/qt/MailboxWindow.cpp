#include "ui/qt/MailboxWindow.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDThread.h"
#include "storage/Mailbox.h"
#include "ui/qt/FindWindow.h"
#include "ui/qt/MailboxTreeModel.h"
#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QColumnView>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>


MailboxWindow::MailboxWindow(std::shared_ptr<MailboxController> controller, QWidget* parent)
    : QWidget(parent), controller_(std::move(controller))
{
    setWindowTitle(tr("Mailboxes"));
    // A panel: closing the main window still ends the program while it shows.
    setAttribute(Qt::WA_QuitOnClose, false);
    model_ = new MailboxTreeModel(*controller_, this);
    browser_ = new QColumnView(this);
    browser_->setModel(model_);
    browser_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    browser_->setResizeGripsVisible(false);

    nameField_ = new QLineEdit(this);
    nameField_->setPlaceholderText(tr("New mailbox name"));
    addButton_ = new QPushButton(tr("Add"), this);
    deleteButton_ = new QPushButton(tr("Delete"), this);
    transferButton_ = new QPushButton(tr("Transfer"), this);
    openButton_ = new QPushButton(tr("Open"), this);
    findButton_ = new QPushButton(tr("Find..."), this);
    openButton_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(nameField_, 1);
    buttons->addWidget(addButton_);
    buttons->addWidget(deleteButton_);
    buttons->addWidget(transferButton_);
    buttons->addWidget(findButton_);
    buttons->addWidget(openButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser_, 1);
    layout->addLayout(buttons);

    // A click on a new row moves the current row first: that row is taken once.
    connect(browser_, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
        if (index == justChanged_)
            return;
        rowClicked(index);
    });
    connect(browser_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& index) {
                if (reloading_)
                    return;
                rowClicked(index);
                justChanged_ = index;
                QTimer::singleShot(0, this, [this] { justChanged_ = QPersistentModelIndex(); });
            });
    connect(browser_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) {
        rowClicked(index);
        if (controller_->openEnabled())
            run([this] { controller_->mailboxDoubleClicked(); });
    });
    connect(nameField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { controller_->setName(text.toStdString()); });
    connect(nameField_, &QLineEdit::returnPressed, this, [this] { run([this] { controller_->addMailbox(); }); });
    connect(addButton_, &QPushButton::clicked, this, [this] { run([this] { controller_->addMailbox(); }); });
    connect(deleteButton_, &QPushButton::clicked, this, [this] { run([this] { controller_->deleteMailbox(); }); });
    connect(transferButton_, &QPushButton::clicked, this, [this] { run([this] { controller_->transferMessages(); }); });
    connect(openButton_, &QPushButton::clicked, this, [this] { run([this] { controller_->openMailbox(); }); });
    connect(findButton_, &QPushButton::clicked, this, &MailboxWindow::showFinder);
    connect(qApp, &QCoreApplication::aboutToQuit, this, [] { MailboxController::releaseRemoteViewers(); });
    // Any window becoming key may change whether Transfer applies.
    connect(qApp, &QApplication::focusChanged, this, [this] { controller_->windowDidBecomeKey(); });

    controller_->setTreeChangedHandler([this] { reloadTree(); });
    controller_->setStateChangedHandler([this] { refreshState(); });
    controller_->setBeepHandler([] { QApplication::beep(); });

    resize(600, 320);
    restoring_ = true;
    WindowFrame remembered;
    auto frame = controller_->savedFrame();
    if (frame && std::sscanf(frame->c_str(), "%d %d %d %d", &remembered.x, &remembered.y, &remembered.width,
                             &remembered.height) == 4 && remembered.width > 0 && remembered.height > 0)
        ScreenPlacement::restore(this, remembered);
    else
        ScreenPlacement::placeNew(this);
    restoring_ = false;
    reloadTree();
}

MailboxWindow::~MailboxWindow()
{
    controller_->setTreeChangedHandler(nullptr);
    controller_->setStateChangedHandler(nullptr);
    controller_->setBeepHandler(nullptr);
}

QStandardItemModel* MailboxWindow::model() const { return model_; }

void MailboxWindow::reloadTree()
{
    std::vector<std::string> selection = controller_->selection();
    reloading_ = true;
    model_->reload();
    QModelIndex selected = model_->indexForPath(selection);
    if (selected.isValid())
        browser_->setCurrentIndex(selected);
    reloading_ = false;
    refreshState();
    fitColumns();
}

void MailboxWindow::refreshState()
{
    // The controller clears the name after an Add.
    if (nameField_->text().toStdString() != controller_->name())
        nameField_->setText(QString::fromStdString(controller_->name()));
    addButton_->setEnabled(controller_->addEnabled());
    deleteButton_->setEnabled(controller_->deleteEnabled());
    transferButton_->setEnabled(controller_->transferEnabled());
    openButton_->setEnabled(controller_->openEnabled());
    // Rows whose mailbox is loading are drawn in italics with a note.
    model_->refreshLabels();
}

QModelIndex MailboxWindow::indexForPath(const std::vector<std::string>& path) const
{
    return model_->indexForPath(path);
}

void MailboxWindow::rowClicked(const QModelIndex& index)
{
    if (!index.isValid() || !index.data(MailboxTreeModel::NameRole).isValid())
        return;
    controller_->select(model_->pathForIndex(index));
    if (index.data(MailboxTreeModel::UnlistedRole).toBool() && !expanding_) {
        // Asked of the server once, when the folder is first opened.
        expanding_ = true;
        reloading_ = true;
        if (model_->expand(index))
            fitColumns();
        reloading_ = false;
        expanding_ = false;
    }
}

void MailboxWindow::run(const std::function<void()>& action)
{
    // A refused action is shown, never let through the event loop.
    try {
        action();
    } catch (...) {
        auto text = PDThreadSupport::describeException(std::current_exception());
        ErrorHandler::mainHandler().requestResponse("", "", text.reason, "OK", "", "");
    }
}

void MailboxWindow::showFinder()
{
    if (!finder_)
        finder_ = new FindWindow([this] { return controller_->selectedMailboxes(); }, this);
    finder_->show();
    finder_->raise();
    finder_->activateWindow();
}

void MailboxWindow::saveFrame()
{
    if (restoring_ || !isVisible())
        return;
    WindowFrame frame = ScreenPlacement::frame(this);
    controller_->saveFrame(QStringLiteral("%1 %2 %3 %4")
                               .arg(frame.x)
                               .arg(frame.y)
                               .arg(frame.width)
                               .arg(frame.height)
                               .toStdString());
}

void MailboxWindow::fitColumns()
{
    unsigned columns = MailboxController::visibleColumnCount(browser_->width());
    int share = std::max(60, browser_->viewport()->width() / static_cast<int>(columns));
    auto widest = model_->widestLabels(browser_->fontMetrics());
    // Room beside the name for the margins, the folder arrow and the scroll bar.
    const int room = browser_->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 40;
    QList<int> widths(static_cast<int>(std::max<size_t>(columns + 4, widest.size() + 1)), share);
    for (size_t i = 0; i < widest.size(); ++i)
        widths[static_cast<int>(i)] = std::max(share, widest[i] + room);
    browser_->setColumnWidths(widths);
}

void MailboxWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    fitColumns();
    saveFrame();
}

void MailboxWindow::keyPressEvent(QKeyEvent* event)
{
    // Return in the browser (its columns pass it on) opens the selected mailbox.
    bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    QWidget* focus = QApplication::focusWidget();
    if (enter && focus && (focus == browser_ || browser_->isAncestorOf(focus))) {
        if (controller_->openEnabled())
            run([this] { controller_->openMailbox(); });
        else
            QApplication::beep();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MailboxWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    saveFrame();
}
