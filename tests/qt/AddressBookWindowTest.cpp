/*
 * Drives an address book window over three small scratch files through its columns, text field and
 * buttons, as a user would. The fixture builds the book, then the controller over it, then the
 * window over that, and the controller's callbacks append to vectors in the fixture, so a test can
 * read what would have gone to an alert or a compose window. The tests call display() first and
 * then select from the left column to the right, since a column's rows depend on the selection
 * before it.
 */
#include "ui/qt/AddressBookWindow.h"

#include "foundation/PDThread.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>

#include <memory>

namespace {

using Members = std::vector<std::string>;

// A window over a book of scratch files; alerts are collected instead of shown.
class AddressBookWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        testsupport::writeFile(home.path() + "/passwd", "alice:x:1000:1000::/home/alice:/bin/sh\n");
        testsupport::writeFile(home.path() + "/aliases", "staff: alice, carol@example.org\n");
        testsupport::writeFile(personalPath(), "family:mum@x.org,dad@x.org\n");
        PDAddressBook::SystemSources sources;
        sources.passwordFile = home.path() + "/passwd";
        sources.aliasFile = home.path() + "/aliases";
        book = std::make_unique<PDAddressBook>(sources, personalPath());
        controller = std::make_unique<AddressBookController>(*book);
        controller->setAlert([this](const std::string& message) { alerts.push_back(message); });
        controller->setDestinationFinder([this]() -> std::optional<AddressBookController::Destination> {
            return AddressBookController::Destination{[this](const std::string& a) { to.push_back(a); },
                                                      [this](const std::string& a) { cc.push_back(a); }};
        });
        window = std::make_unique<AddressBookWindow>(*controller);
    }
    // The window goes before anything else: app_ is the last member declared and so the first
    // destroyed, and a widget must not outlive the QApplication.
    void TearDown() override { window.reset(); }

    std::string personalPath() const { return home.path() + "/personal"; }

    // Selects the rows with these texts in the column, as a click would.
    void select(size_t column, const QStringList& texts)
    {
        // Rows are looked up at the moment of the call, so a deeper column can only be selected
        // after the one to its left has filled it.
        QListWidget* list = window->column(column);
        list->clearSelection();
        for (const QString& text : texts) {
            auto found = list->findItems(text, Qt::MatchExactly);
            // A fatal assertion leaves only this helper, not the test that called it; the test
            // then goes on with whatever was selected so far.
            ASSERT_EQ(found.size(), 1) << text.toStdString();
            found[0]->setSelected(true);
        }
    }

    static QStringList rows(QListWidget* list)
    {
        QStringList texts;
        for (int row = 0; row < list->count(); ++row)
            texts << list->item(row)->text();
        return texts;
    }

    testsupport::ScratchHome home;
    std::unique_ptr<PDAddressBook> book;
    std::unique_ptr<AddressBookController> controller;
    std::unique_ptr<AddressBookWindow> window;
    std::vector<std::string> alerts;
    Members to, cc;

private:
    std::unique_ptr<QApplication> app_;
};

TEST_F(AddressBookWindowTest, ColumnsFollowTheSelection)
{
    window->display();
    EXPECT_EQ(rows(window->column(0)), (QStringList{"Personal Addresses", "System Groups", "System Users"}));
    EXPECT_TRUE(window->column(1)->isHidden());

    select(0, {"System Groups"});
    EXPECT_FALSE(window->column(1)->isHidden());
    EXPECT_EQ(rows(window->column(1)), QStringList{"staff"});
    select(1, {"staff"});
    EXPECT_EQ(rows(window->column(2)), (QStringList{"alice", "carol@example.org"}));
    select(2, {"carol@example.org"});
    EXPECT_EQ(window->textField()->text(), "carol@example.org");

    // Another source empties the deeper columns.
    select(0, {"System Users"});
    EXPECT_EQ(rows(window->column(1)), QStringList{"alice"});
    EXPECT_TRUE(window->column(2)->isHidden());
}

TEST_F(AddressBookWindowTest, AddingFromTheTextFieldSavesAndShowsTheEntry)
{
    window->display();
    EXPECT_FALSE(window->addButton()->isEnabled());
    select(0, {"Personal Addresses"});
    window->textField()->setText("new@x.org");
    // QLineEdit::setText does not emit textEdited, which stands for a change by the user, so the
    // test emits it to have the window take note of the text.
    emit window->textField()->textEdited(window->textField()->text());
    ASSERT_TRUE(window->addButton()->isEnabled());
    window->addButton()->click();
    EXPECT_EQ(rows(window->column(1)), (QStringList{"family", "new@x.org"}));
    // The new address is stored under "Private Users", yet the column lists the address itself
    // beside "family" and shows no row for that group.
    EXPECT_EQ(testsupport::readFile(personalPath()), "Private Users:new@x.org\nfamily:mum@x.org,dad@x.org\n");

    select(1, {"new@x.org"});
    ASSERT_TRUE(window->removeButton()->isEnabled());
    window->removeButton()->click();
    EXPECT_EQ(rows(window->column(1)), QStringList{"family"});
    EXPECT_TRUE(alerts.empty());
}

TEST_F(AddressBookWindowTest, ToAndCcButtonsHandEntriesToTheComposeWindow)
{
    window->display();
    EXPECT_FALSE(window->toButton()->isEnabled());
    select(0, {"Personal Addresses"});
    select(1, {"family"});
    ASSERT_TRUE(window->toButton()->isEnabled());
    window->toButton()->click();
    EXPECT_EQ(to, Members{"family"});
    // With only the group selected, To received the group's name. Once members are selected in the
    // next column, the entries handed over are the members, one call of the callback for each
    // address.
    select(2, {"dad@x.org", "mum@x.org"});
    window->ccButton()->click();
    EXPECT_EQ(cc, (Members{"dad@x.org", "mum@x.org"}));
}

TEST_F(AddressBookWindowTest, DraggedEntriesAreAddressText)
{
    window->display();
    select(0, {"System Groups"});
    select(1, {"staff"});
    QListWidget* members = window->column(2);
    ASSERT_TRUE(members->dragEnabled());
    // QAbstractItemModel::mimeData returns a new object that belongs to the caller, hence the
    // unique_ptr.
    std::unique_ptr<QMimeData> data(members->model()->mimeData(
        {members->model()->index(0, 0), members->model()->index(1, 0)}));
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text(), "alice, carol@example.org");
}

} // namespace
