/*
 * Drives the mailbox viewer's window through its real widgets: a test writes an mbox file into a
 * scratch home, opens a viewer on it, sends selections, keys and mouse events, then checks the
 * table, the text pane and the handlers reached. The base fixture installs the window as the
 * viewer's view, which has to happen before a viewer is created. One derived fixture adds MIME
 * filters and recorders for opened files, links and mail addresses; another starts with three
 * messages and presses buttons by title. Defaults, hooks and open composers are process-wide, so
 * tests put them back.
 */
#include "ui/Composer.h"
#include "ui/qt/RepositoryViewerWindow.h"

#include "app/FilterController.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "mime/Urlifier.h"
#include "model/AttachmentRegistry.h"
#include "qt/QtTestSupport.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableView>

#include <filesystem>
#include <memory>

namespace {

// Builds one mbox entry whose sender, subject and body carry n, so a cell or the text pane tells
// which message it shows. A status of "RO" makes it read, "O " unread.
std::string mboxMessage(unsigned n, const std::string& status = "RO")
{
    // The index runs against n: message 1 gets Tue 3, message 2 Mon 2, message 3 Sun 1, then it
    // repeats. Sorting by date therefore gives a different order from sorting by number.
    static const char* const days[] = {"Sun, 1", "Mon, 2", "Tue, 3"};
    return "From s Mon Jan  1 00:00:00 2024\nFrom: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
           "@x>\nSubject: message " + std::to_string(n) + "\nDate: " + days[(3 - n % 3) % 3] +
           " Jan 2023 10:00:00 +0000\nStatus: " + status + "\n\nbody of " + std::to_string(n) + "\n";
}

// Base fixture: a scratch home, a mailbox path inside it and one viewer with its window. Tests
// call open() to write the file and show it.
class RepositoryViewerWindowTest : public ::testing::Test {
protected:
    // Sorting by number makes row r show message r + 1, which the tests count on. Hiding deleted
    // messages makes a deletion visible as a missing row. install() comes before open(), whose
    // cast to RepositoryViewerWindow depends on it.
    void SetUp() override
    {
        app = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Number"), PDDefaults::MessageSortingMethod);
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("NO"), PDDefaults::DisplayDeletedMessages);
        RepositoryViewerWindow::install();
        directory = home.path() + "/Notes.mbox";
        std::filesystem::create_directories(directory);
        path = directory + "/mbox";
    }
    // The viewer and its widgets go while the application still exists; the application is
    // destroyed last.
    void TearDown() override
    {
        viewer.reset();
        RepositoryViewer::setViewFactory(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
        app.reset();
    }

    // Writes messages 1 to count and shows them. Those from unreadFrom on are unread, so open(5,
    // 4) leaves 4 and 5 unread; the default, the largest unsigned value, leaves none.
    void open(unsigned count, unsigned unreadFrom = ~0u)
    {
        std::string text;
        text.reserve(count * 120);
        for (unsigned n = 1; n <= count; ++n)
            text += mboxMessage(n, n >= unreadFrom ? "O " : "RO");
        testsupport::writeFile(path, text);
        viewer = RepositoryViewer::viewerWithRepository(BerkleyMessageRepository::repositoryWithPath(path));
        window = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
        // Inside a helper this ends only the helper, not the test that called it.
        ASSERT_NE(window, nullptr);
        viewer->display();
        QApplication::processEvents();
    }

    // Goes through the selection model instead of a mouse event, so the row need not be scrolled
    // into view. ClearAndSelect drops the former selection, and Rows extends column 0 to the full
    // row.
    void click(int row)
    {
        auto* table = window->table();
        table->selectionModel()->setCurrentIndex(window->model()->index(row, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QApplication::processEvents();
    }

    // Delivers the key straight to the target, whichever widget has the focus, and returns once it
    // is handled. True means that the widget accepted it, not just that it arrived.
    bool press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        return QApplication::sendEvent(target, &event) && event.isAccepted();
    }

    QString cellText(int row, int column)
    {
        return window->model()->data(window->model()->index(row, column)).toString();
    }

    std::unique_ptr<QApplication> app;
    testsupport::ScratchHome home;
    std::string directory, path;
    std::shared_ptr<RepositoryViewer> viewer;
    // Borrowed from viewer; it dangles once viewer is reset, until the next viewer's view is
    // assigned.
    RepositoryViewerWindow* window = nullptr;
};

TEST_F(RepositoryViewerWindowTest, ALargeMailboxIsAVirtualTable)
{
    open(100000);
    EXPECT_EQ(window->windowTitle(), "Notes");
    EXPECT_EQ(window->model()->rowCount(), 100000);
    EXPECT_EQ(cellText(99999, MessageListModel::NumberColumn), "100000");
    EXPECT_EQ(cellText(99999, MessageListModel::SubjectColumn), "message 100000");
    EXPECT_EQ(cellText(0, MessageListModel::FromColumn), "Sender 1");
    // The first 16 characters are exactly "100000 messages "; what follows in the label is left
    // open.
    EXPECT_EQ(window->totalsLabel()->text().left(16), "100000 messages ");
    // Cells are painted from the model. A label widget for each cell would show up here as a child
    // and would not scale to this many rows.
    EXPECT_TRUE(window->table()->findChildren<QLabel*>().isEmpty());
}

TEST_F(RepositoryViewerWindowTest, SelectingARowShowsItsTextAndMarksItRead)
{
    open(5, 4);
    EXPECT_FALSE(window->printButton()->isEnabled());
    // Row 3 is message 4, the first unread one. A valid decoration in the status column is the
    // unread mark, and it has to be gone after the selection below.
    auto decoration = window->model()->data(window->model()->index(3, MessageListModel::StatusColumn),
                                            Qt::DecorationRole);
    EXPECT_TRUE(decoration.isValid());
    click(3);
    EXPECT_EQ(viewer->selectedRows(), std::vector<unsigned>{3});
    EXPECT_EQ(window->textView()->toPlainText(), "body of 4\n");
    EXPECT_TRUE(window->printButton()->isEnabled());
    EXPECT_FALSE(window->clockLabel()->text().isEmpty());
    EXPECT_FALSE(window->model()
                     ->data(window->model()->index(3, MessageListModel::StatusColumn), Qt::DecorationRole)
                     .isValid());
}

TEST_F(RepositoryViewerWindowTest, ReplyOpensAComposerOnTheSelectedMessage)
{
    open(3);
    click(1);
    QPushButton* reply = nullptr;
    for (auto* button : window->findChildren<QPushButton*>()) {
        if (button->text() == "Reply")
            reply = button;
    }
    ASSERT_NE(reply, nullptr);
    // Open composers are listed for the whole process, so the test compares counts instead of
    // expecting exactly one.
    auto before = Composer::openComposers().size();
    reply->click();
    QApplication::processEvents();
    auto composers = Composer::openComposers();
    ASSERT_EQ(composers.size(), before + 1);
    EXPECT_EQ(composers.back()->subject(), "Re: message 2");
    // Closes the composer so that it does not stay listed for later tests.
    composers.back()->performClose();
}

TEST_F(RepositoryViewerWindowTest, ColumnHeadersChooseTheSortOrder)
{
    open(6);
    // Emitting the header's signal stands for a click on that column.
    emit window->table()->horizontalHeader()->sectionClicked(MessageListModel::DateColumn);
    EXPECT_EQ(PDDefaultsHandler::mainHandler().defaultValue(PDDefaults::MessageSortingMethod), "Date");
    EXPECT_EQ(window->table()->horizontalHeader()->sortIndicatorSection(), MessageListModel::DateColumn);
    // Dates cycle Jan 1 (3, 6), Jan 2 (2, 5), Jan 3 (1, 4).
    EXPECT_EQ(cellText(0, MessageListModel::NumberColumn), "3");
    // Equal dates keep number order, so the rows read 3, 6, 2, 5, 1, 4.
    EXPECT_EQ(cellText(5, MessageListModel::NumberColumn), "4");
    // The status column is no sort order; clicking it leaves the setting at "Date".
    emit window->table()->horizontalHeader()->sectionClicked(MessageListModel::StatusColumn);
    EXPECT_EQ(PDDefaultsHandler::mainHandler().defaultValue(PDDefaults::MessageSortingMethod), "Date");
    emit window->table()->horizontalHeader()->sectionClicked(MessageListModel::NumberColumn);
    EXPECT_EQ(cellText(0, MessageListModel::NumberColumn), "1");
}

TEST_F(RepositoryViewerWindowTest, KeysReachTheViewer)
{
    open(4);
    click(1);
    // Backspace deletes message 2 in row 1. The row disappears, message 3 moves up into row 1, and
    // the selection stays on that row and shows its text.
    EXPECT_TRUE(press(window->table(), Qt::Key_Backspace));
    EXPECT_EQ(window->model()->rowCount(), 3);
    EXPECT_EQ(window->textView()->toPlainText(), "body of 3\n");
    EXPECT_EQ(window->table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(window->table()->selectionModel()->selectedRows().front().row(), 1);

    // Tab moves the viewer's focus from the list to the text, and Tab in the text moves it back.
    EXPECT_TRUE(press(window->table(), Qt::Key_Tab));
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::Text);
    EXPECT_TRUE(press(window->textView(), Qt::Key_Tab));
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::List);

    // After the deletion, row 2 holds message 4.
    viewer->setSelectedRows({2}, 2);
    EXPECT_TRUE(press(window->table(), Qt::Key_Return));
    EXPECT_EQ(window->textView()->toPlainText(), "body of 4\n");
}

TEST_F(RepositoryViewerWindowTest, AVanishedMailboxShowsItsNotice)
{
    open(3);
    click(0);
    // The folder goes away behind the open viewer. updateViewer() is called directly, so the test
    // does not wait for the change to be noticed.
    std::filesystem::remove_all(directory);
    viewer->updateViewer();
    EXPECT_EQ(window->model()->rowCount(), 0);
    EXPECT_TRUE(window->textView()->toPlainText().contains("deleted or moved"));
    // With no message left there is nothing to print, though the text pane is showing a notice.
    EXPECT_FALSE(window->printButton()->isEnabled());
}

// A MIME message with a text part holding two addresses and one attached file.
const char* const MimeMailbox =
    "From s Mon Jan  1 00:00:00 2024\n"
    "From: Sender <s@x>\n"
    "Subject: with attachment\n"
    "Date: Mon, 2 Jan 2023 10:00:00 +0000\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"XYZ\"\n"
    "Status: RO\n"
    "\n"
    "--XYZ\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "Caf=C3=A9 notes: see http://example.org/x or write to mailto:ann@example.org today.\n"
    "--XYZ\n"
    "Content-Type: application/octet-stream; name=\"notes.txt\"\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "aGVsbG8K\n"
    "--XYZ--\n";

// Adds what a MIME message needs: decoding filters, a place for attachment files, and recorders in
// place of the desktop's file opener, browser and mail handler, so a click launches nothing real.
class RepositoryViewerWindowMimeTest : public RepositoryViewerWindowTest {
protected:
    void SetUp() override
    {
        RepositoryViewerWindowTest::SetUp();
        AttachmentRegistry::setDefaultRegistry(std::make_shared<AttachmentRegistry>(home.path() + "/attachments"));
        // The order counts: MIME decodes the parts first, and Urlifier then finds the addresses in
        // the decoded text.
        FilterController::setFilterList({std::make_shared<MIME>(), std::make_shared<Urlifier>()});
        // Returning true tells the view that the file was opened; false leads to an alert. The
        // browser's opener below follows the same rule.
        MessageTextView::setFileOpener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        PDHTMLManager::defaultManager().setOpener([this](const std::string& url) {
            browsed.push_back(url);
            return true;
        });
        Urlifier::setMailtoHandler([this](const std::string& address) { mailed.push_back(address); });
    }
    // The base goes first, so the viewer is destroyed while the hooks still work. The hooks are
    // then cleared because their lambdas hold this fixture's pointer and would outlive it.
    void TearDown() override
    {
        RepositoryViewerWindowTest::TearDown();
        Urlifier::setMailtoHandler(nullptr);
        PDHTMLManager::defaultManager().setOpener(nullptr);
        MessageTextView::setFileOpener(nullptr);
        FilterController::resetFilterList();
        AttachmentRegistry::setDefaultRegistry(nullptr);
    }

    // Works as open() does, but with the single MIME message, and selects it so that its filtered
    // text is on show.
    void showMimeMessage()
    {
        testsupport::writeFile(path, MimeMailbox);
        viewer = RepositoryViewer::viewerWithRepository(BerkleyMessageRepository::repositoryWithPath(path));
        window = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
        ASSERT_NE(window, nullptr);
        viewer->display();
        QApplication::processEvents();
        click(0);
    }

    // The positions of the attachment characters showing files, and of those showing links.
    std::vector<int> positions(bool files)
    {
        std::vector<int> found;
        for (int position : RichTextDocument::attachmentPositions(*window->textView()->document())) {
            // An attachment that is not a MessageTextAttachment counts as a link. For the MIME
            // message this gives one file and two links.
            bool isFile = std::dynamic_pointer_cast<MessageTextAttachment>(window->textView()->attachmentAt(position)) !=
                          nullptr;
            if (isFile == files)
                found.push_back(position);
        }
        return found;
    }

    // Sends one mouse event to the centre of the character at this position. It goes to the
    // viewport, the child widget that receives a scroll area's mouse events. A full click takes a
    // press and then a release.
    void mouse(QEvent::Type type, int position)
    {
        QRect rect = window->textView()->attachmentRect(position);
        ASSERT_FALSE(rect.isEmpty());
        QWidget* viewport = window->textView()->viewport();
        QPointF point = rect.center();
        // Qt lists the buttons still held after the event, so a release carries the left button as
        // its cause but none as held.
        QMouseEvent event(type, point, viewport->mapToGlobal(point), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }

    // Each kind of target has its own list, so a test can also see that the wrong handler was not
    // asked.
    std::vector<QUrl> opened;
    std::vector<std::string> browsed, mailed;
};

TEST_F(RepositoryViewerWindowMimeTest, AMimeMessageShowsItsTextAndOneIconPerAttachment)
{
    showMimeMessage();
    QString shown = window->textView()->toPlainText();
    // The quoted-printable =C3=A9 has become the one letter é, and neither the base64 data nor the
    // boundary lines reach the reader.
    EXPECT_TRUE(shown.startsWith(QString::fromUtf8("Caf\xc3\xa9 notes: see "))) << shown.toStdString();
    EXPECT_FALSE(shown.contains("aGVsbG8K"));
    EXPECT_FALSE(shown.contains("--XYZ"));

    auto files = positions(true);
    ASSERT_EQ(files.size(), 1u);
    auto file = std::dynamic_pointer_cast<MessageTextAttachment>(window->textView()->attachmentAt(files[0]));
    EXPECT_EQ(file->fileName(), "notes.txt");
    // The attachment exists as a decoded file as soon as the message is shown, before anyone opens
    // it.
    EXPECT_EQ(testsupport::readFile(file->path()), "hello\n");
    // One link for the http address and one for the mailto address in the text.
    EXPECT_EQ(positions(false).size(), 2u);
}

TEST_F(RepositoryViewerWindowMimeTest, DoubleClickingAnIconAsksTheOpenerForItsFile)
{
    showMimeMessage();
    auto files = positions(true);
    ASSERT_EQ(files.size(), 1u);
    auto file = std::dynamic_pointer_cast<MessageTextAttachment>(window->textView()->attachmentAt(files[0]));
    ASSERT_NE(file, nullptr);

    // A double click on text nearby opens nothing.
    mouse(QEvent::MouseButtonDblClick, 0);
    // Position 0 is the first letter of the text, so the double click hits no icon.
    EXPECT_TRUE(opened.empty());
    mouse(QEvent::MouseButtonDblClick, files[0]);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(file->path())));
    EXPECT_TRUE(browsed.empty());

    // Dragged out, it is its file.
    std::unique_ptr<QMimeData> data(MessageTextView::mimeDataForAttachment(*file));
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(file->path()))});
}

TEST_F(RepositoryViewerWindowMimeTest, WhatNothingCanOpenIsAnAlert)
{
    auto alerts = std::make_shared<testsupport::RecordingPresenter>();
    ErrorHandler::mainHandler().setPresenter(alerts);
    // These replace the fixture's recorders with openers that refuse, which is what turns a click
    // into an alert.
    MessageTextView::setFileOpener([](const QUrl&) { return false; });
    PDHTMLManager::defaultManager().setOpener([](const std::string&) { return false; });
    showMimeMessage();
    auto files = positions(true);
    auto links = positions(false);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(links.size(), 2u);

    mouse(QEvent::MouseButtonDblClick, files[0]);
    ASSERT_EQ(alerts->messages.size(), 1u);
    EXPECT_NE(alerts->messages[0].find("notes.txt"), std::string::npos) << alerts->messages[0];
    // A link reacts to a single click, a file icon to a double click.
    mouse(QEvent::MouseButtonPress, links[0]);
    mouse(QEvent::MouseButtonRelease, links[0]);
    ASSERT_EQ(alerts->messages.size(), 2u);
    EXPECT_NE(alerts->messages[1].find("http://example.org/x"), std::string::npos) << alerts->messages[1];
    // The fixture does not detach a presenter, so the test does it.
    ErrorHandler::mainHandler().setPresenter(nullptr);
}

TEST_F(RepositoryViewerWindowMimeTest, AttachmentsAreSavedWhereTheUserChooses)
{
    std::vector<std::pair<bool, QString>> asked;
    QString answer;
    // The chooser notes each question and returns answer as it stands at that moment. Capturing by
    // reference lets the test change the next reply by assigning to answer.
    MessageTextView::setSaveChooser([&](bool folder, const QString& suggested) {
        asked.emplace_back(folder, suggested);
        return answer;
    });
    showMimeMessage();
    MessageTextView* text = window->textView();
    auto files = positions(true);
    ASSERT_EQ(files.size(), 1u);
    auto file = text->attachmentAt(files[0]);

    // The menu over an attachment offers both; over the text, Save All with the text's own.
    std::unique_ptr<QMenu> menu(text->menuForAttachment(file, {}));
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << action->text();
    EXPECT_EQ(titles, (QStringList{"Open", QString::fromUtf8("Save As\xe2\x80\xa6"), QString::fromUtf8("Save All\xe2\x80\xa6")}));
    // A null attachment stands for a click on plain text; Save All then comes last, after the
    // text's own entries.
    std::unique_ptr<QMenu> plain(text->menuForAttachment(nullptr, {}));
    EXPECT_EQ(plain->actions().back()->text(), QString::fromUtf8("Save All\xe2\x80\xa6"));

    EXPECT_FALSE(text->saveAttachmentAs(file)); // cancelled
    answer = QString::fromStdString(home.path() + "/copy.txt");
    // Entry 1 is "Save As", as the title list above has checked.
    menu->actions()[1]->trigger();
    EXPECT_EQ(testsupport::readFile(home.path() + "/copy.txt"), "hello\n");

    std::filesystem::create_directories(home.path() + "/all");
    answer = QString::fromStdString(home.path() + "/all");
    EXPECT_TRUE(text->saveAllAttachments());
    EXPECT_EQ(testsupport::readFile(home.path() + "/all/notes.txt"), "hello\n");
    // The cancelled and the completed Save As each asked once for a file and suggested its name;
    // Save All asked once for a folder with no suggestion.
    EXPECT_EQ(asked, (std::vector<std::pair<bool, QString>>{{false, "notes.txt"}, {false, "notes.txt"}, {true, ""}}));
    // The lambda refers to locals of this test, so it must be gone before they are.
    MessageTextView::setSaveChooser(nullptr);
}

TEST_F(RepositoryViewerWindowMimeTest, ClickingALinkButtonLaunchesItsAddress)
{
    showMimeMessage();
    auto links = positions(false);
    ASSERT_EQ(links.size(), 2u);
    // Links come in document order: links[0] is the http address, links[1] the mailto one.
    mouse(QEvent::MouseButtonPress, links[0]);
    mouse(QEvent::MouseButtonRelease, links[0]);
    EXPECT_EQ(browsed, std::vector<std::string>{"http://example.org/x"});
    EXPECT_TRUE(mailed.empty());

    mouse(QEvent::MouseButtonPress, links[1]);
    mouse(QEvent::MouseButtonRelease, links[1]);
    // The mail handler gets the bare address, without the "mailto:" prefix.
    EXPECT_EQ(mailed, std::vector<std::string>{"ann@example.org"});
    EXPECT_EQ(browsed.size(), 1u);
    EXPECT_TRUE(opened.empty());

    std::unique_ptr<QMimeData> data(MessageTextView::mimeDataForAttachment(*window->textView()->attachmentAt(links[0])));
    EXPECT_EQ(data->text(), "http://example.org/x");
}

// Link text is only a string from the message, so the view checks it before launching: http and
// mailto pass, while file, javascript and an address with words after it are refused. A refused
// link returns false and reaches neither recorder.
TEST_F(RepositoryViewerWindowMimeTest, LinkTextWithoutAButtonLaunchesOnlyAddressesTheFinderKnows)
{
    MessageTextView view;
    struct Case {
        const char* href;
        bool launched;
    } cases[] = {
        {"http://example.org/a", true},
        {"mailto:bob@example.org", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"http://example.org/a and more", false},
        {"", false},
    };
    for (const auto& c : cases) {
        browsed.clear();
        mailed.clear();
        EXPECT_EQ(view.launchLink(nullptr, QString::fromUtf8(c.href)), c.launched) << c.href;
        // A launched link reaches exactly one recorder, the browser's or the mail handler's.
        EXPECT_EQ(browsed.size() + mailed.size(), c.launched ? 1u : 0u) << c.href;
    }
}

TEST_F(RepositoryViewerWindowMimeTest, TheRawViewShowsTheStoredBody)
{
    showMimeMessage();
    // Switches the message already on show to its undecoded form: quoted-printable and base64
    // appear as stored, and there are no icons or link buttons.
    viewer->toggleRawView();
    QString shown = window->textView()->toPlainText();
    EXPECT_TRUE(shown.contains("Caf=C3=A9 notes"));
    EXPECT_TRUE(shown.contains("aGVsbG8K"));
    EXPECT_TRUE(RichTextDocument::attachmentPositions(*window->textView()->document()).empty());
}

// The window's buttons reach the viewer: each click acts on the selected message.
class ViewerButtonsTest : public RepositoryViewerWindowTest {
protected:
    void SetUp() override
    {
        RepositoryViewerWindowTest::SetUp();
        open(3);
    }

    // Presses the first button with this title and returns at once, since the click may change the
    // window's widgets. A missing title is recorded as a failure, but the test goes on.
    void clickButton(const QString& title)
    {
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->text() == title) {
                button->click();
                QApplication::processEvents();
                return;
            }
        ADD_FAILURE() << "no button " << title.toStdString();
    }
    // The unread mark is a decoration in the status column; a read message has none.
    bool showsUnread(int row)
    {
        return window->model()
            ->data(window->model()->index(row, MessageListModel::StatusColumn), Qt::DecorationRole)
            .isValid();
    }
};

TEST_F(ViewerButtonsTest, MarkButtonsChangeTheSelectedMessagesStatus)
{
    click(1);
    // open(3) writes all three messages as read, so there is no mark to begin with.
    EXPECT_FALSE(showsUnread(1));
    clickButton("Mark Unread");
    EXPECT_TRUE(showsUnread(1));
    clickButton("Mark Read");
    EXPECT_FALSE(showsUnread(1));
}

TEST_F(ViewerButtonsTest, DeleteHidesTheSelectedMessage)
{
    click(0);
    clickButton("Delete");
    ASSERT_EQ(window->model()->rowCount(), 2);
    // Message 1 is gone and message 2 has moved up to row 0.
    EXPECT_EQ(window->model()->data(window->model()->index(0, MessageListModel::SubjectColumn)).toString(),
              "message 2");
}

// Bytes that form valid UTF-8 are read as such; otherwise they are taken as Latin-1, so the lone
// byte E9 becomes é instead of a replacement character.
TEST(RepositoryViewerWindowText, MailBytesBecomeText)
{
    auto app = testsupport::ensureApplication();
    EXPECT_EQ(RepositoryViewerWindow::displayText("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(RepositoryViewerWindow::displayText("caf\xe9"), QString::fromLatin1("caf\xe9"));
    // EF BF BD is the valid UTF-8 form of U+FFFD. A replacement character really present in the
    // mail must not be mistaken for a failed decoding, which would give three Latin-1 characters.
    EXPECT_EQ(RepositoryViewerWindow::displayText("\xef\xbf\xbd"), QString(QChar::ReplacementCharacter));
    // The line ending is dropped, also when the text falls back to Latin-1.
    EXPECT_EQ(RepositoryViewerWindow::displayText("caf\xe9\r\n"), QString::fromLatin1("caf\xe9"));
}

} // namespace

namespace {

TEST_F(RepositoryViewerWindowTest, ViewersOpenOnTheScreenAndComeBackWhereTheyWere)
{
    // Frames remembered from earlier viewers would otherwise decide where this one opens.
    RepositoryViewer::resetPlacement();
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    open(3);
    // Title bar included.
    EXPECT_TRUE(screen.contains(window->frameGeometry()));

    window->resize(400, 300);
    window->move(60, 70);
    QApplication::processEvents();
    // Closing the viewer stores the frame that the loop below expects to find.
    viewer->close();
    viewer.reset();
    // Two rounds, because one would not reveal drift: if the title bar's height were added on each
    // store and restore, the second position would differ from (60, 70).
    for (int start = 0; start < 2; ++start) {
        viewer = RepositoryViewer::viewerWithRepository(BerkleyMessageRepository::repositoryWithPath(path));
        window = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
        viewer->display();
        QApplication::processEvents();
        EXPECT_EQ(window->pos(), QPoint(60, 70)) << start;
        EXPECT_EQ(window->size(), QSize(400, 300)) << start;
        viewer->close();
        viewer.reset();
    }

    // A frame far off the screen, stored under the window's title. The viewer must come back onto
    // the screen and keep the 400 by 300 size.
    RepositoryViewer::saveFrame("Notes", {-3000, 4000, 400, 300});
    open(3);
    EXPECT_TRUE(screen.contains(window->frameGeometry()));
    EXPECT_EQ(window->size(), QSize(400, 300));
}

} // namespace

namespace {

TEST_F(RepositoryViewerWindowTest, AMessageInDraftsOpensInAComposer)
{
    // Puts the Drafts mailbox inside the scratch home.
    Mailbox::setMailboxPath(home.path() + "/Mailboxes");
    auto drafts = BerkleyMailbox::draftsMailbox();
    drafts->repository()->appendMessage(Message::messageWithString(
        "From: jane@example.org\nTo: Bob <bob@example.net>\nCc: carol@example.net\nSubject: Plans\n"
        "Message-ID: <draft.1@example.org>\n\nhalf written\n"));
    // The same keys go to a message in Drafts, which opens one composer, and to one in an ordinary
    // mailbox, which opens none.
    struct Case {
        MessageRepositoryPtr repository;
        size_t composers;
    } cases[] = {{BerkleyMessageRepository::repositoryWithPath(drafts->path()), 1},
                 {BerkleyMessageRepository::repositoryWithPath(path), 0}};
    // The second case's repository was made before its file existed; the file is in place by the
    // time a viewer opens on it.
    testsupport::writeFile(path, mboxMessage(1));
    for (const Case& c : cases) {
        viewer = RepositoryViewer::viewerWithRepository(c.repository);
        window = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
        viewer->display();
        QApplication::processEvents();
        click(0);
        window->table()->setFocus();
        // A second Return brings the same composer to the front.
        press(window->table(), Qt::Key_Return);
        press(window->table(), Qt::Key_Return);
        // A copy of the list, so closing the composers below cannot disturb the loop that walks
        // it.
        auto open = Composer::openComposers();
        ASSERT_EQ(open.size(), c.composers) << viewer->title();
        if (!open.empty()) {
            EXPECT_EQ(open[0]->to(), "Bob <bob@example.net>");
            EXPECT_EQ(open[0]->cc(), "carol@example.net");
            EXPECT_EQ(open[0]->subject(), "Plans");
            EXPECT_EQ(open[0]->text().plainText(), "half written\n");
            // Filling the composer from the draft does not count as an edit.
            EXPECT_FALSE(open[0]->isEdited());
        }
        // Leaves no composer open, so the second case can expect a count of zero.
        for (const auto& composer : open)
            composer->windowWillClose();
        viewer->close();
        viewer.reset();
    }
    // Widgets given to deleteLater() are destroyed here, while the application still exists;
    // processEvents() alone does not promise that outside a running event loop.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Mailbox::setMailboxPath("");
}

} // namespace
