/*
 * Checks how the session guard reacts to edited composers, a power-off and a session end, and what
 * the launch and info panel code reads from the defaults and the resources. The guard gets hooks
 * that write into a Recorder, so one string comparison fixes both which hooks ran and in what
 * order. The remaining tests use a fixture with a scratch home, because they touch state shared by
 * the whole process: the standard user defaults, the mailbox path and the open composers.
 */
#include "ui/DesktopSession.h"
#include "ui/InfoPanel.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"
#include "ui/Composer.h"

#include <gtest/gtest.h>

namespace {

using DesktopSession::SessionEndGuard;

// Every hook call in order: "take", "release", "check" or "force", "quit".
struct Recorder {
    std::string events;
    bool lockAvailable = true;
    bool checkAnswer = true;

    // The hooks capture this, so a Recorder must outlive the guard built from it. The tests
    // declare the recorder first, and it is therefore destroyed last.
    SessionEndGuard::Hooks hooks()
    {
        return {[this] {
                    add("take");
                    return lockAvailable;
                },
                [this] { add("release"); },
                [this](bool force) {
                    add(force ? "force" : "check");
                    return checkAnswer;
                },
                [this] { add("quit"); }};
    }
    void add(const char* event) { events += events.empty() ? event : std::string(",") + event; }
};

TEST(SessionEndGuardTest, TheLockIsHeldExactlyWhileAMessageIsEdited)
{
    struct Case {
        const char* name;
        std::vector<bool> edited;
        bool available;
        const char* events;
    };
    // In the second row two edits in a row take the lock once, the first clean report releases it,
    // and the last edit takes it again. The final release comes from the guard's destructor. In
    // the third row the refused take is not repeated, and nothing is released because nothing was
    // held.
    const Case cases[] = {
        {"nothing edited", {false, false}, true, ""},
        {"edited, then clean, then edited", {true, true, false, false, true}, true, "take,release,take,release"},
        {"no login manager: asked once", {true, false, true, true}, false, "take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        recorder.lockAvailable = c.available;
        {
            SessionEndGuard guard(recorder.hooks());
            for (bool edited : c.edited)
                guard.composersEdited(edited);
        }
        // The guard's end gives back a lock it still holds.
        EXPECT_EQ(recorder.events, c.events);
    }
}

TEST(SessionEndGuardTest, APowerOffSavesWithoutAskingThenGivesTheLockBack)
{
    struct Case {
        bool saved;
        const char* events;
    };
    // The save runs before the release, so the lock covers the whole time the drafts are being
    // written. Only a successful save leads to quit.
    const Case cases[] = {
        {true, "take,force,release,quit"},
        // A draft that could not be saved keeps its window; the power-off is not held up.
        {false, "take,force,release"},
    };
    for (const auto& c : cases) {
        Recorder recorder;
        recorder.checkAnswer = c.saved;
        SessionEndGuard guard(recorder.hooks());
        guard.composersEdited(true);
        guard.powerOffStarting();
        EXPECT_FALSE(guard.holdsLock());
        EXPECT_EQ(recorder.events, c.events);
    }
}

TEST(SessionEndGuardTest, ASessionEndAsksWhenItMayAndIsCancelledWhenTheUserStays)
{
    struct Case {
        bool mayAsk;
        bool answer;
        bool ends;
        const char* events;
    };
    // The first flag chooses between check and force, the second decides the outcome. A cancelled
    // end keeps the lock, since the message is still being edited.
    const Case cases[] = {
        {true, true, true, "take,check,release,quit"},
        {true, false, false, "take,check"},
        {false, true, true, "take,force,release,quit"},
        {false, false, false, "take,force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        Recorder recorder;
        recorder.checkAnswer = c.answer;
        SessionEndGuard guard(recorder.hooks());
        guard.composersEdited(true);
        EXPECT_EQ(guard.sessionEnding(c.mayAsk), c.ends);
        EXPECT_EQ(guard.holdsLock(), !c.ends);
        EXPECT_EQ(recorder.events, c.events);
        // Once ended, a second signal does nothing more.
        if (c.ends) {
            guard.powerOffStarting();
            guard.composersEdited(true);
            EXPECT_EQ(recorder.events, c.events);
        }
    }
}

class DesktopDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        // The defaults are shared by all tests in the process, so they are reset before and after
        // each one.
        PDUserDefaults::resetStandardUserDefaults();
    }
    void TearDown() override
    {
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }
    testsupport::ScratchHome home;
};

TEST_F(DesktopDefaultsTest, WindowsHideOnlyAtAnAutomaticLaunchWithTheDefaultSet)
{
    auto& defaults = PDUserDefaults::standardUserDefaults();
    for (bool hide : {false, true}) {
        defaults.setBool(hide, PDDefaults::HideOnAutolaunch);
        EXPECT_FALSE(DesktopSession::hidesAtLaunch(false));
        EXPECT_EQ(DesktopSession::hidesAtLaunch(true), hide);
    }
}

TEST_F(DesktopDefaultsTest, TheInfoPanelAndTheSuggestionComeFromTheResources)
{
    // Set before info() is called, because the panel is expected to report this path.
    Mailbox::setMailboxPath(home.path() + "/Mail");
    auto info = InfoPanel::info();
    EXPECT_EQ(info.version, PELLWIN_VERSION_STRING);
    EXPECT_FALSE(info.licence.empty());
    EXPECT_EQ(info.settingsPath, home.path() + "/.config/Pellwin");
    EXPECT_EQ(info.mailboxesPath, home.path() + "/Mail");
    EXPECT_EQ(info.suggestionAddress, "suggestions@pellwin.org");

    auto composer = InfoPanel::sendSuggestion();
    EXPECT_EQ(composer->to(), "suggestions@pellwin.org");
    EXPECT_EQ(composer->subject(), std::string("Pellwin ") + PELLWIN_VERSION_STRING);
    const std::string& body = composer->text().string();
    // A match at position 0 makes this a test of how the body starts, not just of what it
    // contains.
    EXPECT_EQ(body.rfind("Linux (", 0), 0u) << body;
    EXPECT_NE(body.find(")\nVersion: "), std::string::npos);
    EXPECT_NE(body.find("\n\nI really like test_ui, but..."), std::string::npos) << body;
}

} // namespace
