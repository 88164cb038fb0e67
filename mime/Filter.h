// A filter: hooks that every message passes at retrieval, display and sending, run by
// FilterController in ascending priority.
#pragma once

#include "model/Message.h"
#include "storage/MessageRepository.h"

#include <memory>
#include <string>

class PDRichText;

// Message user-info key: present on the message being shown, absent on nested parts.
inline constexpr const char* PDTopLevelMessage = "PDTopLevelMessage";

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
    // On display, with the text shown for the message.
    virtual void filterIncomingUsingMessage(const MessagePtr& /*message*/,
                                            PDRichText& /*representation*/)
    {
    }
    // On sending, with the text being sent.
    virtual void filterOutgoingUsingMessage(const MessagePtr& /*message*/,
                                            PDRichText& /*representation*/)
    {
    }

    virtual std::string className() const = 0;
    int priority() const { return priority_; }
    void setPriority(int priority) { priority_ = priority; }

private:
    int priority_ = 0;
};

using FilterPtr = std::shared_ptr<Filter>;
