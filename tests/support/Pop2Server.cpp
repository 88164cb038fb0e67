/*
 * Plays the server's part of a POP2 dialogue from a background thread while the test drives a
 * client against it. The constructor converts the messages and opens the listening socket before
 * it starts the thread; serve() then accepts one client at a time and session() answers its
 * commands. The folder, the command log and the QUIT count are shared with the test's thread under
 * mutex_, and the accessors first wait for inSession_ to clear. Waits on sockets are cut into
 * short slices so that stopping_ is noticed soon.
 */
#include "support/Pop2Server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kSliceMillis = 50;
constexpr int kWaitLimitMillis = 10000;

// Ends each line with exactly one CR LF, whatever it had before: "a\nb" becomes "a\r\nb\r\n", 6
// bytes. A final newline adds no blank line, because the loop stops once at reaches the end.
// Announced lengths are counted on this form.
std::string wireForm(const std::string& message)
{
    std::string wire;
    for (std::size_t at = 0; at < message.size();) {
        std::size_t end = message.find('\n', at);
        std::string line = message.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.ends_with('\r'))
            line.pop_back();
        wire += line + "\r\n";
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return wire;
}

bool sendAll(int fd, const std::string& bytes)
{
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished
        // client into an error return instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

Pop2Server::Pop2Server(std::vector<std::string> messages) : Pop2Server(std::move(messages), Options{}) {}

Pop2Server::Pop2Server(std::vector<std::string> messages, Options options) : options_(std::move(options))
{
    for (const auto& message : messages)
        folder_.push_back(wireForm(message));
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("Pop2Server: cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the socket and the folder at once.
    thread_ = std::thread([this] { serve(); });
}

Pop2Server::~Pop2Server()
{
    // The thread sees the flag after at most about one poll slice. The listening socket is closed
    // only after the join, because serve() still polls it until then.
    stopping_ = true;
    thread_.join();
    ::close(listenFd_);
}

std::vector<std::string> Pop2Server::received() const
{
    // The wait has to come before the lock: session() needs mutex_ for every command and could not
    // finish while it was held here.
    waitForIdle();
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> Pop2Server::messages() const
{
    waitForIdle();
    std::lock_guard lock(mutex_);
    std::vector<std::string> left;
    for (const auto& message : folder_)
        if (!message.empty())
            left.push_back(message);
    return left;
}

int Pop2Server::quits() const
{
    waitForIdle();
    std::lock_guard lock(mutex_);
    return quits_;
}

void Pop2Server::waitForIdle() const
{
    // Gives up after 5000 ms in steps of 5, and the caller then reports the state as it stands.
    for (int waited = 0; inSession_ && waited < 5000; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Pop2Server::serve()
{
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, kSliceMillis) <= 0)
            continue;
        // Raised before accept, so the flag already covers the connection when its first command
        // is read.
        inSession_ = true;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd >= 0) {
            session(fd);
            ::close(fd);
        }
        inSession_ = false;
    }
}

// The "=n" reply for a 1-based message number; a number outside the folder gives "=0", which is
// also how a client learns that it has passed the last message.
std::string Pop2Server::wireLength(int number) const
{
    if (number < 1 || number > static_cast<int>(folder_.size()))
        return "=0";
    long length = static_cast<long>(folder_[static_cast<std::size_t>(number - 1)].size());
    // The default of 0 matches no message, as numbers start at 1 here. With a wire form of 100
    // bytes and a lengthError of -10 the reply is "=90", though RETR still sends all 100.
    if (number == options_.misannouncedMessage)
        length += options_.lengthError;
    return "=" + std::to_string(length);
}

void Pop2Server::session(int fd)
{
    std::string buffer;
    auto readLine = [&](std::string& line) {
        // Only idle slices count towards the limit, so a line may take 200 of them, and the count
        // starts afresh with each line.
        for (int waited = 0; waited < kWaitLimitMillis && !stopping_;) {
            if (auto end = buffer.find('\n'); end != std::string::npos) {
                line = buffer.substr(0, end);
                // What follows the line stays in buffer, so commands sent in one packet are still
                // answered one by one.
                buffer.erase(0, end + 1);
                if (line.ends_with('\r'))
                    line.pop_back();
                return true;
            }
            pollfd p{fd, POLLIN, 0};
            int n = ::poll(&p, 1, kSliceMillis);
            if (n == 0) {
                waited += kSliceMillis;
                continue;
            }
            char chunk[4096];
            ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        return false;
    };

    if (!sendAll(fd, "+ POP2 test server ready\r\n"))
        return;
    bool loggedIn = false;
    int current = 0;
    std::set<int> acknowledgedDeletions;
    std::string line;
    while (readLine(line)) {
        {
            // A block of its own, because std::mutex is not recursive and the same mutex is locked
            // again just below.
            std::lock_guard lock(mutex_);
            received_.push_back(line);
        }
        std::string verb = line.substr(0, line.find(' '));
        std::string argument = verb.size() < line.size() ? line.substr(verb.size() + 1) : std::string();
        std::string reply;
        std::lock_guard lock(mutex_);
        if (strcasecmp(verb.c_str(), "QUIT") == 0) {
            // The entries are emptied, not erased, so the other messages keep their numbers in
            // later sessions.
            for (int number : acknowledgedDeletions)
                folder_[static_cast<std::size_t>(number - 1)].clear();
            ++quits_;
            sendAll(fd, "+ bye\r\n");
            return;
        } else if (strcasecmp(verb.c_str(), "HELO") == 0) {
            // User and password must match exactly, case included, with a single space between
            // them; anything else ends the session.
            if (argument != options_.user + " " + options_.password) {
                sendAll(fd, "- wrong user name or password\r\n");
                return;
            }
            loggedIn = true;
            reply = "#" + std::to_string(folder_.size());
        } else if (!loggedIn) {
            reply = "- say HELO first";
        } else if (strcasecmp(verb.c_str(), "FOLD") == 0) {
            reply = "#" + std::to_string(folder_.size());
        } else if (strcasecmp(verb.c_str(), "READ") == 0) {
            if (!argument.empty())
                current = std::atoi(argument.c_str());
            reply = wireLength(current);
        } else if (strcasecmp(verb.c_str(), "RETR") == 0) {
            if (current < 1 || current > static_cast<int>(folder_.size())) {
                reply = "- no such message";
            } else {
                const std::string& message = folder_[static_cast<std::size_t>(current - 1)];
                // RETR sends only the first cutAfterBytes bytes and returns, upon which serve()
                // closes the connection.
                if (current == options_.cutMessage) {
                    sendAll(fd, message.substr(0, options_.cutAfterBytes));
                    return;
                }
                if (!sendAll(fd, message))
                    return;
                // The message is the whole answer, with no status line or terminator, so the reply
                // at the end of the loop is skipped. The client has to count bytes by the length
                // announced earlier.
                continue;
            }
        } else if (strcasecmp(verb.c_str(), "ACKS") == 0 || strcasecmp(verb.c_str(), "ACKD") == 0) {
            // Both acknowledgements move to the next message and announce its length; ACKD also
            // notes the current one for deletion at QUIT. With two messages, ACKS on the second
            // moves current to 3 and answers "=0".
            if (strcasecmp(verb.c_str(), "ACKD") == 0 && current >= 1)
                acknowledgedDeletions.insert(current);
            reply = wireLength(++current);
        } else if (strcasecmp(verb.c_str(), "NACK") == 0) {
            // current does not move, so the client can ask for the same message again.
            reply = wireLength(current);
        } else {
            reply = "- unknown command";
        }
        if (!sendAll(fd, reply + "\r\n"))
            return;
    }
}

} // namespace testsupport
