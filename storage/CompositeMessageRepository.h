// A repository of messages that belong to other repositories: the results of a search over
// several mailboxes. Each message names its source repository (held weakly) and its index
// there in its user info; deleting or marking a message here does it in the source, and
// the indices of the remaining messages from that source follow the deletion. A message
// the source has moved or dropped since is looked up again by its header, so a stale
// index never deletes or marks a different message.
//
// The composite must not outlive its sources; whoever builds it keeps them open.
#pragma once

#include "storage/MessageRepository.h"

#include <optional>
#include <string>
#include <vector>

// The source entries of a message's user info.
namespace CompositeMessageExtensions {

// The source repository, or null when there is none or it has gone away.
MessageRepositoryPtr messageRepository(const Message& message);
bool hasIndexInMessageRepository(const Message& message);
unsigned indexInMessageRepository(const Message& message);
// Each sets its entry only when the message has none yet.
void setMessageRepository(Message& message, const MessageRepositoryPtr& repository);
void setIndexInMessageRepository(Message& message, unsigned index);
// Where the message stands in the source now: its stored index while the source holds the
// very same header there, else where the source finds that header; nothing when the
// source no longer holds it.
std::optional<unsigned> currentIndexInMessageRepository(const Message& message, MessageRepository& source);

} // namespace CompositeMessageExtensions

class CompositeMessageRepository : public MessageRepository {
public:
    CompositeMessageRepository() = default;
    explicit CompositeMessageRepository(std::string title) : title_(std::move(title)) {}

    // Gives the message its source entries (those it has already stay), then appends it.
    void addMessage(const MessagePtr& message, unsigned index, const MessageRepositoryPtr& repository);
    // Raises NSInternalInconsistencyException for a message without its source entries.
    void appendMessage(const MessagePtr& message) override;

    unsigned numberOfMessages() override;
    MessagePtr messageAtIndex(unsigned index) override;
    std::shared_ptr<Header> headerAtIndex(unsigned index) override;
    std::vector<std::shared_ptr<Header>> headers() override;
    // The position of that very header object here, not the header's own index.
    unsigned indexOfHeader(const Header& header) const override;

    // Deletes the message in its source and drops it here whatever the source answers.
    bool deleteMessageAtIndex(unsigned index) override;
    bool markMessageDeleted(bool deleted, unsigned index) override;
    // Raises NSInternalInconsistencyException: results are not compacted.
    bool compact(unsigned* failureIndex = nullptr) override;

    bool update() override { return true; }
    bool shouldDeleteAfterRetrieve() override { return false; }
    std::string title() override;
    void setTitle(const std::string& title);

private:
    std::vector<MessagePtr> messages_;
    std::vector<std::shared_ptr<Header>> headers_;
    std::string title_;
};
