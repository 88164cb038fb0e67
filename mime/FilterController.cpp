/*
 * Keeps the process-wide filter list in priority order and passes messages through it. Each run
 * walks a copy taken under the lock, so filters run unlocked and a list set meanwhile counts from
 * the next run on.
 */
#include "mime/FilterController.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex& registryLock()
{
    static std::mutex lock;
    return lock;
}

std::vector<FilterPtr>& registry()
{
    static std::vector<FilterPtr> filters;
    return filters;
}

} // namespace

std::vector<FilterPtr> FilterController::filterList()
{
    std::lock_guard guard(registryLock());
    return registry();
}

void FilterController::setFilterList(std::vector<FilterPtr> filters)
{
    // Filters of equal priority keep the order they were given in; nothing raises here, unlike
    // Filter::compare().
    std::stable_sort(filters.begin(), filters.end(),
                     [](const FilterPtr& a, const FilterPtr& b) { return a->priority() < b->priority(); });
    std::lock_guard guard(registryLock());
    registry() = std::move(filters);
}

MessagePtr FilterController::filterIncomingMessage(const MessagePtr& message,
                                                   const MessageRepositoryPtr& source,
                                                   const MessageRepositoryPtr& destination)
{
    MessagePtr current = message;
    for (const auto& filter : filterList()) {
        // Tested before each call, so no filter is handed null, even when the caller passed null.
        if (!current)
            break;
        current = filter->filterIncomingMessage(current, source, destination);
    }
    return current;
}

MessagePtr FilterController::filterOutgoingMessage(const MessagePtr& message)
{
    MessagePtr current = message;
    for (const auto& filter : filterList()) {
        if (!current)
            break;
        current = filter->filterOutgoingMessage(current);
    }
    return current;
}
