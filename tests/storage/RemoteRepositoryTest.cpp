// A remote POP3 account as a repository: its cache directory, the fetch hand-over from a
// real Dovecot, deletion with the cache files renumbered, refusals from a scripted server,
// browsing with lazily downloaded bodies, and the fetch sources made from a host list.
#include "storage/RemoteHostMessageRepository.h"
#include "storage/CachedBerkleyMessageRepository.h"

#include "foundation/PDException.h"
#include "foundation/PDSystem.h"
#include "model/Body.h"
#include "model/Header.h"
#include "protocols/TranslatorFixture.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testsupport::DovecotServer;
using testsupport::readFile;
using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::writeFile;
using translatortest::TranslatorFixture;

// Puts a complete message together with plain newlines. The empty line after the date ends the
// header, and the body brings its own final newline, so it can be compared as it stands.
std::string message(const std::string& subject, const std::string& body)
{
    return "From: Bob <bob@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Tue, 22 Dec 1998 10:15:03 +0000\n\n" + body;
}

// Gives the subject without its line end; a message that has no subject gives an empty string.
std::string subjectOf(const MessagePtr& message)
{
    // Field values keep their line end.
    std::string value = message->header()->subject().value_or("");
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

// The login that each scripted session starts with, up to the answer to PASS. Callers chain their
// own commands to it, and the credentials must match those of the account the fixture makes.
ServerScript loggedIn()
{
    return ServerScript().send("+OK ready").expect("USER alice").send("+OK").expect("PASS alice-secret").send("+OK");
}

class RemoteRepositoryTest : public TranslatorFixture {
protected:
    std::vector<std::string> cacheFiles(const RemoteHostMessageRepositoryPtr& repository)
    {
        return repository->cacheDirectoryContents();
    }

    // The spool file lies in the cache directory beside the numbered message files, so tests can
    // plant, find or remove it by path.
    std::string spoolPath(const RemoteHostMessageRepositoryPtr& repository)
    {
        return repository->cachingPath() + "/" + PDRemoteSpoolFileName;
    }
};

TEST_F(RemoteRepositoryTest, CacheDirectoriesArePrivateAndApartPerAccount)
{
    struct Case {
        const char* user;
        const char* host;
        const char* protocol;
        const char* expectedName;
    };
    // The name is made of user, host and protocol joined by "_", so one user with POP3 and IMAP4
    // on the same host gets two directories. A "/" becomes "%2F", which turns "../../victim" into
    // part of a single directory name.
    const Case cases[] = {
        {"alice", "mail.example.org", "POP3", "alice_mail.example.org_POP3"},
        {"alice", "mail.example.org", "IMAP4", "alice_mail.example.org_IMAP4"},
        // A user name must not lead the cache (whose files are all removed) elsewhere.
        {"../../victim", "mail.example.org", "POP3", "..%2F..%2Fvictim_mail.example.org_POP3"},
        {"alice", "a/b", "POP3", "alice_a%2Fb_POP3"},
    };
    std::string temporary = PDSystem::temporaryDirectory();
    for (const auto& c : cases) {
        HostObject host;
        host.setUsername(c.user);
        host.setHost(c.host);
        host.setProtocol(c.protocol);
        EXPECT_EQ(RemoteHostMessageRepository::defaultCachingPath(host), temporary + "/" + c.expectedName) << c.user;
    }

    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(makeHost(110));
    std::string cache = repository->cachingPath();
    EXPECT_EQ(cache, temporary + "/alice_127.0.0.1_POP3");
    struct stat st {};
    // An assertion that ends the test, because the mode below would otherwise be read from a
    // structure that was never filled.
    ASSERT_EQ(::stat(cache.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be 0700, so that only the owner can
    // list or open the cache.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(repository->title(), "alice@127.0.0.1");
}

TEST_F(RemoteRepositoryTest, ACacheDirectoryThatCannotBeMadeRaises)
{
    // A plain file stands where the parent directory would have to be, so creating the directory
    // fails whatever rights the test runs with.
    writeFile(home_.path() + "/plain-file", "x");
    auto host = makeHost(110);
    EXPECT_THROW(RemoteHostMessageRepository(host, home_.path() + "/plain-file/cache"), PDException);
}

TEST_F(RemoteRepositoryTest, ADisabledAccountGivesNothingAndContactsNoServer)
{
    // Nothing is meant to listen on this port, so an attempt to connect would show up as a
    // retrieval error below.
    auto host = makeHost(testsupport::freeLocalPort());
    host->setEnabled(false);
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host);
    // Filled beforehand to show that the call resets it. A caller that kept the 7 could take it
    // for a retrieved message and delete it.
    std::optional<PDIndexList> indices = PDIndexList{7};
    EXPECT_TRUE(repository->messagesWithRetrievedIndices(&indices).empty());
    EXPECT_FALSE(indices);
    EXPECT_EQ(repository->retrievalError(), "");
    EXPECT_TRUE(presenter_->shown.empty()) << presenter_->shown.front();
}

TEST_F(RemoteRepositoryTest, DeletingRenumbersTheCacheFiles)
{
    // Indices count from 0 and POP3 numbers from 1, so {1, 3} becomes DELE 2 and DELE 4. The
    // second is not DELE 3, because message numbers stay fixed until the session ends.
    ScriptedServer server(loggedIn().expect("CAPA").send("-ERR").expect("DELE 2").send("+OK").expect("DELE 4").send("+OK").expect("QUIT").send("+OK"));
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(makeHost(server.port()));
    for (unsigned n = 1; n <= 6; ++n)
        writeFile(repository->cacheFilePath(n), "message " + std::to_string(n));
    writeFile(spoolPath(repository), "From x\n");

    // A value no index here can have, which shows that a successful deletion leaves the variable
    // alone.
    unsigned failure = 99;
    ASSERT_TRUE(repository->deleteMessagesAtIndices({1, 3}, &failure));
    EXPECT_EQ(failure, 99u);
    // The server has to be through with its script before its failure text says anything about the
    // whole session.
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
    // The files close up over the gaps: 1 stays, 3 becomes 2, 5 becomes 3 and 6 becomes 4. Without
    // that, file 2 would still hold a deleted message and be read as the one now numbered 2.
    EXPECT_EQ(cacheFiles(repository), (std::vector<std::string>{"00000001", "00000002", "00000003", "00000004"}));
    const char* expected[] = {"message 1", "message 3", "message 5", "message 6"};
    for (unsigned n = 1; n <= 4; ++n)
        EXPECT_EQ(readFile(repository->cacheFilePath(n)), expected[n - 1]);
    // The spool file goes as well, since what it holds no longer matches the numbering.
    EXPECT_FALSE(exists(spoolPath(repository)));
}

// A connection that goes in the middle of the retrieval fails the source, naming it, and
// what came whole before is still handed over.
TEST_F(RemoteRepositoryTest, AConnectionLostInTheRetrievalIsTheSourcesError)
{
    // UIDL and CAPA are both refused, so the retrieval has to manage with message numbers alone.
    ServerScript script = loggedIn().expect("STAT").send("+OK 2 200").expect("UIDL").send("-ERR").expect("CAPA")
                              .send("-ERR").expect("RETR 1");
    script.send("+OK").send("Subject: whole").send("").send("all of it").send(".");
    // The second message breaks off inside a line, without the "." that ends a POP3 message, so it
    // must not be taken for a complete one.
    script.expect("RETR 2").send("+OK").send("Subject: cut").send("").sendRaw("half a li").close();
    ScriptedServer server(script);
    auto host = makeHost(server.port());
    host->setRetrieveAll(true);
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host);
    repository->beginTransaction();
    std::optional<PDIndexList> indices;
    auto messages = repository->messagesWithRetrievedIndices(&indices);
    repository->endTransaction();
    // The script's own failure is printed here because a wrong count is often just a command the
    // script did not expect.
    ASSERT_EQ(messages.size(), 1u) << server.failure();
    EXPECT_EQ(subjectOf(messages[0]), "whole");
    // The error gives the account, the reason and the number of messages that came whole, so a
    // partial result can be told from a complete one.
    EXPECT_EQ(repository->retrievalError(), "alice@127.0.0.1: the connection was lost during the retrieval "
                                            "(Connection closed by the server.); 1 message came");
}

TEST_F(RemoteRepositoryTest, ARefusedDeletionNamesItsIndexAndReadsTheHeadersAgain)
{
    // The session ends with QUIT even after the refusal, and QUIT is what makes POP3 carry out the
    // deletions it has accepted. Messages 1 and 2 are therefore gone although the call as a whole
    // fails.
    ServerScript deletion = loggedIn()
                                .expect("CAPA").send("-ERR")
                                .expect("DELE 1").send("+OK")
                                .expect("DELE 2").send("+OK")
                                .expect("DELE 3").send("-ERR no such message")
                                .expect("QUIT").send("+OK");
    // A second connection, in which the mailbox is looked at afresh. STAT reports no messages, so
    // there are no headers to ask for.
    ServerScript listing = loggedIn().expect("STAT").send("+OK 0 0").expect("QUIT").send("+OK");
    ScriptedServer server(std::vector<ServerScript>{deletion, listing});
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(makeHost(server.port()));

    unsigned failure = 99;
    EXPECT_FALSE(repository->deleteMessagesAtIndices({0, 1, 2}, &failure));
    // The failure is given as an index from 0: the refused DELE 3 is index 2.
    EXPECT_EQ(failure, 2u);
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
    auto lines = server.received();
    // STAT occurs only in the second script, so finding it proves that the listing was read again
    // after the failed deletion.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "STAT"), lines.end());
}

// Adds a real server with three small messages to the fixture. Each test gets its own instance, so
// deletions in one do not show in another.
class RemoteDovecotTest : public RemoteRepositoryTest {
protected:
    void SetUp() override
    {
        RemoteRepositoryTest::SetUp();
        host_ = makeHost(server_.pop3Port());
        // With this set a retrieval hands over everything on the server, including what an earlier
        // one already gave. The test of remembered batches switches it off.
        host_->setRetrieveAll(true);
        server_.deliver("alice", message("one", "first body\n"));
        // The second line starts with "From ", which would look like the start of a new message in
        // a mailbox file; the tests expect it back with ">" in front.
        server_.deliver("alice", message("two", "second body\nFrom the middle of a line\n"));
        server_.deliver("alice", message("three", "third body\n"));
    }

    DovecotServer server_;
    HostObjectPtr host_;
};

TEST_F(RemoteDovecotTest, FetchingHandsOverEveryMessageAndDeletesOnlyWhenAsked)
{
    host_->setDeleteAfterReceipt(true);
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host_);
    EXPECT_TRUE(repository->shouldDeleteAfterRetrieve());

    repository->beginTransaction();
    std::optional<PDIndexList> indices;
    auto messages = repository->messagesWithRetrievedIndices(&indices);
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_TRUE(indices);
    // The indices match the messages one for one and are what the caller passes on for deletion.
    EXPECT_EQ(*indices, (PDIndexList{0, 1, 2}));
    EXPECT_EQ(subjectOf(messages[0]), "one");
    EXPECT_EQ(messages[1]->body()->stringValue().value_or(""), "second body\n>From the middle of a line\n");
    // Handed over from memory: the spool file going away changes nothing.
    fs::remove(spoolPath(repository));
    EXPECT_EQ(messages[2]->body()->stringValue().value_or(""), "third body\n");
    // Retrieving deletes nothing, even for an account set to delete after receipt. The messages go
    // only with the separate call below, which lets the caller store them first.
    EXPECT_EQ(server_.messageCount("alice"), 3u);

    ASSERT_TRUE(repository->deleteMessagesAtIndices(*indices));
    repository->endTransaction();
    EXPECT_EQ(server_.messageCount("alice"), 0u);
}

// The session hands its messages over a few at a time, each batch appended to a mailbox
// before the next is read. An append that fails midway (a full disk) ends the retrieval:
// the mailbox and its table of contents hold the batches before it, and the server keeps
// every message, as nothing is handed back for deletion.
TEST_F(RemoteDovecotTest, RetrievalHandsOverInBatchesAndAFailureKeepsWhatWasAppended)
{
    // 200 lines of 100 bytes make a body of 20000 bytes. The letters change from line to line, so
    // a body that was cut or put together wrongly would not compare equal.
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += std::string(99, static_cast<char>('a' + line % 26)) + "\n";
    for (int i = 4; i <= 9; ++i)
        server_.deliver("alice", message("m" + std::to_string(i), text));

    // 0 means no failure, as the first append counts as number 1. Each pass has its own mailbox
    // directory, so nothing from the first is counted in the second.
    for (int failAt : {0, 3}) {
        SCOPED_TRACE(failAt ? "the third append fails" : "every append succeeds");
        std::string directory = home_.path() + "/Mailboxes/Active" + std::to_string(failAt) + ".mbox";
        fs::create_directories(directory);
        auto mailbox = CachedBerkleyMessageRepository::repositoryWithPath(directory + "/mbox");
        auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host_);
        // Far less than the six large messages together, about 120000 bytes, so the retrieval
        // cannot go through in one batch.
        repository->setBatchBytes(40000);
        std::vector<size_t> batches;
        std::optional<PDIndexList> indices;
        auto retrieve = [&] {
            repository->retrieveMessagesInBatches([&](std::vector<MessagePtr> batch) {
                // The size plus one is the number of the current append. The exception comes
                // before the mailbox is touched, so a failing batch is neither stored nor counted.
                if (static_cast<int>(batches.size()) + 1 == failAt)
                    PDException::raise(PDFileException, "No space left on device");
                mailbox->appendMessages(batch);
                batches.push_back(batch.size());
            }, &indices);
        };
        if (failAt) {
            EXPECT_THROW(retrieve(), PDException);
            // Without indices the caller has nothing to delete, not even the messages of the
            // batches that were stored.
            EXPECT_FALSE(indices);
        } else {
            retrieve();
            ASSERT_TRUE(indices);
            EXPECT_EQ(indices->size(), 9u);
        }
        // Ends the test if there are fewer than two batches, since the sum below reads the first
        // two by index.
        ASSERT_GE(batches.size(), 2u);
        size_t appended = 0;
        for (size_t size : batches)
            appended += size;
        EXPECT_EQ(appended, failAt ? batches[0] + batches[1] : 9u);

        // What a later run reads, through the table of contents the appends kept.
        auto reopened = CachedBerkleyMessageRepository::repositoryWithPath(directory + "/mbox");
        ASSERT_EQ(reopened->numberOfMessages(), appended);
        for (unsigned i = 0; i < appended; ++i) {
            const char* names[] = {"one", "two", "three"};
            // The three small messages come first, then "m4" to "m9": index 3 is "m4", hence the
            // plus one.
            EXPECT_EQ(subjectOf(reopened->messageAtIndex(i)), i < 3 ? names[i] : "m" + std::to_string(i + 1));
        }
        // The last stored message is the one most likely to be damaged by an append that broke off
        // after it, so its whole body is compared.
        EXPECT_EQ(reopened->messageAtIndex(appended - 1)->body()->stringValue().value_or(""),
                  appended > 3 ? text : "third body\n");
        EXPECT_EQ(server_.messageCount("alice"), 9u);
    }
}

// Each stored batch is remembered at once: after a retrieval that failed at its third
// batch, the next one hands over only the messages not stored yet.
TEST_F(RemoteDovecotTest, StoredBatchesAreNotHandedOverAgain)
{
    std::string text;
    for (int line = 0; line < 200; ++line)
        text += std::string(99, 'x') + "\n";
    for (int i = 4; i <= 9; ++i)
        server_.deliver("alice", message("m" + std::to_string(i), text));
    // Switched off so that messages already stored are skipped; otherwise the second pass would
    // hand over all nine again.
    host_->setRetrieveAll(false);
    std::string directory = home_.path() + "/Mailboxes/Active.mbox";
    fs::create_directories(directory);
    auto mailbox = CachedBerkleyMessageRepository::repositoryWithPath(directory + "/mbox");
    std::vector<std::string> subjects;
    // The failing pass has to come first: the second one shows what is left over from it. Both
    // append to the same mailbox.
    for (int failAt : {3, 0}) {
        // A new repository for each pass, so what was stored must be remembered somewhere that
        // outlives the object.
        auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host_);
        repository->setBatchBytes(40000);
        int batches = 0;
        std::optional<PDIndexList> indices;
        auto retrieve = [&] {
            repository->retrieveMessagesInBatches([&](std::vector<MessagePtr> batch) {
                // Counts the calls, including the one that fails. The third call raises before
                // appending, so its messages must come again in the next pass.
                if (++batches == failAt)
                    PDException::raise(PDFileException, "No space left on device");
                mailbox->appendMessages(batch);
                // Noted only after the append has succeeded, so the list holds exactly what was
                // stored in either pass.
                for (const auto& message : batch)
                    subjects.push_back(subjectOf(message));
            }, &indices);
        };
        if (failAt)
            EXPECT_THROW(retrieve(), PDException);
        else
            retrieve();
    }
    std::vector<std::string> expected = {"one", "two", "three"};
    for (int i = 4; i <= 9; ++i)
        expected.push_back("m" + std::to_string(i));
    // Comparing the whole list catches both mistakes at once: a message stored twice and one
    // skipped because its batch had failed.
    EXPECT_EQ(subjects, expected);
}

TEST_F(RemoteDovecotTest, AnAccountThatKeepsItsMailLosesOnlyTheSpoolFile)
{
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host_);
    EXPECT_FALSE(repository->shouldDeleteAfterRetrieve());
    repository->beginTransaction();
    std::optional<PDIndexList> indices;
    EXPECT_EQ(repository->messagesWithRetrievedIndices(&indices).size(), 3u);
    // The spool file lasts as long as the transaction, and ending that removes it even though no
    // message was deleted.
    EXPECT_TRUE(exists(spoolPath(repository)));
    repository->endTransaction();
    EXPECT_FALSE(exists(spoolPath(repository)));
    EXPECT_EQ(server_.messageCount("alice"), 3u);

    // A spool file left by an earlier run is not handed over again.
    writeFile(spoolPath(repository), "From old Thu Jan  1 00:00:00 1998\nSubject: stale\n\nold\n");
    // The planted file holds one message, so reading it as well would give four.
    EXPECT_EQ(repository->messagesWithRetrievedIndices(&indices).size(), 3u);
    EXPECT_EQ(indices->size(), 3u);
}

TEST_F(RemoteDovecotTest, AWrongPasswordGivesNothingAndSaysWhy)
{
    host_->setPassword("not-the-secret");
    // Deletion is switched on to show that a failed login costs no mail either.
    host_->setDeleteAfterReceipt(true);
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host_);
    std::optional<PDIndexList> indices;
    EXPECT_TRUE(repository->messagesWithRetrievedIndices(&indices).empty());
    EXPECT_FALSE(indices);
    EXPECT_TRUE(repository->retrievalError().starts_with("alice@127.0.0.1: ")) << repository->retrievalError();
    // The error is meant to be shown to the user, so it must not contain the password.
    EXPECT_EQ(repository->retrievalError().find("not-the-secret"), std::string::npos);
    EXPECT_EQ(server_.messageCount("alice"), 3u);

    // The next successful session clears it.
    host_->setPassword("alice-secret");
    // The repository shares the account object, so the corrected password takes effect without
    // making a new one.
    EXPECT_EQ(repository->messagesWithRetrievedIndices(&indices).size(), 3u);
    EXPECT_EQ(repository->retrievalError(), "");
}

TEST_F(RemoteDovecotTest, BrowsingDownloadsABodyWhenFirstRead)
{
    auto repository = RemoteHostMessageRepository::repositoryWithRemoteHost(host_);
    // Counting needs no bodies: the check on the cache file below still finds none.
    ASSERT_EQ(repository->numberOfMessages(), 3u);
    EXPECT_EQ(repository->headerAtIndex(2)->index(), 2u);
    // Valid indices are 0 to 2; the first one past the end raises instead of giving an empty
    // header.
    EXPECT_THROW(repository->headerAtIndex(3), PDException);

    auto second = repository->messageAtIndex(1);
    // The same object must come back each time, so a body that was downloaded once stays with the
    // message.
    EXPECT_EQ(repository->messageAtIndex(1), second);
    // Index 1 is cache file 2. The file appears only when the body is read, so its absence here
    // shows that nothing was downloaded early.
    EXPECT_FALSE(exists(repository->cacheFilePath(2)));
    EXPECT_EQ(second->body()->stringValue().value_or(""), "second body\n>From the middle of a line\n");
    EXPECT_TRUE(exists(repository->cacheFilePath(2)));

    // Deleting the first message moves the cached second one down to number 1.
    ASSERT_TRUE(repository->deleteMessagesAtIndices({0}));
    EXPECT_EQ(repository->numberOfMessages(), 2u);
    // The index now leads to a different message than before the deletion: what was at 1 is at 0,
    // and its cache file has moved with it.
    EXPECT_EQ(subjectOf(repository->messageAtIndex(0)), "two");
    EXPECT_EQ(cacheFiles(repository), (std::vector<std::string>{"00000001"}));
    EXPECT_EQ(server_.messageCount("alice"), 2u);

    // Copied first, because the repository is gone by the time the directory is checked.
    std::string cache = repository->cachingPath();
    repository.reset();
    // The repository clears its files when it is destroyed but leaves the directory itself;
    // is_empty would throw if that were missing.
    EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(RemoteRepositoryTest, MailSourcesAreTheEnabledNonImapHostsInOrder)
{
    struct Case {
        const char* user;
        const char* protocol;
        bool enabled;
        bool isSource;
    };
    // Each row that is no source has one reason: disabled, IMAP4, or a protocol name that is not
    // known. The unknown one is passed over and does not spoil the list for the hosts after it.
    const Case cases[] = {
        {"first", "POP3", true, true},  {"off", "POP3", false, false}, {"imap", "IMAP4", true, false},
        {"odd", "NOSUCH", true, false}, {"last", "POP3", true, true},
    };
    HostList hosts;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        auto host = makeHost(110, c.user);
        host->setProtocol(c.protocol);
        host->setEnabled(c.enabled);
        hosts.push_back(host);
        // Collected in the order of the hosts, so the final comparison checks the sequence of the
        // sources as well as their number.
        if (c.isSource)
            expected.push_back(std::string(c.user) + "@127.0.0.1");
    }
    std::vector<std::string> titles;
    for (const auto& source : RemoteHostMessageRepository::mailSourcesForHosts(hosts))
        titles.push_back(source->title());
    EXPECT_EQ(titles, expected);
}

} // namespace
