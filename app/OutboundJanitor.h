// Protects "From " at the start of outgoing lines, which a mailbox reader would take for
// the start of a new message: such lines are sent as ">From ". It runs last of the
// outgoing filters, so it sees the text every other filter produced.
#pragma once

#include "mime/Filter.h"

class OutboundJanitor : public Filter {
public:
    static constexpr int32_t Priority = 2147482647;

    OutboundJanitor() { setPriority(Priority); }
    void filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    std::string className() const override { return "OutboundJanitor"; }
};
