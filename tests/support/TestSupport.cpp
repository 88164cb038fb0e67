/*
 * Gives tests a throwaway home directory, plain file reading and writing, and ways to run
 * programs. A ScratchHome changes the environment of the whole process, so child processes started
 * while it lives work in the same directories. runPellwin goes through runCommand and a shell,
 * while run starts a program directly and does not collect its output.
 */
#include "support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace testsupport {

namespace {
// Index i here matches values, saved_ and had_, so all of them keep one order.
const char* const kVariables[4] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "TMPDIR"};
}

ScratchHome::ScratchHome()
{
    // The parent directory comes from TMPDIR if it is set, so a second ScratchHome would be made
    // inside the first. mkdtemp overwrites the X's in place.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pellwin-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    const std::string values[4] = {path_, path_ + "/.config", path_ + "/.local/share", path_ + "/tmp"};
    std::filesystem::create_directories(path_ + "/tmp");
    for (int i = 0; i < 4; ++i) {
        if (const char* old = std::getenv(kVariables[i])) {
            had_[i] = true;
            saved_[i] = old;
        }
        ::setenv(kVariables[i], values[i].c_str(), 1);
    }
}

ScratchHome::~ScratchHome()
{
    for (int i = 0; i < 4; ++i) {
        if (had_[i])
            ::setenv(kVariables[i], saved_[i].c_str(), 1);
        else
            ::unsetenv(kVariables[i]);
    }
    std::error_code ec;
    // The overload with an error code does not throw, which a destructor must not do.
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

CommandResult runCommand(const std::string& commandLine)
{
    std::string command = commandLine + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("popen failed: " + commandLine);
    std::string output;
    char buffer[4096];
    size_t n;
    // Reading to the end before pclose keeps the child from blocking on a full pipe.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

CommandResult runPellwin(const std::string& arguments)
{
    return runCommand(shellQuote(PELLWIN_BINARY) + " " + arguments);
}

std::string shellQuote(const std::string& text)
{
    // A quote in the text closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

int run(std::vector<std::string> args)
{
    // The pointers lead into args, which must not change until the spawn.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace testsupport
