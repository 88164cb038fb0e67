/*
 * Exercises PDLockFile, which guards a file by creating a neighbour with ".lock" added that names
 * the holder's host, user and process. The tests work in a scratch home and look at both sides,
 * what the object reports and what lies on disk, often after writing a lock file by hand.
 * lockWithPath() hands out one shared object per path for as long as someone owns it, so asking
 * twice for a path reaches the same lock. Later tests bring in dead processes, another program and
 * several threads as rivals.
 */
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::writeFile;

bool haveDotlockfile()
{
    // Static, so the shell is asked only once in a run of the test program.
    static const bool have = run({"sh", "-c", "command -v dotlockfile >/dev/null"}) == 0;
    return have;
}

class LockFileTest : public ::testing::Test {
protected:
    std::string mailbox(const std::string& name) const { return home.path() + "/" + name; }
    // Few, short attempts, so a lock that cannot be had fails quickly.
    std::shared_ptr<PDLockFile> quickLock(const std::string& name) const
    {
        return PDLockFile::lockWithPath(mailbox(name), 1000, 3);
    }

    testsupport::ScratchHome home;
};

TEST_F(LockFileTest, LockingTwiceKeepsOneLockFileNamingThisProcess)
{
    auto lock = quickLock("inbox");
    const std::string path = mailbox("inbox") + ".lock";
    EXPECT_EQ(lock->lockFilePath(), path);
    EXPECT_EQ(lock->file(), mailbox("inbox"));

    ASSERT_TRUE(lock->lock());
    // A second lock() by the holder succeeds but is not counted: one unlock() removes the file,
    // and the next has nothing to give up and returns false.
    ASSERT_TRUE(lock->lock());
    EXPECT_TRUE(lock->hasLock());
    EXPECT_EQ(readFile(path), PDSystem::hostName() + "," + PDSystem::fullName() + "," +
                                  std::to_string(::getpid()));
    EXPECT_EQ(lock->lockingHost(), PDSystem::hostName());
    EXPECT_EQ(lock->lockingUser(), PDSystem::fullName());
    EXPECT_EQ(lock->lockingProcess(), ::getpid());

    EXPECT_TRUE(lock->unlock());
    EXPECT_FALSE(PDSystem::fileExists(path));
    EXPECT_FALSE(lock->hasLock());
    EXPECT_FALSE(lock->unlock());
}

TEST_F(LockFileTest, UnlockWithoutLockingLeavesAnotherHoldersFile)
{
    auto lock = quickLock("inbox");
    writeFile(lock->lockFilePath(), "elsewhere,Someone,1");
    // This object never took the lock, so it must not remove a file that marks someone else's.
    EXPECT_FALSE(lock->unlock());
    EXPECT_EQ(readFile(lock->lockFilePath()), "elsewhere,Someone,1");
}

TEST_F(LockFileTest, NoPathGuardsNothing)
{
    auto lock = PDLockFile::lockWithPath("");
    EXPECT_EQ(lock->lockFilePath(), "");
    // With nothing to guard, both calls report success although hasLock() stays false, so a caller
    // without a path needs no special case.
    EXPECT_TRUE(lock->lock());
    EXPECT_TRUE(lock->unlock());
    EXPECT_FALSE(lock->hasLock());
    EXPECT_NE(lock, PDLockFile::lockWithPath("")); // path-less objects are not shared
}

TEST_F(LockFileTest, ReadsTheHolderFromTheLockFile)
{
    struct Row {
        const char* contents;
        const char* host;
        const char* user;
        long process;
    };
    // Exactly three fields separated by commas count. An empty user is kept as it is, while two or
    // four fields give "?" and -1 throughout, the same as a missing file below.
    const Row rows[] = {
        {"mailhost,Jane Doe,4321", "mailhost", "Jane Doe", 4321},
        {"mailhost,,17", "mailhost", "", 17},
        {"mailhost,Jane Doe", "?", "?", -1},
        {"a,b,c,d", "?", "?", -1},
        {"", "?", "?", -1},
    };
    auto lock = quickLock("inbox");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.contents);
        writeFile(lock->lockFilePath(), row.contents);
        EXPECT_EQ(lock->lockingHost(), row.host);
        EXPECT_EQ(lock->lockingUser(), row.user);
        EXPECT_EQ(lock->lockingProcess(), row.process);
    }
    ::unlink(lock->lockFilePath().c_str());
    EXPECT_EQ(lock->lockingHost(), "?");
    EXPECT_EQ(lock->lockingProcess(), -1);
}

TEST_F(LockFileTest, OneLiveObjectPerPathHeldWeakly)
{
    // The registry is shared by the whole process, so counts are compared with this starting
    // value.
    const std::size_t before = PDLockFile::registeredLockCount();
    auto first = quickLock("inbox");
    EXPECT_EQ(PDLockFile::lockWithPath(mailbox("./inbox")), first);
    // The temporary "outbox" object dies with this statement, which is why the count below is up
    // by one and not by two.
    EXPECT_NE(quickLock("outbox"), first);
    EXPECT_EQ(PDLockFile::registeredLockCount(), before + 1);

    ASSERT_TRUE(first->lock());
    const std::string path = first->lockFilePath();
    first.reset(); // the last owner goes away: its lock is given up
    EXPECT_FALSE(PDSystem::fileExists(path));
    EXPECT_EQ(PDLockFile::registeredLockCount(), before);
}

TEST_F(LockFileTest, ReleaseAllLocksGivesUpEveryHeldLock)
{
    auto a = quickLock("a");
    auto b = quickLock("b");
    auto idle = quickLock("c");
    ASSERT_TRUE(a->lock());
    ASSERT_TRUE(b->lock());
    PDLockFile::releaseAllLocks();
    PDLockFile::releaseAllLocks(); // a second call finds nothing to do
    for (const auto& lock : {a, b, idle}) {
        EXPECT_FALSE(lock->hasLock());
        EXPECT_FALSE(PDSystem::fileExists(lock->lockFilePath()));
    }
}

TEST_F(LockFileTest, ChangingThePathGivesUpTheLock)
{
    auto lock = quickLock("moving");
    ASSERT_TRUE(lock->lock());
    const std::string old = lock->lockFilePath();
    // The lock on the old path is given up and none is taken for the new one; that needs another
    // lock().
    lock->setFile(mailbox("elsewhere"));
    EXPECT_FALSE(lock->hasLock());
    EXPECT_FALSE(PDSystem::fileExists(old));
    EXPECT_EQ(lock->lockFilePath(), mailbox("elsewhere") + ".lock");
    lock->setLockFilePath(mailbox("custom.lk"));
    EXPECT_EQ(lock->file(), mailbox("custom.lk"));
}

TEST_F(LockFileTest, StaleLockOfADeadProcessIsOnlyOvercomeByForce)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit() so that it runs no exit handlers and flushes no buffers copied
    // from the test program. Once it has been waited for, its process id belongs to a process that
    // is gone.
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);

    auto lock = quickLock("spool");
    // The file names another host, so its process id says nothing about processes here, and only
    // force may take the lock.
    const std::string stale = "deadhost,Old Holder," + std::to_string(child);
    writeFile(lock->lockFilePath(), stale);

    EXPECT_FALSE(lock->lock());
    EXPECT_FALSE(lock->hasLock());
    EXPECT_EQ(readFile(lock->lockFilePath()), stale);
    EXPECT_EQ(lock->lockingProcess(), child);

    ASSERT_TRUE(lock->lockWithForce(true));
    EXPECT_TRUE(lock->hasLock());
    EXPECT_EQ(lock->lockingProcess(), ::getpid());
    EXPECT_TRUE(lock->unlock());
}

// A lock of a process of this host that has gone is broken at once, in our form and in
// liblockfile's; a live holder's, or another host's, is not.
TEST_F(LockFileTest, ALockWhoseHolderOnThisHostIsGoneIsBrokenAtOnce)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string dead = std::to_string(child);
    // The parent is a running process other than the one that tries to take the lock.
    const std::string live = std::to_string(::getppid());
    const std::string here = PDSystem::hostName();
    // Two forms are understood: ours with three fields, and a bare process id. The lock is broken
    // if the process is gone and the host, where given, is this one; 0 and unreadable text prove
    // nothing. An empty file is broken when 60 seconds old but left alone when fresh, since its
    // maker may be about to fill it.
    struct Row {
        std::string contents;
        bool broken;
        int age = 0; // seconds since the lock file was last written
    } rows[] = {
        {here + ",Old Holder," + dead, true},
        {dead + "\n", true},
        {here + ",Someone," + live, false},
        {live + "\n", false},
        {"elsewhere,Old Holder," + dead, false},
        {"0\n", false},
        {"garbage", false},
        // Its maker was killed between creating and filling it.
        {"", true, 60},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.contents + " aged " + std::to_string(row.age));
        // One attempt: only a lock broken at once can be had.
        auto lock = PDLockFile::lockWithPath(mailbox("spool"), 0, 1);
        writeFile(lock->lockFilePath(), row.contents);
        if (row.age) {
            // Backdated after the write, which itself sets the time to now.
            const timespec times[2] = {{::time(nullptr) - row.age, 0}, {::time(nullptr) - row.age, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, lock->lockFilePath().c_str(), times, 0), 0);
        }
        EXPECT_EQ(lock->lock(), row.broken);
        if (row.broken) {
            EXPECT_EQ(lock->lockingProcess(), ::getpid());
            EXPECT_TRUE(lock->unlock());
        } else {
            EXPECT_EQ(readFile(lock->lockFilePath()), row.contents);
            ::unlink(lock->lockFilePath().c_str());
        }
    }
}

TEST_F(LockFileTest, UncreatableLockFileIsNeverReportedAsHeld)
{
    auto lock = PDLockFile::lockWithPath(mailbox("missing-dir/inbox"), 1000, 3);
    EXPECT_FALSE(lock->lock());
    // Force overrides a holder, but it cannot create a file in a directory that does not exist.
    EXPECT_FALSE(lock->lockWithForce(true));
    EXPECT_FALSE(lock->hasLock());
}

TEST_F(LockFileTest, AnotherProgramsDotLockIsHonouredBothWays)
{
    if (!haveDotlockfile())
        GTEST_SKIP() << "dotlockfile (liblockfile-bin) is not installed";
    auto lock = quickLock("shared");
    const std::string path = lock->lockFilePath();

    // "-r 0" rules out retries, so a lock that cannot be had shows at once as a non-zero exit
    // status.
    ASSERT_EQ(run({"dotlockfile", "-q", "-l", "-p", "-r", "0", path}), 0);
    EXPECT_FALSE(lock->lock());
    EXPECT_TRUE(PDSystem::fileExists(path));
    ASSERT_EQ(run({"dotlockfile", "-q", "-u", path}), 0);
    ASSERT_TRUE(lock->lock());

    EXPECT_NE(run({"dotlockfile", "-q", "-l", "-r", "0", path}), 0);
    ASSERT_TRUE(lock->unlock());
    EXPECT_EQ(run({"dotlockfile", "-q", "-l", "-r", "0", path}), 0);
    EXPECT_EQ(run({"dotlockfile", "-q", "-u", path}), 0);
}

TEST_F(LockFileTest, AnotherThreadWaitsForTheHolder)
{
    auto lock = quickLock("threads");
    ASSERT_TRUE(lock->lock());
    // Starts as true, so the false checked below must have come from the thread.
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = lock->lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    EXPECT_TRUE(lock->unlock());
    std::thread([&] { otherGotIt = lock->lock(); }).join();
    EXPECT_TRUE(otherGotIt);
    // The thread that took the lock has ended, yet the main thread can release it: unlock() is not
    // tied to the thread that called lock().
    EXPECT_TRUE(lock->unlock());
}

TEST_F(LockFileTest, ContendingThreadsNeverHoldTogether)
{
    const std::string guarded = mailbox("contended");
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> failures{0};
    auto worker = [&](bool ownObjectPath) {
        for (int i = 0; i < 50; ++i) {
            // The same lock file reached through the registry, by equal or differently
            // written paths.
            auto lock = PDLockFile::lockWithPath(ownObjectPath ? guarded : home.path() + "/./contended",
                                                 200, 100000);
            if (!lock->lock()) {
                ++failures;
                continue;
            }
            // fetch_add() returns the count before adding, so anything but 0 means that another
            // thread is between lock() and unlock().
            if (inside.fetch_add(1) != 0)
                overlap = true;
            // Lets the other threads run while the lock is held, so that a lock that fails to
            // exclude them is likely to show as an overlap.
            std::this_thread::yield();
            inside.fetch_sub(1);
            if (!lock->unlock())
                ++failures;
        }
    };
    std::thread a(worker, true), b(worker, false), c(worker, true);
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(PDSystem::fileExists(guarded + ".lock"));
}

TEST_F(LockFileTest, TimingComesFromTheUserDefaults)
{
    auto& defaults = PDUserDefaults::standardUserDefaults();
    auto fresh = PDLockFile::lockWithPath(mailbox("defaults"));
    EXPECT_EQ(fresh->timeout(), 1000000u);
    EXPECT_EQ(fresh->retryAttempts(), 60u);

    defaults.setInteger(2500, PDDefaults::LockFileTimeout);
    defaults.setInteger(4, PDDefaults::LockFileRetries);
    auto configured = PDLockFile::lockWithPath(mailbox("configured"));
    // Removed before the checks: the object keeps the timing it read when it was made, and later
    // tests find the built-in values again.
    defaults.removeObjectForKey(PDDefaults::LockFileTimeout);
    defaults.removeObjectForKey(PDDefaults::LockFileRetries);
    EXPECT_EQ(configured->timeout(), 2500u);
    EXPECT_EQ(configured->retryAttempts(), 4u);
}

} // namespace
