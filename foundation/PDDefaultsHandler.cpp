/*
 * Puts a layer of staged, unsaved changes over the shared user defaults. Reads look at the staged
 * values first and then at the store; typed getters and setters convert to and from text on the
 * way. Setters stage a value, and writeDefault or writeDefaults later merges it into the
 * persistent domain named by programName_, so that name must be set before anything is written.
 * lock_ guards the staged values and the name, and is recursive because setDefault calls
 * removeDefault and programName while holding it.
 */
#include "foundation/PDDefaultsHandler.h"

#include "foundation/PDStringExtensions.h"

#include <charconv>

namespace {

PDUserDefaults& store()
{
    return PDUserDefaults::standardUserDefaults();
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return PDString::compareIgnoringCase(a, b) == 0;
}

} // namespace

PDDefaultsHandler& PDDefaultsHandler::mainHandler()
{
    static PDDefaultsHandler handler;
    return handler;
}

std::optional<std::string> PDDefaultsHandler::userDefault(const std::string& key)
{
    return store().stringForKey(key);
}

// Reads the named application's persistent domain directly, so neither staged changes nor the
// search list count. A value that is not a string gives nothing.
std::optional<std::string> PDDefaultsHandler::userDefault(const std::string& key,
                                                          const std::string& application)
{
    if (key.empty() || application.empty())
        return std::nullopt;
    auto domain = store().persistentDomainForName(application);
    if (!domain)
        return std::nullopt;
    auto found = domain->find(key);
    if (found == domain->end() || !found->second.isString())
        return std::nullopt;
    return found->second.string();
}

PDDefaultsHandler::PDDefaultsHandler() = default;

PDDefaultsHandler::PDDefaultsHandler(const std::vector<Pair>& defaults)
{
    initWithDefaults(defaults);
}

PDDefaultsHandler::PDDefaultsHandler(std::initializer_list<Pair> defaults)
{
    initWithDefaults(std::vector<Pair>(defaults));
}

PDDefaultsHandler::PDDefaultsHandler(const std::vector<Pair>& defaults, const std::string& owner)
{
    initWithDefaults(defaults, owner);
}

void PDDefaultsHandler::initWithDefaults(const std::vector<Pair>& defaults)
{
    PDPlist::Dictionary registered;
    // An empty key ends the list, and a repeated key keeps its last value: a=1, a=2, an empty key,
    // b=3 registers just a=2.
    for (const auto& [key, value] : defaults) {
        if (key.empty())
            break;
        registered[key] = PDPlist(value);
    }
    store().registerDefaults(registered);
}

void PDDefaultsHandler::initWithDefaults(const std::vector<Pair>& defaults, const std::string& owner)
{
    initWithDefaults(defaults);
    setProgramName(owner);
}

std::optional<PDPlist> PDDefaultsHandler::defaultObject(const std::string& key) const
{
    {
        std::lock_guard<std::recursive_mutex> lock(lock_);
        // A staged value hides the stored one. The lock covers this lookup alone and is released
        // before the store is asked.
        if (auto staged = modifiedDefaultList_.find(key); staged != modifiedDefaultList_.end())
            return staged->second;
    }
    return store().objectForKey(key);
}

std::optional<std::string> PDDefaultsHandler::defaultValue(const std::string& key) const
{
    std::optional<PDPlist> value = defaultObject(key);
    // A value of another type counts as missing here, so the typed getters built on this answer
    // false, zero or nothing for it.
    if (value && value->isString())
        return value->string();
    return std::nullopt;
}

bool PDDefaultsHandler::defaultBOOL(const std::string& key) const
{
    std::optional<std::string> value = defaultValue(key);
    // Other texts count as false, "true" and "2" among them.
    return value && (equalsIgnoringCase(*value, "YES") || equalsIgnoringCase(*value, "ON") ||
                     *value == "1");
}

long PDDefaultsHandler::defaultInt(const std::string& key) const
{
    std::optional<std::string> value = defaultValue(key);
    // A missing key and a stored "0" both give 0; use defaultValue to tell them apart.
    return value ? PDUserDefaults::integerValue(*value) : 0;
}

double PDDefaultsHandler::defaultFloat(const std::string& key) const
{
    std::optional<std::string> value = defaultValue(key);
    return value ? PDUserDefaults::floatValue(*value) : 0;
}

std::optional<PDDefaultsHandler::Color> PDDefaultsHandler::defaultColor(const std::string& key) const
{
    std::optional<std::string> value = defaultValue(key);
    return value ? PDUserDefaults::colorFromText(*value) : std::nullopt;
}

std::optional<PDDefaultsHandler::Font> PDDefaultsHandler::defaultFont(const std::string& key) const
{
    std::optional<std::string> value = defaultValue(key);
    return value ? PDUserDefaults::fontFromText(*value) : std::nullopt;
}

bool PDDefaultsHandler::defaultIsEqual(const std::string& key, const std::string& text,
                                       bool caseSensitive) const
{
    std::optional<std::string> value = defaultValue(key);
    // A missing value equals no text, not even an empty one.
    if (!value)
        return false;
    return caseSensitive ? *value == text : equalsIgnoringCase(*value, text);
}

bool PDDefaultsHandler::defaultBOOLIsEqual(const std::string& key, bool value) const
{
    // Without the first test, a missing key would compare equal to false.
    return defaultValue(key) && defaultBOOL(key) == value;
}

bool PDDefaultsHandler::defaultIntIsEqual(const std::string& key, long value) const
{
    // The comparison is between texts, so 7 matches "7" but not "07".
    return defaultIsEqual(key, intText(value));
}

bool PDDefaultsHandler::defaultFloatIsEqual(const std::string& key, double value) const
{
    return defaultIsEqual(key, floatText(value));
}

// Finds the value that would apply without the command line and without this program's own domain.
// The first domain in search order that holds the key wins.
std::optional<PDPlist> PDDefaultsHandler::underlyingDefault(const std::string& key) const
{
    PDUserDefaults& defaults = store();
    std::string program = programName();
    for (const auto& name : defaults.searchList()) {
        if (name == NSArgumentDomain || name == program)
            continue;
        // A name is tried as a volatile domain first, and as a persistent one only if no such
        // volatile domain exists.
        auto domain = defaults.volatileDomainForName(name);
        if (!domain)
            domain = defaults.persistentDomainForName(name);
        if (!domain)
            continue;
        if (auto found = domain->find(key); found != domain->end())
            return found->second;
    }
    return std::nullopt;
}

// With an underlying value of "10" and "12" stored for the program, setting "10" removes the
// program's own entry, setting "12" just drops a staged change, and setting "15" is staged.
void PDDefaultsHandler::setDefault(const std::string& key, const PDPlist& value)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::optional<PDPlist> registered = underlyingDefault(key);
    if (registered && *registered == value) {
        // Unlike a staged value, this removal reaches the store at once, without waiting for
        // writeDefaults.
        removeDefault(key);
        return;
    }
    std::optional<PDPlist> current = store().objectForKey(key);
    if (current && *current == value) {
        // Setting a key back to what is stored undoes an earlier staged change.
        modifiedDefaultList_.erase(key);
        return;
    }
    modifiedDefaultList_[key] = value;
}

void PDDefaultsHandler::setDefaultBOOL(const std::string& key, bool value)
{
    setDefault(key, PDPlist(value ? "YES" : "NO"));
}

void PDDefaultsHandler::setDefaultInt(const std::string& key, long value)
{
    setDefault(key, PDPlist(intText(value)));
}

void PDDefaultsHandler::setDefaultFloat(const std::string& key, double value)
{
    setDefault(key, PDPlist(floatText(value)));
}

void PDDefaultsHandler::setDefaultColor(const std::string& key, const Color& value)
{
    setDefault(key, PDPlist(PDUserDefaults::colorText(value)));
}

void PDDefaultsHandler::setDefaultFont(const std::string& key, const Font& value)
{
    setDefault(key, PDPlist(PDUserDefaults::fontText(value)));
}

void PDDefaultsHandler::removeDefault(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The staged value must go too, or a later write would bring the key back.
    modifiedDefaultList_.erase(key);
    auto domain = store().persistentDomainForName(programName_);
    // The store is written only when the key was really in the domain.
    if (domain && domain->erase(key) > 0)
        store().setPersistentDomain(*domain, programName_);
}

void PDDefaultsHandler::writeDefault(const std::string& key)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto staged = modifiedDefaultList_.find(key);
    if (staged == modifiedDefaultList_.end())
        return;
    // The store takes a whole dictionary, so the current domain is read, changed in one key and
    // handed back; a domain that does not exist yet starts empty.
    PDPlist::Dictionary domain = store().persistentDomainForName(programName_).value_or(PDPlist::Dictionary{});
    domain[key] = staged->second;
    store().setPersistentDomain(domain, programName_);
    // Erased last, because the value was read through this iterator. Other staged keys stay
    // staged.
    modifiedDefaultList_.erase(staged);
}

void PDDefaultsHandler::writeDefaults()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (modifiedDefaultList_.empty())
        return;
    PDPlist::Dictionary domain = store().persistentDomainForName(programName_).value_or(PDPlist::Dictionary{});
    // All staged values go into one dictionary, so the store is written once however many there
    // are.
    for (const auto& [key, value] : modifiedDefaultList_)
        domain[key] = value;
    store().setPersistentDomain(domain, programName_);
    modifiedDefaultList_.clear();
}

bool PDDefaultsHandler::hasStagedChanges() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return !modifiedDefaultList_.empty();
}

std::string PDDefaultsHandler::programName() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return programName_;
}

void PDDefaultsHandler::setProgramName(const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Staged values do not record a program name, so those staged before a change of name are
    // written to the new domain.
    programName_ = name;
}

std::string PDDefaultsHandler::intText(long value)
{
    return std::to_string(value);
}

std::string PDDefaultsHandler::floatText(double value)
{
    char buf[64];
    // to_chars ignores the locale, so the decimal sign is a point everywhere: 2.5 becomes
    // "2.500000". defaultFloatIsEqual compares with this same form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return ec == std::errc() ? std::string(buf, end) : std::string("0.000000");
}
