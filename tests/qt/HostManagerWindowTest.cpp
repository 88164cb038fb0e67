/*
 * Drives the host manager window through its own widgets, as a user would, and checks what the
 * panel, the host list and the hosts file hold afterwards. The fixture gives each test a scratch
 * home, a loader on a hosts file inside it and a presenter that records alert messages. Tests fill
 * in the panel and click its accept button; a refused entry shows up as a recorded message and a
 * panel that stays open. To see what reached the disk, a second HostLoader reads the same path.
 */
#include "ui/qt/HostManagerWindow.h"

#include "protocols/ProtocolTranslator.h"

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
    // The application comes first because Qt widgets cannot be built without one. The presenter is
    // in place before the window, so an alert raised while the window is built would be recorded
    // too.
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        ErrorHandler::mainHandler().setPresenter(presenter);
        owned_ = std::make_unique<HostManagerWindow>(loader);
    }
    void TearDown() override
    {
        // The window has to go here: app_ is declared after owned_, so plain member destruction
        // would end the application while the widgets were still alive.
        owned_.reset();
        ErrorHandler::mainHandler().setPresenter(nullptr);
    }

    // Leaves the outcome of the click to the caller, so it serves accepted and refused hosts
    // alike. A failed ASSERT returns from this helper, not from the test that called it.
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
    // Built from home.path(), so home must stay declared above it.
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

    // The new host starts out enabled, so this click switches it off. A fresh loader then reads
    // the file, so the checks below see the saved state and not the window's.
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
    // The refusal left the panel open, so the test dismisses it, and the controller must then
    // agree that it is closed.
    window().hostPanel()->reject();
    EXPECT_FALSE(window().controller().panelOpen());
}

TEST_F(HostManagerWindowTest, ChoosingIMAP4SwitchesAPOPOff)
{
    window().startAdding();
    // Switched on first, so that choosing IMAP4 has to clear the switch as well as disable it.
    window().useAPOPSwitch()->setChecked(true);
    window().portButton()->setCurrentText("IMAP4");
    EXPECT_FALSE(window().useAPOPSwitch()->isEnabled());
    EXPECT_FALSE(window().useAPOPSwitch()->isChecked());
    window().portButton()->setCurrentText("POP3");
    EXPECT_TRUE(window().useAPOPSwitch()->isEnabled());
    window().hostPanel()->reject();
}

// Keeps the menu's order, so comparing the lists checks the order as well as the entries.
QStringList items(const QComboBox* menu)
{
    QStringList texts;
    for (int i = 0; i < menu->count(); ++i)
        texts << menu->itemText(i);
    return texts;
}

TEST_F(HostManagerWindowTest, SecurityMenuAndPortFieldShowTheStandardPort)
{
    // POP2 is in this menu only to show its rules.
    owned_ = std::make_unique<HostManagerWindow>(loader, std::vector<std::string>{"POP3", "POP2", "IMAP2", "IMAP4"});
    window().startAdding();
    QComboBox* security = window().securityButton();
    QLineEdit* port = window().portField();
    EXPECT_EQ(items(security), (QStringList{"TLS", "STARTTLS", "None"}));
    EXPECT_EQ(security->currentText(), "TLS");
    // The standard port appears as the placeholder while the text stays empty: 995 for POP3 with
    // TLS, then 993 for IMAP4 with TLS and 143 for IMAP4 with STARTTLS.
    EXPECT_EQ(port->text(), "");
    EXPECT_EQ(port->placeholderText(), "995");

    window().portButton()->setCurrentText("IMAP4");
    EXPECT_EQ(port->placeholderText(), "993");
    security->setCurrentText("STARTTLS");
    EXPECT_EQ(port->placeholderText(), "143");
    security->setCurrentText("TLS");
    // POP2 offers no TLS, so the TLS chosen just before cannot stay. The choice falls to None, not
    // to the first entry STARTTLS, and the port becomes 109.
    window().portButton()->setCurrentText("POP2");
    EXPECT_EQ(items(security), (QStringList{"STARTTLS", "None"}));
    EXPECT_EQ(security->currentText(), "None");
    EXPECT_EQ(port->placeholderText(), "109");
    window().hostPanel()->reject();
}

// The fixture's window is built without a protocol list, so its menu must match the registered
// translators in their order.
TEST_F(HostManagerWindowTest, TheProtocolMenuHoldsTheRegisteredTranslators)
{
    QStringList built;
    for (const auto& translator : ProtocolTranslator::translators())
        built << QString::fromStdString(translator.protocol);
    EXPECT_EQ(items(window().portButton()), built);
    EXPECT_TRUE(built.contains("POP2"));
}

TEST_F(HostManagerWindowTest, SecurityAndPortSurviveARestart)
{
    window().startAdding();
    window().hostField()->setText("imap.example.org");
    window().usernameField()->setText("jane");
    window().passwordField()->setText("secret");
    window().portButton()->setCurrentText("IMAP4");
    window().securityButton()->setCurrentText("STARTTLS");
    // 70000 lies above the highest port, 65535, so the first accept is refused with one message.
    // Correcting the port alone must then be enough for the second accept.
    window().portField()->setText("70000");
    window().acceptButton()->click();
    EXPECT_TRUE(window().hostPanel()->isVisible());
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find("from 1 to 65535"), std::string::npos);
    EXPECT_EQ(window().securityButton()->currentText(), "STARTTLS"); // the panel keeps what was typed
    window().portField()->setText("1143");
    window().acceptButton()->click();
    EXPECT_FALSE(window().hostPanel()->isVisible());

    // Stands in for a restart: the new window is given the hosts that a new loader read from the
    // file, so the choices checked below must have been saved.
    owned_.reset();
    owned_ = std::make_unique<HostManagerWindow>(loader);
    HostLoader reader(loader.path());
    auto hosts = reader.loadHosts();
    ASSERT_TRUE(hosts);
    window().setHostList(*hosts);
    window().changeHost();
    ASSERT_TRUE(window().hostPanel()->isVisible());
    EXPECT_EQ(window().portButton()->currentText(), "IMAP4");
    EXPECT_EQ(window().securityButton()->currentText(), "STARTTLS");
    EXPECT_EQ(window().portField()->text(), "1143");
    // The saved port 1143 is the field's text; the placeholder still gives the standard 143 for
    // IMAP4 with STARTTLS.
    EXPECT_EQ(window().portField()->placeholderText(), "143");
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
    // Changing the user name must replace the entry, not add a second one, so the count stays 1.
    window().usernameField()->setText("joseph");
    window().acceptButton()->click();
    ASSERT_EQ(window().hostBrowser()->count(), 1);
    EXPECT_EQ(window().hostBrowser()->item(0)->text(), "joseph@imap.example.org");

    // With the last host gone the switch has nothing to act on. No message was recorded along the
    // way, so neither the change nor the deletion raised an alert.
    window().deleteHost();
    EXPECT_EQ(window().hostBrowser()->count(), 0);
    EXPECT_FALSE(window().enabledButton()->isEnabled());
    EXPECT_TRUE(presenter->messages.empty());
}

} // namespace
