// Set-up shared by the fuzz targets: a private home and temporary directory, so defaults
// and attachments never touch the user's files, and logging switched off, so the warnings
// that bad input is meant to produce cost nothing.
#pragma once

#include "foundation/PDLog.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace fuzzsupport {

// The scratch directory, made on first call and kept for the life of the process.
inline const std::string& scratchDirectory()
{
    static const std::string path = [] {
        std::string base = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
        std::string pattern = base + "/pellwin-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"})
            ::setenv(name, pattern.c_str(), 1);
        auto quiet = std::make_shared<PDLogCenter>();
        quiet->setLoggingEnabled(false);
        PDLogCenter::setDefaultCenter(quiet);
        return pattern;
    }();
    return path;
}

} // namespace fuzzsupport
