// A D-Bus bus of a test's own (dbus-daemon with the session configuration), so that no
// test meets the user's running Pellwin or the machine's services; and a way to turn the
// event loop while waiting.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

class PrivateBus {
public:
    // environment names the variable that is pointed at the bus (the session or system
    // bus's), for this process and the programs it starts.
    explicit PrivateBus(const char* environment)
    {
        char pattern[] = "/tmp/pellwin-bus-XXXXXX";
        if (!::mkdtemp(pattern))
            return;
        dir_ = pattern;
        int address[2];
        if (::pipe(address) != 0)
            return;
        std::string listen = "--address=unix:path=" + dir_ + "/bus";
        std::string print = "--print-address=" + std::to_string(address[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The bus ends with the test, even one that crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(address[0]);
            ::execlp("dbus-daemon", "dbus-daemon", "--session", listen.c_str(), "--nofork", print.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(address[1]);
        std::string text;
        char buffer[256];
        ssize_t got;
        while (text.find('\n') == std::string::npos && (got = ::read(address[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(address[0]);
        address_ = text.substr(0, text.find('\n'));
        if (address_.empty())
            return;
        ::setenv(environment, address_.c_str(), 1);
    }
    ~PrivateBus()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool running() const { return pid_ > 0 && !address_.empty(); }
    const std::string& address() const { return address_; }

private:
    std::string dir_;
    std::string address_;
    pid_t pid_ = -1;
};

// Turns the event loop until done answers true or the time is up; answers done().
inline bool spinUntil(const std::function<bool()>& done, int milliseconds = 15000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace testsupport
