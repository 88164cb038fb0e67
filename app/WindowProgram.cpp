/*
 * Decides from the arguments whether a command line needs windows, finds the window executable and
 * replaces the process with it. needsWindow looks at the arguments alone, while exec asks locate
 * for a path, refuses one that is its own file and then calls execv. missingDisplay is a separate
 * check to make before the toolkit starts: it settles the platform names, then probes X11 or
 * Wayland, mostly by trying a socket connection. The environment is passed in as a function, so
 * the check can run on values other than the process's own.
 */
#include "app/WindowProgram.h"

#include "app/CommandLine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef PELLWIN_LIBEXEC_DIR
#define PELLWIN_LIBEXEC_DIR ""
#endif

namespace {

// Commands only the window program runs; a new one is a line here.
constexpr const char* WindowCommands[] = {"gui", "compose"};
// Operands that are a command of their own: "pellwin mailto:jane@example.org".
constexpr const char* WindowSchemes[] = {"mailto:"};

bool isExecutable(const std::filesystem::path& path)
{
    std::error_code ec;
    // The regular-file test keeps out directories, which pass X_OK when they can be searched. With
    // the error code, a missing path gives false instead of an exception.
    return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// Whether a Unix socket at path (abstract: in the abstract namespace) takes a connection.
bool accepts(const std::string& path, bool abstract)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An abstract name follows a null byte, which the zeroed address already holds at index 0.
    size_t offset = abstract ? 1 : 0;
    // One byte stays free for the terminator: where sun_path has 108 bytes, a file path may have
    // 107 and an abstract name 106.
    if (path.size() + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Every byte within the length belongs to an abstract name, so passing the size of the whole
    // structure would ask for a name padded with nulls.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

// An X display this machine serves (":0", "unix:0.1") when its socket answers; another
// host's display is taken on trust.
bool xDisplayReachable(const std::string& display)
{
    auto colon = display.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix")
        return true;
    // "unix:0.1" leaves "0.1" here, the screen is cut off at the dot, and the socket becomes
    // /tmp/.X11-unix/X0.
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    std::string socket = "/tmp/.X11-unix/X" + number;
    return accepts(socket, false) || accepts(socket, true);
}

// A non-empty WAYLAND_DISPLAY is accepted without a connection. Only when it is unset or empty is
// the socket wayland-0 in the runtime folder tried.
bool waylandReachable(const WindowProgram::Environment& environment)
{
    auto name = environment("WAYLAND_DISPLAY");
    if (name && !name->empty())
        return true;
    auto runtime = environment("XDG_RUNTIME_DIR");
    return runtime && !runtime->empty() && accepts(*runtime + "/wayland-0", false);
}

} // namespace

namespace WindowProgram {

bool needsWindow(const std::vector<std::string>& args)
{
    for (const auto& arg : args)
        if (arg == "--help" || arg == "-h" || arg == "--version")
            return false;
    // A leading "--" option means no command was given. A single-dash word falls through to the
    // command tests and ends as false.
    if (args.empty() || args.front().rfind("--", 0) == 0)
        return true;
    const std::string& command = args.front();
    for (const char* name : WindowCommands)
        if (command == name)
            return true;
    for (const char* scheme : WindowSchemes)
        if (command.rfind(scheme, 0) == 0)
            return true;
    return false;
}

// The first executable candidate wins. For /opt/p/bin the order is /opt/p/bin/pellwin-gui, then
// /opt/p/libexec/pellwin/pellwin-gui, then the build's folder.
std::optional<std::string> locate(const std::string& executableDirectory)
{
    std::vector<std::filesystem::path> candidates;
    if (!executableDirectory.empty()) {
        std::filesystem::path here(executableDirectory);
        candidates.push_back(here / FileName);
        candidates.push_back(here.parent_path() / "libexec" / "pellwin" / FileName);
    }
    // An empty folder would make the candidate a bare file name, looked up in the current
    // directory.
    if (*PELLWIN_LIBEXEC_DIR)
        candidates.push_back(std::filesystem::path(PELLWIN_LIBEXEC_DIR) / FileName);
    for (const auto& candidate : candidates)
        if (isExecutable(candidate))
            return candidate.string();
    return std::nullopt;
}

std::optional<std::string> locate()
{
    std::error_code ec;
    // The link names the running file however it was started. If it cannot be read, only the
    // build's folder is left to try.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return locate(ec ? std::string() : self.parent_path().string());
}

int exec(int argc, char** argv)
{
    auto path = locate();
    if (!path) {
        std::cerr << "pellwin: the window program " << FileName
                  << " is not installed (this build may have no window front end); see \"pellwin --help\"\n";
        return PellwinExitFailure;
    }
    // A window program that is this very file (a link to pellwin) would start itself forever.
    struct stat self {};
    struct stat found {};
    // Device and inode together identify a file, so links and other spellings of the path are
    // caught. If either stat fails, the check is passed over and execv reports any trouble.
    if (::stat("/proc/self/exe", &self) == 0 && ::stat(path->c_str(), &found) == 0 && self.st_dev == found.st_dev &&
        self.st_ino == found.st_ino) {
        std::cerr << "pellwin: " << *path << " is this program, not the window program\n";
        return PellwinExitFailure;
    }
    // execv needs a null pointer after the last argument. argv[0] goes along unchanged.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    ::execv(path->c_str(), arguments.data());
    std::cerr << "pellwin: cannot start the window program " << *path << ": " << std::strerror(errno) << '\n';
    return PellwinExitFailure;
}

std::optional<std::string> missingDisplay(const std::vector<std::string>& args, const Environment& environment)
{
    std::string platforms = environment("QT_QPA_PLATFORM").value_or("");
    // The argument overrides the environment and the last one wins. Stopping one short ignores a
    // final "-platform" with no value.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-platform")
            platforms = args[i + 1];
    std::string display = environment("DISPLAY").value_or("");
    bool x11 = !display.empty() && xDisplayReachable(display);
    if (platforms.empty()) {
        if (x11 || waylandReachable(environment))
            return std::nullopt;
    } else {
        // "wayland;xcb": the first that starts is used.
        size_t start = 0;
        // In "wayland;xcb" the first pass takes "wayland" and the second starts at 8 with "xcb".
        // One usable name is enough; an empty name, as after a final ";", counts for nothing.
        while (start <= platforms.size()) {
            size_t end = platforms.find(';', start);
            std::string name = platforms.substr(start, end == std::string::npos ? std::string::npos : end - start);
            name = name.substr(0, name.find(':')); // "vnc:size=800x600"
            bool needsX = name == "xcb";
            bool needsWayland = name.rfind("wayland", 0) == 0;
            // A name that is neither X11 nor Wayland, such as "offscreen", needs no probe and ends
            // the search at once.
            if ((!needsX && !needsWayland && !name.empty()) || (needsX && x11) ||
                (needsWayland && waylandReachable(environment)))
                return std::nullopt;
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    if (display.empty())
        return std::string("pellwin: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                           "the commands of \"pellwin --help\" work without one");
    return "pellwin: cannot reach the display " + display + " to open the window on";
}

std::optional<std::string> missingDisplay(int argc, char** argv)
{
    // Skips the program name, so argc must be at least 1. An unset variable becomes nullopt, which
    // keeps it apart from an empty one.
    return missingDisplay(std::vector<std::string>(argv + 1, argv + argc), [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    });
}

} // namespace WindowProgram
