/*
 * Holds the one display chain of the process, with a chain of MIME alone as the fallback.
 * Installing and fetching share one slot behind a mutex. A caller gets its own shared pointer, so
 * a chain that is replaced while a message is being shown lives on until that caller lets go of
 * it.
 */
#include "mime/DisplayChain.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "mime/MIME.h"

#include <mutex>

namespace {

class MIMEAlone : public DisplayChain {
public:
    std::vector<FilterPtr> filters() const override { return {mime_}; }
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) const override
    {
        // A failure ends here in the log, and the representation keeps whatever the filter had put
        // into it.
        try {
            mime_->filterIncomingUsingMessage(message, representation);
        } catch (const std::exception& e) {
            auto* pd = dynamic_cast<const PDException*>(&e);
            PD_LOG_ERROR("FilterController",
                         PDFormat("Received exception while filtering message %@ using filter %@: %@",
                                  static_cast<const void*>(message.get()), mime_->className(),
                                  pd ? pd->reason() : std::string(e.what())));
        }
    }

private:
    std::shared_ptr<MIME> mime_ = std::make_shared<MIME>();
};

struct Installed {
    std::mutex lock;
    std::shared_ptr<const DisplayChain> chain;
};

Installed& installedChain()
{
    static Installed state;
    return state;
}

} // namespace

void DisplayChain::install(std::shared_ptr<const DisplayChain> chain)
{
    auto& state = installedChain();
    std::lock_guard guard(state.lock);
    state.chain = std::move(chain);
}

std::shared_ptr<const DisplayChain> DisplayChain::installed()
{
    static const auto alone = std::make_shared<const MIMEAlone>();
    auto& state = installedChain();
    // The returned pointer is copied before the guard is released, so a concurrent install()
    // cannot change the slot halfway.
    std::lock_guard guard(state.lock);
    return state.chain ? state.chain : alone;
}
