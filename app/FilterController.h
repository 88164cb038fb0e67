// The single sorted list of filters and the hooks that run over it in priority order.
//
// The list is built on first use from the "BuiltInFilters" array of the "Filter"
// directives resource (class names, made through the factories registered with
// registerFilterClass) and from filter plug-ins: directories "NAME.filter" holding a
// shared object "NAME.so" that exports `extern "C" Filter* PellwinCreateFilter()`, looked
// for in the "Filters" folders of the resources and of the application resource directory.
#pragma once

#include "mime/Filter.h"

#include <functional>
#include <string>
#include <vector>

class FilterController {
public:
    using Factory = std::function<FilterPtr()>;

    // Makes a filter class known by name; start-up registers the built-in ones.
    static void registerFilterClass(const std::string& name, Factory factory);

    static std::vector<FilterPtr> filterList();
    // Replaces the list (sorted here); an empty call before first use keeps the built-in
    // list from being loaded.
    static void setFilterList(std::vector<FilterPtr> filters);
    // Forgets the list so the next use builds it again.
    static void resetFilterList();

    // Each filter in turn; a filter that drops the message ends the chain with null.
    static MessagePtr filterIncomingMessage(const MessagePtr& message,
                                            const MessageRepositoryPtr& source,
                                            const MessageRepositoryPtr& destination);
    static MessagePtr filterOutgoingMessage(const MessagePtr& message);
    // Display: each filter inside its own guard; a failing filter is logged and the next runs.
    static void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation);
    // Sending: an exception ends the chain and reaches the caller.
    static void filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation);

    // Makes this list the display chain MIME shows nested messages through; start-up
    // calls it once.
    static void installDisplayChain();
};
