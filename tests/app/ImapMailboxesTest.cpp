// IMAP4 end to end: an account in the hosts file, a real Dovecot holding folders, and the
// headless commands over the mailbox tree: "mailboxes", "list" and "show" of a server
// folder, "copy" both ways and "fetch" from the account's INBOX into Active. Dovecot names
// its folders with "." between the parts.
#include "foundation/PDSystem.h"
#include "protocols/HostLoader.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

using testsupport::runCommand;
using testsupport::runPellwin;
using testsupport::shellQuote;

// Builds a bare message with no mbox separator line, which is the form the server is given. A test
// that writes a local mbox file has to put the "From " line in front itself.
std::string message(const std::string& subject, const std::string& body)
{
    return "From: Bob <bob@example.org>\nTo: alice@example.org\nSubject: " + subject +
           "\nDate: Tue, 22 Dec 1998 10:15:03 +0000\n\n" + body;
}

class ImapMailboxesTest : public ::testing::Test {
protected:
    // The starting account speaks IMAP4 and deletes after receipt. A test that needs another
    // password, protocol or deletion rule calls saveHosts again before it runs a command.
    void SetUp() override { saveHosts("alice-secret"); }

    // A local mailbox is a directory named with ".mbox" that holds a file named "mbox", so the
    // directory has to exist before the file is written.
    void writeLocal(const std::string& name, const std::string& contents)
    {
        std::filesystem::create_directories(home.path() + "/Mailboxes/" + name + ".mbox");
        testsupport::writeFile(home.path() + "/Mailboxes/" + name + ".mbox/mbox", contents);
    }

    // Writes a hosts list holding just this one account. The ASSERT inside ends only this helper,
    // not the test that called it, though the test is still marked as failed.
    void saveHosts(const std::string& password, const std::string& protocol = "IMAP4", bool deleteAfterReceipt = true)
    {
        auto host = std::make_shared<HostObject>();
        host->setHost(server.host());
        host->setUsername("alice");
        host->setPassword(password);
        host->setProtocol(protocol);
        host->setDeleteAfterReceipt(deleteAfterReceipt);
        HostLoader loader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
        ASSERT_TRUE(loader.saveHosts({host}));
    }

    // The server's port, and folders listed from the root of its hierarchy.
    testsupport::CommandResult pellwin(const std::string& arguments)
    {
        // One Dovecot port answers for both protocols, so both options get it and the Protocol
        // saved in the hosts file decides which is spoken. The single quotes are for the shell;
        // the program receives the two double quotes.
        std::string port = std::to_string(server.imapPort());
        return runPellwin(arguments + " -IMAP4 " + port + " -IMAP2 " + port + " -IMAP4Home '\"\"'");
    }

    // Count, then "Subject:body" of each message, as Python's mailbox module reads it.
    std::string readLocal(const std::string& name)
    {
        // With create=False a missing file raises an error, and the fallback then prints 0, so a
        // missing mailbox and an empty one both read as "0\n". The bodies bring their own newline,
        // hence end=''. Two messages come out as "2\none:first\ntwo:second\n".
        auto run = runCommand("/usr/bin/python3 -c " +
                              shellQuote("import mailbox, sys\n"
                                         "box = mailbox.mbox(sys.argv[1], create=False)\n"
                                         "print(len(box))\n"
                                         "for m in box: print(m['Subject'] + ':' + m.get_payload(), end='')\n") +
                              " " + shellQuote(home.path() + "/Mailboxes/" + name + ".mbox/mbox") +
                              " 2>/dev/null || echo 0");
        return run.output;
    }

    // Splits at newlines without an empty last element: "a\nb\n" and "a\nb" both give a and b. An
    // empty line in the middle is kept.
    std::vector<std::string> lines(const std::string& text)
    {
        std::vector<std::string> result;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // Without a final newline, end is npos and the length is larger than what remains,
            // which substr cuts to the rest of the text.
            result.push_back(text.substr(start, end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return result;
    }

    // Members are built in this order and destroyed in reverse, so the home is there before the
    // server starts and until it has gone. Both exist by the time SetUp asks the server for its
    // host.
    testsupport::ScratchHome home;
    testsupport::DovecotServer server;
};

TEST_F(ImapMailboxesTest, TheTreeNamesEveryFolderAsTheServerDoes)
{
    server.createFolder("alice", "Archive.2024.Q1");
    server.createFolder("alice", "Archive.2024.Q2");
    // IMAP4 carries a name outside ASCII in modified UTF-7, so this folder shows that the name is
    // decoded for printing and encoded again when list is given it.
    server.createFolder("alice", "Entwürfe");
    server.createFolder("alice", "Work Notes");
    writeLocal("Keep", "");

    auto run = pellwin("mailboxes");
    ASSERT_EQ(run.status, 0) << run.output;
    // Comparing whole lines keeps a longer name from passing for a shorter one, which a search in
    // the raw output would allow.
    auto names = lines(run.output);
    for (const char* expected : {"Keep", "alice@127.0.0.1 - INBOX", "alice@127.0.0.1/Archive/2024/Q1",
                                 "alice@127.0.0.1/Archive/2024/Q2", "alice@127.0.0.1/Entwürfe",
                                 "alice@127.0.0.1/Work Notes"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected << "\n" << run.output;
    }
    // The inbox is named once, beside the account's folder.
    EXPECT_EQ(run.output.find("alice@127.0.0.1/INBOX"), std::string::npos) << run.output;

    // Every name printed is one that list takes.
    for (const auto& name : names) {
        // Names are quoted because some hold spaces. Nothing is delivered in this test, so local
        // and server mailboxes alike must list as holding no messages.
        auto list = pellwin("list " + shellQuote(name));
        EXPECT_EQ(list.status, 0) << name << "\n" << list.output;
        EXPECT_NE(list.output.find("0 messages"), std::string::npos) << name << "\n" << list.output;
    }
}

TEST_F(ImapMailboxesTest, ListAndShowReadAServerFolderWithoutFetchingIt)
{
    server.createFolder("alice", "Work Notes");
    server.deliver("alice", message("first note", "one\n"), "Work Notes");
    // The body has a line starting with "From ", which an mbox reader would take for the start of
    // a new message unless it is quoted with ">".
    server.deliver("alice", message("second note", "two\nFrom the start of a line\n"), "Work Notes");

    auto list = pellwin("list 'alice@127.0.0.1/Work Notes'");
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("first note"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("second note"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("2 messages"), std::string::npos) << list.output;

    auto show = pellwin("show 'alice@127.0.0.1/Work Notes' 2");
    ASSERT_EQ(show.status, 0) << show.output;
    EXPECT_NE(show.output.find("second note"), std::string::npos) << show.output;
    // As a fetch would have stored it.
    EXPECT_NE(show.output.find("two\n>From the start of a line"), std::string::npos) << show.output;

    // Two messages are held, so 3 is the first number past the end. It must fail and give the real
    // count.
    auto beyond = pellwin("show 'alice@127.0.0.1/Work Notes' 3");
    EXPECT_EQ(beyond.status, 1) << beyond.output;
    EXPECT_NE(beyond.output.find("holds 2 messages"), std::string::npos) << beyond.output;

    // The account deletes after receipt, yet reading is not receiving: both messages stay on the
    // server and nothing lands in Active.
    EXPECT_EQ(server.messageCount("alice", "Work Notes"), 2u);
    EXPECT_EQ(readLocal("Active"), "0\n");
}

TEST_F(ImapMailboxesTest, FetchBringsTheInboxIntoActiveAndLeavesTheFolders)
{
    server.createFolder("alice", "Archive");
    // This message lies outside the inbox, so it must be missing from the count of 2 below and
    // still be in its folder afterwards.
    server.deliver("alice", message("kept", "in a folder\n"), "Archive");
    server.deliver("alice", message("one", "first\n"));
    server.deliver("alice", message("two", "second\n"));

    auto run = pellwin("fetch");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 2 messages from 1 source into Active"), std::string::npos) << run.output;
    EXPECT_EQ(readLocal("Active"), "2\none:first\ntwo:second\n");
    EXPECT_EQ(server.messageCount("alice"), 0u);
    EXPECT_EQ(server.messageCount("alice", "Archive"), 1u);
}

TEST_F(ImapMailboxesTest, AnAccountThatKeepsItsMailHandsEachMessageOverOnce)
{
    saveHosts("alice-secret", "IMAP4", false);
    server.deliver("alice", message("one", "first\n"));
    server.deliver("alice", message("two", "second\n"));
    auto run = pellwin("fetch");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 2 messages"), std::string::npos) << run.output;
    // Both messages are still on the server, so the second run can report 0 only if a record of
    // what was handed over outlasts the first run.
    run = pellwin("fetch");
    EXPECT_NE(run.output.find("Fetched 0 messages"), std::string::npos) << run.output;
    EXPECT_EQ(readLocal("Active"), "2\none:first\ntwo:second\n");
    EXPECT_EQ(server.messageCount("alice"), 2u);
}

// IMAP2 has the inbox only: one mailbox, fetched from like a POP account.
TEST_F(ImapMailboxesTest, AnImap2AccountIsItsInbox)
{
    saveHosts("alice-secret", "IMAP2");
    server.createFolder("alice", "Archive");
    server.deliver("alice", message("one", "first\n"));
    auto tree = pellwin("mailboxes");
    ASSERT_EQ(tree.status, 0) << tree.output;
    // The comparison is exact: Archive exists on the server but must not appear, and the account's
    // own name stands for the inbox, with no " - INBOX" after it.
    EXPECT_EQ(tree.output, "alice@127.0.0.1\n");
    auto list = pellwin("list alice@127.0.0.1");
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("1 message"), std::string::npos) << list.output;

    auto run = pellwin("fetch");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(readLocal("Active"), "1\none:first\n");
    EXPECT_EQ(server.messageCount("alice"), 0u) << run.output << server.log();
}

TEST_F(ImapMailboxesTest, CopyGoesToTheServerAndBackAndLeavesTheSource)
{
    server.createFolder("alice", "Work Notes");
    // In the file the message needs its separator line in front and a blank line behind. The
    // upload must strip that separator again.
    writeLocal("Keep", "From bob@example.org Tue Dec 22 10:15:03 1998\n" + message("local", "from here\n") + "\n");
    auto up = pellwin("copy Keep 1 --to 'alice@127.0.0.1/Work Notes'");
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_NE(up.output.find("Copied 1 message from Keep to alice@127.0.0.1/Work Notes"), std::string::npos)
        << up.output;
    auto stored = server.messages("alice", "Work Notes");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].find("Subject: local"), std::string::npos) << stored[0];
    EXPECT_NE(stored[0].find("from here"), std::string::npos) << stored[0];
    // No mbox separator on the server.
    EXPECT_NE(stored[0].rfind("From: ", 0), std::string::npos) << stored[0];

    server.deliver("alice", message("remote", "from the inbox\n"));
    auto down = pellwin("copy 'alice@127.0.0.1 - INBOX' 1 --to Keep");
    ASSERT_EQ(down.status, 0) << down.output;
    // The copied message is appended after the one already in Keep, which the copy up to the
    // server left in place.
    EXPECT_EQ(readLocal("Keep"), "2\nlocal:from here\nremote:from the inbox\n");
    // Unlike fetch, copy leaves the inbox message where it is, even for an account that deletes
    // after receipt.
    EXPECT_EQ(server.messageCount("alice"), 1u);
}

TEST_F(ImapMailboxesTest, FailuresNameTheAccountAndFolderAndChangeNothing)
{
    server.createFolder("alice", "Work Notes");
    server.deliver("alice", message("waiting", "keep me\n"));

    auto missing = pellwin("list 'alice@127.0.0.1/Gone'");
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_NE(missing.output.find("no mailbox \"alice@127.0.0.1/Gone\""), std::string::npos) << missing.output;

    // The source exists here and only the target is missing, so the error has to name the target.
    auto toMissing = pellwin("copy 'alice@127.0.0.1 - INBOX' 1 --to 'alice@127.0.0.1/Gone'");
    EXPECT_EQ(toMissing.status, 1) << toMissing.output;
    EXPECT_NE(toMissing.output.find("alice@127.0.0.1/Gone"), std::string::npos) << toMissing.output;

    // From here on the login fails. The message delivered above stays in the inbox to show that no
    // failing command removes it.
    saveHosts("wrong-secret");
    auto list = pellwin("list 'alice@127.0.0.1 - INBOX'");
    EXPECT_EQ(list.status, 1) << list.output;
    EXPECT_NE(list.output.find("pellwin: list: alice@127.0.0.1 - INBOX: "), std::string::npos) << list.output;
    // The error text must not give away the password that was tried.
    EXPECT_EQ(list.output.find("wrong-secret"), std::string::npos) << list.output;

    auto tree = pellwin("mailboxes");
    EXPECT_EQ(tree.status, 1) << tree.output;
    // The inbox line is printed even though the login fails; the error for the account's folders
    // comes in addition, with exit status 1.
    EXPECT_NE(tree.output.find("alice@127.0.0.1 - INBOX\n"), std::string::npos) << tree.output;
    EXPECT_NE(tree.output.find("pellwin: mailboxes: alice@127.0.0.1: "), std::string::npos) << tree.output;

    auto fetch = pellwin("fetch");
    EXPECT_EQ(fetch.status, 1) << fetch.output;
    EXPECT_NE(fetch.output.find("alice@127.0.0.1"), std::string::npos) << fetch.output;
    EXPECT_EQ(server.messageCount("alice"), 1u);
    EXPECT_EQ(readLocal("Active"), "0\n");
}

} // namespace
