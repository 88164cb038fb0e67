// The single sorted list of filters and the hooks that run over it in priority order.
#pragma once

#include "mime/Filter.h"

#include <vector>

class FilterController {
public:
    static std::vector<FilterPtr> filterList();
    static void setFilterList(std::vector<FilterPtr> filters);

    // Each filter in turn; a filter that drops the message ends the chain with null.
    static MessagePtr filterIncomingMessage(const MessagePtr& message,
                                            const MessageRepositoryPtr& source,
                                            const MessageRepositoryPtr& destination);
    static MessagePtr filterOutgoingMessage(const MessagePtr& message);
};
