/*
 * Checks where attachments are stored and when they are removed again. A registry maps a part's
 * identifier and file name to a path inside its own directory, and the tests write the files
 * themselves to see how later requests behave. Further tests cover cleaning up, both on the
 * termination notification and for stores that belong to a single run, where a held lock file
 * marks a run as live. The last ones check that the directory is closed to other users and that
 * the shared registry is created on demand. Everything but the shared registry works below a
 * scratch home made for the test.
 */
#include "foundation/PDException.h"
#include "foundation/PDNotification.h"
#include "model/AttachmentRegistry.h"
#include "model/Header.h"
#include "model/Message.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class AttachmentStore : public ::testing::Test {
protected:
    AttachmentStore() : registry(home.path() + "/attachments") {}

    // The header text must end with a newline; the one added here then forms the empty line that
    // separates header and body.
    static MessagePtr messageWith(const std::string& headerText)
    {
        return Message::messageWithString(headerText + "\nbody\n");
    }

    // Has to stay declared before registry, because members are initialised in this order and the
    // registry's path is built from home.
    testsupport::ScratchHome home;
    AttachmentRegistry registry;
};

TEST_F(AttachmentStore, ShowingAMessageAgainGivesTheSamePathsAndOtherMessagesGetTheirOwn)
{
    auto first = messageWith("Message-ID: <one@x>\n");
    auto second = messageWith("Message-ID: <two@x>\n");
    // The path depends on the message as well as on the name. The same message gets its path back,
    // while another message asking for "report.pdf" gets "report-1.pdf".
    std::string path = registry.attachmentPathForMessage(*first, "report.pdf");
    EXPECT_EQ(path, home.path() + "/attachments/report.pdf");
    testsupport::writeFile(path, "first");

    EXPECT_EQ(registry.attachmentPathForMessage(*first, "report.pdf"), path);
    std::string other = registry.attachmentPathForMessage(*second, "report.pdf");
    EXPECT_EQ(other, home.path() + "/attachments/report-1.pdf");

    // A Content-ID names the part before the Message-ID does.
    auto part = messageWith("Message-ID: <one@x>\nContent-ID: <part@x>\n");
    std::string key;
    // The part shares its Message-ID with the first message, so getting a different path shows
    // that the Content-ID was used as the key.
    EXPECT_NE(registry.attachmentPathForMessage(*part, "report.pdf", &key), path);
    EXPECT_EQ(key, "<part@x>");
}

TEST_F(AttachmentStore, NamesNeverLeadOutOfTheDirectory)
{
    // Both slash and backslash separate directories, trailing slashes are ignored and control
    // characters are dropped, so "a/b/" gives "b" and a bell character disappears. Names with
    // nothing usable left get a made-up one.
    struct Case {
        const char* name;
        const char* expected; // file name in the directory; "" for a made-up one
    } cases[] = {
        {"../../etc/passwd", "passwd"},
        {"/tmp/evil.sh", "evil.sh"},
        {"dir\\win.txt", "win.txt"},
        {"..", ""},
        {".", ""},
        {"", ""},
        {"a/b/", "b"},
        {"bell\a.txt", "bell.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The identifier is the same for all cases, so the name alone must lead to a different
        // path.
        std::string path = registry.attachmentPathForMessageID("<k@x>", c.name);
        fs::path p(path);
        // Checked for each case, also where the file name itself is made up.
        EXPECT_EQ(p.parent_path().string(), home.path() + "/attachments");
        if (*c.expected)
            EXPECT_EQ(p.filename().string(), c.expected);
        else
            EXPECT_TRUE(p.filename().string() != ".." && p.filename().string() != "." && !p.filename().empty());
    }
}

TEST_F(AttachmentStore, APartWithoutIdentifiersIsGivenAMessageIDAndFoundAgainThroughIt)
{
    auto message = messageWith("Subject: none\n");
    std::string key;
    // This call changes the message: having found no identifier, it adds a Message-ID to the
    // header. The later call then finds the same key and path.
    std::string path = registry.attachmentPathForMessage(*message, "a.txt", &key);
    ASSERT_TRUE(message->header()->messageID());
    // The header value ends with a newline that the key does not have.
    EXPECT_EQ(*message->header()->messageID(), key + "\n");
    testsupport::writeFile(path, "x");
    EXPECT_EQ(registry.attachmentPathForMessage(*message, "a.txt"), path);
}

TEST_F(AttachmentStore, UniqueNamesAreFreeAndTheDirectoryIsEmptiedAtTheEnd)
{
    std::string first = registry.uniqueFileNameAtAttachmentPath();
    // The result is a bare file name, so the directory has to be put in front. Creating the file
    // makes the name taken, and the next call must avoid it.
    testsupport::writeFile(registry.attachmentPath() + "/" + first, "x");
    std::string second = registry.uniqueFileNameAtAttachmentPath();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find('/'), std::string::npos);

    // A folder with content makes sure that the clean-up also removes nested entries.
    fs::create_directory(registry.attachmentPath() + "/folder");
    testsupport::writeFile(registry.attachmentPath() + "/folder/inner", "y");
    // A link is removed, never what it points to.
    testsupport::writeFile(home.path() + "/keep", "keep");
    fs::create_symlink(home.path() + "/keep", registry.attachmentPath() + "/link");

    // Posting the notification stands in for the program's exit. The directory itself must
    // survive, since is_empty throws for a path that does not exist.
    PDNotificationCenter::defaultCenter().postNotificationName("PDProcessWillTerminate");
    EXPECT_TRUE(fs::is_empty(registry.attachmentPath()));
    EXPECT_EQ(testsupport::readFile(home.path() + "/keep"), "keep");
}

// Each run has a store of its own; what runs that have ended left is removed when the
// next starts, a live run's store is left alone, and a run's own goes with endRun().
TEST_F(AttachmentStore, StoresOfEndedRunsAreRemovedAtStartAndARunsOwnAtItsEnd)
{
    // The lock file of run-1 exists but nobody holds a lock on it, and that marks the run as
    // ended. A file lying directly in the parent belongs to no run and is to be removed too.
    const std::string parent = home.path() + "/runs";
    fs::create_directories(parent + "/run-1");
    testsupport::writeFile(parent + "/run-1.lock", "");
    testsupport::writeFile(parent + "/run-1/report.pdf", "old");
    testsupport::writeFile(parent + "/report.pdf", "left by an older layout");
    // A live run: its lock is held.
    fs::create_directories(parent + "/run-2");
    testsupport::writeFile(parent + "/run-2.lock", "");
    testsupport::writeFile(parent + "/run-2/open.pdf", "in use");
    // A flock lock belongs to the open file, not to the process. It therefore also blocks a second
    // open of the lock file from within this test, just as another running program would.
    int held = ::open((parent + "/run-2.lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    // The clean-up happens during this call, so the lock on run-2 has to be held until it returns.
    auto run = AttachmentRegistry::registryForThisRun(parent);
    EXPECT_FALSE(fs::exists(parent + "/run-1"));
    EXPECT_FALSE(fs::exists(parent + "/run-1.lock"));
    EXPECT_FALSE(fs::exists(parent + "/report.pdf"));
    EXPECT_EQ(testsupport::readFile(parent + "/run-2/open.pdf"), "in use");
    ::close(held);

    // A name an ended run used is free again: no "report-1.pdf".
    std::string path = run->attachmentPathForMessageID("<m@x>", "report.pdf");
    EXPECT_EQ(fs::path(path).filename(), "report.pdf");
    EXPECT_EQ(fs::path(path).parent_path(), run->attachmentPath());
    testsupport::writeFile(path, "new");

    // The path is saved first so that it can still be checked once the run has ended.
    std::string own = run->attachmentPath();
    run->endRun();
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(own + ".lock"));
    // The lock on run-2 was released above, yet its files must stay: ending a run removes that
    // run's own store and does not look at others.
    EXPECT_TRUE(fs::exists(parent + "/run-2/open.pdf"));
}

TEST_F(AttachmentStore, AnUnusableDirectoryIsRefused)
{
    testsupport::writeFile(home.path() + "/plain", "not a directory");
    // A regular file stands where the directory should be, so construction itself must fail and
    // name the path.
    try {
        AttachmentRegistry broken(home.path() + "/plain");
        FAIL() << "no exception";
    } catch (const PDException& exception) {
        EXPECT_EQ(exception.name(), NSInternalInconsistencyException);
        EXPECT_EQ(exception.reason(), "Unable to create attachment path: " + home.path() + "/plain");
    }
}

TEST_F(AttachmentStore, TheDirectoryIsPrivateAlsoWhenItsParentsAreMade)
{
    // The cases are a directory with an existing parent, one whose parents must be created first,
    // and a path ending in a slash. Group and others must have no permission at all on the final
    // directory.
    for (const char* relative : {"/private", "/new/parents/private", "/trailing/slash/"}) {
        const std::string path = home.path() + relative;
        AttachmentRegistry made(path);
        EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none)
            << relative;
    }
}

TEST_F(AttachmentStore, TheSharedRegistryLivesInThePrivateTemporaryDirectory)
{
    // Clears any registry set earlier, so that the next call has to create one.
    AttachmentRegistry::setDefaultRegistry(nullptr);
    auto shared = AttachmentRegistry::defaultRegistry();
    // A second call returns the same object instead of opening another store.
    EXPECT_EQ(shared, AttachmentRegistry::defaultRegistry());
    // This run's own store inside "attachments".
    EXPECT_EQ(fs::path(shared->attachmentPath()).parent_path().filename(), "attachments");
    // The process id in the name keeps programs running at the same time apart.
    EXPECT_EQ(fs::path(shared->attachmentPath()).filename(), "run-" + std::to_string(::getpid()));
    EXPECT_EQ(fs::status(shared->attachmentPath()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    // Drops the shared registry again so that later tests do not inherit it.
    AttachmentRegistry::setDefaultRegistry(nullptr);
}

} // namespace
