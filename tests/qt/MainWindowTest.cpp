#include "app/MailFetcher.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/QtRunLoopBridge.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMenuBar>
#include <QTimer>

#include <memory>

namespace {

QAction* findAction(QWidget& window, const QString& text)
{
    for (QAction* action : window.findChildren<QAction*>()) {
        if (action->text().remove('&') == text)
            return action;
    }
    return nullptr;
}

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
    struct Case {
        const char* title;
        QKeySequence keys;
    } cases[] = {
        {"Retrieve Mail", QKeySequence("Ctrl+R")},
        {"Compose", QKeySequence::New},
        {"Mailboxes", QKeySequence("Ctrl+Shift+M")},
        {"Address Book", QKeySequence("Ctrl+Shift+B")},
        {"Hosts", QKeySequence("Ctrl+Shift+H")},
        {"Preferences...", QKeySequence("Ctrl+,")},
        {"Quit", QKeySequence::Quit},
    };
    for (const auto& c : cases) {
        QAction* action = findAction(window, c.title);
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
    auto before = fetcher->cyclesCompleted();
    window.retrieveMailAction()->trigger();
    EXPECT_TRUE(spinUntil([&] { return fetcher->cyclesCompleted() > before; }));

    bool seen = false;
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        PDMailWillFetch, nullptr, [&](const PDNotification&) { seen = true; });
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailWillFetch, nullptr);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(window.fetchIndicatorShown());
    PDNotificationCenter::defaultCenter().postNotificationName(PDMailDidFetch, nullptr);
    EXPECT_FALSE(window.fetchIndicatorShown());

    bool ran = false;
    PDRunLoop::mainRunLoop().scheduleTimer(0.01, false, [&] { ran = true; });
    EXPECT_TRUE(spinUntil([&] { return ran; }));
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
    QTimer::singleShot(0, &window, [&] { window.close(); });
    // A safety net: a loop that is not left in time is left here, and the count tells why.
    QTimer::singleShot(10000, &window, [] { QCoreApplication::exit(1); });
    QEventLoop loop;
    EXPECT_EQ(loop.exec(), 0);
    EXPECT_EQ(other.closeRequests, 0);
    EXPECT_TRUE(other.isVisible());
}

} // namespace
