#include "app/BuiltInFilters.h"

#include "app/OutboundJanitor.h"
#include "mime/FilterController.h"
#include "mime/HeaderDetail.h"

void registerBuiltInFilters()
{
    FilterController::registerFilterClass("HeaderDetail", [] { return std::make_shared<HeaderDetail>(); });
    FilterController::registerFilterClass("OutboundJanitor", [] { return std::make_shared<OutboundJanitor>(); });
}
