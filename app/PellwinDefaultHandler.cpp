/*
 * Brings the settings into a usable state at program start. startUp hands the pairs from
 * registeredDefaults to the defaults handler, then reads the program's own persistent domain to
 * decide whether this is a first start and whether Version must be written. Last, it looks up the
 * paths of the helper programs through the same shared PDUserDefaults object. isFirstStart has a
 * meaningful answer only after startUp has run, since firstStart_ begins as false.
 */
#include "app/PellwinDefaultHandler.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "smtp/MailFromAddress.h"

std::vector<PDDefaultsHandler::Pair> PellwinDefaultHandler::registeredDefaults()
{
    using namespace PDDefaults;
    return {
        {MessageForegroundColor, PDUserDefaults::colorText({0, 0, 0, 1})},
        {MessageBackgroundColor, PDUserDefaults::colorText({1, 1, 1, 1})},
        {MailDirectory, "/usr/spool/mail"},
        {MailFrom, currentUserEmailAddress()},
        {TimeScale, "1"},
        {LockFileRetries, "60"},
        {LockFileTimeout, "1000000"},
        {SpoolUsername, PDSystem::loginName()},
        {TimedMailRetrieval, "0"},
        {ContinueAfterFailedAPOP, "NO"},
    };
}

PellwinDefaultHandler::PellwinDefaultHandler(PDDefaultsHandler& handler) : handler_(handler) {}

void PellwinDefaultHandler::startUp(const WarningHandler& warn)
{
    handler_.initWithDefaults(registeredDefaults());

    // Only the user's own settings count: a shipped or registered Version would hide
    // the first start.
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    auto own = defaults.persistentDomainForName(PDProgramDomain);
    // When nothing is saved, this iterator belongs to no dictionary and must not be compared or
    // read. The next line tests !own first, so evaluation stops before it is touched. A stored
    // Version that is not a string also counts as a first start.
    auto version = own ? own->find(PDDefaults::Version) : PDPlist::Dictionary::const_iterator{};
    firstStart_ = !own || version == own->end() || !version->second.isString();
    // Written only when it changes: every start, also each "pellwin send", would otherwise
    // rewrite the settings file and could put back values another Pellwin saved meanwhile.
    const PDPlist current(PELLWIN_VERSION_STRING);
    if (firstStart_ || !(version->second == current))
        defaults.setObject(current, PDDefaults::Version);

    const std::pair<const char*, const char*> executables[] = {
        {PDDefaults::GnutarPath, "Default executable not found at path: %@.  This executable is "
                                 "needed for encoding and decoding NeXTmail."},
        {PDDefaults::CompressPath, "Default executable not found at path: %@.  This executable "
                                   "is needed for encoding NeXTmail."},
        {PDDefaults::UncompressPath, "Default executable not found at path: %@.  This "
                                     "executable is needed decoding NeXTmail."},
    };
    for (const auto& [key, text] : executables) {
        // An unset path becomes empty text and is reported like a missing file. The loop then goes
        // on, so one start can give up to three warnings.
        std::string path = defaults.stringForKey(key).value_or("");
        if (!path.empty() && PDSystem::fileExists(path))
            continue;
        std::string message = PDFormat(text, path);
        if (warn)
            warn(message);
        else
            PD_LOG_WARNING("PellwinDefaultHandler", message);
    }
}
