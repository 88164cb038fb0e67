/*
 * Builds one sorted list of filters and runs messages and their rich text through it. The list and
 * the registered factories sit in one process-wide Registry behind a mutex, and the list is made
 * on the first call of filterList. Each hook takes its own copy of the list, so filters run
 * without the lock, and replacing or resetting the list affects later calls only. Factories must
 * be registered before that first call, since a class registered afterwards is not picked up until
 * resetFilterList. FilterChain offers the same list and display hook through the DisplayChain
 * interface.
 */
#include "app/FilterController.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "mime/DisplayChain.h"

#include <algorithm>
#include <dirent.h>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* ClassName = "FilterController";

struct Registry {
    std::mutex lock;
    std::map<std::string, FilterController::Factory> classes;
    // Without a value the list has not been built yet; an empty vector is a finished list with no
    // filters and is not rebuilt.
    std::optional<std::vector<FilterPtr>> filters;
};

Registry& registry()
{
    static Registry state;
    return state;
}

void sortFilters(std::vector<FilterPtr>& filters)
{
    // std::sort keeps no order between filters that compare as equal, so their relative place must
    // not be relied on.
    std::sort(filters.begin(), filters.end(), [](const FilterPtr& a, const FilterPtr& b) { return a->compare(*b) < 0; });
    // The sort only compares some pairs; neighbours show every clash.
    for (size_t i = 1; i < filters.size(); ++i)
        filters[i - 1]->compare(*filters[i]);
}

// The classes named by the "Filter" directives at path.
std::vector<FilterPtr> builtInFilters(const std::string& path,
                                      const std::map<std::string, FilterController::Factory>& classes)
{
    std::vector<FilterPtr> filters;
    auto directives = PDPropertyList::readFileIfValid(path);
    // names points into directives, which therefore has to stay alive until the loop is done.
    const PDPlist* names = directives ? directives->find("BuiltInFilters") : nullptr;
    if (!names || !names->isArray())
        return filters;
    for (const auto& name : names->arrayValue()) {
        // An entry that is not a string takes the same way as an unknown class: it is logged and
        // skipped, and the rest still load.
        auto it = name.isString() ? classes.find(name.string()) : classes.end();
        if (it == classes.end()) {
            PD_LOG_ERROR(ClassName, PDFormat("%@ %@: class not found: %@", ClassName, "filterList", name.description()));
            continue;
        }
        if (auto filter = it->second())
            filters.push_back(std::move(filter));
    }
    return filters;
}

// Plug-ins run with the program's rights, so only code nobody else could have put there
// is loaded: a regular file owned by the user or root, writable by no one else.
bool trustworthy(const std::string& path)
{
    struct stat info {};
    // lstat does not follow a symbolic link, so a link is refused here even when it points to a
    // regular file.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    return (info.st_uid == ::getuid() || info.st_uid == 0) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void loadPlugIns(const std::string& folder, std::vector<FilterPtr>& filters)
{
    DIR* directory = ::opendir(folder.c_str());
    if (!directory)
        return;
    while (dirent* entry = ::readdir(directory)) {
        std::string name = entry->d_name;
        const std::string extension = ".filter";
        // The name must be longer than the extension, so a bare ".filter" is passed over. For
        // "Foo.filter" the first 10 - 7 = 3 characters are kept, giving "Foo.filter/Foo.so" below
        // the folder.
        if (name.size() <= extension.size() || name.compare(name.size() - extension.size(), extension.size(), extension) != 0)
            continue;
        std::string bundle = folder + "/" + name;
        std::string library = bundle + "/" + name.substr(0, name.size() - extension.size()) + ".so";
        // RTLD_NOW makes a library with unresolved functions fail here rather than in the middle
        // of a message; RTLD_LOCAL keeps its symbols from being used to resolve those of libraries
        // loaded later.
        void* handle = trustworthy(library) ? ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
        using Create = Filter* (*)();
        auto create = handle ? reinterpret_cast<Create>(::dlsym(handle, "PellwinCreateFilter")) : nullptr;
        Filter* filter = create ? create() : nullptr;
        if (!filter) {
            PD_LOG_ERROR(ClassName, PDFormat("%@ %@: unable to load principal class from bundle: %@", ClassName,
                                             "filterList", bundle));
            continue;
        }
        // The library is left loaded because the filter's code lives in it.
        filters.push_back(FilterPtr(filter));
    }
    ::closedir(directory);
}

std::vector<FilterPtr> buildFilterList(const std::map<std::string, FilterController::Factory>& classes)
{
    std::vector<FilterPtr> filters;
    if (auto directives = PDSystem::pathForResource("Filter", "directives")) {
        filters = builtInFilters(*directives, classes);
        // The folder is a sibling of the directives file: "/res/Filter.directives" leads to
        // "/res/Filters".
        loadPlugIns(directives->substr(0, directives->rfind('/')) + "/Filters", filters);
    }
    loadPlugIns(PDSystem::applicationSupportDirectory() + "/Filters", filters);
    // Sorted once, after all sources are in, so where a filter came from does not decide its
    // place.
    sortFilters(filters);
    return filters;
}

// What MIME runs a nested message through: this list.
class FilterChain : public DisplayChain {
public:
    std::vector<FilterPtr> filters() const override { return FilterController::filterList(); }
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) const override
    {
        FilterController::filterIncomingUsingMessage(message, representation);
    }
};

std::string exceptionText(const std::exception& e)
{
    // A PDException is reported by its reason; other exceptions have only what().
    if (auto* pd = dynamic_cast<const PDException*>(&e))
        return pd->reason();
    return e.what();
}

} // namespace

void FilterController::registerFilterClass(const std::string& name, Factory factory)
{
    auto& state = registry();
    std::lock_guard guard(state.lock);
    state.classes[name] = std::move(factory);
}

std::vector<FilterPtr> FilterController::filterList()
{
    auto& state = registry();
    std::lock_guard guard(state.lock);
    // The build runs with the lock held and the mutex is not recursive, so a factory or plug-in
    // entry point must not call back into the functions that take this lock.
    if (!state.filters)
        state.filters = buildFilterList(state.classes);
    return *state.filters;
}

void FilterController::setFilterList(std::vector<FilterPtr> filters)
{
    // Sorting before taking the lock keeps the filters' compare calls out of it.
    sortFilters(filters);
    auto& state = registry();
    std::lock_guard guard(state.lock);
    state.filters = std::move(filters);
}

void FilterController::resetFilterList()
{
    auto& state = registry();
    std::lock_guard guard(state.lock);
    // The registered factories stay, so the next build can make the built-in filters again.
    state.filters.reset();
}

MessagePtr FilterController::filterIncomingMessage(const MessagePtr& message, const MessageRepositoryPtr& source,
                                                   const MessageRepositoryPtr& destination)
{
    MessagePtr current = message;
    for (const auto& filter : filterList()) {
        // Tested before each call, so no filter is handed null, not even when the caller passed
        // null.
        if (!current)
            break;
        current = filter->filterIncomingMessage(current, source, destination);
    }
    return current;
}

MessagePtr FilterController::filterOutgoingMessage(const MessagePtr& message)
{
    MessagePtr current = message;
    for (const auto& filter : filterList()) {
        if (!current)
            break;
        current = filter->filterOutgoingMessage(current);
    }
    return current;
}

void FilterController::filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    for (const auto& filter : filterList()) {
        try {
            // Nothing is rolled back after an exception: the next filter receives representation
            // as the failing one left it.
            filter->filterIncomingUsingMessage(message, representation);
        } catch (const std::exception& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Received exception while filtering message %@ using filter %@: %@",
                                             static_cast<const void*>(message.get()), filter->className(),
                                             exceptionText(e)));
        }
    }
}

void FilterController::filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    for (const auto& filter : filterList())
        filter->filterOutgoingUsingMessage(message, representation);
}

void FilterController::installDisplayChain()
{
    DisplayChain::install(std::make_shared<FilterChain>());
}
