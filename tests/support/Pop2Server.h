// A small POP2 server (RFC 937) on 127.0.0.1 for the POP2 suites: HELO, FOLD, READ, RETR,
// ACKS, ACKD, NACK and QUIT with "#n" and "=n" replies, on one folder of messages. It
// serves connections one after another on a thread of its own until destroyed.
// Acknowledged deletions take effect at QUIT, so a session that ends without QUIT
// deletes nothing.
//
// Faults on request: a wrong password is refused, a message can be cut off part-way
// (the connection closes), and a message's announced length can be off by some bytes.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Pop2Server {
public:
    struct Options {
        std::string user = "alice";
        std::string password = "alice-secret";
        // Message number (1-based) whose RETR stops after cutAfterBytes and closes.
        int cutMessage = 0;
        std::size_t cutAfterBytes = 0;
        // Message number whose READ announces its length plus lengthError.
        int misannouncedMessage = 0;
        long lengthError = 0;
    };

    // Messages in LF or CR LF form; sent with CR LF line ends.
    explicit Pop2Server(std::vector<std::string> messages);
    Pop2Server(std::vector<std::string> messages, Options options);
    ~Pop2Server();
    Pop2Server(const Pop2Server&) = delete;
    Pop2Server& operator=(const Pop2Server&) = delete;

    unsigned short port() const { return port_; }
    // What the accessors below report is read once the session in progress (if any) has
    // ended, so that a client that quit without waiting for the reply is counted whole.
    // Every command line received, without its line end, over all connections.
    std::vector<std::string> received() const;
    // The messages still in the folder.
    std::vector<std::string> messages() const;
    // How many sessions ended with QUIT.
    int quits() const;

private:
    void serve();
    void session(int fd);
    std::string wireLength(int number) const;
    // Waits (at most a few seconds) until no session is in progress.
    void waitForIdle() const;

    Options options_;
    std::vector<std::string> folder_;  // in wire form; empty once deleted
    int listenFd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> inSession_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> received_;
    int quits_ = 0;
};

} // namespace testsupport
