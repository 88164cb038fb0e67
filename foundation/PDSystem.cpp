#include "foundation/PDSystem.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// getpwuid's result is one static record shared by all threads; each thread keeps its own,
// looked up once (each lookup reads the user database anew).
const struct passwd* currentUser()
{
    thread_local struct passwd entry;
    thread_local std::vector<char> buffer(16384);
    thread_local std::optional<uid_t> lookedUp;
    thread_local struct passwd* result = nullptr;
    if (lookedUp == ::getuid())
        return result;
    result = nullptr;
    int error;
    while ((error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result)) == ERANGE)
        buffer.resize(buffer.size() * 2);
    // A failed lookup (not "no such user") is tried again next time.
    if (error == 0)
        lookedUp = ::getuid();
    return result;
}

std::string envOr(const char* name, const std::string& fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::string executableDirectory()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    std::string path(buf, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

} // namespace

namespace PDSystem {

std::string homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    const struct passwd* pw = currentUser();
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

std::string loginName()
{
    if (const struct passwd* pw = currentUser(); pw && pw->pw_name)
        return pw->pw_name;
    return envOr("USER", "unknown");
}

std::string fullName()
{
    const struct passwd* pw = currentUser();
    if (pw && pw->pw_gecos && *pw->pw_gecos) {
        std::string gecos = pw->pw_gecos;
        std::string name = gecos.substr(0, gecos.find(','));
        if (!name.empty())
            return name;
    }
    return loginName();
}

std::string hostName()
{
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0)
        return "localhost";
    return buf;
}

std::string operatingSystemName()
{
    struct utsname u;
    if (::uname(&u) == 0 && std::strcmp(u.sysname, "Linux") == 0)
        return "Linux";
    return "Unknown";
}

std::string configDirectory()
{
    return envOr("XDG_CONFIG_HOME", homeDirectory() + "/.config");
}

std::string applicationSupportDirectory()
{
    std::string dir = envOr("XDG_DATA_HOME", homeDirectory() + "/.local/share") + "/Pellwin";
    createDirectories(dir, 0700);
    return dir;
}

std::string systemTemporaryDirectory()
{
    return envOr("TMPDIR", "/tmp");
}

std::string temporaryDirectory()
{
    std::string dir = systemTemporaryDirectory() + "/pellwin-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        PDException::raise(PDFileException,
                           PDFormat("cannot create %@: %s", dir, std::strerror(errno)));
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0)
        PDException::raise(PDFileException,
                           PDFormat("cannot examine %@: %s", dir, std::strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        PDException::raise(PDFileException,
                           PDFormat("%@ is not a directory of this user; remove it", dir));
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        PDException::raise(PDFileException,
                           PDFormat("cannot restrict %@: %s", dir, std::strerror(errno)));
    return dir;
}

std::optional<std::string> pathForResource(const std::string& name, const std::string& type)
{
    std::string file = type.empty() ? name : name + "." + type;
    std::vector<std::string> dirs;
    if (const char* env = std::getenv("PELLWIN_RESOURCES"); env && *env)
        dirs.push_back(env);
    std::string exe = executableDirectory();
    if (!exe.empty()) {
        dirs.push_back(exe + "/resources");
        dirs.push_back(exe + "/../share/pellwin/resources");
        dirs.push_back(exe + "/../resources");
    }
#ifdef PELLWIN_SOURCE_RESOURCES
    dirs.push_back(PELLWIN_SOURCE_RESOURCES);
#endif
    for (const auto& dir : dirs) {
        std::string path = dir + "/" + file;
        if (fileExists(path))
            return path;
    }
    return std::nullopt;
}

void createDirectories(const std::string& path, unsigned mode)
{
    if (path.empty())
        return;
    std::string partial;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        partial = path.substr(0, slash);
        pos = slash + 1;
        if (partial.empty())
            continue;
        if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
            PDException::raise(PDFileException,
                               PDFormat("cannot create %@: %s", partial, std::strerror(errno)));
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        PDException::raise(PDFileException, PDFormat("%@ is not a directory", path));
}

bool fileExists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::string standardizePath(const std::string& input)
{
    std::string path = input;
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/'))
        path = homeDirectory() + path.substr(1);
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == ".." && !parts.empty() && parts.back() != "..") {
            parts.pop_back();
            continue;
        }
        if (part == ".." && absolute)
            continue;
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.push_back('/');
        out += parts[i];
    }
    if (out.empty())
        out = absolute ? "/" : ".";
    return out;
}

} // namespace PDSystem
