#include "ui/qt/ComposerWindow.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

#include <cstdlib>
#include <deque>
#include <memory>

namespace {

// The title as the window system shows it, with the edited mark.
std::string shownTitle(QWidget* window)
{
    return window->windowHandle() ? window->windowHandle()->title().toStdString() : std::string();
}

// Types the text into the widget as key presses.
void type(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

class AnsweringPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&, const std::string&,
                 const std::string&) override
    {
        messages.push_back(message);
        if (answers.empty())
            return DefaultReturn;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<std::string> messages;
    std::deque<int> answers;
};

class ComposerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        if (!QApplication::instance())
            app_ = std::make_unique<QApplication>(argc_, argv_);
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        composer = ComposerWindow::openComposer();
        window = dynamic_cast<ComposerWindow*>(QApplication::activeWindow());
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == composer.get())
                window = candidate;
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        composer.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    testsupport::ScratchHome home;
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<Composer> composer;
    ComposerWindow* window = nullptr;
    int argc_ = 1;
    char arg0_[8] = "pellwin";
    char* argv_[2] = {arg0_, nullptr};
    std::unique_ptr<QApplication> app_;
};

TEST_F(ComposerWindowTest, TypingReachesTheComposerAndMarksTheWindowEdited)
{
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shownTitle(window), "Compose");
    EXPECT_FALSE(window->isWindowModified());
    type(window->toField(), "bob@example.net");
    type(window->subjectField(), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e"));
    type(window->textView(), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(composer->to(), "bob@example.net");
    EXPECT_EQ(composer->subject(), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(composer->text().string(), "caf\xc3\xa9");
    EXPECT_EQ(composer->selection(), (PDTextRange{5, 0}));
    EXPECT_TRUE(composer->isEdited());
    EXPECT_TRUE(window->isWindowModified());
    EXPECT_EQ(shownTitle(window), "Compose - Gr\xc3\xbc\xc3\x9f" "e*");

    window->mailTypeButton()->click();
    EXPECT_EQ(window->mailTypeButton()->text(), "Plain");
    window->readReceiptButton()->click();
    EXPECT_TRUE(composer->isReadReceiptRequested());
    EXPECT_EQ(window->readReceiptButton()->toolTip(), "Request Read Receipt");
}

std::vector<std::string> qtWarnings;

void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        qtWarnings.push_back(message.toStdString());
}

TEST_F(ComposerWindowTest, EditedMarkNeedsNoWarningAndBracketsInTheSubjectStayLiteral)
{
    qtWarnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    type(window->subjectField(), "[*] [*][*]");
    type(window->textView(), "x");
    qInstallMessageHandler(previous);
    EXPECT_EQ(shownTitle(window), "Compose - [*] [*][*]*");
    EXPECT_TRUE(qtWarnings.empty()) << qtWarnings.front();
}

TEST_F(ComposerWindowTest, ClosingAsksAndCancelKeepsTheWindow)
{
    type(window->textView(), "draft");
    presenter->answers = {AlertPresenter::OtherReturn};
    window->close();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "Save untitled draft?");
    EXPECT_TRUE(window->isVisible());

    presenter->answers = {AlertPresenter::AlternateReturn};
    QPointer<ComposerWindow> watched(window);
    window->close();
    composer.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
    EXPECT_TRUE(Composer::openComposers().empty());
}

TEST_F(ComposerWindowTest, DeliverWithoutRecipientShowsTheAlert)
{
    window->deliverButton()->click();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "You must specify a recipient in the \"To:\" field.");
    EXPECT_TRUE(window->isVisible());
}

} // namespace
