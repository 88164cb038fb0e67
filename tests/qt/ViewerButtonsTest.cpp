// The viewer window's buttons reach the viewer: each click acts on the selected message.
#include "ui/qt/RepositoryViewerWindow.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "qt/QtTestSupport.h"
#include "storage/BerkleyMessageRepository.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>

#include <filesystem>
#include <memory>

namespace {

// Opens a real viewer window on a small mailbox written to a scratch directory and drives it as a
// user would, through the table's selection and the buttons' titles. Results are read from the
// window's list model.
class ViewerButtonsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // Sorting by number fixes the order, so rows 0, 1 and 2 are messages 1, 2 and 3.
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Number"), PDDefaults::MessageSortingMethod);
        // With deleted messages hidden, a deletion shows as one row fewer.
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("NO"), PDDefaults::DisplayDeletedMessages);
        // Must come before the viewer is made, as the cast below needs its view to be a
        // RepositoryViewerWindow.
        RepositoryViewerWindow::install();
        std::string directory = home.path() + "/Notes.mbox";
        std::filesystem::create_directories(directory);
        std::string text;
        // Each message opens with the "From " line that separates messages in an mbox file.
        // "Status: RO" marks it as read, so no row starts out unread.
        for (int n = 1; n <= 3; ++n)
            text += "From s Mon Jan  1 00:00:00 2024\nFrom: s" + std::to_string(n) + "@x\nSubject: message " +
                    std::to_string(n) + "\nStatus: RO\n\nbody of " + std::to_string(n) + "\n";
        testsupport::writeFile(directory + "/mbox", text);
        viewer = RepositoryViewer::viewerWithRepository(BerkleyMessageRepository::repositoryWithPath(directory + "/mbox"));
        window = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
        ASSERT_NE(window, nullptr);
        viewer->display();
        QApplication::processEvents();
    }
    void TearDown() override
    {
        // The viewer goes before the factory and the settings it was made with are reset, and
        // while the application still exists.
        viewer.reset();
        RepositoryViewer::setViewFactory(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
    }

    void select(int row)
    {
        // Replaces any earlier selection and takes in the whole row, so the buttons act on exactly
        // one message.
        window->table()->selectionModel()->setCurrentIndex(
            window->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        QApplication::processEvents();
    }
    void clickButton(const QString& title)
    {
        for (auto* button : window->findChildren<QPushButton*>())
            if (button->text() == title) {
                // click() does nothing on a disabled button, so a test also fails if the selection
                // did not enable it.
                button->click();
                QApplication::processEvents();
                return;
            }
        ADD_FAILURE() << "no button " << title.toStdString();
    }
    bool showsUnread(int row)
    {
        // The status column has an icon just for the unread state tested here; a read message
        // gives an invalid value.
        return window->model()
            ->data(window->model()->index(row, MessageListModel::StatusColumn), Qt::DecorationRole)
            .isValid();
    }

    std::unique_ptr<QApplication> app;
    testsupport::ScratchHome home;
    std::shared_ptr<RepositoryViewer> viewer;
    RepositoryViewerWindow* window = nullptr;
};

TEST_F(ViewerButtonsTest, MarkButtonsChangeTheSelectedMessagesStatus)
{
    // Row 1 is message 2. The first check proves that it starts as read, so the icon seen later
    // comes from the button.
    select(1);
    EXPECT_FALSE(showsUnread(1));
    clickButton("Mark Unread");
    EXPECT_TRUE(showsUnread(1));
    clickButton("Mark Read");
    EXPECT_FALSE(showsUnread(1));
}

TEST_F(ViewerButtonsTest, DeleteHidesTheSelectedMessage)
{
    select(0);
    clickButton("Delete");
    // Three rows become two, and message 2 moves up to row 0. Checking the subject shows that the
    // right message went.
    ASSERT_EQ(window->model()->rowCount(), 2);
    EXPECT_EQ(window->model()->data(window->model()->index(0, MessageListModel::SubjectColumn)).toString(),
              "message 2");
}

} // namespace
