// The account assistant's window: its pages in order, the answers of workers coming back
// to the window, and Escape or Cancel at every step leaving nothing saved, even when the
// worker's answer arrives afterwards.
#include "ui/qt/AccountAssistantWindow.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostLoader.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStackedWidget>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using Security = PDConnectionSecurity;
using Step = AccountAssistant::Step;

// Turns the event loop by hand, since a worker's answer reaches the window through it. The
// condition is tried before the clock, so one that already holds returns at once with no events
// processed; after ten seconds the result is false and the test fails instead of hanging.
bool waitFor(const std::function<bool()>& condition)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Holds a worker until released.
struct Gate {
    std::atomic<bool> open{false};
    // Counts workers that have arrived and is not lowered when they leave. A test that waits on
    // the same gate twice has to zero it in between.
    std::atomic<int> waiting{0};
    // The count goes up before the wait begins, so a test that sees it above zero knows the worker
    // is inside its callback and past the point of not having started.
    void pass()
    {
        ++waiting;
        while (!open.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
};

// The window gets two callbacks in place of the network: one returns found as the search's result,
// the other returns loginFailure as the login's. Both run on worker threads and use the fixture's
// members, so a test sets the answers and hold flags before the click that starts the worker, and
// no worker may outlive the fixture.
class AccountAssistantWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // The path depends on the scratch home, so the loader is made here, and before
        // makeWindow(), which dereferences it.
        loader.emplace(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
        found.incoming = {{"IMAP4", "imap.example.org", 993, Security::TLS, "zoe@example.org"}};
        found.outgoing = {{"SMTP", "smtp.example.org", 465, Security::TLS, "zoe@example.org"}};
        found.method = "autoconfig";
        makeWindow();
        mailHostBefore = handler.defaultValue(PDDefaults::MailHost);
    }
    // Kept apart from SetUp so that a test which destroys its window can make a fresh one over the
    // same loader and settings.
    void makeWindow()
    {
        window = std::make_unique<AccountAssistantWindow>(
            *loader, handler,
            [this](const std::string&, const std::atomic<bool>* cancel) {
                if (holdSearch)
                    searchGate.pass();
                if (searchUntilCancelled) {
                    // Raised before the loop, so a test can wait until the search is really
                    // running. searchEnded then shows that the loop was left, which takes a
                    // cancel.
                    searching = true;
                    while (!cancel->load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    searchEnded = true;
                }
                return found;
            },
            [this](const HostObjectPtr& host) {
                // Recorded before the gate, so the host under test can be seen while the login is
                // still held.
                tested = host;
                if (holdTest)
                    testGate.pass();
                // A text here is the reason the login failed and ends up in the window's message;
                // left unset, the login counts as good and the account is saved.
                return loginFailure;
            });
        window->show();
    }
    void TearDown() override
    {
        // Both gates open first: a worker still held in pass() would loop on and the join below
        // would not return. The window goes next, which cancels a running search, and the workers
        // are joined before the members they use are destroyed.
        searchGate.open = true;
        testGate.open = true;
        window.reset();
        // No worker outlives the fixture it reports to.
        PDThread::stopAndJoinWorkers();
        PDUserDefaults::resetStandardUserDefaults();
    }

    void fillIdentity()
    {
        window->nameField()->setText("Zoë Adams");
        // The blanks around the address are deliberate. The search must do without them, while the
        // field keeps them as typed, which a later test checks after going back.
        window->addressField()->setText("  zoe@example.org ");
        window->passwordField()->setText("secret");
    }
    // Goes by way of a real search, so with holdSearch set the gate has to be open beforehand or
    // the wait runs out.
    void toReview()
    {
        fillIdentity();
        window->nextButton()->click();
        ASSERT_TRUE(waitFor([&] { return window->assistant().step() == Step::Review; }));
    }
    // sendEvent delivers the key before it returns, so the caller can check the window straight
    // away.
    void pressEscape(QWidget* target)
    {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }
    // Saving touches two places, the hosts file and the default outgoing host, and both must be as
    // before. The setting is read through a new handler rather than the one the window was given.
    bool nothingSaved() const
    {
        return !std::filesystem::exists(loader->path()) &&
               PDDefaultsHandler().defaultValue(PDDefaults::MailHost) == mailHostBefore;
    }

    std::unique_ptr<QApplication> app_;
    testsupport::ScratchHome home;
    PDDefaultsHandler handler;
    std::optional<HostLoader> loader;
    AccountDiscovery::Result found;
    std::string loginFailure;
    HostObjectPtr tested;
    bool holdSearch = false;
    bool holdTest = false;
    // The search then runs until it is cancelled.
    std::atomic<bool> searchUntilCancelled{false};
    // The flags shared with the search loop are atomic, since one thread sets them while the other
    // polls.
    std::atomic<bool> searching{false};
    std::atomic<bool> searchEnded{false};
    Gate searchGate;
    Gate testGate;
    std::unique_ptr<AccountAssistantWindow> window;
    // Optional, so that a setting with no value before and none after compares as unchanged.
    std::optional<std::string> mailHostBefore;
};

TEST_F(AccountAssistantWindowTest, GoesFromIdentityThroughReviewToASavedAccount)
{
    EXPECT_EQ(window->pages()->currentIndex(), 0);
    EXPECT_FALSE(window->backButton()->isEnabled());
    toReview();
    // Page 0 takes the identity and page 2 the review of the servers.
    EXPECT_EQ(window->pages()->currentIndex(), 2);
    EXPECT_EQ(window->incomingHostField()->text(), "imap.example.org");
    EXPECT_EQ(window->incomingPortField()->text(), "993");
    EXPECT_EQ(window->incomingSecurityMenu()->currentText(), "TLS");
    EXPECT_EQ(window->outgoingHostField()->text(), "smtp.example.org");
    EXPECT_EQ(window->nextButton()->text(), "&Test and Save");
    EXPECT_TRUE(window->messageLabel()->text().startsWith("These servers were found for example.org"));

    // What the user edits is what is tested and saved.
    window->protocolMenu()->setCurrentText("POP3");
    window->incomingHostField()->setText("pop.example.org");
    window->incomingPortField()->setText("1995");
    window->incomingSecurityMenu()->setCurrentText("STARTTLS");
    window->nextButton()->click();
    ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
    EXPECT_EQ(window->result(), QDialog::Accepted);
    ASSERT_TRUE(tested);
    // A second loader on the same path reads what was written to disk, not what the window's
    // loader may hold in memory.
    auto hosts = HostLoader(loader->path()).loadHosts();
    ASSERT_TRUE(hosts && hosts->size() == 1);
    EXPECT_EQ(hosts->front()->host(), "pop.example.org");
    EXPECT_EQ(hosts->front()->protocol(), "POP3");
    EXPECT_EQ(hosts->front()->userPort(), 1995);
    EXPECT_EQ(hosts->front()->security(), Security::STARTTLS);
    EXPECT_EQ(hosts->front()->username(), "zoe@example.org");
    EXPECT_EQ(PDDefaultsHandler().defaultValue(PDDefaults::MailHost), "smtp.example.org");
}

TEST_F(AccountAssistantWindowTest, SaysWhatIsWrongAndStaysOnThePage)
{
    window->addressField()->setText("zoe");
    window->nextButton()->click();
    EXPECT_EQ(window->pages()->currentIndex(), 0);
    EXPECT_EQ(window->messageLabel()->text(), "Enter your mail address in the form name@example.org.");

    // An empty result is no error: the assistant still arrives at the review, with empty fields to
    // fill in by hand.
    found = {};
    toReview();
    EXPECT_EQ(window->messageLabel()->text(),
              "No mail servers were found for example.org. Enter your incoming and outgoing servers below.");
    EXPECT_TRUE(window->incomingHostField()->text().isEmpty());
    EXPECT_TRUE(window->incomingHostField()->isEnabled());
    // Empty ports stand for the standard ones, which the fields show.
    EXPECT_EQ(window->incomingPortField()->placeholderText(), "993");
    window->protocolMenu()->setCurrentText("POP3");
    window->incomingSecurityMenu()->setCurrentText("STARTTLS");
    // The hint follows both menus: IMAP4 over TLS gave 993, and POP3 with STARTTLS gives 110.
    EXPECT_EQ(window->incomingPortField()->placeholderText(), "110");
    window->outgoingSecurityMenu()->setCurrentText("STARTTLS");
    EXPECT_EQ(window->outgoingPortField()->placeholderText(), "587");
    window->nextButton()->click();
    // A missing host name is reported within the click itself, so there is no worker to wait for,
    // unlike the login below.
    EXPECT_EQ(window->messageLabel()->text(), "Enter the incoming server's host name.");

    window->incomingHostField()->setText("mail.example.org");
    window->outgoingHostField()->setText("mail.example.org");
    loginFailure = "Authentication failed.";
    window->nextButton()->click();
    // A failed login leads back to the review, with the fields open for correction.
    ASSERT_TRUE(waitFor([&] { return window->assistant().step() == Step::Review; }));
    EXPECT_EQ(window->messageLabel()->text(), "The login to mail.example.org failed: Authentication failed.");
    EXPECT_TRUE(window->incomingHostField()->isEnabled());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(nothingSaved());

    window->backButton()->click();
    EXPECT_EQ(window->pages()->currentIndex(), 0);
    EXPECT_EQ(window->addressField()->text(), "  zoe@example.org ");
}

// One window serves the four cases in turn: it is cancelled, given the late answer, then shown
// again. That also checks that a cancelled assistant can start over from the identity page.
TEST_F(AccountAssistantWindowTest, EscapeAtEveryStepSavesNothing)
{
    holdSearch = true;
    holdTest = true;
    struct Case {
        const char* step;
        std::function<void()> reach;
    };
    const Case cases[] = {
        {"identity", [&] { fillIdentity(); }},
        {"searching",
         [&] {
             fillIdentity();
             window->nextButton()->click();
             // Each gate is waited on by a single case in this test, so the counts need no zeroing
             // between cases.
             ASSERT_TRUE(waitFor([&] { return searchGate.waiting.load() > 0; }));
         }},
        {"review",
         [&] {
             // holdSearch is still set, so the gate is opened ahead of the search and its worker
             // walks straight through to the review.
             searchGate.open = true;
             toReview();
         }},
        {"testing",
         [&] {
             searchGate.open = true;
             toReview();
             window->nextButton()->click();
             ASSERT_TRUE(waitFor([&] { return testGate.waiting.load() > 0; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        window->show();
        c.reach();
        // Escape goes to the focused widget, as a real key would. Without window focus there is
        // none, and the window itself takes the key.
        QWidget* focus = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        pressEscape(focus);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->result(), QDialog::Rejected);
        EXPECT_EQ(window->assistant().step(), Step::Identity);
        // A worker still running answers now, into a cancelled window.
        searchGate.open = true;
        testGate.open = true;
        // An answer that must not arrive cannot be waited for, so the loop gives it at least 100
        // ms to do harm. Workers look at the gate every 2 ms, which lets them out before it is
        // shut again for the next case.
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(window->assistant().step(), Step::Identity);
        EXPECT_TRUE(nothingSaved());
        searchGate.open = false;
        testGate.open = false;
    }
}

// Closing the window stops a search between look-ups and leaves a login test to run out;
// neither answer reaches the window, and quitting then joins what still runs.
TEST_F(AccountAssistantWindowTest, AWindowClosedUnderARunningWorkerIsNotReached)
{
    struct Case {
        const char* worker;
        std::function<void()> reach;
    };
    const Case cases[] = {
        {"search",
         [&] {
             searchUntilCancelled = true;
             fillIdentity();
             window->nextButton()->click();
             ASSERT_TRUE(waitFor([&] { return searching.load(); }));
         }},
        {"login test",
         [&] {
             holdTest = true;
             toReview();
             window->nextButton()->click();
             ASSERT_TRUE(waitFor([&] { return testGate.waiting.load() > 0; }));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.worker);
        c.reach();
        // Destroys the window while its worker is still running. The search is cancelled by this;
        // the login test has no cancel flag and needs its gate opened below.
        window.reset();
        testGate.open = true;
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        PDThread::stopAndJoinWorkers();
        EXPECT_EQ(PDThread::workerCount(), 0u);
        // In the search case both are true, as the loop was cancelled and left; in the login case
        // both are false, as no such search ran.
        EXPECT_EQ(searchEnded.load(), searchUntilCancelled.load());
        EXPECT_TRUE(nothingSaved());
        // Must be off before the login case, whose toReview() needs a search that returns by
        // itself.
        searchUntilCancelled = false;
        searching = false;
        searchEnded = false;
        holdTest = false;
        testGate.open = false;
        testGate.waiting = 0;
        // The next case needs a window, made once the flags are back at their starting values.
        makeWindow();
    }
}

// Quitting stops a search still running and joins it before the locks go; its answer is
// dropped.
TEST_F(AccountAssistantWindowTest, QuittingStopsARunningSearchAndDropsItsAnswer)
{
    searchUntilCancelled = true;
    fillIdentity();
    window->nextButton()->click();
    ASSERT_TRUE(waitFor([&] { return searching.load(); }));
    // The window is still open and nobody pressed Cancel, so it is this call that has to end the
    // search; a join without a cancel would wait for ever.
    PDThread::stopAndJoinWorkers();
    EXPECT_TRUE(searchEnded);
    EXPECT_EQ(PDThread::workerCount(), 0u);
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An answer that got through would have moved the assistant on to the review, so a step still
    // at Searching shows that it was dropped.
    EXPECT_EQ(window->assistant().step(), Step::Searching);
    EXPECT_TRUE(nothingSaved());
}

TEST_F(AccountAssistantWindowTest, TheMenuItemComesBeforePreferences)
{
    QMainWindow main;
    // A bare main window with the two neighbouring items is enough, as addMenuItem works on the
    // menu bar it is given.
    QMenu* mail = main.menuBar()->addMenu("&Mail");
    mail->addAction("&Retrieve Mail");
    QAction* preferences = mail->addAction("&Preferences...");
    QAction* item = AccountAssistantWindow::addMenuItem(main);
    ASSERT_TRUE(item);
    auto actions = mail->actions();
    ASSERT_EQ(actions.size(), 3);
    // The new item sits at index 1 of 3, between Retrieve Mail and Preferences, not at the end
    // where addAction would put it.
    EXPECT_EQ(actions[1], item);
    EXPECT_EQ(actions[2], preferences);
    EXPECT_EQ(item->text(), "Add &Account...");
}

} // namespace
