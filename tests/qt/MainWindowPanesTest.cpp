/*
 * Drives the main window against real mbox files in a scratch home and checks what its tree,
 * message list, filter, splitters and gauge then show. The fixture writes a mailbox "Active" with
 * three messages and "Work" with one, and points process-wide settings (defaults, mailbox path,
 * error presenter, viewer opener) at its own objects until TearDown. Tests act through key events,
 * index changes or signals emitted by hand, then read the widgets' models and labels back. Changes
 * that arrive through the event loops are awaited with spinUntil(), often by way of showing(). A
 * last test needs no window and checks how fallback fonts are chosen.
 */
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"
#include "ui/qt/MailText.h"
#include "ui/qt/MailboxWindow.h"
#include "ui/qt/MainWindow.h"
#include "ui/qt/RepositoryViewerWindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColumnView>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QKeyEvent>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableView>
#include <QTreeView>

#include <memory>

using testsupport::writeFile;

namespace {

// One message in mbox form: the "From " separator line, the headers, a blank line and the body.
// Status "RO" makes it a read message and "O" an unread one. The text ends in a newline so that
// messages can be joined with + and the next "From " still begins a line.
std::string mboxMessage(const std::string& from, const std::string& subject, bool read)
{
    return "From sender Mon Jan  1 00:00:00 2024\nFrom: " + from + "\nTo: You <you@x>\nSubject: " + subject +
           "\nDate: Tue, 3 Jan 2023 10:00:00 +0000\nStatus: " + (read ? "RO" : "O") + "\n\nbody of " + subject +
           "\n";
}

// Runs both loops until done() holds or ten seconds have passed. done() is called many times, so
// it must bear repetition, and it is asked once more at the end so that the last pass counts too.
bool spinUntil(const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        // The fixture sets up no QtRunLoopBridge, so work queued on the main PDRunLoop has to be
        // run by hand here; Qt's events alone would leave it waiting.
        PDRunLoop::mainRunLoop().processPending();
    }
    return done();
}

// sendEvent() delivers before it returns, and straight to the target, so the effect can be checked
// on the next line and the widget needs no focus.
void key(QWidget* target, int code, const QString& text = {})
{
    QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

// Qt's codes for Latin letters are those of the capitals, so 'l' is sent with the code of 'L'
// (Qt::Key_L) while the event's text keeps the 'l' that a line edit inserts.
void type(QWidget* target, const QString& text)
{
    for (QChar c : text)
        key(target, c.toUpper().unicode(), QString(c));
}

// Reads the model the table itself uses, so the subjects come in the order shown, after sorting
// and filtering.
QStringList subjects(ViewerPane* pane)
{
    QStringList list;
    auto* model = pane->table()->model();
    for (int row = 0; row < model->rowCount(); ++row)
        list << model->index(row, MessageListModel::SubjectColumn).data().toString();
    return list;
}

class MainWindowPanesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // Sorting by number gives the order of the messages in the file, which the expected lists
        // rely on: "lunch", "plans", "Re: lunch".
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Number"), PDDefaults::MessageSortingMethod);
        root = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(root);
        ErrorHandler::mainHandler().setPresenter(presenter);
        // Stands in for opening a viewer window: it records the mailbox and reports success. It
        // captures this, so TearDown has to take it out again before the fixture is gone.
        BerkleyMailbox::setViewerOpener([this](const std::shared_ptr<BerkleyMailbox>& mailbox) {
            opened.push_back(mailbox);
            return true;
        });
        auto active = Mailbox::createMailboxNamed("Active", root);
        // Two unread messages around a read one, which is where the counts "3 messages, 2 unread"
        // in the tests come from.
        writeFile(active->path(), mboxMessage("Ann <ann@x>", "lunch", false) + mboxMessage("Bob <bob@x>", "plans", true) +
                                      mboxMessage("Cy <cy@x>", "Re: lunch", false));
        auto work = Mailbox::createMailboxNamed("Work", root);
        writeFile(work->path(), mboxMessage("Dee <dee@x>", "figures", true));
        // Made once both mailboxes are on disk. A test that adds another one afterwards calls
        // initializeMailboxes() on it.
        controller = std::make_shared<MailboxController>(root);
    }
    void TearDown() override
    {
        // The window goes first, while the controller it shows is still held here, and the
        // mailboxes recorded as opened are then told that their viewer closed, since no real
        // viewer will do so.
        window.reset();
        controller.reset();
        for (auto& mailbox : opened)
            mailbox->viewerDidClose();
        BerkleyMailbox::setViewerOpener(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        // Work still queued is run while the mailbox path is that of this test, rather than being
        // left for the next one.
        PDRunLoop::mainRunLoop().processPending();
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // Not part of SetUp, so that a test can first save splitter sizes, set defaults or add a
    // mailbox for the window to start with.
    void makeWindow()
    {
        window = std::make_unique<MainWindow>();
        window->resize(1000, 700);
        window->showMailboxes(controller);
        window->show();
    }
    // Finds the first tree row, at any depth, whose text starts with the label. "Active" therefore
    // also finds "Active (2)", while "Active (2)" is found only when that count is shown. The
    // index is invalid if nothing matches, and it is looked up anew on each call because the
    // tree's rows can change.
    QModelIndex row(const QString& label) const
    {
        auto* model = window->mailboxTree()->model();
        auto found = model->match(model->index(0, 0), Qt::DisplayRole, label, 1, Qt::MatchStartsWith | Qt::MatchRecursive);
        return found.isEmpty() ? QModelIndex() : found.front();
    }
    // Waits until the panes' viewer has the given title, allowing for there being no pane or
    // viewer yet. After a change of mailbox, fetch window->viewerPane() again, since the pane may
    // be a new one.
    bool showing(const QString& title)
    {
        return spinUntil([&] {
            auto* panes = window->panes();
            return window->viewerPane() && panes->viewer() && panes->viewer()->title() == title.toStdString();
        });
    }

    testsupport::ScratchHome home;
    std::string root;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();
    std::vector<std::shared_ptr<BerkleyMailbox>> opened;
    std::shared_ptr<MailboxController> controller;
    std::unique_ptr<MainWindow> window;

private:
    // Declared last and so destroyed first of the members. Widgets can't outlive the application,
    // which is why TearDown resets the window rather than leaving it to the destructor.
    std::unique_ptr<QApplication> app_;
};

TEST_F(MainWindowPanesTest, SelectingAMailboxFillsTheListAndSelectingAMessageShowsIt)
{
    makeWindow();
    // The incoming mailbox is shown first.
    ASSERT_TRUE(showing("Active"));
    ViewerPane* pane = window->viewerPane();
    EXPECT_EQ(subjects(pane), (QStringList{"lunch", "plans", "Re: lunch"}));
    EXPECT_TRUE(window->quickFilter()->isVisibleTo(window.get()));
    EXPECT_TRUE(pane->isAncestorOf(window->quickFilter())) << "the filter sits above the list";
    EXPECT_EQ(window->statusLabel()->text(), "Active: 3 messages, 2 unread");
    // The tree's label is awaited rather than read at once, as the count may reach it only after a
    // turn of the loops.
    ASSERT_TRUE(spinUntil([&] { return row("Active (2)").isValid(); })) << "the unread count beside it";
    EXPECT_TRUE(row("Active (2)").data(Qt::FontRole).value<QFont>().bold());
    EXPECT_TRUE(row("Work").isValid());
    EXPECT_FALSE(row("Work").data(Qt::FontRole).value<QFont>().bold());

    // Unread rows in bold, read ones not.
    auto* list = pane->table()->model();
    EXPECT_TRUE(list->index(0, MessageListModel::SubjectColumn).data(Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(list->index(1, MessageListModel::SubjectColumn).data(Qt::FontRole).value<QFont>().bold());

    // Showing "lunch" marks it read: the unread count falls from 2 to 1, in the tree as well as in
    // the status line.
    pane->table()->selectRow(0);
    EXPECT_TRUE(pane->textView()->toPlainText().contains("body of lunch"));
    ASSERT_TRUE(spinUntil([&] { return row("Active (1)").isValid(); }));
    EXPECT_EQ(window->statusLabel()->text(), "Active: 3 messages, 1 unread");

    window->mailboxTree()->setCurrentIndex(row("Work"));
    ASSERT_TRUE(showing("Work"));
    EXPECT_EQ(subjects(window->viewerPane()), (QStringList{"figures"}));
    // The only message in "Work" is read, so the status has the singular form and no unread part.
    EXPECT_EQ(window->statusLabel()->text(), "Work: 1 message");
}

TEST_F(MainWindowPanesTest, TheQuickFilterNarrowsTheListAndEscapeClearsIt)
{
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    QLineEdit* filter = window->quickFilter();
    // "lunch" is also contained in "Re: lunch", so two of the three rows stay. Nothing is awaited,
    // so the list has to follow each key at once.
    type(filter, "lunch");
    EXPECT_EQ(subjects(window->viewerPane()), (QStringList{"lunch", "Re: lunch"}));
    EXPECT_EQ(window->statusLabel()->text(), "Active: 2 messages match");
    key(filter, Qt::Key_Escape);
    EXPECT_TRUE(filter->text().isEmpty());
    EXPECT_EQ(subjects(window->viewerPane()).size(), 3);

    // The filter moves along with the list to the next mailbox.
    type(filter, "zzz");
    window->mailboxTree()->setCurrentIndex(row("Work"));
    ASSERT_TRUE(showing("Work"));
    EXPECT_TRUE(window->viewerPane()->isAncestorOf(filter));
    EXPECT_EQ(filter->text(), "zzz");
    // "Work" holds one message, so an empty list shows that the text carried over is also applied
    // there, not just displayed.
    EXPECT_TRUE(subjects(window->viewerPane()).isEmpty());
}

TEST_F(MainWindowPanesTest, SplitterSizesAreRestoredAndKept)
{
    // Saved before the window is made, because it takes its sizes from what is kept when it is set
    // up.
    MainWindowController::saveSizes(MainWindow::MailboxSplitterName, {260, 700});
    MainWindowController::saveSizes(MainWindow::MessageSplitterName, {150, 400});
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    QApplication::processEvents();
    EXPECT_EQ(window->splitter()->sizes().front(), 260);
    // Kept sizes are shares of a height that may differ a little (the list would take two
    // fifths of it otherwise).
    EXPECT_NEAR(window->viewerPane()->splitter()->sizes().front(), 150, 15);

    window->splitter()->setSizes({300, 660});
    // QSplitter emits splitterMoved() when a handle is moved but not for setSizes(), so the signal
    // that gets the sizes saved is sent by hand.
    emit window->splitter()->splitterMoved(300, 1);
    QSplitter* message = window->viewerPane()->splitter();
    // The second part takes what the first gives up, so the total stays the same: 150 and 400
    // would become 100 and 450. With the total unchanged the splitter has nothing to scale, and
    // exactly 100 is kept.
    message->setSizes({100, message->sizes().at(0) + message->sizes().at(1) - 100});
    emit message->splitterMoved(100, 1);
    EXPECT_EQ(MainWindowController::savedSizes(MainWindow::MailboxSplitterName)->front(), 300);
    EXPECT_EQ(MainWindowController::savedSizes(MainWindow::MessageSplitterName)->front(), 100);

    // A new pane (another mailbox) takes the kept sizes.
    window->mailboxTree()->setCurrentIndex(row("Work"));
    ASSERT_TRUE(showing("Work"));
    QApplication::processEvents();
    // These sizes were taken from a splitter in this same window, so 100 is expected exactly,
    // without the margin the first check needs.
    EXPECT_EQ(window->viewerPane()->splitter()->sizes().front(), 100);
}

TEST_F(MainWindowPanesTest, ReturnInTheTreeOpensTheMailboxInItsOwnWindow)
{
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    window->mailboxTree()->setCurrentIndex(row("Work"));
    ASSERT_TRUE(showing("Work"));
    key(window->mailboxTree(), Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened.front()->repository()->title(), "Work");
    // Compares pointers: the opener was handed the very mailbox object the panes show, not a
    // second one for the same file.
    EXPECT_EQ(window->panes()->shownMailbox(), opened.front()) << "the panes go on showing it";
}

TEST_F(MainWindowPanesTest, AReplyFromTheMenuTakesThePanesMessage)
{
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    auto viewer = window->panes()->viewer();
    // Called directly, so the test doesn't depend on the platform activating the window. It makes
    // this viewer the current one, and the next check leads from its view back to the pane it
    // belongs to.
    viewer->windowDidBecomeKey();
    EXPECT_EQ(RepositoryViewer::currentViewer(), viewer);
    EXPECT_EQ(ViewerPane::paneForView(viewer->view()), window->viewerPane());
}

TEST_F(MainWindowPanesTest, MessagesDroppedOnAMailboxInTheTreeMoveThere)
{
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    ViewerPane* pane = window->viewerPane();
    pane->table()->selectRow(1); // "plans"
    QModelIndexList rows = pane->table()->selectionModel()->selectedRows();
    // mimeData() returns a new object that the caller owns. Using it with dropMessages() exercises
    // the drop without moving a mouse.
    std::unique_ptr<QMimeData> dragged(pane->model()->mimeData(rows));
    ASSERT_TRUE(dragged);
    QTreeView* tree = window->mailboxTree();
    // Works out the position on every call, since a row may move or change its label between
    // drops.
    auto at = [&](const QString& label) { return tree->visualRect(row(label)).center(); };
    EXPECT_FALSE(window->dropMessages(at("Active"), dragged.get(), false)) << "not onto its own mailbox";
    // Carries the subject of a real message as plain text, so a refusal shows that matching words
    // are not enough to be taken as dragged messages.
    QMimeData other;
    other.setText("plans");
    EXPECT_FALSE(window->dropMessages(at("Work"), &other, false)) << "not another program's drag";
    // Asked with false first and then carried out with true; "plans" must leave "Active" and stand
    // once in "Work", after "figures".
    EXPECT_TRUE(window->dropMessages(at("Work"), dragged.get(), false));
    EXPECT_TRUE(window->dropMessages(at("Work"), dragged.get(), true));
    EXPECT_EQ(subjects(window->viewerPane()), (QStringList{"lunch", "Re: lunch"}));
    window->mailboxTree()->setCurrentIndex(row("Work"));
    ASSERT_TRUE(showing("Work"));
    EXPECT_EQ(subjects(window->viewerPane()), (QStringList{"figures", "plans"}));
}

// A second click on a column header runs the list the other way; sizes read in one form.
TEST_F(MainWindowPanesTest, HeaderClicksReverseTheOrder)
{
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    ViewerPane* pane = window->viewerPane();
    QHeaderView* header = pane->table()->horizontalHeader();
    // Emitting the signal stands for a click on the header. "Re: lunch" comes right after "lunch"
    // and before "plans", so the "Re: " doesn't count in the order; by plain text it would not
    // stand between them.
    emit header->sectionClicked(MessageListModel::SubjectColumn);
    EXPECT_EQ(subjects(pane), (QStringList{"lunch", "Re: lunch", "plans"}));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    emit header->sectionClicked(MessageListModel::SubjectColumn);
    EXPECT_EQ(subjects(pane), (QStringList{"plans", "Re: lunch", "lunch"}));
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_TRUE(pane->table()->model()->index(0, MessageListModel::SizeColumn).data().toString().endsWith(" bytes"));
    emit header->sectionClicked(MessageListModel::NumberColumn);
}

TEST_F(MainWindowPanesTest, AnIdleGaugeIsEmptyAndNotInTheGaugeColour)
{
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("YES"), PDDefaults::DisplayProgressGauge);
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("1 0 0 1"), PDDefaults::GaugeColor);
    makeWindow();
    ASSERT_TRUE(showing("Active"));
    QProgressBar* gauge = window->viewerPane()->gauge();
    // Checked first, because the empty value and the other colour are expected only of an idle
    // gauge.
    ASSERT_TRUE(window->panes()->viewer()->gaugeIdle());
    EXPECT_EQ(gauge->value(), 0);
    EXPECT_NE(gauge->palette().color(QPalette::Highlight), QColor(Qt::red));
}

TEST_F(MainWindowPanesTest, TheMailboxPanelsColumnsFitLongNames)
{
    Mailbox::createMailboxNamed("alice.with.a.long.name@imap.example.org", root);
    // The controller was built in SetUp, before this mailbox existed, so it has to read the
    // mailboxes again.
    controller->initializeMailboxes();
    makeWindow();
    QApplication::processEvents();
    QTreeView* tree = window->mailboxTree();
    // The row's text starts after the indentation, so both must fit. The width is measured in the
    // tree's own font and holds whatever font is installed.
    EXPECT_GT(tree->viewport()->width(), tree->indentation() + tree->fontMetrics().horizontalAdvance(
                                                                  "alice.with.a.long.name@imap.example.org"))
        << "the main window's tree too";
    MailboxWindow panel(controller);
    panel.resize(500, 300);
    panel.show();
    QApplication::processEvents();
    int needed = panel.browser()->fontMetrics().horizontalAdvance("alice.with.a.long.name@imap.example.org");
    ASSERT_FALSE(panel.browser()->columnWidths().isEmpty());
    EXPECT_GT(panel.browser()->columnWidths().front(), needed);
}

TEST(ReadingFontTest, FallbacksAreTheInstalledWideFamiliesAfterTheChosenOne)
{
    // The first case drops "Other", which is not among the wide families; the second leaves out
    // the chosen family although its installed name differs in case; the third has nothing to fall
    // back on.
    struct Case {
        QString chosen;
        QStringList installed;
        QStringList fallbacks;
    } cases[] = {
        {"Lato", {"Lato", "DejaVu Sans", "Noto Sans CJK SC", "Other"}, {"DejaVu Sans", "Noto Sans CJK SC"}},
        {"DejaVu Sans", {"dejavu sans", "Noto Sans"}, {"Noto Sans"}},
        {"Lato", {"Lato"}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fallbackFamilies(c.chosen, c.installed), c.fallbacks) << c.chosen.toStdString();

    // This test has no fixture, and fonts need an application object.
    auto app = testsupport::ensureApplication();
    QFont font = readingFont(QFont("Lato", 12));
    ASSERT_FALSE(font.families().isEmpty());
    // Only the first family is checked, since the ones after it depend on the fonts of the
    // machine.
    EXPECT_EQ(font.families().front(), "Lato");
}

} // namespace
