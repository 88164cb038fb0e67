/*
 * Keeps a mailbox file of messages laid end to end and mirrors it in tables of headers, message
 * offsets and body offsets, which a scan fills and every append, deletion and header or body
 * change adjusts. Changes that move bytes go through a journal beside the mailbox: the new tail is
 * made durable there first and then copied over the old one, so that an interrupted copy can be
 * completed later by whoever holds the file's locks. A stamp of the file, compared before writing,
 * shows whether another program has touched it since the tables were built. One lock guards the
 * tables; a second, taken inside it or alone, guards the sets of observed headers and bodies.
 */
#include "storage/BerkleyMessageRepository.h"

#include "storage/SpoolLock.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "model/Body.h"
#include "model/Header.h"
#include "foundation/PDFileDescriptor.h"
#include "storage/MailboxScanner.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* ClassName = "BerkleyMessageRepository";

// A PDException carries its text in reason(); other exceptions are asked for what().
std::string exceptionText(const std::exception& e)
{
    if (const auto* named = dynamic_cast<const PDException*>(&e))
        return named->reason();
    return e.what();
}

// A message must begin with its separator line: without one it would run into the message
// before it, and one further down would split it in two when the file is read again.
void placeSeparatorFirst(Header& header)
{
    const auto& lines = header.header();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("From "))
            continue;
        // The separator already leads, so the header is left untouched.
        if (i == 0)
            return;
        // The line is copied out before the removal, because removing it changes the list that the
        // loop reads from.
        std::string line(lines[i]);
        header.removeStringAtIndex(static_cast<unsigned>(i));
        header.prependOther(line);
        return;
    }
    // Reached only when no line begins with "From ", so a default separator is put in front.
    header.prependOther(Header::defaultMailFrom());
}

// The header as the file keeps it: lines read from a file (or a server) go back exactly as
// they were, folding and all; only a header with a line of several lines is written
// through its own folding.
std::string storedText(const Header& header)
{
    std::string text;
    bool blank = false;
    for (const auto& line : header.header()) {
        auto end = line.find('\n');
        // A line end before the last character means that one entry holds several physical lines,
        // so everything collected so far is dropped in favour of the header's own folding.
        if (end != std::string::npos && end + 1 != line.size())
            return header.description();
        // Remembers whether the latest line was the empty one that ends a header. The lines "From
        // a\n" and "Subject: x" give "From a\nSubject: x\n\n": one line end is completed in the
        // loop and the blank line is added after it.
        blank = line == "\n";
        text.append(line);
        if (end == std::string::npos)
            text += '\n';
    }
    if (!blank)
        text += '\n';
    return text;
}

// The rewrite journal: a header, then the new tail. Numbers are 64-bit, host order.
constexpr char JournalMagic[8] = {'P', 'W', 'R', 'W', 'J', 'N', 'L', '1'};
constexpr size_t DigestSize = 32;
// The magic, seven numbers and four digests (tail, old, leftover and the header's own) make 8 + 56
// + 128 = 192 bytes, so the tail starts at byte 192 of the journal.
constexpr size_t JournalHeaderSize = 8 + 7 * 8 + 4 * DigestSize;
// Upper limit of one read while hashing or copying, so that memory use does not grow with the
// mailbox.
constexpr size_t CopyBlock = 1 << 20;

using Digest = std::array<unsigned char, DigestSize>;

class Hasher {
public:
    Hasher() : context_(EVP_MD_CTX_new())
    {
        if (!context_ || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
            PDException::raise(PDFileException, "Unable to start a checksum");
    }
    ~Hasher() { EVP_MD_CTX_free(context_); }
    // A copy would share the context pointer, and both destructors would free it.
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;
    void add(const char* data, size_t length) { EVP_DigestUpdate(context_, data, length); }
    // Finishes the context, so it is called once and nothing may be added afterwards.
    Digest digest()
    {
        Digest result{};
        unsigned length = 0;
        EVP_DigestFinal_ex(context_, result.data(), &length);
        return result;
    }

private:
    EVP_MD_CTX* context_;
};

// Hashes the range in blocks of at most CopyBlock bytes. A length of 0 reads nothing and gives the
// digest of empty input.
Digest digestOfRange(int fd, uint64_t offset, uint64_t length, const std::string& path)
{
    Hasher hasher;
    std::string block;
    while (length > 0) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, CopyBlock));
        block.resize(chunk);
        PDFileDescriptor::readExactly(fd, offset, block.data(), chunk, path);
        hasher.add(block.data(), chunk);
        offset += chunk;
        length -= chunk;
    }
    return hasher.digest();
}

struct JournalHeader {
    uint64_t offset = 0;     // where the tail goes
    uint64_t length = 0;     // its length
    uint64_t before = 0;     // the mailbox's size when the journal was written
    int64_t seconds = 0;     // and its modification time
    int64_t nanoseconds = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    Digest tail{};     // of the tail
    Digest old{};      // of the mailbox's [offset, before)
    Digest leftover{}; // of the mailbox's [offset + length, before) when that is not empty

    uint64_t end() const { return offset + length; }

    // Writes the fields in the order in which decode() takes them apart; the two must change
    // together. The last digest covers all bytes before it, so a half written or damaged header is
    // recognised.
    std::string encode() const
    {
        std::string bytes(JournalMagic, sizeof JournalMagic);
        for (uint64_t value : {offset, length, before, static_cast<uint64_t>(seconds),
                               static_cast<uint64_t>(nanoseconds), device, inode})
            bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        for (const Digest* digest : {&tail, &old, &leftover})
            bytes.append(reinterpret_cast<const char*>(digest->data()), DigestSize);
        Hasher hasher;
        hasher.add(bytes.data(), bytes.size());
        Digest self = hasher.digest();
        bytes.append(reinterpret_cast<const char*>(self.data()), DigestSize);
        return bytes;
    }

    // Gives nothing unless the size, the magic, the header's own digest and the ranges all hold.
    // Whether the tail behind the header is whole is for the caller to check.
    static std::optional<JournalHeader> decode(const std::string& bytes)
    {
        if (bytes.size() != JournalHeaderSize || bytes.compare(0, sizeof JournalMagic, JournalMagic, sizeof JournalMagic) != 0)
            return std::nullopt;
        Hasher hasher;
        hasher.add(bytes.data(), JournalHeaderSize - DigestSize);
        Digest self = hasher.digest();
        if (bytes.compare(JournalHeaderSize - DigestSize, DigestSize, reinterpret_cast<const char*>(self.data()),
                          DigestSize) != 0)
            return std::nullopt;
        JournalHeader header;
        const char* at = bytes.data() + sizeof JournalMagic;
        // The numbers are copied out instead of being read through a cast pointer, since the
        // string's bytes need not be aligned for 64-bit access.
        uint64_t values[7];
        std::memcpy(values, at, sizeof values);
        at += sizeof values;
        header.offset = values[0];
        header.length = values[1];
        header.before = values[2];
        header.seconds = static_cast<int64_t>(values[3]);
        header.nanoseconds = static_cast<int64_t>(values[4]);
        header.device = values[5];
        header.inode = values[6];
        for (Digest* digest : {&header.tail, &header.old, &header.leftover}) {
            std::memcpy(digest->data(), at, DigestSize);
            at += DigestSize;
        }
        // A tail must start within the old mailbox, and an end smaller than its offset means that
        // offset + length wrapped around.
        if (header.offset > header.before || header.end() < header.offset)
            return std::nullopt;
        return header;
    }
};

// One part of the tail written to a journal: a range of a file, or literal bytes.
struct Source {
    // A negative descriptor marks a source of literal bytes; otherwise offset and length name the
    // range to copy and bytes is unused.
    int fd = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string bytes;
};

// A file that is already missing counts as removed; any other failure raises.
void removeFile(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        PDFileDescriptor::raiseError("Unable to remove", path, errno);
}

// Writes a complete journal for putting sources at offset of the mailbox (open on fd): to a
// new file first, renamed over the journal only once it is whole and on disk.
JournalHeader writeJournal(const std::string& mailboxPath, int fd, uint64_t offset, const std::vector<Source>& sources)
{
    const std::string journalPath = BerkleyMessageRepository::journalPathForMailbox(mailboxPath);
    const std::string newPath = journalPath + "-new";
    // A leftover of an earlier attempt would make the exclusive creation below fail.
    removeFile(newPath);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        PDFileDescriptor::raiseError("Unable to examine", mailboxPath, errno);
    JournalHeader header;
    header.offset = offset;
    // Size, time, device and inode are recorded as they are before the rewrite, so that recovery
    // can tell an untouched mailbox from a changed one and from another file under the same name.
    header.before = static_cast<uint64_t>(st.st_size);
    header.seconds = st.st_mtim.tv_sec;
    header.nanoseconds = st.st_mtim.tv_nsec;
    header.device = st.st_dev;
    header.inode = st.st_ino;
    try {
        // The journal holds mail text, hence access for the owner alone. O_EXCL and O_NOFOLLOW
        // make sure that the file written is a new one and not something already standing at that
        // name.
        auto journal = PDFileDescriptor::openFile(newPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        // Leaves room for the header, whose length and digests are known only after the tail has
        // been copied.
        if (::lseek(journal.get(), static_cast<off_t>(JournalHeaderSize), SEEK_SET) < 0)
            PDFileDescriptor::raiseError("Unable to seek in", newPath, errno);
        Hasher tail;
        std::string block;
        for (const Source& source : sources) {
            if (source.fd < 0) {
                PDFileDescriptor::writeAll(journal.get(), source.bytes, newPath);
                tail.add(source.bytes.data(), source.bytes.size());
                header.length += source.bytes.size();
                continue;
            }
            for (uint64_t done = 0; done < source.length;) {
                size_t chunk = static_cast<size_t>(std::min<uint64_t>(source.length - done, CopyBlock));
                block.resize(chunk);
                // The bytes may come from the mailbox itself: they are all copied before the first
                // of them is overwritten, so ranges that overlap their destination do no harm.
                PDFileDescriptor::readExactly(source.fd, source.offset + done, block.data(), chunk, mailboxPath);
                PDFileDescriptor::writeAll(journal.get(), block.data(), chunk, newPath);
                tail.add(block.data(), chunk);
                done += chunk;
            }
            header.length += source.length;
        }
        header.tail = tail.digest();
        // Covers the part that will be replaced. Recovery compares it to learn whether a growing
        // rewrite had begun to overwrite the mailbox.
        header.old = digestOfRange(fd, offset, header.before - offset, mailboxPath);
        // Only a shrinking rewrite leaves bytes behind its new end. With offset 100, a tail of 50
        // and an old size of 200, the digest covers bytes 150 to 200.
        if (header.end() < header.before)
            header.leftover = digestOfRange(fd, header.end(), header.before - header.end(), mailboxPath);
        // The tail reaches the disk before the header that vouches for it is written.
        PDFileDescriptor::synchronize(journal.get(), newPath);
        // The header last: a journal without a good one is unfinished.
        std::string bytes = header.encode();
        if (::pwrite(journal.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            PDFileDescriptor::raiseError("Unable to write", newPath, errno ? errno : EIO);
        // The header too must be on disk before the rename, or a crash could leave an incomplete
        // journal under the final name.
        PDFileDescriptor::synchronize(journal.get(), newPath);
        journal.close(newPath);
        if (::rename(newPath.c_str(), journalPath.c_str()) != 0)
            PDFileDescriptor::raiseError("Unable to rename " + newPath + " to", journalPath, errno);
        // Makes the rename itself durable; without it the mailbox could be half overwritten after
        // a crash with no journal to be found.
        PDFileDescriptor::synchronizeDirectoryOf(journalPath);
    } catch (...) {
        ::unlink(newPath.c_str());
        throw;
    }
    return header;
}

// Reports a stage to the installed hook. Recovery passes false for hooked, so that completing a
// rewrite does not run the hook.
void step(BerkleyMessageRepository::RewriteStep reached, bool hooked)
{
    if (hooked && BerkleyMessageRepository::rewriteStepHook)
        BerkleyMessageRepository::rewriteStepHook(reached);
}

// Puts the journal's tail over the mailbox and cuts the mailbox to its end, then removes
// the journal. A tail that ends beyond the mailbox first extends it with zeros, so that a
// mailbox longer than before always shows the copy under way.
void applyJournal(const std::string& mailboxPath, int fd, const JournalHeader& header, bool hooked)
{
    const std::string journalPath = BerkleyMessageRepository::journalPathForMailbox(mailboxPath);
    // The tail is read back from the journal file, which lets the same code serve a fresh rewrite
    // and a recovery.
    auto journal = PDFileDescriptor::openFile(journalPath, O_RDONLY | O_NOFOLLOW);
    // With an old size of 200 and a new end of 250 the file is 250 bytes long before the first
    // byte is copied. If the copy stops, the zeros from byte 200 on show endWhenStopped() that the
    // extension had been made.
    if (header.end() > header.before && ::ftruncate(fd, static_cast<off_t>(header.end())) != 0)
        PDFileDescriptor::raiseError("Unable to extend", mailboxPath, errno);
    std::string block;
    for (uint64_t done = 0; done < header.length;) {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(header.length - done, CopyBlock));
        block.resize(chunk);
        PDFileDescriptor::readExactly(journal.get(), JournalHeaderSize + done, block.data(), chunk, journalPath);
        // A write may take fewer bytes than asked, so it goes on from where it stopped. An
        // interrupted call is repeated, and one that writes nothing is raised as EIO instead of
        // looping for ever.
        for (size_t written = 0; written < chunk;) {
            ssize_t n = ::pwrite(fd, block.data() + written, chunk - written,
                                 static_cast<off_t>(header.offset + done + written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                PDFileDescriptor::raiseError("Unable to write", mailboxPath, n < 0 ? errno : EIO);
            written += static_cast<size_t>(n);
        }
        done += chunk;
    }
    step(BerkleyMessageRepository::RewriteStep::TailWritten, hooked);
    // Cuts off the old bytes of a mailbox that became shorter. This comes after the copy because
    // until then recovery counts on the old length.
    if (::ftruncate(fd, static_cast<off_t>(header.end())) != 0)
        PDFileDescriptor::raiseError("Unable to truncate", mailboxPath, errno);
    step(BerkleyMessageRepository::RewriteStep::Truncated, hooked);
    // The mailbox must be on disk before the journal goes, since the journal is the only other
    // copy of the new tail.
    PDFileDescriptor::synchronize(fd, mailboxPath);
    journal.reset();
    removeFile(journalPath);
    // Makes the removal durable, so that a finished journal does not reappear after a crash.
    PDFileDescriptor::synchronizeDirectoryOf(journalPath);
}

// Where the mailbox ended when the rewrite stopped, judged by what it holds now (size and
// contents); whatever lies beyond was appended since.
uint64_t endWhenStopped(const std::string& path, int fd, const JournalHeader& header, const struct stat& now)
{
    const uint64_t size = static_cast<uint64_t>(now.st_size);
    const uint64_t before = header.before;
    const uint64_t end = header.end();
    // Neither size nor time has moved since the journal was written, so not a byte was copied.
    // This spares the hashing below.
    if (size == before && now.st_mtim.tv_sec == header.seconds && now.st_mtim.tv_nsec == header.nanoseconds)
        return before; // not begun
    // The mailbox ended at the same place before and after the rewrite, so how far the copy got
    // makes no difference.
    if (end == before)
        return before;
    // A file too short to contain the range does not hold it, and is not read.
    auto holds = [&](uint64_t from, uint64_t to, const Digest& digest) {
        return size >= to && digestOfRange(fd, from, to - from, path) == digest;
    };
    bool tailWritten = holds(header.offset, end, header.tail);
    // For a shrinking rewrite, the new end counts only when the tail is in place and the old bytes
    // behind it are gone. With offset 100, end 150 and old size 200, a file of 230 bytes whose
    // bytes 150 to 200 no longer match was cut to 150 and then gained 80 bytes. If they still
    // match, the cut had not happened and only the bytes from 200 on are new.
    if (end < before)
        return tailWritten && !holds(end, before, header.leftover) ? end : before;
    if (tailWritten)
        return end;
    // Not extended yet, unless the byte after the old end is the extension's zero.
    char next = 0;
    if (size > before)
        PDFileDescriptor::readExactly(fd, before, &next, 1, path);
    // For a growing rewrite from 200 to 250, a file of 230 bytes with a nonzero byte at 200 and
    // its old part intact was never extended, and 30 bytes were appended. In the remaining cases
    // the extension is taken as made and the new end is returned.
    return (size == before || next != 0) && holds(header.offset, before, header.old) ? before : end;
}

} // namespace

// The journal lies in the mailbox's own directory: "/mail/inbox" gives
// "/mail/.inbox.pellwin-compact". A path without a slash gives a name relative to the current
// directory.
std::string BerkleyMessageRepository::journalPathForMailbox(const std::string& mailboxPath)
{
    size_t slash = mailboxPath.rfind('/');
    std::string name = slash == std::string::npos ? mailboxPath : mailboxPath.substr(slash + 1);
    std::string directory = slash == std::string::npos ? "" : mailboxPath.substr(0, slash + 1);
    return directory + "." + name + ".pellwin-compact";
}

// Completes or discards a pending journal. The caller holds the mailbox's write lock and passes
// its descriptor. True means that the mailbox was changed, so that offsets read earlier no longer
// apply; false means that there was no journal or that it was unusable and has been removed.
// Failing system calls raise.
bool BerkleyMessageRepository::recoverRewrite(const std::string& path, int fd)
{
    const std::string journalPath = journalPathForMailbox(path);
    removeFile(journalPath + "-new"); // killed while it was written: the mailbox is untouched
    PDFileDescriptor::Descriptor journal(::open(journalPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!journal) {
        // No journal is the ordinary case: nothing was interrupted.
        if (errno == ENOENT)
            return false;
        PDFileDescriptor::raiseError("Unable to open", journalPath, errno);
    }
    struct stat st {};
    struct stat now {};
    if (::fstat(journal.get(), &st) != 0)
        PDFileDescriptor::raiseError("Unable to examine", journalPath, errno);
    if (::fstat(fd, &now) != 0)
        PDFileDescriptor::raiseError("Unable to examine", path, errno);
    std::optional<JournalHeader> header;
    // Anything but a regular file, or a file too short for a header, leaves the header empty and
    // is treated as unfinished.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) >= JournalHeaderSize) {
        std::string bytes(JournalHeaderSize, '\0');
        PDFileDescriptor::readExactly(journal.get(), 0, bytes.data(), bytes.size(), journalPath);
        header = JournalHeader::decode(bytes);
    }
    // A good header alone is not enough: the file must have exactly the announced length and its
    // tail must match the digest before any of it may go over mail.
    if (header && (static_cast<uint64_t>(st.st_size) != JournalHeaderSize + header->length ||
                   digestOfRange(journal.get(), JournalHeaderSize, header->length, journalPath) != header->tail))
        header.reset();
    const char* problem = nullptr;
    // The reasons are tested in this order because the device and inode can be compared only when
    // a header was decoded.
    if (!header)
        problem = "an unfinished rewrite journal was removed";
    else if (header->device != static_cast<uint64_t>(now.st_dev) || header->inode != static_cast<uint64_t>(now.st_ino))
        problem = "a rewrite journal of another file was removed";
    uint64_t stopped = 0;
    if (!problem) {
        stopped = endWhenStopped(path, fd, *header, now);
        // The mailbox is shorter than either end the rewrite could have left, so the journal no
        // longer fits its contents and copying it would bring back what was cut.
        if (stopped > static_cast<uint64_t>(now.st_size))
            problem = "the mailbox was cut short by another program; its rewrite journal was removed";
    }
    if (problem) {
        PD_LOG_WARNING(ClassName, PDFormat("Mailbox %@: %s", path, problem));
        journal.reset();
        removeFile(journalPath);
        PDFileDescriptor::synchronizeDirectoryOf(journalPath);
        return false;
    }
    // Bytes behind the point where the rewrite stopped are not part of it. With offset 100, a tail
    // of 50, an old size of 200 and 230 bytes now, a rewrite stopped before its cut leaves 30
    // appended bytes; the new journal holds 80 and the mailbox ends at 180.
    uint64_t appended = static_cast<uint64_t>(now.st_size) - stopped;
    if (appended > 0) {
        // Mail delivered since the rewrite stopped goes after the new tail: a new journal
        // holds both before the mailbox is touched.
        std::vector<Source> sources{{journal.get(), JournalHeaderSize, header->length, {}},
                                    {fd, stopped, appended, {}}};
        // The old journal stays readable through its open descriptor even when the new one is
        // renamed over its name.
        header = writeJournal(path, fd, header->offset, sources);
    }
    // Closed only now, as the old journal may have been a source just above; applyJournal() opens
    // whichever journal now bears the name.
    journal.reset();
    PD_LOG_WARNING(ClassName, PDFormat("Mailbox %@: completing a rewrite that was cut short", path));
    applyJournal(path, fd, *header, false);
    return true;
}

bool BerkleyMessageRepository::recoverRewriteIfPending(const std::string& path)
{
    const std::string journalPath = journalPathForMailbox(path);
    struct stat st {};
    // A look without locking, so that a mailbox with nothing pending costs no lock. Both names are
    // tried, since a process may have died before the rename.
    if (::lstat(journalPath.c_str(), &st) != 0 && ::lstat((journalPath + "-new").c_str(), &st) != 0)
        return false;
    SpoolLock writeLock(path);
    // A busy mailbox is no error here: the journal stays where it is for a later holder of the
    // lock.
    if (writeLock.lock() != SpoolLock::Status::Locked)
        return false;
    return recoverRewrite(path, writeLock.fd());
}

// Cuts the bytes from start up to end out of a mailbox of the given size by moving the rest down.
// The caller holds the write lock that fd belongs to.
void BerkleyMessageRepository::removeRangeLocked(const std::string& path, int fd, uint64_t start, uint64_t end,
                                                 uint64_t size)
{
    std::vector<Source> sources;
    // When the range reaches the end of the file there is nothing to move; the journal has an
    // empty tail and applying it merely truncates.
    if (end < size)
        sources.push_back({fd, end, size - end, {}});
    JournalHeader header = writeJournal(path, fd, start, sources);
    try {
        applyJournal(path, fd, header, false);
    } catch (const PDException&) {
        // The journal is already whole, so the copy is tried once more from it. The first error is
        // passed on when there was nothing to complete.
        if (!recoverRewrite(path, fd))
            throw;
    }
}

// Replaces everything from offset to the end of the mailbox with the pieces in their order. Ranges
// refer to the file as it is before the rewrite. The tables are left alone: the caller adjusts
// them after a return without exception.
void BerkleyMessageRepository::rewriteFrom(uint64_t offset, const std::vector<PDFileDescriptor::Piece>& pieces)
{
    SpoolLock writeLock(path_);
    if (writeLock.lock() != SpoolLock::Status::Locked)
        PDException::raise(PDFileException,
                           PDFormat("Unable to lock the mailbox %@: %@", path_, writeLock.error()));
    int fd = writeLock.fd();
    struct stat st {};
    // Offsets in the pieces are valid only for the file that the tables describe. A completed
    // recovery has moved bytes, a changed stamp means foreign writing, and a different inode or
    // device means that the locked descriptor is not the file that was scanned.
    if (recoverRewrite(path_, fd) || !fileUnchanged() || ::fstat(fd, &st) != 0 ||
        st.st_ino != mailboxDate_.inode || st.st_dev != mailboxDate_.device)
        PDException::raise(PDFileException, "The mailbox " + path_ + " was changed by another program");
    std::vector<Source> sources;
    sources.reserve(pieces.size());
    // Empty ranges are dropped here, so callers need not avoid them.
    for (const auto& piece : pieces) {
        if (piece.literal)
            sources.push_back({-1, 0, 0, piece.bytes});
        else if (piece.length > 0)
            sources.push_back({fd, piece.offset, piece.length, {}});
    }
    JournalHeader header = writeJournal(path_, fd, offset, sources);
    step(RewriteStep::JournalWritten, true);
    try {
        applyJournal(path_, fd, header, true);
    } catch (const PDException&) {
        // Once more from the journal, so that the file is not left half written; when that
        // fails too the journal stays and the next writer to take the locks completes it.
        bool completed = false;
        try {
            completed = recoverRewrite(path_, fd);
        } catch (const PDException&) {
        }
        if (!completed)
            throw;
    }
}

// The constructor neither reads the mailbox nor registers observers; open() does both, once a
// shared owner exists.
std::shared_ptr<BerkleyMessageRepository> BerkleyMessageRepository::repositoryWithPath(const std::string& path)
{
    auto repository = std::make_shared<BerkleyMessageRepository>(path);
    repository->open();
    return repository;
}

BerkleyMessageRepository::BerkleyMessageRepository(std::string path) : path_(std::move(path))
{
    // Tests the member, because the parameter has been moved from by now.
    PD_REQUIRE(!path_.empty());
}

BerkleyMessageRepository::~BerkleyMessageRepository()
{
    // The callbacks capture this object's address, so the registrations are given up before the
    // members they use are destroyed.
    headerObserver_.reset();
    bodyObserver_.reset();
}

void BerkleyMessageRepository::open()
{
    Message::installHeaderNotifications();
    auto& center = PDNotificationCenter::defaultCenter();
    headerObserver_ = center.addObserver(PDHeaderUpdated, nullptr, [this](const PDNotification& n) {
        onHeaderUpdated(n.object());
    });
    bodyObserver_ = center.addObserver(PDBodyUpdated, nullptr, [this](const PDNotification& n) {
        onBodyUpdated(n.object());
    });
    // The scan below takes this lock again on the same thread, so it has to be a recursive one.
    // The same nesting occurs throughout the class.
    std::lock_guard guard(lock_);
    // A rewrite that cannot be completed now is logged only, and the mailbox is still read as it
    // stands.
    try {
        recoverRewriteIfPending(path_);
    } catch (const PDException& e) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to complete the rewrite of mailbox %@: %@", path_, e.reason()));
    }
    // The stamp is taken before the reading. A change made during the scan then differs from it
    // and is noticed at the next comparison, instead of being taken for known.
    FileStamp stamp = currentStamp();
    if (stamp.exists)
        initializeMessageOffsets();
    mailboxDate_ = stampAfterReading(stamp);
}

// A file inside a directory ending in ".mbox" is named after that directory:
// "/mail/Work.mbox/mbox" gives "Work". Any other mailbox shows its whole path.
std::string BerkleyMessageRepository::title()
{
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string directory = path_.substr(0, slash);
        const std::string extension = ".mbox";
        if (directory.size() > extension.size() &&
            directory.compare(directory.size() - extension.size(), extension.size(), extension) == 0) {
            size_t parent = directory.rfind('/');
            std::string name = parent == std::string::npos ? directory : directory.substr(parent + 1);
            return name.substr(0, name.size() - extension.size());
        }
    }
    return path_;
}

// Tables and observation

void BerkleyMessageRepository::clearTables()
{
    stopObservingAllHeaders();
    headers_.clear();
    bodyOffsets_.clear();
    // This table has one entry more than there are messages: message i occupies the bytes from
    // entry i up to entry i + 1, and the last entry is the end of the file. An empty mailbox
    // therefore keeps the single entry 0.
    messageOffsets_.assign(1, 0);
}

// The sets hold bare addresses as keys. An address found here may be used only while lock_ is held
// as well, since the tables keep the header alive.
void BerkleyMessageRepository::observeHeader(const std::shared_ptr<Header>& header)
{
    std::lock_guard guard(observedMutex_);
    observedHeaders_.insert(static_cast<const void*>(header.get()));
}

void BerkleyMessageRepository::stopObservingHeader(const Header* header)
{
    std::lock_guard guard(observedMutex_);
    observedHeaders_.erase(static_cast<const void*>(header));
}

void BerkleyMessageRepository::stopObservingAllHeaders()
{
    std::lock_guard guard(observedMutex_);
    observedHeaders_.clear();
}

// A header's own index must equal its position, because onHeaderUpdated() looks there first.
void BerkleyMessageRepository::correctHeaders()
{
    for (unsigned i = 0; i < headers_.size(); ++i)
        headers_[i]->setIndex(i);
}

// Raises for an index outside the tables, naming the operation. Callers hold lock_, so the answer
// stays true while they use the index.
void BerkleyMessageRepository::checkIndex(unsigned index, const char* operation)
{
    if (index >= headers_.size())
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: index (%d) beyond bounds (%d)", ClassName, operation,
                                    index, static_cast<unsigned>(headers_.size())));
}

BerkleyMessageRepository::FileStamp BerkleyMessageRepository::currentStamp() const
{
    FileStamp stamp;
    struct stat st {};
    // Any failure of stat, not only a missing file, gives a stamp that says the file does not
    // exist.
    if (::stat(path_.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    return stamp;
}

// A repair made during the reading changes the file, so its stamp takes precedence over the one
// taken earlier. It is used once and then cleared, so that it cannot pass for the result of a
// later reading.
BerkleyMessageRepository::FileStamp BerkleyMessageRepository::stampAfterReading(const FileStamp& before)
{
    FileStamp kept = repairedStamp_.value_or(before);
    repairedStamp_.reset();
    return kept;
}

// A missing file counts as unchanged only if it was missing before and the tables are empty.
// Otherwise the stamp must match and the tables must reach exactly to the file's end, so tables
// from a scan that stopped early do not pass.
bool BerkleyMessageRepository::fileUnchanged()
{
    FileStamp stamp = currentStamp();
    if (!stamp.exists)
        return !mailboxDate_.exists && headers_.empty();
    return stamp == mailboxDate_ && stamp.size == messageOffsets_.back();
}

// Accepts the file's present state as the one the tables describe. Called too early, it would hide
// a foreign change from fileUnchanged().
void BerkleyMessageRepository::updateTimeStamp()
{
    std::lock_guard guard(lock_);
    mailboxDate_ = currentStamp();
}

void BerkleyMessageRepository::setNotifiesObservers(bool flag)
{
    std::lock_guard guard(lock_);
    notifiesObservers_ = flag;
}

bool BerkleyMessageRepository::notifiesObservers()
{
    std::lock_guard guard(lock_);
    return notifiesObservers_;
}

std::string BerkleyMessageRepository::error()
{
    std::lock_guard guard(lock_);
    return error_;
}

void BerkleyMessageRepository::postRepositoryUpdated()
{
    if (notifiesObservers_)
        PDNotificationCenter::defaultCenter().postNotificationName(PDMessageRepositoryUpdated,
                                                                   notificationObject(), {}, true);
}

void BerkleyMessageRepository::postCountUpdated()
{
    if (notifiesObservers_)
        PDNotificationCenter::defaultCenter().postNotificationName(PDMessageCountUpdated,
                                                                   notificationObject(), {}, true);
}

// Scanning

void BerkleyMessageRepository::initializeMessageOffsets()
{
    scanMailbox();
}

void BerkleyMessageRepository::scanMailbox()
{
    std::lock_guard guard(lock_);
    clearTables();
    PDFileDescriptor::Descriptor fd;
    try {
        fd = PDFileDescriptor::openFile(path_, O_RDONLY);
    } catch (const PDException& e) {
        if (!currentStamp().exists)
            return; // gone meanwhile: no messages
        PD_LOG_ERROR(ClassName, PDFormat("Exception while reading mailbox: %@", e.reason()));
        throw;
    }
    auto scanned = MailboxScanner::scan(fd.get(), path_);
    // The tables are taken over even if the scan ended with an error, which is raised again only
    // further down. Callers that catch it keep the messages that could be read.
    headers_ = std::move(scanned.headers);
    messageOffsets_ = std::move(scanned.messageOffsets);
    bodyOffsets_ = std::move(scanned.bodyOffsets);
    // Turned on so that later changes to these headers are announced and can be written back.
    for (const auto& header : headers_)
        header->setNotifiesObservers(true);
    {
        std::lock_guard observed(observedMutex_);
        observedHeaders_.reserve(headers_.size());
        for (const auto& header : headers_)
            observedHeaders_.insert(static_cast<const void*>(header.get()));
    }
    if (scanned.error) {
        try {
            std::rethrow_exception(scanned.error);
        } catch (const std::exception& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Exception while reading mailbox: %@", exceptionText(e)));
            throw;
        }
    }
}

// Builds the tables anew after a failure or a foreign change, and does not pass on errors of the
// scan. Messages handed out earlier lose their connection to the file.
void BerkleyMessageRepository::rescan()
{
    flushMessageCache();
    try {
        if (currentStamp().exists)
            initializeMessageOffsets();
        else
            clearTables();
    } catch (const std::exception&) {
        // Logged by the scan; the tables hold what could be read.
    }
    // If the tables stop short of the file's end the stamp matches all the same, but the size test
    // in fileUnchanged() still fails and keeps writes that depend on the offsets from going ahead.
    updateTimeStamp();
}

// Rereads the mailbox when its stamp differs and tells whether it did. A file that has vanished
// gives false and leaves the tables as they are. If the scan raises, the old stamp remains, so the
// next call tries again.
bool BerkleyMessageRepository::update()
{
    std::lock_guard guard(lock_);
    FileStamp stamp = currentStamp();
    if (!stamp.exists || stamp == mailboxDate_)
        return false;
    flushMessageCache();
    initializeMessageOffsets();
    mailboxDate_ = stampAfterReading(stamp);
    return true;
}

// Reading

unsigned BerkleyMessageRepository::numberOfMessages()
{
    std::lock_guard guard(lock_);
    return static_cast<unsigned>(headers_.size());
}

std::vector<std::shared_ptr<Header>> BerkleyMessageRepository::headers()
{
    std::lock_guard guard(lock_);
    return headers_;
}

std::shared_ptr<Header> BerkleyMessageRepository::headerAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    checkIndex(index, "headerAtIndex:");
    return headers_[index];
}

MessagePtr BerkleyMessageRepository::messageAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    checkIndex(index, "messageAtIndex:");
    // The same message object is returned until the cache is flushed or the message deleted, so
    // changes made through it are seen by every holder.
    if (auto cached = messages_.find(index); cached != messages_.end())
        return cached->second;
    // The body runs from its own offset to the start of the next message: with the message at 0 to
    // 500 and the body at 180, its length is 320.
    auto body = LazyCachedBody::bodyWithPath(path_, bodyOffsets_[index],
                                             messageOffsets_[index + 1] - bodyOffsets_[index]);
    body->setNotifiesObservers(notifiesObservers_);
    // A weak reference, because the repository owns the message and through it the body; a strong
    // one would form a cycle that keeps all three alive.
    std::weak_ptr<MessageRepository> owner = self();
    body->setWriteGuard([owner](LazyCachedBody& written, const std::function<void()>& write) {
        auto repository = std::static_pointer_cast<BerkleyMessageRepository>(owner.lock());
        // The body has outlived its repository, so there are no tables to check or adjust and the
        // write is simply carried out.
        if (!repository) {
            write();
            return;
        }
        // Held over the check, the write and the adjustment, so that no other thread can move the
        // offsets between them.
        std::lock_guard ownerGuard(repository->lock_);
        // A body that was flushed or deleted, or whose file has changed, has a stale range;
        // writing there would overwrite other mail.
        if (!written.isValid() || !repository->fileUnchanged())
            PDException::raise(PDFileException,
                               "The mailbox " + repository->path_ + " was changed by another program");
        write();
        repository->bodyUpdated(written.notificationObject());
    });
    {
        // Registers the body so that onBodyUpdated() accepts notifications about it.
        std::lock_guard observed(observedMutex_);
        observedBodies_.insert(body->notificationObject());
    }
    auto message = Message::messageWithHeader(headers_[index], body);
    messages_[index] = message;
    return message;
}

// Null when the message is not cached or its body has been replaced by one of another kind.
std::shared_ptr<LazyCachedBody> BerkleyMessageRepository::cachedBody(unsigned index) const
{
    auto it = messages_.find(index);
    if (it == messages_.end())
        return nullptr;
    return std::dynamic_pointer_cast<LazyCachedBody>(it->second->body());
}

void BerkleyMessageRepository::flushMessageCache()
{
    // Callers may still hold messages after the flush. Their bodies are invalidated as well as
    // forgotten, which makes the write guard refuse them.
    std::lock_guard guard(lock_);
    {
        std::lock_guard observed(observedMutex_);
        observedBodies_.clear();
    }
    for (auto& [index, message] : messages_)
        if (auto body = std::dynamic_pointer_cast<LazyCachedBody>(message->body()))
            body->invalidate();
    messages_.clear();
}

void BerkleyMessageRepository::adjustCachedBodies(int64_t delta, unsigned from)
{
    if (delta == 0)
        return;
    // The cache is ordered by index, so this reaches every cached message from the given one on.
    // Messages not cached need nothing, as their range is computed from the tables when they are
    // first asked for.
    for (auto it = messages_.lower_bound(from); it != messages_.end(); ++it)
        if (auto body = std::dynamic_pointer_cast<LazyCachedBody>(it->second->body()))
            body->adjustWithOffset(delta);
}

// Moves the ranges of cached bodies only; the offset tables are not touched.
void BerkleyMessageRepository::adjustMessagesWithOffset(int64_t offset, unsigned startingIndex)
{
    std::lock_guard guard(lock_);
    adjustCachedBodies(offset, startingIndex);
}

// Appending

void BerkleyMessageRepository::appendMessage(const MessagePtr& message)
{
    appendMessages({message});
}

BerkleyMessageRepository::StoredForm BerkleyMessageRepository::storedForm(const Message& message)
{
    StoredForm form;
    // Work is done on a copy, so that moving the separator leaves the sender's header as it was.
    // Notifications are off, since the copy is not yet in the mailbox and its edits must not be
    // reported.
    form.header = message.header()->copy();
    form.header->setNotifiesObservers(false);
    placeSeparatorFirst(*form.header);
    form.text = storedText(*form.header);
    // The body begins right behind the header text. A header of 180 bytes and a body of 320 give
    // bodyStart 180 and a stored size of 500. A message without body data consists of its header
    // alone.
    form.bodyStart = form.text.size();
    if (message.body())
        form.text += message.body()->dataValue().value_or("");
    form.header->setSize(static_cast<uint32_t>(form.text.size()));
    return form;
}

void BerkleyMessageRepository::appendMessages(const std::vector<MessagePtr>& messages)
{
    if (messages.empty())
        return;
    bool appended = false;
    {
        std::lock_guard guard(lock_);
        // Asked before locking, because taking the lock may create the file.
        bool existed = currentStamp().exists;
        // Other programs deliver into the same file: the end is found, and written at,
        // only under its locks.
        SpoolLock writeLock(path_);
        writeLock.setCreatesFile(true);
        if (writeLock.lock() != SpoolLock::Status::Locked) {
            error_ = PDFormat("Unable to lock the mailbox %@; no mail was added to it: %@", path_, writeLock.error());
            PDException::raise(PDFileException, error_);
        }
        // The result is not needed here: a completed rewrite changes the file's stamp, and the
        // comparison below then leads to a rescan.
        recoverRewrite(path_, writeLock.fd());
        // A repair the reading below makes is done under these locks.
        lockedFd_ = writeLock.fd();
        // Resets lockedFd_ on every way out, exceptions included. Being declared after the lock it
        // is destroyed before it, so the member does not name a descriptor whose lock is already
        // gone.
        struct Held {
            int& fd;
            ~Held() { fd = -1; }
        } held{lockedFd_};
        PDFileDescriptor::Descriptor fd(::dup(writeLock.fd()));
        if (!fd)
            PDFileDescriptor::raiseError("Unable to open", path_, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            PDFileDescriptor::raiseError("Unable to examine", path_, errno);
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size != messageOffsets_.back() || (existed && !fileUnchanged())) {
            // Written by someone else since we read it: our tables must describe the file
            // before new offsets are added to them.
            rescan();
            // The size is fetched again, as the rescan may have repaired the file and changed its
            // length.
            if (::fstat(fd.get(), &st) != 0)
                PDFileDescriptor::raiseError("Unable to examine", path_, errno);
            size = static_cast<uint64_t>(st.st_size);
            if (size != messageOffsets_.back()) {
                // The tables stop short of the file's end: a message appended now would
                // seem to hold the unread ones, so nothing is appended.
                error_ = PDFormat("Unable to read the mailbox %@ to its end; no mail was added to it", path_);
                PDException::raise(PDFileException, error_);
            }
        }
        bool endsWithNewline = true;
        if (size > 0) {
            char last = 0;
            PDFileDescriptor::readExactly(fd.get(), size - 1, &last, 1, path_);
            endsWithNewline = last == '\n';
        }
        if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0)
            PDFileDescriptor::raiseError("Unable to seek in", path_, errno);
        // Advances only after a complete write and marks where the file is cut if a later one
        // fails.
        uint64_t written = size; // the end of the last whole message
        try {
            for (const auto& message : messages) {
                // Entries without a message or header are skipped without an error.
                if (!message || !message->header())
                    continue;
                if (notifiesObservers_)
                    PDNotificationCenter::defaultCenter().postNotificationName(
                        PDMessageWillAppend, notificationObject(),
                        {{PDMessage, message}, {PDDestinationRepository, self()}});
                auto [header, whole, bodyStart] = storedForm(*message);
                uint64_t length = whole.size();
                // A separator counts only at the start of a line. The added line end belongs to
                // the message before: if the file ended at 499, that message now ends at 500 and
                // the new one starts there.
                if (!endsWithNewline) {
                    PDFileDescriptor::writeAll(fd.get(), "\n", 1, path_);
                    ++size;
                    ++messageOffsets_.back();
                    written = size;
                }
                // One write: a process killed in the middle leaves no header without its body.
                willWriteMessage(size, whole);
                PDFileDescriptor::writeAll(fd.get(), whole, path_);
                endsWithNewline = whole.empty() || whole.back() == '\n';
                // The previous last entry is the start of this message; the pushed one is its end
                // and the new end of the file.
                messageOffsets_.push_back(size + length);
                bodyOffsets_.push_back(size + bodyStart);
                header->setIndex(static_cast<unsigned>(headers_.size()));
                headers_.push_back(header);
                // Turned on only after the index is set, so that preparing the header does not
                // look like a change by the user.
                header->setNotifiesObservers(true);
                observeHeader(header);
                size += length;
                written = size;
                appended = true;
            }
            // One synchronization serves the whole batch.
            PDFileDescriptor::synchronize(fd.get(), path_);
            fd.close(path_);
            // A new file also needs its directory entry on disk, or it could be missing after a
            // crash.
            if (!existed)
                PDFileDescriptor::synchronizeDirectoryOf(path_);
        } catch (const std::exception& e) {
            // Cut off a message written in part, keep the whole ones and make them durable.
            if (fd) {
                if (::ftruncate(fd.get(), static_cast<off_t>(written)) == 0)
                    ::fsync(fd.get());
            }
            error_ = exceptionText(e);
            // The tables list just the whole messages, which is also what the cut file holds, so
            // its present state is recorded before the error is passed on.
            updateTimeStamp();
            didWriteMessages();
            if (appended)
                postRepositoryUpdated();
            throw;
        }
        error_.clear();
        updateTimeStamp();
        didWriteMessages();
    }
    // Posted after the table lock and the file's locks have been released.
    if (appended)
        postRepositoryUpdated();
}

// Deleting

bool BerkleyMessageRepository::deleteMessageAtIndex(unsigned index)
{
    return deleteMessagesAtIndices({index}, nullptr);
}

bool BerkleyMessageRepository::deleteMessagesAtIndices(const PDIndexList& given, unsigned* failureIndex)
{
    if (given.empty())
        return true;
    PDIndexList indices = given;
    // Sorting and dropping duplicates lets one pass walk the file from front to back: {3, 1, 3}
    // becomes {1, 3}.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    {
        std::lock_guard guard(lock_);
        // Follows the index being worked on, so that a failure can name it. If the rewrite itself
        // fails, this is the highest index.
        unsigned handling = indices.front();
        try {
            if (!fileUnchanged())
                PDException::raise(PDFileException,
                                   "The mailbox " + path_ + " was changed by another program");
            // All indices are checked before anything is written, so one bad index leaves the file
            // untouched.
            for (unsigned index : indices) {
                handling = index;
                checkIndex(index, "deleteMessagesAtIndices:failureIndex:");
            }
            // Collects what remains behind the first removed message. With offsets 0, 100, 250,
            // 400, 600 and messages 1 and 3 to go, the rewrite starts at 100 and the only range
            // that is not empty is the 150 bytes from 250; the file ends at 250.
            std::vector<PDFileDescriptor::Piece> pieces;
            const uint64_t from = messageOffsets_[indices.front()];
            uint64_t kept = from;
            for (unsigned index : indices) {
                handling = index;
                if (notifiesObservers_)
                    PDNotificationCenter::defaultCenter().postNotificationName(
                        PDMessageWillDelete, notificationObject(), {{PDMessage, messageAtIndex(index)}});
                pieces.push_back(PDFileDescriptor::Piece::range(kept, messageOffsets_[index] - kept));
                kept = messageOffsets_[index + 1];
            }
            uint64_t end = messageOffsets_.back();
            pieces.push_back(PDFileDescriptor::Piece::range(kept, end - kept));
            // The file is changed first; the tables are rebuilt only once that has succeeded.
            rewriteFrom(from, pieces);

            // The tables without the removed messages, the later offsets moved down.
            std::vector<uint64_t> messageOffsets;
            std::vector<uint64_t> bodyOffsets;
            std::vector<std::shared_ptr<Header>> headers;
            std::map<unsigned, MessagePtr> cache;
            size_t count = headers_.size();
            messageOffsets.reserve(count + 1 - indices.size());
            bodyOffsets.reserve(count - indices.size());
            headers.reserve(count - indices.size());
            // Bytes removed so far, which is how far the following messages move down. In the
            // example above, message 2 goes from 250 to 100, and the end from 600 to 600 - 350 =
            // 250.
            uint64_t removed = 0;
            size_t next = 0;
            for (unsigned i = 0; i < count; ++i) {
                if (next < indices.size() && indices[next] == i) {
                    ++next;
                    removed += messageOffsets_[i + 1] - messageOffsets_[i];
                    stopObservingHeader(headers_[i].get());
                    if (auto body = cachedBody(i)) {
                        std::lock_guard observed(observedMutex_);
                        observedBodies_.erase(body->notificationObject());
                        // A caller may still hold the deleted message; its body must no longer
                        // write to a range that now belongs to other mail.
                        body->invalidate();
                    }
                    continue;
                }
                unsigned position = static_cast<unsigned>(headers.size());
                messageOffsets.push_back(messageOffsets_[i] - removed);
                bodyOffsets.push_back(bodyOffsets_[i] - removed);
                headers.push_back(headers_[i]);
                if (auto it = messages_.find(i); it != messages_.end()) {
                    // Cached bodies are kept and shifted, so messages in use stay valid under
                    // their new index.
                    if (auto body = std::dynamic_pointer_cast<LazyCachedBody>(it->second->body()))
                        body->adjustWithOffset(-static_cast<int64_t>(removed));
                    cache[position] = it->second;
                }
            }
            messageOffsets.push_back(end - removed);
            messageOffsets_ = std::move(messageOffsets);
            bodyOffsets_ = std::move(bodyOffsets);
            headers_ = std::move(headers);
            messages_ = std::move(cache);
            correctHeaders();
            updateTimeStamp();
            error_.clear();
        } catch (const std::exception& e) {
            error_ = exceptionText(e);
            PD_LOG_ERROR(ClassName, PDFormat("Exception while deleting a message: %@", error_));
            if (failureIndex)
                *failureIndex = handling;
            // After a failure the tables are read from the file again, whatever state the rewrite
            // left it in.
            rescan();
            return false;
        }
    }
    postRepositoryUpdated();
    return true;
}

// Only changes the flag on the header; the message's bytes stay in the mailbox. A bad index
// raises, so a return is always true.
bool BerkleyMessageRepository::markMessageDeleted(bool deleted, unsigned index)
{
    headerAtIndex(index)->setDeleted(deleted);
    return true;
}

// Write-back of changed headers and bodies

void BerkleyMessageRepository::onHeaderUpdated(const void* header)
{
    // Tells whether the address is one of ours without touching the header. It gives up
    // observedMutex_ before lock_ is taken, which keeps the order of the two locks the same
    // everywhere.
    auto observed = [&] {
        std::lock_guard observedGuard(observedMutex_);
        return observedHeaders_.count(header) != 0;
    };
    // The observer is not tied to one header, so notifications about foreign headers are dropped
    // here without waiting for lock_.
    if (!observed())
        return;
    std::lock_guard guard(lock_);
    // Still observed under the lock: the header is one of ours and alive, and its own
    // index is its position unless the tables are being rebuilt.
    if (observed()) {
        // The pointer is followed only after the second check; before that the header might
        // already have been destroyed.
        unsigned hint = static_cast<const Header*>(header)->index();
        if (hint < headers_.size() && static_cast<const void*>(headers_[hint].get()) == header) {
            headerUpdated(hint);
            return;
        }
        // The hint was wrong, so the position is searched by address.
        for (unsigned i = 0; i < headers_.size(); ++i) {
            if (static_cast<const void*>(headers_[i].get()) == header) {
                headerUpdated(i);
                return;
            }
        }
    }
    PD_LOG_ERROR(ClassName, PDFormat("Header <%@:0x%lx> not found in repository: %@", "Header",
                                     reinterpret_cast<uintptr_t>(header), title()));
}

void BerkleyMessageRepository::headerUpdated(unsigned index)
{
    bool written = false;
    {
        std::lock_guard guard(lock_);
        uint64_t start = messageOffsets_[index];
        uint64_t old = bodyOffsets_[index] - start;
        std::string text = headers_[index]->description();
        try {
            if (!fileUnchanged())
                PDException::raise(PDFileException,
                                   "The mailbox " + path_ + " was changed by another program");
            // Text of the same length goes over the old header in place, as nothing behind it
            // moves. Otherwise all that follows has to shift: with the header at 1000, old length
            // 180, new length 200 and the file's end at 5000, the pieces are the 200 new bytes and
            // the 3820 bytes from 1180.
            if (text.size() == old) {
                PDFileDescriptor::Descriptor fd = PDFileDescriptor::openFile(path_, O_WRONLY);
                if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
                    PDFileDescriptor::raiseError("Unable to seek in", path_, errno);
                PDFileDescriptor::writeAll(fd.get(), text, path_);
                fd.close(path_);
            } else {
                uint64_t end = messageOffsets_.back();
                rewriteFrom(start, {PDFileDescriptor::Piece::text(text),
                                    PDFileDescriptor::Piece::range(start + old, end - start - old)});
            }
        } catch (const std::exception& e) {
            error_ = exceptionText(e);
            PD_LOG_ERROR(ClassName, PDFormat("Unable to write the header of message %@ to %@: %@",
                                             index, path_, error_));
            // Returns the tables to what the file holds, so a header change that could not be
            // written is not shown as stored.
            rescan();
            postRepositoryUpdated();
            return;
        }
        int64_t delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(old);
        if (delta != 0)
            messageResized(index, delta, true);
        updateTimeStamp();
        written = true;
    }
    if (written)
        postCountUpdated();
}

// Adjusts the tables after a message grew or shrank by delta bytes. The start of the message
// itself does not move. A negative delta works on the unsigned offsets because their arithmetic
// wraps.
void BerkleyMessageRepository::messageResized(unsigned index, int64_t delta, bool headerChanged)
{
    // A longer header pushes its own body along, while a changed body still starts where it did
    // and only later ones move.
    unsigned firstMovedBody = headerChanged ? index : index + 1;
    for (size_t j = firstMovedBody; j < bodyOffsets_.size(); ++j)
        bodyOffsets_[j] += delta;
    for (size_t j = index + 1; j < messageOffsets_.size(); ++j)
        messageOffsets_[j] += delta;
    adjustCachedBodies(delta, firstMovedBody);
    auto& header = headers_[index];
    bool notifying = header->notifiesObservers();
    // Setting the size must not be announced, or it would be taken for a new header change and
    // start another write-back. The earlier setting is restored afterwards.
    header->setNotifiesObservers(false);
    header->setSize(static_cast<uint32_t>(messageOffsets_[index + 1] - messageOffsets_[index]));
    header->setNotifiesObservers(notifying);
}

// The address serves only as a key here. The mutex is released before bodyUpdated() takes lock_.
void BerkleyMessageRepository::onBodyUpdated(const void* body)
{
    {
        std::lock_guard observed(observedMutex_);
        if (!observedBodies_.count(body))
            return;
    }
    bodyUpdated(body);
}

void BerkleyMessageRepository::bodyUpdated(const void* object)
{
    std::lock_guard guard(lock_);
    for (auto& [index, message] : messages_) {
        auto body = std::dynamic_pointer_cast<LazyCachedBody>(message->body());
        if (!body || body->notificationObject() != object)
            continue;
        // The length according to the tables, compared with what the body reports now. A repeated
        // report of the same change finds both equal and merely refreshes the stamp.
        uint64_t old = messageOffsets_[index + 1] - bodyOffsets_[index];
        uint64_t now = body->size();
        if (now != old)
            messageResized(index, static_cast<int64_t>(now) - static_cast<int64_t>(old), false);
        updateTimeStamp();
        return;
    }
    // No cached body matches the address, so the tables cannot be brought into line with whatever
    // was changed, and the call raises.
    PDException::raise(NSInternalInconsistencyException,
                       PDFormat("%@ %@: notification illegally received for body %@", ClassName,
                                "bodyUpdated:", PDFormat("%p", object)));
}
