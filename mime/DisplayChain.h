// The incoming display chain as the MIME decoder reaches it. A nested message is shown
// through the whole chain, which the application layer holds and installs here at
// start-up; with nothing installed, MIME runs alone.
#pragma once

#include "mime/Filter.h"

#include <memory>
#include <vector>

class DisplayChain {
public:
    virtual ~DisplayChain() = default;

    // The filters in the order their display hooks run.
    virtual std::vector<FilterPtr> filters() const = 0;
    // Every filter's display hook in turn, each inside its own guard.
    virtual void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) const = 0;

    // Null puts back MIME alone.
    static void install(std::shared_ptr<const DisplayChain> chain);
    static std::shared_ptr<const DisplayChain> installed();
};
