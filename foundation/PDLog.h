// Log records and their distribution.
//
// A PDLog carries a message and a dictionary of descriptive keys, always holding
// "PDLogCriticality" and "PDLogClassification". PDLogCenter decides from its
// configuration ("Logging" directives, overridable in the user defaults) whether a record
// is wanted and which destinations receive it. Destinations are named handlers registered
// with PDLogCenter::registerDestinationClass; "PDLogDestinationDefault" writes the message
// to standard error.
//
// Destinations are looked up by name when a record is distributed, so a class registered
// after the centre was built still receives records. A name that no class answers to is
// reported once on standard error and skipped; the other destinations go on working.
// Every operation of the centre takes its lock, so records may come from any thread;
// destinations are called outside it and must accept records from any thread.
//
// Components log with PD_LOG_ERROR, PD_LOG_WARNING and PD_LOG_CRITICAL, which build the
// texts "*** Error: %s:%d: %@", "Warning: %s:%d: %@" and "*** Critical: %s:%d: %@" from
// the source unit and line and hand the record to the default centre.
#pragma once

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PDPlist;

inline constexpr const char* PDLogCriticalityKey = "PDLogCriticality";
inline constexpr const char* PDLogClassificationKey = "PDLogClassification";
inline constexpr const char* PDLogCritical = "Critical";
inline constexpr const char* PDLogError = "Error";
inline constexpr const char* PDLogWarning = "Warning";
inline constexpr const char* PDFoundationClassification = "PDFoundation";
inline constexpr const char* PDLogTerse = "Terse";
inline constexpr const char* PDLogNormal = "Normal";
inline constexpr const char* PDLogVerbose = "Verbose";
inline constexpr const char* PDLogDestinationDefault = "PDLogDestinationDefault";

// Directives keys, in the "Logging" resource and in the user defaults.
inline constexpr const char* PDLogsEnabledKey = "PDLogsEnabled";
inline constexpr const char* PDLogDestinationsKey = "PDLogDestinations";
inline constexpr const char* PDLogCriteriaKey = "PDLogCriteria";
inline constexpr const char* PDDisabledLogsKey = "PDDisabledLogs";

using PDLogKeys = std::map<std::string, std::string>;

class PDLog {
public:
    PDLog(std::string criticality, std::string classification, std::string message);

    template <typename... Args>
    static PDLog logWithCriticality(std::string criticality, std::string classification,
                                    std::string_view format, const Args&... args)
    {
        return PDLog(std::move(criticality), std::move(classification), PDFormat(format, args...));
    }

    std::string criticality() const;
    void setCriticality(const std::string& criticality);
    std::string classification() const;
    void setClassification(const std::string& classification);
    const std::string& message() const { return message_; }
    void setMessage(std::string message) { message_ = std::move(message); }
    template <typename... Args>
    void setMessageWithFormat(std::string_view format, const Args&... args)
    {
        message_ = PDFormat(format, args...);
    }
    const PDLogKeys& userInfo() const { return userInfo_; }
    PDLogKeys& userInfo() { return userInfo_; }

private:
    std::string message_;
    PDLogKeys userInfo_;
};

class PDLogCenter {
public:
    using Handler = std::function<void(const PDLog&)>;

    // The shared centre, built on first use from the "Logging" directives resource.
    static std::shared_ptr<PDLogCenter> defaultCenter();
    static void setDefaultCenter(std::shared_ptr<PDLogCenter> center);

    // Destination classes by name; "PDLogDestinationDefault" is always registered.
    // Registering a name again replaces its handler.
    static void registerDestinationClass(const std::string& name, Handler handler);
    static void unregisterDestinationClass(const std::string& name);
    static bool isDestinationClassRegistered(const std::string& name);

    PDLogCenter();
    PDLogCenter(const PDLogCenter&) = delete;
    PDLogCenter& operator=(const PDLogCenter&) = delete;

    // A centre configured from a directives file; null when the file cannot be read as a
    // dictionary (the reason goes to *error when given). The file's entries are registered
    // in the user defaults, so a value the user has set for any of the keys wins.
    // Inconsistent directives (criteria and destination counts differ, a value of the
    // wrong kind) raise NSInternalInconsistencyException.
    static std::shared_ptr<PDLogCenter> initWithContentsOfFile(const std::string& path,
                                                               std::string* error = nullptr);
    // A centre configured from a directives dictionary as it stands (no user defaults).
    static std::shared_ptr<PDLogCenter> initWithDirectives(const PDPlist& directives);

    void addDestination(const std::string& destination);
    void addDestination(const std::string& destination, const PDLogKeys& criteria);
    void removeDestination(const std::string& destination);
    void removeDestination(const std::string& destination, const PDLogKeys& criteria);
    void setLoggingEnabled(bool enabled);
    bool isLoggingEnabled() const;
    void setLoggingEnabled(bool enabled, const PDLogKeys& keys);
    bool isLoggingEnabledForKeys(const PDLogKeys& keys) const;
    void distributeLog(const PDLog& record) const;
    // The state as a directives dictionary in property-list text.
    std::string description() const;

    // Snapshots, taken under the lock.
    std::vector<std::string> logDestinations() const;
    std::vector<PDLogKeys> loggingCriteria() const;
    std::vector<PDLogKeys> disabledDictionaries() const;

    // The matching rule of criteria and disabled dictionaries: every key of `keys` is
    // present in `record` with an equal value. Empty keys match every record.
    static bool keysMatch(const PDLogKeys& keys, const PDLogKeys& record);

private:
    void configure(const PDPlist& directives);
    // Removes the entries of destination; with criteria, only those with equal criteria.
    void removeDestinationsWhere(const std::string& destination, const PDLogKeys* criteria);
    // Whether a disabled dictionary matches keys; the caller holds lock_.
    bool isDisabledLocked(const PDLogKeys& keys) const;

    mutable std::mutex lock_;
    std::vector<PDLogKeys> disabledDictionaries_;
    std::vector<std::string> logDestinations_;
    std::vector<PDLogKeys> loggingCriteria_;
    bool loggingEnabled_ = true;
};

namespace PDLogging {
// Builds "<prefix>%s:%d: %@" from the source unit and line and distributes the record.
void logRecord(const char* criticality, const std::string& classification, const char* file,
               int line, const std::string& text);
// The record's text for a criticality: "*** Error: file:line: text" and so on.
std::string formatRecordText(const std::string& criticality, const char* file, int line,
                             const std::string& text);
// Writes one line to standard error in a single write, adding the line end.
void writeToStandardError(const std::string& text);
} // namespace PDLogging

#define PD_LOG_ERROR(classification, text)                                                \
    PDLogging::logRecord(PDLogError, (classification), __FILE__, __LINE__, (text))
#define PD_LOG_WARNING(classification, text)                                              \
    PDLogging::logRecord(PDLogWarning, (classification), __FILE__, __LINE__, (text))
#define PD_LOG_CRITICAL(classification, text)                                             \
    PDLogging::logRecord(PDLogCritical, (classification), __FILE__, __LINE__, (text))
