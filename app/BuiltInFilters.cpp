/*
 * Gives FilterController a name and a factory for each filter class built into the program; each
 * call of a factory makes a new object with make_shared.
 */
#include "app/BuiltInFilters.h"

#include "app/FilterController.h"
#include "app/NeXTmail.h"
#include "app/OutboundJanitor.h"
#include "app/ReadReceipt.h"
#include "mime/HeaderDetail.h"
#include "mime/MIME.h"
#include "mime/Urlifier.h"

void registerBuiltInFilters()
{
    // The string is what directives match, so renaming the class must leave it unchanged.
    FilterController::registerFilterClass("MIME", [] { return std::make_shared<MIME>(); });
    FilterController::registerFilterClass("HeaderDetail", [] { return std::make_shared<HeaderDetail>(); });
    FilterController::registerFilterClass("Urlifier", [] { return std::make_shared<Urlifier>(); });
    FilterController::registerFilterClass("ReadReceipt", [] { return std::make_shared<ReadReceipt>(); });
    FilterController::registerFilterClass("NeXTmail", [] { return std::make_shared<NeXTmail>(); });
    FilterController::registerFilterClass("OutboundJanitor", [] { return std::make_shared<OutboundJanitor>(); });
}
