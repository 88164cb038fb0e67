// A spool mailbox that another program delivers into, as a mail source for the fetcher.
//
// Taking the messages copies the spool's bytes, under SpoolLock, to the end of its holding
// file (Spool::holdingPathForSpool) and empties the spool; the holding file is then read as
// a Berkeley mailbox and its messages are handed out. The holding file goes only when the
// fetcher, having stored them, asks to delete them, so a fetch that fails in between hands
// the same messages out again next time, with whatever was spooled meanwhile: mail may come
// twice but is never lost.
//
// The spool itself is never scanned: numberOfMessages() is 0.
#pragma once

#include "storage/BerkleyMessageRepository.h"

#include <memory>
#include <optional>
#include <string>

class BerkleySpoolMessageRepository : public BerkleyMessageRepository {
public:
    // Lock timing from the user defaults LockFileTimeout and LockFileRetries.
    static std::shared_ptr<BerkleySpoolMessageRepository> repositoryWithPath(const std::string& path);
    static std::shared_ptr<BerkleySpoolMessageRepository>
    repositoryWithPath(const std::string& path, unsigned lockTimeoutMicroseconds,
                       unsigned lockRetryAttempts);
    explicit BerkleySpoolMessageRepository(std::string path);

    // Every message taken from the spool, those left from an unfinished fetch first; nothing
    // (and *indices left empty) when the spool is missing, stays locked or cannot be taken.
    std::vector<MessagePtr> messagesWithRetrievedIndices(std::optional<PDIndexList>* indices) override;
    // The same, read from the holding file a slice of about batchBytes at a time, each
    // handed to consume before the next is read.
    void retrieveMessagesInBatches(const MessageBatchConsumer& consume, std::optional<PDIndexList>* indices) override;
    void setBatchBytes(uint64_t bytes) { batchBytes_ = bytes; }
    // Why the last take found a spool it could not take (locked throughout, refused, not
    // readable); empty when it took one or there was none.
    std::string retrievalError() override;
    // How many of the last batch's messages (the first ones) come from a holding file that
    // an earlier fetch left behind: it took the spool and ended before removing the file.
    unsigned recoveredMessageCount() override;
    // Removes the holding file; the indices are not looked at. Always true.
    bool deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex = nullptr) override;

    // Where the taken messages wait (see Spool::holdingPathForSpool).
    std::string holdingPath();

protected:
    void initializeMessageOffsets() override {}

private:
    // Takes the spool into the holding file; false when there is nothing to read.
    bool takeSpool();

    std::string takeError_;
    uint64_t batchBytes_ = 4u << 20;

private:
    std::optional<std::pair<unsigned, unsigned>> lockTiming_;
    std::string heldPath_;
    // The holding mailbox whose messages were handed out: alive until they are deleted,
    // since its messages' bodies are read from it.
    std::shared_ptr<BerkleyMessageRepository> held_;
    // Of the last batch handed over, how many came from an earlier fetch's holding file.
    unsigned recovered_ = 0;
    uint64_t earlierBytes_ = 0;
};
