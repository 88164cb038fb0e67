// The mailbox panel over an IMAP4 account on a real Dovecot: the account's folders listed
// when opened, server mailboxes opened, created, deleted and transferred into, and each
// failure shown once with the account and folder. The application controller puts the
// accounts into the panel as it does at launch.
#include "app/Controller.h"
#include "app/MailFetcher.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "model/Header.h"
#include "protocols/HostObject.h"
#include "storage/Mailbox.h"
#include "storage/RemoteHostMessageRepository.h"
#include "storage/RemoteMailboxes.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"
#include "ui/MailboxController.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Answers alerts without a screen and keeps the message text of each one, so a test can count the
// alerts and read the last.
class ScriptedPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&,
                 const std::string& alternateButton, const std::string&) override
    {
        messages.push_back(message);
        // The alternate button is pressed only when its label equals the scripted answer. The
        // check for an empty answer matters because an alert without an alternate button may pass
        // an empty label, which would otherwise match an answer nobody set.
        return !answer.empty() && answer == alternateButton ? AlternateReturn : DefaultReturn;
    }

    std::string answer;
    std::vector<std::string> messages;
};

std::string message(const std::string& subject, const std::string& body)
{
    return "From: Bob <bob@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Tue, 22 Dec 1998 10:15:03 +0000\n\n" + body;
}

class RemoteMailboxControllerTest : public ::testing::Test {
protected:
    // The order counts: defaults, mailbox path and presenter are in place before the application
    // controller launches, and the panel is built last, over the accounts that launch has set up.
    void SetUp() override
    {
        PDThread::recordMainThread();
        // The host object below gets a name, user, password and protocol but no port, so the test
        // server's port goes in here, as an argument default.
        PDUserDefaults::setArguments({"-IMAP4", std::to_string(server.imapPort()), "-IMAP4Home", "\"\""});
        root = home.path() + "/Mailboxes";
        Mailbox::setMailboxPath(root);
        Mailbox::createMailboxNamed("Active", root);
        ErrorHandler::mainHandler().setPresenter(presenter);

        host->setHost(server.host());
        host->setUsername("alice");
        host->setPassword("alice-secret");
        host->setProtocol("IMAP4");
        Controller::Services services;
        // Launch gets the fixture's single host in place of any configured accounts. The host is
        // shared, so a test that changes its password later changes it for the mailboxes too.
        services.remoteMailboxes = [this](std::vector<MessageRepositoryPtr>* sources) {
            return RemoteMailboxes::remoteHostsAsMailboxes({host}, sources);
        };
        application = std::make_unique<Controller>(windows, services);
        application->applicationDidFinishLaunching(false);
        MailboxController::installViewerHooks();
        // This replaces the opener that installViewerHooks has just set, so it must come after
        // that call. Opening then only records the mailbox, and open() can tell success by the
        // growth of the list.
        RemoteMailbox::setViewerOpener([this](const std::shared_ptr<RemoteMailbox>& mailbox) {
            opened.push_back(mailbox);
            return true;
        });
        panel = std::make_unique<MailboxController>(root);
    }
    // The panel and the controller go first, while presenter, hooks and path are still in place.
    // The opener captures this fixture and has to be cleared before the fixture is destroyed.
    void TearDown() override
    {
        panel.reset();
        application.reset();
        RemoteMailbox::setViewerOpener(nullptr);
        RemoteMailbox::setViewerCloser(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::setArguments({});
    }

    // Folder rows get a trailing slash, so one comparison covers names, order and kind: "Archive/"
    // is a folder, "Work Notes" a mailbox.
    std::vector<std::string> names(const std::vector<std::string>& column)
    {
        std::vector<std::string> result;
        for (const auto& row : panel->rowsForColumn(column))
            result.push_back(row.name + (row.leaf ? "" : "/"));
        return result;
    }
    // Asks the server itself, so the answer does not depend on what the panel has listed.
    bool hasFolder(const std::string& name)
    {
        auto folders = server.folders("alice");
        return std::find(folders.begin(), folders.end(), name) != folders.end();
    }
    // Selects and opens a mailbox, then runs the main loop until the outcome is known. True means
    // that the viewer opener was called; a missing selection, a refused open, an alert or a
    // timeout gives false.
    bool open(const std::vector<std::string>& path)
    {
        panel->select(path);
        // Both counts are taken before openMailbox, so an opener call or alert made during that
        // call is noticed as well.
        size_t before = opened.size();
        size_t alerts = presenter->messages.size();
        auto mailbox = panel->selectedMailbox();
        if (!mailbox || !panel->openMailbox())
            return false;
        // Being idle is not enough, since the mailbox may not have started yet; a new opener call
        // or alert is needed too. The local shared pointer keeps the mailbox alive for the pointer
        // used in the condition.
        PDRunLoop::mainRunLoop().runUntil(
            [&] { return !panel->isBusy(mailbox.get()) && (opened.size() > before || presenter->messages.size() > alerts); },
            20.0);
        return opened.size() > before;
    }

    // Members are destroyed in reverse order, so the scratch home and the server outlast
    // everything declared after them.
    testsupport::ScratchHome home;
    testsupport::DovecotServer server;
    std::string root;
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    HostObjectPtr host = std::make_shared<HostObject>();
    ControllerWindows windows;
    std::unique_ptr<Controller> application;
    std::unique_ptr<MailboxController> panel;
    std::vector<std::shared_ptr<RemoteMailbox>> opened;
    // The label expected on the account's row, user name and host joined by an at sign. It is a
    // literal, so it has to agree with the host name the server reports.
    const std::string account = "alice@127.0.0.1";
};

TEST_F(RemoteMailboxControllerTest, TheAccountIsListedWhenOpenedAndItsInboxIsFetchedFrom)
{
    // The dot is the server's hierarchy separator: this name becomes a folder "Archive" holding
    // the mailbox "2024".
    server.createFolder("alice", "Archive.2024");
    server.createFolder("alice", "Work Notes");
    auto rows = panel->rowsForColumn({});
    auto folder = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == account; });
    ASSERT_NE(folder, rows.end());
    EXPECT_TRUE(folder->unlisted);
    // The account's row is there before its folders have been asked for, and the inbox is a row of
    // its own beside it. That is why the inbox does not appear among the account's folders below.
    EXPECT_EQ(names({}), (std::vector<std::string>{"Active", account + "/", account + " - INBOX"}));

    ASSERT_TRUE(panel->expandFolder({account}));
    EXPECT_EQ(names({account}), (std::vector<std::string>{"Archive/", "Work Notes"}));
    EXPECT_EQ(names({account, "Archive"}), (std::vector<std::string>{"2024"}));
    EXPECT_TRUE(presenter->messages.empty());

    auto inbox = MailboxDirectory::entryAtPath(panel->mailboxTree(), {account + " - INBOX"})->mailbox;
    // Launch has given the inbox to the fetcher. The comparison is of pointers, so the fetcher and
    // the panel must share one repository object, not two for the same inbox.
    auto sources = MailFetcher::defaultFetcher()->mailSources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0], inbox->repository());
}

TEST_F(RemoteMailboxControllerTest, ServerMailboxesAreCreatedAndDeletedFromThePanel)
{
    server.createFolder("alice", "Work Notes");
    ASSERT_TRUE(panel->expandFolder({account})) << presenter->messages.back();
    // With a mailbox selected, the new one is created beside it: "Projects" lands at the top of
    // the account, next to "Work Notes".
    panel->select({account, "Work Notes"});
    panel->setName("Projects");
    ASSERT_TRUE(panel->addEnabled());
    ASSERT_TRUE(panel->addMailbox()) << (presenter->messages.empty() ? "" : presenter->messages.back());
    EXPECT_TRUE(hasFolder("Projects"));
    // The tree was built again, the new mailbox in it.
    ASSERT_TRUE(panel->expandFolder({account}));
    EXPECT_EQ(names({account}), (std::vector<std::string>{"Projects", "Work Notes"}));

    panel->select({account, "Projects"});
    ASSERT_TRUE(panel->deleteEnabled());
    // Deletion asks for confirmation and "Delete" is the alternate button there, so the answer has
    // to be set before the call.
    presenter->answer = "Delete";
    ASSERT_TRUE(panel->deleteMailbox());
    EXPECT_FALSE(hasFolder("Projects"));
    ASSERT_TRUE(panel->expandFolder({account}));
    EXPECT_EQ(names({account}), (std::vector<std::string>{"Work Notes"}));

    // The server refuses a second one of the same name: one alert with its reason.
    panel->select({account, "Work Notes"});
    panel->setName("Work Notes");
    // The confirmation above is already in the list, so the refusal is counted from here.
    size_t alerts = presenter->messages.size();
    EXPECT_FALSE(panel->addMailbox());
    ASSERT_EQ(presenter->messages.size(), alerts + 1);
    EXPECT_NE(presenter->messages.back().find("alice@127.0.0.1 - Work Notes: unable to create Work Notes"),
              std::string::npos)
        << presenter->messages.back();
}

TEST_F(RemoteMailboxControllerTest, AnOpenedServerMailboxHasAViewerUntilItIsDeleted)
{
    server.createFolder("alice", "Work Notes");
    server.deliver("alice", message("remote", "from the server\n"), "Work Notes");
    MailboxController::installViewerHooks(); // the viewers the panel opens, not the fixture's
    ASSERT_TRUE(panel->expandFolder({account}));
    panel->select({account, "Work Notes"});
    auto notes = std::dynamic_pointer_cast<Imap4Mailbox>(panel->selectedMailbox());
    ASSERT_TRUE(notes);
    ASSERT_TRUE(panel->openMailbox());
    // openMailbox returns before the viewer exists; the viewer appears while the main loop runs.
    ASSERT_TRUE(PDRunLoop::mainRunLoop().runUntil([&] { return notes->hasViewer(); }, 20.0));
    EXPECT_EQ(notes->repository()->numberOfMessages(), 1u);
    EXPECT_EQ(notes->status(), Mailbox::Loaded);

    presenter->answer = "Delete";
    ASSERT_TRUE(panel->deleteMailbox());
    // The test still holds the mailbox, so a missing viewer here means that deletion closed it,
    // not that the mailbox object went away.
    EXPECT_FALSE(notes->hasViewer());
    EXPECT_FALSE(hasFolder("Work Notes"));
    EXPECT_TRUE(presenter->messages.size() == 1u) << presenter->messages.back(); // the confirmation only
    MailboxController::releaseRemoteViewers();
}

TEST_F(RemoteMailboxControllerTest, TransfersGoToTheServerAndComeBackWhole)
{
    server.createFolder("alice", "Work Notes");
    server.deliver("alice", message("remote", "from the server\n"), "Work Notes");
    // The local mailbox is created and filled before initializeMailboxes, so that the rebuilt tree
    // contains it. The account is expanded after that call, since rebuilding drops the listing.
    auto work = Mailbox::createMailboxNamed("Work", root);
    auto local = work->repository();
    local->appendMessage(Message::messageWithHeader(
        Header::headerWithString("From: Carol <carol@example.org>\nSubject: local\n"),
        SimpleBody::bodyWithData("from here\n")));
    panel->initializeMailboxes();
    ASSERT_TRUE(panel->expandFolder({account}));

    ASSERT_TRUE(open({account, "Work Notes"}));
    auto notes = opened.back()->repository();
    ASSERT_EQ(notes->numberOfMessages(), 1u);

    MailboxController::FrontWindow front{true, true, "Work", local, {0}};
    // The provider captures front by reference, so the assignment further down switches the source
    // window without installing a new provider.
    panel->setFrontWindowProvider([&] { return front; });
    panel->select({account, "Work Notes"});
    ASSERT_TRUE(panel->transferEnabled());
    ASSERT_TRUE(panel->transferMessages()) << (presenter->messages.empty() ? "" : presenter->messages.back());
    auto stored = server.messages("alice", "Work Notes");
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_NE(stored[1].find("Subject: local"), std::string::npos) << stored[1];
    EXPECT_NE(stored[1].find("from here"), std::string::npos) << stored[1];
    // The transferred message is marked deleted in its source but stays there, which is why the
    // local mailbox holds two messages after the transfer back and the remote one sits at index 1.
    EXPECT_TRUE(local->headerAtIndex(0)->isDeleted());

    front = {true, true, "Work Notes", notes, {0}};
    panel->select({"Work"});
    ASSERT_TRUE(panel->transferMessages()) << (presenter->messages.empty() ? "" : presenter->messages.back());
    ASSERT_EQ(local->numberOfMessages(), 2u);
    // The subject comes back with the newline that ends its header line.
    EXPECT_EQ(local->messageAtIndex(1)->header()->subject().value_or(""), "remote\n");
    EXPECT_EQ(local->messageAtIndex(1)->body()->dataValue().value_or(""), "from the server\n");
    // Downloaded into the folder's own cache directory.
    auto folder = std::dynamic_pointer_cast<Imap4Mailbox>(opened.back());
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->cachingPath(), RemoteMailboxes::cachingPathForHost(*host, "Work Notes", "."));
    EXPECT_TRUE(PDSystem::fileExists(folder->cachingPath() + "/00000001"));
    EXPECT_TRUE(presenter->messages.empty()) << presenter->messages.front();
}

TEST_F(RemoteMailboxControllerTest, EachFailureIsOneAlertNamingTheAccountAndFolder)
{
    server.createFolder("alice", "Work Notes");
    ASSERT_TRUE(panel->expandFolder({account}));

    // The folder went between listing and opening.
    server.deleteFolder("alice", "Work Notes");
    // The panel still lists the folder, so the selection succeeds and the failure comes from
    // opening it.
    EXPECT_FALSE(open({account, "Work Notes"}));
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_NE(presenter->messages[0].find("alice@127.0.0.1 - Work Notes: "), std::string::npos)
        << presenter->messages[0];

    // A wrong password: for the inbox, and for the account's folder, which stays unlisted.
    host->setPassword("wrong-secret");
    EXPECT_FALSE(open({account + " - INBOX"}));
    ASSERT_EQ(presenter->messages.size(), 2u);
    EXPECT_NE(presenter->messages[1].find("alice@127.0.0.1 - INBOX: "), std::string::npos) << presenter->messages[1];
    // The alert may carry the server's reason, but not the password.
    EXPECT_EQ(presenter->messages[1].find("wrong-secret"), std::string::npos);

    // Rebuilding the tree forgets the folders listed earlier, so the next expansion has to log in
    // again and meets the wrong password.
    panel->initializeMailboxes();
    EXPECT_FALSE(panel->expandFolder({account}));
    ASSERT_EQ(presenter->messages.size(), 3u);
    EXPECT_NE(presenter->messages[2].find("alice@127.0.0.1: "), std::string::npos) << presenter->messages[2];
    auto rows = panel->rowsForColumn({});
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.name == account && row.unlisted; }));
}

} // namespace
