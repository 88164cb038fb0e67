// A message store in memory that counts what is done to it, for tests of the code that
// drives repositories.
#pragma once

#include "storage/MessageRepository.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace testsupport {

// Overrides whose outcome a test can steer through the public flags, while the transaction and
// retrieval overrides forward to MessageRepository, so the base class's own logic still runs over
// stored.
class MemoryRepository : public MessageRepository {
public:
    MemoryRepository(std::string name, unsigned count, bool berkley = true)
        : name_(std::move(name)), berkley_(berkley)
    {
        // Each slot gets a Message object of its own, so tests can tell them apart by pointer.
        for (unsigned i = 0; i < count; ++i)
            stored.push_back(std::make_shared<Message>());
    }

    unsigned numberOfMessages() override { return static_cast<unsigned>(stored.size()); }
    MessagePtr messageAtIndex(unsigned index) override { return stored.at(index); }
    bool deleteMessageAtIndex(unsigned index) override
    {
        if (failDeletion)
            return false;
        // Later messages move down by one: deleting index 0 of three leaves the former 1 and 2 at
        // 0 and 1.
        stored.erase(stored.begin() + index);
        return true;
    }
    bool markMessageDeleted(bool, unsigned) override { return true; }
    bool update() override { return true; }
    std::string title() override { return name_; }
    void appendMessage(const MessagePtr& message) override
    {
        // Thrown before the push, so a failed append leaves stored unchanged.
        if (failAppend)
            throw std::runtime_error("disk full");
        stored.push_back(message);
    }
    void retrievedMessagesStored() override { ++storedReports; }
    bool shouldDeleteAfterRetrieve() override { return deleteAfterRetrieve; }
    bool isBerkleyMailbox() const override { return berkley_; }

    void beginTransaction() override
    {
        ++begun;
        MessageRepository::beginTransaction();
    }
    void endTransaction() override
    {
        ++ended;
        MessageRepository::endTransaction();
    }
    std::vector<MessagePtr> messagesWithRetrievedIndices(std::optional<PDIndexList>* indices) override
    {
        {
            // Under the lock: release() comes from another thread.
            std::unique_lock guard(holdLock);
            holdCondition.wait(guard, [this] { return !hold; });
        }
        // Tested after the wait, so a held retrieval can still be made to fail once it is
        // released.
        if (failRetrieval)
            throw std::runtime_error("connection lost");
        auto result = MessageRepository::messagesWithRetrievedIndices(indices);
        // Drops the indices that the base call may have filled in; the messages are returned all
        // the same.
        if (!giveIndices)
            indices->reset();
        return result;
    }

    void release()
    {
        // Changing hold under the lock keeps a waiter from missing the wake-up between its check
        // and its sleep.
        std::lock_guard guard(holdLock);
        hold = false;
        holdCondition.notify_all();
    }

    std::vector<MessagePtr> stored;
    bool deleteAfterRetrieve = true;
    bool failRetrieval = false;
    bool failDeletion = false;
    bool failAppend = false;
    bool giveIndices = true;
    // Set it before the retrieving thread starts, as only release() changes it under the lock.
    bool hold = false;
    int begun = 0;
    int storedReports = 0;
    int ended = 0;

private:
    std::string name_;
    bool berkley_;
    std::mutex holdLock;
    std::condition_variable holdCondition;
};

} // namespace testsupport
