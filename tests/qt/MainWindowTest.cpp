/*
 * Checks the main window's commands: the keys they carry, that they work from the other windows
 * too, that fetching mail runs to its end, and that closing the main window ends the event loop.
 * Where work passes through PDRunLoop, a QtRunLoopBridge ties it to Qt's loop, so processing Qt
 * events is enough to drive both. Counting subclasses stand in for real windows and record what
 * they were asked to do. Each test clears the global state and controller links it set before its
 * locals go.
 */
#include "app/MailFetcher.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "ui/qt/ComposerWindow.h"
#include "ui/qt/MailboxWindow.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/QtRunLoopBridge.h"
#include "ui/qt/RepositoryViewerWindow.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QTableView>
#include <QTextEdit>
#include <QMenuBar>
#include <QTimer>

#include <memory>

namespace {

// Searches children at any depth and returns the first match, or null. The '&' that marks a menu's
// access key is taken out of a copy of the text, so titles can be given as the user reads them.
QAction* findAction(QWidget& window, const QString& text)
{
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text().remove('&') == text)
            return action;
    }
    return nullptr;
}

// Processes Qt events only, so a test that waits for work on the PDRunLoop must have a
// QtRunLoopBridge alive. It gives up after ten seconds and returns the last answer of done().
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(MainWindowTest, MenusCarryTheCommandsAndTheirKeys)
{
    auto app = testsupport::ensureApplication();
    MainWindow window;
    // Standard keys such as QKeySequence::New are resolved by Qt for the platform it runs on, so
    // they are compared as standard keys and not as fixed text.
    struct Case {
        const char* title;
        QKeySequence keys;
    } cases[] = {
        {"Retrieve Mail", QKeySequence("Ctrl+R")},
        {"Compose", QKeySequence::New},
        {"Mailboxes", QKeySequence("Ctrl+Shift+M")},
        {"Address Book", QKeySequence("Ctrl+Shift+B")},
        {"Hosts", QKeySequence("Ctrl+Shift+H")},
        {"Reply", QKeySequence("Ctrl+Shift+R")},
        {"Reply All", QKeySequence("Ctrl+Shift+A")},
        {"Forward", QKeySequence("Ctrl+Shift+F")},
        {"Find...", QKeySequence::Find},
        {"Preferences...", QKeySequence("Ctrl+,")},
        {"Quit", QKeySequence::Quit},
    };
    for (const auto& c : cases) {
        QAction* action = findAction(window, c.title);
        // Ends the test here if the command is missing, as the next line dereferences the action.
        ASSERT_NE(action, nullptr) << c.title;
        EXPECT_EQ(action->shortcut(), c.keys) << c.title;
    }
    EXPECT_TRUE(window.retrieveMailAction()->isEnabled());
}

TEST(MainWindowTest, RetrieveMailRunsACycleUnderQtsEventLoop)
{
    auto app = testsupport::ensureApplication();
    testsupport::ScratchHome home;
    PDThread::recordMainThread();
    QtRunLoopBridge bridge(PDRunLoop::mainRunLoop());
    MainWindow window;
    ControllerWindows windows;
    Controller controller(windows, {});
    window.setController(&controller);

    // A cycle's notifications travel from the worker through the bridge to the window.
    auto fetcher = MailFetcher::defaultFetcher();
    // The default fetcher is shared and may have completed cycles before this test, so the count
    // is compared with its earlier value. It is read before the trigger so that a quick cycle
    // isn't missed.
    auto before = fetcher->cyclesCompleted();
    window.retrieveMailAction()->trigger();
    EXPECT_TRUE(spinUntil([&] { return fetcher->cyclesCompleted() > before; }));

    bool seen = false;
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        PDMailWillFetch, nullptr, [&](const PDNotification&) { seen = true; });
    // Posted by hand from this thread. Observers are called before the post returns, so the flag
    // and the indicator are checked without a turn of the loop.
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailWillFetch, nullptr);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(window.fetchIndicatorShown());
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailDidFetch, nullptr);
    EXPECT_FALSE(window.fetchIndicatorShown());

    bool ran = false;
    // Nothing here runs the PDRunLoop directly, so the timer can fire only if the bridge passes
    // Qt's turns on to it.
    PDRunLoop::mainRunLoop().scheduleTimer(0.01, false, [&] { ran = true; });
    EXPECT_TRUE(spinUntil([&] { return ran; }));
    // The controller is declared after the window and so destroyed before it; without this the
    // window would be left with a dangling pointer.
    window.setController(nullptr);
}

// A window that counts the requests to close it and refuses them, as an edited composer
// whose user is asked would.
class CountingWindow : public QWidget {
public:
    int closeRequests = 0;

protected:
    void closeEvent(QCloseEvent* event) override
    {
        ++closeRequests;
        // An ignored close event leaves the widget open, which the test then sees in isVisible().
        event->ignore();
    }
};

TEST(MainWindowTest, QuittingEndsTheEventLoopWithoutClosingTheOtherWindows)
{
    auto app = testsupport::ensureApplication();
    MainWindow window;
    window.show();
    CountingWindow other;
    other.show();
    // Fires once the loop below is running, so the window is closed from inside exec(). Both
    // timers have the window as their context and are dropped with it, so the ten-second one can't
    // fire in a later test.
    QTimer::singleShot(0, &window, [&] { window.close(); });
    // A safety net: a loop that is not left in time is left here, and the count tells why.
    QTimer::singleShot(10000, &window, [] { QCoreApplication::exit(1); });
    QEventLoop loop;
    // Closing the main window has to end the loop with 0. The safety net would end it with 1,
    // since QCoreApplication::exit() leaves the loops running in this thread with the code it is
    // given.
    EXPECT_EQ(loop.exec(), 0);
    // A quit that first asked each window to close would raise this count.
    EXPECT_EQ(other.closeRequests, 0);
    EXPECT_TRUE(other.isVisible());
}

// Counts what the menu commands asked of the windows.
class CountingWindows : public ControllerWindows {
public:
    // The commands are only counted and open nothing, so no new window takes the activation from
    // the one being tested.
    void composeNewMessage() override { ++composes; }
    void openMailboxes() override { ++mailboxes; }
    void findMessages() override { ++finds; }
    int composes = 0, mailboxes = 0, finds = 0;
};

// Presses the keys in the window as the user would: it is made the active window and the
// keys go to its focus widget.
void pressIn(QWidget* window, QKeySequence keys)
{
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    // Activation arrives through the events just processed. A failed ASSERT leaves only this
    // function, not the calling test, whose own checks then fail as well.
    ASSERT_EQ(QApplication::activeWindow(), window);
    // With no focus widget the window itself takes the key. Only the first combination of the
    // sequence is sent, which is enough for single-step shortcuts.
    QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QKeyCombination combination = keys[0];
    QKeyEvent press(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
    QApplication::sendEvent(target, &press);
    QApplication::processEvents();
}

TEST(MainWindowTest, TheCommandKeysWorkFromEveryWindow)
{
    auto app = testsupport::ensureApplication();
    testsupport::ScratchHome home;
    PDThread::recordMainThread();
    PDUserDefaults::resetStandardUserDefaults();
    QtRunLoopBridge bridge(PDRunLoop::mainRunLoop());
    std::string root = home.path() + "/Mailboxes";
    Mailbox::setMailboxPath(root);
    auto recorder = std::make_shared<testsupport::RecordingPresenter>();
    ErrorHandler::mainHandler().setPresenter(recorder);
    // Sets the factory that gives viewers their Qt window, which the cast below relies on; it is
    // cleared at the end of the test.
    RepositoryViewerWindow::install();
    auto work = Mailbox::createMailboxNamed("Work", root);
    work->repository()->appendMessage(
        Message::messageWithString("From: Ann <ann@x>\nSubject: figures\n\nthe quarter\n"));

    CountingWindows windows;
    Controller controller(windows, {});
    MainWindow main;
    main.setController(&controller);
    main.show();

    auto viewer = RepositoryViewer::viewerWithRepository(work->repository());
    auto* viewerWindow = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
    ASSERT_NE(viewerWindow, nullptr);
    viewer->display();
    // The reply and forward commands further down need a selected message.
    viewerWindow->table()->selectionModel()->setCurrentIndex(
        viewerWindow->model()->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    auto panel = std::make_unique<MailboxWindow>(std::make_shared<MailboxController>(root));
    auto blank = ComposerWindow::openComposer();
    QWidget* composerWindow = nullptr;
    // openComposer() returns the composer and not its window, so the window is found among the
    // top-level widgets by the composer it holds.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == blank.get())
            composerWindow = candidate;
    ASSERT_NE(composerWindow, nullptr);

    auto fetcher = MailFetcher::defaultFetcher();
    int expected = 0;
    for (QWidget* window : {static_cast<QWidget*>(viewerWindow), static_cast<QWidget*>(panel.get()), composerWindow}) {
        // One window after another raises each counter by one: 1 after the viewer, 2 after the
        // mailbox panel, 3 after the composer. A key that did nothing, or ran its command twice,
        // would break the match.
        ++expected;
        pressIn(window, QKeySequence::New);
        EXPECT_EQ(windows.composes, expected) << window->windowTitle().toStdString();
        pressIn(window, QKeySequence("Ctrl+Shift+M"));
        EXPECT_EQ(windows.mailboxes, expected) << window->windowTitle().toStdString();
        pressIn(window, QKeySequence::Find);
        EXPECT_EQ(windows.finds, expected) << window->windowTitle().toStdString();
        // Read anew for each window, so that a cycle started from the window before doesn't count
        // for this one.
        auto cycles = fetcher->cyclesCompleted();
        pressIn(window, QKeySequence("Ctrl+R"));
        EXPECT_TRUE(spinUntil([&] { return fetcher->cyclesCompleted() > cycles; })) << window->windowTitle().toStdString();
    }

    // Replies and forwards take the message selected in the viewer shown last.
    struct Case {
        const char* keys;
        const char* subject;
    } replies[] = {{"Ctrl+Shift+R", "Re: figures"}, {"Ctrl+Shift+A", "Re: figures"}, {"Ctrl+Shift+F", "figures"}};
    for (const Case& c : replies) {
        auto before = Composer::openComposers().size();
        // Pressed in the mailbox panel, which has no messages of its own, so the subject can only
        // come from the viewer's selection.
        pressIn(panel.get(), QKeySequence(c.keys));
        auto open = Composer::openComposers();
        ASSERT_EQ(open.size(), before + 1) << c.keys;
        // The new composer is last in the list. Both replies put "Re: " before "figures", while a
        // forward keeps the subject as it is.
        EXPECT_EQ(open.back()->subject(), c.subject) << c.keys;
        // Closed at once, so that the next key starts from a settled number of composers.
        open.back()->windowWillClose();
    }

    // The composer delivers and saves from its keys.
    pressIn(composerWindow, QKeySequence("Ctrl+Return"));
    // The blank composer has nobody to send to, so delivery reports one error. The exact count
    // also shows that nothing before it reported any, and guards the access to messages[0].
    ASSERT_EQ(recorder->messages.size(), 1u);
    EXPECT_NE(recorder->messages[0].find("recipient"), std::string::npos);
    pressIn(composerWindow, QKeySequence::Save);
    EXPECT_EQ(BerkleyMailbox::draftsMailbox()->repository()->numberOfMessages(), 1u);

    for (const auto& open : Composer::openComposers())
        open->windowWillClose();
    // The composer, viewer and panel are let go while the mailbox path, presenter and defaults
    // they may use are still in place; the global settings are reset after them.
    blank.reset();
    viewer.reset();
    panel.reset();
    main.setController(nullptr);
    RepositoryViewer::setViewFactory(nullptr);
    ErrorHandler::mainHandler().setPresenter(nullptr);
    Mailbox::setMailboxPath("");
    PDUserDefaults::resetStandardUserDefaults();
}

} // namespace
