// Scans an mbox mailbox, or compacts it, for bench/mbox-scan.sh:
//   scan_mailbox scan MBOX              prints the message count and the seconds the
//                                       scan took (the process's exit is not counted)
//   scan_mailbox compact MBOX EVERY     deletes every EVERY-th message, prints the counts
//                                       and the seconds the deletion alone took
#include "storage/BerkleyMessageRepository.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s scan MBOX | compact MBOX EVERY\n", argv[0]);
        return 2;
    }
    std::string command = argv[1];
    try {
        auto scanStart = std::chrono::steady_clock::now();
        auto repository = BerkleyMessageRepository::repositoryWithPath(argv[2]);
        std::chrono::duration<double> scanned = std::chrono::steady_clock::now() - scanStart;
        repository->setNotifiesObservers(false);
        unsigned count = repository->numberOfMessages();
        if (command == "scan") {
            std::printf("%u %.3f\n", count, scanned.count());
            return 0;
        }
        if (command != "compact" || argc < 4)
            return 2;
        unsigned every = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
        if (every == 0)
            return 2;
        PDIndexList indices;
        for (unsigned i = every - 1; i < count; i += every)
            indices.push_back(i);
        auto start = std::chrono::steady_clock::now();
        bool deleted = repository->deleteMessagesAtIndices(indices);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!deleted) {
            std::fprintf(stderr, "deletion failed: %s\n", repository->error().c_str());
            return 1;
        }
        std::printf("%u %u %.3f\n", count, repository->numberOfMessages(), took.count());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
