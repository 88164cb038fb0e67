#include "ui/qt/RepositoryViewerWindow.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/BerkleyMessageRepository.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// The suite's application when there is one; otherwise one for the caller's test only.
std::unique_ptr<QApplication> ensureApplication()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (QApplication::instance())
        return nullptr;
    static int argc = 1;
    static char name[] = "test_qt";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

std::string mboxMessage(unsigned n, const std::string& status = "RO")
{
    static const char* const days[] = {"Sun, 1", "Mon, 2", "Tue, 3"};
    return "From s Mon Jan  1 00:00:00 2024\nFrom: Sender " + std::to_string(n) + " <s" + std::to_string(n) +
           "@x>\nSubject: message " + std::to_string(n) + "\nDate: " + days[(3 - n % 3) % 3] +
           " Jan 2023 10:00:00 +0000\nStatus: " + status + "\n\nbody of " + std::to_string(n) + "\n";
}

class RepositoryViewerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Number"), PDDefaults::MessageSortingMethod);
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("NO"), PDDefaults::DisplayDeletedMessages);
        RepositoryViewerWindow::install();
        directory = home.path() + "/Notes.mbox";
        std::filesystem::create_directories(directory);
        path = directory + "/mbox";
    }
    void TearDown() override
    {
        viewer.reset();
        RepositoryViewer::setViewFactory(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
        app.reset();
    }

    void open(unsigned count, unsigned unreadFrom = ~0u)
    {
        std::string text;
        text.reserve(count * 120);
        for (unsigned n = 1; n <= count; ++n)
            text += mboxMessage(n, n >= unreadFrom ? "O " : "RO");
        testsupport::writeFile(path, text);
        viewer = RepositoryViewer::viewerWithRepository(BerkleyMessageRepository::repositoryWithPath(path));
        window = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
        ASSERT_NE(window, nullptr);
        viewer->display();
        QApplication::processEvents();
    }

    void click(int row)
    {
        auto* table = window->table();
        table->selectionModel()->setCurrentIndex(window->model()->index(row, 0),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QApplication::processEvents();
    }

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
    EXPECT_EQ(window->totalsLabel()->text().left(16), "100000 messages ");
    EXPECT_TRUE(window->table()->findChildren<QLabel*>().isEmpty());
}

TEST_F(RepositoryViewerWindowTest, SelectingARowShowsItsTextAndMarksItRead)
{
    open(5, 4);
    EXPECT_FALSE(window->printButton()->isEnabled());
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

TEST_F(RepositoryViewerWindowTest, ColumnHeadersChooseTheSortOrder)
{
    open(6);
    emit window->table()->horizontalHeader()->sectionClicked(MessageListModel::DateColumn);
    EXPECT_EQ(PDDefaultsHandler::mainHandler().defaultValue(PDDefaults::MessageSortingMethod), "Date");
    EXPECT_EQ(window->table()->horizontalHeader()->sortIndicatorSection(), MessageListModel::DateColumn);
    // Dates cycle Jan 1 (3, 6), Jan 2 (2, 5), Jan 3 (1, 4).
    EXPECT_EQ(cellText(0, MessageListModel::NumberColumn), "3");
    EXPECT_EQ(cellText(5, MessageListModel::NumberColumn), "4");
    emit window->table()->horizontalHeader()->sectionClicked(MessageListModel::StatusColumn);
    EXPECT_EQ(PDDefaultsHandler::mainHandler().defaultValue(PDDefaults::MessageSortingMethod), "Date");
    emit window->table()->horizontalHeader()->sectionClicked(MessageListModel::NumberColumn);
    EXPECT_EQ(cellText(0, MessageListModel::NumberColumn), "1");
}

TEST_F(RepositoryViewerWindowTest, KeysReachTheViewer)
{
    open(4);
    click(1);
    EXPECT_TRUE(press(window->table(), Qt::Key_Backspace));
    EXPECT_EQ(window->model()->rowCount(), 3);
    EXPECT_EQ(window->textView()->toPlainText(), "body of 3\n");
    EXPECT_EQ(window->table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(window->table()->selectionModel()->selectedRows().front().row(), 1);

    EXPECT_TRUE(press(window->table(), Qt::Key_Tab));
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::Text);
    EXPECT_TRUE(press(window->textView(), Qt::Key_Tab));
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::List);

    viewer->setSelectedRows({2}, 2);
    EXPECT_TRUE(press(window->table(), Qt::Key_Return));
    EXPECT_EQ(window->textView()->toPlainText(), "body of 4\n");
}

TEST_F(RepositoryViewerWindowTest, AVanishedMailboxShowsItsNotice)
{
    open(3);
    click(0);
    std::filesystem::remove_all(directory);
    viewer->updateViewer();
    EXPECT_EQ(window->model()->rowCount(), 0);
    EXPECT_TRUE(window->textView()->toPlainText().contains("deleted or moved"));
    EXPECT_FALSE(window->printButton()->isEnabled());
}

TEST(RepositoryViewerWindowText, MailBytesBecomeText)
{
    auto app = ensureApplication();
    EXPECT_EQ(RepositoryViewerWindow::displayText("caf\xc3\xa9"), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(RepositoryViewerWindow::displayText("caf\xe9"), QString::fromLatin1("caf\xe9"));
}

} // namespace
