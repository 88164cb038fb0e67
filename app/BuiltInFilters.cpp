#include "app/BuiltInFilters.h"

#include "app/OutboundJanitor.h"
#include "mime/FilterController.h"
#include "mime/HeaderDetail.h"
#include "mime/Urlifier.h"

void registerBuiltInFilters()
{
    FilterController::registerFilterClass("HeaderDetail", [] { return std::make_shared<HeaderDetail>(); });
    FilterController::registerFilterClass("Urlifier", [] { return std::make_shared<Urlifier>(); });
    FilterController::registerFilterClass("OutboundJanitor", [] { return std::make_shared<OutboundJanitor>(); });
}
