/*
 * Drives the mailbox browser's controller and the message finder against mailboxes created on disk
 * under a scratch home directory. Alerts, beeps, front-window queries and viewer opening go
 * through replaceable hooks, so tests script the answers and record what was asked. Several of
 * these hooks, like the user defaults and the mailbox path, are process-wide, so each fixture sets
 * what it needs in SetUp and puts it back in TearDown. Opening a mailbox finishes asynchronously,
 * so those tests turn the main run loop before checking the outcome.
 */
#include "app/Controller.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "model/Header.h"
#include "storage/Mailbox.h"
#include "support/MemoryRepository.h"
#include "support/TestSupport.h"
#include "ui/MailboxController.h"
#include "ui/MessageFinder.h"
#include "ui/RepositoryViewer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Stands in for the alert panel: it records each title and message, then answers from a script
// instead of waiting for a user.
class ScriptedPresenter : public AlertPresenter {
public:
    int runAlert(const std::string& title, const std::string& message, const std::string&,
                 const std::string& alternateButton, const std::string&) override
    {
        titles.push_back(title);
        messages.push_back(message);
        // The alternate button counts as pressed only when its label equals the scripted answer,
        // so "Delete" picks a button labelled "Delete". With no answer set, the default button is
        // chosen, even for an alert whose alternate label is empty.
        return !answer.empty() && answer == alternateButton ? AlternateReturn : DefaultReturn;
    }

    std::string answer;
    std::vector<std::string> titles, messages;
};

// Builds a root holding Active, Work and Archive/Old, then puts a controller on it. The opener
// records mailboxes instead of showing windows, which lets tests wait for a load to finish by
// watching the list.
class MailboxControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDUserDefaults::resetStandardUserDefaults();
        root = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(root);
        ErrorHandler::mainHandler().setPresenter(presenter);
        // Returning true reports the mailbox as shown although no window exists. TearDown
        // therefore has to report the closing itself.
        BerkleyMailbox::setViewerOpener([this](const std::shared_ptr<BerkleyMailbox>& mailbox) {
            shown.push_back(mailbox);
            return true;
        });
        Mailbox::createMailboxNamed("Active", root);
        Mailbox::createMailboxNamed("Work", root);
        Mailbox::createMailboxNamed("Old", root + "/Archive");
        // Registered before the controller exists, so the callback may run while the pointer is
        // still null; hence the check. Comparing the sender keeps scans by other controllers on
        // the same centre out of the count.
        initializing = PDNotificationCenter::defaultCenter().addObserver(
            PDInitializingMailboxes, nullptr, [this](const PDNotification& n) {
                if (controller && n.object() == controller.get())
                    ++scans;
            });
        controller = std::make_unique<MailboxController>(root);
        controller->setBeepHandler([this] { ++beeps; });
    }
    void TearDown() override
    {
        // The controller goes first, while the presenter, mailbox path and hooks it was built with
        // are still in place.
        controller.reset();
        for (auto& mailbox : shown)
            mailbox->viewerDidClose();
        // The opener captures this fixture but is stored statically, so leaving it set would let a
        // later test call into a destroyed object.
        BerkleyMailbox::setViewerOpener(nullptr);
        // SetUp sets no closer; clearing it here stops one installed during a test from reaching
        // the next.
        BerkleyMailbox::setViewerCloser(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // Lists one column in row order, marking folders with a trailing slash so that a single
    // comparison checks both names and kinds.
    std::vector<std::string> names(const std::vector<std::string>& column)
    {
        std::vector<std::string> result;
        for (const auto& row : controller->rowsForColumn(column))
            result.push_back(row.name + (row.leaf ? "" : "/"));
        return result;
    }
    // The limit turns a load that never completes into a false result, which the callers assert
    // on, instead of a hang.
    bool runUntil(const std::function<bool()>& done)
    {
        return PDRunLoop::mainRunLoop().runUntil(done, 10.0);
    }

    // Declared first and so destroyed last, after the mailboxes and controller that refer to paths
    // beneath it.
    testsupport::ScratchHome home;
    std::string root;
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::vector<std::shared_ptr<BerkleyMailbox>> shown;
    PDObserverToken initializing;
    int scans = 0;
    int beeps = 0;
    std::unique_ptr<MailboxController> controller;
};

TEST_F(MailboxControllerTest, TheTreeFollowsTheDirectory)
{
    EXPECT_EQ(names({}), (std::vector<std::string>{"Active", "Archive/", "Work"}));
    EXPECT_EQ(names({"Archive"}), (std::vector<std::string>{"Old"}));
    // Work is a mailbox, not a folder, so it has no column of its own.
    EXPECT_TRUE(names({"Work"}).empty());
    ASSERT_TRUE(controller->incomingDestination());
    // Counts mailboxes at any depth: Active, Work and Archive/Old. The Archive folder itself isn't
    // one.
    EXPECT_EQ(controller->mailboxes().size(), 3u);

    // Mailboxes made anywhere in the program show up on the next scan.
    int before = scans;
    // The controller isn't involved in this creation, so the new row can only come from reading
    // the directory again. The count below shows that asking for one column costs exactly one
    // scan.
    Mailbox::createMailboxNamed("New", root + "/Archive");
    EXPECT_EQ(names({"Archive"}), (std::vector<std::string>{"New", "Old"}));
    EXPECT_EQ(scans, before + 1);

    // A remote tree merged in; a clash leaves the tree as it was.
    MailboxTree hosts;
    hosts["Hosts"] = MailboxTreeEntry::subtree();
    controller->addMailboxes(hosts);
    EXPECT_EQ(names({}).size(), 4u);
    MailboxTree clash;
    // Work already names a mailbox, so a folder of the same name can't be merged. The listing
    // afterwards still shows it without a slash, and Hosts from the earlier merge is kept.
    clash["Work"] = MailboxTreeEntry::subtree();
    EXPECT_THROW(controller->addMailboxes(clash), PDException);
    EXPECT_EQ(names({}), (std::vector<std::string>{"Active", "Archive/", "Hosts/", "Work"}));
}

TEST_F(MailboxControllerTest, ButtonsFollowTheSelectionAndTheName)
{
    // Open and Delete need a selected mailbox; Add needs that and a name. A folder enables none of
    // them, and neither does a path that isn't in the tree, such as Gone.
    struct Case {
        std::vector<std::string> selection;
        std::string name;
        bool open, remove, add;
    } cases[] = {
        {{}, "", false, false, false},
        {{"Work"}, "", true, true, false},
        {{"Work"}, "Notes", true, true, true},
        {{"Archive"}, "Notes", false, false, false},
        {{"Archive", "Old"}, "Notes", true, true, true},
        {{"Gone"}, "Notes", false, false, false},
    };
    for (const auto& c : cases) {
        controller->setName(c.name);
        controller->select(c.selection);
        // The rows share the same expectation lines, so the label is what tells a failing row
        // apart.
        std::string label = controller->selectedPath() + " name=" + c.name;
        EXPECT_EQ(controller->openEnabled(), c.open) << label;
        EXPECT_EQ(controller->deleteEnabled(), c.remove) << label;
        EXPECT_EQ(controller->addEnabled(), c.add) << label;
    }

    // A search covers the selected mailbox, a selected folder's mailboxes, or everything.
    controller->select({"Work"});
    EXPECT_EQ(controller->selectedMailboxes().size(), 1u);
    controller->select({"Archive"});
    ASSERT_EQ(controller->selectedMailboxes().size(), 1u);
    // Compares pointers: the search must get the very mailbox object held in the tree, not a
    // second one for the same path.
    EXPECT_EQ(controller->selectedMailboxes()[0], MailboxDirectory::entryAtPath(controller->mailboxTree(), {"Archive", "Old"})->mailbox);
    controller->select({});
    EXPECT_EQ(controller->selectedMailboxes().size(), 3u);
}

TEST_F(MailboxControllerTest, AddCreatesBesideTheSelectionAndReportsFailure)
{
    // With Old selected, the new mailbox goes into Old's parent, Archive, rather than below Old.
    controller->select({"Archive", "Old"});
    controller->setName("Notes");
    EXPECT_TRUE(controller->addMailbox());
    EXPECT_TRUE(PDSystem::fileExists(root + "/Archive/Notes.mbox/mbox"));
    // Success empties the name field, which also disables a repeated Add until a new name is
    // typed.
    EXPECT_EQ(controller->name(), "");
    EXPECT_EQ(names({"Archive"}), (std::vector<std::string>{"Notes", "Old"}));
    // The selection survived the rescan.
    EXPECT_EQ(controller->selectedPath(), "/Archive/Old");

    // The slash makes creation fail, and the alert quotes both the rejected name and the folder it
    // was meant for.
    controller->setName("a/b");
    EXPECT_FALSE(controller->addMailbox());
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "There was an error creating mailbox a/b at path " + root + "/Archive");
    EXPECT_EQ(presenter->titles[0], ErrorHandler::processName());

    controller->setName("");
    EXPECT_FALSE(controller->addMailbox());
    // An empty name gets a beep. The total of one also shows that the failed a/b attempt raised an
    // alert without beeping.
    EXPECT_EQ(beeps, 1);
}

TEST_F(MailboxControllerTest, DeleteAsksFirst)
{
    controller->select({"Work"});
    // Makes the presenter return the default button, so the default choice must leave the mailbox
    // on disk.
    presenter->answer = "";
    EXPECT_FALSE(controller->deleteMailbox());
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->titles[0], "Confirm Deletion");
    EXPECT_EQ(presenter->messages[0], "Permanently delete mailbox /Work?");
    EXPECT_TRUE(PDSystem::fileExists(root + "/Work.mbox/mbox"));

    presenter->answer = "Delete";
    EXPECT_TRUE(controller->deleteMailbox());
    EXPECT_FALSE(PDSystem::fileExists(root + "/Work.mbox"));
    EXPECT_EQ(names({}), (std::vector<std::string>{"Active", "Archive/"}));
    // Deleting also leaves nothing selected that could be opened.
    EXPECT_FALSE(controller->openEnabled());
}

TEST_F(MailboxControllerTest, OpenLoadsOffTheMainThreadThenShowsTheViewer)
{
    controller->select({"Work"});
    auto work = controller->selectedMailbox();
    // True means only that loading has started. The mailbox stays busy until the run loop delivers
    // the result, which is why the busy checks come before runUntil.
    EXPECT_TRUE(controller->openMailbox());
    EXPECT_TRUE(controller->isBusy(work.get()));
    // Rows are ordered by name, so Work is the last one after Active and Archive.
    EXPECT_TRUE(controller->rowsForColumn({}).back().busy);
    // A second press while it loads is refused.
    EXPECT_FALSE(controller->openMailbox());
    EXPECT_EQ(beeps, 1);

    ASSERT_TRUE(runUntil([&] { return !shown.empty(); }));
    EXPECT_EQ(shown[0], work);
    EXPECT_EQ(work->status(), Mailbox::Loaded);
    EXPECT_FALSE(controller->isBusy(work.get()));
    EXPECT_TRUE(work->isRepositoryInitialized());

    controller->select({"Archive"});
    // A folder has no mailbox to open, and this is an exception rather than the beep given for a
    // busy mailbox.
    EXPECT_THROW(controller->openMailbox(), PDException);
}

TEST_F(MailboxControllerTest, TheViewerHoldsTheLockUntilItsWindowCloses)
{
    // Replaces the recording opener from SetUp, so real viewers are made and shown stays empty.
    // The wait below must therefore ask the mailbox itself whether it has a viewer.
    MailboxController::installViewerHooks();
    controller->select({"Work"});
    auto work = std::dynamic_pointer_cast<BerkleyMailbox>(controller->selectedMailbox());
    ASSERT_TRUE(controller->openMailbox());
    ASSERT_TRUE(runUntil([&] { return work->hasViewer(); }));
    auto viewer = RepositoryViewer::existingViewerForMailbox(*work);
    ASSERT_TRUE(viewer);
    // Viewer and mailbox share one repository object, so changes made in the window act on the
    // mailbox's own messages.
    EXPECT_EQ(viewer->repository(), work->repository());
    EXPECT_TRUE(PDSystem::fileExists(root + "/Work.mbox/.lock"));

    viewer->close();
    EXPECT_FALSE(work->hasViewer());
    EXPECT_FALSE(PDSystem::fileExists(root + "/Work.mbox/.lock"));

    // Deleting a shown mailbox lets its viewer go.
    ASSERT_TRUE(work->open());
    presenter->answer = "Delete";
    EXPECT_TRUE(controller->deleteMailbox());
    EXPECT_FALSE(RepositoryViewer::existingViewerForMailbox(*work));
    // Viewers are kept in a registry beyond this test's scope, so it is emptied before the next
    // test.
    RepositoryViewer::releaseAllViewers();
}

TEST_F(MailboxControllerTest, AMailboxRemovedBehindOurBackIsReported)
{
    controller->select({"Work"});
    auto work = controller->selectedMailbox();
    std::filesystem::remove_all(root + "/Work.mbox");
    // Starting the load still succeeds; the missing directory is only noticed during it. Since no
    // viewer will appear, the wait is for the busy state to end.
    ASSERT_TRUE(controller->openMailbox());
    ASSERT_TRUE(runUntil([&] { return !controller->isBusy(work.get()); }));
    EXPECT_TRUE(shown.empty());
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find("no longer exists"), std::string::npos);
}

TEST_F(MailboxControllerTest, TransferNeedsAnotherViewerInFront)
{
    auto viewerRepository = std::make_shared<testsupport::MemoryRepository>("Elsewhere", 0);
    for (const char* subject : {"one", "two", "three"})
        viewerRepository->stored.push_back(Message::messageWithString(std::string("Subject: ") + subject + "\n\nbody\n"));
    MailboxController::FrontWindow front;
    // The provider captures front by reference, so each assignment below changes what the
    // controller sees without installing it again.
    controller->setFrontWindowProvider([&] { return front; });
    controller->select({"Work"});
    auto work = controller->selectedMailbox();

    // Transfer needs a front window that is a viewer on a repository other than the selected
    // mailbox's own. The third row has a viewer but would copy Work into itself.
    struct Case {
        bool exists, isViewer;
        MessageRepositoryPtr repository;
        bool enabled;
    } cases[] = {
        {false, false, nullptr, false},
        {true, false, nullptr, false},
        {true, true, work->repository(), false},
        {true, true, viewerRepository, true},
    };
    for (const auto& c : cases) {
        front = {c.exists, c.isViewer, "front", c.repository, {}};
        // Tells the controller that the front window changed before its button state is read.
        controller->windowDidBecomeKey();
        EXPECT_EQ(controller->transferEnabled(), c.enabled);
    }

    // front still holds the last row's viewer. Indices 0 and 2 pick "one" and "three", so "three"
    // lands at index 1 in Work, its raw subject keeping the header's newline.
    front.selectedIndices = {0, 2};
    EXPECT_TRUE(controller->transferMessages());
    EXPECT_EQ(work->repository()->numberOfMessages(), 2u);
    EXPECT_EQ(work->repository()->headerAtIndex(1)->subject(), "three\n");

    // Drops the viewer left from the steps above; only the title is filled in, because the error
    // message quotes it.
    front = {};
    front.title = "Lonely";
    EXPECT_FALSE(controller->transferMessages());
    ASSERT_FALSE(presenter->messages.empty());
    EXPECT_EQ(presenter->messages.back(), "There was an error transferring messages: No delegate for main window: Lonely");
}

TEST_F(MailboxControllerTest, ColumnsAndTheRememberedFrame)
{
    auto& defaults = PDUserDefaults::standardUserDefaults();
    defaults.setInteger(150, PDDefaults::MailboxBrowserWidth);
    // The count is the whole quotient plus one: 600 / 150 gives 4 and so 5 columns, while 599 /
    // 150 gives 3 and so 4. A stored width of 0 can't be divided by and yields a single column.
    EXPECT_EQ(MailboxController::visibleColumnCount(600), 5u);
    EXPECT_EQ(MailboxController::visibleColumnCount(599), 4u);
    defaults.setInteger(0, PDDefaults::MailboxBrowserWidth);
    EXPECT_EQ(MailboxController::visibleColumnCount(600), 1u);

    EXPECT_FALSE(controller->savedFrame());
    controller->saveFrame("10 20 400 300");
    // A second controller on the same root finds the frame, so it comes from the user defaults and
    // not from the first object. The root is part of the frame's name, which keeps browsers on
    // different directories apart.
    MailboxController again(root);
    EXPECT_EQ(again.savedFrame(), "10 20 400 300");
    EXPECT_NE(again.frameName().find(root), std::string::npos);
}

// Spreads "budget" over two mailboxes: in a subject and in a body in Work, and in capitals in a
// subject in Lists. The word in X-Tag occurs in neither sender, subject nor body, so it tells the
// header scopes apart.
class MessageFinderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDUserDefaults::resetStandardUserDefaults();
        root = home.path() + "/Mailboxes";
        work = Mailbox::createMailboxNamed("Work", root);
        lists = Mailbox::createMailboxNamed("Lists", root);
        append(work, "From: Ann <ann@example.org>\nSubject: Budget\nX-Tag: quarterly\n\nthe figures\n");
        append(work, "From: Bob <bob@example.org>\nSubject: Lunch\n\nabout the budget\n");
        append(lists, "From: list@example.org\nSubject: digest\n\nnothing here\n");
        append(lists, "From: Ann <ann@example.org>\nSubject: Re: BUDGET\n\nok\n");
    }
    void TearDown() override
    {
        // The opener is static, and a test may have set one that captures its own local variables.
        MessageFinder::setResultsOpener(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
    }
    static void append(const std::shared_ptr<BerkleyMailbox>& mailbox, const std::string& text)
    {
        mailbox->repository()->appendMessage(Message::messageWithString(text));
    }
    // Subjects come back raw, with their trailing newline, so expected values end in one too. A
    // message without a subject shows as a dash.
    static std::vector<std::string> subjects(MessageRepository& repository)
    {
        std::vector<std::string> result;
        for (const auto& header : repository.headers())
            result.push_back(header->subject().value_or("-\n"));
        return result;
    }

    testsupport::ScratchHome home;
    std::string root;
    std::shared_ptr<BerkleyMailbox> work, lists;
};

TEST_F(MessageFinderTest, EachScopeLooksWhereItSays)
{
    // Expected subjects follow the order of the mailboxes passed in, Work before Lists. Headers
    // covers the sender, as "bob@" shows, but not X-Tag, which needs WholeHeaders. Bodies finds
    // only Lunch for "budget", since the other matches are in subjects.
    struct Case {
        MessageFinder::Scope scope;
        bool caseSensitive;
        std::string text;
        std::vector<std::string> found;
    } cases[] = {
        {MessageFinder::Scope::Headers, false, "budget", {"Budget\n", "Re: BUDGET\n"}},
        {MessageFinder::Scope::Headers, true, "Budget", {"Budget\n"}},
        {MessageFinder::Scope::Headers, false, "bob@", {"Lunch\n"}},
        {MessageFinder::Scope::Headers, false, "quarterly", {}},
        {MessageFinder::Scope::WholeHeaders, false, "quarterly", {"Budget\n"}},
        {MessageFinder::Scope::Bodies, false, "budget", {"Lunch\n"}},
    };
    for (const auto& c : cases) {
        MessageFinder finder;
        finder.setCaseSensitive(c.caseSensitive);
        auto results = finder.find({work, lists}, c.text, c.scope);
        // A search without matches still returns a repository, just an empty one, as the
        // "quarterly" row under Headers requires.
        ASSERT_TRUE(results) << c.text;
        EXPECT_EQ(subjects(*results), c.found) << c.text;
    }
}

TEST_F(MessageFinderTest, BodiesAreSearchedAsTheyRead)
{
    auto decoded = Mailbox::createMailboxNamed("Decoded", root);
    // Decoding must turn =C3=BC into the two UTF-8 bytes searched for, and drop the soft line
    // break so that "sta=" and "tion" read as "station".
    append(decoded, "From: a@x\nSubject: qp\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
                    "Content-Transfer-Encoding: quoted-printable\n\nMeet in Z=C3=BCrich at the sta=\ntion.\n");
    // Here the text sits inside a multipart, in base64 and another charset, so it matches only
    // after being converted to UTF-8.
    append(decoded, "From: a@x\nSubject: latin\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                    "--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: base64\n\n"
                    "WvxyaWNoIGFnYWluLg==\n--b--\n");
    // Declares no transfer encoding, so =FC stays as typed and is found literally.
    append(decoded, "From: a@x\nSubject: plain\n\nnothing Z=FCrich-like\n");
    // The two-byte letter is the same in each spelling; only the ASCII letters around it differ in
    // case.
    struct Case {
        std::string text;
        bool caseSensitive;
        std::vector<std::string> found;
    } cases[] = {
        {"Z\xC3\xBCrich", true, {"qp\n", "latin\n"}},
        {"z\xC3\xBCRICH", false, {"qp\n", "latin\n"}},
        {"z\xC3\xBCrich", true, {}},
        {"station", false, {"qp\n"}},
        {"Z=FCrich", true, {"plain\n"}},
    };
    for (const auto& c : cases) {
        MessageFinder finder;
        finder.setCaseSensitive(c.caseSensitive);
        auto results = finder.find({decoded}, c.text, MessageFinder::Scope::Bodies);
        ASSERT_TRUE(results) << c.text;
        EXPECT_EQ(subjects(*results), c.found) << c.text;
    }
    // The results still act on the mailbox they came from.
    MessageFinder finder;
    auto results = finder.find({decoded}, "Z\xC3\xBCrich", MessageFinder::Scope::Bodies);
    // Result 1 is the "latin" message, which is also index 1 in Decoded.
    ASSERT_TRUE(results->markMessageDeleted(true, 1));
    EXPECT_TRUE(decoded->repository()->headerAtIndex(1)->isDeleted());
}

TEST_F(MessageFinderTest, ResultTitlesAreDecoded)
{
    // The word "budget" isn't visible in the encoded subject, so this message is found only if
    // headers are decoded before matching.
    append(lists, "From: =?utf-8?q?Ren=C3=A9_Roe?= <rene@example.org>\nSubject: =?utf-8?b?QnVkZ2V0IMO8YmVy?=\n\nx\n");
    MessageFinder finder;
    finder.setCaseSensitive(false);
    finder.find({lists}, "budget", MessageFinder::Scope::Headers);
    auto titles = finder.resultTitles();
    ASSERT_EQ(titles.size(), 2u);
    EXPECT_EQ(titles[0].subject, "Re: BUDGET");
    EXPECT_EQ(titles[0].from, "Ann <ann@example.org>");
    // The literal is split because a hex escape takes in every hex digit that follows, and "be"
    // would be read as part of it. Titles also lose the newline that raw subjects keep.
    EXPECT_EQ(titles[1].subject, "Budget \xC3\xBC" "ber");
    EXPECT_EQ(titles[1].from, "Ren\xC3\xA9 Roe <rene@example.org>");
}

TEST_F(MessageFinderTest, ResultsActOnTheirMailboxes)
{
    MessageFinder finder;
    finder.setCaseSensitive(false);
    std::shared_ptr<CompositeMessageRepository> shown;
    MessageFinder::setResultsOpener([&](const std::shared_ptr<CompositeMessageRepository>& results) {
        shown = results;
        return true;
    });
    // Nothing has been searched yet, so there is nothing to show even though an opener is set.
    EXPECT_FALSE(finder.showResults());
    auto results = finder.find({work, lists}, "ann@", MessageFinder::Scope::Headers);
    ASSERT_EQ(results->numberOfMessages(), 2u);
    EXPECT_TRUE(finder.showResults());
    EXPECT_EQ(shown, results);
    EXPECT_NE(results->title().find("ann@"), std::string::npos);

    // Result 1 maps to index 1 in Lists, the "Re: BUDGET" message, and is removed at once. Result
    // 0 keeps its place and maps to index 0 in Work, where marking only sets a flag.
    EXPECT_TRUE(results->deleteMessageAtIndex(1));
    EXPECT_EQ(subjects(*lists->repository()), (std::vector<std::string>{"digest\n"}));
    EXPECT_TRUE(results->markMessageDeleted(true, 0));
    EXPECT_TRUE(work->repository()->headerAtIndex(0)->isDeleted());

    // Without another opener the results get a viewer of their own.
    MessageFinder::setResultsOpener(nullptr);
    EXPECT_TRUE(finder.showResults());

    // An empty search text is an error with a null result, unlike a search that merely finds
    // nothing.
    EXPECT_FALSE(finder.find({work}, "", MessageFinder::Scope::Bodies));
    EXPECT_FALSE(finder.error().empty());
}

} // namespace
