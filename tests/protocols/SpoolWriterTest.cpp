// The temporary spool writer: positions and cutting back across its buffer, a file created
// afresh, and every failure of the disk raised rather than passed over.
#include "protocols/SpoolWriter.h"

#include "foundation/PDException.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using PDFileDescriptor::Descriptor;
// Sizes below are counted from the writer's own buffer size, so writes meant to fit or to overflow
// it still do so if that size changes.
constexpr std::size_t kBuffer = SpoolWriter::kBufferSize;

// On Linux /dev/full opens like a file but answers writes with ENOSPC, so a full disk is had
// without filling one. The path given beside the descriptor is what expectNoSpace looks for in the
// reason.
std::unique_ptr<SpoolWriter> onFullDisk()
{
    Descriptor fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_TRUE(fd);
    return std::make_unique<SpoolWriter>(std::move(fd), "/dev/full");
}

void expectNoSpace(const PDException& e)
{
    EXPECT_EQ(e.name(), PDFileException);
    EXPECT_NE(e.reason().find("/dev/full"), std::string::npos) << e.reason();
    // The system's own text for ENOSPC is looked up rather than spelled out, so the check holds
    // whatever wording the C library uses.
    EXPECT_NE(e.reason().find(std::strerror(ENOSPC)), std::string::npos) << e.reason();
}

TEST(SpoolWriterTest, AFullDiskIsRaisedAtTheFlushThatMeetsIt)
{
    {
        // What fits the buffer is taken; the disk is only met when finishing.
        auto spool = onFullDisk();
        spool->write("From a\nSubject: x\n\nbody\n");
        // The 24 bytes above and these make kBuffer - 76, so nothing has to leave the buffer
        // before finish().
        spool->write(std::string(kBuffer - 100, 'x'));
        try {
            spool->finish();
            FAIL() << "finish() on a full disk";
        } catch (const PDException& e) {
            expectNoSpace(e);
        }
        EXPECT_TRUE(spool->failed());
        // The descriptor is given up even though finish() threw.
        EXPECT_FALSE(spool->isOpen());
    }
    {
        // A write past the buffer goes to the disk at once.
        auto spool = onFullDisk();
        spool->write("start\n");
        try {
            // Six bytes are waiting already, so this write is six more than the buffer can hold
            // and the error comes from write() itself.
            spool->write(std::string(kBuffer, 'y'));
            FAIL() << "write past the buffer on a full disk";
        } catch (const PDException& e) {
            expectNoSpace(e);
        }
        EXPECT_TRUE(spool->failed());
    }
}

TEST(SpoolWriterTest, CuttingBackWithinAndBeyondTheBuffer)
{
    testsupport::ScratchHome home;
    std::string path = home.path() + "/spool";
    auto spool = SpoolWriter::create(path);

    spool->write("kept\n");
    std::uint64_t inBuffer = spool->position();
    spool->write("dropped while still buffered\n");
    spool->cutBack(inBuffer);
    EXPECT_EQ(spool->position(), 5u);

    spool->write(std::string(40000, 'a'));
    std::uint64_t mark = spool->position();
    spool->write(std::string(40000, 'b')); // the buffer goes to the file
    // Three more buffers' worth after the mark put it out of the buffer whatever the size is, so
    // the next cutBack has to take back bytes already in the file.
    spool->write(std::string(3 * kBuffer, 'c'));
    EXPECT_EQ(spool->position(), mark + 40000 + 3 * kBuffer);
    spool->cutBack(mark);
    spool->write("end\n");
    spool->finish();
    EXPECT_FALSE(spool->isOpen());
    EXPECT_FALSE(spool->failed());

    // The file is 5 + 40000 + 4 = 40009 bytes long. Had cutBack moved the position without
    // shortening the file, old b's and c's would still follow the last line.
    EXPECT_EQ(testsupport::readFile(path), "kept\n" + std::string(40000, 'a') + "end\n");
}

TEST(SpoolWriterTest, CreatesAPrivateFileAndNeverFollowsALink)
{
    testsupport::ScratchHome home;
    std::string path = home.path() + "/spool";
    std::string target = home.path() + "/elsewhere";
    testsupport::writeFile(target, "not yours\n");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    auto spool = SpoolWriter::create(path);
    spool->write("mine\n");
    spool->finish();

    struct stat st {};
    // lstat looks at the name itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::readFile(path), "mine\n");
    EXPECT_EQ(testsupport::readFile(target), "not yours\n");

    try {
        SpoolWriter::create(home.path() + "/no-such-directory/spool");
        FAIL() << "created in a missing directory";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), PDFileException);
        EXPECT_NE(e.reason().find("no-such-directory/spool"), std::string::npos);
    }
}

} // namespace
