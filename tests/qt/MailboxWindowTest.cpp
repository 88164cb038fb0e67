/*
 * Runs the mailbox window over a real mailbox tree in a scratch directory and checks that browser,
 * buttons, files and settings stay in step. Clicks and key presses go to the widgets; the
 * controller acts on them, and the result is read back from the window's model, the disk or the
 * recorded alerts. Outside work is replaced by hooks, one for opening viewers and one for listing
 * a server's folders, which the tests clear again before their locals go. Further tests cover the
 * remembered window frame and the finder, both from the window and on its own.
 */
#include "foundation/ErrorHandler.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "storage/Mailbox.h"
#include "storage/RemoteMailboxes.h"
#include "protocols/HostObject.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"
#include "ui/qt/FindWindow.h"
#include "ui/qt/MailboxWindow.h"
#include "ui/qt/RepositoryViewerWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QColumnView>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>

#include <memory>

namespace {

// Stands in for the user at an alert: it keeps the message and presses the alternate button when
// that button's title equals answer, otherwise the default one. A test sets answer before the step
// that asks.
class AnsweringPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&,
                 const std::string& alternateButton, const std::string&) override
    {
        messages.push_back(message);
        return alternateButton == answer ? AlternateReturn : DefaultReturn;
    }
    std::string answer;
    std::vector<std::string> messages;
};

class MailboxWindowTest : public ::testing::Test {
protected:
    // Order matters: the mailbox path is set before mailboxes are made, and the tree exists before
    // the controller and window are built, so the first display already shows it.
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDUserDefaults::resetStandardUserDefaults();
        root = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(root);
        ErrorHandler::mainHandler().setPresenter(presenter);
        Mailbox::createMailboxNamed("Active", root);
        work = Mailbox::createMailboxNamed("Work", root);
        // The one message in the tree; the finder tests rely on there being a single match for its
        // words.
        work->repository()->appendMessage(Message::messageWithString("Subject: quarterly figures\n\nsee attached\n"));
        // Placing Old below Archive makes Archive a folder, which the browser lists but cannot
        // open as a mailbox.
        Mailbox::createMailboxNamed("Old", root + "/Archive");
        controller = std::make_shared<MailboxController>(root);
        window = std::make_unique<MailboxWindow>(controller);
    }
    void TearDown() override
    {
        // The window goes while the application is alive. app_ is declared last and so would be
        // destroyed before the other members.
        window.reset();
        controller.reset();
        work.reset();
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    QStringList topRows() const
    {
        QStringList rows;
        for (int i = 0; i < window->model()->rowCount(); ++i)
            rows << window->model()->index(i, 0).data().toString();
        return rows;
    }
    // Takes the path from the top row down, one name per level. Setting the current index does not
    // emit clicked, so the signal is sent by hand to make both halves of a real click happen. A
    // failed ASSERT leaves this helper but not the test.
    void click(const std::vector<std::string>& path)
    {
        QModelIndex index = window->indexForPath(path);
        ASSERT_TRUE(index.isValid());
        window->browser()->setCurrentIndex(index);
        emit window->browser()->clicked(index);
        // As between two clicks of a user.
        QApplication::processEvents();
    }

    testsupport::ScratchHome home;
    std::string root;
    std::shared_ptr<BerkleyMailbox> work;
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<MailboxController> controller;
    std::unique_ptr<MailboxWindow> window;

private:
    std::unique_ptr<QApplication> app_;
};

TEST_F(MailboxWindowTest, TheBrowserShowsTheTreeAndTheButtonsFollowIt)
{
    EXPECT_EQ(topRows(), (QStringList{"Active", "Archive", "Work"}));
    QModelIndex archive = window->indexForPath({"Archive"});
    ASSERT_EQ(window->model()->rowCount(archive), 1);
    EXPECT_EQ(window->model()->index(0, 0, archive).data().toString(), "Old");

    EXPECT_FALSE(window->openButton()->isEnabled());
    click({"Work"});
    EXPECT_TRUE(window->openButton()->isEnabled());
    EXPECT_TRUE(window->deleteButton()->isEnabled());
    // A mailbox is selected but the name field is still empty, so adding and transferring have no
    // name to work with.
    EXPECT_FALSE(window->addButton()->isEnabled());
    EXPECT_FALSE(window->transferButton()->isEnabled());
    window->nameField()->setText("Notes");
    EXPECT_TRUE(window->addButton()->isEnabled());
    // Moving to the folder turns Open off, and Add as well, although Notes was typed just before.
    click({"Archive"});
    EXPECT_FALSE(window->openButton()->isEnabled());
    EXPECT_FALSE(window->addButton()->isEnabled());
}

TEST_F(MailboxWindowTest, ReturnInTheBrowserOpensTheSelectedMailbox)
{
    std::vector<std::string> opened;
    // Replaces the viewer with a recorder, so opening shows up as a path in the list and no viewer
    // window is needed.
    BerkleyMailbox::setViewerOpener([&](const std::shared_ptr<BerkleyMailbox>& mailbox) {
        opened.push_back(mailbox->path());
        return true;
    });
    // A widget gets the keyboard focus only in an active window, so the window is shown and
    // activated before the click.
    window->show();
    window->activateWindow();
    QApplication::processEvents();
    click({"Work"});
    // Each column of a QColumnView is a view of its own, and the key goes to the one with the
    // focus. Sending it to the browser itself would miss the path that a real key press takes.
    QWidget* column = QApplication::focusWidget();
    ASSERT_TRUE(column && window->browser()->isAncestorOf(column));
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(column, &enter);
    // The mailbox loads off the main thread, then its viewer opens.
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return !opened.empty(); }, 10.0));
    EXPECT_EQ(opened.size(), 1u);

    // Return in the name field adds a mailbox and opens nothing.
    window->nameField()->setFocus();
    window->nameField()->setText("Notes");
    QKeyEvent add(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(window->nameField(), &add);
    // The count is still 1 from the first Return, so this one opened nothing more.
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(window->indexForPath({"Notes"}).isValid());
    // The opener refers to the local list, so it must be cleared before the test returns.
    BerkleyMailbox::setViewerOpener(nullptr);
}

TEST_F(MailboxWindowTest, AddAndDeleteChangeTheDirectoryAndTheBrowser)
{
    // With the top-level mailbox Work selected, the new one is made beside it, directly under the
    // root.
    click({"Work"});
    window->nameField()->setText("Notes");
    window->addButton()->click();
    EXPECT_TRUE(PDSystem::fileExists(root + "/Notes.mbox/mbox"));
    // Notes appears between Archive and Work, so it is sorted in, not appended.
    EXPECT_EQ(topRows(), (QStringList{"Active", "Archive", "Notes", "Work"}));
    EXPECT_TRUE(window->nameField()->text().isEmpty());

    click({"Notes"});
    // Matches the title of the alert's alternate button, so the question is answered with yes. The
    // message names the mailbox by its path below the root.
    presenter->answer = "Delete";
    window->deleteButton()->click();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "Permanently delete mailbox /Notes?");
    EXPECT_FALSE(PDSystem::fileExists(root + "/Notes.mbox"));
    EXPECT_EQ(topRows(), (QStringList{"Active", "Archive", "Work"}));
}

// A server's folder is asked for only when it is opened, and a failed listing is one alert
// after which the folder can be opened again.
TEST_F(MailboxWindowTest, AServersFolderIsListedWhenOpened)
{
    int asked = 0;
    std::string refusal = "Connection refused";
    // Answers in place of a server: it counts the requests and fails as long as refusal holds a
    // text. It refers to locals, so it is cleared at the end of the test.
    RemoteMailboxes::setLister([&](const HostObjectPtr&, const std::string&, std::string* error)
                                   -> std::optional<std::vector<ImapSyntax::ListEntry>> {
        ++asked;
        if (!refusal.empty()) {
            *error = refusal;
            return std::nullopt;
        }
        // The last two strings are the name as sent and as read: in IMAP's modified UTF-7, &APw-
        // stands for ü, so Entw&APw-rfe is Entwürfe. The browser must show the readable one.
        return std::vector<ImapSyntax::ListEntry>{{{"\\HasNoChildren"}, ".", "Work Notes", "Work Notes"},
                                                  {{"\\HasNoChildren"}, ".", "Entw&APw-rfe", "Entwürfe"}};
    });
    auto host = std::make_shared<HostObject>();
    host->setUsername("alice");
    host->setHost("mail.example.org");
    host->setProtocol("IMAP4");
    controller->addMailboxes(RemoteMailboxes::remoteHostsAsMailboxes({host}));
    EXPECT_TRUE(topRows().contains("alice@mail.example.org"));
    EXPECT_TRUE(topRows().contains("alice@mail.example.org - INBOX"));
    // Adding the host puts its folder and its INBOX into the browser without asking the server.
    EXPECT_EQ(asked, 0);

    click({"alice@mail.example.org"});
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find("alice@mail.example.org: Connection refused"), std::string::npos)
        << presenter->messages[0];
    EXPECT_FALSE(window->indexForPath({"alice@mail.example.org", "Work Notes"}).isValid());

    // The lister succeeds from here on. The second click must ask again, which shows that the
    // failed listing was not kept as an empty folder.
    refusal.clear();
    click({"alice@mail.example.org"});
    EXPECT_EQ(asked, 2);
    QModelIndex notes = window->indexForPath({"alice@mail.example.org", "Work Notes"});
    ASSERT_TRUE(notes.isValid());
    EXPECT_EQ(window->indexForPath({"alice@mail.example.org", "Entwürfe"}).data().toString(), QString("Entwürfe"));
    // Clicking a mailbox inside the listed folder enables its buttons without another request, so
    // the count stays 2.
    click({"alice@mail.example.org", "Work Notes"});
    EXPECT_TRUE(controller->openEnabled());
    EXPECT_TRUE(controller->deleteEnabled());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(presenter->messages.size(), 1u);
    RemoteMailboxes::setLister(nullptr);
}

TEST_F(MailboxWindowTest, TheFrameIsRememberedForTheDirectory)
{
    window->show();
    window->resize(520, 300);
    window->move(130, 90);
    QApplication::processEvents();
    // Read after the events have run, since the frame is saved in response to the move and the
    // resize.
    auto saved = controller->savedFrame();
    ASSERT_TRUE(saved);
    // Every start puts the panel back where it was, however often.
    for (int start = 0; start < 3; ++start) {
        // The old window is destroyed before the next is built. Comparing with the first saved
        // frame in each round catches a small shift that would add up from start to start, such as
        // the height of a title bar.
        window.reset();
        window = std::make_unique<MailboxWindow>(controller);
        window->show();
        QApplication::processEvents();
        EXPECT_EQ(window->pos(), QPoint(130, 90)) << start;
        EXPECT_EQ(window->size(), QSize(520, 300)) << start;
        EXPECT_EQ(controller->savedFrame(), saved) << start;
    }

    // A frame remembered from a screen no longer there comes back onto this one.
    window.reset();
    // The numbers are x, y, width and height. The old window is gone by now, so it cannot save its
    // own frame over this one.
    controller->saveFrame("5000 -700 520 300");
    window = std::make_unique<MailboxWindow>(controller);
    window->show();
    QApplication::processEvents();
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window->frameGeometry())) << window->frameGeometry().x() << ","
                                                          << window->frameGeometry().y();
    // Only the position may be corrected; the remembered size still fits and is kept.
    EXPECT_EQ(window->size(), QSize(520, 300));
}

TEST_F(MailboxWindowTest, TheFinderSearchesTheSelection)
{
    window->findButton()->click();
    // The finder is a child of the mailbox window, which is how the test gets hold of it.
    auto* finder = window->findChild<FindWindow*>();
    ASSERT_TRUE(finder);
    // Upper case against quarterly in the subject, so the match depends on the case switch being
    // off. Nothing has been selected yet, and the message in Work is still found.
    finder->textField()->setText("QUARTERLY");
    finder->caseSwitch()->setChecked(false);
    finder->findButton()->click();
    EXPECT_EQ(finder->resultList()->count(), 1);
    EXPECT_TRUE(finder->resultList()->item(0)->text().startsWith("quarterly figures"));

    // Only the selected folder is searched.
    click({"Archive"});
    // Archive holds only the empty mailbox Old, so the same term that matched before now gives no
    // result.
    finder->findButton()->click();
    EXPECT_EQ(finder->resultList()->count(), 0);
    finder->close();
}

TEST_F(MailboxWindowTest, AFindKeepsNoFrameInTheSettings)
{
    RepositoryViewerWindow::install();
    // Collects the settings whose key starts with the frame prefix; rfind with position 0 tests
    // the start of the string and nothing else.
    auto frameKeys = [] {
        std::vector<std::string> keys;
        for (const auto& [key, value] : PDUserDefaults::standardUserDefaults().dictionaryRepresentation())
            if (key.rfind("NSWindow Frame ", 0) == 0)
                keys.push_back(key);
        return keys;
    };
    {
        // The finder gets its mailboxes from a function, so here it searches Work without a
        // mailbox window's selection.
        FindWindow finder([this] { return std::vector<std::shared_ptr<Mailbox>>{work}; });
        for (const char* term : {"quarterly", "figures"}) {
            finder.textField()->setText(term);
            finder.findButton()->click();
            ASSERT_EQ(finder.resultList()->count(), 1) << term;
            QApplication::processEvents();
        }
        // Quitting asks every viewer to keep its frame.
        PDNotificationCenter::defaultCenter().postNotificationName("PDCloseMailboxes", nullptr);
    }
    // Takes back what install set up, so later tests do not get viewer windows. The finder has
    // already been destroyed at the end of the block above, so anything it saves on closing would
    // be among the keys checked next.
    RepositoryViewer::setViewFactory(nullptr);
    EXPECT_EQ(frameKeys(), std::vector<std::string>{});
}

TEST_F(MailboxWindowTest, FoundHeadersAreShownAsUTF8OnlyWhereTheyAre)
{
    // The subject is raw bytes as a mail would carry them, and shown is the text expected in the
    // result list.
    struct Case {
        const char* subject;
        QString shown;
    };
    // In the first case c3 a9 is valid UTF-8 for é. In the second the lone e9 is not valid UTF-8,
    // so it is read as Latin-1, again é. The third begins with the encoded replacement character
    // itself, so looking for that character after decoding would wrongly take it for a failure.
    const Case cases[] = {
        {"caf\xc3\xa9", QString::fromUtf8("caf\xc3\xa9")},
        {"caf\xe9", QString::fromLatin1("caf\xe9")},
        // A replacement character written in the mail is valid UTF-8.
        {"\xef\xbf\xbd marks", QString::fromUtf8("\xef\xbf\xbd marks")},
    };
    auto box = Mailbox::createMailboxNamed("Marks", root);
    for (const Case& c : cases)
        box->repository()->appendMessage(
            Message::messageWithString(std::string("From: Ann <ann@x>\nSubject: ") + c.subject + "\n\nbody\n"));
    FindWindow finder([box] { return std::vector<std::shared_ptr<Mailbox>>{box}; });
    // The address in From is the same in the three messages, so one search finds them whatever
    // their subjects hold.
    finder.textField()->setText("ann@x");
    finder.findButton()->click();
    // The loop below uses the row number as index into cases, so the count must match first.
    // Results are expected in the order the messages were appended, as subject, dash and sender.
    ASSERT_EQ(finder.resultList()->count(), static_cast<int>(std::size(cases)));
    for (int i = 0; i < finder.resultList()->count(); ++i)
        EXPECT_EQ(finder.resultList()->item(i)->text(), cases[i].shown + QString::fromUtf8(" \xe2\x80\x94 Ann <ann@x>"));
}

} // namespace
