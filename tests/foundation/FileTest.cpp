/*
 * Exercises file reading, writing, splicing, moving, copying and directory helpers on real files
 * in a scratch home directory. Most tests create a file with make, act on it through PDFile or
 * PDMutableFile, and then read it back by path with readFile, so that what reached the file is
 * compared and not only what the object reports. Expected failures go through raised, which hands
 * back the exception so that its name and exact reason can be checked. Writes made through a
 * stream need a flush or synchronizeFile before such a read by path, while replaceBytesInRange is
 * checked without one.
 */
#include "foundation/PDException.h"
#include "foundation/PDFile.h"
#include "foundation/PDFileManagerExtensions.h"
#include "foundation/PDSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <climits>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using testsupport::readFile;
using testsupport::writeFile;

namespace {

class FileTest : public ::testing::Test {
protected:
    // Only builds the path; nothing is created, so tests also use it for files that must not
    // exist.
    std::string pathFor(const std::string& name) const { return home_.path() + "/" + name; }
    std::string make(const std::string& name, const std::string& contents) const
    {
        std::string path = pathFor(name);
        writeFile(path, contents);
        return path;
    }

    // GoogleTest builds a new fixture for each test, so names such as "source" or "to" do not
    // clash between tests.
    testsupport::ScratchHome home_;
};

// Runs body and returns the PDException it raised; fails the test when none came.
PDException raised(const std::function<void()>& body)
{
    try {
        body();
    } catch (const PDException& e) {
        return e;
    }
    // ADD_FAILURE does not stop the test, so a placeholder follows whose name and empty reason
    // also fail the caller's comparisons.
    ADD_FAILURE() << "no exception";
    return PDException("none", "");
}

// Keeps the permission, set-id and sticky bits and drops the file type. A path that cannot be
// examined gives 0, as does a file with no bits set.
mode_t modeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Tells an edit in place from a replacement: a file written in place keeps its inode, one renamed
// over the old path brings another. Gives 0 when stat fails.
ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- Line reading ---------------------------------------------------------------------

TEST_F(FileTest, LinesComeWithTheirEndingsAndExactOffsets)
{
    const std::string longLine = std::string(150000, 'x') + "\n"; // beyond one stream block
    const std::string thousand = std::string(999, 'k') + "\n";
    struct Row {
        const char* name;
        std::string contents;
        std::vector<std::string> lines;
    };
    // The strings with a NUL are built with an explicit length of 4, since the constructor taking
    // only a pointer would stop after the "a".
    const Row rows[] = {
        {"empty file", "", {}},
        {"no final newline", "a\nb", {"a\n", "b"}},
        {"carriage returns stay", "From x\r\n\r\nbody\r\n", {"From x\r\n", "\r\n", "body\r\n"}},
        {"empty lines", "\n\n", {"\n", "\n"}},
        {"a 1000-byte line", thousand + "next\n", {thousand, "next\n"}},
        {"a line longer than the block", "first\n" + longLine + "tail", {"first\n", longLine, "tail"}},
        {"NUL bytes inside a line", std::string("a\0b\n", 4) + "c\n", {std::string("a\0b\n", 4), "c\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto file = PDFile::fileWithPath(make("lines", row.contents));
        auto lines = file->objectEnumerator();
        std::uint64_t offset = 0;
        std::size_t length = 0;
        for (const std::string& want : row.lines) {
            const char* got = lines.nextStringWithLength(&length);
            ASSERT_NE(got, nullptr);
            // The length is needed because the line may contain NUL bytes; a plain C string
            // comparison would end at the first.
            EXPECT_EQ(std::string(got, length), want);
            // The position after a read is the end of the line, so subtracting the length gives
            // its start. For "a\nb" the first line ends at 2, so it starts at 2 - 2 = 0; the
            // second ends at 3 and starts at 3 - 1 = 2.
            EXPECT_EQ(file->currentPosition() - length, offset);
            offset += length;
        }
        EXPECT_EQ(lines.nextStringWithLength(&length), nullptr);
        // The length of the last line must not linger when there is no line to return.
        EXPECT_EQ(length, 0u);
        EXPECT_FALSE(lines.nextObject());
        EXPECT_TRUE(file->isAtEnd());
    }
}

TEST_F(FileTest, LineReaderSeesBytesAppendedAfterTheEnd)
{
    std::string path = make("growing", "one\n");
    auto file = PDFile::fileWithPath(path);
    EXPECT_EQ(file->nextString(), "one\n");
    // Reaching the end is not final. The file is then rewritten with the same first four bytes, so
    // the reader, still at offset 4, finds "two\n" there.
    EXPECT_FALSE(file->nextString());
    writeFile(path, "one\ntwo\n");
    EXPECT_EQ(file->nextString(), "two\n");
}

TEST_F(FileTest, GetNextStringChecksItsArguments)
{
    auto file = PDFile::fileWithPath(make("args", "line\n"));
    // Comes from malloc because getNextString may replace the buffer with a larger one. The caller
    // keeps ownership and frees whatever the pointer holds at the end.
    char* buffer = static_cast<char*>(std::malloc(4));
    std::size_t size = 4, length = 0;

    PDException e = raised([&] { file->getNextString(nullptr, &size, &length); });
    EXPECT_EQ(e.name(), NSInvalidArgumentException);
    EXPECT_EQ(e.reason(), "-[PDFile getNextString]: addresses to arguments must not be NULL");
    std::size_t zero = 0;
    e = raised([&] { file->getNextString(&buffer, &zero, &length); });
    EXPECT_EQ(e.reason(), "-[PDFile getNextString]: arguments must not be zero or NULL");

    // A buffer smaller than the line grows.
    ASSERT_TRUE(file->getNextString(&buffer, &size, &length));
    EXPECT_EQ(std::string(buffer, length), "line\n");
    // "line\n" has 5 bytes and the terminating NUL makes 6, so the 4-byte buffer had to grow.
    EXPECT_GE(size, 6u);
    EXPECT_FALSE(file->getNextString(&buffer, &size, &length));
    std::free(buffer);
}

// ---- Ranges and positions -------------------------------------------------------------

TEST_F(FileTest, RangesAndPositions)
{
    auto file = PDFile::fileWithPath(make("twelve", "0123456789AB"));
    EXPECT_EQ(file->size(), 12u);
    EXPECT_EQ(file->dataWithRange(2, 3), "234");
    // Reading a range leaves the position at its end: 2 + 3 = 5.
    EXPECT_EQ(file->currentPosition(), 5u);
    EXPECT_EQ(file->stringWithRange(10, 2), "AB");
    // An empty range may start exactly at the end of the file; only a range reaching past byte 12
    // is an error.
    EXPECT_EQ(file->dataWithRange(12, 0), "");
    EXPECT_EQ(file->dataValue(), "0123456789AB");

    file->setCurrentPosition(4);
    // The second argument says what the offset is relative to, as in lseek: 1 is the current
    // position, so 4 + 3 = 7, and 2 is the end, so -2 below means 12 - 2 = 10.
    file->setCurrentPosition(3, 1);
    EXPECT_EQ(file->currentPosition(), 7u);
    EXPECT_EQ(file->size(), 12u);
    EXPECT_EQ(file->currentPosition(), 7u) << "size moves the position";
    file->setCurrentPosition(-2, 2);
    EXPECT_EQ(file->nextString(), "AB");
    EXPECT_TRUE(file->isAtEnd());

    // The reason names the end of the requested range, 10 + 5 = 15, not its start.
    PDException e = raised([&] { file->stringWithRange(10, 5); });
    EXPECT_EQ(e.name(), NSRangeException);
    EXPECT_EQ(e.reason(), "PDFile dataWithRange: range position (15) lies beyond end of file (12)");
    // Twenty bytes back from anywhere in a 12-byte file is before its start, which the seek
    // refuses.
    e = raised([&] { file->setCurrentPosition(-20, 1); });
    EXPECT_EQ(e.name(), PDFileException);
    EXPECT_NE(e.reason().find("Unable to set current position of file " + file->path()),
              std::string::npos);
}

TEST_F(FileTest, CopiesHaveTheirOwnStreamAtTheSamePosition)
{
    auto file = PDFile::fileWithPath(make("copied", "ab\ncd\n"));
    file->nextString();
    auto copy = file->copy();
    EXPECT_EQ(copy->nextString(), "cd\n");
    // The copy has already read this line. The original reads it as well, so the two do not share
    // one file position.
    EXPECT_EQ(file->nextString(), "cd\n");
    auto writable = file->mutableCopy();
    EXPECT_EQ(writable->currentPosition(), 6u);
}

TEST_F(FileTest, RegistryHoldsTheLastFileWeakly)
{
    std::string path = make("registered", "x");
    auto first = PDFile::fileWithPath(path);
    auto second = PDFile::fileWithPath(path);
    EXPECT_EQ(PDFile::cachedFileForPath(path), second);
    // The second object had replaced the first in the registry. Once it is gone the lookup finds
    // nothing, although first is still open on the same path: the registry neither keeps a file
    // alive nor falls back to an earlier one.
    second.reset();
    EXPECT_EQ(PDFile::cachedFileForPath(path), nullptr);
    EXPECT_EQ(PDFile::cachedFileForPath(pathFor("never-opened")), nullptr);
}

// ---- Errors ---------------------------------------------------------------------------

TEST_F(FileTest, OpenFailuresNameThePathAndTheSystemError)
{
    std::string missing = pathFor("missing");
    PDException e = raised([&] { PDFile file(missing); });
    EXPECT_EQ(e.name(), PDFileException);
    EXPECT_EQ(e.reason(), "Unable to open file " + missing + ": No such file or directory");

    // Linux allows a directory to be opened read-only, but a PDFile on one must still fail, with
    // the system's own wording.
    e = raised([&] { PDFile file(home_.path()); });
    EXPECT_EQ(e.reason(), "Unable to open file " + home_.path() + ": Is a directory");

    // A writable file is created when it is missing, but the directories above it are not.
    e = raised([&] { PDMutableFile file(pathFor("no/such/dir/mbox")); });
    EXPECT_EQ(e.name(), PDFileException);

    e = raised([&] { PDFile file(""); });
    EXPECT_EQ(e.name(), NSInvalidArgumentException);
    EXPECT_EQ(e.reason(), "PDFile initWithPath: Invalid argument");

    // Root is not held back by permission bits, so this part would find no error when run as root.
    if (::geteuid() != 0) {
        std::string locked = make("locked", "secret");
        ::chmod(locked.c_str(), 0);
        e = raised([&] { PDMutableFile file(locked); });
        EXPECT_EQ(e.reason(), "Unable to open file " + locked + ": Permission denied");
    }
}

// ---- Writing --------------------------------------------------------------------------

TEST_F(FileTest, WritesAppendsTruncatesAndReadsOnOneStream)
{
    std::string path = pathFor("new-mbox");
    auto file = PDMutableFile::fileWithPath(path);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(file->size(), 0u);

    file->writeString("From a\n\nbody\n");
    EXPECT_EQ(file->size(), 13u) << "size counts bytes not yet flushed";
    EXPECT_EQ(file->dataWithRange(0, 6), "From a");
    // The dataWithRange above moved the position to 6. Without going back to the end, the next
    // write would overwrite the first message.
    file->setCurrentPosition(0, 2);
    // 7 bytes of text, a NUL and a newline make 9; with the 13 already there the file has 22.
    file->writeData(std::string("From b\n\0\n", 9));
    file->flush();
    EXPECT_EQ(readFile(path), std::string("From a\n\nbody\nFrom b\n\0\n", 22));

    // Read a line, then write where it ends: the stream switches direction correctly.
    file->setCurrentPosition(0);
    EXPECT_EQ(file->nextString(), "From a\n");
    // The line just read ends at offset 7, so the "X" replaces the empty line's newline there and
    // nothing is inserted.
    file->writeString("X");
    file->synchronizeFile();
    EXPECT_EQ(readFile(path).substr(0, 9), "From a\nXb");

    file->setCurrentPosition(5);
    // Cuts off the second message. The position, 5, lies before the cut and has to stay where it
    // was.
    file->truncateFileAtOffset(13);
    EXPECT_EQ(file->currentPosition(), 5u);
    EXPECT_EQ(file->size(), 13u);
    EXPECT_EQ(file->dataValue(), "From a\nXbody\n");

    // An existing file opens unchanged.
    auto again = PDMutableFile::fileWithPath(path);
    EXPECT_EQ(again->dataValue(), "From a\nXbody\n");
}

TEST_F(FileTest, WriteBytesFromFileCopiesARange)
{
    // The letters repeat only every 26 bytes, so a block copied from a slightly wrong offset would
    // not match.
    std::string big(20000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    auto source = PDFile::fileWithPath(make("source", big));
    auto target = PDMutableFile::fileWithPath(pathFor("target"));
    target->writeString("head:");
    target->writeBytesFromFile(*source, 100, 17000); // more than two copy blocks
    target->flush();
    EXPECT_EQ(readFile(target->path()), "head:" + big.substr(100, 17000));

    // 19990 + 11 = 20001, one byte past the end of the source.
    PDException e = raised([&] { target->writeBytesFromFile(*source, 19990, 11); });
    EXPECT_EQ(e.name(), NSRangeException);
    EXPECT_EQ(e.reason(), "Postion (20001) in file " + source->path() +
                              " lies beyond end of file (20000)");

    // Within one file: the copy lands at the end and the source bytes are not disturbed.
    auto self = PDMutableFile::fileWithPath(make("self", "abcdef"));
    // Sets where the copy goes. Source and target are the same object, so reading "bcd" from
    // offset 1 must not change the place where it is written, offset 6.
    self->setCurrentPosition(0, 2);
    self->writeBytesFromFile(*self, 1, 3);
    self->flush();
    EXPECT_EQ(readFile(self->path()), "abcdefbcd");
}

TEST_F(FileTest, ReplaceBytesInRangeGrowsShrinksAndKeepsInPlaceWhenEqual)
{
    struct Row {
        const char* name;
        std::uint64_t offset, length;
        std::string replacement, want;
        bool samefile;
    };
    const Row rows[] = {
        {"equal length in place", 8, 2, "RO", "Status: RO\nX-Status: D \n\nbody\n", true},
        {"grows", 0, 0, "Received: x\n",
         "Received: x\nStatus: O \nX-Status: D \n\nbody\n", false},
        {"shrinks", 11, 13, "", "Status: O \n\nbody\n", false},
        {"replaces the end", 25, 5, "new body\n", "Status: O \nX-Status: D \n\nnew body\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = make("splice", "Status: O \nX-Status: D \n\nbody\n");
        ::chmod(path.c_str(), 0640);
        ino_t before = inodeOf(path);
        auto file = PDMutableFile::fileWithPath(path);
        file->setCurrentPosition(3);
        file->replaceBytesInRange(row.offset, row.length, row.replacement);
        EXPECT_EQ(readFile(path), row.want);
        // The position survives the splice, even when the path now leads to a different file.
        EXPECT_EQ(file->currentPosition(), 3u);
        EXPECT_EQ(file->dataValue(), row.want) << "the stream is reattached to the new file";
        // A file that takes the old one's place must get its permission bits too, or a splice
        // would change who can read the mailbox.
        EXPECT_EQ(modeOf(path), 0640u);
        // Only a replacement of equal length may write into the existing file; the other rows must
        // leave a new inode at the path.
        EXPECT_EQ(inodeOf(path) == before, row.samefile);
    }

    auto file = PDMutableFile::fileWithPath(make("short", "abc"));
    // The range would end at 2 + 5 = 7 in a file of 3 bytes. It is refused before anything is
    // written, so the contents stay whole.
    PDException e = raised([&] { file->replaceBytesInRange(2, 5, "x"); });
    EXPECT_EQ(e.name(), NSRangeException);
    EXPECT_EQ(readFile(file->path()), "abc");
}

TEST_F(FileTest, WritableFilesResolveSymbolicLinks)
{
    std::string target = make("real-mbox", "Status: O \n");
    std::string link = pathFor("link-mbox");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    auto file = PDMutableFile::fileWithPath(link);
    // The expected path is resolved as well, since directories above the scratch home may
    // themselves be links.
    char resolved[PATH_MAX];
    ASSERT_TRUE(::realpath(target.c_str(), resolved));
    EXPECT_EQ(file->path(), resolved);
    file->replaceBytesInRange(0, 0, "From x\n");
    struct stat st;
    // lstat looks at the link itself, where stat would follow it. Putting the new file at the
    // link's own path would have turned the link into a plain file and left the real mailbox
    // unchanged.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link survives the splice";
    EXPECT_EQ(readFile(link), "From x\nStatus: O \n");
}

// ---- Moving and copying ---------------------------------------------------------------

TEST_F(FileTest, MoveCopyAndAuxiliaryFiles)
{
    std::string from = make("from", "mail\n");
    ::chmod(from.c_str(), 0600);
    std::string to = pathFor("to");
    PDMoveFile(from, to);
    EXPECT_FALSE(PDSystem::fileExists(from));
    EXPECT_EQ(readFile(to), "mail\n");

    // The first move took the source away, so repeating it must fail and name both paths.
    PDException e = raised([&] { PDMoveFile(from, to); });
    EXPECT_EQ(e.name(), PDFileException);
    EXPECT_EQ(e.reason(), "Unable to move " + from + " to " + to + ": No such file or directory");
    e = raised([&] { PDMoveFile("", to); });
    EXPECT_EQ(e.reason(), "Invalid arguments to PDMoveFile");

    // Copying over a longer file leaves none of its tail, and keeps the source's mode.
    std::string longer = make("longer", "a much longer older text\n");
    PDCopyFile(to, longer);
    EXPECT_EQ(readFile(longer), "mail\n");
    EXPECT_EQ(modeOf(longer), 0600u);
    EXPECT_EQ(readFile(to), "mail\n");
    e = raised([&] { PDCopyFile(to, ""); });
    EXPECT_EQ(e.reason(), "Invalid arguments to PDCopyFile");

    // The file is renamed and not copied: afterwards only the name with "~" exists.
    PDCreateAuxiliaryFile(to);
    EXPECT_EQ(readFile(to + "~"), "mail\n");
    EXPECT_FALSE(PDSystem::fileExists(to));
    e = raised([&] { PDCreateAuxiliaryFile(""); });
    EXPECT_EQ(e.reason(), "Invalid argument to PDCreateAuxiliaryFile");

    PDSynchronizeDirectory(home_.path());
    // A directory that is not there was never made durable; that is no success.
    e = raised([&] { PDSynchronizeDirectory(pathFor("missing")); });
    EXPECT_EQ(e.name(), PDFileException);
}

TEST_F(FileTest, AMoveWhoseContentsCannotBeSynchronizedDoesNotHappen)
{
    // A link to nothing: there are no bytes to put on disk before the rename.
    std::string from = pathFor("dangling");
    ASSERT_EQ(::symlink(pathFor("absent").c_str(), from.c_str()), 0);
    // Renaming a dangling link would succeed by itself, since rename does not follow links. The
    // exception therefore has to come before the rename, and the lstat calls below confirm that
    // the link is still there and nothing took the new name.
    PDException e = raised([&] { PDMoveFile(from, pathFor("to")); });
    EXPECT_EQ(e.name(), PDFileException);
    struct stat st;
    EXPECT_EQ(::lstat(from.c_str(), &st), 0);
    EXPECT_NE(::lstat(pathFor("to").c_str(), &st), 0);
}

TEST_F(FileTest, CopyingAFileOntoItselfRaisesAndKeepsIt)
{
    std::string source = make("source", "mail\n");
    ASSERT_EQ(::symlink(source.c_str(), pathFor("symbolic").c_str()), 0);
    ASSERT_EQ(::link(source.c_str(), pathFor("hard").c_str()), 0);
    // Four ways to name one file. Comparing path strings would catch only the first, and resolving
    // links would still miss the hard link, which is a second real name. Opening the target for
    // writing and truncating it would empty the source, so the check has to come first.
    for (const std::string& to : {source, pathFor("symbolic"), pathFor("hard"),
                                  home_.path() + "/./source"}) {
        PDException e = raised([&] { PDCopyFile(source, to); });
        EXPECT_EQ(e.name(), PDFileException) << to;
        EXPECT_EQ(e.reason(), "Unable to copy " + source + " to " + to + ": they are the same file");
        EXPECT_EQ(readFile(source), "mail\n") << to;
    }
}

// ---- Directories ----------------------------------------------------------------------

TEST_F(FileTest, DirectoryEnumeratorsFilterByKind)
{
    std::string dir = pathFor("Mailboxes");
    // Creates Mailboxes too, as the missing parent of Active.mbox.
    ASSERT_TRUE(PDFileManager::createDirectoryWithPath(dir + "/Active.mbox"));
    writeFile(dir + "/notes.txt", "x");
    writeFile(dir + "/.hidden", "x");
    auto collect = [](std::unique_ptr<PDDirectoryEnumerator> e) {
        std::set<std::string> names;
        while (auto name = e->nextObject())
            names.insert(*name);
        // Asking again after the end keeps giving nothing.
        EXPECT_FALSE(e->nextObject());
        return names;
    };
    using Names = std::set<std::string>;
    // Hidden files are listed, but the entries "." and ".." are not. The two enumerators below
    // split this same set into files and directories.
    EXPECT_EQ(collect(PDFile::enumeratorWithDirectory(dir)),
              (Names{"Active.mbox", "notes.txt", ".hidden"}));
    EXPECT_EQ(collect(PDFile::fileNameEnumeratorWithDirectory(dir)),
              (Names{"notes.txt", ".hidden"}));
    EXPECT_EQ(collect(PDFile::directoryEnumeratorWithDirectory(dir)), (Names{"Active.mbox"}));

    // The error comes when the enumerator is made, not at its first nextObject.
    PDException e = raised([&] { PDFile::enumeratorWithDirectory(dir + "/none"); });
    EXPECT_EQ(e.reason(), "Unable to enumerate directory " + dir + "/none: No such file or directory");
    e = raised([&] { PDFile::directoryEnumeratorWithDirectory(""); });
    EXPECT_EQ(e.name(), NSInvalidArgumentException);
}

// ---- File manager ---------------------------------------------------------------------

TEST_F(FileTest, CreateDirectoryWithPath)
{
    // Parents are created along the way, and neither the "." component nor the trailing slash may
    // get in the way.
    std::string nested = pathFor("a/b/./c/");
    EXPECT_TRUE(PDFileManager::createDirectoryWithPath(nested));
    EXPECT_TRUE(PDFileManager::createDirectoryWithPath(nested)) << "existing is not an error";
    struct stat st;
    EXPECT_EQ(::stat(pathFor("a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    make("plain", "x");
    // A plain file where a parent directory should be is an ordinary failure and returns false,
    // whereas the empty path below counts as a caller's mistake and raises.
    EXPECT_FALSE(PDFileManager::createDirectoryWithPath(pathFor("plain/sub")));

    PDException e = raised([] { PDFileManager::createDirectoryWithPath(""); });
    EXPECT_EQ(e.name(), NSInternalInconsistencyException);
    EXPECT_TRUE(e.reason().starts_with(
        "[PDFileManager createDirectoryWithPath]: required argument not supplied: path"))
        << e.reason();
}

TEST_F(FileTest, UniquePathWithPath)
{
    make("box.txt", "");
    make("box-1.txt", "");
    make("mbox", "");
    make(".lock", "");
    ASSERT_TRUE(PDFileManager::createDirectoryWithPath(pathFor("Inbox.mbox")));
    // Points at nothing, yet the name is taken. A test for existence that follows links would call
    // it free.
    ASSERT_EQ(::symlink("/nonexistent", pathFor("dangling").c_str()), 0);
    struct Row {
        std::string given, want;
    };
    // The number goes before the extension, and the first free one wins: box.txt and box-1.txt
    // exist, so box-2.txt is next. The leading dot of ".lock" does not begin an extension, so the
    // number goes at the end. A path that is free comes back unchanged.
    const Row rows[] = {
        {"free.txt", "free.txt"},
        {"box.txt", "box-2.txt"},
        {"mbox", "mbox-1"},
        {".lock", ".lock-1"},
        {"Inbox.mbox/mbox", "Inbox.mbox/mbox"},
        {"dangling", "dangling-1"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PDFileManager::uniquePathWithPath(pathFor(row.given)), pathFor(row.want))
            << row.given;
}

TEST_F(FileTest, StringForBytesPicksTheFormatBySize)
{
    struct Row {
        std::uint64_t bytes;
        const char* want;
    };
    // The unit changes to MB at 102400 bytes, which is 100 KB, and to GB at 1073741824. Decimals
    // shrink as the number grows: 102400 / 1048576 gives 0.098, then 1.00, 10.0 and 100. From 100
    // MB on the fraction is dropped, so 1073741823 shows as 1023MB and not 1024MB, while 102399 is
    // rounded up to 100.0KB.
    const Row rows[] = {
        {0, "0.0KB"},
        {2048, "2.0KB"},
        {102399, "100.0KB"},
        {102400, "0.098MB"},
        {150000, "0.143MB"},
        {1048576, "1.00MB"},
        {10485760, "10.0MB"},
        {104857600, "100MB"},
        {1073741823, "1023MB"},
        {1073741824, "1.00GB"},
        {10737418240ULL, "10.0GB"},
        {107374182400ULL, "100GB"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PDFileManager::stringForBytes(row.bytes), row.want) << row.bytes;
}

TEST_F(FileTest, ResourceDirectoryIsCreatedUnderTheUsersDataDirectory)
{
    // Asking for the path also creates the directory, which the stat below confirms.
    std::string dir = PDFileManager::resourceDirectory();
    EXPECT_EQ(dir, home_.path() + "/.local/share/Pellwin");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

} // namespace
