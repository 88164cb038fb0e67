#include "foundation/PDLog.h"

#include "foundation/PDFileDescriptor.h"
#include "foundation/PDPlist.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "foundation/PDTerminalText.h"
#include "foundation/PDUserDefaults.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// PDLog

PDLog::PDLog(std::string criticality, std::string classification, std::string message)
    : message_(std::move(message))
{
    userInfo_[PDLogCriticalityKey] = std::move(criticality);
    userInfo_[PDLogClassificationKey] = std::move(classification);
}

std::string PDLog::criticality() const
{
    auto it = userInfo_.find(PDLogCriticalityKey);
    return it == userInfo_.end() ? std::string() : it->second;
}

void PDLog::setCriticality(const std::string& criticality)
{
    userInfo_[PDLogCriticalityKey] = criticality;
}

std::string PDLog::classification() const
{
    auto it = userInfo_.find(PDLogClassificationKey);
    return it == userInfo_.end() ? std::string() : it->second;
}

void PDLog::setClassification(const std::string& classification)
{
    userInfo_[PDLogClassificationKey] = classification;
}

// ---------------------------------------------------------------------------------------
// Destination classes

namespace {

struct DestinationRegistry {
    std::mutex lock;
    std::map<std::string, PDLogCenter::Handler> handlers;
    // Names already reported as unknown, so each is reported once per run.
    std::set<std::string> reportedUnknown;

    DestinationRegistry()
    {
        handlers[PDLogDestinationDefault] = [](const PDLog& record) {
            PDLogging::writeToStandardError(record.message());
        };
    }
};

DestinationRegistry& registry()
{
    // Never destroyed: detached workers may still log while static objects go at exit.
    static DestinationRegistry* instance = new DestinationRegistry;
    return *instance;
}

PDLogCenter::Handler handlerNamed(const std::string& name)
{
    DestinationRegistry& r = registry();
    std::lock_guard guard(r.lock);
    auto it = r.handlers.find(name);
    return it == r.handlers.end() ? PDLogCenter::Handler() : it->second;
}

void reportUnknownDestination(const std::string& name)
{
    DestinationRegistry& r = registry();
    {
        std::lock_guard guard(r.lock);
        if (!r.reportedUnknown.insert(name).second)
            return;
    }
    PDLogging::writeToStandardError(PDLogging::formatRecordText(
        PDLogError, __FILE__, __LINE__,
        PDFormat("Cannot find log destination class: %@", name)));
}

bool boolFromText(const std::string& text)
{
    if (text.empty())
        return false;
    char c = text[0];
    if (c == 'Y' || c == 'y' || c == 'T' || c == 't')
        return true;
    return std::atol(text.c_str()) != 0;
}

[[noreturn]] void badDirectives(const std::string& what)
{
    PDException::raise(NSInternalInconsistencyException, PDFormat("Logging directives: %@", what));
}

PDLogKeys keysFromPlist(const PDPlist& value, const char* key)
{
    if (!value.isDictionary())
        badDirectives(PDFormat("every entry of %s must be a dictionary", key));
    PDLogKeys keys;
    for (const auto& [name, entry] : value.dictionaryValue()) {
        if (!entry.isString())
            badDirectives(PDFormat("the value of %@ in %s must be a string", name, key));
        keys[name] = entry.string();
    }
    return keys;
}

std::vector<PDLogKeys> keysListFromPlist(const PDPlist* value, const char* key)
{
    std::vector<PDLogKeys> list;
    if (!value)
        return list;
    if (!value->isArray())
        badDirectives(PDFormat("%s must be an array of dictionaries", key));
    for (const PDPlist& entry : value->arrayValue())
        list.push_back(keysFromPlist(entry, key));
    return list;
}

PDPlist plistFromKeys(const PDLogKeys& keys)
{
    PDPlist::Dictionary dictionary;
    for (const auto& [name, value] : keys)
        dictionary[name] = PDPlist(value);
    return PDPlist(std::move(dictionary));
}

PDPlist plistFromKeysList(const std::vector<PDLogKeys>& list)
{
    PDPlist::Array array;
    for (const PDLogKeys& keys : list)
        array.push_back(plistFromKeys(keys));
    return PDPlist(std::move(array));
}

} // namespace

void PDLogCenter::registerDestinationClass(const std::string& name, Handler handler)
{
    PD_REQUIRE(handler);
    DestinationRegistry& r = registry();
    std::lock_guard guard(r.lock);
    r.handlers[name] = std::move(handler);
    r.reportedUnknown.erase(name);
}

void PDLogCenter::unregisterDestinationClass(const std::string& name)
{
    if (name == PDLogDestinationDefault)
        return;
    DestinationRegistry& r = registry();
    std::lock_guard guard(r.lock);
    r.handlers.erase(name);
}

bool PDLogCenter::isDestinationClassRegistered(const std::string& name)
{
    return static_cast<bool>(handlerNamed(name));
}

// ---------------------------------------------------------------------------------------
// The default centre

namespace {

struct DefaultCenterSlot {
    std::mutex lock;
    std::shared_ptr<PDLogCenter> center;
};

DefaultCenterSlot& defaultSlot()
{
    static DefaultCenterSlot* slot = new DefaultCenterSlot; // never destroyed, as above
    return *slot;
}

// Set while this thread builds the default centre; records logged meanwhile (by the
// user defaults, say) go to a plain centre instead of recursing.
thread_local bool buildingDefaultCenter = false;

std::shared_ptr<PDLogCenter> bootstrapCenter()
{
    static auto* center = new std::shared_ptr<PDLogCenter>([] {
        auto c = std::make_shared<PDLogCenter>();
        c->addDestination(PDLogDestinationDefault);
        return c;
    }());
    return *center;
}

std::shared_ptr<PDLogCenter> buildDefaultCenter()
{
    std::shared_ptr<PDLogCenter> center;
    if (auto path = PDSystem::pathForResource("Logging", "directives")) {
        std::string error;
        try {
            center = PDLogCenter::initWithContentsOfFile(*path, &error);
        } catch (const PDException& e) {
            error = e.reason();
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!center)
            PDLogging::writeToStandardError(PDLogging::formatRecordText(
                PDLogError, __FILE__, __LINE__,
                PDFormat("Unable to use the logging directives %@: %@", *path, error)));
    }
    if (!center)
        center = std::make_shared<PDLogCenter>();
    auto destinations = center->logDestinations();
    if (std::find(destinations.begin(), destinations.end(), PDLogDestinationDefault) ==
        destinations.end())
        center->addDestination(PDLogDestinationDefault);
    return center;
}

} // namespace

std::shared_ptr<PDLogCenter> PDLogCenter::defaultCenter()
{
    if (buildingDefaultCenter)
        return bootstrapCenter();
    DefaultCenterSlot& slot = defaultSlot();
    {
        std::lock_guard guard(slot.lock);
        if (slot.center)
            return slot.center;
    }
    // Built without the slot's lock: building reads the user defaults, whose lock another
    // thread may hold while it logs. Should two threads race, the first centre stays.
    std::shared_ptr<PDLogCenter> built;
    buildingDefaultCenter = true;
    try {
        built = buildDefaultCenter();
    } catch (...) {
        buildingDefaultCenter = false;
        throw;
    }
    buildingDefaultCenter = false;
    std::lock_guard guard(slot.lock);
    if (!slot.center)
        slot.center = std::move(built);
    return slot.center;
}

void PDLogCenter::setDefaultCenter(std::shared_ptr<PDLogCenter> center)
{
    DefaultCenterSlot& slot = defaultSlot();
    std::lock_guard guard(slot.lock);
    slot.center = std::move(center);
}

// ---------------------------------------------------------------------------------------
// PDLogCenter

PDLogCenter::PDLogCenter()
{
    disabledDictionaries_.reserve(1);
    logDestinations_.reserve(1);
    loggingCriteria_.reserve(1);
}

std::shared_ptr<PDLogCenter> PDLogCenter::initWithContentsOfFile(const std::string& path,
                                                                 std::string* error)
{
    std::optional<PDPlist> contents = PDPropertyList::readFileIfValid(path, error);
    if (!contents)
        return nullptr;
    if (!contents->isDictionary()) {
        if (error)
            *error = PDFormat("%@: not a dictionary", path);
        return nullptr;
    }
    // Absent lists are registered empty (which means the same), so that a key left out of
    // this file does not pick up a value registered from an earlier one.
    PDPlist::Dictionary registered = contents->dictionaryValue();
    registered.try_emplace(PDLogsEnabledKey, "YES");
    for (const char* key : {PDLogDestinationsKey, PDLogCriteriaKey, PDDisabledLogsKey})
        registered.try_emplace(key, PDPlist::array());

    // The file goes into the registration domain; what the user has set wins over it.
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    defaults.registerDefaults(registered);
    PDPlist directives = PDPlist::dictionary();
    for (const char* key :
         {PDLogsEnabledKey, PDLogDestinationsKey, PDLogCriteriaKey, PDDisabledLogsKey})
        if (std::optional<PDPlist> value = defaults.objectForKey(key))
            directives[key] = *value;
    return initWithDirectives(directives);
}

std::shared_ptr<PDLogCenter> PDLogCenter::initWithDirectives(const PDPlist& directives)
{
    auto center = std::make_shared<PDLogCenter>();
    center->configure(directives);
    return center;
}

void PDLogCenter::configure(const PDPlist& directives)
{
    if (!directives.isDictionary())
        badDirectives("not a dictionary");

    bool enabled = true;
    if (const PDPlist* value = directives.find(PDLogsEnabledKey)) {
        if (!value->isString())
            badDirectives(PDFormat("%s must be YES or NO", PDLogsEnabledKey));
        enabled = boolFromText(value->string());
    }

    std::vector<std::string> destinations;
    const PDPlist* destinationList = directives.find(PDLogDestinationsKey);
    if (destinationList) {
        if (!destinationList->isArray())
            badDirectives(PDFormat("%s must be an array of class names", PDLogDestinationsKey));
        for (const PDPlist& name : destinationList->arrayValue()) {
            if (!name.isString())
                badDirectives(PDFormat("%s must be an array of class names", PDLogDestinationsKey));
            destinations.push_back(name.string());
        }
    }
    std::vector<PDLogKeys> criteria =
        keysListFromPlist(directives.find(PDLogCriteriaKey), PDLogCriteriaKey);
    std::vector<PDLogKeys> disabled =
        keysListFromPlist(directives.find(PDDisabledLogsKey), PDDisabledLogsKey);

    if (criteria.size() != destinations.size())
        PDException::raise(NSInternalInconsistencyException,
                           "Number of logging destinations does not match the number of "
                           "criteria entries.  Each destination must have a logging criteria.");

    // An unknown name is reported now and skipped at distribution; the entry stays, so a
    // class registered later is served and the description keeps the configuration.
    for (const std::string& name : destinations)
        if (!isDestinationClassRegistered(name))
            reportUnknownDestination(name);

    std::lock_guard guard(lock_);
    loggingEnabled_ = enabled;
    loggingCriteria_ = std::move(criteria);
    logDestinations_ = std::move(destinations);
    if (directives.find(PDDisabledLogsKey))
        disabledDictionaries_ = std::move(disabled);
}

void PDLogCenter::addDestination(const std::string& destination)
{
    addDestination(destination, PDLogKeys());
}

void PDLogCenter::addDestination(const std::string& destination, const PDLogKeys& criteria)
{
    std::lock_guard guard(lock_);
    logDestinations_.push_back(destination);
    loggingCriteria_.push_back(criteria);
}

void PDLogCenter::removeDestination(const std::string& destination)
{
    removeDestinationsWhere(destination, nullptr);
}

void PDLogCenter::removeDestination(const std::string& destination, const PDLogKeys& criteria)
{
    removeDestinationsWhere(destination, &criteria);
}

void PDLogCenter::removeDestinationsWhere(const std::string& destination,
                                          const PDLogKeys* criteria)
{
    std::lock_guard guard(lock_);
    for (size_t i = logDestinations_.size(); i-- > 0;) {
        if (logDestinations_[i] == destination && (!criteria || loggingCriteria_[i] == *criteria)) {
            logDestinations_.erase(logDestinations_.begin() + static_cast<long>(i));
            loggingCriteria_.erase(loggingCriteria_.begin() + static_cast<long>(i));
        }
    }
}

void PDLogCenter::setLoggingEnabled(bool enabled)
{
    std::lock_guard guard(lock_);
    loggingEnabled_ = enabled;
}

bool PDLogCenter::isLoggingEnabled() const
{
    std::lock_guard guard(lock_);
    return loggingEnabled_;
}

void PDLogCenter::setLoggingEnabled(bool enabled, const PDLogKeys& keys)
{
    std::lock_guard guard(lock_);
    auto it = std::find(disabledDictionaries_.begin(), disabledDictionaries_.end(), keys);
    if (enabled) {
        if (it != disabledDictionaries_.end())
            disabledDictionaries_.erase(it);
    } else if (it == disabledDictionaries_.end()) {
        disabledDictionaries_.push_back(keys);
    }
}

bool PDLogCenter::isLoggingEnabledForKeys(const PDLogKeys& keys) const
{
    std::lock_guard guard(lock_);
    return !isDisabledLocked(keys);
}

bool PDLogCenter::isDisabledLocked(const PDLogKeys& keys) const
{
    for (const PDLogKeys& disabled : disabledDictionaries_)
        if (keysMatch(disabled, keys))
            return true;
    return false;
}

bool PDLogCenter::keysMatch(const PDLogKeys& keys, const PDLogKeys& record)
{
    for (const auto& [name, value] : keys) {
        auto it = record.find(name);
        if (it == record.end() || it->second != value)
            return false;
    }
    return true;
}

void PDLogCenter::distributeLog(const PDLog& record) const
{
    std::vector<std::string> targets;
    {
        std::lock_guard guard(lock_);
        const PDLogKeys& keys = record.userInfo();
        if (!loggingEnabled_ || isDisabledLocked(keys))
            return;
        for (size_t i = 0; i < loggingCriteria_.size(); ++i)
            if (keysMatch(loggingCriteria_[i], keys))
                targets.push_back(logDestinations_[i]);
    }
    // Handlers run outside the lock: one may log in turn or change the centre.
    for (const std::string& name : targets) {
        Handler handler = handlerNamed(name);
        if (!handler) {
            reportUnknownDestination(name);
            continue;
        }
        try {
            handler(record);
        } catch (const std::exception& e) {
            PDLogging::writeToStandardError(PDFormat("Log destination %@ failed: %s", name, e.what()));
        } catch (...) {
            PDLogging::writeToStandardError(PDFormat("Log destination %@ failed", name));
        }
    }
}

std::string PDLogCenter::description() const
{
    std::lock_guard guard(lock_);
    PDPlist::Array destinations;
    for (const std::string& name : logDestinations_)
        destinations.push_back(PDPlist(name));
    PDPlist directives = PDPlist::dictionary({
        {PDLogCriteriaKey, plistFromKeysList(loggingCriteria_)},
        {PDDisabledLogsKey, plistFromKeysList(disabledDictionaries_)},
        {PDLogsEnabledKey, loggingEnabled_ ? "YES" : "NO"},
        {PDLogDestinationsKey, PDPlist(std::move(destinations))},
    });
    return PDPropertyList::write(directives);
}

std::vector<std::string> PDLogCenter::logDestinations() const
{
    std::lock_guard guard(lock_);
    return logDestinations_;
}

std::vector<PDLogKeys> PDLogCenter::loggingCriteria() const
{
    std::lock_guard guard(lock_);
    return loggingCriteria_;
}

std::vector<PDLogKeys> PDLogCenter::disabledDictionaries() const
{
    std::lock_guard guard(lock_);
    return disabledDictionaries_;
}

// ---------------------------------------------------------------------------------------
// Caller-side forms

namespace PDLogging {

std::string formatRecordText(const std::string& criticality, const char* file, int line,
                             const std::string& text)
{
    // The text is appended as it is: formatting would end it at a NUL byte.
    const char* unit = PDExceptionSupport::baseName(file ? file : "");
    if (criticality == PDLogError)
        return PDFormat("*** Error: %s:%d: ", unit, line) + text;
    if (criticality == PDLogWarning)
        return PDFormat("Warning: %s:%d: ", unit, line) + text;
    if (criticality == PDLogCritical)
        return PDFormat("*** Critical: %s:%d: ", unit, line) + text;
    return PDFormat("%@: %s:%d: ", criticality, unit, line) + text;
}

void logRecord(const char* criticality, const std::string& classification, const char* file,
               int line, const std::string& text)
{
    PDLog record(criticality, classification.empty() ? PDFoundationClassification : classification,
                 formatRecordText(criticality, file, line, text));
    PDLogCenter::defaultCenter()->distributeLog(record);
}

void writeToStandardError(const std::string& text)
{
    std::string entry = ::isatty(STDERR_FILENO) == 1 ? PDTerminal::visible(text) : text;
    if (entry.empty() || entry.back() != '\n')
        entry.push_back('\n');
    // Nothing is left to tell when standard error itself fails.
    (void)PDFileDescriptor::writeFully(STDERR_FILENO, entry);
}

} // namespace PDLogging
