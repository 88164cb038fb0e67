// The abstract ordered store of messages that mailboxes, spools, remote hosts and search
// results are built on. Messages are addressed by a zero-based index. Every operation takes
// the repository's recursive lock; a transaction (beginTransaction ... endTransaction) is
// holding that lock across several operations, and transactions nest.
//
// Concrete repositories supply the primitive operations; the bulk operations are built on
// them here and may be replaced by faster ones. Notifications name the repository by
// notificationObject(); user-info values that carry a repository hold a MessageRepositoryPtr.
#pragma once

#include "model/Message.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Header;

inline constexpr const char* PDMessageRepositoryUpdated = "PDMessageRepositoryUpdated";
inline constexpr const char* PDMessageCountUpdated = "PDMessageCountUpdated";
inline constexpr const char* PDMessageWillAppend = "PDMessageWillAppend";
inline constexpr const char* PDMessagesWillTransfer = "PDMessagesWillTransfer";
inline constexpr const char* PDMessagesDidTransfer = "PDMessagesDidTransfer";
inline constexpr const char* PDSourceRepository = "PDSourceRepository";
inline constexpr const char* PDDestinationRepository = "PDDestinationRepository";
inline constexpr const char* PDTransferIndices = "PDTransferIndices";
inline constexpr const char* PDTransferMessages = "PDTransferMessages";
// In a message's user info: a std::weak_ptr<MessageRepository> (not keeping it alive) and
// the unsigned index of the message in it.
inline constexpr const char* PDMessageKeyForMessageRepository = "PDMessageKeyForMessageRepository";
inline constexpr const char* PDMessageKeyForMessageRepositoryIndex =
    "PDMessageKeyForMessageRepositoryIndex";

using PDIndexList = std::vector<unsigned>;

// Options of the substring searches.
enum MessageSearchOptions : unsigned {
    MessageSearchCaseSensitive = 0,
    MessageSearchCaseInsensitive = 1,
};

class MessageRepository : public std::enable_shared_from_this<MessageRepository> {
public:
    virtual ~MessageRepository() = default;

    // Primitives.
    virtual unsigned numberOfMessages() = 0;
    virtual MessagePtr messageAtIndex(unsigned index) = 0;
    // The header alone; repositories that keep headers apart from bodies answer cheaper.
    virtual std::shared_ptr<Header> headerAtIndex(unsigned index);
    virtual bool deleteMessageAtIndex(unsigned index) = 0;
    virtual bool markMessageDeleted(bool deleted, unsigned index) = 0;
    // Re-reads the backing store when it changed behind our back; true when it did.
    virtual bool update() = 0;
    virtual std::string title() = 0;
    virtual void appendMessage(const MessagePtr& message) = 0;
    virtual bool shouldDeleteAfterRetrieve() = 0;

    // Whether this is a Berkeley mailbox file, the only kind the fetcher writes to.
    virtual bool isBerkleyMailbox() const { return false; }

    // Transactions and bulk operations.
    virtual void beginTransaction() { lock_.lock(); }
    virtual void endTransaction() { lock_.unlock(); }
    virtual std::vector<std::shared_ptr<Header>> headers();
    virtual std::vector<MessagePtr> messages();
    // All messages; *indices (when given) receives 0 ... count - 1.
    virtual std::vector<MessagePtr> messagesWithRetrievedIndices(std::optional<PDIndexList>* indices);
    // The same messages handed to consume in batches, each stored by it before the next
    // is read, so that a source need not hold them all at once; *indices (when given)
    // covers every batch, and is set only once the last was consumed. An exception from
    // consume ends the retrieval. This form hands them over in one batch.
    using MessageBatchConsumer = std::function<void(std::vector<MessagePtr> batch)>;
    virtual void retrieveMessagesInBatches(const MessageBatchConsumer& consume, std::optional<PDIndexList>* indices);
    // Why the last messagesWithRetrievedIndices gave nothing although messages may be
    // waiting (a host refused the login, say); empty when the source was read.
    virtual std::string retrievalError() { return {}; }
    // How many of the messages the last retrieval (or batch) gave, the first ones, an
    // earlier fetch took over and may have stored before it ended; the fetcher checks those
    // against the destination instead of storing them twice.
    virtual unsigned recoveredMessageCount() { return 0; }
    // The fetcher has stored what the last messagesWithRetrievedIndices gave (in the
    // destination, or dropped by a filter); a source that must not hand the same messages
    // over again remembers them now.
    virtual void retrievedMessagesStored() {}
    virtual void appendMessages(const std::vector<MessagePtr>& messages);
    // appendMessages for the fetcher, which holds nothing of what it appended: a repository
    // may then keep less of it in memory.
    virtual void appendFetchedMessages(const std::vector<MessagePtr>& messages) { appendMessages(messages); }
    // Removes the messages at the ascending indices; on failure *failureIndex names the
    // index that failed and what was removed before it stays removed.
    virtual bool deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex = nullptr);
    virtual bool deleteAllMessages(unsigned* failureIndex = nullptr);
    virtual bool markMessagesDeleted(bool deleted, const PDIndexList& indices,
                                     unsigned* failureIndex = nullptr);
    // Removes every message whose header is marked deleted.
    virtual bool compact(unsigned* failureIndex = nullptr);
    // Copies the source's messages at the indices to the end of this repository and marks
    // them deleted in the source; false when the source refuses the marks (the copies stay).
    virtual bool transferMessagesAtIndices(const PDIndexList& indices,
                                           const std::shared_ptr<MessageRepository>& source);
    // Where the header stands in this repository; Header::NotFound when it is not here.
    virtual unsigned indexOfHeader(const Header& header) const;
    // Unread messages; those marked deleted count only when DisplayDeletedMessages is set.
    virtual unsigned unreadCount();

    // Finding. Matches get the user-info entries naming this repository and their index.
    std::vector<MessagePtr> findMessagesContainingStringInHeader(const std::string& text,
                                                                 unsigned options,
                                                                 bool fullHeader = false);
    std::vector<MessagePtr> findMessagesContainingStringInBody(const std::string& text,
                                                               unsigned options);
    // Header matches first, then body matches not already listed.
    std::vector<MessagePtr> findMessagesContainingString(const std::string& text, unsigned options);
    // Whether some raw line of the header contains the text.
    static bool headerContainsString(const Header& header, const std::string& text, unsigned options);

    std::string description() { return title(); }
    const void* notificationObject() const { return static_cast<const MessageRepository*>(this); }

protected:
    std::shared_ptr<MessageRepository> self() { return weak_from_this().lock(); }
    void annotateFound(const MessagePtr& message, unsigned index);
    MessagePtr foundAt(unsigned index);
    std::vector<MessagePtr> findInBodies(const std::string& text, unsigned options,
                                         const std::vector<bool>& skip);

    mutable std::recursive_mutex lock_;
};

using MessageRepositoryPtr = std::shared_ptr<MessageRepository>;
