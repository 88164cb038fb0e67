#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr int kSliceMillis = 50;

// What poll gives for fd within the limit, in slices so that stopping is seen quickly;
// 0 when the limit passed or the server is stopping.
short waitFor(int fd, short events, int limitMillis, const std::atomic<bool>& stopping)
{
    for (int waited = 0; waited < limitMillis && !stopping; waited += kSliceMillis) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, kSliceMillis);
        if (n > 0)
            return p.revents;
        if (n < 0 && errno != EINTR)
            return POLLERR;
    }
    return 0;
}

} // namespace

ServerScript& ServerScript::send(const std::string& line)
{
    steps_.push_back({Step::Send, line + "\r\n"});
    return *this;
}

ServerScript& ServerScript::sendLong(size_t count, char fill)
{
    steps_.push_back({Step::Send, std::string(count, fill) + "\r\n"});
    return *this;
}

ServerScript& ServerScript::sendRaw(const std::string& bytes)
{
    steps_.push_back({Step::Send, bytes});
    return *this;
}

ServerScript& ServerScript::expect(const std::string& prefix)
{
    steps_.push_back({Step::Expect, prefix});
    return *this;
}

ServerScript& ServerScript::silence(int millis)
{
    steps_.push_back({Step::Silence, {}, millis});
    return *this;
}

ServerScript& ServerScript::close()
{
    steps_.push_back({Step::Close, {}});
    return *this;
}

ScriptedServer::ScriptedServer(ServerScript script)
    : ScriptedServer(std::vector<ServerScript>{std::move(script)})
{
}

ScriptedServer::ScriptedServer(std::vector<ServerScript> connections)
    : scripts_(std::move(connections))
{
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("ScriptedServer: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
        || ::listen(listenFd_, 8) != 0
        || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("ScriptedServer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    ::close(listenFd_);
}

void ScriptedServer::serve()
{
    for (size_t i = 0; i < scripts_.size() && !stopping_; ++i) {
        if (!(waitFor(listenFd_, POLLIN, kWaitLimitMillis, stopping_) & POLLIN)) {
            fail("no client connected for script " + std::to_string(i + 1));
            break;
        }
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            fail("accept failed");
            break;
        }
        bool ok = runScript(fd, scripts_[i]);
        ::close(fd);
        if (!ok)
            break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
}

bool ScriptedServer::runScript(int fd, const ServerScript& script)
{
    std::string buffer;
    for (const auto& step : script.steps()) {
        switch (step.kind) {
        case ServerScript::Step::Send: {
            size_t sent = 0;
            while (sent < step.text.size()) {
                if (!(waitFor(fd, POLLOUT, kWaitLimitMillis, stopping_) & POLLOUT)) {
                    fail("the client stopped reading");
                    return false;
                }
                ssize_t n = ::send(fd, step.text.data() + sent, step.text.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    fail("the client went away while the server was sending");
                    return false;
                }
                sent += static_cast<size_t>(n);
            }
            break;
        }
        case ServerScript::Step::Expect: {
            std::string line;
            if (!readLine(fd, buffer, &line)) {
                fail("expected a line beginning \"" + step.text + "\" but the client sent none");
                return false;
            }
            if (line.size() < step.text.size() || ::strncasecmp(line.c_str(), step.text.c_str(), step.text.size()) != 0) {
                fail("expected a line beginning \"" + step.text + "\", got \"" + line + "\"");
                return false;
            }
            break;
        }
        case ServerScript::Step::Silence:
            if (!pause(step.millis))
                return false;
            break;
        case ServerScript::Step::Close:
            return true;
        }
    }
    return true;
}

bool ScriptedServer::readLine(int fd, std::string& buffer, std::string* line)
{
    for (;;) {
        size_t end = buffer.find('\n');
        if (end != std::string::npos) {
            *line = buffer.substr(0, end);
            if (!line->empty() && line->back() == '\r')
                line->pop_back();
            buffer.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(*line);
            return true;
        }
        if (!(waitFor(fd, POLLIN, kWaitLimitMillis, stopping_) & (POLLIN | POLLHUP | POLLERR)))
            return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<size_t>(n));
    }
}

bool ScriptedServer::pause(int millis)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return !changed_.wait_for(lock, std::chrono::milliseconds(millis), [this] { return stopping_.load(); });
}

void ScriptedServer::fail(const std::string& what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty() && !stopping_)
        failure_ = what;
}

bool ScriptedServer::waitUntilDone(int limitMillis)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMillis), [this] { return done_; });
}

std::vector<std::string> ScriptedServer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string ScriptedServer::failure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

} // namespace testsupport
