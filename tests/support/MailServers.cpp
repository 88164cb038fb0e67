/*
 * Runs real Dovecot and SMTP server processes for tests, each in a temporary directory of its own
 * and on loopback ports, and ends them with their objects. Both constructors go through
 * startWithRetries, whose start callback spawns the process and waits in awaitPorts until the
 * server reports itself ready and its ports accept. Mailboxes are filled and inspected by running
 * doveadm with the server's own configuration file, while received SMTP mail is read from files in
 * the store directory. An SMTP server that delivers to Dovecot asks that object for its
 * configuration path while starting, so the Dovecot object must exist first.
 */
#include "support/MailServers.h"

#include "foundation/PDStringExtensions.h"
#include "support/TestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(10);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr auto kCommandLimit = std::chrono::seconds(20);
// Further attempts are spent on port clashes alone; another kind of failure ends the loop at once.
constexpr int kStartAttempts = 5;

// The inner block closes the stream before the mode is set. chmod is used because the umask does
// not narrow its mode, as it does for a newly created file.
void spill(const std::string& path, const std::string& contents, mode_t mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << contents;
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

// Gives the first path this process may execute. The fallback is a bare name, which posix_spawnp
// looks up on PATH.
std::string firstExisting(std::initializer_list<const char*> paths, const char* fallback)
{
    for (const char* p : paths)
        if (::access(p, X_OK) == 0)
            return p;
    return fallback;
}

// Every directory on the way must let the unprivileged server users through.
bool traversableByOthers(const fs::path& dir)
{
    // Goes up one level at a time: for /var/tmp it checks /var/tmp, /var and /. The parent of / is
    // / again, so the root test below is what ends the walk.
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        if (p == p.root_path())
            break;
    }
    return true;
}

// A fresh directory for one server. Unix socket paths under it must stay short, and as
// root the server's own users must reach it, so a long or closed TMPDIR gives way to /tmp.
std::string makeServerDirectory(const char* kind)
{
    fs::path base = fs::temp_directory_path();
    // A Unix socket path is limited to about 108 bytes on Linux. A base of 60 plus
    // "/pellwin-dovecot-XXXXXX" with its 23 makes 83, which leaves some 24 for the socket's own
    // name. Reach by others matters just for root, because otherwise the server runs as the
    // current user.
    if (base.string().size() > 60 || (::geteuid() == 0 && !traversableByOthers(base)))
        base = "/tmp";
    // mkdtemp creates the directory with mode 0700, so the chmod below is what lets other users
    // pass through it.
    std::string tmpl = (base / (std::string("pellwin-") + kind + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    ::chmod(tmpl.c_str(), 0755);
    return tmpl;
}

// Owns the file actions for one child, so they are destroyed even when run throws. The child
// carries them out in the order they were added, which makes the order of the callers' lines
// matter.
struct Spawn {
    posix_spawn_file_actions_t actions;
    Spawn() { posix_spawn_file_actions_init(&actions); }
    ~Spawn() { posix_spawn_file_actions_destroy(&actions); }
    // Closes descriptors 3 and up in the child with glibc 2.34 or later. Elsewhere it adds
    // nothing, and a descriptor without close-on-exec is inherited.
    void closeTheRest()
    {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        // Keep the suite's own sockets and files out of the server.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    }
    pid_t run(const std::vector<std::string>& args)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        // The error number is the return value and not errno, so the message is made from rc.
        int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        if (rc != 0)
            throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
        return pid;
    }
};

// Starts a long-running server with its output in logPath.
pid_t spawnServer(const std::vector<std::string>& args, const std::string& logPath)
{
    Spawn spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to come after descriptor 1 is opened on the log, since it copies whatever 1 is at that
    // moment.
    posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
    spawn.closeTheRest();
    return spawn.run(args);
}

// Ends a server this process started: SIGTERM, then SIGKILL if it does not go in time.
void endServer(pid_t pid)
{
    // awaitPorts and stop leave -1 behind once the child is gone, so stopping a second time ends
    // here. To kill, 0 or a negative pid would mean a group of processes.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    const auto limit = Clock::now() + kStopLimit;
    while (Clock::now() < limit) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD says there is no such child left to wait for, which also counts as ended.
        if (r == pid || (r < 0 && errno == ECHILD))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so a blocking wait is enough to reap the process.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Waits until the server says it is ready and every port accepts; false when it has
// gone (pid then becomes -1: it is reaped and no longer ours to signal) or the limit passed. A port that accepts may still be another suite's server that
// took it first, so the server's own word (`ready`) comes first.
bool awaitPorts(pid_t& pid, const std::vector<unsigned short>& ports,
                const std::function<bool()>& ready, std::string* failure)
{
    const auto limit = Clock::now() + kStartLimit;
    while (Clock::now() < limit) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            *failure = "the server exited during start-up";
            return false;
        }
        // ready() is asked first and the ports are probed only when it says yes. Each probe is a
        // real connection that the server gets to see.
        if (ready() && std::all_of(ports.begin(), ports.end(), acceptsConnections))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    *failure = "the server did not accept connections within 10 seconds";
    // The process may still be running here, so pid keeps its value and the caller's stop can end
    // it.
    return false;
}

// Port and address are stored in network byte order. Port 0 is valid too and makes bind choose a
// free one, which freeLocalPort relies on.
sockaddr_in loopbackAddress(unsigned short port)
{
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// count ports that were free a moment ago, no two the same.
std::vector<unsigned short> distinctFreePorts(size_t count)
{
    std::vector<unsigned short> ports;
    // freeLocalPort has released its port by the time it returns, so the same number can come up
    // twice. A repeat is dropped and another one drawn.
    while (ports.size() < count) {
        const unsigned short port = freeLocalPort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end())
            ports.push_back(port);
    }
    return ports;
}

// A socket connected to 127.0.0.1:port, or -1.
int connectToLoopback(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The log is lowercased first, so "Address already in use" matches however it is capitalised.
bool isPortConflict(const std::string& log)
{
    return PDString::lowercaseString(log).find("address already in use") != std::string::npos;
}

// Runs a command to its end with input on its stdin; gives its stdout and stderr.
std::string runCommand(const std::vector<std::string>& args, const std::string& input, int* exitStatus)
{
    // in leads to the child and out comes back from it; index 0 is the read end of each.
    // Close-on-exec keeps these descriptors out of the child, while the copies made on 0, 1 and 2
    // stay open there.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    pid_t pid = -1;
    try {
        Spawn spawn;
        posix_spawn_file_actions_adddup2(&spawn.actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&spawn.actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&spawn.actions, out[1], 2);
        // Has to follow the dup2 actions, because it would otherwise close the pipe ends before
        // they are copied.
        spawn.closeTheRest();
        pid = spawn.run(args);
    } catch (...) {
        for (int fd : {in[0], in[1], out[0], out[1]})
            ::close(fd);
        throw;
    }
    ::close(in[0]);
    ::close(out[1]);

    // The child's ends are closed in this process by now. If out[1] were still open here, read
    // would never report end of file.
    std::string output;
    size_t written = 0;
    int toChild = in[1];
    // With nothing to send, closing the pipe at once gives the child end of file on its stdin.
    if (input.empty()) {
        ::close(toChild);
        toChild = -1;
    } else {
        ::fcntl(toChild, F_SETFL, O_NONBLOCK);
    }
    const auto limit = Clock::now() + kCommandLimit;
    bool timedOut = false;
    // Writing and reading take turns, because sending all the input first could block for good:
    // the child may fill its output pipe and stop reading. The write end is non-blocking for the
    // same reason, as poll promises room for some bytes but not for the whole rest.
    for (;;) {
        // Worked out anew in each round, so interruptions do not stretch the limit: after 15
        // seconds poll waits 5000 ms at most.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{out[0], POLLIN, 0}, {toChild, POLLOUT, 0}};
        // Once toChild is -1, the second entry is left out and poll waits for output alone.
        int n = ::poll(fds, toChild >= 0 ? 2 : 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (toChild >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = ::write(toChild, input.data() + written, input.size() - written);
            if (w > 0)
                written += static_cast<size_t>(w);
            // A lasting error counts the rest of the input as written. The pipe is then closed,
            // and the loop goes on collecting output.
            if (w < 0 && errno != EAGAIN && errno != EINTR)
                written = input.size();
            if (written == input.size()) {
                ::close(toChild);
                toChild = -1;
            }
        }
        // A hang-up may come without POLLIN, so it leads to a read as well. That read gives any
        // bytes left, or 0, which ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[8192];
            ssize_t r = ::read(out[0], buffer, sizeof buffer);
            if (r > 0)
                output.append(buffer, static_cast<size_t>(r));
            else if (r == 0 || errno != EINTR)
                break;
        }
    }
    if (toChild >= 0)
        ::close(toChild);
    ::close(out[0]);
    // Killed before the wait, which would otherwise last as long as the command does.
    if (timedOut)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child is reaped before this throw, and the message carries the output so far. Without a
    // timeout, a command ended by a signal gives -1, which cannot be mistaken for an exit code
    // between 0 and 255.
    if (timedOut)
        throw std::runtime_error(args[0] + " did not finish within 20 seconds: " + output);
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

std::string templatePath(const char* name)
{
    return std::string(PELLWIN_TEST_SERVERS) + "/" + name;
}

struct Account {
    std::string name;
    std::string group;
    uid_t uid;
    gid_t gid;
};

// Copies the fields into strings straight away, since a later getpwnam or getpwuid call may
// overwrite what pw points to. A group without a name is given as its number.
std::optional<Account> account(const passwd* pw)
{
    if (!pw)
        return std::nullopt;
    const group* gr = ::getgrgid(pw->pw_gid);
    return Account{pw->pw_name, gr ? gr->gr_name : std::to_string(pw->pw_gid), pw->pw_uid, pw->pw_gid};
}

// The order is the preference: {"dovecot", "nobody"} gives nobody just when there is no dovecot
// account.
std::optional<Account> accountNamed(std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (auto a = account(::getpwnam(n)))
            return a;
    return std::nullopt;
}


// Starts a server, trying again on another port when the log shows a port clash. On
// failure the server is stopped, its directory removed and the reason thrown; what start
// throws counts as a failed start.
void startWithRetries(const char* what, const std::string& directory, const std::string& logPath,
                      const std::function<bool(std::string*)>& start, const std::function<std::string()>& log,
                      const std::function<void()>& stop)
{
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        bool started = false;
        try {
            started = start(&failure);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (started)
            return;
        // Taken before the log can be removed, because its text decides whether another port could
        // help.
        std::string text = log();
        // A start that timed out leaves its process running, so it is ended before the next
        // attempt or the final throw.
        stop();
        if (!isPortConflict(text))
            break;
        failure += "\n" + text;
        // Servers append to the log, so an old clash message left in it would make a later,
        // different failure look like a clash.
        fs::remove(logPath);
    }
    // After a break the log is still there and now includes what the server wrote while stopping.
    // After five clashes it has been removed, but failure already holds its text. Either way it is
    // read before the directory goes.
    std::string text = log();
    std::error_code ec;
    // A failed removal is ignored, so that the exception tells why the start failed.
    fs::remove_all(directory, ec);
    throw std::runtime_error(std::string(what) + " did not start: " + failure + "\n" + text);
}

} // namespace

// A completed TCP connect is enough and nothing is sent, so this also works for ports that expect
// TLS.
bool acceptsConnections(unsigned short port)
{
    int fd = connectToLoopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

unsigned short freeLocalPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // The kernel picks the port during bind, and getsockname then writes it into addr. The socket
    // is closed before returning, so another process can take the port in the meantime; the
    // retries exist for that case.
    sockaddr_in addr = loopbackAddress(0);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind a local port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// ---- Dovecot ----------------------------------------------------------------------------

DovecotServer::DovecotServer()
    : DovecotServer(Options{})
{
}

DovecotServer::DovecotServer(const Options& options)
    : options_(options)
    , dir_(makeServerDirectory("dovecot"))
    , config_(dir_ + "/dovecot.conf")
{
    // No destructor runs when this throws, but startWithRetries has then stopped the process and
    // removed dir_ itself.
    startWithRetries("Dovecot", dir_, dir_ + "/dovecot.log", [this](std::string* failure) { return start(failure); },
                     [this] { return log(); }, [this] { stop(); });
}

DovecotServer::~DovecotServer()
{
    // The process goes first, so it cannot write into the directory while that is being removed.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool DovecotServer::start(std::string* failure)
{
    // As root the services run as Dovecot's own users (it will not run its login
    // processes as root nor serve mail to UID 0); otherwise everything runs as us.
    std::optional<Account> internal, login;
    if (::geteuid() == 0) {
        internal = accountNamed({"dovecot", "nobody"});
        login = accountNamed({"dovenull", "nobody"});
    } else {
        internal = account(::getpwuid(::geteuid()));
        login = internal;
    }
    if (!internal || !login) {
        *failure = "no user account to run the services as";
        return false;
    }

    // The position gives the meaning: 0 is POP3, 1 is IMAP, and with TLS 2 is POP3S and 3 is
    // IMAPS. Without TLS the last two are 0 and are not waited for.
    std::vector<unsigned short> ports = distinctFreePorts(options_.tls ? 4 : 2);
    pop3Port_ = ports[0];
    imapPort_ = ports[1];
    pop3sPort_ = options_.tls ? ports[2] : 0;
    imapsPort_ = options_.tls ? ports[3] : 0;

    // As root, Dovecot reads the "<file" settings as root while it starts, so the
    // certificate directory may stay closed to its service users.
    std::string ssl = "ssl = no";
    // The four TLS lines fill the single @SSL_SETTINGS@ placeholder, so the template needs no
    // cases of its own.
    if (options_.tls) {
        const CertificatePaths& certificate = testCertificate(options_.certificate);
        ssl = "ssl = yes\nssl_cert = <" + certificate.cert + "\nssl_key = <" + certificate.key
              + "\nssl_min_protocol = TLSv1.2";
    }

    const std::string mailDir = dir_ + "/mail";
    // An existing directory is no error here, which a retry needs because it runs start again in
    // the same dir_.
    fs::create_directories(mailDir);
    fs::create_directories(dir_ + "/state");
    // As another user the directory already belongs to the account the services run as, so just
    // root hands it over.
    if (::geteuid() == 0 && ::chown(mailDir.c_str(), internal->uid, internal->gid) != 0) {
        *failure = "cannot hand the mail directory to " + internal->name;
        return false;
    }

    // The closing @ keeps one name from matching inside another: @PORT_POP3@ is not found in
    // @PORT_POP3S@.
    const std::pair<const char*, std::string> fields[] = {
        {"@DIR@", dir_},
        {"@PORT_POP3@", std::to_string(pop3Port_)},
        {"@PORT_IMAP@", std::to_string(imapPort_)},
        {"@PORT_POP3S@", std::to_string(pop3sPort_)},
        {"@PORT_IMAPS@", std::to_string(imapsPort_)},
        {"@SSL_SETTINGS@", ssl},
        {"@INTERNAL_USER@", internal->name},
        {"@INTERNAL_GROUP@", internal->group},
        {"@LOGIN_USER@", login->name},
        {"@MAIL_UID@", std::to_string(internal->uid)},
        {"@MAIL_GID@", std::to_string(internal->gid)},
    };
    auto fill = [&](std::string text) {
        for (const auto& [name, value] : fields)
            PDString::replaceInstancesOfString(text, name, value);
        return text;
    };
    const std::string conf = readFile(templatePath("dovecot.conf.in"));
    const std::string users = readFile(templatePath("users.in"));
    if (conf.empty() || users.empty()) {
        *failure = "missing templates in " PELLWIN_TEST_SERVERS;
        return false;
    }
    // Both files are filled again on each attempt, because the ports are drawn anew.
    spill(config_, fill(conf), 0644);
    spill(dir_ + "/users", fill(users), 0644);

    const std::string dovecot = firstExisting({"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"}, "dovecot");
    // -F keeps Dovecot in the foreground, so the spawned pid stays the server's own and can be
    // signalled and reaped.
    pid_ = spawnServer({dovecot, "-F", "-c", config_}, dir_ + "/dovecot.log");
    // Dovecot logs this only once every listener is bound.
    return awaitPorts(pid_, ports,
                      [this] { return log().find("starting up for") != std::string::npos; }, failure);
}

void DovecotServer::stop()
{
    endServer(pid_);
    // A reaped pid may be given to an unrelated process, so it must not be signalled again.
    pid_ = -1;
}

std::string DovecotServer::log() const
{
    return readFile(dir_ + "/dovecot.log");
}

// The folder and message methods below go through here. "-c" with config_ points the command at
// this server and not at an installed one, input becomes its stdin, and the result has stdout and
// stderr mixed. A status other than 0 is thrown with the arguments and the output.
std::string DovecotServer::doveadm(const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> command = {firstExisting({"/usr/bin/doveadm", "/usr/local/bin/doveadm"}, "doveadm"),
                                        "-c", config_};
    command.insert(command.end(), args.begin(), args.end());
    int status = -1;
    std::string output = runCommand(command, input, &status);
    if (status != 0) {
        std::string line;
        for (const auto& a : args)
            line += " " + a;
        throw std::runtime_error("doveadm" + line + " failed (" + std::to_string(status) + "): " + output);
    }
    return output;
}

void DovecotServer::deliver(const std::string& user, const std::string& rfc822Message, const std::string& folder)
{
    // doveadm save reads the message from stdin, so it travels as input and not as an argument.
    doveadm({"save", "-u", user, "-m", folder}, rfc822Message);
}

size_t DovecotServer::messageCount(const std::string& user, const std::string& folder)
{
    const std::string out = doveadm({"mailbox", "status", "-u", user, "messages", folder});
    const size_t at = out.find("messages=");
    if (at == std::string::npos)
        throw std::runtime_error("unexpected doveadm mailbox status output: " + out);
    // Skips the 9 characters of "messages="; for "INBOX messages=3" strtoul starts at the 3 and
    // stops at the first character that is no digit.
    return std::strtoul(out.c_str() + at + 9, nullptr, 10);
}

std::vector<std::string> DovecotServer::messages(const std::string& user, const std::string& folder)
{
    // "GUID UID" a line, in UID order.
    std::istringstream lines(doveadm({"search", "-u", user, "mailbox", folder, "all"}));
    std::vector<std::string> texts;
    std::string guid, uid;
    // Both words are needed for a round, so an empty result gives no messages. guid is read just
    // to get past the first column.
    while (lines >> guid >> uid) {
        std::string text = doveadm({"fetch", "-u", user, "text", "mailbox", folder, "uid", uid});
        const std::string prefix = "text:\n";
        // doveadm puts the field name on a line of its own before the message. It is cut off at
        // the very start alone, so the same words inside a message stay.
        if (text.compare(0, prefix.size(), prefix) == 0)
            text.erase(0, prefix.size());
        texts.push_back(std::move(text));
    }
    return texts;
}

void DovecotServer::createFolder(const std::string& user, const std::string& folder)
{
    doveadm({"mailbox", "create", "-u", user, folder});
}

void DovecotServer::deleteFolder(const std::string& user, const std::string& folder)
{
    doveadm({"mailbox", "delete", "-u", user, folder});
}

std::vector<std::string> DovecotServer::folders(const std::string& user)
{
    std::istringstream lines(doveadm({"mailbox", "list", "-u", user}));
    std::vector<std::string> names;
    // Takes whole lines, because a folder name may contain spaces.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            names.push_back(line);
    return names;
}

// ---- SMTP -------------------------------------------------------------------------------

SmtpServer::SmtpServer(DovecotServer* deliverTo)
    : SmtpServer([deliverTo] {
        // Built inside the delegating call, as no statement can run before it. Options other than
        // deliverTo keep their defaults.
        Options options;
        options.deliverTo = deliverTo;
        return options;
    }())
{
}

SmtpServer::SmtpServer(const Options& options)
    : options_(options)
    , dir_(makeServerDirectory("smtp"))
{
    // receivedMessages lists this directory even when no mail has come, and directory_iterator
    // throws if it is missing.
    fs::create_directories(dir_ + "/store");
    startWithRetries("SMTP server", dir_, dir_ + "/smtp.log", [this](std::string* failure) { return start(failure); },
                     [this] { return log(); }, [this] { stop(); });
}

SmtpServer::~SmtpServer()
{
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool SmtpServer::start(std::string* failure)
{
    port_ = freeLocalPort();
    const std::string ready = dir_ + "/ready";
    // A file left by an earlier attempt would make awaitPorts take the new process for ready too
    // soon.
    fs::remove(ready);
    // Debian's aiosmtpd lives beside the system interpreter, not beside another python3
    // that may come first on PATH.
    const std::string python = firstExisting({"/usr/bin/python3"}, "python3");
    // -B stops Python from writing .pyc files.
    std::vector<std::string> args = {python, "-B", templatePath("pellwin_smtp_server.py"),
                                     "--port", std::to_string(port_), "--store", dir_ + "/store",
                                     "--ready", ready};
    switch (options_.security) {
    case Security::Plain:
        break;
    case Security::StartTlsOffered:
        args.push_back("--starttls");
        break;
    case Security::StartTlsRequired:
        args.push_back("--starttls-required");
        break;
    case Security::TlsOnConnect:
        args.push_back("--tls-on-connect");
        break;
    }
    // A certificate is needed in each mode but Plain, even where STARTTLS is merely offered.
    if (options_.security != Security::Plain) {
        const CertificatePaths& certificate = testCertificate(options_.certificate);
        args.insert(args.end(), {"--cert", certificate.cert, "--key", certificate.key});
    }
    // authRequired and authBeforeTls have no effect unless auth is on.
    if (options_.auth) {
        args.insert(args.end(), {"--login", kAuthLogin, "--password", kAuthPassword});
        if (options_.authRequired)
            args.push_back("--auth-required");
        if (options_.authBeforeTls)
            args.push_back("--auth-before-tls");
    }
    if (options_.deliverTo)
        args.insert(args.end(), {"--dovecot", options_.deliverTo->configPath()});
    pid_ = spawnServer(args, dir_ + "/smtp.log");
    // The script writes the file once it holds the port, so a port that another server
    // took first never counts, and TLS from the first byte needs no probe.
    return awaitPorts(pid_, {port_}, [&] { return fs::exists(ready); }, failure);
}

void SmtpServer::stop()
{
    endServer(pid_);
    pid_ = -1;
}

std::string SmtpServer::log() const
{
    return readFile(dir_ + "/smtp.log");
}

std::vector<SmtpServer::Received> SmtpServer::receivedMessages() const
{
    std::vector<std::string> bases;
    for (const auto& entry : fs::directory_iterator(dir_ + "/store")) {
        const std::string name = entry.path().filename().string();
        // A message counts once its .done file exists: "a1.done" gives the base "a1", whose other
        // files are read below. The length test leaves out a file named just ".done".
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".done") == 0)
            bases.push_back(dir_ + "/store/" + name.substr(0, name.size() - 5));
    }
    // A directory listing has no fixed order, so the result follows the base names sorted as text.
    std::sort(bases.begin(), bases.end());
    std::vector<Received> received;
    for (const auto& base : bases) {
        Received r;
        r.mailFrom = readFile(base + ".from");
        std::istringstream rcpts(readFile(base + ".rcpt"));
        for (std::string line; std::getline(rcpts, line);)
            r.rcptTo.push_back(line);
        r.data = readFile(base + ".data");
        // The comparison is exact, so "yes" with a newline after it would count as no TLS.
        r.tls = readFile(base + ".tls") == "yes";
        r.authLogin = readFile(base + ".auth");
        received.push_back(std::move(r));
    }
    return received;
}

} // namespace testsupport
