// The hosts file: the list of accounts in "PellwinRemoteHosts" in the application resource
// directory, an OpenStep property list written atomically with mode 0600:
//
//   { Version = 1; Hosts = ( { Version = 4; Host = ...; Username = ...; ... }, ... ); }
//
// "Version" at the top is the file format; each record keeps its own class version.
// Problems are shown to the user through ErrorHandler at critical level.
#pragma once

#include "protocols/HostObject.h"

#include <mutex>
#include <optional>
#include <string>

inline constexpr const char* PDHostsFileName = "PellwinRemoteHosts";

class HostLoader {
public:
    static constexpr int fileVersion = 1;

    static HostLoader& defaultLoader();

    // The hosts file in PDSystem::applicationSupportDirectory().
    HostLoader();
    explicit HostLoader(std::string path);
    HostLoader(const HostLoader&) = delete;
    HostLoader& operator=(const HostLoader&) = delete;

    const std::string& path() const { return path_; }

    // The accounts in file order; nothing when the file is missing (silently) or cannot be
    // loaded. A file that cannot be loaded is moved aside to "<path>.damaged" (or
    // ".damaged.N") so that a later save does not replace it; when it cannot be moved it
    // stays in place and saveHosts refuses to overwrite it.
    std::optional<HostList> loadHosts();
    // Replaces the file with the list; false (and the reason shown) when a record is
    // refused or the file cannot be written. The list itself is never changed.
    bool saveHosts(const HostList& hosts);

    // The file as text, and back; parsing raises on any damage.
    static PDPlist archive(const HostList& hosts);
    static HostList unarchive(const PDPlist& root);

private:
    std::string path_;
    std::mutex lock_;
    bool keepFile_ = false; // a damaged file that could not be moved aside
};
