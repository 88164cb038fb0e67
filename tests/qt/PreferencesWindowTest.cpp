// The preferences window: controls stage their settings, Save commits or reports what it
// refuses, Revert shows the stored values again, and the hidden header list is edited.
#include "ui/qt/PreferencesWindow.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/HeaderDetail.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"
#include "ui/SpellChecker.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <memory>
#include <optional>
#include <vector>

namespace {

namespace D = PDDefaults;

// Fixture holding one window over one PDDefaultsHandler. Controls write their staged values into
// that handler, so tests can compare what is staged (handler), what is stored (saved()) and what
// was reported (presenter).
class PreferencesWindowTest : public ::testing::Test {
protected:
    // The application must exist before the first widget, and the defaults are reset and MailFrom
    // stored before the window is built on them. The presenter goes in ahead of the window, so
    // alerts land in its list. An empty handler takes the place of timed retrieval, so nothing is
    // scheduled through it.
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        HeaderDetail::reloadDisabledHeaderKeys();
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("me@example.org"), D::MailFrom);
        ErrorHandler::mainHandler().setPresenter(presenter);
        window_ = std::make_unique<PreferencesWindow>(handler);
        window_->preferences().setTimedRetrievalHandler([](double) {});
    }
    // The window goes first, while the handler and the application it uses still exist. The error
    // handler is shared by the whole process, so the presenter is detached for the tests that
    // follow.
    void TearDown() override
    {
        window_.reset();
        ErrorHandler::mainHandler().setPresenter(nullptr);
        HeaderDetail::reloadDisabledHeaderKeys();
        PDUserDefaults::resetStandardUserDefaults();
    }

    PreferencesWindow& window() { return *window_; }
    // Finds a control by its defaults key and checks its widget type; a missing key or another
    // type gives null and a failure that prints the key. EXPECT is used because gtest's ASSERT
    // works only in functions returning void, so a test that wants to stop on null asserts it
    // itself.
    template <typename Control>
    Control* control(const char* key)
    {
        auto* found = qobject_cast<Control*>(window().control(key));
        EXPECT_NE(found, nullptr) << key;
        return found;
    }
    // Looks in the program's own persistent domain, not through the usual lookup, so a setting
    // that merely has a built-in value gives nullopt. MailHost, for example, shows "mailhost" in
    // the window while saved(MailHost) is still empty.
    static std::optional<PDPlist> saved(const std::string& key)
    {
        auto domain = PDUserDefaults::standardUserDefaults().persistentDomainForName(PDProgramDomain);
        if (!domain || !domain->count(key))
            return std::nullopt;
        return domain->at(key);
    }

    testsupport::ScratchHome home;
    PDDefaultsHandler handler;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();

private:
    // Null when an application was already running. Declared before window_, so it is destroyed
    // after it.
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<PreferencesWindow> window_;
};

TEST_F(PreferencesWindowTest, ControlsShowTheSettingsAndStageChanges)
{
    // The fixture stores MailFrom alone, so these are built-in values.
    EXPECT_EQ(control<QLineEdit>(D::MailHost)->text(), "mailhost");
    EXPECT_EQ(control<QPlainTextEdit>(D::QuoteHeader)->toPlainText(), "You wrote:\n");
    EXPECT_EQ(control<QComboBox>(D::SendReadReceipt)->currentText(), "Always");
    EXPECT_TRUE(control<QCheckBox>(D::ArchiveOutboundMail)->isChecked());
    EXPECT_EQ(control<QPushButton>(D::FixedWidthFont)->text(), "Courier 12.0");
    EXPECT_FALSE(window().saveButton()->isEnabled());

    control<QLineEdit>(D::MailHost)->setText("smtp.example.org");
    control<QComboBox>(D::SendReadReceipt)->setCurrentText("Ask");
    control<QCheckBox>(D::ArchiveOutboundMail)->setChecked(false);
    control<QPlainTextEdit>(D::QuoteHeader)->setPlainText("On that day you wrote:\n");
    EXPECT_TRUE(window().saveButton()->isEnabled());
    // The handler already answers with the staged value although the persistent domain has nothing
    // yet.
    EXPECT_EQ(handler.defaultValue(D::SendReadReceipt), "Ask");
    EXPECT_FALSE(saved(D::MailHost));

    window().saveButton()->click();
    EXPECT_TRUE(presenter->messages.empty());
    EXPECT_FALSE(window().saveButton()->isEnabled());
    EXPECT_EQ(saved(D::MailHost), PDPlist("smtp.example.org"));
    EXPECT_EQ(saved(D::SendReadReceipt), PDPlist("Ask"));
    // A check box is stored as the string "NO", not as a boolean.
    EXPECT_EQ(saved(D::ArchiveOutboundMail), PDPlist("NO"));
    EXPECT_EQ(saved(D::QuoteHeader), PDPlist("On that day you wrote:\n"));
}

TEST_F(PreferencesWindowTest, SpellCheckingIsOnUntilTurnedOff)
{
    QCheckBox* box = control<QCheckBox>(PDCheckSpellingKey);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(SpellChecker::isEnabled());
    box->setChecked(false);
    window().saveButton()->click();
    EXPECT_TRUE(presenter->messages.empty());
    EXPECT_EQ(saved(PDCheckSpellingKey), PDPlist("NO"));
    // Saving reaches the spell checker at once; nothing has to be reopened.
    EXPECT_FALSE(SpellChecker::isEnabled());
}

TEST_F(PreferencesWindowTest, RefusedSaveIsReportedAndRevertShowsTheStoredValues)
{
    // 99999 is above 65535, the highest TCP port. The quote prefix is acceptable by itself and is
    // there to show what happens to its neighbours.
    control<QLineEdit>(D::SMTPPort)->setText("99999");
    control<QLineEdit>(D::QuotePrefix)->setText("| ");
    window().saveButton()->click();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find("99999"), std::string::npos) << presenter->messages[0];
    // One refused value holds back the whole save, and the staged changes stay, so Revert is still
    // available.
    EXPECT_FALSE(saved(D::QuotePrefix));
    EXPECT_TRUE(window().revertButton()->isEnabled());

    window().revertButton()->click();
    EXPECT_EQ(control<QLineEdit>(D::SMTPPort)->text(), "");
    EXPECT_EQ(control<QLineEdit>(D::QuotePrefix)->text(), "> ");
    EXPECT_FALSE(handler.hasStagedChanges());
    EXPECT_FALSE(window().revertButton()->isEnabled());
}

TEST_F(PreferencesWindowTest, SMTPSecurityMenuSetsThePortPlaceholder)
{
    auto* security = control<QComboBox>(D::SMTPSecurity);
    auto* port = control<QLineEdit>(D::SMTPPort);
    ASSERT_TRUE(security && port);
    EXPECT_EQ(security->currentText(), "STARTTLS"); // "mailhost" is another machine
    EXPECT_EQ(port->text(), "");
    // The port field stays empty and shows the port implied by the security setting as a
    // placeholder: 587 for STARTTLS, 25 for None, 465 for TLS.
    EXPECT_EQ(port->placeholderText(), "587");

    // While unset, the security follows the server.
    control<QLineEdit>(D::MailHost)->setText("localhost");
    EXPECT_EQ(security->currentText(), "None");
    EXPECT_EQ(port->placeholderText(), "25");
    window().saveButton()->click();
    EXPECT_TRUE(presenter->messages.empty());
    EXPECT_EQ(saved(D::MailHost), PDPlist("localhost"));
    // Derived values are not written. If they were, the security would stop following the server
    // after the first save.
    EXPECT_FALSE(saved(D::SMTPSecurity));
    EXPECT_FALSE(saved(D::SMTPPort));

    security->setCurrentText("TLS");
    EXPECT_EQ(port->placeholderText(), "465");
    // Once chosen by hand, TLS stays when the server changes, where an unset menu would have gone
    // back to STARTTLS.
    control<QLineEdit>(D::MailHost)->setText("smtp.example.org");
    EXPECT_EQ(security->currentText(), "TLS");
    window().saveButton()->click();
    EXPECT_TRUE(presenter->messages.empty());
    EXPECT_EQ(saved(D::SMTPSecurity), PDPlist("TLS"));
    EXPECT_FALSE(saved(D::SMTPPort));
}

TEST_F(PreferencesWindowTest, HiddenHeaderListIsEditedAndSaved)
{
    QListWidget* browser = window().hiddenHeaderBrowser();
    ASSERT_FALSE(browser->findItems("Received:", Qt::MatchExactly).isEmpty());
    EXPECT_FALSE(window().removeHiddenHeaderButton()->isEnabled());

    // A whole header line may be typed; the value is cut off and "X-Spam-Score:" is what enters
    // the list.
    window().hideKeyField()->setText("X-Spam-Score: 3");
    window().addHiddenHeaderButton()->click();
    EXPECT_TRUE(window().hideKeyField()->text().isEmpty());
    EXPECT_FALSE(browser->findItems("X-Spam-Score:", Qt::MatchExactly).isEmpty());

    browser->findItems("Received:", Qt::MatchExactly).front()->setSelected(true);
    EXPECT_TRUE(window().removeHiddenHeaderButton()->isEnabled());
    window().removeHiddenHeaderButton()->click();
    EXPECT_TRUE(browser->findItems("Received:", Qt::MatchExactly).isEmpty());

    window().saveButton()->click();
    EXPECT_TRUE(presenter->messages.empty());
    // Reloads the keys, so the checks below see what was saved.
    HeaderDetail::reloadDisabledHeaderKeys();
    auto keys = HeaderDetail::disabledHeaderKeys();
    EXPECT_TRUE(HeaderDetail::isKeyDisabled("X-Spam-Score:", keys));
    EXPECT_FALSE(HeaderDetail::isKeyDisabled("Received:", keys));
}

} // namespace
