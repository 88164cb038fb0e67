// A D-Bus bus of a test's own (dbus-daemon with the session configuration), so that no
// test meets the user's running Pellwin or the machine's services; and a way to turn the
// event loop while waiting.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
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
        std::string command =
            "dbus-daemon --session --address=unix:path=" + dir_ + "/bus --fork --print-address=1 --print-pid=1";
        FILE* out = ::popen(command.c_str(), "r");
        if (!out)
            return;
        char line[512];
        if (std::fgets(line, sizeof line, out))
            address_ = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, out))
            pid_ = std::atoi(line);
        ::pclose(out);
        ::setenv(environment, address_.c_str(), 1);
    }
    ~PrivateBus()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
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
