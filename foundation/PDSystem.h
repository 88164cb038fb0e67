// What the program asks of the operating system about the user and its own files:
// names, the home directory, and where settings, data, temporary files and the shipped
// resources live. Every answer follows the environment at the time of the call, so
// tests move HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR to a scratch folder.
#pragma once

#include <optional>
#include <string>

namespace PDSystem {

std::string homeDirectory();
std::string loginName();
// The GECOS full name, or the login name when there is none.
std::string fullName();
std::string hostName();
// The operating system's general name, as the defaults resource names its sections.
std::string operatingSystemName();

// $XDG_CONFIG_HOME, or ~/.config.
std::string configDirectory();
// The application resource directory: $XDG_DATA_HOME/Pellwin (~/.local/share/Pellwin),
// created (mode 0700) when absent.
std::string applicationSupportDirectory();
// The system's temporary directory: $TMPDIR, or /tmp.
std::string systemTemporaryDirectory();
// The per-user temporary directory "$TMPDIR/pellwin-UID", created with mode 0700. One
// that is not ours, not a directory or open to others raises PDFileException.
std::string temporaryDirectory();

// A shipped resource "name.type": found in $PELLWIN_RESOURCES, beside the executable
// (resources/ or ../share/pellwin/resources/), or in the source tree; nothing when absent.
std::optional<std::string> pathForResource(const std::string& name, const std::string& type);

// Creates a directory and its parents with the given mode for the new ones; raises
// PDFileException on failure.
void createDirectories(const std::string& path, unsigned mode = 0755);

bool fileExists(const std::string& path);

// "a//b/./c/" -> "a/b/c"; a leading "~" is the home directory; ".." parts are resolved
// against the text before them.
std::string standardizePath(const std::string& path);

} // namespace PDSystem
