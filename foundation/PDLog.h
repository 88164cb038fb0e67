// Log records and their distribution.
//
// A PDLog carries a message and a dictionary of descriptive keys, always holding
// "PDLogCriticality" and "PDLogClassification". PDLogCenter decides from its
// configuration ("Logging" directives, overridable in the user defaults) whether a record
// is wanted and which destinations receive it. Destinations are named handlers registered
// with PDLogCenter::registerDestinationClass; "PDLogDestinationDefault" writes the message
// to standard error.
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
#include <string>
#include <vector>

inline constexpr const char* PDLogCriticalityKey = "PDLogCriticality";
inline constexpr const char* PDLogClassificationKey = "PDLogClassification";
inline constexpr const char* PDLogCritical = "Critical";
inline constexpr const char* PDLogError = "Error";
inline constexpr const char* PDLogWarning = "Warning";
inline constexpr const char* PDFoundationClassification = "PDFoundation";
inline constexpr const char* PDLogTerse = "Terse";
inline constexpr const char* PDLogNormal = "Normal";
inline constexpr const char* PDLogVerbose = "Verbose";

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
    static void registerDestinationClass(const std::string& name, Handler handler);

    PDLogCenter();
    // A centre configured from a directives file; null when the file cannot be read as a
    // dictionary. Inconsistent directives raise NSInternalInconsistencyException.
    static std::shared_ptr<PDLogCenter> initWithContentsOfFile(const std::string& path);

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

    const std::vector<std::string>& logDestinations() const { return logDestinations_; }
    const std::vector<PDLogKeys>& loggingCriteria() const { return loggingCriteria_; }
    const std::vector<PDLogKeys>& disabledDictionaries() const { return disabledDictionaries_; }

private:
    std::vector<PDLogKeys> disabledDictionaries_;
    std::vector<std::string> logDestinations_;
    std::vector<PDLogKeys> loggingCriteria_;
    bool loggingEnabled_ = true;
};

namespace PDLogging {
// Builds "<prefix>%s:%d: %@" from the source unit and line and distributes the record.
void logRecord(const char* criticality, const std::string& classification, const char* file,
               int line, const std::string& text);
} // namespace PDLogging

#define PD_LOG_ERROR(classification, text)                                                \
    PDLogging::logRecord(PDLogError, (classification), __FILE__, __LINE__, (text))
#define PD_LOG_WARNING(classification, text)                                              \
    PDLogging::logRecord(PDLogWarning, (classification), __FILE__, __LINE__, (text))
#define PD_LOG_CRITICAL(classification, text)                                             \
    PDLogging::logRecord(PDLogCritical, (classification), __FILE__, __LINE__, (text))
