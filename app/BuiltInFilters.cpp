#include "app/BuiltInFilters.h"

#include "app/OutboundJanitor.h"
#include "mime/FilterController.h"

void registerBuiltInFilters()
{
    FilterController::registerFilterClass("OutboundJanitor", [] { return std::make_shared<OutboundJanitor>(); });
}
