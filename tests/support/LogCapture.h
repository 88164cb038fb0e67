// Collects the records given to the default log centre for the life of the object.
#pragma once

#include "foundation/PDLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The registered handler holds this object's address, and the default centre is replaced by one
// with just that destination. Copying is ruled out because the handler would go on filling the
// first object.
class LogCapture {
public:
    struct Record {
        std::string criticality;
        std::string classification;
        std::string message;
    };

    LogCapture()
    {
        PDLogCenter::registerDestinationClass("PDTestLogCapture", [this](const PDLog& record) {
            // The mutex is shared with records(), so a test may read while another thread logs.
            std::lock_guard lock(mutex_);
            records_.push_back({record.criticality(), record.classification(), record.message()});
        });
        auto center = std::make_shared<PDLogCenter>();
        center->addDestination("PDTestLogCapture");
        PDLogCenter::setDefaultCenter(center);
    }
    ~LogCapture()
    {
        PDLogCenter::setDefaultCenter(nullptr);
        // This handler captures nothing, so it may stay registered after the object is gone.
        PDLogCenter::registerDestinationClass("PDTestLogCapture", [](const PDLog&) {});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const
    {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

} // namespace testsupport
