/*
 * Gathers the positions of line-opening "From " from last to first, then inserts the marks in that
 * order.
 */
#include "app/OutboundJanitor.h"

#include "foundation/PDRichText.h"

#include <vector>

void OutboundJanitor::filterOutgoingUsingMessage(const MessagePtr& /*message*/, PDRichText& representation)
{
    const std::string& text = representation.string();
    std::vector<size_t> lineStarts;
    // Stops by hand at 0, where at - 1 would wrap and restart the search.
    for (size_t at = text.rfind("From "); at != std::string::npos;
         at = at == 0 ? std::string::npos : text.rfind("From ", at - 1)) {
        if (at == 0 || text[at - 1] == '\n')
            lineStarts.push_back(at);
    }
    // From the end, so the earlier positions stay valid.
    for (size_t at : lineStarts)
        representation.insert(at, ">");
}
