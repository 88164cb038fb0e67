#include "app/OutboundJanitor.h"

#include "foundation/PDRichText.h"

#include <vector>

void OutboundJanitor::filterOutgoingUsingMessage(const MessagePtr& /*message*/, PDRichText& representation)
{
    const std::string& text = representation.string();
    std::vector<size_t> lineStarts;
    for (size_t at = text.rfind("From "); at != std::string::npos; at = at ? text.rfind("From ", at - 1) : std::string::npos) {
        if (at == 0 || text[at - 1] == '\n')
            lineStarts.push_back(at);
        if (at == 0)
            break;
    }
    // From the end, so the earlier positions stay valid.
    for (size_t at : lineStarts)
        representation.insert(at, ">");
}
