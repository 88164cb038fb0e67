#include "storage/MessageRepository.h"

std::vector<MessagePtr> MessageRepository::messages()
{
    std::lock_guard guard(lock_);
    unsigned count = numberOfMessages();
    std::vector<MessagePtr> result;
    result.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        result.push_back(messageAtIndex(i));
    return result;
}

std::vector<MessagePtr> MessageRepository::messagesWithRetrievedIndices(std::optional<PDIndexList>* indices)
{
    std::lock_guard guard(lock_);
    std::vector<MessagePtr> result = messages();
    if (indices) {
        PDIndexList all(result.size());
        for (unsigned i = 0; i < all.size(); ++i)
            all[i] = i;
        *indices = std::move(all);
    }
    return result;
}

void MessageRepository::appendMessages(const std::vector<MessagePtr>& messages)
{
    std::lock_guard guard(lock_);
    for (const auto& message : messages)
        appendMessage(message);
}

bool MessageRepository::deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    unsigned removed = 0;
    for (unsigned index : indices) {
        if (!deleteMessageAtIndex(index - removed)) {
            if (failureIndex)
                *failureIndex = index;
            return false;
        }
        ++removed;
    }
    return true;
}

bool MessageRepository::deleteAllMessages(unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    PDIndexList all(numberOfMessages());
    for (unsigned i = 0; i < all.size(); ++i)
        all[i] = i;
    return deleteMessagesAtIndices(all, failureIndex);
}

bool MessageRepository::markMessagesDeleted(bool deleted, const PDIndexList& indices, unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    for (unsigned index : indices) {
        if (!markMessageDeleted(deleted, index)) {
            if (failureIndex)
                *failureIndex = index;
            return false;
        }
    }
    return true;
}
