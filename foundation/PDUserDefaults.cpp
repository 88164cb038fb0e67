/*
 * Answers settings lookups from named domains, taking the first domain in the search list that
 * holds the key. Volatile domains live in memory only; persistent ones are read from a property
 * list file once and then served from memory. The setters for single keys change the program's own
 * domain and rewrite its file at once, leaving the domain marked dirty on failure so that
 * synchronize can try again. Typed getters and setters are conversions over stored strings. State
 * does the work without locking, so the public methods hold lock_ around it and copy results out
 * before letting go.
 */
#include "foundation/PDUserDefaults.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

// Warnings are collected while the store's lock is held and logged after it is released:
// the log centre reads its own settings from this store.

namespace {

using Dictionary = PDPlist::Dictionary;

// The argument domain given by setArguments; every new store starts with it.
std::mutex argumentsMutex;
Dictionary argumentsDomain;

// The shared store. Stores that were replaced by resetStandardUserDefaults stay alive,
// since other threads may still hold references to them.
std::mutex standardMutex;
// Read without the mutex on the fast path, so it is set only once the store is complete. While
// standardMutex is held, building a store also takes argumentsMutex and the store's lock_; taking
// them in the opposite order could deadlock.
std::atomic<PDUserDefaults*> standardStore{nullptr};
// Tells the constructor on this thread to keep its warnings instead of logging them. Logging there
// could come back into standardUserDefaults while this thread already holds standardMutex, which
// is not recursive. Other threads that build their own stores are unaffected.
thread_local bool buildingStandardStore = false;

std::vector<std::unique_ptr<PDUserDefaults>>& allStandardStores()
{
    // Never destroyed: detached workers may still read the defaults at exit.
    static auto* stores = new std::vector<std::unique_ptr<PDUserDefaults>>;
    return *stores;
}

void logWarnings(const std::vector<std::string>& warnings)
{
    for (const auto& text : warnings)
        PD_LOG_WARNING("PDUserDefaults", text);
}

// A domain name becomes a file name: nothing that could leave the settings directory.
bool isValidDomainName(const std::string& name)
{
    // The NUL test matters because paths reach rename and remove as C strings: a name of "a", NUL,
    // "b" would pass as one domain but address the file "a". Refusing a leading dot also rules out
    // "..".
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// "-Key value": property-list text when it parses to more than a plain string, otherwise
// the text as given (so paths and words keep their exact spelling).
PDPlist argumentValue(const std::string& text)
{
    // Text that does not parse raises PDException, which is swallowed on purpose so that the raw
    // text is used. A string that began with a double quote is returned as parsed, without its
    // quotes; an unquoted one falls through and keeps its spelling.
    try {
        PDPlist value = PDPropertyList::parse(text, "argument");
        size_t first = text.find_first_not_of(" \t\r\n");
        if (!value.isString() || (first != std::string::npos && text[first] == '"'))
            return value;
    } catch (const PDException&) {
    }
    return PDPlist(text);
}

const char* skipSpace(const char* p, const char* end)
{
    // The cast is needed because isspace is undefined for negative char values, which bytes above
    // 127 can be.
    while (p < end && std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// A number at the start of text in the C locale, as strtod would read it; nothing when
// none is there.
std::optional<double> leadingDouble(const char*& p, const char* end)
{
    // from_chars accepts neither leading space nor a plus sign, so both are skipped here. The
    // caller's p moves past them even when no number follows; after success it stands just behind
    // the number, which lets colorFromText read several in a row.
    p = skipSpace(p, end);
    if (p < end && *p == '+')
        ++p;
    double value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    // A number outside the range of double ends here too, so it counts as no number at all.
    if (ec != std::errc())
        return std::nullopt;
    p = next;
    return value;
}

std::string fixed(double value, int precision)
{
    char buf[64];
    // Ignores the locale, so the decimal point is a dot whatever the user's language. A result
    // longer than the buffer gives "0": 1e70 with six decimals would need 78 characters.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
    return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Walks arrays and dictionaries recursively and rebuilds them with their strings expanded.
// Dictionary keys and data values are left alone.
PDPlist expandValue(const PDPlist& value,
                    const std::vector<std::pair<std::string, std::string>>& tokens)
{
    switch (value.type()) {
    case PDPlist::Type::String: {
        if (value.string().find("$(") == std::string::npos)
            return value;
        bool replaced = false;
        std::string text = value.string();
        // Tokens are applied in order, each to the result of the one before, and |= does not
        // short-circuit, so a match never stops the later ones. Path clean-up happens only after a
        // replacement: a string with an unknown "$(" token comes back untouched.
        for (const auto& [token, by] : tokens)
            replaced |= PDString::replaceInstancesOfString(text, token, by);
        return replaced ? PDPlist(PDSystem::standardizePath(text)) : value;
    }
    case PDPlist::Type::Array: {
        PDPlist::Array items;
        for (const auto& item : value.arrayValue())
            items.push_back(expandValue(item, tokens));
        return PDPlist(std::move(items));
    }
    case PDPlist::Type::Dictionary: {
        Dictionary entries;
        for (const auto& [key, item] : value.dictionaryValue())
            entries.emplace(key, expandValue(item, tokens));
        return PDPlist(std::move(entries));
    }
    case PDPlist::Type::Data:
        break;
    }
    return value;
}

} // namespace

// Everything a store knows, without any locking of its own: outside the constructor, callers hold
// lock_. Problems are added to the caller's warnings list, to be logged after unlocking.
struct PDUserDefaults::State {
    struct Persistent {
        Dictionary values;
        // True from the start of a write until the file is saved, so after a failed save it marks
        // the domain for synchronize.
        bool dirty = false;
        // False when a damaged file could not be moved aside: it is never overwritten.
        bool writable = true;
    };

    std::string directory; // where the persistent domains live, fixed at creation
    // Order is precedence: the first domain listed that has a key decides its value.
    std::vector<std::string> searchList;
    std::map<std::string, Dictionary> volatileDomains;
    // A map keeps its elements in place when others are added, so the reference load returns
    // survives later loads.
    std::map<std::string, Persistent> persistentDomains;

    std::string pathFor(const std::string& name) const { return directory + "/" + name + ".plist"; }

    // Returns the named domain, reading its file on the first call only; later changes to the file
    // by others are not noticed. A missing file gives an empty, writable domain, and the entry is
    // created either way.
    Persistent& load(const std::string& name, std::vector<std::string>& warnings)
    {
        auto found = persistentDomains.find(name);
        if (found != persistentDomains.end())
            return found->second;
        Persistent& domain = persistentDomains[name];
        std::string path = pathFor(name);
        if (!PDSystem::fileExists(path))
            return domain;
        std::string error;
        std::optional<PDPlist> contents = PDPropertyList::readFileIfValid(path, &error);
        if (contents && contents->isDictionary()) {
            domain.values = contents->dictionaryValue();
            return domain;
        }
        if (contents)
            error = "not a dictionary";
        // rename would replace an existing file, so a free name is sought first. If
        // "x.plist.damaged" is taken, the next candidates are "x.plist.damaged.1", then
        // "x.plist.damaged.2".
        std::string aside = path + ".damaged";
        for (int n = 1; PDSystem::fileExists(aside); ++n)
            aside = PDFormat("%@.damaged.%d", path, n);
        // Once the damaged file is out of the way the domain stays empty and writable, and the
        // next write creates a fresh file under the old name.
        if (std::rename(path.c_str(), aside.c_str()) == 0) {
            warnings.push_back(PDFormat("settings file %@ is damaged (%@); kept as %@, "
                                        "starting with empty settings",
                                        path, error, aside));
        } else {
            domain.writable = false;
            warnings.push_back(PDFormat("settings file %@ is damaged (%@) and cannot be moved "
                                        "aside (%s); it is left as it is and changes are not saved",
                                        path, error, std::strerror(errno)));
        }
        return domain;
    }

    // Saves the whole domain, not a single key. The domain must have been loaded before: otherwise
    // the lookup below would create an empty one and write it over the existing file.
    bool write(const std::string& name, std::vector<std::string>& warnings)
    {
        Persistent& domain = persistentDomains[name];
        // Set before anything can fail, so that each early return leaves the domain due for
        // another attempt.
        domain.dirty = true;
        if (!domain.writable) {
            warnings.push_back(PDFormat("settings not saved: %@ is damaged and was left in place",
                                        pathFor(name)));
            return false;
        }
        try {
            PDSystem::createDirectories(directory, 0700);
            PDPropertyList::writeFile(pathFor(name), PDPlist(domain.values), 0600);
        } catch (const PDException& e) {
            warnings.push_back(PDFormat("settings not saved to %@: %@", pathFor(name), e.reason()));
            return false;
        }
        domain.dirty = false;
        return true;
    }

    // Looks only at what is in memory and loads nothing, so a persistent domain not yet loaded
    // gives null. A volatile domain hides a persistent one of the same name.
    const Dictionary* domainNamed(const std::string& name) const
    {
        if (auto v = volatileDomains.find(name); v != volatileDomains.end())
            return &v->second;
        if (auto p = persistentDomains.find(name); p != persistentDomains.end())
            return &p->second.values;
        return nullptr;
    }

    // The pointer leads into the domain itself. It is good only while the lock is held and that
    // domain is unchanged, which is why the getters copy the value before returning.
    const PDPlist* find(const std::string& key) const
    {
        for (const auto& name : searchList) {
            if (const Dictionary* domain = domainNamed(name)) {
                if (auto hit = domain->find(key); hit != domain->end())
                    return &hit->second;
            }
        }
        return nullptr;
    }
};

PDUserDefaults::PDUserDefaults() : state_(std::make_unique<State>())
{
    state_->directory = PDSystem::configDirectory() + "/" + PDProgramDomain;
    // Command-line arguments override saved settings, the program's settings override global ones,
    // and registered defaults answer only when nothing else does.
    state_->searchList = {NSArgumentDomain, PDProgramDomain, NSGlobalDomain, NSRegistrationDomain};
    {
        std::lock_guard<std::mutex> guard(argumentsMutex);
        state_->volatileDomains[NSArgumentDomain] = argumentsDomain;
    }
    state_->volatileDomains[NSRegistrationDomain] = {};
    std::vector<std::string> warnings;
    state_->load(PDProgramDomain, warnings);
    state_->load(NSGlobalDomain, warnings);
    if (buildingStandardStore)
        pendingWarnings_ = std::move(warnings);
    else
        logWarnings(warnings);
}

PDUserDefaults::~PDUserDefaults() = default;

// Builds the shared store on first use. The fast path takes no lock; the acquire load pairs with
// the release store below, so a thread that sees the pointer also sees the finished contents.
PDUserDefaults& PDUserDefaults::standardUserDefaults()
{
    if (PDUserDefaults* store = standardStore.load(std::memory_order_acquire))
        return *store;
    PDUserDefaults* store = nullptr;
    {
        std::lock_guard<std::mutex> guard(standardMutex);
        // Another thread may have built the store while this one waited for the mutex; without
        // this second look there would be two.
        if (PDUserDefaults* made = standardStore.load(std::memory_order_acquire))
            return *made;
        buildingStandardStore = true;
        std::unique_ptr<PDUserDefaults> made;
        try {
            made = std::make_unique<PDUserDefaults>();
        } catch (...) {
            // Without this reset, a store built later on this thread would hold back its warnings
            // instead of logging them.
            buildingStandardStore = false;
            throw;
        }
        buildingStandardStore = false;
        {
            std::lock_guard<std::recursive_mutex> lock(made->lock_);
            auto& list = made->state_->searchList;
            // Inserts just before the last entry, giving argument, program, global,
            // PDRegistrationDomain, NSRegistrationDomain. Defaults from the resource file
            // therefore win over those given to registerDefaults.
            auto at = list.empty() ? list.end() : list.end() - 1;
            list.insert(at, PDRegistrationDomain);
            made->state_->volatileDomains[PDRegistrationDomain] = {};
        }
        if (auto path = PDSystem::pathForResource("Defaults", "directives"))
            made->registerResourceDefaults(*path);
        store = made.get();
        allStandardStores().push_back(std::move(made));
        // Published last, after the resource defaults are in, so no other thread can look up a key
        // in a half-filled store.
        standardStore.store(store, std::memory_order_release);
    }
    // By now standardMutex is released and the store is published, so logging can call
    // standardUserDefaults again and find it.
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::recursive_mutex> lock(store->lock_);
        warnings.swap(store->pendingWarnings_);
    }
    logWarnings(warnings);
    return *store;
}

// Only forgets the pointer. The next call to standardUserDefaults builds a new store, which reads
// the settings files afresh, while references to the old one stay valid.
void PDUserDefaults::resetStandardUserDefaults()
{
    std::lock_guard<std::mutex> guard(standardMutex);
    standardStore.store(nullptr, std::memory_order_release);
}

// Splits the command line into settings and the remaining arguments, which it returns. From "-h",
// "-Name", "x", "file" it stores Name = x and returns "-h" and "file". A key takes the next
// argument even if that begins with a dash; a key in last place has no value and is returned; a
// repeated key keeps its last value.
std::vector<std::string> PDUserDefaults::setArguments(const std::vector<std::string>& args)
{
    Dictionary domain;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-Key value"; "--option" and "-h" belong to the command line itself.
        bool isKey = arg.size() > 1 && arg[0] == '-' && std::isalpha(static_cast<unsigned char>(arg[1])) &&
                     arg != "-h";
        if (isKey && i + 1 < args.size()) {
            domain[arg.substr(1)] = argumentValue(args[i + 1]);
            ++i;
        } else {
            rest.push_back(arg);
        }
    }
    {
        std::lock_guard<std::mutex> guard(argumentsMutex);
        argumentsDomain = domain;
    }
    // A store that already exists copied the argument domain when it was built, so it has to be
    // given the new one. Without a store nothing is needed, as the constructor picks it up.
    if (PDUserDefaults* store = standardStore.load(std::memory_order_acquire))
        store->setVolatileDomain(domain, NSArgumentDomain);
    return rest;
}

// Lifts the section for the running system to the top level, where its entries replace general
// ones of the same key, then expands the tokens. Should operatingSystemName return "Linux", the
// section is "LinuxDefaults". Sections for other systems stay as ordinary keys.
PDPlist PDUserDefaults::expandDefaults(const PDPlist& dictionary)
{
    if (!dictionary.isDictionary())
        return dictionary;
    Dictionary top = dictionary.dictionaryValue();
    std::string section = PDSystem::operatingSystemName() + "Defaults";
    if (auto found = top.find(section); found != top.end() && found->second.isDictionary()) {
        // Copied before the erase, which destroys the entry that found points to.
        Dictionary entries = found->second.dictionaryValue();
        top.erase(found);
        for (auto& [key, value] : entries)
            top[key] = std::move(value);
    }
    const std::vector<std::pair<std::string, std::string>> tokens = {
        {"$(HOME)", PDSystem::homeDirectory()},
        {"$(USERNAME)", PDSystem::loginName()},
        {"$(FULLNAME)", PDSystem::fullName()},
        {"$(HOST)", PDSystem::hostName()},
        {"$(OPENSTEPROOT)", "/"},
        {"$(TEMP)", PDSystem::systemTemporaryDirectory()},
    };
    return expandValue(PDPlist(std::move(top)), tokens);
}

// Merges the file into PDRegistrationDomain, replacing keys already there and keeping the others.
// Lookups see them only if the search list names that domain, as standardUserDefaults arranges. A
// missing file returns false silently; one that exists but cannot be used also leaves a warning.
bool PDUserDefaults::registerResourceDefaults(const std::string& path)
{
    std::string error;
    std::optional<PDPlist> contents = PDPropertyList::readFileIfValid(path, &error);
    if (!contents || !contents->isDictionary()) {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (PDSystem::fileExists(path))
            pendingWarnings_.push_back(PDFormat("defaults resource %@ not used: %@", path,
                                                contents ? std::string("not a dictionary") : error));
        return false;
    }
    PDPlist expanded = expandDefaults(*contents);
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Dictionary& domain = state_->volatileDomains[PDRegistrationDomain];
    for (const auto& [key, value] : expanded.dictionaryValue())
        domain[key] = value;
    return true;
}

std::optional<PDPlist> PDUserDefaults::objectForKey(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (const PDPlist* value = state_->find(key))
        return *value;
    return std::nullopt;
}

// Stores in the program domain and saves at once. If saving fails the new value still holds in
// memory. Reading the key back can give something else when the argument domain has it too.
void PDUserDefaults::setObject(const PDPlist& value, const std::string& key)
{
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        state_->load(PDProgramDomain, warnings).values[key] = value;
        state_->write(PDProgramDomain, warnings);
    }
    logWarnings(warnings);
}

// Touches the program domain only, so afterwards a value from a lower domain may show through. The
// file is rewritten only when something was removed.
void PDUserDefaults::removeObjectForKey(const std::string& key)
{
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        if (state_->load(PDProgramDomain, warnings).values.erase(key) > 0)
            state_->write(PDProgramDomain, warnings);
    }
    logWarnings(warnings);
}

// The first domain with the key settles the matter: if its value is not a string the answer is
// nothing, even when a lower domain has a string. The other typed getters follow the same rule.
std::optional<std::string> PDUserDefaults::stringForKey(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const PDPlist* value = state_->find(key);
    if (value && value->isString())
        return value->string();
    return std::nullopt;
}

std::optional<PDPlist::Array> PDUserDefaults::arrayForKey(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const PDPlist* value = state_->find(key);
    if (value && value->isArray())
        return value->arrayValue();
    return std::nullopt;
}

std::optional<PDPlist::Dictionary> PDUserDefaults::dictionaryForKey(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const PDPlist* value = state_->find(key);
    if (value && value->isDictionary())
        return value->dictionaryValue();
    return std::nullopt;
}

std::optional<std::string> PDUserDefaults::dataForKey(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const PDPlist* value = state_->find(key);
    if (value && value->isData())
        return value->dataBytes();
    return std::nullopt;
}

// All or nothing: a single item that is not a string makes the whole answer empty, while an empty
// array gives an empty list.
std::optional<std::vector<std::string>> PDUserDefaults::stringArrayForKey(const std::string& key) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const PDPlist* value = state_->find(key);
    if (!value || !value->isArray())
        return std::nullopt;
    std::vector<std::string> strings;
    for (const auto& item : value->arrayValue()) {
        if (!item.isString())
            return std::nullopt;
        strings.push_back(item.string());
    }
    return strings;
}

// Reads leading decimal digits and ignores the rest: " +12abc" gives 12 and "3.9" gives 3. Text
// without a number, or with one too large for long, gives 0.
long PDUserDefaults::integerValue(const std::string& text)
{
    const char* end = text.data() + text.size();
    const char* p = skipSpace(text.data(), end);
    if (p < end && *p == '+')
        ++p;
    long value = 0;
    auto result = std::from_chars(p, end, value);
    return result.ec == std::errc() ? value : 0;
}

double PDUserDefaults::floatValue(const std::string& text)
{
    const char* p = text.data();
    return leadingDouble(p, text.data() + text.size()).value_or(0);
}

long PDUserDefaults::integerForKey(const std::string& key) const
{
    std::optional<std::string> text = stringForKey(key);
    return text ? integerValue(*text) : 0;
}

double PDUserDefaults::floatForKey(const std::string& key) const
{
    std::optional<std::string> text = stringForKey(key);
    return text ? floatValue(*text) : 0;
}

bool PDUserDefaults::boolForKey(const std::string& key) const
{
    std::optional<std::string> text = stringForKey(key);
    if (!text)
        return false;
    const char* end = text->data() + text->size();
    const char* p = skipSpace(text->data(), end);
    if (p == end)
        return false;
    // strchr also finds the terminating NUL of its search string, so a NUL character in the text
    // has to be excluded separately.
    if (std::strchr("YyTt", *p) && *p != '\0')
        return true;
    if (*p == '+' || *p == '-')
        ++p;
    // Only the first digit after sign and zeros counts. "007" reaches 7 and is true; "-0" runs out
    // and is false; "0.5" stops at the point and is false.
    while (p < end && *p == '0')
        ++p;
    return p < end && *p >= '1' && *p <= '9';
}

void PDUserDefaults::setInteger(long value, const std::string& key)
{
    setObject(PDPlist(std::to_string(value)), key);
}

void PDUserDefaults::setFloat(double value, const std::string& key)
{
    char buf[64];
    // Without a precision, to_chars writes the shortest text that reads back as exactly the same
    // double, so floatForKey returns the value that was set.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    setObject(PDPlist(ec == std::errc() ? std::string(buf, end) : std::string("0")), key);
}

void PDUserDefaults::setBool(bool value, const std::string& key)
{
    setObject(PDPlist(value ? "YES" : "NO"), key);
}

std::vector<std::string> PDUserDefaults::searchList() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return state_->searchList;
}

// Loads persistent domains named in the list now, because lookups never load and would skip them.
// A name with no domain behind it stays in the list and contributes nothing.
void PDUserDefaults::setSearchList(const std::vector<std::string>& list)
{
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        state_->searchList = list;
        for (const auto& name : list) {
            if (!state_->volatileDomains.count(name) && isValidDomainName(name))
                state_->load(name, warnings);
        }
    }
    logWarnings(warnings);
}

// Merges into what was registered before, with later values winning. These defaults are held in
// memory and never written to a file.
void PDUserDefaults::registerDefaults(const PDPlist::Dictionary& defaults)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Dictionary& domain = state_->volatileDomains[NSRegistrationDomain];
    for (const auto& [key, value] : defaults)
        domain[key] = value;
}

PDPlist::Dictionary PDUserDefaults::dictionaryRepresentation() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Dictionary all;
    // Goes from lowest to highest precedence so that stronger domains overwrite weaker ones, which
    // leaves for each key the value a lookup would find.
    for (auto name = state_->searchList.rbegin(); name != state_->searchList.rend(); ++name) {
        if (const Dictionary* domain = state_->domainNamed(*name)) {
            for (const auto& [key, value] : *domain)
                all[key] = value;
        }
    }
    return all;
}

std::vector<std::string> PDUserDefaults::volatileDomainNames() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<std::string> names;
    for (const auto& entry : state_->volatileDomains)
        names.push_back(entry.first);
    return names;
}

std::optional<PDPlist::Dictionary> PDUserDefaults::volatileDomainForName(const std::string& name) const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (auto found = state_->volatileDomains.find(name); found != state_->volatileDomains.end())
        return found->second;
    return std::nullopt;
}

// Replaces the whole domain rather than merging. The search list is not changed, so a new domain
// affects lookups only once the list names it.
void PDUserDefaults::setVolatileDomain(const PDPlist::Dictionary& domain, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    state_->volatileDomains[name] = domain;
}

void PDUserDefaults::removeVolatileDomainForName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    state_->volatileDomains.erase(name);
}

// Lists the domains loaded or set so far, not every settings file in the directory.
std::vector<std::string> PDUserDefaults::persistentDomainNames() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<std::string> names;
    for (const auto& entry : state_->persistentDomains)
        names.push_back(entry.first);
    return names;
}

std::optional<PDPlist::Dictionary> PDUserDefaults::persistentDomainForName(const std::string& name) const
{
    if (!isValidDomainName(name))
        return std::nullopt;
    std::vector<std::string> warnings;
    std::optional<Dictionary> result;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Checked before calling load, which would otherwise create an empty entry for an unknown
        // name and make it appear in persistentDomainNames.
        bool known = state_->persistentDomains.count(name) > 0;
        if (known || PDSystem::fileExists(state_->pathFor(name)))
            result = state_->load(name, warnings).values;
    }
    logWarnings(warnings);
    return result;
}

void PDUserDefaults::setPersistentDomain(const PDPlist::Dictionary& domain, const std::string& name)
{
    if (!isValidDomainName(name))
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("[PDUserDefaults setPersistentDomain]: bad domain name '%@'", name));
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // Loading comes first although the values are replaced: it moves a damaged file aside, or
        // marks the domain as not writable, before write could overwrite it.
        state_->load(name, warnings).values = domain;
        state_->write(name, warnings);
    }
    logWarnings(warnings);
}

void PDUserDefaults::removePersistentDomainForName(const std::string& name)
{
    if (!isValidDomainName(name))
        return;
    std::vector<std::string> warnings;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        State::Persistent& domain = state_->load(name, warnings);
        // The entry stays in the map, empty, so the old values are not read again. A damaged file
        // that could not be moved aside is left on disk.
        domain.values.clear();
        if (domain.writable) {
            domain.dirty = false;
            std::string path = state_->pathFor(name);
            // A file that is already gone is the desired result, so ENOENT is no cause for a
            // warning.
            if (std::remove(path.c_str()) != 0 && errno != ENOENT)
                warnings.push_back(PDFormat("cannot remove settings file %@: %s", path,
                                            std::strerror(errno)));
        }
    }
    logWarnings(warnings);
}

// Retries domains whose last save failed; it does not read files again. One failure makes the
// result false but does not keep the other domains from being saved.
bool PDUserDefaults::synchronize()
{
    std::vector<std::string> warnings;
    bool ok = true;
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        for (auto& [name, domain] : state_->persistentDomains) {
            if (domain.dirty && !state_->write(name, warnings))
                ok = false;
        }
    }
    logWarnings(warnings);
    return ok;
}

std::string PDUserDefaults::colorText(const Color& color)
{
    return fixed(color.red, 6) + " " + fixed(color.green, 6) + " " + fixed(color.blue, 6) + " " +
           fixed(color.alpha, 6);
}

// Needs four numbers, so "1 0 0" gives nothing. Text after the fourth is ignored, and values are
// not limited to a range.
std::optional<PDUserDefaults::Color> PDUserDefaults::colorFromText(const std::string& text)
{
    const char* p = text.data();
    const char* end = p + text.size();
    double parts[4];
    for (double& part : parts) {
        std::optional<double> value = leadingDouble(p, end);
        if (!value)
            return std::nullopt;
        part = *value;
    }
    return Color{parts[0], parts[1], parts[2], parts[3]};
}

std::string PDUserDefaults::fontText(const Font& font)
{
    return font.name + " " + fixed(font.size, 1);
}

// The name ends at the first white space or after 255 characters, and a number must follow.
// "Helvetica 12.0" gives size 12, but "Times Roman 12" gives nothing, because "Roman" stands where
// the size is expected.
std::optional<PDUserDefaults::Font> PDUserDefaults::fontFromText(const std::string& text)
{
    const char* end = text.data() + text.size();
    const char* p = skipSpace(text.data(), end);
    const char* nameStart = p;
    while (p < end && !std::isspace(static_cast<unsigned char>(*p)) && p - nameStart < 255)
        ++p;
    if (p == nameStart)
        return std::nullopt;
    std::string name(nameStart, p);
    std::optional<double> size = leadingDouble(p, end);
    if (!size)
        return std::nullopt;
    return Font{name, *size};
}

// Text that is not a colour gives the same empty answer as a missing key.
std::optional<PDUserDefaults::Color> PDUserDefaults::colorForKey(const std::string& key) const
{
    std::optional<std::string> text = stringForKey(key);
    return text ? colorFromText(*text) : std::nullopt;
}

void PDUserDefaults::setColor(const Color& color, const std::string& key)
{
    setObject(PDPlist(colorText(color)), key);
}

std::optional<PDUserDefaults::Font> PDUserDefaults::fontForKey(const std::string& key) const
{
    std::optional<std::string> text = stringForKey(key);
    return text ? fontFromText(*text) : std::nullopt;
}

void PDUserDefaults::setFont(const Font& font, const std::string& key)
{
    setObject(PDPlist(fontText(font)), key);
}
