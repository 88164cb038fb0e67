// The mailbox writes that bench/crash-test.py kills at random moments, through the same
// repository the program uses for its mailboxes (table of contents included):
//   crash_driver open MBOX               opens the mailbox (repairing what it must) and
//                                        prints its message count
//   crash_driver compact MBOX EVERY      deletes every EVERY-th message
//   crash_driver flags MBOX [ROUNDS]     turns the read flag of every message, one by one,
//                                        ROUNDS times (1 unless given)
//   crash_driver append MBOX SOURCE      appends the messages of the mbox file SOURCE one
//                                        at a time, printing "appended ID" after each
#include "storage/CachedBerkleyMessageRepository.h"
#include "model/Header.h"
#include "model/Message.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace {

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s open MBOX | compact MBOX EVERY | flags MBOX [ROUNDS] | append MBOX SOURCE\n", program);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return usage(argv[0]);
    const std::string command = argv[1];
    try {
        auto repository = CachedBerkleyMessageRepository::repositoryWithPath(argv[2]);
        const unsigned count = repository->numberOfMessages();
        if (command == "open") {
            std::printf("%u\n", count);
        } else if (command == "compact" && argc == 4) {
            const unsigned every = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
            if (every == 0)
                return usage(argv[0]);
            PDIndexList indices;
            for (unsigned i = every - 1; i < count; i += every)
                indices.push_back(i);
            if (!repository->deleteMessagesAtIndices(indices))
                return 1;
        } else if (command == "flags") {
            const unsigned long rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
            for (unsigned long round = 0; round < rounds; ++round)
                for (unsigned i = 0; i < count; ++i)
                    if (auto header = repository->headerAtIndex(i))
                        header->setRead(!header->isRead());
        } else if (command == "append" && argc == 4) {
            auto source = BerkleyMessageRepository::repositoryWithPath(argv[3]);
            const unsigned total = source->numberOfMessages();
            for (unsigned i = 0; i < total; ++i) {
                auto message = source->messageAtIndex(i);
                repository->appendMessages({message});
                std::printf("appended %s\n", message->header()->messageID().value_or("").c_str());
                std::fflush(stdout);
            }
        } else {
            return usage(argv[0]);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
