// A filter plug-in as a user would install one: it marks every message it sees.
#include "mime/Filter.h"

namespace {

class StampFilter : public Filter {
public:
    StampFilter() { setPriority(777); }
    MessagePtr filterIncomingMessage(const MessagePtr& message, const MessageRepositoryPtr&,
                                     const MessageRepositoryPtr&) override
    {
        message->userInfo()["Stamped"] = true;
        return message;
    }
    std::string className() const override { return "StampFilter"; }
};

} // namespace

extern "C" Filter* PellwinCreateFilter()
{
    return new StampFilter;
}
