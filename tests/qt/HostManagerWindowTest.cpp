#include "ui/qt/HostManagerWindow.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDThread.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <memory>

namespace {

// Uses the suite's application when one exists; otherwise one for this test only.
class HostManagerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        ErrorHandler::mainHandler().setPresenter(presenter);
        owned_ = std::make_unique<HostManagerWindow>(loader);
    }
    void TearDown() override
    {
        owned_.reset();
        ErrorHandler::mainHandler().setPresenter(nullptr);
    }

    void addThroughThePanel(const QString& host, const QString& user, const QString& protocol)
    {
        window().startAdding();
        ASSERT_TRUE(window().hostPanel()->isVisible());
        window().hostField()->setText(host);
        window().usernameField()->setText(user);
        window().passwordField()->setText("secret");
        window().portButton()->setCurrentText(protocol);
        window().acceptButton()->click();
    }

    testsupport::ScratchHome home;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();
    HostLoader loader{home.path() + "/hosts"};
    HostManagerWindow& window() { return *owned_; }
    std::unique_ptr<HostManagerWindow> owned_;

private:
    std::unique_ptr<QApplication> app_;
};

TEST_F(HostManagerWindowTest, PanelAddsAHostThatIsSavedAndListed)
{
    EXPECT_FALSE(window().enabledButton()->isEnabled());
    EXPECT_EQ(window().passwordField()->echoMode(), QLineEdit::Password);
    addThroughThePanel("pop.example.org", "jane", "POP3");
    EXPECT_FALSE(window().hostPanel()->isVisible());
    ASSERT_EQ(window().hostBrowser()->count(), 1);
    EXPECT_EQ(window().hostBrowser()->item(0)->text(), "jane@pop.example.org");
    EXPECT_TRUE(window().enabledButton()->isEnabled());
    EXPECT_TRUE(window().enabledButton()->isChecked());

    window().enabledButton()->click();
    HostLoader reader(loader.path());
    auto hosts = reader.loadHosts();
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 1u);
    EXPECT_EQ((*hosts)[0]->password(), "secret");
    EXPECT_FALSE((*hosts)[0]->enabled());
}

TEST_F(HostManagerWindowTest, RefusedFieldKeepsThePanelOpen)
{
    addThroughThePanel("", "jane", "POP3");
    EXPECT_TRUE(window().hostPanel()->isVisible());
    EXPECT_EQ(presenter->messages, std::vector<std::string>{"You must enter a host."});
    EXPECT_EQ(window().hostBrowser()->count(), 0);
    window().hostPanel()->reject();
    EXPECT_FALSE(window().controller().panelOpen());
}

TEST_F(HostManagerWindowTest, ChoosingIMAP4SwitchesAPOPOff)
{
    window().startAdding();
    window().useAPOPSwitch()->setChecked(true);
    window().portButton()->setCurrentText("IMAP4");
    EXPECT_FALSE(window().useAPOPSwitch()->isEnabled());
    EXPECT_FALSE(window().useAPOPSwitch()->isChecked());
    window().portButton()->setCurrentText("POP3");
    EXPECT_TRUE(window().useAPOPSwitch()->isEnabled());
    window().hostPanel()->reject();
}

TEST_F(HostManagerWindowTest, ChangingShowsTheHostAndDeletingTheLastDisablesTheSwitch)
{
    addThroughThePanel("imap.example.org", "joe", "IMAP4");
    window().changeHost();
    ASSERT_TRUE(window().hostPanel()->isVisible());
    EXPECT_EQ(window().hostField()->text(), "imap.example.org");
    EXPECT_EQ(window().portButton()->currentText(), "IMAP4");
    EXPECT_FALSE(window().useAPOPSwitch()->isEnabled());
    window().usernameField()->setText("joseph");
    window().acceptButton()->click();
    ASSERT_EQ(window().hostBrowser()->count(), 1);
    EXPECT_EQ(window().hostBrowser()->item(0)->text(), "joseph@imap.example.org");

    window().deleteHost();
    EXPECT_EQ(window().hostBrowser()->count(), 0);
    EXPECT_FALSE(window().enabledButton()->isEnabled());
    EXPECT_TRUE(presenter->messages.empty());
}

} // namespace
