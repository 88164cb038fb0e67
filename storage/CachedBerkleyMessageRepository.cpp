/*
 * Keeps a table of contents next to a mailbox, so that opening it need not scan the mail: a file
 * header with a count and the mailbox's time, then one fixed-size record per message. Opening
 * checks the table against the mailbox and scans when they disagree; headers made from records
 * read their full lines from the mailbox on demand. Appends leave a note behind the records before
 * each message is written, which the next open uses to remove a torn one. After a fetch the tables
 * in memory may be released, leaving a count and an end offset until something needs them again.
 */
#include "storage/CachedBerkleyMessageRepository.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDUserDefaults.h"
#include "storage/SpoolLock.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* ClassName = "CachedBerkleyMessageRepository";
constexpr const char* TableOfContentsName = "TableOfContents";

// Writes the value lowest byte first whatever the host's byte order, so 0x01020304 is stored as 04
// 03 02 01. The string must already reach past at + 3; nothing is grown here.
void put32(std::string& out, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t get32(const char* data)
{
    uint32_t value = 0;
    // Goes from the highest byte down, shifting as it goes. The cast to unsigned char matters: a
    // plain char of 0xFF could widen to -1 and set all the upper bits.
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

template <size_t N>
void copyCut(std::array<char, N>& into, const std::optional<std::string>& value)
{
    // Clearing first gives a missing value all zero bytes and leaves nothing after a short one,
    // which rebuild() relies on when it compares these arrays whole. At most N - 1 bytes are
    // copied, so the last stays NUL; the cut is by bytes and can fall inside a multibyte
    // character.
    into.fill(0);
    if (value)
        std::memcpy(into.data(), value->data(), std::min(value->size(), N - 1));
}

template <size_t N>
std::string textOf(const std::array<char, N>& field)
{
    // The search for the NUL stops at N, so a field without one still gives a bounded string.
    return std::string(field.data(), strnlen(field.data(), N));
}

bool sameKey(std::string_view key, const char* name)
{
    // The lengths are compared first because a string_view need not end in a NUL; strncasecmp then
    // stays within both. Letter case is ignored, but the colon is part of the name.
    return key.size() == std::strlen(name) && strncasecmp(key.data(), name, key.size()) == 0;
}

std::string fileHeaderBytes(uint32_t count, int32_t mailboxTime)
{
    // The layout is magic at 0, count at 4 and mailbox time at 8, the same places that the readers
    // pass to get32.
    std::string out(CachedBerkleyMessageRepository::FileHeaderSize, '\0');
    put32(out, 0, CachedBerkleyMessageRepository::TableOfContentsMagic);
    put32(out, 4, count);
    put32(out, 8, static_cast<uint32_t>(mailboxTime));
    return out;
}

// Continues after short writes and interrupted calls until every byte is out. A return of zero
// counts as failure, since repeating it might never end. On false, some of the bytes may already
// be in the file, so callers order their writes with that in mind.
bool writeAt(int fd, uint64_t offset, std::string_view bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads from the start of the file, whatever its current position. A file that has become shorter
// than the asked length makes pread return 0, and the result is false rather than a string with a
// zero-filled tail taken for data.
bool readAll(int fd, std::string& into, size_t length)
{
    into.assign(length, '\0');
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, into.data() + done, length - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string systemError(int error) { return std::strerror(error); }

// Notes that the message text is about to be written at `message`: first that nothing is
// being written there, then its text, then the message, so that a kill between the writes
// leaves a note that holds.
bool notePendingMessage(int toc, uint64_t at, uint32_t magic, uint32_t count, uint64_t start, uint64_t message,
                        std::string_view text, uint64_t hash)
{
    // The two heads differ in their end field alone. With end equal to message the note claims no
    // text, so leftovers of the previous note's text are not taken for this message's. For a
    // message of 250 bytes at 1000, the first head ends at 1000 and the second at 1250. The
    // offsets are cut to 32 bits, so callers check that limit before they come here.
    auto head = [&](uint64_t end) {
        std::string out(CachedBerkleyMessageRepository::PendingNoteSize, '\0');
        put32(out, 0, magic);
        put32(out, 4, count);
        put32(out, 8, static_cast<uint32_t>(start));
        put32(out, 12, static_cast<uint32_t>(message));
        put32(out, 16, static_cast<uint32_t>(end));
        put32(out, 20, static_cast<uint32_t>(hash));
        put32(out, 24, static_cast<uint32_t>(hash >> 32));
        return out;
    };
    // The order of the operands is the order of the writes, and a failed one stops the rest. The
    // text goes right behind the head, where the next open looks for it.
    return writeAt(toc, at, head(message)) &&
           writeAt(toc, at + CachedBerkleyMessageRepository::PendingNoteSize, text) &&
           writeAt(toc, at, head(message + text.size()));
}

// "%a, %d %b %y %H:%M:%S %z" of the local time, with a line end. Written out by hand:
// strftime looks at the time zone file again on every call, which made opening a large
// mailbox from its table of contents several times slower.
std::optional<std::string> dateText(std::time_t seconds)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm local{};
    // The weekday and month are used as array indices below, so values outside the arrays are
    // refused here.
    if (!::localtime_r(&seconds, &local) || local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 ||
        local.tm_mon > 11)
        return std::nullopt;
    // tm_gmtoff is in seconds east of UTC. For -12600 this gives -210 minutes, then the sign '-'
    // and 210, printed as -0330. The sign is kept apart because an offset of -30 minutes has zero
    // hours and would lose it in the division.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    offset = offset < 0 ? -offset : offset;
    char text[64];
    // tm_year counts from 1900, so 124 prints as 24. Adding 100 before the second remainder keeps
    // years before 1900 from printing a negative number: -1 becomes 99.
    int length = std::snprintf(text, sizeof text, "%s, %02d %s %02d %02d:%02d:%02d %c%02ld%02ld\n",
                               days[local.tm_wday], local.tm_mday, months[local.tm_mon],
                               (local.tm_year % 100 + 100) % 100, local.tm_hour, local.tm_min, local.tm_sec,
                               sign, offset / 60, offset % 60);
    // snprintf returns the length it wanted, so a value of the buffer's size or more means the
    // text was cut; no date is better than half of one.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text)
        return std::nullopt;
    return std::string(text, static_cast<size_t>(length));
}

} // namespace

// Records

TableOfContentsRecord TableOfContentsRecord::recordForHeader(const Header& header, uint32_t messageOffset,
                                                             uint32_t bodyOffset, uint32_t messageEndOffset)
{
    TableOfContentsRecord record;
    // When the table is read back, this size has to equal the distance between the message's two
    // offsets, or the table is rebuilt.
    record.virtualSize = header.size();
    record.status = (header.isRead() ? Read : 0) | (header.isDeleted() ? Deleted : 0) |
                    (header.isMIME() ? MIME : 0) | (header.isNeXTmail() ? NeXTmail : 0) |
                    (header.isReadReceipt() ? ReadReceipt : 0);
    copyCut(record.subject, header.subject());
    copyCut(record.from, header.from());
    auto seconds = header.calendarDate();
    // A missing date, or one that does not fit a positive 32-bit number, is stored as 0. Readers
    // take 0 as "no date in the record".
    record.date = seconds && *seconds > 0 && *seconds <= INT32_MAX ? static_cast<int32_t>(*seconds) : 0;
    record.messageOffset = messageOffset;
    record.bodyOffset = bodyOffset;
    record.messageEndOffset = messageEndOffset;
    return record;
}

// Numbers go through put32, so the table does not depend on the machine that wrote it. Each text
// is copied without its last byte, which stays zero from the string's construction. decode() and
// the flag count in unreadCount() use the same field positions, so they have to change together.
std::string TableOfContentsRecord::encode() const
{
    std::string out(Size, '\0');
    put32(out, 0, magic);
    put32(out, 4, messageOffset);
    put32(out, 8, bodyOffset);
    put32(out, 12, messageEndOffset);
    put32(out, 16, virtualSize);
    put32(out, 20, status);
    put32(out, 24, static_cast<uint32_t>(date));
    std::memcpy(out.data() + 28, from.data(), FromSize - 1);
    std::memcpy(out.data() + 69, subject.data(), SubjectSize - 1);
    return out;
}

// Refuses only input that is too short. The magic and the offsets are handed over as found, and
// callers have to check them before relying on the record.
std::optional<TableOfContentsRecord> TableOfContentsRecord::decode(const char* data, size_t length)
{
    if (length < Size)
        return std::nullopt;
    TableOfContentsRecord record;
    record.magic = get32(data);
    record.messageOffset = get32(data + 4);
    record.bodyOffset = get32(data + 8);
    record.messageEndOffset = get32(data + 12);
    record.virtualSize = get32(data + 16);
    record.status = get32(data + 20);
    record.date = static_cast<int32_t>(get32(data + 24));
    // The last byte of each text stays NUL, whatever the file holds.
    std::memcpy(record.from.data(), data + 28, FromSize - 1);
    std::memcpy(record.subject.data(), data + 69, SubjectSize - 1);
    return record;
}

std::string TableOfContentsRecord::fromText() const { return textOf(from); }
std::string TableOfContentsRecord::subjectText() const { return textOf(subject); }

// CachedHeader

CachedHeader::CachedHeader(const TableOfContentsRecord& record,
                           std::weak_ptr<CachedBerkleyMessageRepository> repository)
    : record_(record),
      read_(record.status & TableOfContentsRecord::Read),
      readReceipt_(record.status & TableOfContentsRecord::ReadReceipt),
      mime_(record.status & TableOfContentsRecord::MIME),
      nextMail_(record.status & TableOfContentsRecord::NeXTmail),
      deleted_(record.status & TableOfContentsRecord::Deleted),
      repository_(std::move(repository))
{
    // Observers are muted while the size is set, since filling a header from its record is not a
    // change that should be announced.
    setNotifiesObservers(false);
    setSize(record.virtualSize);
    setNotifiesObservers(true);
}

CachedHeader::CachedHeader(const std::string& subject, const std::string& from, const std::string& date,
                           std::weak_ptr<CachedBerkleyMessageRepository> repository)
    : texts_(std::make_unique<const Texts>(Texts{from, date, subject})), repository_(std::move(repository))
{
}

// Makes the full header lines present, reading them through the repository the first time. If the
// repository is gone or cannot read them, faulted_ stays false: the header goes on with what it
// has and the next call tries again. The const_cast lets const accessors load lazily.
void CachedHeader::fault() const
{
    if (faulted_)
        return;
    if (auto repository = repository_.lock())
        repository->faultCachedHeader(const_cast<CachedHeader&>(*this));
}

// Splits the text into lines that keep their line end; "From a\nTo: b" gives "From a\n" and then
// "To: b". Observers are muted meanwhile, as these lines were already in the mailbox. faulted_ is
// set last, once all lines are in, and also for an empty text.
void CachedHeader::addFaultedLines(const std::string& text)
{
    bool notifying = notifiesObservers();
    setNotifiesObservers(false);
    size_t start = 0;
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        size_t end = newline == std::string::npos ? text.size() : newline + 1;
        addOther(std::string_view(text).substr(start, end - start));
        start = end;
    }
    setNotifiesObservers(notifying);
    faulted_ = true;
}

const Header::Lines& CachedHeader::header() const
{
    fault();
    return Header::header();
}

std::optional<std::string> CachedHeader::stringForKey(std::string_view key, std::uint32_t* index) const
{
    fault();
    return Header::stringForKey(key, index);
}

// Lets a message list show subject, sender and date without touching the mailbox. Any other key,
// or a header already faulted, goes to the full lines. A subject or sender from a record may be
// cut to the field's size, so the same key can give a longer text after the fault.
std::optional<std::string> CachedHeader::substringForKey(std::string_view key) const
{
    if (!faulted_) {
        bool subject = sameKey(key, "Subject:"), from = !subject && sameKey(key, "From:");
        bool date = !subject && !from && sameKey(key, "Date:");
        if (texts_) {
            if (subject)
                return texts_->subject;
            if (from)
                return texts_->from;
            if (date)
                return texts_->date;
        } else {
            // An empty field and a date of 0 both answer "no value" straight away, without reading
            // the mailbox to look for one.
            std::string text;
            if (subject)
                text = record_.subjectText();
            else if (from)
                text = record_.fromText();
            else if (date)
                return record_.date > 0 ? dateText(record_.date) : std::nullopt;
            if (subject || from)
                return text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
        }
    }
    fault();
    return Header::substringForKey(key);
}

std::optional<std::time_t> CachedHeader::calendarDate() const
{
    // The record's date spares a read of the mailbox. Without one, or once the lines are loaded,
    // the base class works it out.
    if (!faulted_ && record_.date > 0)
        return record_.date;
    return Header::calendarDate();
}

void CachedHeader::setFlag(bool& flag, bool value)
{
    // Setting a flag to the value it already has announces nothing, so no needless update goes
    // out.
    if (flag == value)
        return;
    flag = value;
    postUpdate();
}

void CachedHeader::setField(int index, const Value& value, bool prepend)
{
    // The lines from the file must be in before one is changed; a fault that came afterwards would
    // add the old lines to the new one.
    fault();
    if (index == 19 || index == 20) // NeXT attachment, NeXT reference
        setNeXTmail(true);
    else if (index >= 22 && index <= 24) // content type, encoding, disposition
        setMIME(true);
    Header::setField(index, value, prepend);
}

HeaderPtr CachedHeader::copy() const
{
    fault();
    // The new header is built from the lines alone, so the size and the flags held in this
    // object's own members are carried over by hand. They may differ from what the lines say,
    // since a flag can be changed without its line being changed.
    auto plain = std::make_shared<Header>(Header::header());
    plain->setNotifiesObservers(false);
    plain->setSize(size());
    plain->setRead(read_);
    plain->setDeleted(deleted_);
    if (plain->isReadReceipt() != isReadReceipt())
        plain->setReadReceipt(isReadReceipt());
    plain->setNotifiesObservers(true);
    return plain;
}

// The repository

std::shared_ptr<CachedBerkleyMessageRepository> CachedBerkleyMessageRepository::repositoryWithPath(
    const std::string& path)
{
    auto repository = std::make_shared<CachedBerkleyMessageRepository>(path);
    // open() waits until a shared_ptr owns the object: headers made while loading hold a weak
    // pointer to the repository, taken from self(), and there is none to take inside the
    // constructor.
    repository->open();
    return repository;
}

CachedBerkleyMessageRepository::CachedBerkleyMessageRepository(std::string path)
    : BerkleyMessageRepository(std::move(path))
{
}

// The table is a sibling of the mailbox: "/m/inbox/mbox" gives "/m/inbox/TableOfContents". A path
// without a slash gives an empty string, which callers take as "no table": the mailbox is then
// scanned and nothing is stored.
std::string CachedBerkleyMessageRepository::tableOfContentsPathForMailbox(const std::string& mailboxPath)
{
    size_t slash = mailboxPath.rfind('/');
    if (slash == std::string::npos)
        return "";
    return mailboxPath.substr(0, slash + 1) + TableOfContentsName;
}

// messageOffsets_ has one entry more than headers_, so message i ends where entry i + 1 says;
// three messages have four offsets. The casts keep the low 32 bits, which is why
// archiveTableOfContentsAsNew() and appendMissingRecords() look at the last offset before they
// store records.
TableOfContentsRecord CachedBerkleyMessageRepository::recordAt(unsigned index) const
{
    return TableOfContentsRecord::recordForHeader(*headers_[index],
                                                  static_cast<uint32_t>(messageOffsets_[index]),
                                                  static_cast<uint32_t>(bodyOffsets_[index]),
                                                  static_cast<uint32_t>(messageOffsets_[index + 1]));
}

// Needs messageOffsets_ to hold the start of this message already, which is the end of the one
// before or the initial 0. It then pushes this message's end, which becomes the next one's start.
// The index is set from the header's place in the list before the header is observed.
void CachedBerkleyMessageRepository::addOffsetsAndHeaderForRecord(const TableOfContentsRecord& record)
{
    auto owner = std::static_pointer_cast<CachedBerkleyMessageRepository>(self());
    auto header = std::make_shared<CachedHeader>(record, owner);
    header->setIndex(static_cast<unsigned>(headers_.size()));
    headers_.push_back(header);
    observeHeader(header);
    messageOffsets_.push_back(record.messageEndOffset);
    bodyOffsets_.push_back(record.bodyOffset);
}

void CachedBerkleyMessageRepository::initializeMessageOffsets()
{
    // rebuild() takes lock_ again under this guard, as do many methods here that call each other,
    // so the mutex has to be recursive.
    std::lock_guard guard(lock_);
    clearTables();
    struct stat mailbox {};
    if (::stat(path_.c_str(), &mailbox) != 0) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to stat mailbox: %@: %s", path_, systemError(errno)));
        return;
    }
    std::string tocPath = tableOfContentsPath();
    if (tocPath.empty()) {
        scanMailbox();
        return;
    }
    removeStrayTables();
    PDFileDescriptor::Descriptor fd(::open(tocPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A table that does not exist yet is the normal first open and is not logged; any other
        // failure is. Both end in a rebuild.
        if (errno != ENOENT)
            PD_LOG_ERROR(ClassName, PDFormat("Unable to open table of contents for mailbox: %@: %s",
                                             path_, systemError(errno)));
        rebuild({});
        return;
    }

    // Read and check everything before a single header is made from it.
    struct stat toc {};
    std::string bytes;
    if (::fstat(fd.get(), &toc) != 0 || toc.st_size < static_cast<off_t>(FileHeaderSize) ||
        !readAll(fd.get(), bytes, static_cast<size_t>(toc.st_size)) ||
        get32(bytes.data()) != TableOfContentsMagic) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to open table of contents for mailbox: %@: %s", path_,
                                         "no table of contents header"));
        rebuild({});
        return;
    }
    // Everything needed is in memory now, so the descriptor is closed before a repair or a rebuild
    // works on the table.
    fd.reset();
    uint32_t count = get32(bytes.data() + 4);
    int32_t mailboxTime = static_cast<int32_t>(get32(bytes.data() + 8));
    // The count comes from the file and may promise more than there is, so the loop and the
    // reservation are bounded by the whole records present. With a count of 10 and room for 7,
    // seven are read and the table is then reported as short.
    size_t available = (bytes.size() - FileHeaderSize) / TableOfContentsRecord::Size;

    std::vector<TableOfContentsRecord> records;
    records.reserve(std::min<size_t>(count, available));
    std::string problem;
    uint64_t end = 0;
    for (size_t i = 0; i < std::min<size_t>(count, available); ++i) {
        auto record = TableOfContentsRecord::decode(bytes.data() + FileHeaderSize + i * TableOfContentsRecord::Size,
                                                    TableOfContentsRecord::Size);
        if (record->magic != TableOfContentsRecord::Magic) {
            problem = PDFormat("Unable to read record at index (%u) within table of contents for mailbox: %@: %s",
                               static_cast<unsigned>(i), path_, "bad record magic");
            break;
        }
        // Kept before its offsets are checked, and reading goes on after a bad offset, because
        // rebuild() can still carry over the flags of records that match a scanned message. Only a
        // wrong magic ends the loop, since what follows may not be records at all.
        records.push_back(*record);
        if (!problem.empty())
            continue;
        // Each message starts where the previous one ended and holds its body.
        if (record->messageOffset != end || record->bodyOffset < record->messageOffset ||
            record->messageEndOffset < record->bodyOffset ||
            record->virtualSize != record->messageEndOffset - record->messageOffset ||
            (record->status & ~uint32_t(0x1F)) != 0)
            problem = PDFormat("Unable to read record at index (%u) within table of contents for mailbox: %@: %s",
                               static_cast<unsigned>(i), path_, "offsets out of order");
        // Carried to the next record, whose message must start exactly here. After the loop it is
        // where the mailbox should end.
        end = record->messageEndOffset;
    }
    const size_t expected = FileHeaderSize + size_t(count) * TableOfContentsRecord::Size;
    // The note of an append that did not reach its records.
    std::optional<PendingNote> pending;
    if (problem.empty() && bytes.size() >= expected + PendingNoteSize) {
        const char* note = bytes.data() + expected;
        const uint32_t magic = get32(note);
        PendingNote found;
        // The magic tells how much to undo: the whole batch, or just the message that was being
        // written.
        found.wholeAppend = magic == PendingAppendMagic;
        found.count = count;
        found.start = get32(note + 8);
        found.message = get32(note + 12);
        found.end = get32(note + 16);
        // The 64-bit hash was stored as two halves, the lower one first.
        found.hash = get32(note + 20) | uint64_t(get32(note + 24)) << 32;
        if ((magic == PendingAppendMagic || magic == PendingMessageMagic) && get32(note + 4) == count &&
            found.start >= end && found.start <= found.message && found.message <= found.end &&
            bytes.size() - expected - PendingNoteSize >= found.end - found.message) {
            // A view into bytes, not a copy, so the note may not outlive this function's buffer.
            // The condition above has made sure that the whole text is there.
            found.text = std::string_view(note + PendingNoteSize, found.end - found.message);
            pending = found;
        }
    }
    if (problem.empty() && available < count)
        problem = PDFormat("Unable to read record at index (%u) within table of contents for mailbox: %@: %s",
                           static_cast<unsigned>(available), path_, "table of contents is short");
    else if (problem.empty() && !pending && bytes.size() != expected)
        problem = PDFormat("Unable to read record at index (%u) within table of contents for mailbox: %@: %s",
                           count, path_, "unexpected bytes after the last record");
    if (!problem.empty()) {
        PD_LOG_ERROR(ClassName, problem);
        rebuild(records);
        return;
    }
    if (pending) {
        // Cut short inside the noted append: what it wrote goes; the records describe the rest.
        bool cut = static_cast<uint64_t>(mailbox.st_size) > end && cutTornAppend(*pending, mailbox);
        if (cut)
            repairedStamp_ = currentStamp();
        // Now the mailbox ends where the records do, either because the append was cut or because
        // it had written nothing yet. The note is dropped from the table, and after a cut the
        // header gets the mailbox's new time.
        if (static_cast<uint64_t>(mailbox.st_size) == end) {
            PDFileDescriptor::Descriptor table(::open(tocPath.c_str(), O_RDWR | O_CLOEXEC));
            if (table && ::ftruncate(table.get(), static_cast<off_t>(expected)) == 0) {
                if (cut)
                    writeAt(table.get(), 0,
                            fileHeaderBytes(count, static_cast<int32_t>(mailbox.st_mtim.tv_sec)));
                // Follows what was stored, so that the comparison below judges the repaired table
                // and not the state from before the repair.
                mailboxTime = static_cast<int32_t>(cut ? mailbox.st_mtim.tv_sec : mailboxTime);
            }
        }
    }
    // The time has whole seconds, so the size is compared too. If the records end at 5000 and the
    // file has 5200 bytes, the table is rebuilt even when the times agree. The records go along so
    // that their flags are kept where messages match.
    if (mailboxTime != static_cast<int32_t>(mailbox.st_mtim.tv_sec) ||
        end != static_cast<uint64_t>(mailbox.st_size)) {
        PD_LOG_WARNING(ClassName, PDFormat("Table of contents of mailbox %@ does not match the mailbox "
                                           "(changed by another program); rebuilding it",
                                           path_));
        rebuild(records);
        return;
    }
    // The first message starts at 0, and each record adds its end; hence one offset more than
    // there are records.
    messageOffsets_.assign(1, 0);
    messageOffsets_.reserve(records.size() + 1);
    bodyOffsets_.reserve(records.size());
    headers_.reserve(records.size());
    for (const auto& record : records)
        addOffsetsAndHeaderForRecord(record);
}

// Gives the same value however the bytes are divided among calls. A word begun earlier is filled
// byte by byte, then whole words are taken, then the rest waits. Five bytes followed by twelve:
// three complete the first word, eight make the second and one is left pending.
void CachedBerkleyMessageRepository::RunningHash::add(std::string_view bytes)
{
    size_t i = 0;
    for (; filled_ > 0 && i < bytes.size(); ++i)
        addByte(bytes[i]);
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        // addByte() puts the first byte lowest. Swapping on big-endian machines makes this fast
        // path mix the same word, so the value does not depend on the path taken.
        if constexpr (std::endian::native == std::endian::big)
            word = __builtin_bswap64(word);
        mix(word);
    }
    for (; i < bytes.size(); ++i)
        addByte(bytes[i]);
    length_ += bytes.size();
}

// Works on a copy of the state, so the value can be asked for between two messages and adding can
// go on. The length is mixed in because pending zero bytes leave no trace: "a" and "a" followed by
// a zero byte would otherwise agree.
uint64_t CachedBerkleyMessageRepository::RunningHash::value() const
{
    uint64_t h = state_;
    h ^= pending_ * 0x9E3779B97F4A7C15ull;
    h ^= length_;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    return h ^ (h >> 33);
}

void CachedBerkleyMessageRepository::RunningHash::addByte(char c)
{
    pending_ |= uint64_t(static_cast<unsigned char>(c)) << (8 * filled_);
    if (++filled_ == 8) {
        mix(pending_);
        pending_ = 0;
        filled_ = 0;
    }
}

void CachedBerkleyMessageRepository::RunningHash::mix(uint64_t word)
{
    state_ = std::rotl(state_ ^ (word * 0x87C37B91114253D5ull), 31) * 0x4CF5AD432745937Full;
}

uint64_t CachedBerkleyMessageRepository::pendingHash(std::string_view bytes)
{
    // Equals the running value that was noted when the same bytes were added in pieces, which is
    // what cutTornAppend() compares it with.
    RunningHash hash;
    hash.add(bytes);
    return hash.value();
}

// Removes from the mailbox what a noted append wrote before it ended. True means the file was cut,
// and mailbox then holds its new stat. False means that nothing needed to go, that the note no
// longer applies, or that a step failed; the caller compares table and mailbox afterwards in
// either case.
bool CachedBerkleyMessageRepository::cutTornAppend(const PendingNote& note, struct stat& mailbox)
{
    // Under the mailbox's locks (those this repository holds to append, or its own).
    std::optional<SpoolLock> ownLock;
    // A descriptor that is already locked is used as it is. Otherwise ownLock takes the locks and
    // holds them until this function returns, over both the checks and the cut.
    int fd = lockedFd_;
    if (fd < 0) {
        ownLock.emplace(path_);
        if (ownLock->lock() != SpoolLock::Status::Locked)
            return false;
        fd = ownLock->fd();
    }
    // Looked at again under the locks: the append may have ended since the table was read
    // (its records then replace the note), or another repair may have been made.
    const uint64_t noteAt = FileHeaderSize + uint64_t(note.count) * TableOfContentsRecord::Size;
    PDFileDescriptor::Descriptor table(::open(tableOfContentsPath().c_str(), O_RDWR | O_CLOEXEC));
    char head[FileHeaderSize];
    char noted[PendingNoteSize];
    if (!table || ::pread(table.get(), head, FileHeaderSize, 0) != static_cast<ssize_t>(FileHeaderSize) ||
        get32(head + 4) != note.count ||
        ::pread(table.get(), noted, PendingNoteSize, static_cast<off_t>(noteAt)) !=
            static_cast<ssize_t>(PendingNoteSize) ||
        get32(noted + 8) != note.start || get32(noted + 12) != note.message || get32(noted + 16) != note.end ||
        (get32(noted) == PendingAppendMagic) != note.wholeAppend)
        return false;
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return false;
    const uint64_t size = static_cast<uint64_t>(now.st_size);
    // The file ends at or before the start of the append, or before the noted message, so none of
    // that message is there to cut.
    if (size <= note.start || size < note.message)
        return false;
    // What the file holds from the noted message on, against the message's text: the part
    // that matches was written before the kill. Mail another program delivered after it
    // begins with its separator line.
    std::string region(static_cast<size_t>(std::min(size, note.end + 64) - note.message), '\0');
    if (::pread(fd, region.data(), region.size(), static_cast<off_t>(note.message)) !=
        static_cast<ssize_t>(region.size()))
        return false;
    // Length of the beginning that the file shares with the noted text; three cases follow from
    // it.
    size_t same = 0;
    while (same < note.text.size() && same < region.size() && region[same] == note.text[same])
        ++same;
    uint64_t written; // where the bytes of the append end
    if (same == note.text.size()) {
        written = note.end;
    } else if (note.message + same == size) {
        // The file ends in the middle of the message: everything from the noted position to the
        // end belongs to the append.
        written = size;
    } else {
        // The other program may have ended the cut-short line before its own.
        size_t last = same;
        // Steps over the line ends to the first other character. After a message cut at "hel" and
        // followed by "\n\nFrom b", last moves from the first line end to the F. The search then
        // goes backwards from there, because the match may already have run into the new separator
        // where the two texts happen to agree.
        while (last + 1 < region.size() && region[last] == '\n')
            ++last;
        const size_t next = region.rfind("From ", last);
        if (next == std::string::npos) {
            PD_LOG_ERROR(ClassName, PDFormat("Mailbox %@ holds a message whose append was cut short, followed by "
                                             "text that is not a message; it is left as it is",
                                             path_));
            return false;
        }
        written = note.message + next;
    }
    if (!note.wholeAppend && written >= note.end)
        return false; // the message was written whole
    // With a batch starting at 1000, its last message noted at 1600 and bytes written up to 1700,
    // a whole append loses 700 bytes. Otherwise only the 100 bytes of the torn message go and the
    // earlier one stays.
    const uint64_t from = note.wholeAppend ? note.start : note.message;
    if (written <= from)
        return false;
    if (note.wholeAppend && note.message > note.start) {
        // The batch's whole messages go too, only when they are still the ones written.
        std::string before(static_cast<size_t>(note.message - note.start), '\0');
        // The hash covers the bytes from the start of the batch up to the noted message. If they
        // have changed, the range may hold something other than what was appended, and removing it
        // could take other mail along.
        if (::pread(fd, before.data(), before.size(), static_cast<off_t>(note.start)) !=
                static_cast<ssize_t>(before.size()) ||
            pendingHash(before) != note.hash) {
            PD_LOG_ERROR(ClassName, PDFormat("Mailbox %@ was changed after an append to it was cut short; "
                                             "it is left as it is",
                                             path_));
            return false;
        }
    }
    // Bytes behind the append are mail that arrived later, so the gap is closed around them.
    // Without any, cutting off the end is enough.
    if (written < size) {
        try {
            removeRangeLocked(path_, fd, from, written, size);
        } catch (const PDException& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to remove the unfinished append to mailbox %@: %@", path_,
                                             e.reason()));
            return false;
        }
        PD_LOG_WARNING(ClassName, PDFormat("Mailbox %@ held an append that was cut short, with mail after it; "
                                           "its %@ bytes were removed",
                                           path_, written - from));
    } else {
        if (::ftruncate(fd, static_cast<off_t>(from)) != 0 || ::fsync(fd) != 0) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to cut off the unfinished last message of mailbox %@: %s",
                                             path_, systemError(errno)));
            return false;
        }
        PD_LOG_WARNING(ClassName, PDFormat("Mailbox %@ ended inside a message whose append was cut short; "
                                           "%@ bytes of it were removed",
                                           path_, size - from));
    }
    // The note goes with what it described, under the same locks; a table that keeps it
    // would have the next open repair the file again.
    if (::ftruncate(table.get(), static_cast<off_t>(noteAt)) != 0) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to truncate table of contents of mailbox: %@: %s", path_,
                                         systemError(errno)));
        ::unlink(tableOfContentsPath().c_str());
    }
    if (::fstat(fd, &now) != 0)
        return false;
    // The caller goes on with the size and time after the cut; the old ones would make the table
    // look out of date.
    mailbox = now;
    return true;
}

void CachedBerkleyMessageRepository::removeStrayTables()
{
    // A rewrite names its new table "TableOfContents-N" only for the moment before the
    // rename; one older than this was left by a process that ended there.
    constexpr time_t kOldEnough = 60;
    std::string tocPath = tableOfContentsPath();
    std::string directory = tocPath.substr(0, tocPath.rfind('/') + 1);
    std::string prefix = std::string(TableOfContentsName) + "-";
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        return;
    time_t now = std::time(nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Takes only the prefix followed by digits: "TableOfContents-12" qualifies, while
        // "TableOfContents-" and "TableOfContents-1a" are left alone, and so is the table itself.
        if (!name.starts_with(prefix) || name.size() == prefix.size() ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
            continue;
        std::string stray = directory + name;
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link is skipped instead of being judged
        // by its target. Only regular files of this process's own user, old enough not to belong
        // to a running rewrite, are removed.
        if (::lstat(stray.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            now - st.st_mtim.tv_sec < kOldEnough)
            continue;
        if (::unlink(stray.c_str()) == 0)
            PD_LOG_WARNING(ClassName, PDFormat("Removed %@, left by a table of contents rewrite that was cut short",
                                               stray));
    }
    ::closedir(dir);
}

// Replaces the headers added from index first on by ones that hold just their record and read
// their lines when asked. This keeps a large append from holding every full header in memory.
void CachedBerkleyMessageRepository::keepAppendedAsRecords(size_t first)
{
    // Only headers no one else holds: a header handed out must stay the one whose flags
    // are written.
    auto owner = std::static_pointer_cast<CachedBerkleyMessageRepository>(self());
    if (!owner || messageOffsets_.back() > UINT32_MAX)
        return;
    for (size_t i = first; i < headers_.size(); ++i) {
        auto& header = headers_[i];
        // A use count of 1 means that headers_ is the sole owner. A header that is already backed
        // by a record needs no replacing.
        if (header.use_count() != 1 || std::dynamic_pointer_cast<CachedHeader>(header))
            continue;
        auto kept = std::make_shared<CachedHeader>(recordAt(static_cast<unsigned>(i)), owner);
        kept->setIndex(static_cast<unsigned>(i));
        // The old header stops being observed before the assignment lets go of it. The new one
        // already has its index by the time it is observed.
        stopObservingHeader(header.get());
        header = kept;
        observeHeader(header);
    }
}

void CachedBerkleyMessageRepository::willWriteMessage(uint64_t start, std::string_view text)
{
    // Without a table to note in, or past the 32-bit offsets, the message is written without a
    // note.
    if (!pendingTable_ || start + text.size() > UINT32_MAX)
        return;
    const uint64_t noteAt = FileHeaderSize + uint64_t(pendingCount_) * TableOfContentsRecord::Size;
    if (!pendingStarted_) {
        // The table was found in step before the locks were taken: it still has to be, and
        // be the one at the path, now that they are held.
        char head[FileHeaderSize];
        struct stat table {};
        struct stat named {};
        if (::fstat(pendingTable_.get(), &table) != 0 || ::stat(tableOfContentsPath().c_str(), &named) != 0 ||
            table.st_ino != named.st_ino || table.st_dev != named.st_dev ||
            static_cast<uint64_t>(table.st_size) != noteAt || headers_.size() != pendingCount_ ||
            ::pread(pendingTable_.get(), head, FileHeaderSize, 0) != static_cast<ssize_t>(FileHeaderSize) ||
            get32(head + 4) != pendingCount_) {
            // Dropping the descriptor turns notes off for the rest of this append, so nothing is
            // written into a table that was replaced or changed in between.
            pendingTable_.reset();
            return;
        }
        pendingStarted_ = true;
        pendingStart_ = start;
        pendingHash_ = {};
    } else if (start > pendingEnd_) {
        pendingHash_.add(std::string(start - pendingEnd_, '\n')); // a line end the last message lacked
    }
    if (!notePendingMessage(pendingTable_.get(), noteAt, pendingWholeAppend_ ? PendingAppendMagic : PendingMessageMagic,
                            pendingCount_, pendingStart_, start, text, pendingHash_.value())) {
        pendingTable_.reset();
        return;
    }
    // Added after the note is written: the noted hash stands for the bytes before the message,
    // while the message itself is compared by its text.
    pendingHash_.add(text);
    pendingEnd_ = start + text.size();
}

void CachedBerkleyMessageRepository::didWriteMessages()
{
    // The note has done its work once the messages are written. appendMissingRecords() opens the
    // table by its path again and writes the new records over the note.
    pendingTable_.reset();
    appendMissingRecords();
}

// Scans the mailbox afresh, takes over the read and deleted flags from matching old records, and
// writes a whole new table. Records are compared by index as well as by content, so messages that
// moved in the file keep the flags found by the scan.
void CachedBerkleyMessageRepository::rebuild(const std::vector<TableOfContentsRecord>& previous)
{
    std::lock_guard guard(lock_);
    scanMailbox();
    // Flags changed here live only in the table: keep those of messages that are still
    // where they were, with the same size, sender and subject.
    size_t common = std::min(previous.size(), headers_.size());
    for (size_t i = 0; i < common; ++i) {
        TableOfContentsRecord fresh = recordAt(static_cast<unsigned>(i));
        const TableOfContentsRecord& old = previous[i];
        if (old.messageOffset != fresh.messageOffset || old.bodyOffset != fresh.bodyOffset ||
            old.messageEndOffset != fresh.messageEndOffset || old.virtualSize != fresh.virtualSize ||
            old.from != fresh.from || old.subject != fresh.subject || old.date != fresh.date)
            continue;
        auto& header = headers_[i];
        bool notifying = header->notifiesObservers();
        // Muted so that restoring a flag does not announce an update; the whole table is written
        // once at the end.
        header->setNotifiesObservers(false);
        header->setRead(old.status & TableOfContentsRecord::Read);
        header->setDeleted(old.status & TableOfContentsRecord::Deleted);
        header->setNotifiesObservers(notifying);
    }
    archiveTableOfContentsAsNew(true);
}

void CachedBerkleyMessageRepository::buildTableOfContents()
{
    std::lock_guard guard(lock_);
    // Released tables are dropped first, or the loadReleased() inside the rewrite would read
    // everything in again after the scan. No old records are passed on, so the flags come from the
    // mailbox alone.
    released_.reset();
    rebuild({});
}

bool CachedBerkleyMessageRepository::archiveTableOfContentsAsNew(bool /*isNew*/)
{
    std::lock_guard guard(lock_);
    // While the tables are released headers_ is empty, and writing now would store a table without
    // messages.
    loadReleased();
    std::string tocPath = tableOfContentsPath();
    if (tocPath.empty())
        return false;
    if (messageOffsets_.back() > UINT32_MAX) {
        // Offsets beyond 32 bits do not fit a record: no table, the mailbox is scanned.
        PD_LOG_WARNING(ClassName, PDFormat("Mailbox %@ is too large for a table of contents", path_));
        ::unlink(tocPath.c_str());
        return false;
    }
    struct stat mailbox {};
    int32_t mailboxTime;
    if (::stat(path_.c_str(), &mailbox) == 0) {
        if (static_cast<uint64_t>(mailbox.st_size) != messageOffsets_.back()) {
            // Stamped with this file's time, a table of other offsets would pass for valid.
            PD_LOG_WARNING(ClassName, PDFormat("Mailbox %@ changed while its table of contents was "
                                               "being written; left to be rebuilt",
                                               path_));
            ::unlink(tocPath.c_str());
            return false;
        }
        mailboxTime = static_cast<int32_t>(mailbox.st_mtim.tv_sec);
    } else {
        PD_LOG_WARNING(ClassName, PDFormat("Unable to stat mailbox: %@: %s", path_, systemError(errno)));
        // With no mailbox time to be had, the present time is stored and the table is still
        // written; the next open compares it with the mailbox as usual.
        mailboxTime = static_cast<int32_t>(std::time(nullptr));
    }
    std::string bytes = fileHeaderBytes(static_cast<uint32_t>(headers_.size()), mailboxTime);
    bytes.reserve(FileHeaderSize + headers_.size() * TableOfContentsRecord::Size);
    for (unsigned i = 0; i < headers_.size(); ++i)
        bytes += recordAt(i).encode();

    // A new file renamed over the old one: readers see the old table or the new one. It has
    // no name until it is complete, so a process killed meanwhile leaves nothing behind.
    try {
        // The table takes the mailbox's owner and permissions.
        PDFileDescriptor::Descriptor mailboxFile(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        // Without a mailbox to take owner and permissions from, -1 is passed. replaceFile()
        // reports failure by throwing, and this function turns that into a log line and false.
        PDFileDescriptor::replaceFile(tocPath, mailboxFile ? mailboxFile.get() : -1,
                                      {PDFileDescriptor::Piece::text(bytes)});
    } catch (const PDException& e) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to create table of contents for mailbox: %@: %s", path_,
                                         e.reason()));
        return false;
    }
    return true;
}

// Writes the count and the mailbox's time, the two values that make a table valid. Callers that
// add records must have them written first: a header that came earlier would vouch for records not
// there yet.
bool CachedBerkleyMessageRepository::writeFileHeader(int fd, uint32_t count)
{
    struct stat mailbox {};
    int32_t mailboxTime;
    if (::stat(path_.c_str(), &mailbox) == 0) {
        if (static_cast<uint64_t>(mailbox.st_size) != messageOffsets_.back())
            return false; // changed meanwhile: the old stamp makes the table be rebuilt
        mailboxTime = static_cast<int32_t>(mailbox.st_mtim.tv_sec);
    } else {
        PD_LOG_WARNING(ClassName, PDFormat("Unable to stat mailbox: %@: %s", path_, systemError(errno)));
        mailboxTime = static_cast<int32_t>(std::time(nullptr));
    }
    if (!writeAt(fd, 0, fileHeaderBytes(count, mailboxTime))) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to create table of contents for mailbox: %@: %s", path_,
                                         systemError(errno)));
        return false;
    }
    return true;
}

// Stamps the existing table anew and leaves its records as they are. A missing table is a failure
// and is not created, since a header without its records would be of no use.
bool CachedBerkleyMessageRepository::archiveTableOfContentsHeader()
{
    std::lock_guard guard(lock_);
    loadReleased();
    std::string tocPath = tableOfContentsPath();
    if (tocPath.empty())
        return false;
    PDFileDescriptor::Descriptor fd(::open(tocPath.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to open table of contents for mailbox: %@: %s", path_,
                                         systemError(errno)));
        return false;
    }
    return writeFileHeader(fd.get(), static_cast<uint32_t>(headers_.size()));
}

void CachedBerkleyMessageRepository::appendMissingRecords()
{
    std::string tocPath = tableOfContentsPath();
    if (tocPath.empty())
        return;
    PDFileDescriptor::Descriptor fd(::open(tocPath.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT)
            PD_LOG_ERROR(ClassName, PDFormat("Unable to open file to table of contents for mailbox: %@: %s",
                                             path_, systemError(errno)));
        archiveTableOfContents();
        return;
    }
    // The table's own count says which records it has; anything odd: write it whole.
    char head[FileHeaderSize];
    struct stat toc {};
    bool whole = ::pread(fd.get(), head, FileHeaderSize, 0) != static_cast<ssize_t>(FileHeaderSize) ||
                 ::fstat(fd.get(), &toc) != 0 || get32(head) != TableOfContentsMagic ||
                 messageOffsets_.back() > UINT32_MAX;
    // With an unreadable or foreign header the count means nothing; 0 keeps the arithmetic below
    // harmless until the table is written whole.
    uint32_t count = whole ? 0 : get32(head + 4);
    const uint64_t expected = FileHeaderSize + uint64_t(count) * TableOfContentsRecord::Size;
    // What follows the records is the note of the append.
    if (!whole && (count > headers_.size() || static_cast<uint64_t>(toc.st_size) < expected))
        whole = true;
    if (whole) {
        fd.reset();
        archiveTableOfContents();
        return;
    }
    std::string records;
    // With 40 records in the table and 43 headers, numbers 40 to 42 are encoded and go right
    // behind the last old record.
    for (unsigned i = count; i < headers_.size(); ++i)
        records += recordAt(i).encode();
    if (!writeAt(fd.get(), expected, records)) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to append message record to table of contents of mailbox: %@: %s",
                                         path_, systemError(errno)));
        return; // the old count stays: the table no longer matches and is rebuilt later
    }
    // The records cover the start of the note; the rest of it is cut off.
    if (static_cast<uint64_t>(toc.st_size) > expected + records.size() &&
        ::ftruncate(fd.get(), static_cast<off_t>(expected + records.size())) != 0) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to truncate table of contents of mailbox: %@: %s", path_,
                                         systemError(errno)));
        return;
    }
    // Comes last on purpose: until the new count is in place, the table still describes the
    // mailbox before the append and is seen not to match it.
    writeFileHeader(fd.get(), static_cast<uint32_t>(headers_.size()));
    // Closed by hand because some file systems report a failed write only at close. release()
    // gives up ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to close table of contents of mailbox: %@: %s", path_,
                                         systemError(errno)));
}

bool CachedBerkleyMessageRepository::appendWithoutOpening(const std::string& path,
                                                          const std::vector<MessagePtr>& messages)
{
    // No state is passed, so the table's own count and end are taken without comparing them with
    // earlier ones.
    return appendThroughTable(path, messages, nullptr, {});
}

// Appends to a mailbox using just the last record of its table, without scanning or loading it.
// False means that nothing was written and the caller has to append in another way. A failed write
// is undone and thrown. True means the mail is stored, even if the table could not follow.
bool CachedBerkleyMessageRepository::appendThroughTable(const std::string& path,
                                                        const std::vector<MessagePtr>& messages,
                                                        TableState* state,
                                                        const std::function<void(const MessagePtr&)>& willAppend)
{
    std::string tocPath = tableOfContentsPathForMailbox(path);
    if (tocPath.empty() || messages.empty())
        return false;
    // The same locks an append through a repository takes.
    SpoolLock writeLock(path);
    if (writeLock.lock() != SpoolLock::Status::Locked)
        return false;
    int mailboxFd = writeLock.fd();
    PDFileDescriptor::Descriptor toc(::open(tocPath.c_str(), O_RDWR | O_CLOEXEC));
    struct stat mailbox {};
    struct stat tocStat {};
    char head[FileHeaderSize];
    if (!toc || ::fstat(mailboxFd, &mailbox) != 0 || ::fstat(toc.get(), &tocStat) != 0 ||
        ::pread(toc.get(), head, FileHeaderSize, 0) != static_cast<ssize_t>(FileHeaderSize) ||
        get32(head) != TableOfContentsMagic)
        return false;
    uint32_t count = get32(head + 4);
    uint64_t size = static_cast<uint64_t>(mailbox.st_size);
    // The size has to be exact, so a table that still carries a note is refused here, and the
    // normal opening repairs it first.
    if (static_cast<uint64_t>(tocStat.st_size) != FileHeaderSize + uint64_t(count) * TableOfContentsRecord::Size ||
        static_cast<int32_t>(get32(head + 8)) != static_cast<int32_t>(mailbox.st_mtim.tv_sec))
        return false;
    // A caller with released tables remembers count and end; if either has changed, someone else
    // has written and its memory is out of date.
    if (state && (state->count != count || state->end != size))
        return false;
    uint64_t end = 0;
    // The last record is enough to know where the table believes the mailbox ends. An empty table
    // leaves end at 0, which only an empty mailbox matches.
    if (count > 0) {
        char last[TableOfContentsRecord::Size];
        uint64_t at = FileHeaderSize + uint64_t(count - 1) * TableOfContentsRecord::Size;
        if (::pread(toc.get(), last, sizeof last, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof last))
            return false;
        auto record = TableOfContentsRecord::decode(last, sizeof last);
        if (!record || record->magic != TableOfContentsRecord::Magic)
            return false;
        end = record->messageEndOffset;
    }
    if (end != size)
        return false;
    // The separator of the next message has to begin a line. A mailbox without a final line end is
    // left to the normal append.
    if (size > 0) {
        char lastByte = 0;
        if (::pread(mailboxFd, &lastByte, 1, static_cast<off_t>(size - 1)) != 1 || lastByte != '\n')
            return false;
    }

    // Each message's text apart: one string for the batch would take twice its size as it grows.
    std::vector<std::string> texts;
    texts.reserve(messages.size());
    std::string records;
    uint64_t offset = size;
    // A pass of its own, so observers have been told of every message before the first text is
    // built from one. Null messages and those without a header are passed over here and below
    // alike.
    if (willAppend)
        for (const auto& message : messages)
            if (message && message->header())
                willAppend(message);
    for (const auto& message : messages) {
        if (!message || !message->header())
            continue;
        auto form = BerkleyMessageRepository::storedForm(*message);
        uint64_t messageEnd = offset + form.text.size();
        if (messageEnd > UINT32_MAX)
            return false; // the table's offsets are 32-bit; an opened repository handles it
        // Offsets are worked out before anything is written. For a file of 5000 bytes and texts of
        // 300 and 200, the records cover 5000 to 5300 and 5300 to 5500.
        records += TableOfContentsRecord::recordForHeader(*form.header, static_cast<uint32_t>(offset),
                                                          static_cast<uint32_t>(offset + form.bodyStart),
                                                          static_cast<uint32_t>(messageEnd))
                       .encode();
        texts.push_back(std::move(form.text));
        offset = messageEnd;
    }
    // Every message was null or had no header, so there is nothing to write.
    if (offset == size)
        return false;
    const uint64_t recordsAt = FileHeaderSize + uint64_t(count) * TableOfContentsRecord::Size;
    try {
        // Each message noted before it is written; one sync for all of them.
        PDFileDescriptor::Descriptor fd(::dup(mailboxFd));
        if (!fd)
            PDFileDescriptor::raiseError("Unable to open", path, errno);
        if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0)
            PDFileDescriptor::raiseError("Unable to seek in", path, errno);
        RunningHash written;
        uint64_t at = size;
        for (const auto& text : texts) {
            // Each note goes to the same place and replaces the one before. It always names the
            // old size as its start, so after a kill the whole batch goes, and its hash covers the
            // texts already written.
            if (!notePendingMessage(toc.get(), recordsAt, PendingAppendMagic, count, size, at, text, written.value()))
                PDFileDescriptor::raiseError("Unable to write the table of contents of", path, errno);
            PDFileDescriptor::writeAll(fd.get(), text, path);
            written.add(text);
            at += text.size();
        }
        PDFileDescriptor::synchronize(fd.get(), path);
        fd.close(path);
    } catch (...) {
        // The mailbox is cut back before the note is removed. In the other order, a process that
        // ended in between would leave a torn mailbox with no note to repair it by.
        if (::ftruncate(mailboxFd, static_cast<off_t>(size)) == 0)
            ::fsync(mailboxFd);
        if (::ftruncate(toc.get(), static_cast<off_t>(recordsAt)) != 0)
            PD_LOG_ERROR(ClassName, PDFormat("Unable to truncate table of contents of mailbox: %@: %s", path,
                                             systemError(errno)));
        throw;
    }
    // The texts are in the file now, and a large batch need not keep its memory while the table is
    // updated.
    texts.clear();
    texts.shrink_to_fit();
    // The mail is safe; a table that cannot be brought up to date no longer matches the
    // file and is rebuilt when the mailbox is next opened.
    uint32_t total = count + static_cast<uint32_t>(records.size() / TableOfContentsRecord::Size);
    // The order counts: the mailbox's time is taken after the last write to it, the records
    // replace the note, the note's remainder is cut off, and the header goes last. A failure
    // leaves out the later steps, so the old count and time stay.
    bool inStep = ::fstat(mailboxFd, &mailbox) == 0 && writeAt(toc.get(), recordsAt, records) &&
                  ::ftruncate(toc.get(), static_cast<off_t>(recordsAt + records.size())) == 0 &&
                  writeAt(toc.get(), 0, fileHeaderBytes(total, static_cast<int32_t>(mailbox.st_mtim.tv_sec)));
    if (!inStep)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to append message record to table of contents of mailbox: %@: %s",
                                         path, systemError(errno)));
    if (::close(toc.release()) != 0) {
        inStep = false;
        PD_LOG_ERROR(ClassName, PDFormat("Unable to close table of contents of mailbox: %@: %s", path,
                                         systemError(errno)));
    }
    // Count and end are updated even when the table fell behind, since the mail is in the file.
    // inStep then tells the caller to load the tables before relying on the table again.
    if (state) {
        state->count = total;
        state->end = offset;
        state->inStep = inStep;
    }
    return true;
}

void CachedBerkleyMessageRepository::appendMessages(const std::vector<MessagePtr>& messages)
{
    if (messages.empty())
        return;
    std::lock_guard guard(lock_);
    // Released tables are tried first, as that append needs no loading. If it declines, it has
    // written nothing, and the messages go the usual way.
    if (released_ && appendReleased(messages))
        return;
    loadReleased();
    // The note of each message written goes to a table that is in step with the file.
    pendingTable_.reset();
    std::string tocPath = tableOfContentsPath();
    if (!tocPath.empty()) {
        PDFileDescriptor::Descriptor table(::open(tocPath.c_str(), O_RDWR | O_CLOEXEC));
        char head[FileHeaderSize];
        struct stat toc {};
        if (table && ::pread(table.get(), head, FileHeaderSize, 0) == static_cast<ssize_t>(FileHeaderSize) &&
            ::fstat(table.get(), &toc) == 0 && get32(head) == TableOfContentsMagic && get32(head + 4) == headers_.size() &&
            static_cast<uint64_t>(toc.st_size) == FileHeaderSize + uint64_t(headers_.size()) * TableOfContentsRecord::Size) {
            // The table has as many records as there are headers and nothing behind them. This is
            // checked once more in willWriteMessage(), since the locks are not yet known to be
            // held here.
            pendingCount_ = get32(head + 4);
            pendingStarted_ = false;
            pendingTable_ = std::move(table);
        }
    }
    // Headers from this index on come from this append; older ones are left as they are.
    size_t first = headers_.size();
    try {
        BerkleyMessageRepository::appendMessages(messages);
    } catch (...) {
        // Messages added before the failure may remain in the tables, so their headers are slimmed
        // down on this path too.
        pendingTable_.reset();
        keepAppendedAsRecords(first);
        throw;
    }
    keepAppendedAsRecords(first);
}

bool CachedBerkleyMessageRepository::deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    loadReleased();
    if (!BerkleyMessageRepository::deleteMessagesAtIndices(indices, failureIndex))
        return false;
    // A deletion moves the offsets of the messages behind it, so the whole table is written again.
    // An empty list changes nothing and spares that.
    if (!indices.empty())
        archiveTableOfContents();
    return true;
}

MessagePtr CachedBerkleyMessageRepository::messageAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    // Has to come before the index check, because released tables hold no headers and every index
    // would look out of range.
    loadReleased();
    checkIndex(index, "messageAtIndex:");
    // The message is made from this header, so its full lines are read in beforehand.
    if (auto cached = std::dynamic_pointer_cast<CachedHeader>(headers_[index]))
        cached->fault();
    return BerkleyMessageRepository::messageAtIndex(index);
}

void CachedBerkleyMessageRepository::faultCachedHeader(CachedHeader& header)
{
    {
        std::lock_guard guard(lock_);
        std::string text;
        // Looked at again under the lock: another thread may have added the lines after fault()
        // found them missing.
        if (header.faulted_)
            return;
        unsigned index = header.index();
        // The index alone is not enough. A header kept from before a reload can carry an index
        // that now belongs to another message, so it must be the very object in the list.
        if (index >= headers_.size() || headers_[index].get() != &header) {
            PD_LOG_ERROR(ClassName, PDFormat("Header <%@: 0x%lx> not found in repository %@", "CachedHeader",
                                             reinterpret_cast<uintptr_t>(&header), title()));
            return;
        }
        // Offsets are only good for the file they were taken from.
        if (!fileUnchanged()) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to read the header of message %@: mailbox %@ was "
                                             "changed by another program",
                                             index, path_));
            return;
        }
        try {
            // Reads from the separator line up to the body and not the body itself.
            text = PDFileDescriptor::readRange(path_, messageOffsets_[index], bodyOffsets_[index] - messageOffsets_[index]);
        } catch (const PDException& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to read the header of message %@: %@", index, e.reason()));
            return;
        }
        // A last check that the offset points at a message: the text has to begin with its
        // separator line.
        if (text.compare(0, 5, "From ") != 0) {
            PD_LOG_ERROR(ClassName, PDFormat("No message at offset %@ of mailbox %@", messageOffsets_[index], path_));
            return;
        }
        // Under the lock, so that two threads cannot both add the lines.
        header.addFaultedLines(text);
    }
}

// Writes the one record of the changed header in place. The mailbox itself did not change, so the
// count and time in the table's header still hold and are left alone.
void CachedBerkleyMessageRepository::headerUpdated(unsigned index)
{
    {
        std::lock_guard guard(lock_);
        std::string tocPath = tableOfContentsPath();
        if (tocPath.empty())
            return;
        PDFileDescriptor::Descriptor fd(::open(tocPath.c_str(), O_RDWR | O_CLOEXEC));
        struct stat toc {};
        if (!fd || ::fstat(fd.get(), &toc) != 0 ||
            static_cast<uint64_t>(toc.st_size) != FileHeaderSize + headers_.size() * TableOfContentsRecord::Size) {
            // Gone or not ours any more: the flag would be lost, so write the table whole.
            if (!fd && errno != ENOENT)
                PD_LOG_ERROR(ClassName, PDFormat("Unable to open table of contents for mailbox: %@: %s", path_,
                                                 systemError(errno)));
            fd.reset();
            archiveTableOfContents();
        } else if (!writeAt(fd.get(), FileHeaderSize + uint64_t(index) * TableOfContentsRecord::Size,
                            recordAt(index).encode())) {
            PD_LOG_ERROR(ClassName,
                         PDFormat("Unable to write message record at index (%u) to table of contents of mailbox: %@: %s",
                                  index, path_, systemError(errno)));
        }
    }
    // Posted after the block has released this method's guard, so that observers are not called
    // under it.
    postCountUpdated();
}

// Released tables

void CachedBerkleyMessageRepository::appendFetchedMessages(const std::vector<MessagePtr>& messages)
{
    std::lock_guard guard(lock_);
    // Makes the notes cover the whole batch: if the append is cut short, the next open removes its
    // finished messages together with the torn one. The flag is cleared on both ways out, so later
    // appends go back to one message at a time.
    pendingWholeAppend_ = true;
    try {
        appendMessages(messages);
    } catch (...) {
        pendingWholeAppend_ = false;
        throw;
    }
    pendingWholeAppend_ = false;
    releaseTablesIfUnwatched();
}

void CachedBerkleyMessageRepository::releaseTablesIfUnwatched()
{
    // Cached messages still need the tables, and offsets past 32 bits have no table to be loaded
    // from again.
    if (released_ || !messages_.empty() || messageOffsets_.back() > UINT32_MAX)
        return;
    // A header held elsewhere could have its flags changed, and that change needs its place in the
    // tables.
    for (const auto& header : headers_)
        if (header.use_count() != 1)
            return;
    // Only a table in step with the file may stand for the tables.
    std::string tocPath = tableOfContentsPath();
    struct stat toc {};
    char head[FileHeaderSize];
    PDFileDescriptor::Descriptor fd(tocPath.empty() ? -1 : ::open(tocPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &toc) != 0 ||
        static_cast<uint64_t>(toc.st_size) != FileHeaderSize + headers_.size() * TableOfContentsRecord::Size ||
        ::pread(fd.get(), head, FileHeaderSize, 0) != static_cast<ssize_t>(FileHeaderSize) ||
        get32(head) != TableOfContentsMagic || get32(head + 4) != headers_.size() || !fileUnchanged() ||
        static_cast<int32_t>(get32(head + 8)) != static_cast<int32_t>(mailboxDate_.seconds))
        return;
    released_ = TableState{static_cast<uint32_t>(headers_.size()), messageOffsets_.back(), true};
    clearTables();
    headers_.shrink_to_fit();
    bodyOffsets_.shrink_to_fit();
    // One offset stays, the end of the mailbox, so code that asks for messageOffsets_.back() still
    // gets the right answer while the other tables are empty.
    messageOffsets_.assign(1, released_->end);
    messageOffsets_.shrink_to_fit();
}

void CachedBerkleyMessageRepository::loadReleased()
{
    if (!released_)
        return;
    // Reset before loading, because a rebuild during the load ends in
    // archiveTableOfContentsAsNew(), which calls this method again.
    released_.reset();
    flushMessageCache();
    // Taken before the read, so that it describes the file as it was when reading began.
    FileStamp stamp = currentStamp();
    try {
        if (stamp.exists)
            initializeMessageOffsets();
    } catch (const std::exception&) {
        // Logged by the scan; the tables hold what could be read.
    }
    mailboxDate_ = stampAfterReading(stamp);
}

bool CachedBerkleyMessageRepository::appendReleased(const std::vector<MessagePtr>& messages)
{
    // The table could not be brought up to date after the last append, so its records cannot stand
    // in for the tables.
    if (!released_->inStep)
        return false;
    auto willAppend = [this](const MessagePtr& message) {
        if (notifiesObservers_)
            PDNotificationCenter::defaultCenter().postNotificationName(
                PDMessageWillAppend, notificationObject(), {{PDMessage, message}, {PDDestinationRepository, self()}});
    };
    // A copy, so that released_ still describes the mailbox from before if the append declines or
    // throws.
    TableState state = *released_;
    try {
        if (!appendThroughTable(path_, messages, &state, willAppend))
            return false;
    } catch (const std::exception& e) {
        error_ = e.what();
        if (const auto* named = dynamic_cast<const PDException*>(&e))
            error_ = named->reason();
        throw;
    }
    released_ = state;
    messageOffsets_.assign(1, state.end);
    error_.clear();
    // The stamp is renewed after our own write; otherwise fileUnchanged() would take it for
    // another program's.
    mailboxDate_ = currentStamp();
    postRepositoryUpdated();
    return true;
}

unsigned CachedBerkleyMessageRepository::numberOfMessages()
{
    std::lock_guard guard(lock_);
    // The count is answered from memory while the file is as we left it. After a foreign change
    // the tables are loaded and the base class counts.
    if (released_ && released_->inStep && fileUnchanged())
        return released_->count;
    loadReleased();
    return BerkleyMessageRepository::numberOfMessages();
}

std::vector<std::shared_ptr<Header>> CachedBerkleyMessageRepository::headers()
{
    std::lock_guard guard(lock_);
    // The base class reads headers_, which is empty while the tables are released; the same goes
    // for the two methods below.
    loadReleased();
    return BerkleyMessageRepository::headers();
}

std::shared_ptr<Header> CachedBerkleyMessageRepository::headerAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    loadReleased();
    return BerkleyMessageRepository::headerAtIndex(index);
}

bool CachedBerkleyMessageRepository::markMessageDeleted(bool deleted, unsigned index)
{
    std::lock_guard guard(lock_);
    loadReleased();
    return BerkleyMessageRepository::markMessageDeleted(deleted, index);
}

bool CachedBerkleyMessageRepository::update()
{
    std::lock_guard guard(lock_);
    if (released_) {
        // Found out before loading, since loadReleased() sets a new stamp and the change could no
        // longer be seen.
        bool changed = !fileUnchanged();
        loadReleased();
        return changed;
    }
    return BerkleyMessageRepository::update();
}

// Counts from the table on disk while the tables are released, so that showing a count does not
// load every header. Whenever the table is missing, different or cut short, the base class counts
// instead.
unsigned CachedBerkleyMessageRepository::unreadCount()
{
    std::lock_guard guard(lock_);
    if (!released_ || !released_->inStep || !fileUnchanged())
        return MessageRepository::unreadCount();
    // From the records' flags, a slice of the table at a time.
    PDFileDescriptor::Descriptor fd(::open(tableOfContentsPath().c_str(), O_RDONLY | O_CLOEXEC));
    char head[FileHeaderSize];
    if (!fd || ::pread(fd.get(), head, FileHeaderSize, 0) != static_cast<ssize_t>(FileHeaderSize) ||
        get32(head) != TableOfContentsMagic || get32(head + 4) != released_->count)
        return MessageRepository::unreadCount();
    bool countDeleted = PDUserDefaults::standardUserDefaults().boolForKey("DisplayDeletedMessages");
    constexpr size_t kSlice = 512;
    std::string slice(kSlice * TableOfContentsRecord::Size, '\0');
    unsigned unread = 0;
    for (uint32_t first = 0; first < released_->count; first += kSlice) {
        // The last slice may be smaller: 1200 records are read as 512, 512 and 176. One buffer
        // serves them all, so memory use does not grow with the mailbox.
        size_t records = std::min<size_t>(kSlice, released_->count - first);
        size_t length = records * TableOfContentsRecord::Size;
        if (::pread(fd.get(), slice.data(), length,
                    static_cast<off_t>(FileHeaderSize + uint64_t(first) * TableOfContentsRecord::Size)) !=
            static_cast<ssize_t>(length))
            return MessageRepository::unreadCount();
        for (size_t i = 0; i < records; ++i) {
            // Only the status word is needed; 20 is where encode() puts it within a record.
            uint32_t status = get32(slice.data() + i * TableOfContentsRecord::Size + 20);
            // An unread message that is marked deleted counts only when the user has deleted
            // messages displayed.
            if (!(status & TableOfContentsRecord::Read) && (countDeleted || !(status & TableOfContentsRecord::Deleted)))
                ++unread;
        }
    }
    return unread;
}
