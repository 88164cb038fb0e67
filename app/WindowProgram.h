// The window program behind the one "pellwin" command. The headless program links no
// toolkit; the commands that need a window (and a line with no command) are handed to the
// window program, "pellwin-gui", installed beside it or in the libexec folder.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace WindowProgram {

inline constexpr const char* FileName = "pellwin-gui";

// Whether the arguments (the "-Key value" settings already taken out) call for the window
// program: no command, a window command ("gui", "compose") or a mail-to link. --help,
// -h and --version are answered without a window whatever the command.
bool needsWindow(const std::vector<std::string>& args);

// The window program: beside the running executable, then in the libexec folder beside its
// bin folder, then in the folder the build installs to. Nothing when none is executable.
std::optional<std::string> locate();
std::optional<std::string> locate(const std::string& executableDirectory);

// Replaces this process by the window program with the same arguments. Returns only on
// failure, with the exit status, after saying why on standard error.
int exec(int argc, char** argv);

using Environment = std::function<std::optional<std::string>(const char* name)>;
// Why the windows cannot open, in one line, or nothing when they can (as far as can be
// seen before the toolkit starts): the platform is QT_QPA_PLATFORM or a "-platform NAME"
// argument; X11 needs DISPLAY naming a server that accepts a connection, Wayland needs
// WAYLAND_DISPLAY or its socket; other platforms (offscreen, vnc, ...) need nothing.
std::optional<std::string> missingDisplay(const std::vector<std::string>& args, const Environment& environment);
std::optional<std::string> missingDisplay(int argc, char** argv);

} // namespace WindowProgram
