#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDThread.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using testsupport::readFile;
using testsupport::writeFile;
namespace fd = PDFileDescriptor;

namespace {

// Every replacement runs both ways: as an unnamed file named when complete, and as the
// named file the kernel may leave us with.
class ReplaceFileTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        std::filesystem::create_directory(directory_);
        saved_ = fd::detail::useUnnamedTemporary;
        fd::detail::useUnnamedTemporary = GetParam();
    }
    void TearDown() override { fd::detail::useUnnamedTemporary = saved_; }

    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory_))
            names.insert(entry.path().filename().string());
        return names;
    }

    // Replaces path with the pieces taken from its own contents.
    void replace(const std::vector<fd::Piece>& pieces, const std::function<void()>& check = [] {})
    {
        fd::Descriptor source = fd::openFile(path_, O_RDONLY);
        fd::replaceFile(path_, source.get(), pieces, check);
    }

    testsupport::ScratchHome home_;
    std::string directory_ = home_.path() + "/Mailboxes";
    std::string path_ = directory_ + "/mbox";
    bool saved_ = true;
};

// A source of the given size whose every byte tells its offset apart from its neighbours'.
std::string patterned(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('!' + (i * 7 + i / 251) % 90);
    return text;
}

// What the pieces make of source.
std::string expected(const std::string& source, const std::vector<fd::Piece>& pieces)
{
    std::string result;
    for (const auto& piece : pieces)
        result += piece.literal ? piece.bytes : source.substr(piece.offset, piece.length);
    return result;
}

// Where two texts first differ, for a message shorter than megabytes of both.
std::string differenceOf(const std::string& got, const std::string& want)
{
    auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(at.first - got.begin());
}

TEST_P(ReplaceFileTest, ResultIsByteExactForRangesAndLiteralsMixed)
{
    using fd::Piece;
    constexpr size_t kBig = (20 << 20) + 12345; // beyond copy blocks and writeback steps
    struct Case {
        const char* name;
        size_t sourceSize;
        std::vector<Piece> pieces;
    };
    const std::vector<Case> cases = {
        {"ranges and literals interleaved", 1000,
         {Piece::range(0, 10), Piece::text("XY"), Piece::range(500, 100), Piece::text(""),
          Piece::text("Z\n"), Piece::range(999, 1), Piece::range(10, 0)}},
        {"literals only, one larger than a copy block", 10,
         {Piece::text("a"), Piece::text(std::string((1 << 20) + 3, 'L')), Piece::text("b")}},
        {"nothing at all", 100, {}},
        {"one large range, unaligned", kBig, {Piece::range(3, kBig - 7)}},
        {"large ranges around a literal, out of order", kBig,
         {Piece::range(kBig / 2, kBig / 2), Piece::text("\nFrom x\n"), Piece::range(1, (9 << 20) + 1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = patterned(c.sourceSize);
        writeFile(path_, source);
        replace(c.pieces);
        std::string got = readFile(path_);
        std::string want = expected(source, c.pieces);
        EXPECT_TRUE(got == want) << differenceOf(got, want);
        EXPECT_EQ(entries(), std::set<std::string>{"mbox"});
    }
}

TEST_P(ReplaceFileTest, FailuresLeaveTheOldFileAndNothingBesideIt)
{
    using fd::Piece;
    const std::string source = patterned(3000);
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        bool checkRaises;
    };
    const std::vector<Case> cases = {
        {"range beyond the end", {Piece::range(0, 100), Piece::range(2990, 11)}, false},
        {"range starting past the end", {Piece::text("x"), Piece::range(5000, 1)}, false},
        {"check refuses the new file", {Piece::range(0, 3000), Piece::text("more")}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path_, source);
        try {
            replace(c.pieces, [&] {
                if (c.checkRaises)
                    PDException::raise(PDFileException, "changed by another program");
            });
            ADD_FAILURE() << "no exception";
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), PDFileException);
        }
        EXPECT_EQ(readFile(path_), source);
        EXPECT_EQ(entries(), std::set<std::string>{"mbox"});
    }
}

// A new file that was complete and named but could not be moved into place goes again.
TEST_P(ReplaceFileTest, NewFileThatCannotTakeThePlaceIsRemoved)
{
    const std::string occupied = directory_ + "/folder";
    std::filesystem::create_directory(occupied);
    writeFile(occupied + "/inside", "x");
    try {
        fd::replaceFile(occupied, -1, {fd::Piece::text("new\n")});
        ADD_FAILURE() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), PDFileException);
    }
    EXPECT_EQ(entries(), std::set<std::string>{"folder"});
}

// A name left beside the mailbox by someone else is skipped, not overwritten, and the new
// file keeps the old one's permission bits.
TEST_P(ReplaceFileTest, TakesTheFirstFreeNameAndKeepsThePermissionBits)
{
    writeFile(path_, "old text\n");
    ::chmod(path_.c_str(), 0640);
    writeFile(path_ + "-1", "someone else's");
    replace({fd::Piece::text("new "), fd::Piece::range(0, 9)});
    EXPECT_EQ(readFile(path_), "new old text\n");
    EXPECT_EQ(readFile(path_ + "-1"), "someone else's");
    EXPECT_EQ(entries(), (std::set<std::string>{"mbox", "mbox-1"}));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Until it is complete, an unnamed new file has no entry beside the mailbox, so a process
// that dies while writing leaves none; the named way has its "mbox-N" there meanwhile.
TEST_P(ReplaceFileTest, NewFileIsNamedOnlyWhenComplete)
{
    if (GetParam()) {
        int probe = ::open(directory_.c_str(), O_TMPFILE | O_RDWR, 0600);
        if (probe < 0)
            GTEST_SKIP() << "no unnamed files in " << directory_;
        ::close(probe);
    }
    writeFile(path_, "old\n");
    std::set<std::string> whileWriting;
    replace({fd::Piece::range(0, 4), fd::Piece::text("new\n")}, [&] { whileWriting = entries(); });
    const std::set<std::string> unnamed{"mbox"};
    const std::set<std::string> named{"mbox", "mbox-1"};
    EXPECT_EQ(whileWriting, GetParam() ? unnamed : named);
    EXPECT_EQ(readFile(path_), "old\nnew\n");
    EXPECT_EQ(entries(), std::set<std::string>{"mbox"});
}

INSTANTIATE_TEST_SUITE_P(BothWays, ReplaceFileTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unnamed" : "Named"; });

// Background closes are workers the process owns: once quitting has joined the workers,
// every descriptor handed over is closed (the write end of each pipe, so its reader sees
// the end at once).
TEST(CloseInBackground, QuittingJoinsEveryPendingClose)
{
    PDThread::recordMainThread();
    constexpr int kPipes = 32;
    std::vector<fd::Descriptor> readers;
    for (int i = 0; i < kPipes; ++i) {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        readers.emplace_back(ends[0]);
        fd::closeInBackground(fd::Descriptor(ends[1]));
    }
    PDThread::stopAndJoinWorkers();
    EXPECT_EQ(PDThread::workerCount(), 0u);
    for (int i = 0; i < kPipes; ++i) {
        char byte;
        EXPECT_EQ(::read(readers[i].get(), &byte, 1), 0) << "pipe " << i << " still open";
    }
}

} // namespace
