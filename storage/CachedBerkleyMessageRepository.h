// A Berkeley mailbox that opens through a table of contents kept beside the mailbox file.
//
// The table ("TableOfContents" in the mailbox file's directory) holds one fixed 200-byte
// record per message: offsets, size, flags, date and the first bytes of sender and subject.
// While it agrees with the mailbox file (stamp, size and offsets) the mailbox opens from the
// records alone and lists CachedHeader objects; a header's full lines are read from the
// mailbox file only when asked for. Flag changes are stored in the table, never in the
// mailbox file. A table that is missing, short, damaged, of another file or out of date is
// rebuilt by a full scan; the flags then come from the scanned "Status:" and "X-Status:"
// lines, except where a record of the old table still describes the same message.
//
// File layout, all numbers 32-bit little-endian: a 12-byte file header (magic 970920, record
// count, the mailbox file's modification time), then the records with no gap.
#pragma once

#include "model/Header.h"
#include "foundation/PDFileDescriptor.h"
#include "storage/BerkleyMessageRepository.h"

#include <array>
#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CachedBerkleyMessageRepository;

struct TableOfContentsRecord {
    static constexpr uint32_t Magic = 0xCAFEBABE;
    static constexpr size_t Size = 200;
    static constexpr size_t FromSize = 41;
    static constexpr size_t SubjectSize = 129;

    // Status bits.
    static constexpr uint32_t Read = 0x01;
    static constexpr uint32_t Deleted = 0x02;
    static constexpr uint32_t MIME = 0x04;
    static constexpr uint32_t NeXTmail = 0x08;
    static constexpr uint32_t ReadReceipt = 0x10;

    uint32_t magic = Magic;
    uint32_t messageOffset = 0;
    uint32_t bodyOffset = 0;
    uint32_t messageEndOffset = 0;
    uint32_t virtualSize = 0;
    uint32_t status = 0;
    int32_t date = 0;
    std::array<char, FromSize> from{};
    std::array<char, SubjectSize> subject{};

    // The record of a header at the given offsets (subject and from cut to 128 and 40 bytes).
    static TableOfContentsRecord recordForHeader(const Header& header, uint32_t messageOffset,
                                                 uint32_t bodyOffset, uint32_t messageEndOffset);
    std::string encode() const;
    // Nothing unless data holds Size bytes; the magic is not checked here.
    static std::optional<TableOfContentsRecord> decode(const char* data, size_t length);

    std::string fromText() const;
    std::string subjectText() const;
    bool operator==(const TableOfContentsRecord&) const = default;
};

// A header made from a record: subject, from, date and the flags answer from the record
// until something needs more; then the lines are read from the mailbox file (fault).
class CachedHeader : public Header {
public:
    CachedHeader(const TableOfContentsRecord& record,
                 std::weak_ptr<CachedBerkleyMessageRepository> repository);
    CachedHeader(const std::string& subject, const std::string& from, const std::string& date,
                 std::weak_ptr<CachedBerkleyMessageRepository> repository);

    const TableOfContentsRecord& record() const { return record_; }
    bool isFaulted() const { return faulted_; }
    // Reads the header lines from the mailbox file unless done already.
    void fault() const;

    const Lines& header() const override;
    std::optional<std::string> stringForKey(std::string_view key, std::uint32_t* index = nullptr) const override;
    std::optional<std::string> substringForKey(std::string_view key) const override;
    // The record's date until the lines are read, so that sorting parses no dates.
    std::optional<std::time_t> calendarDate() const override;

    bool isRead() const override { return read_; }
    void setRead(bool read) override { setFlag(read_, read); }
    bool isDeleted() const override { return deleted_; }
    void setDeleted(bool deleted) override { setFlag(deleted_, deleted); }
    bool isReadReceipt() const override { return readReceipt_ && !read_; }
    void setReadReceipt(bool wanted) override { setFlag(readReceipt_, wanted); }
    bool isMIME() const override { return mime_; }
    void setMIME(bool mime) { setFlag(mime_, mime); }
    bool isNeXTmail() const override { return nextMail_; }
    void setNeXTmail(bool nextMail) { setFlag(nextMail_, nextMail); }

    // A plain header with the full lines, these flags and the same size.
    HeaderPtr copy() const override;

protected:
    void setField(int index, const Value& value, bool prepend = false) override;

private:
    friend class CachedBerkleyMessageRepository;
    void setFlag(bool& flag, bool value);
    // Called by the repository with the header region's bytes.
    void addFaultedLines(const std::string& text);

    TableOfContentsRecord record_;
    bool read_ = false;
    bool readReceipt_ = false;
    bool mime_ = false;
    bool nextMail_ = false;
    bool deleted_ = false;
    mutable bool faulted_ = false;
    // Subject, from and date given as texts; null when they come from the record, which
    // keeps a header of a large mailbox small.
    struct Texts {
        std::optional<std::string> from;
        std::optional<std::string> date;
        std::optional<std::string> subject;
    };
    std::unique_ptr<const Texts> texts_;
    std::weak_ptr<CachedBerkleyMessageRepository> repository_;
};

class CachedBerkleyMessageRepository : public BerkleyMessageRepository {
public:
    static constexpr uint32_t TableOfContentsMagic = 970920;
    static constexpr size_t FileHeaderSize = 12;
    // While messages are being appended, the table holds after its last record a note of
    // the one being written: magic, record count, where the append began, where the message
    // starts and ends (32 bits each), a hash of the bytes from where the append began to where
    // the message starts (64 bits), then the message's text. An open that finds the append
    // cut short repairs the file.
    static constexpr size_t PendingNoteSize = 28;
    // A fetched batch: when it was cut short all of it goes, as it is fetched again.
    static constexpr uint32_t PendingAppendMagic = 0x50454e42;
    // Any other append: only the message that was cut short goes.
    static constexpr uint32_t PendingMessageMagic = 0x50454e4d;
    // The note's hash of a stretch of the mailbox file.
    static uint64_t pendingHash(std::string_view bytes);

    static std::shared_ptr<CachedBerkleyMessageRepository> repositoryWithPath(const std::string& path);
    explicit CachedBerkleyMessageRepository(std::string path);

    // The table beside a mailbox file: its directory + "TableOfContents"; "" for a path
    // without a directory, which has no table.
    static std::string tableOfContentsPathForMailbox(const std::string& mailboxPath);
    std::string tableOfContentsPath() const { return tableOfContentsPathForMailbox(path_); }

    // Appends messages to the mailbox file at path and their records to its table, reading
    // neither whole: only when the table's header and last record agree with the file (count,
    // end offset, modification time) and the file ends with a line feed. False, with nothing
    // written, when there is no such table; the caller then appends through an opened
    // repository, which rebuilds the table. For a mailbox no repository of this process has
    // open (nothing is announced). Raises PDFileException as appendMessages does; the file
    // then holds what it held before.
    static bool appendWithoutOpening(const std::string& path, const std::vector<MessagePtr>& messages);

    // Full scan of the mailbox file, then the whole table written anew.
    void buildTableOfContents();
    // The whole table written to a new file and renamed over the old one (mode of the
    // mailbox file). Flags always come from the headers. False (logged) on failure.
    bool archiveTableOfContents() { return archiveTableOfContentsAsNew(false); }
    bool archiveTableOfContentsAsNew(bool isNew);
    // Rewrites count and mailbox time in place.
    bool archiveTableOfContentsHeader();
    // Reads the lines of a header handed out by this repository.
    void faultCachedHeader(CachedHeader& header);

    // Faults the header first: a message handed out is about to be shown whole.
    MessagePtr messageAtIndex(unsigned index) override;
    void appendMessages(const std::vector<MessagePtr>& messages) override;
    bool deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex = nullptr) override;

    // Appends, then, when no header or message of the mailbox is held outside it and the
    // table is in step with the file, gives up its tables: the file and the table stand for
    // them, later fetched batches go to both without a header each, and whoever asks for a
    // header, a message or a change loads the tables again from the table.
    void appendFetchedMessages(const std::vector<MessagePtr>& messages) override;
    // Whether the tables are given up (and header objects none).
    bool tablesReleased() const
    {
        std::lock_guard guard(lock_);
        return released_.has_value();
    }
    // Answered from the table while the tables are given up.
    unsigned numberOfMessages() override;
    unsigned unreadCount() override;
    std::vector<std::shared_ptr<Header>> headers() override;
    std::shared_ptr<Header> headerAtIndex(unsigned index) override;
    bool markMessageDeleted(bool deleted, unsigned index) override;
    bool update() override;

protected:
    void initializeMessageOffsets() override;
    // Notes the message after the table's records (see PendingNoteSize).
    void willWriteMessage(uint64_t start, std::string_view text) override;
    // The records of what was written replace the note, while the locks are still held.
    void didWriteMessages() override;
    // Stores the changed flags in the table; the mailbox file is not touched.
    void headerUpdated(unsigned index) override;

private:
    void addOffsetsAndHeaderForRecord(const TableOfContentsRecord& record);
    // Scan, then flags from the old records that still describe the same message.
    void rebuild(const std::vector<TableOfContentsRecord>& previous);
    TableOfContentsRecord recordAt(unsigned index) const;
    // Appends the records the table lacks, then rewrites its header.
    void appendMissingRecords();
    bool writeFileHeader(int fd, uint32_t count);
    // The note of an append that did not reach its records.
    struct PendingNote {
        bool wholeAppend = false; // a fetched batch
        uint32_t count = 0;       // of the records before it
        uint64_t start = 0;       // where the append began
        uint64_t message = 0;     // where the message being written starts
        uint64_t end = 0;         // and ends
        uint64_t hash = 0;        // of [start, message)
        std::string_view text;
    };
    // Removes, under the mailbox's locks, what an append that was cut short wrote (all of a
    // fetched batch; of another append, the message cut short), keeping what another
    // program delivered after it; true when it did, with mailbox restated.
    bool cutTornAppend(const PendingNote& note, struct stat& mailbox);
    // Table copies left by a rewrite that was cut short.
    void removeStrayTables();
    // Headers appended from first on are kept as their records, their lines read again
    // from the file when asked: memory does not grow with every line appended.
    void keepAppendedAsRecords(size_t first);

    // What the table says of the file while the tables are given up.
    struct TableState {
        uint32_t count = 0;
        uint64_t end = 0;
        bool inStep = false;
    };
    // appendWithoutOpening's work; with state, only onto a table that still says it (and
    // then updated). willAppend sees each message once the table is found in step.
    static bool appendThroughTable(const std::string& path, const std::vector<MessagePtr>& messages,
                                   TableState* state, const std::function<void(const MessagePtr&)>& willAppend);
    void releaseTablesIfUnwatched();
    // Reads the tables again when they were given up.
    void loadReleased();
    // False when the table is no longer in step: nothing was written.
    bool appendReleased(const std::vector<MessagePtr>& messages);
    std::optional<TableState> released_;

    // A hash of bytes that arrive in pieces, the same however they are split.
    class RunningHash {
    public:
        void add(std::string_view bytes);
        uint64_t value() const;

    private:
        void addByte(char c);
        void mix(uint64_t word);
        uint64_t state_ = 0x2545F4914F6CDD1Dull;
        uint64_t pending_ = 0;
        unsigned filled_ = 0;
        uint64_t length_ = 0;
    };

    // The table being appended to by the running append and how many records it holds;
    // whether the append is a fetched batch, where it began, where its last message ended,
    // and the hash of what it wrote.
    PDFileDescriptor::Descriptor pendingTable_;
    uint32_t pendingCount_ = 0;
    bool pendingWholeAppend_ = false;
    bool pendingStarted_ = false;
    uint64_t pendingStart_ = 0;
    uint64_t pendingEnd_ = 0;
    RunningHash pendingHash_;
};
