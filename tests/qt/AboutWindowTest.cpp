/*
 * Checks the text of the About panel and the mail window opened by the suggestion command, using
 * real Qt widgets over a scratch home. The fixture sets process-wide state first (settings,
 * mailbox path and the factory that gives a Composer its window) and undoes it afterwards, closing
 * open composers while the application still exists. One test reads the panel's label before and
 * after the mailbox path moves; the other triggers a main window action and goes from the open
 * composer to the window showing it.
 */
#include "ui/qt/AboutWindow.h"

#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "qt/QtTestSupport.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"
#include "ui/Composer.h"
#include "ui/qt/ComposerWindow.h"
#include "ui/qt/MainWindow.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>

namespace {

// Menu texts carry an ampersand for the keyboard shortcut, which is removed before comparing. The
// first match is returned, or null when there is none.
QAction* findAction(QWidget& window, const QString& text)
{
    for (QAction* action : window.findChildren<QAction*>())
        if (action->text().remove('&') == text)
            return action;
    return nullptr;
}

class AboutWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        Mailbox::setMailboxPath(home.path() + "/Mail");
        Composer::setViewFactory(&ComposerWindow::makeView);
    }
    void TearDown() override
    {
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        // Qt destroys objects given to deleteLater when this event is delivered, and no event loop
        // runs here to do it. Sending it by hand clears them away before the factory and the paths
        // are reset.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Composer::setViewFactory(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }
    std::unique_ptr<QApplication> app_;
    testsupport::ScratchHome home;
};

TEST_F(AboutWindowTest, ThePanelShowsTheVersionLicenceAndWhereThingsAre)
{
    AboutWindow panel;
    panel.display();
    EXPECT_TRUE(panel.isVisible());
    QString text = panel.details()->text();
    EXPECT_TRUE(text.startsWith(QString("Pellwin ") + PELLWIN_VERSION_STRING)) << text.toStdString();
    EXPECT_TRUE(text.contains("free software")) << text.toStdString();
    EXPECT_TRUE(text.contains(QString::fromStdString("Settings: " + home.path() + "/.config/Pellwin")));
    EXPECT_TRUE(text.contains(QString::fromStdString("Mailboxes: " + home.path() + "/Mail")));

    // The panel reads the facts again each time it is shown.
    Mailbox::setMailboxPath(home.path() + "/Elsewhere");
    panel.display();
    EXPECT_TRUE(panel.details()->text().contains(QString::fromStdString("Mailboxes: " + home.path() + "/Elsewhere")));
}

TEST_F(AboutWindowTest, SendSuggestionOpensAnAddressedUnsentWindow)
{
    MainWindow window;
    QAction* suggest = findAction(window, "Send Suggestion...");
    ASSERT_TRUE(suggest);
    ASSERT_TRUE(findAction(window, "About Pellwin"));
    suggest->trigger();
    auto open = Composer::openComposers();
    ASSERT_EQ(open.size(), 1u);
    auto* shown = dynamic_cast<ComposerWindow*>(QApplication::activeWindow());
    // The active window may be null or another one, depending on the platform's focus handling, so
    // the window is settled by identity: the one whose composer is the open one.
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == open[0].get())
            shown = candidate;
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->toField()->text().toStdString(), "suggestions@pellwin.org");
    EXPECT_EQ(shown->subjectField()->text().toStdString(), std::string("Pellwin ") + PELLWIN_VERSION_STRING);
    EXPECT_TRUE(shown->isVisible());
}

} // namespace
