#include "ui/qt/MainWindow.h"

#include "app/MailFetcher.h"
#include "foundation/PDGauge.h"
#include "ui/qt/RepositoryViewerWindow.h"
#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenuBar>
#include <QProgressBar>
#include <QStatusBar>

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
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* windows = menuBar()->addMenu(tr("&Windows"));
    addCommand(windows, tr("&Mailboxes"), QKeySequence(tr("Ctrl+Shift+M")), &Controller::openMailboxes);
    addCommand(windows, tr("&Address Book"), QKeySequence(tr("Ctrl+Shift+B")), &Controller::displayAddressBook);
    addCommand(windows, tr("&Hosts"), QKeySequence(tr("Ctrl+Shift+H")), &Controller::loadHostInspector);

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

MainWindow::~MainWindow() = default;

QAction* MainWindow::addCommand(QMenu* menu, const QString& title, const QKeySequence& keys,
                                void (Controller::*command)())
{
    QAction* action = menu->addAction(title);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::ApplicationShortcut);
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
    return !gauge_->isHidden();
}

void MainWindow::showUnreadCount(unsigned count)
{
    unread_->setText(count ? tr("%n unread", nullptr, static_cast<int>(count)) : QString());
    setWindowTitle(count ? tr("Pellwin (%1)").arg(count) : tr("Pellwin"));
}

void MainWindow::fetchStarted()
{
    status_->setText(tr("Retrieving mail..."));
    gauge_->setRange(0, 0);
    gauge_->show();
}

void MainWindow::fetchEnded()
{
    auto result = MailFetcher::defaultFetcher()->lastCycleResult();
    if (result.failed)
        status_->setText(tr("Retrieval failed: %1").arg(QString::fromStdString(result.error)));
    else if (result.appended)
        status_->setText(tr("%n new message(s)", nullptr, static_cast<int>(result.appended)));
    else
        status_->setText(tr("No new mail"));
    gauge_->hide();
}

void MainWindow::gaugeChanged()
{
    auto& gauge = PDGauge::sharedGauge();
    if (gauge_->isHidden())
        return;
    gauge_->setRange(0, static_cast<int>(gauge.maximumValue()));
    gauge_->setValue(static_cast<int>(gauge.currentValue()));
}

void MainWindow::closeEvent(QCloseEvent* event)
{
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
