// The program's start-up work on its settings: the computed defaults, the Version mark
// of the first start, and the check for the archivers NeXTmail attachments need.
#pragma once

#include "foundation/PDDefaultsHandler.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

class PellwinDefaultHandler {
public:
    using WarningHandler = std::function<void(const std::string&)>;

    // The ten pairs registered at start: the two message colours, MailDirectory, MailFrom,
    // TimeScale, LockFileRetries, LockFileTimeout, SpoolUsername, TimedMailRetrieval and
    // ContinueAfterFailedAPOP.
    static std::vector<PDDefaultsHandler::Pair> registeredDefaults();

    explicit PellwinDefaultHandler(PDDefaultsHandler& handler = PDDefaultsHandler::mainHandler());

    // Registers the defaults, notes whether this is the first start, stores Version and
    // reports each missing archiver through warn (the log when warn is empty).
    void startUp(const WarningHandler& warn = {});

    // True when no Version was stored before startUp: the setup wizard should run.
    bool isFirstStart() const { return firstStart_; }

private:
    PDDefaultsHandler& handler_;
    bool firstStart_ = false;
};
