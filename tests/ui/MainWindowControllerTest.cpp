/*
 * Drives the main window's controller with recorders in place of real windows, against a scratch
 * home that holds the mailbox Active and, inside the folder Archive, the mailbox Old. Selecting a
 * mailbox only starts its load; the result arrives through the main run loop, so a test selects a
 * path, runs the loop until loading ends and then looks at the viewer and the status text. The
 * mailbox path, the viewer opener and the user defaults belong to the whole process, so the
 * fixture sets them before it builds the controller and puts them back afterwards.
 */
#include "ui/MainWindowController.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "model/Header.h"
#include "storage/Mailbox.h"
#include "storage/MailboxDirectory.h"
#include "storage/MessageListing.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using testsupport::writeFile;

namespace {

// Builds one mbox entry, where Status "RO" makes the message count as read and "O" as unread. The
// text ends in a newline, so entries can be joined with + and the next "From " still starts a
// line.
std::string mboxMessage(const std::string& from, const std::string& subject, bool read)
{
    return "From sender Mon Jan  1 00:00:00 2024\nFrom: " + from + "\nSubject: " + subject +
           "\nDate: Tue, 3 Jan 2023 10:00:00 +0000\nStatus: " + (read ? "RO" : "O") + "\n\nbody of " + subject +
           "\n";
}

// Counts the calls a viewer makes on its view. The factory gives the recorder away in a
// unique_ptr, so the fixture's raw pointer does not keep it alive.
struct PaneRecorder : RepositoryViewerView {
    void reloadList() override { ++reloads; }
    void showWindow() override { ++shows; }
    int reloads = 0, shows = 0;
};

class MainWindowControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // Sorting by number gives the rows in file order, which the expected subject lists rely
        // on.
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Number"), PDDefaults::MessageSortingMethod);
        root = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(root);
        // Opening a window is reduced to noting the mailbox and reporting success. The list shares
        // ownership, so TearDown can still tell these mailboxes that their viewer closed.
        BerkleyMailbox::setViewerOpener([this](const std::shared_ptr<BerkleyMailbox>& mailbox) {
            opened.push_back(mailbox);
            return true;
        });
        // The files are filled before the controller exists, so its first load finds them
        // complete. Active holds three messages with Ann's and Cy's unread, hence the "3 messages,
        // 2 unread" below.
        auto active = Mailbox::createMailboxNamed("Active", root);
        writeFile(active->path(), mboxMessage("Ann <ann@x>", "lunch", false) + mboxMessage("Bob <bob@x>", "plans", true) +
                                      mboxMessage("Cy <cy@x>", "Re: lunch", false));
        auto old = Mailbox::createMailboxNamed("Old", root + "/Archive");
        writeFile(old->path(), mboxMessage("Dee <dee@x>", "lunch notes", false));
        mailboxes = std::make_shared<MailboxController>(root);
        controller = std::make_unique<MainWindowController>(mailboxes);
        controller->setPaneViewFactory([this](RepositoryViewer&) {
            auto view = std::make_unique<PaneRecorder>();
            // The pointer is taken before the view is handed over, and it refers to the newest
            // pane only.
            pane = view.get();
            ++panesMade;
            return view;
        });
        controller->setPaneChangedHandler([this] { ++paneChanges; });
    }
    void TearDown() override
    {
        // The controller goes before the mailboxes it was built on, and both go before the opened
        // mailboxes are told of their closing. The opener captures this fixture, so it must be
        // cleared before the fixture dies. Queued work runs while the mailbox path is still set.
        controller.reset();
        mailboxes.reset();
        for (auto& mailbox : opened)
            mailbox->viewerDidClose();
        BerkleyMailbox::setViewerOpener(nullptr);
        PDRunLoop::mainRunLoop().processPending();
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // Selects the path and waits for its mailbox to load and show.
    void show(const std::vector<std::string>& path)
    {
        controller->select(path);
        ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return !controller->isLoading(); }, 10.0));
    }
    std::vector<std::string> subjects()
    {
        std::vector<std::string> list;
        // Needs a shown mailbox, since the viewer is dereferenced unchecked. The rows are those
        // left after the quick filter.
        auto& viewer = *controller->viewer();
        for (unsigned row = 0; row < viewer.rowCount(); ++row)
            list.push_back(viewer.cellAtRow(row).subject);
        return list;
    }

    testsupport::ScratchHome home;
    std::string root;
    std::vector<std::shared_ptr<BerkleyMailbox>> opened;
    std::shared_ptr<MailboxController> mailboxes;
    std::unique_ptr<MainWindowController> controller;
    PaneRecorder* pane = nullptr;
    int panesMade = 0, paneChanges = 0;
};

TEST_F(MainWindowControllerTest, SelectingAMailboxShowsItInThePanesAndAFolderEmptiesThem)
{
    EXPECT_FALSE(controller->viewer());
    EXPECT_EQ(controller->statusText(), "");

    // These checks must come before the run loop runs, because only then is the mailbox still
    // loading and the opening text in place.
    controller->select({"Active"});
    EXPECT_TRUE(controller->isLoading()) << "loaded on its own thread";
    EXPECT_EQ(controller->statusText(), "Opening Active...");
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return !controller->isLoading(); }, 10.0));
    ASSERT_TRUE(controller->viewer());
    EXPECT_TRUE(controller->viewer()->isInPane());
    EXPECT_EQ(subjects(), (std::vector<std::string>{"lunch", "plans", "Re: lunch"}));
    EXPECT_EQ(controller->viewer()->view(), pane);
    EXPECT_GT(pane->reloads, 0);
    EXPECT_EQ(paneChanges, 1);
    EXPECT_EQ(controller->statusText(), "Active: 3 messages, 2 unread");
    EXPECT_TRUE(opened.empty()) << "no window of its own";
    auto active = std::dynamic_pointer_cast<BerkleyMailbox>(controller->shownMailbox());
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->lockFile()->hasLock()) << "in use while shown";

    // The same row again keeps the viewer; a folder empties the panes and frees the lock.
    auto viewer = controller->viewer();
    controller->select({"Active"});
    EXPECT_EQ(controller->viewer(), viewer);
    // A folder has nothing to load, so its effect is checked at once. The lock goes although the
    // test still holds the mailbox, so it follows the showing and not the object's lifetime. The
    // change count is 1 for Active, none for the repeated row and 1 for the folder, making 2.
    controller->select({"Archive"});
    EXPECT_FALSE(controller->viewer());
    EXPECT_FALSE(controller->shownMailbox());
    EXPECT_FALSE(active->lockFile()->hasLock());
    EXPECT_EQ(paneChanges, 2);

    show({"Archive", "Old"});
    EXPECT_EQ(subjects(), (std::vector<std::string>{"lunch notes"}));
    EXPECT_EQ(controller->statusText(), "Old: 1 message, 1 unread");
    // One pane each for Active and Old; choosing Active again made none.
    EXPECT_EQ(panesMade, 2);
}

TEST_F(MainWindowControllerTest, TheQuickFilterStaysAcrossMailboxesAndTheStatusSaysHowManyMatch)
{
    show({"Active"});
    // Matching ignores case, so "LUNCH" finds "lunch" and "Re: lunch" but not "plans". The next
    // filter, "bob@", shows that the sender's address is searched too.
    controller->setQuickFilter("LUNCH");
    EXPECT_EQ(subjects(), (std::vector<std::string>{"lunch", "Re: lunch"}));
    EXPECT_EQ(controller->statusText(), "Active: 2 messages match");
    controller->setQuickFilter("bob@");
    EXPECT_EQ(controller->statusText(), "Active: 1 message matches");

    // Set while Active is shown, where no subject has this word, so the later match proves the
    // filter was carried to the new viewer.
    controller->setQuickFilter("notes");
    show({"Archive", "Old"});
    EXPECT_EQ(controller->viewer()->quickFilter(), "notes");
    EXPECT_EQ(subjects(), (std::vector<std::string>{"lunch notes"}));
    controller->setQuickFilter("");
    EXPECT_EQ(controller->statusText(), "Old: 1 message, 1 unread");

    controller->setActivityText("No new mail");
    EXPECT_EQ(controller->statusText(), "No new mail  Old: 1 message, 1 unread");
}

TEST_F(MainWindowControllerTest, UnreadCountsFollowReadMarksInLoadedMailboxes)
{
    int changes = 0;
    controller->setStateChangedHandler([&] { ++changes; });
    // The count is an optional, so these lines check that there is no number at all; a count of
    // zero would be true here.
    EXPECT_FALSE(controller->unreadCount({"Active"})) << "not loaded yet";
    EXPECT_FALSE(controller->unreadCount({"Archive"})) << "a folder has no count";

    controller->loadLocalMailboxes();
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return controller->unreadCount({"Archive", "Old"}).has_value(); },
                                                  10.0));
    EXPECT_EQ(controller->unreadCount({"Active"}), 2u);
    EXPECT_EQ(controller->unreadCount({"Archive", "Old"}), 1u);
    EXPECT_EQ(controller->totalUnread(), 3u);

    show({"Active"});
    // Read after the mailbox is shown, so that state changes raised by showing it are not taken
    // for the one raised by the read mark.
    int before = changes;
    // Selecting the row alone is followed by messageSelected, which shows the message and marks it
    // read. Row 0 is the unread "lunch", so Active falls from 2 to 1 and the total from 3 to 2.
    controller->viewer()->selectRow(0);
    controller->viewer()->messageSelected();
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return controller->unreadCount({"Active"}) == 1u; }, 10.0));
    EXPECT_GT(changes, before);
    EXPECT_EQ(controller->statusText(), "Active: 3 messages, 1 unread");
    EXPECT_EQ(controller->totalUnread(), 2u);
}

TEST_F(MainWindowControllerTest, ReturnOpensTheSelectedMailboxInItsOwnWindow)
{
    EXPECT_FALSE(controller->openSelectedMailbox()) << "nothing selected";
    show({"Active"});
    EXPECT_TRUE(controller->openSelectedMailbox());
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return !opened.empty(); }, 10.0));
    // The window gets the very mailbox object the panes show, not a second one for the same file.
    EXPECT_EQ(opened.front(), controller->shownMailbox());
    EXPECT_TRUE(controller->viewer()) << "the panes keep showing it";
    controller->select({"Archive"});
    EXPECT_FALSE(controller->openSelectedMailbox()) << "a folder is not opened";
    EXPECT_EQ(controller->pathOf(mailboxes->incomingDestination()), (std::vector<std::string>{"Active"}));
    EXPECT_TRUE(controller->pathOf(nullptr).empty());
}

TEST_F(MainWindowControllerTest, SelectedMessagesDroppedOnAnotherMailboxMoveThere)
{
    show({"Active"});
    EXPECT_FALSE(controller->transferSelectedMessages({"Archive", "Old"})) << "nothing selected";
    controller->viewer()->selectRow(0);
    controller->viewer()->messageSelected();
    struct Case {
        std::vector<std::string> path;
        // Only another existing mailbox takes the messages; the shown mailbox itself, a folder and
        // an unknown name do not.
        bool takes;
    } cases[] = {{{"Archive", "Old"}, true}, {{"Active"}, false}, {{"Archive"}, false}, {{"Nowhere"}, false}};
    for (const auto& c : cases)
        EXPECT_EQ(controller->canTransferTo(c.path), c.takes) << c.path.back();

    ASSERT_TRUE(controller->transferSelectedMessages({"Archive", "Old"}));
    EXPECT_EQ(subjects(), (std::vector<std::string>{"plans", "Re: lunch"}));
    auto old = MailboxDirectory::entryAtPath(mailboxes->mailboxTree(), {"Archive", "Old"})->mailbox;
    auto moved = old->repository()->headers();
    // Old had one message and gains one at the end, which is why the moved message is looked for
    // with back().
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(MessageListing::singleLine(moved.back()->subject().value_or("")), "lunch");
    // Old keeps its single unread message, because "lunch" was marked read by messageSelected
    // above and took that mark along.
    EXPECT_EQ(controller->unreadCount({"Archive", "Old"}), 1u) << "read when shown before the move";
}

TEST_F(MainWindowControllerTest, AMailboxDeletedWhileShownEmptiesThePanes)
{
    show({"Archive", "Old"});
    ASSERT_TRUE(controller->viewer());
    int trees = 0;
    // Installed after the mailbox is shown, so the deletion is the only thing counted.
    controller->setTreeChangedHandler([&] { ++trees; });
    ASSERT_TRUE(controller->shownMailbox()->deleteMailbox());
    EXPECT_FALSE(controller->viewer());
    EXPECT_EQ(trees, 1);
}

TEST(MainWindowControllerSizes, SplitterSizesAreKeptAndBadTextIsIgnored)
{
    testsupport::ScratchHome home;
    PDUserDefaults::resetStandardUserDefaults();
    EXPECT_FALSE(MainWindowController::savedSizes("Main"));
    MainWindowController::saveSizes("Main", {220, 760});
    EXPECT_EQ(MainWindowController::savedSizes("Main"), (std::vector<int>{220, 760}));
    MainWindowController::saveSizes("Main", {0, 900}); // a collapsed pane is not kept
    EXPECT_EQ(MainWindowController::savedSizes("Main"), (std::vector<int>{220, 760}));
    // A text is dropped as a whole when one of its parts is unusable: "12 x" does not yield 12.
    // The key is the fixed start "PDSplitter Sizes " followed by the name given to savedSizes.
    for (const char* text : {"", "12 x", "-5 10", "10 99999999"}) {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(text), "PDSplitter Sizes Bad");
        EXPECT_FALSE(MainWindowController::savedSizes("Bad")) << text;
    }
    PDUserDefaults::resetStandardUserDefaults();
}

} // namespace
