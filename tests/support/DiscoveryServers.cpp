/*
 * Runs each stub server as a python3 child process that exchanges files with the tests in a fresh
 * temporary directory. A constructor prepares the script's input first, then starts it and blocks
 * until the port file appears, so a finished object already knows its port. Requests and queries
 * are read back from files in that directory at each call, and the destructor ends the process
 * before it deletes the directory.
 */
#include "support/DiscoveryServers.h"

#include "support/TestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

std::string makeDirectory(const char* kind)
{
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and holds the real path afterwards.
    std::string tmpl = (fs::temp_directory_path() / (std::string("pellwin-") + kind + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return tmpl;
}

// Runs the script with its output in DIR/log and waits for the port it writes to DIR/port.
pid_t startScript(const std::string& script, const std::string& argument, const std::string& dir,
                  unsigned short* port, const std::vector<std::string>& more = {})
{
    const std::string portFile = dir + "/port";
    const std::string log = dir + "/log";
    std::vector<std::string> args = {"python3", std::string(PELLWIN_TEST_SERVERS) + "/" + script, argument, portFile};
    args.insert(args.end(), more.begin(), more.end());
    // posix_spawnp wants a null-terminated array of mutable pointers. These point into args, which
    // must not change until the spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 1 is the log by now, so stderr joins it and a Python traceback shows up in the
    // exceptions below.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + script + ": " + std::strerror(rc));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < limit) {
        int status = 0;
        // Getting the pid back means the child has ended and is reaped, so this throw leaves no
        // process behind.
        if (::waitpid(pid, &status, WNOHANG) == pid)
            throw std::runtime_error(script + " exited during start-up: " + readFile(log));
        if (fs::exists(portFile)) {
            *port = static_cast<unsigned short>(std::atoi(readFile(portFile).c_str()));
            return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error(script + " did not start within 10 seconds: " + readFile(log));
}

void stopScript(pid_t pid, const std::string& dir)
{
    // To kill, 0 or a negative pid would mean a group of processes, so such values are skipped.
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // With an error code, remove_all reports a failure there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// Gives one entry per line without its newline. A file that does not exist gives an empty list,
// not an error.
std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace

HTTPStubServer::HTTPStubServer(std::optional<CertificateKind> certificate)
    : dir_(makeDirectory("http")), secure_(certificate.has_value())
{
    fs::create_directories(dir_ + "/root");
    // Stays empty for plain HTTP, and the script then gets no arguments after the port file.
    std::vector<std::string> tls;
    if (certificate)
        tls = {testCertificate(*certificate).cert, testCertificate(*certificate).key};
    pid_ = startScript("pellwin_http_stub.py", dir_ + "/root", dir_, &port_, tls);
}

HTTPStubServer::~HTTPStubServer()
{
    stopScript(pid_, dir_);
}

void HTTPStubServer::serve(const std::string& path, const std::string& contents)
{
    fs::path file = fs::path(dir_) / "root" / path;
    fs::create_directories(file.parent_path());
    writeFile(file.string(), contents);
}

std::string HTTPStubServer::baseURL() const
{
    return (secure_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> HTTPStubServer::requests() const
{
    return lines(dir_ + "/requests");
}

DNSStubServer::DNSStubServer(const std::string& zone) : dir_(makeDirectory("dns"))
{
    writeFile(dir_ + "/zone", zone);
    pid_ = startScript("pellwin_dns_stub.py", dir_ + "/zone", dir_, &port_);
}

DNSStubServer::~DNSStubServer()
{
    stopScript(pid_, dir_);
}

std::string DNSStubServer::address() const
{
    return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> DNSStubServer::queries() const
{
    return lines(dir_ + "/zone.queries");
}

} // namespace testsupport
