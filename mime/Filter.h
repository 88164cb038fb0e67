// A filter: hooks that every message passes at retrieval, display and sending, run in
// ascending priority by the application's FilterController. Each hook's default leaves
// the message alone.
#pragma once

#include "model/Message.h"

#include <cstdint>
#include <memory>
#include <string>

class MessageRepository;
class PDRichText;
using MessageRepositoryPtr = std::shared_ptr<MessageRepository>;

class Filter {
public:
    virtual ~Filter() = default;

    // On retrieval, before the message is stored; null drops the message.
    virtual MessagePtr filterIncomingMessage(const MessagePtr& message,
                                             const MessageRepositoryPtr& /*source*/,
                                             const MessageRepositoryPtr& /*destination*/)
    {
        return message;
    }
    // Before sending; null drops the message.
    virtual MessagePtr filterOutgoingMessage(const MessagePtr& message) { return message; }
    // On display: may rewrite or add to the message's rich-text representation.
    virtual void filterIncomingUsingMessage(const MessagePtr& /*message*/, PDRichText& /*representation*/) {}
    // On sending: may rewrite the text the user composed before it is encoded.
    virtual void filterOutgoingUsingMessage(const MessagePtr& /*message*/, PDRichText& /*representation*/) {}

    virtual std::string className() const = 0;
    int32_t priority() const { return priority_; }
    void setPriority(int32_t priority) { priority_ = priority; }
    // -1 when this runs first, 1 when other does; equal priorities raise, since the order
    // of two such filters would be undefined.
    int compare(const Filter& other) const;

    std::string description() const { return className(); }

private:
    int32_t priority_ = 0;
};

using FilterPtr = std::shared_ptr<Filter>;
