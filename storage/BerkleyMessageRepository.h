// A message repository kept in one Berkeley mbox file, shared with other mail programs.
//
// The file is scanned once into offset tables and a list of headers; bodies are lazy
// windows onto the file. Appends go to the end of the file and are on disk (fsync) before
// appendMessages returns. Deletion and header rewrites change the file in place (the same
// inode, so a program that opened it before waiting for our lock still appends to the
// mailbox), under its locks and through a journal beside it: the new tail goes to the
// journal first, then over the mailbox, which is then cut to its new length. A rewrite cut
// short is completed by the next writer that takes the locks; see recoverRewrite.
//
// Tables: messageOffsets_[i] is where message i's separator line starts, with one more entry
// at the end (the end mark: the file size at the last scan or append); bodyOffsets_[i] is
// where its body starts, just after its empty line. Offsets are 64-bit.
//
// Create with repositoryWithPath (subclasses: construct, then open()); the constructor does
// not scan, so that a subclass's scan is the one that runs.
#pragma once

#include "foundation/PDFileDescriptor.h"
#include "foundation/PDNotification.h"
#include "storage/MessageRepository.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_set>
#include <vector>

inline constexpr const char* PDMessageWillDelete = "PDMessageWillDelete";
inline constexpr const char* PDMessage = "PDMessage";

class Header;
class LazyCachedBody;

class BerkleyMessageRepository : public MessageRepository {
public:
    // An empty path raises NSInternalInconsistencyException. A missing file holds no
    // messages; the first append creates it (mode 0600).
    static std::shared_ptr<BerkleyMessageRepository> repositoryWithPath(const std::string& path);
    explicit BerkleyMessageRepository(std::string path);
    ~BerkleyMessageRepository() override;
    BerkleyMessageRepository(const BerkleyMessageRepository&) = delete;
    BerkleyMessageRepository& operator=(const BerkleyMessageRepository&) = delete;

    // Starts observing and scans the file when it exists.
    void open();

    const std::string& path() const { return path_; }
    // Where each message begins, then the end mark (see the tables above).
    const std::vector<uint64_t>& messageOffsets() const { return messageOffsets_; }
    // "Name" for a mailbox at .../Name.mbox/file, else the whole path.
    std::string title() override;

    unsigned numberOfMessages() override;
    std::vector<std::shared_ptr<Header>> headers() override;
    std::shared_ptr<Header> headerAtIndex(unsigned index) override;
    MessagePtr messageAtIndex(unsigned index) override;

    void appendMessage(const MessagePtr& message) override;
    // Raises PDFileException when the file cannot be written; the messages written before
    // the failure stay (and are on disk), a partly written one is cut off again.
    void appendMessages(const std::vector<MessagePtr>& messages) override;
    bool deleteMessageAtIndex(unsigned index) override;
    // A message as an append writes it: a copy of its header with the separator line first
    // (its size set), and the header's lines followed by the body.
    struct StoredForm {
        std::shared_ptr<Header> header;
        std::string text;
        size_t bodyStart = 0;
    };
    static StoredForm storedForm(const Message& message);
    // False (with the reason in error()) when the mailbox could not be rewritten: the file
    // then holds the old mailbox (or a journal the next writer completes it from) and the
    // repository re-reads it.
    bool deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex = nullptr) override;
    bool markMessageDeleted(bool deleted, unsigned index) override;

    // ".<name>.pellwin-compact" in the mailbox's directory.
    static std::string journalPathForMailbox(const std::string& mailboxPath);
    // With the mailbox's locks held (fd open read-write on it): a complete journal is
    // replayed, bytes appended to the mailbox since it was written kept after the new tail;
    // an unfinished one is removed and the mailbox left alone. True when the mailbox changed.
    static bool recoverRewrite(const std::string& mailboxPath, int fd);
    // The same, taking the locks, when there is a journal.
    static bool recoverRewriteIfPending(const std::string& mailboxPath);
    // The points of a rewrite at which tests stop the process.
    enum class RewriteStep { JournalWritten, TailWritten, Truncated };
    static inline void (*rewriteStepHook)(RewriteStep) = nullptr;

    bool update() override;
    void updateTimeStamp();
    bool shouldDeleteAfterRetrieve() override { return true; }
    bool isBerkleyMailbox() const override { return true; }

    void flushMessageCache();
    void adjustMessagesWithOffset(int64_t offset, unsigned startingIndex);
    void setNotifiesObservers(bool flag);
    bool notifiesObservers();
    // The reason of the last failure, "" when none.
    std::string error();

protected:
    // Called under the mailbox's locks just before one message's bytes (text) go to the
    // file at start, so that a subclass can note what an append that is cut short was
    // writing.
    virtual void willWriteMessage(uint64_t /*start*/, std::string_view /*text*/) {}
    // Called under the mailbox's locks once an append has written what it will (all of it,
    // or its whole messages when it failed), with the tables holding those messages.
    virtual void didWriteMessages() {}
    // Fills the tables from the file (the full scan); subclasses replace it.
    virtual void initializeMessageOffsets();
    // The scan proper, for subclasses that rebuild from the mailbox file.
    void scanMailbox();
    // A header handed out changed (its index is known): write it back.
    virtual void headerUpdated(unsigned index);
    void bodyUpdated(const void* body);
    void correctHeaders();
    void clearTables();
    void observeHeader(const std::shared_ptr<Header>& header);
    void stopObservingHeader(const Header* header);
    void stopObservingAllHeaders();
    void checkIndex(unsigned index, const char* operation);
    void postRepositoryUpdated();
    void postCountUpdated();
    // Whether the file still is what the tables describe (same file, size and date).
    bool fileUnchanged();
    // Re-reads the file after a failure or an outside change.
    void rescan();
    // Replaces the file from offset on with the pieces (ranges of the file as the tables
    // describe it, or literal bytes) in place, through the journal. Raises PDFileException
    // when the file cannot be locked or was changed by another program.
    void rewriteFrom(uint64_t offset, const std::vector<PDFileDescriptor::Piece>& pieces);
    // With the mailbox's locks held (fd is the locked file of size bytes): removes the bytes
    // [start, end), moving what follows down, through the same journal as a rewrite.
    static void removeRangeLocked(const std::string& path, int fd, uint64_t start, uint64_t end, uint64_t size);

    struct FileStamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        uint64_t size = 0;
        int64_t seconds = 0;
        long nanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp currentStamp() const;
    // The stamp to keep once the tables are read: the one taken before reading, unless the
    // reading repaired the file itself (repairedStamp_, taken right after the repair).
    FileStamp stampAfterReading(const FileStamp& before);

    std::vector<uint64_t> messageOffsets_{0};
    std::vector<uint64_t> bodyOffsets_;
    std::vector<std::shared_ptr<Header>> headers_;
    std::map<unsigned, MessagePtr> messages_;
    FileStamp mailboxDate_;
    std::optional<FileStamp> repairedStamp_;
    // The mailbox, open under its locks, while this repository holds them to append.
    int lockedFd_ = -1;
    std::string path_;
    bool notifiesObservers_ = true;
    std::string error_;

private:
    void onHeaderUpdated(const void* header);
    void onBodyUpdated(const void* body);
    std::shared_ptr<LazyCachedBody> cachedBody(unsigned index) const;
    void adjustCachedBodies(int64_t delta, unsigned from);
    // Message index grew by delta bytes in its header (its body moves too) or in its body:
    // the offsets after the change move with it and the header's size is set again.
    void messageResized(unsigned index, int64_t delta, bool headerChanged);

    std::mutex observedMutex_;
    std::unordered_set<const void*> observedHeaders_;
    std::unordered_set<const void*> observedBodies_;
    PDObserverToken headerObserver_;
    PDObserverToken bodyObserver_;
};
