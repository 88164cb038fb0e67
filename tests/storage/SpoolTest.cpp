#include "support/LogCapture.h"
#include "foundation/PDGauge.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "storage/BerkleySpoolMessageRepository.h"
#include "storage/CachedBerkleyMessageRepository.h"
#include "storage/SpoolLock.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <map>
#include <thread>
#include <fcntl.h>
#include <functional>
#include <set>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::writeFile;

bool have(const std::string& tool)
{
    return run({"sh", "-c", "command -v " + tool + " >/dev/null"}) == 0;
}

std::string message(int n)
{
    return "From sender@example.org Mon Jan  1 00:00:00 2024\nSubject: message " +
           std::to_string(n) + "\nMessage-ID: <" + std::to_string(n) +
           "@example.org>\n\nbody " + std::to_string(n) + "\n\n";
}

bool setLock(int fd, short type, int command)
{
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    return ::fcntl(fd, command, &region) == 0;
}

bool writeText(int fd, const std::string& text)
{
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Another process, as a delivery program is: forked, told when to go on through a pipe,
// telling back through another. Its body uses system calls only and gives the exit code.
class Child {
public:
    using Body = std::function<int(Child&)>;

    explicit Child(Body body)
    {
        int down[2];
        int up[2];
        if (::pipe(down) != 0 || ::pipe(up) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(down[1]);
            ::close(up[0]);
            in_ = down[0];
            out_ = up[1];
            int code = 99;
            try {
                code = body(*this);
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(down[0]);
        ::close(up[1]);
        out_ = down[1];
        in_ = up[0];
    }
    ~Child()
    {
        if (pid_ > 0 && !waited_) {
            ::close(out_);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(in_);
    }

    // Either side: tell the other to go on, or wait until it does.
    void tell() { (void)!::write(out_, "x", 1); }
    bool hear()
    {
        char c;
        return ::read(in_, &c, 1) == 1;
    }
    int wait()
    {
        int status = 0;
        waited_ = true;
        ::close(out_);
        if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    bool waited_ = false;
};

// Whether another process could take the fcntl lock on path now: 0 yes, 1 no.
int otherProcessCanLock(const std::string& path)
{
    Child probe([&](Child&) {
        int fd = ::open(path.c_str(), O_RDWR);
        return fd >= 0 && setLock(fd, F_WRLCK, F_SETLK) ? 0 : 1;
    });
    return probe.wait();
}

class SpoolTest : public ::testing::Test {
protected:
    std::string file(const std::string& name) const { return home.path() + "/" + name; }
    std::string spool() const { return file("jane"); }
    std::string holding() const { return file("jane.pellwin"); }
    bool exists(const std::string& path) const
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }

    testsupport::ScratchHome home;
};

// --- Locking ---------------------------------------------------------------------------

TEST_F(SpoolTest, LockHoldsFcntlAndDotLockAndUnlockGivesUpBoth)
{
    writeFile(spool(), message(1));
    SpoolLock lock(spool(), 1000, 3);
    ASSERT_EQ(lock.lock(), SpoolLock::Status::Locked);
    EXPECT_TRUE(lock.hasDotLock());
    EXPECT_TRUE(exists(spool() + ".lock"));
    EXPECT_EQ(otherProcessCanLock(spool()), 1);

    lock.unlock();
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(exists(spool() + ".lock"));
    EXPECT_EQ(otherProcessCanLock(spool()), 0);
}

TEST_F(SpoolTest, MissingSpoolIsReportedWithoutLeavingALockFile)
{
    SpoolLock lock(spool(), 1000, 3);
    EXPECT_EQ(lock.lock(), SpoolLock::Status::Missing);
    EXPECT_FALSE(exists(spool() + ".lock"));
}

TEST_F(SpoolTest, HolderOutsideKeepsUsOutThroughEveryAttempt)
{
    if (!have("dotlockfile"))
        GTEST_SKIP() << "dotlockfile (liblockfile-bin) not installed";
    struct Case {
        const char* name;
        bool byDotLock; // else by an fcntl lock in another process
    };
    for (const Case& c : {Case{"dotlockfile", true}, Case{"fcntl", false}}) {
        SCOPED_TRACE(c.name);
        writeFile(spool(), message(1));
        std::unique_ptr<Child> holder;
        if (c.byDotLock) {
            ASSERT_EQ(run({"dotlockfile", "-l", "-p", "-r", "0", spool() + ".lock"}), 0);
        } else {
            const std::string path = spool();
            holder = std::make_unique<Child>([path](Child& self) {
                int fd = ::open(path.c_str(), O_RDWR);
                if (fd < 0 || !setLock(fd, F_WRLCK, F_SETLK))
                    return 1;
                self.tell();
                self.hear(); // until the parent closes its end
                return 0;
            });
            ASSERT_TRUE(holder->hear());
        }

        SpoolLock lock(spool(), 1000, 4);
        EXPECT_EQ(lock.lock(), SpoolLock::Status::Busy);
        EXPECT_FALSE(lock.isLocked());
        EXPECT_EQ(lock.error(), "Unable to lock " + spool() + " within 4 attempts");

        auto taken = Spool::takeSpool(lock, holding());
        EXPECT_EQ(taken.status, Spool::TakeStatus::Busy);
        EXPECT_EQ(readFile(spool()), message(1));
        EXPECT_FALSE(exists(holding()));

        if (c.byDotLock) {
            EXPECT_TRUE(exists(spool() + ".lock")); // the holder's, left alone
            EXPECT_EQ(run({"dotlockfile", "-u", spool() + ".lock"}), 0);
        } else {
            EXPECT_FALSE(exists(spool() + ".lock")); // ours was given up on each failure
            EXPECT_EQ(holder->wait(), 0);
        }
    }
}

// A delivery program that holds the dot-lock and then waits for the fcntl lock (as
// procmail does) must get it while we retry: we never keep one lock while the other is busy.
TEST_F(SpoolTest, WaitingForTheDotLockLetsAWriterWithItFinish)
{
    writeFile(spool(), message(1));
    const std::string path = spool();
    Child writer([path](Child& self) {
        const std::string dot = path + ".lock";
        int lockFd = ::open(dot.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (lockFd < 0)
            return 2;
        ::close(lockFd);
        self.tell();
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        for (int tries = 0; tries < 100000; ++tries) {
            if (setLock(fd, F_WRLCK, F_SETLK)) {
                bool wrote = writeText(fd, message(2));
                ::unlink(dot.c_str());
                setLock(fd, F_UNLCK, F_SETLK);
                return wrote ? 0 : 3;
            }
            ::usleep(100);
        }
        ::unlink(dot.c_str());
        return 1;
    });
    ASSERT_TRUE(writer.hear());

    SpoolLock lock(spool(), 1000, 100000);
    ASSERT_EQ(lock.lock(), SpoolLock::Status::Locked);
    EXPECT_TRUE(lock.hasDotLock());
    lock.unlock();
    EXPECT_EQ(writer.wait(), 0);
    EXPECT_EQ(readFile(spool()), message(1) + message(2));
}

// --- Taking the spool -------------------------------------------------------------------

TEST_F(SpoolTest, TakingAppendsTheSpoolToTheHoldingFileAndEmptiesTheSpool)
{
    struct Case {
        const char* name;
        std::string held;     // holding file before; empty: none
        std::string spooled;
        std::string expected; // holding file after; empty: none
    };
    const std::vector<Case> cases = {
        {"fresh", "", message(1) + message(2), message(1) + message(2)},
        {"left from an earlier run", message(1), message(2), message(1) + "\n" + message(2)},
        {"empty spool", "", "", ""},
        {"empty spool, earlier run", message(1), "", message(1)},
        {"garbage", "", "no separator here\n", "no separator here\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(holding().c_str());
        if (!c.held.empty())
            writeFile(holding(), c.held);
        writeFile(spool(), c.spooled);

        SpoolLock lock(spool(), 1000, 3);
        auto taken = Spool::takeSpool(lock, holding());
        EXPECT_EQ(taken.status, Spool::TakeStatus::Taken) << taken.error;
        EXPECT_EQ(taken.bytesTaken, c.spooled.size());
        EXPECT_FALSE(lock.isLocked());
        EXPECT_FALSE(exists(spool() + ".lock"));
        EXPECT_TRUE(exists(spool()));
        EXPECT_EQ(readFile(spool()), "");
        if (c.expected.empty()) {
            EXPECT_FALSE(exists(holding()));
        } else {
            EXPECT_EQ(readFile(holding()), c.expected);
        }
    }
}

TEST_F(SpoolTest, NewHoldingFileIsPrivate)
{
    ::umask(022);
    writeFile(spool(), message(1));
    SpoolLock lock(spool(), 1000, 3);
    ASSERT_EQ(Spool::takeSpool(lock, holding()).status, Spool::TakeStatus::Taken);
    struct stat st {};
    ASSERT_EQ(::stat(holding().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SpoolTest, MissingSpoolTakesNothing)
{
    writeFile(holding(), message(1));
    SpoolLock lock(spool(), 1000, 3);
    EXPECT_EQ(Spool::takeSpool(lock, holding()).status, Spool::TakeStatus::Missing);
    EXPECT_EQ(readFile(holding()), message(1));
    EXPECT_FALSE(exists(spool()));
}

TEST_F(SpoolTest, HoldingFileThatIsALinkIsRefusedAndTheSpoolKept)
{
    writeFile(spool(), message(1));
    writeFile(file("victim"), "precious\n");
    ASSERT_EQ(::symlink(file("victim").c_str(), holding().c_str()), 0);

    SpoolLock lock(spool(), 1000, 3);
    auto taken = Spool::takeSpool(lock, holding());
    EXPECT_EQ(taken.status, Spool::TakeStatus::Failed);
    EXPECT_NE(taken.error.find(holding()), std::string::npos) << taken.error;
    EXPECT_EQ(readFile(spool()), message(1));
    EXPECT_EQ(readFile(file("victim")), "precious\n");
    EXPECT_FALSE(exists(spool() + ".lock"));
}

// A writer that opened the spool before we took it appends after we emptied it: its
// message stays in the spool, not lost in the holding file, and the next take has it.
TEST_F(SpoolTest, WriterThatOpenedTheSpoolEarlierKeepsItsMessageInTheSpool)
{
    writeFile(spool(), message(1));
    const std::string path = spool();
    Child writer([path](Child& self) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        if (fd < 0)
            return 1;
        self.tell();
        if (!self.hear())
            return 2;
        if (!setLock(fd, F_WRLCK, F_SETLKW))
            return 3;
        bool wrote = writeText(fd, message(2));
        setLock(fd, F_UNLCK, F_SETLK);
        return wrote ? 0 : 4;
    });
    ASSERT_TRUE(writer.hear());

    SpoolLock lock(spool(), 1000, 3);
    ASSERT_EQ(Spool::takeSpool(lock, holding()).status, Spool::TakeStatus::Taken);
    writer.tell();
    ASSERT_EQ(writer.wait(), 0);

    EXPECT_EQ(readFile(holding()), message(1));
    EXPECT_EQ(readFile(spool()), message(2));

    ASSERT_EQ(Spool::takeSpool(lock, holding()).status, Spool::TakeStatus::Taken);
    EXPECT_EQ(readFile(holding()), message(1) + "\n" + message(2));
    EXPECT_EQ(readFile(spool()), "");
}

// --- Where the holding file lives --------------------------------------------------------

TEST_F(SpoolTest, HoldingFileBesideTheSpoolOrInThePrivateTemporaryDirectory)
{
    EXPECT_EQ(Spool::holdingPathForSpool(spool()), spool() + ".pellwin");

    const std::string tempHeld =
        PDSystem::temporaryDirectory() + "/" + "%2F" +
        [&] {
            std::string escaped;
            for (char ch : PDSystem::standardizePath(spool()).substr(1))
                escaped += ch == '/' ? std::string("%2F") : ch == '%' ? std::string("%25")
                                                                     : std::string(1, ch);
            return escaped;
        }() +
        ".pellwin";
    // One left in the temporary directory by a run without a writable spool directory.
    writeFile(tempHeld, message(1));
    EXPECT_EQ(Spool::holdingPathForSpool(spool()), tempHeld);
    // One beside the spool comes first.
    writeFile(holding(), message(2));
    EXPECT_EQ(Spool::holdingPathForSpool(spool()), holding());
}

// As on a system whose mail spool only group mail may write to: no dot-lock can be made,
// so the fcntl lock is taken alone, a warning is logged once, and the holding file goes to
// the per-user temporary directory. Run as an unprivileged user in a child process.
TEST_F(SpoolTest, UnwritableSpoolDirectoryFallsBackToFcntlAndThePrivateTemporaryDirectory)
{
    const uid_t nobody = 65534;
    const bool root = ::geteuid() == 0;
    const std::string mail = file("mail");
    const std::string temp = file("usertmp");
    ASSERT_EQ(::mkdir(mail.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(temp.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(temp.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const std::string box = mail + "/nobody";
    writeFile(box, message(1) + message(2));
    if (root) {
        ASSERT_EQ(::chown(box.c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chmod(box.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(mail.c_str(), 0555), 0);

    Child reader([&](Child&) {
        if (root && (::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            return 10;
        ::setenv("TMPDIR", temp.c_str(), 1);
        testsupport::LogCapture log;
        SpoolLock lock(box, 1000, 3);
        if (lock.lock() != SpoolLock::Status::Locked)
            return 11;
        if (lock.hasDotLock())
            return 12;
        lock.unlock();
        const std::string held = Spool::holdingPathForSpool(box);
        if (held.rfind(temp + "/", 0) != 0)
            return 13;
        if (Spool::takeSpool(lock, held).status != Spool::TakeStatus::Taken)
            return 14;
        if (readFile(held) != message(1) + message(2) || readFile(box) != "")
            return 15;
        unsigned warnings = 0;
        for (const auto& record : log.records())
            warnings += record.message.find("fcntl alone") != std::string::npos;
        return warnings == 1 ? 0 : 16;
    });
    int status = reader.wait();
    ::chmod(mail.c_str(), 0755);
    EXPECT_EQ(status, 0);
}

// --- The spool as a mail source --------------------------------------------------------

// The n of each message's "body n" line, in order.
std::vector<int> bodyNumbers(const std::vector<MessagePtr>& messages)
{
    std::vector<int> numbers;
    for (const auto& m : messages) {
        auto data = m->body() ? m->body()->dataValue() : std::nullopt;
        numbers.push_back(data && data->rfind("body ", 0) == 0 ? std::stoi(data->substr(5)) : -1);
    }
    return numbers;
}

class SpoolSourceTest : public SpoolTest {
protected:
    std::shared_ptr<BerkleySpoolMessageRepository> source()
    {
        return BerkleySpoolMessageRepository::repositoryWithPath(spool(), 1000, 3);
    }
};

TEST_F(SpoolSourceTest, TakesEveryMessageAndRemovesTheHoldingFileWhenFinished)
{
    writeFile(spool(), message(1) + message(2) + message(3));
    auto repository = source();
    EXPECT_EQ(repository->numberOfMessages(), 0u);
    EXPECT_EQ(repository->holdingPath(), holding());

    std::optional<PDIndexList> indices;
    auto messages = repository->messagesWithRetrievedIndices(&indices);
    EXPECT_EQ(bodyNumbers(messages), (std::vector<int>{1, 2, 3}));
    ASSERT_TRUE(indices);
    EXPECT_EQ(*indices, (PDIndexList{0, 1, 2}));
    EXPECT_EQ(readFile(spool()), "");
    EXPECT_EQ(repository->numberOfMessages(), 0u);
    EXPECT_TRUE(repository->shouldDeleteAfterRetrieve());

    EXPECT_TRUE(repository->deleteMessagesAtIndices(*indices));
    EXPECT_FALSE(exists(holding()));
    EXPECT_TRUE(exists(spool()));
}

// A take killed at any moment leaves the holding file as it was or whole, never half a
// copy: afterwards every message comes whole (twice only when the kill fell between the
// holding file's completion and the spool's emptying).
TEST_F(SpoolSourceTest, ATakeKilledAtAnyMomentLeavesNoHalfMessage)
{
    constexpr int kMessages = 20000;
    std::string text;
    for (int n = 1; n <= kMessages; ++n)
        text += message(n);
    for (int delayMicroseconds : {0, 500, 2000, 8000, 30000}) {
        SCOPED_TRACE(delayMicroseconds);
        ::unlink(holding().c_str());
        writeFile(spool(), text);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::optional<PDIndexList> indices;
            source()->messagesWithRetrievedIndices(&indices);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::unlink((spool() + ".lock").c_str()); // the dead child's

        std::optional<PDIndexList> indices;
        auto numbers = bodyNumbers(source()->messagesWithRetrievedIndices(&indices));
        std::vector<int> seen(kMessages + 1, 0);
        for (int number : numbers) {
            ASSERT_TRUE(number >= 1 && number <= kMessages) << "a damaged message";
            ++seen[static_cast<std::size_t>(number)];
        }
        for (int n = 1; n <= kMessages; ++n)
            ASSERT_TRUE(seen[static_cast<std::size_t>(n)] == 1 || seen[static_cast<std::size_t>(n)] == 2) << n;
    }
}

// The holding file is handed over a slice at a time, the same messages a whole read
// gives (a trusted Content-Length body with a "From " line in it included); a batch that
// is not stored ends the retrieval and leaves every message for the next one.
TEST_F(SpoolSourceTest, TheHoldingFileIsHandedOverInBatchesAndAFailedBatchLosesNothing)
{
    std::string text;
    for (int n = 1; n <= 40; ++n)
        text += n == 17 ? "From sender@example.org Mon Jan  1 00:00:00 2024\nSubject: message 17\n"
                          "Content-Length: 23\n\nbody 17\nFrom inside it\n\n"
                        : message(n);
    std::vector<int> all;
    for (int n = 1; n <= 40; ++n)
        all.push_back(n);

    writeFile(spool(), text);
    auto whole = source();
    std::optional<PDIndexList> wholeIndices;
    EXPECT_EQ(bodyNumbers(whole->messagesWithRetrievedIndices(&wholeIndices)), all);
    ::unlink(holding().c_str());

    writeFile(spool(), text);
    auto repository = source();
    repository->setBatchBytes(5 * message(1).size());
    std::vector<std::size_t> sizes;
    std::vector<int> numbers;
    std::optional<PDIndexList> indices;
    repository->retrieveMessagesInBatches(
        [&](std::vector<MessagePtr> batch) {
            EXPECT_FALSE(indices); // set only once the last batch is stored
            sizes.push_back(batch.size());
            for (int n : bodyNumbers(batch))
                numbers.push_back(n);
        },
        &indices);
    EXPECT_EQ(numbers, all);
    EXPECT_GE(sizes.size(), 7u);
    EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()), 6u);
    ASSERT_TRUE(indices);
    EXPECT_EQ(*indices, *wholeIndices);

    // A third batch that cannot be stored: nothing is deleted, and all of it comes again.
    ::unlink(holding().c_str());
    writeFile(spool(), text);
    auto failing = source();
    failing->setBatchBytes(5 * message(1).size());
    int batches = 0;
    std::optional<PDIndexList> none;
    EXPECT_THROW(failing->retrieveMessagesInBatches(
                     [&](std::vector<MessagePtr>) {
                         if (++batches == 3)
                             throw std::runtime_error("disk full");
                     },
                     &none),
                 std::runtime_error);
    EXPECT_FALSE(none);
    EXPECT_EQ(readFile(holding()), text);
    std::optional<PDIndexList> again;
    EXPECT_EQ(bodyNumbers(source()->messagesWithRetrievedIndices(&again)), all);
}

// A fetch from the spool into Active killed at any moment, a batch at a time, loses no
// message and leaves none damaged: the next fetch brings what was not stored (some twice).
TEST_F(SpoolSourceTest, ABatchedFetchKilledAtAnyMomentLosesNothing)
{
    constexpr int kMessages = 3000;
    std::string text;
    for (int n = 1; n <= kMessages; ++n)
        text += message(n);
    const std::string activeDirectory = file("Active.mbox");
    std::filesystem::create_directories(activeDirectory);
    const std::string active = activeDirectory + "/mbox";
    auto fetchInto = [&] {
        auto destination = CachedBerkleyMessageRepository::repositoryWithPath(active);
        auto repository = source();
        repository->setBatchBytes(40 * message(1).size());
        std::optional<PDIndexList> indices;
        repository->retrieveMessagesInBatches(
            [&](std::vector<MessagePtr> batch) { destination->appendFetchedMessages(batch); }, &indices);
        if (indices)
            repository->deleteMessagesAtIndices(*indices);
    };
    for (int delayMicroseconds : {0, 3000, 15000, 60000}) {
        SCOPED_TRACE(delayMicroseconds);
        std::filesystem::remove_all(activeDirectory);
        std::filesystem::create_directories(activeDirectory);
        ::unlink(holding().c_str());
        writeFile(spool(), text);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            fetchInto();
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::unlink((spool() + ".lock").c_str()); // the dead child's
        ::unlink((active + ".lock").c_str());

        testsupport::LogCapture log;
        fetchInto();
        auto stored = CachedBerkleyMessageRepository::repositoryWithPath(active);
        std::vector<int> seen(kMessages + 1, 0);
        for (unsigned i = 0; i < stored->numberOfMessages(); ++i) {
            auto numbers = bodyNumbers({stored->messageAtIndex(i)});
            ASSERT_TRUE(numbers[0] >= 1 && numbers[0] <= kMessages) << "a damaged message at " << i;
            ++seen[static_cast<std::size_t>(numbers[0])];
        }
        for (int n = 1; n <= kMessages; ++n)
            ASSERT_GE(seen[static_cast<std::size_t>(n)], 1) << n;
        EXPECT_FALSE(exists(holding()));
    }
}

TEST_F(SpoolSourceTest, MessagesLeftByAnUnfinishedFetchComeFirst)
{
    writeFile(holding(), message(1) + message(2));
    writeFile(spool(), message(3));
    auto repository = source(); // its messages' bodies are read through it
    std::optional<PDIndexList> indices;
    auto messages = repository->messagesWithRetrievedIndices(&indices);
    EXPECT_EQ(bodyNumbers(messages), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(readFile(holding()), message(1) + message(2) + "\n" + message(3));
}

TEST_F(SpoolSourceTest, NothingToTakeGivesNilOrAnEmptyList)
{
    struct Case {
        const char* name;
        bool spoolExists;
        bool holdingExists;
        bool nil; // else an empty list with empty indices
    };
    for (const Case& c : {Case{"empty spool", true, false, false},
                          Case{"no spool, holding waits", false, true, true},
                          Case{"no spool at all", false, false, true}}) {
        SCOPED_TRACE(c.name);
        ::unlink(spool().c_str());
        ::unlink(holding().c_str());
        if (c.spoolExists)
            writeFile(spool(), "");
        if (c.holdingExists)
            writeFile(holding(), message(1));
        auto repository = source();
        std::optional<PDIndexList> indices = PDIndexList{7};
        EXPECT_TRUE(repository->messagesWithRetrievedIndices(&indices).empty());
        EXPECT_EQ(indices.has_value(), !c.nil);
        if (indices) {
            EXPECT_TRUE(indices->empty());
        }
        EXPECT_EQ(exists(holding()), c.holdingExists);
        if (c.holdingExists) {
            EXPECT_EQ(readFile(holding()), message(1));
        }
        EXPECT_FALSE(exists(spool() + ".lock"));
    }
}

TEST_F(SpoolSourceTest, SpoolLockedFromOutsideGivesNilAfterTheRetriesOfTheDefaults)
{
    if (!have("dotlockfile"))
        GTEST_SKIP() << "dotlockfile (liblockfile-bin) not installed";
    testsupport::LogCapture log;
    PDUserDefaults::setArguments({"-LockFileRetries", "3", "-LockFileTimeout", "1000"});
    writeFile(spool(), message(1));
    ASSERT_EQ(run({"dotlockfile", "-l", "-p", "-r", "0", spool() + ".lock"}), 0);

    auto repository = BerkleySpoolMessageRepository::repositoryWithPath(spool());
    std::optional<PDIndexList> indices;
    EXPECT_TRUE(repository->messagesWithRetrievedIndices(&indices).empty());
    EXPECT_FALSE(indices);
    EXPECT_EQ(repository->error(), "Unable to lock " + spool() + " within 3 attempts");
    EXPECT_EQ(readFile(spool()), message(1));
    EXPECT_FALSE(exists(holding()));
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);

    EXPECT_EQ(run({"dotlockfile", "-u", spool() + ".lock"}), 0);
    EXPECT_EQ(bodyNumbers(repository->messagesWithRetrievedIndices(&indices)),
              (std::vector<int>{1}));
    PDUserDefaults::setArguments({});
}

// Text before the first separator line is no message, so the fetcher stores none of it:
// finishing keeps it in a file beside the holding file instead of removing it.
TEST_F(SpoolSourceTest, TextThatIsNotMailIsKeptWhenFinishing)
{
    struct Case {
        const char* name;
        std::string spooled;
        std::vector<int> handedOut;
    };
    for (const Case& c : {Case{"garbage only", "garbage\x01\nmore\n", {}},
                          Case{"garbage first", "garbage\n" + message(1), {1}}}) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        ::unlink((holding() + "-1").c_str());
        writeFile(spool(), c.spooled);
        auto repository = source();
        std::optional<PDIndexList> indices;
        EXPECT_EQ(bodyNumbers(repository->messagesWithRetrievedIndices(&indices)), c.handedOut);
        ASSERT_TRUE(indices);
        EXPECT_TRUE(repository->deleteMessagesAtIndices(*indices));
        EXPECT_FALSE(exists(holding()));
        EXPECT_EQ(readFile(holding() + "-1"), c.spooled);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].criticality, "Warning");
    }
}

// A holding file whose name is as long as a name may be has no free "-N" name beside it:
// its stray text cannot be kept aside, so the holding file itself stays.
TEST_F(SpoolSourceTest, TextThatIsNotMailStaysInTheHoldingFileWhenItCannotBeKeptAside)
{
    const std::string longSpool = file(std::string(NAME_MAX - std::strlen(".pellwin"), 'j'));
    const std::string held = longSpool + ".pellwin";
    const std::string spooled = "garbage\n" + message(1);
    writeFile(longSpool, spooled);
    testsupport::LogCapture log;
    auto repository = BerkleySpoolMessageRepository::repositoryWithPath(longSpool, 1000, 3);
    std::optional<PDIndexList> indices;
    EXPECT_EQ(bodyNumbers(repository->messagesWithRetrievedIndices(&indices)), std::vector<int>{1});
    ASSERT_TRUE(indices);
    ASSERT_EQ(repository->holdingPath(), held);
    EXPECT_TRUE(repository->deleteMessagesAtIndices(*indices));
    EXPECT_EQ(readFile(held), spooled);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].criticality, "Error");
    EXPECT_NE(log.records()[0].message.find(held), std::string::npos) << log.records()[0].message;
}

// procmail delivers a stream of messages (dot-lock, then fcntl) while we drain the spool
// again and again: every message ends up taken exactly once.
TEST_F(SpoolSourceTest, ConcurrentDeliveryLosesAndDuplicatesNothing)
{
    if (!have("procmail") || !have("formail"))
        GTEST_SKIP() << "procmail not installed";
    testsupport::LogCapture log; // the drains that find the spool busy warn
    const int count = 12;
    std::string input;
    for (int n = 1; n <= count; ++n)
        input += message(n);
    writeFile(file("incoming"), input);
    writeFile(file("rc"), "LOGFILE=" + file("procmail.log") + "\nLOCKSLEEP=0\nORGMAIL=" +
                              file("orgmail") + "\nDEFAULT=" + spool() + "\n:0:\n" + spool() + "\n");

    pid_t pid = 0;
    std::string command = "formail -s procmail " + file("rc") + " < " + file("incoming");
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(),
                               nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ), 0);

    auto repository = source();
    std::map<int, int> taken;
    auto drain = [&] {
        std::optional<PDIndexList> indices;
        for (int n : bodyNumbers(repository->messagesWithRetrievedIndices(&indices)))
            ++taken[n];
        if (indices) {
            EXPECT_TRUE(repository->deleteMessagesAtIndices(*indices));
        }
    };
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    drain();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(file("orgmail")));

    EXPECT_EQ(taken.size(), static_cast<std::size_t>(count));
    for (const auto& [n, times] : taken)
        EXPECT_EQ(times, 1) << "message " << n;
    EXPECT_EQ(readFile(spool()), "");
    EXPECT_FALSE(exists(holding()));
}

// The fetcher's round for a spool, again and again while procmail delivers 1,000 messages:
// take, append to the incoming mailbox, finish. Active ends with every message once.
// procmail makes each delivery durable, so the files live in memory (/dev/shm) when it can:
// the disk's speed is not what is tested.
TEST_F(SpoolSourceTest, DrainingIntoActiveWhileProcmailDeliversAThousand)
{
    if (!have("procmail") || !have("formail"))
        GTEST_SKIP() << "procmail not installed";
    std::string place = "/dev/shm/pellwin-spool-XXXXXX";
    if (!::mkdtemp(place.data()))
        place = home.path();
    struct Remove {
        std::string directory;
        ~Remove()
        {
            if (directory.rfind("/dev/shm/", 0) == 0)
                std::filesystem::remove_all(directory);
        }
    } removeLater{place};
    auto file = [&](const std::string& name) { return place + "/" + name; };
    const std::string spool = file("jane");
    const std::string holding = file("jane.pellwin");
    testsupport::LogCapture log; // the drains that find the spool busy warn
    const int count = 1000;
    std::string input;
    for (int n = 1; n <= count; ++n)
        input += message(n);
    writeFile(file("incoming"), input);
    std::string command = "formail -s procmail " + file("rc") + " < " + file("incoming");
    writeFile(file("rc"), "LOGFILE=" + file("procmail.log") + "\nLOCKSLEEP=0\nORGMAIL=" +
                              file("orgmail") + "\nDEFAULT=" + spool + "\n:0:\n" + spool + "\n");
    auto active = BerkleyMessageRepository::repositoryWithPath(file("Active"));
    active->setNotifiesObservers(false);

    pid_t pid = 0;
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(),
                               nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sh", nullptr, nullptr, argv.data(), environ), 0);

    auto repository = BerkleySpoolMessageRepository::repositoryWithPath(spool, 1000, 3);
    int drains = 0;
    auto drain = [&] {
        std::optional<PDIndexList> indices;
        auto messages = repository->messagesWithRetrievedIndices(&indices);
        active->appendMessages(messages);
        if (indices) {
            EXPECT_TRUE(repository->deleteMessagesAtIndices(*indices));
        }
        drains += !messages.empty();
    };
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        drain();
        // procmail pauses a second before it delivers into an emptied spool: draining
        // less often than that leaves it time to deliver in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    drain();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(file("orgmail")));
    EXPECT_GT(drains, 1);

    std::map<int, int> stored;
    auto reread = BerkleyMessageRepository::repositoryWithPath(file("Active"));
    std::vector<MessagePtr> messages;
    for (unsigned i = 0; i < reread->numberOfMessages(); ++i)
        messages.push_back(reread->messageAtIndex(i));
    for (int n : bodyNumbers(messages))
        ++stored[n];
    EXPECT_EQ(reread->numberOfMessages(), static_cast<unsigned>(count));
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(count));
    for (const auto& [n, times] : stored)
        EXPECT_EQ(times, 1) << "message " << n;
    EXPECT_EQ(readFile(spool), "");
    EXPECT_FALSE(exists(holding));
}

} // namespace
