// The retrieval driver: moves every waiting message from each mail source, through the
// incoming filters, into the destination mailbox, and deletes them at the source when the
// source asks for it. A cycle runs on a worker thread of its own (see PDThread; a stop
// request ends it after the source it is at), never two at once; a request
// while a cycle runs is dropped. A cycle of another fetcher of the same user, in this
// process or another, is waited for (as long as a lock file is), and then the cycle fails. The cycle reports to the main thread only through
// notifications.
#pragma once

#include "storage/MessageRepository.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

inline constexpr const char* PDMailWillFetch = "PDMailWillFetch";
inline constexpr const char* PDMailFetched = "PDMailFetched";
inline constexpr const char* PDMailDidFetch = "PDMailDidFetch";
inline constexpr const char* PDMessageCount = "PDMessageCount";
// In "PDMailFetched": the From fields of the first messages kept (std::vector<std::string>).
inline constexpr const char* PDMessageSenders = "PDMessageSenders";
inline constexpr const char* PDProcessWillTerminate = "PDProcessWillTerminate";

class MailFetcher : public std::enable_shared_from_this<MailFetcher> {
public:
    // What the last finished cycle did, for callers that wait for "PDMailDidFetch".
    struct CycleResult {
        bool ran = false;
        bool failed = false;
        unsigned appended = 0;
        std::string error;
    };

    static std::shared_ptr<MailFetcher> defaultFetcher();

    MailFetcher();
    ~MailFetcher();

    void addMailSource(const MessageRepositoryPtr& source);
    void removeMailSource(const MessageRepositoryPtr& source);
    void removeAllMailSources();
    std::vector<MessageRepositoryPtr> mailSources() const;
    void setMailDestination(const MessageRepositoryPtr& destination);
    MessageRepositoryPtr mailDestination() const;

    // Starts a cycle unless one is running; returns at once. True when a cycle started.
    bool fetch();
    // A repeating fetch on the main run loop every interval seconds, replacing any other.
    void fetchWithTimeInterval(double seconds);
    void cancelRepeatingFetch();
    bool hasRepeatingFetch() const { return timer_.has_value(); }
    bool isFetching() const { return fetching_.load(); }

    // The messages the incoming filters keep, in order.
    std::vector<MessagePtr> filterMessages(const std::vector<MessagePtr>& messages,
                                           const MessageRepositoryPtr& source,
                                           const MessageRepositoryPtr& destination);

    // The batch without those of its first recovered messages that the destination already
    // holds (the same Message-ID and separator line among its last messages).
    static std::vector<MessagePtr> withoutStoredCopies(std::vector<MessagePtr> batch, unsigned recovered,
                                                       MessageRepository& destination);

    CycleResult lastCycleResult() const;
    // Cycles finished since the fetcher was made; lets a caller wait for the one it started.
    unsigned long cyclesCompleted() const { return cyclesCompleted_.load(); }

    std::string description() const { return "MailFetcher"; }

private:
    void fetchToDestination(MessageRepositoryPtr destination, std::stop_token stop);

    mutable std::mutex lock_;
    std::atomic<bool> fetching_{false};
    std::vector<MessageRepositoryPtr> mailSources_;
    MessageRepositoryPtr mailDestination_;
    std::optional<unsigned long> timer_;
    CycleResult lastResult_;
    std::atomic<unsigned long> cyclesCompleted_{0};
};
