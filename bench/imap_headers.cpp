// Lists the headers of a server folder the way a remote mailbox opens: one IMAP4 session
// through Imap4Translator::retrieveHeadersFrom, timed. Built with -DPELLWIN_BENCH=ON;
// bench/imap-fetch.sh runs it. Run by hand:
//   build/bench/pellwin-imap-headers PORT USER PASSWORD-FILE [MAILBOX] [ROUNDS]
// The output is one "key: value" per line, for the script.
#include "protocols/HostObject.h"
#include "protocols/Imap4Translator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

// Progress is dropped; problems go to standard error.
class QuietObserver : public SessionObserver {
public:
    void setProgress(unsigned value) override { current_ = value; }
    unsigned progress() const override { return current_; }
    void setProgressMaximum(unsigned value) override { maximum_ = value; }
    unsigned progressMaximum() const override { return maximum_; }
    void synchronizeProgress() override {}
    void logError(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    void logCritical(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    int requestResponse(const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) override
    {
        return 1;
    }

private:
    unsigned current_ = 0;
    unsigned maximum_ = 1000;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT USER PASSWORD-FILE [MAILBOX] [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::string password;
    std::ifstream file(argv[3]);
    std::getline(file, password);
    auto host = std::make_shared<HostObject>();
    host->setHost("127.0.0.1");
    host->setProtocol("IMAP4");
    host->setUserPort(std::atoi(argv[1]));
    host->setUsername(argv[2]);
    host->setPassword(password);
    host->setSecurity(PDConnectionSecurity::None);
    int rounds = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;

    double best = 0;
    std::size_t count = 0;
    for (int round = 0; round < rounds; ++round) {
        Imap4Translator translator;
        translator.setObserver(std::make_shared<QuietObserver>());
        if (argc > 4)
            translator.setMailbox(argv[4]);
        auto start = std::chrono::steady_clock::now();
        auto headers = translator.retrieveHeadersFrom(host);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        count = headers.size();
        best = round == 0 ? seconds : std::min(best, seconds);
        std::printf("round %d: %.3f\n", round + 1, seconds);
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("headers: %zu\nseconds: %.3f\npeak_rss_kb: %ld\n", count, best, usage.ru_maxrss);
    return count == 0 ? 1 : 0;
}
