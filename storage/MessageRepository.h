// The abstract ordered store of messages that mailboxes, spools, remote hosts and search
// results are built on. Messages are addressed by a zero-based index. Every operation takes
// the repository's recursive lock; a transaction (beginTransaction ... endTransaction) is
// holding that lock across several operations, and transactions nest.
//
// Concrete repositories supply the primitive operations; the bulk operations are built on
// them here and may be replaced by faster ones.
#pragma once

#include "model/Message.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* PDMessageRepositoryUpdated = "PDMessageRepositoryUpdated";
inline constexpr const char* PDMessageCountUpdated = "PDMessageCountUpdated";
inline constexpr const char* PDMessageWillAppend = "PDMessageWillAppend";
inline constexpr const char* PDMessagesWillTransfer = "PDMessagesWillTransfer";
inline constexpr const char* PDMessagesDidTransfer = "PDMessagesDidTransfer";
inline constexpr const char* PDSourceRepository = "PDSourceRepository";
inline constexpr const char* PDDestinationRepository = "PDDestinationRepository";
inline constexpr const char* PDTransferIndices = "PDTransferIndices";
inline constexpr const char* PDTransferMessages = "PDTransferMessages";
inline constexpr const char* PDMessageKeyForMessageRepository = "PDMessageKeyForMessageRepository";
inline constexpr const char* PDMessageKeyForMessageRepositoryIndex =
    "PDMessageKeyForMessageRepositoryIndex";

using PDIndexList = std::vector<unsigned>;

class MessageRepository : public std::enable_shared_from_this<MessageRepository> {
public:
    virtual ~MessageRepository() = default;

    // Primitives.
    virtual unsigned numberOfMessages() = 0;
    virtual MessagePtr messageAtIndex(unsigned index) = 0;
    virtual bool deleteMessageAtIndex(unsigned index) = 0;
    virtual bool markMessageDeleted(bool deleted, unsigned index) = 0;
    virtual bool update() = 0;
    virtual std::string title() = 0;
    virtual void appendMessage(const MessagePtr& message) = 0;
    virtual bool shouldDeleteAfterRetrieve() = 0;

    // Whether this is a Berkeley mailbox file, the only kind the fetcher writes to.
    virtual bool isBerkleyMailbox() const { return false; }

    // Transactions and bulk operations.
    virtual void beginTransaction() { lock_.lock(); }
    virtual void endTransaction() { lock_.unlock(); }
    virtual std::vector<MessagePtr> messages();
    // All messages; *indices (when given) receives 0 ... count - 1.
    virtual std::vector<MessagePtr> messagesWithRetrievedIndices(std::optional<PDIndexList>* indices);
    virtual void appendMessages(const std::vector<MessagePtr>& messages);
    // Removes the messages at the ascending indices; on failure *failureIndex names the
    // index that failed and what was removed before it stays removed.
    virtual bool deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex = nullptr);
    virtual bool deleteAllMessages(unsigned* failureIndex = nullptr);
    virtual bool markMessagesDeleted(bool deleted, const PDIndexList& indices,
                                     unsigned* failureIndex = nullptr);

    std::string description() { return title(); }

protected:
    std::recursive_mutex lock_;
};

using MessageRepositoryPtr = std::shared_ptr<MessageRepository>;
