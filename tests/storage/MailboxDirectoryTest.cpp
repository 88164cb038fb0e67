/*
 * Tests two sides of mailboxes on disk: opening one for a viewer under a lock file, and arranging
 * many in a tree of folders. The opening tests install a scripted presenter and viewer callbacks,
 * then compare what was asked, opened and closed with the lock file. Those hooks and the mailbox
 * path are process-wide, so they are set before each of these tests and cleared after it. The tree
 * tests scan or build a tree under a scratch directory, look entries up by a list of names, merge
 * trees and check when a fault is listed.
 */
#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDSystem.h"
#include "storage/Mailbox.h"
#include "storage/MailboxDirectory.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Answers alerts with the button titled `answer` and remembers what it was shown.
class ScriptedPresenter : public AlertPresenter {
public:
    int runAlert(const std::string& title, const std::string& message, const std::string& defaultButton,
                 const std::string& alternateButton, const std::string& otherButton) override
    {
        titles.push_back(title);
        messages.push_back(message);
        if (answer == alternateButton)
            return AlternateReturn;
        // An empty title must not count as a match for an answer that was never set.
        if (answer == otherButton && !otherButton.empty())
            return OtherReturn;
        (void)defaultButton;
        // Whatever matches neither of the other buttons counts as the default one, whose title is
        // not compared.
        return DefaultReturn;
    }

    std::string answer;
    std::vector<std::string> titles;
    std::vector<std::string> messages;
};

class MailboxOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The path has to be set first, because createMailboxNamed below places Work under it.
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        BerkleyMailbox::setViewerOpener([this](const std::shared_ptr<BerkleyMailbox>& mailbox) {
            opened.push_back(mailbox);
            // Returning the flag lets a test play a viewer that fails to appear.
            return viewerShows;
        });
        BerkleyMailbox::setViewerCloser(
            [this](const std::shared_ptr<BerkleyMailbox>& mailbox) { closed.push_back(mailbox); });
        work = Mailbox::createMailboxNamed("Work");
        ASSERT_TRUE(work);
        lockFile = home.path() + "/Mailboxes/Work.mbox/.lock";
    }
    void TearDown() override
    {
        // The callbacks hold a pointer to this fixture, so they must be taken out before it is
        // destroyed.
        BerkleyMailbox::setViewerOpener(nullptr);
        BerkleyMailbox::setViewerCloser(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
    }

    // Declared first and therefore destroyed last, so the scratch directory outlives the mailboxes
    // held by the members below.
    testsupport::ScratchHome home;
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::vector<std::shared_ptr<BerkleyMailbox>> opened, closed;
    bool viewerShows = true;
    std::shared_ptr<BerkleyMailbox> work;
    std::string lockFile;
};

TEST_F(MailboxOpenTest, TheLockIsHeldWhileTheViewerShows)
{
    EXPECT_TRUE(work->open());
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], work);
    EXPECT_TRUE(PDSystem::fileExists(lockFile));
    EXPECT_TRUE(presenter->messages.empty());

    // Opening again brings the viewer forward without asking anything.
    EXPECT_TRUE(work->open());
    // The opener runs on the second open too, so it has to cope with a mailbox that is already
    // shown. The lock already held by this mailbox raises no alert.
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(presenter->messages.empty());

    // The lock outlives open and is given back only when the viewer reports that it has closed.
    work->viewerDidClose();
    EXPECT_FALSE(PDSystem::fileExists(lockFile));
    EXPECT_FALSE(work->hasViewer());
}

TEST_F(MailboxOpenTest, ALockLeftByAnotherProgramIsOvercomeOnlyWhenTheUserSaysSo)
{
    // The first two fields are the host and the user that the alert below names.
    const std::string foreign = "elsewhere,Other Person,999999\n";
    writeFile(lockFile, foreign);
    // Few attempts keep the wait short, as nobody will remove this lock during the test.
    work->lockFile()->setRetryAttempts(2);

    presenter->answer = "Don't Open";
    EXPECT_FALSE(work->open());
    EXPECT_TRUE(opened.empty());
    // Declining must leave the other program's lock exactly as it was, since that program may
    // still rely on it.
    EXPECT_EQ(readFile(lockFile), foreign);
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->titles[0], "Open");
    EXPECT_EQ(presenter->messages[0],
              "The mailbox Work is currently locked by Other Person on host elsewhere.  If you open a mailbox "
              "that already is in use, you may damage its contents.");

    presenter->answer = "Open Anyway";
    EXPECT_TRUE(work->open());
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(work->lockFile()->hasLock());
    // Going ahead replaces the foreign lock with one of our own instead of just ignoring it, so
    // closing the viewer can remove the file as usual.
    EXPECT_NE(readFile(lockFile), foreign);
    work->viewerDidClose();
    EXPECT_FALSE(PDSystem::fileExists(lockFile));
}

TEST_F(MailboxOpenTest, NoViewerMeansNoLockLeftBehind)
{
    // Two failures are tried in turn: an opener that answers false, and no opener at all. A lock
    // left by either would make the mailbox look in use although nobody shows it.
    viewerShows = false;
    EXPECT_FALSE(work->open());
    EXPECT_FALSE(PDSystem::fileExists(lockFile));
    BerkleyMailbox::setViewerOpener(nullptr);
    EXPECT_FALSE(work->open());
    EXPECT_FALSE(PDSystem::fileExists(lockFile));
}

TEST_F(MailboxOpenTest, AMailboxRemovedBehindOurBackIsReportedNotRecreated)
{
    std::filesystem::remove_all(home.path() + "/Mailboxes/Work.mbox");
    EXPECT_FALSE(work->open());
    EXPECT_TRUE(opened.empty());
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find("no longer exists"), std::string::npos);
    // The lock file belongs inside this directory, so trying to take the lock must not bring the
    // directory back.
    EXPECT_FALSE(PDSystem::fileExists(home.path() + "/Mailboxes/Work.mbox"));
}

TEST_F(MailboxOpenTest, DeletingAShownMailboxClosesItsViewer)
{
    ASSERT_TRUE(work->open());
    // The test never calls viewerDidClose here: deletion itself has to call the closer, release
    // the lock and remove the directory.
    EXPECT_TRUE(work->deleteMailbox());
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0], work);
    EXPECT_FALSE(work->lockFile()->hasLock());
    EXPECT_FALSE(PDSystem::fileExists(home.path() + "/Mailboxes/Work.mbox"));
}

class MailboxTreeTest : public ::testing::Test {
protected:
    // No process-wide mailbox path is set here, so these tests pass a directory under root to each
    // call.
    void SetUp() override { root = home.path() + "/Mailboxes"; }

    testsupport::ScratchHome home;
    std::string root;
};

TEST_F(MailboxTreeTest, ScanListsMailboxesAndFoldersButNotPlainFiles)
{
    Mailbox::createMailboxNamed("Active", root);
    // Neither Archive nor 2023 exists yet, so making Old has to create both on the way.
    Mailbox::createMailboxNamed("Old", root + "/Archive/2023");
    Mailbox::createMailboxNamed("Lists", root + "/Archive");
    PDSystem::createDirectories(root + "/Empty");
    writeFile(root + "/notes.txt", "not a mailbox\n");

    std::shared_ptr<BerkleyMailbox> incoming;
    MailboxTree tree = MailboxDirectory::scanMailboxes(root, &incoming);
    ASSERT_TRUE(incoming);
    // The scan hands back the mailbox called Active as the incoming one, beside the tree it
    // returns.
    EXPECT_EQ(incoming->path(), root + "/Active.mbox/mbox");

    std::vector<std::string> names;
    for (const auto& [name, entry] : tree)
        names.push_back(name);
    // Names appear without their .mbox suffix and in sorted order. An empty folder is kept, while
    // notes.txt is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"Active", "Archive", "Empty"}));
    EXPECT_TRUE(tree["Active"].isMailbox());
    ASSERT_TRUE(tree["Archive"].folder);
    EXPECT_TRUE(tree["Empty"].folder && tree["Empty"].folder->empty());
    auto* old = MailboxDirectory::entryAtPath(tree, {"Archive", "2023", "Old"});
    ASSERT_TRUE(old && old->isMailbox());

    // The flat list goes depth first in name order: Active, then Old inside Archive/2023, then
    // Archive/Lists. Empty adds nothing, which leaves three.
    auto all = MailboxDirectory::mailboxes(tree);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1], MailboxDirectory::entryAtPath(tree, {"Archive", "2023", "Old"})->mailbox);
    EXPECT_EQ(all[2], MailboxDirectory::entryAtPath(tree, {"Archive", "Lists"})->mailbox);

    EXPECT_TRUE(MailboxDirectory::scanMailboxes(root + "/missing").empty());
}

TEST_F(MailboxTreeTest, MergingInsertsNewNamesAndRefusesClashesWholly)
{
    MailboxTree tree;
    tree["Local"] = MailboxTreeEntry::leaf(Mailbox::createMailboxNamed("Local", root));
    tree["Hosts"] = MailboxTreeEntry::subtree();

    MailboxTree added;
    MailboxTree hosts;
    hosts["one"] = MailboxTreeEntry::leaf(Mailbox::createMailboxNamed("one", root + "/x"));
    added["Hosts"] = MailboxTreeEntry::subtree(hosts);
    added["New"] = MailboxTreeEntry::subtree();
    // Hosts is a folder on both sides, so its contents are merged into the existing one; New
    // exists only in the added tree and is inserted.
    MailboxDirectory::addMailboxes(tree, added);
    EXPECT_TRUE(MailboxDirectory::entryAtPath(tree, {"Hosts", "one"}));
    EXPECT_TRUE(tree.count("New"));

    // A mailbox over an existing name, or a folder over a mailbox, is refused before the
    // harmless part of the same tree is merged.
    struct Case {
        const char* name;
        MailboxTreeEntry entry;
    } clashes[] = {
        {"Local", MailboxTreeEntry::subtree()},
        {"Hosts", MailboxTreeEntry::leaf(tree["Local"].mailbox)},
    };
    for (auto& clash : clashes) {
        MailboxTree bad;
        bad["Zeta"] = MailboxTreeEntry::subtree();
        bad[clash.name] = clash.entry;
        try {
            MailboxDirectory::addMailboxes(tree, bad);
            ADD_FAILURE() << clash.name << " merged";
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), NSInternalInconsistencyException);
            // Searching backwards from position 0 can match only at the start, so this checks a
            // prefix and leaves the rest of the reason open.
            EXPECT_EQ(e.reason().rfind("Source object and destination object for mailboxes clash.", 0), 0u);
        }
        EXPECT_FALSE(tree.count("Zeta")) << clash.name;
    }
}

TEST_F(MailboxTreeTest, AFaultListsItsSubtreeOnceWhenTheBrowserReachesIt)
{
    int asked = 0;
    std::string askedPath;
    auto remote = Mailbox::createMailboxNamed("INBOX", root + "/cache");
    // The function counts its calls and notes the path, which shows both when the fault is asked
    // and for what. It captures locals by reference, so it must not run after the test ends.
    auto fault = std::make_shared<MailboxFault>([&](const std::string& path, const PDUserInfo&) {
        ++asked;
        askedPath = path;
        MailboxTree listed;
        listed["INBOX"] = MailboxTreeEntry::leaf(remote);
        return listed;
    });
    MailboxTree tree;
    tree["Hosts"] = MailboxTreeEntry::subtree();
    (*tree["Hosts"].folder)["mail.example"] = MailboxTreeEntry::faulted(fault);

    // Collecting mailboxes passes over a fault that has not been listed, so walking the whole tree
    // does not set off a listing.
    EXPECT_TRUE(MailboxDirectory::mailboxes(tree).empty());
    EXPECT_EQ(asked, 0);
    // Asking for the column is what sets off the listing, with a path joined from the names:
    // "/Hosts/mail.example".
    auto* column = MailboxDirectory::columnAtPath(tree, {"Hosts", "mail.example"});
    ASSERT_TRUE(column);
    EXPECT_EQ(column->size(), 1u);
    EXPECT_EQ(askedPath, "/Hosts/mail.example");
    auto* inbox = MailboxDirectory::entryAtPath(tree, {"Hosts", "mail.example", "INBOX"});
    ASSERT_TRUE(inbox);
    EXPECT_EQ(inbox->mailbox, remote);
    // The lookup of INBOX went through the same fault, yet the count stays at 1: the first listing
    // is kept, and the collection below now finds its mailbox.
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(MailboxDirectory::mailboxes(tree).size(), 1u);

    // A mailbox is a leaf and has no column of its own; neither has a name that is not in the
    // tree.
    EXPECT_FALSE(MailboxDirectory::columnAtPath(tree, {"Hosts", "mail.example", "INBOX"}));
    EXPECT_FALSE(MailboxDirectory::columnAtPath(tree, {"Nowhere"}));
}

} // namespace
