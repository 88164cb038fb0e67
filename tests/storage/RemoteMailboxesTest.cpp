// The remote half of the mailbox tree without a server: folders listed through a fake, as
// an IMAP4 server would list them.
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostObject.h"
#include "storage/Mailbox.h"
#include "storage/RemoteMailboxes.h"
#include "foundation/ErrorHandler.h"
#include "model/Body.h"
#include "model/Header.h"
#include "storage/Imap4MessageRepository.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using ImapSyntax::ListEntry;

// Builds an account the way the tests need it: a fixed password and everything else as HostObject
// leaves it. The tests with the fake lister do not depend on the password; the one against a real
// server replaces it before connecting.
HostObjectPtr account(const std::string& user, const std::string& host, const std::string& protocol)
{
    auto account = std::make_shared<HostObject>();
    account->setUsername(user);
    account->setHost(host);
    account->setProtocol(protocol);
    account->setPassword("secret");
    return account;
}

// Makes a listing entry with "." as its delimiter. Without a display name the raw name serves for
// both, so only names that the server sends encoded need the third argument. The name is copied
// and not moved because it may be used twice.
ListEntry entry(std::vector<std::string> attributes, std::string name, std::string displayName = {})
{
    return {std::move(attributes), ".", name, displayName.empty() ? name : displayName};
}

class RemoteMailboxesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty home makes each account's first listing ask for the reference "". With a home
        // such as "~/" another request would come first, and the exact lists of requests compared
        // below would differ.
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(""), PDDefaults::IMAP4Home);
        // The lister is shared by the whole process and captures this fixture, so it must be taken
        // out again in TearDown before the fixture is destroyed.
        RemoteMailboxes::setLister([this](const HostObjectPtr&, const std::string& reference, std::string* error)
                                       -> std::optional<std::vector<ListEntry>> {
            // Recorded before the refusal is looked at, so that failed requests count as well. The
            // test of a failed listing relies on this when it expects two requests.
            asked.push_back(reference);
            if (!refusal.empty()) {
                *error = refusal;
                return std::nullopt;
            }
            auto found = server.find(reference);
            // A reference the map does not know gives an empty list, which is a success. Only the
            // nullopt above is a failure, and the difference matters to the fallback from an empty
            // home listing.
            return found == server.end() ? std::vector<ListEntry>{} : found->second;
        });
    }
    void TearDown() override
    {
        // Leaving the lister set would leave a function holding a pointer to a destroyed fixture,
        // and the next user of RemoteMailboxes in this process would call it.
        RemoteMailboxes::setLister(nullptr);
        PDUserDefaults::standardUserDefaults().removeObjectForKey(PDDefaults::IMAP4Home);
    }

    testsupport::ScratchHome home;
    // What the server lists under each reference; "." between the parts of a name.
    std::map<std::string, std::vector<ListEntry>> server{
        {"",
         {entry({"\\HasNoChildren"}, "INBOX"), entry({"\\HasChildren"}, "Archive"),
          entry({"\\HasNoChildren"}, "Work Notes"), entry({"\\HasNoChildren"}, "Entw&APw-rfe", "Entwürfe")}},
        {"Archive.", {entry({"\\HasChildren"}, "Archive"), entry({"\\HasChildren"}, "Archive.2024")}},
        {"Archive.2024.",
         {entry({"\\HasNoChildren"}, "Archive.2024.Q1"), entry({"\\Noinferiors"}, "Archive.2024.Q2 / spare")}},
    };
    // References in the order they were requested. Tests compare the whole vector, so a
    // superfluous request fails them just as a missing one does.
    std::vector<std::string> asked;
    // While this is empty the server answers from the map; any other text is returned as the error
    // of every listing until it is cleared.
    std::string refusal;
};

TEST_F(RemoteMailboxesTest, EachAccountGivesItsEntriesAndItsSources)
{
    auto imap = account("alice", "mail.example.org", "IMAP4");
    auto pop = account("bob", "pop.example.org", "POP3");
    auto imap2 = account("carol", "old.example.org", "IMAP2");
    auto disabled = account("dave", "pop.example.org", "POP3");
    // A disabled account still gets its entry in the tree but must not turn up among the sources,
    // hence six names and four sources from five accounts.
    disabled->setEnabled(false);
    auto pop2 = account("erin", "pop2.example.org", "POP2");
    std::vector<MessageRepositoryPtr> sources;
    MailboxTree tree = RemoteMailboxes::remoteHostsAsMailboxes({imap, pop, imap2, disabled, pop2}, &sources);

    std::vector<std::string> names;
    for (const auto& [name, value] : tree)
        names.push_back(name);
    // The IMAP4 account gives two entries, one for its folders and one for its inbox. Each of the
    // other accounts gives a single entry under its user and host.
    EXPECT_EQ(names, (std::vector<std::string>{"alice@mail.example.org", "alice@mail.example.org - INBOX",
                                               "bob@pop.example.org", "carol@old.example.org",
                                               "dave@pop.example.org", "erin@pop2.example.org"}));
    // The account's folders are a fault, filled in when somebody looks inside. These checks have
    // to come before any lookup below the account, as that would send the first request.
    EXPECT_TRUE(tree["alice@mail.example.org"].fault);
    EXPECT_FALSE(tree["alice@mail.example.org"].fault->listedMailboxes());
    EXPECT_TRUE(asked.empty());

    // The inbox has an entry of its own, so it can be shown and fetched from without listing the
    // account's folders.
    auto inbox = std::dynamic_pointer_cast<Imap4Mailbox>(tree["alice@mail.example.org - INBOX"].mailbox);
    ASSERT_TRUE(inbox);
    EXPECT_TRUE(inbox->isINBOX());
    EXPECT_TRUE(inbox->isMailSource());
    EXPECT_FALSE(inbox->canDelete());
    EXPECT_TRUE(inbox->isTransferDestination());
    EXPECT_EQ(inbox->repository()->title(), "alice@mail.example.org - INBOX");

    // Accounts of the other protocols become plain remote mailboxes that can be fetched from but
    // take no messages. IMAP2 belongs here too, as only IMAP4 gives an Imap4Mailbox.
    for (const char* name : {"bob@pop.example.org", "carol@old.example.org", "erin@pop2.example.org"}) {
        SCOPED_TRACE(name);
        auto mailbox = std::dynamic_pointer_cast<RemoteMailbox>(tree[name].mailbox);
        ASSERT_TRUE(mailbox);
        EXPECT_FALSE(std::dynamic_pointer_cast<Imap4Mailbox>(mailbox));
        EXPECT_TRUE(mailbox->isMailSource());
        EXPECT_FALSE(mailbox->isTransferDestination());
        EXPECT_FALSE(mailbox->canDelete());
    }
    // The fetcher's sources: the enabled accounts' inboxes, in list order, the very
    // repositories the mailboxes show.
    ASSERT_EQ(sources.size(), 4u);
    // These compare pointers, not contents: a second repository for the same account would fail
    // even if it had the same title.
    EXPECT_EQ(sources[0], inbox->repository());
    EXPECT_EQ(sources[1], tree["bob@pop.example.org"].mailbox->repository());
    EXPECT_EQ(sources[2], tree["carol@old.example.org"].mailbox->repository());
    EXPECT_EQ(sources[3], tree["erin@pop2.example.org"].mailbox->repository());
}

TEST_F(RemoteMailboxesTest, FoldersAreListedOnceByTheServersNamesAndDelimiter)
{
    auto host = account("alice", "mail.example.org", "IMAP4");
    MailboxTree tree = RemoteMailboxes::remoteHostsAsMailboxes({host});
    const std::string key = "alice@mail.example.org";

    // Looking up a column lists whatever faults lie on the way, here the account's top level with
    // the reference "". The path is a vector of names, so a name may contain "/" without being
    // split.
    auto* top = MailboxDirectory::columnAtPath(tree, {key});
    ASSERT_TRUE(top);
    std::vector<std::string> names;
    for (const auto& [name, value] : *top)
        names.push_back(name);
    // The inbox is beside the folder already; names keep their blanks and are decoded.
    EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Entwürfe", "Work Notes"}));
    EXPECT_TRUE((*top)["Archive"].fault);

    // Each level is asked for by the full name of the folder plus the delimiter: "Archive." and
    // then "Archive.2024.". The children are keyed by what is left of their names, so
    // "Archive.2024.Q1" is found as "Q1".
    auto* quarter = MailboxDirectory::columnAtPath(tree, {key, "Archive", "2024"});
    ASSERT_TRUE(quarter);
    ASSERT_EQ(quarter->size(), 2u);
    auto q1 = std::dynamic_pointer_cast<Imap4Mailbox>((*quarter)["Q1"].mailbox);
    ASSERT_TRUE(q1);
    // The mailbox keeps the full name although the tree shows only its last part, since the full
    // name is what identifies it on the server.
    EXPECT_EQ(q1->mailboxName(), "Archive.2024.Q1");
    EXPECT_EQ(q1->delimiter(), ".");
    EXPECT_FALSE(q1->isMailSource());
    EXPECT_TRUE(q1->canDelete());
    // The cache path has one directory for each level of the name, whatever the server's delimiter
    // is: "Archive.2024.Q1" with "." ends in Archive/2024/Q1.
    EXPECT_EQ(q1->cachingPath(),
              PDSystem::standardizePath(PDSystem::temporaryDirectory() + "/" + host->accountFileName() + "/Archive/2024/Q1"));
    // A "/" of the server's own is part of a name, not a level.
    auto spare = std::dynamic_pointer_cast<Imap4Mailbox>((*quarter)["Q2 / spare"].mailbox);
    ASSERT_TRUE(spare);
    EXPECT_EQ(spare->repository()->title(), "alice@mail.example.org - Archive.2024.Q2 / spare");

    auto entrance = std::dynamic_pointer_cast<Imap4Mailbox>((*top)["Entwürfe"].mailbox);
    ASSERT_TRUE(entrance);
    // The mailbox carries the decoded name, not the "Entw&APw-rfe" that the server listed.
    EXPECT_EQ(entrance->mailboxName(), "Entwürfe");

    // Each folder was asked for once, by its own name and the server's delimiter; the
    // folder's own entry in its listing is not a child of itself.
    MailboxDirectory::columnAtPath(tree, {key, "Archive", "2024"});
    EXPECT_EQ(asked, (std::vector<std::string>{"", "Archive.", "Archive.2024."}));
    EXPECT_EQ(MailboxDirectory::columnAtPath(tree, {key, "Archive"})->size(), 1u);
}

TEST_F(RemoteMailboxesTest, AFailedListingNamesTheAccountAndIsAskedAgain)
{
    MailboxTree tree = RemoteMailboxes::remoteHostsAsMailboxes({account("alice", "mail.example.org", "IMAP4")});
    // Held by reference so that the retry further down runs on the very fault that failed, not on
    // a fresh one.
    auto& fault = *tree["alice@mail.example.org"].fault;
    refusal = "[AUTHENTICATIONFAILED] Authentication failed.";
    try {
        fault.mailboxesAtPath("/alice@mail.example.org");
        FAIL() << "the listing did not fail";
    } catch (const PDException& e) {
        EXPECT_EQ(e.reason(), "alice@mail.example.org: [AUTHENTICATIONFAILED] Authentication failed.");
    }
    // A failure must not mark the fault as listed. Otherwise the account would look empty from
    // then on and the server would not be asked again.
    EXPECT_FALSE(fault.listedMailboxes());
    refusal.clear();
    // The server lists four names at the top, and INBOX is left out because it has its entry
    // beside the account.
    EXPECT_EQ(fault.mailboxesAtPath("/alice@mail.example.org").size(), 3u);
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(RemoteMailboxesTest, CachePathsStayInTheAccountsDirectory)
{
    auto host = account("alice", "mail.example.org", "IMAP4");
    const std::string base = PDSystem::standardizePath(PDSystem::temporaryDirectory() + "/" + host->accountFileName());
    // One row holds the home reference, the mailbox name, the delimiter and the path expected
    // below the account's directory. With "." as delimiter, "a/b.c" has the parts "a/b" and "c",
    // so the slash is escaped and adds no level. Parts that are ".." are rewritten so that they
    // cannot climb out, and the empty part in "x..y" becomes "%", as an empty directory name would
    // fall together with "x.y".
    struct Case {
        const char* home;
        const char* mailbox;
        const char* delimiter;
        const char* path;
    } cases[] = {
        {"~/", "~/Mail/lists", "/", "/Mail/lists"},
        {"~/", "Elsewhere", "/", "/Elsewhere"}, // not under the home: kept whole
        {"", "Archive.2024", ".", "/Archive/2024"},
        {"", "a/b.c", ".", "/a%2Fb/c"},
        {"", "../../etc", "/", "/%%2E/%%2E/etc"},
        {"", "x..y", ".", "/x/%/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mailbox);
        // The home is read from the defaults and not passed in, so it has to be set before each
        // call.
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(c.home), PDDefaults::IMAP4Home);
        EXPECT_EQ(RemoteMailboxes::cachingPathForHost(*host, c.mailbox, c.delimiter), base + c.path);
    }
}

// Appending: the server's refusal is the reason given, and nothing is appended after it.
TEST(RemoteMailboxSessionTest, AppendingGoesToTheSelectedMailboxOrSaysWhyNot)
{
    testsupport::ScratchHome home;
    testsupport::DovecotServer server;
    // Only "Work" is created. "Gone" is left out on purpose so that the second append is refused
    // by the server itself.
    server.createFolder("alice", "Work");
    auto host = account("alice", "127.0.0.1", "IMAP4");
    host->setPassword("alice-secret");
    host->setSecurity(PDConnectionSecurity::None);
    host->setUserPort(server.imapPort());
    auto text = [](const std::string& subject) {
        return Message::messageWithHeader(Header::headerWithString("From: Carol <carol@example.org>\nSubject: " +
                                                                   subject + "\n"),
                                          SimpleBody::bodyWithData("body of " + subject + "\n"));
    };

    auto work = std::make_shared<Imap4MessageRepository>(host, "Work", home.path() + "/cache/Work");
    work->appendMessages({text("one"), text("two")});
    auto stored = server.messages("alice", "Work");
    ASSERT_EQ(stored.size(), 2u);
    // Looking at the second stored message shows that the order of the vector is kept.
    EXPECT_NE(stored[1].find("Subject: two"), std::string::npos) << stored[1];

    auto gone = std::make_shared<Imap4MessageRepository>(host, "Gone", home.path() + "/cache/Gone");
    try {
        gone->appendMessages({text("three"), text("four")});
        FAIL() << "the server took a message for a mailbox it does not have";
    } catch (const PDException& e) {
        // Finding the text at position 0 makes this a test of the prefix. The server's own wording
        // follows it and may vary, so the next check only asks that something is there.
        EXPECT_EQ(e.reason().rfind("Unable to append message to mailbox Gone: ", 0), 0u) << e.reason();
        EXPECT_GT(e.reason().size(), std::string("Unable to append message to mailbox Gone: ").size());
    }
    // The refused messages must not have ended up in another mailbox: the inbox stays empty and
    // "Work" keeps its two.
    EXPECT_EQ(server.messageCount("alice"), 0u);
    EXPECT_EQ(server.messageCount("alice", "Work"), 2u);
}

// A server that goes away mid-session: the caller gets one failure naming the account and
// folder, nothing is shown on the way, and no message list is kept.
TEST(RemoteMailboxSessionTest, AServerClosingIsOneFailureNamingTheFolder)
{
    testsupport::ScratchHome home;
    // Stands in for the alert panel and records the messages, so the test can tell that the
    // failure came only as an exception.
    struct Silent : AlertPresenter {
        int runAlert(const std::string&, const std::string& message, const std::string&, const std::string&,
                     const std::string&) override
        {
            shown.push_back(message);
            return DefaultReturn;
        }
        std::vector<std::string> shown;
    };
    auto presenter = std::make_shared<Silent>();
    // The handler is shared by the whole process, so the presenter is taken out again at the end
    // of the test.
    ErrorHandler::mainHandler().setPresenter(presenter);

    // There is one script for each connection. The first server closes without a word after its
    // greeting and the client's turn; the second announces the end with BYE before closing.
    testsupport::ServerScript closing;
    closing.send("* OK ready").expect("").close();
    testsupport::ServerScript refusing;
    refusing.send("* OK ready").expect("").send("* BYE going away").close();
    testsupport::ScriptedServer server({closing, refusing});
    auto host = account("alice", "127.0.0.1", "IMAP4");
    host->setSecurity(PDConnectionSecurity::None);
    host->setUserPort(server.port());
    auto work = std::make_shared<Imap4Mailbox>(host, "Work", ".", home.path() + "/cache/Work");
    // The title is set by hand because it is the prefix expected in the reason below.
    work->setTitle("alice@127.0.0.1 - Work");

    // Both attempts use the same mailbox. If the first failure left a message list behind, the
    // second load would return normally and run into the FAIL.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            work->load();
            FAIL() << "the listing did not fail";
        } catch (const PDException& e) {
            EXPECT_EQ(e.reason().rfind("alice@127.0.0.1 - Work: ", 0), 0u) << e.reason();
            EXPECT_GT(e.reason().size(), std::string("alice@127.0.0.1 - Work: ").size());
        }
    }
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty vector.
    EXPECT_TRUE(presenter->shown.empty()) << presenter->shown.front();
    ErrorHandler::mainHandler().setPresenter(nullptr);
}

// With the home reference of the shipped settings ("~/"), a server that keeps nothing
// there (most do) has its mailboxes listed from the top.
TEST_F(RemoteMailboxesTest, AnEmptyHomeListingFallsBackToTheTop)
{
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("~/"), PDDefaults::IMAP4Home);
    auto imap = account("alice", "mail.example.org", "IMAP4");
    // The account and the reference travel in the user info, while the path argument stays empty.
    PDUserInfo info{{RemoteMailboxes::PDRemoteHost, imap}, {RemoteMailboxes::PDRemotePath, std::string("~/")}};
    MailboxTree tree = RemoteMailboxes::mailboxesAtPath("", info);
    // The home is asked first, and the top only because that answer was empty.
    EXPECT_EQ(asked, (std::vector<std::string>{"~/", ""}));
    EXPECT_EQ(tree.count("Archive"), 1u);
    EXPECT_EQ(tree.count("Entwürfe"), 1u);
    EXPECT_EQ(tree.count("INBOX"), 0u);

    // Mailboxes under the home reference are taken as they are.
    server["~/"] = {entry({"\\HasNoChildren"}, "~/mail")};
    asked.clear();
    tree = RemoteMailboxes::mailboxesAtPath("", info);
    // One entry under the home is enough to stop the fallback: the top is not asked, and its
    // mailboxes are not mixed in.
    EXPECT_EQ(asked, std::vector<std::string>{"~/"});
    EXPECT_EQ(tree.size(), 1u);
}

} // namespace
