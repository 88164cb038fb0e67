#include "app/MailFetcher.h"

#include "app/FilterController.h"
#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDSystem.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <malloc.h>
#include <map>
#include <sys/file.h>
#include <thread>

namespace {

constexpr const char* ClassName = "MailFetcher";
// Shortest period of the repeating fetch; a shorter request (TimeScale tricks) is raised
// to it rather than spinning the run loop.
constexpr double MinimumInterval = 0.1;
// The senders "PDMailFetched" names, for a notice of new mail.
constexpr std::size_t kSendersKept = 5;

std::shared_ptr<MailFetcher>& sharedFetcher()
{
    static std::shared_ptr<MailFetcher> fetcher;
    return fetcher;
}

// One fetch cycle at a time for the user, across processes (the window's timed fetch and
// one from cron): an flock on a file beside the hosts file, which the system drops
// with the process however it ends.
class UserFetchLock {
public:
    // Waits as long as a lock file would (LockFileTimeout x LockFileRetries).
    bool acquire()
    {
        const std::string path = PDSystem::applicationSupportDirectory() + "/FetchLock";
        fd_ = PDFileDescriptor::Descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd_)
            PDFileDescriptor::raiseError("Unable to open", path, errno);
        auto lockTiming = PDLockFile::lockWithPath(std::string());
        const unsigned attempts = std::max(1u, lockTiming->retryAttempts());
        for (unsigned attempt = 0;; ++attempt) {
            if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
                return true;
            if (errno != EWOULDBLOCK && errno != EINTR)
                PDFileDescriptor::raiseError("Unable to lock", path, errno);
            if (attempt + 1 >= attempts)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(std::max(1000u, lockTiming->timeout())));
        }
    }

private:
    PDFileDescriptor::Descriptor fd_;
};

std::string exceptionText(const std::exception& e)
{
    if (auto* pd = dynamic_cast<const PDException*>(&e))
        return PDFormat("<%@>: %@", pd->name(), pd->reason());
    return e.what();
}

} // namespace

std::shared_ptr<MailFetcher> MailFetcher::defaultFetcher()
{
    static std::mutex creation;
    static PDObserverToken terminationObserver;
    std::lock_guard guard(creation);
    auto& fetcher = sharedFetcher();
    if (!fetcher) {
        fetcher = std::make_shared<MailFetcher>();
        if (!terminationObserver) {
            terminationObserver = PDNotificationCenter::defaultCenter().addObserver(
                PDProcessWillTerminate, nullptr, [](const PDNotification&) {
                    auto& shared = sharedFetcher();
                    if (shared)
                        shared->cancelRepeatingFetch();
                    shared.reset();
                });
        }
    }
    return fetcher;
}

MailFetcher::MailFetcher() = default;

MailFetcher::~MailFetcher()
{
    cancelRepeatingFetch();
}

void MailFetcher::addMailSource(const MessageRepositoryPtr& source)
{
    std::lock_guard guard(lock_);
    mailSources_.push_back(source);
}

void MailFetcher::removeMailSource(const MessageRepositoryPtr& source)
{
    std::lock_guard guard(lock_);
    std::erase(mailSources_, source);
}

void MailFetcher::removeAllMailSources()
{
    std::lock_guard guard(lock_);
    mailSources_.clear();
}

std::vector<MessageRepositoryPtr> MailFetcher::mailSources() const
{
    std::lock_guard guard(lock_);
    return mailSources_;
}

void MailFetcher::setMailDestination(const MessageRepositoryPtr& destination)
{
    std::lock_guard guard(lock_);
    mailDestination_ = destination;
}

MessageRepositoryPtr MailFetcher::mailDestination() const
{
    std::lock_guard guard(lock_);
    return mailDestination_;
}

bool MailFetcher::fetch()
{
    bool idle = false;
    if (!fetching_.compare_exchange_strong(idle, true))
        return false;
    try {
        auto self = shared_from_this();
        auto destination = mailDestination();
        PDThread::startWorker("_fetchToDestination:", ClassName, [self, destination](std::stop_token stop) {
            self->fetchToDestination(destination, stop);
        });
    } catch (...) {
        fetching_.store(false);
        throw;
    }
    return true;
}

void MailFetcher::fetchWithTimeInterval(double seconds)
{
    cancelRepeatingFetch();
    std::weak_ptr<MailFetcher> weak = weak_from_this();
    timer_ = PDRunLoop::mainRunLoop().scheduleTimer(std::max(seconds, MinimumInterval), true, [weak] {
        if (auto fetcher = weak.lock())
            fetcher->fetch();
    });
}

void MailFetcher::cancelRepeatingFetch()
{
    if (timer_) {
        PDRunLoop::mainRunLoop().invalidateTimer(*timer_);
        timer_.reset();
    }
}

namespace {

// A message's identity for finding a copy stored by a fetch that ended early: its
// Message-ID with the separator line (sender and date); none without a Message-ID.
std::optional<std::string> storedIdentity(const Header& header)
{
    auto id = header.messageID();
    if (!id || id->empty())
        return std::nullopt;
    return *id + '\n' + header.mailFrom().value_or("");
}

} // namespace

// The first recovered messages of a batch came from a holding file a fetch left when it
// ended; what it stored of them is at the end of the destination (other programs may have
// added mail after it), and is not stored twice.
std::vector<MessagePtr> MailFetcher::withoutStoredCopies(std::vector<MessagePtr> batch, unsigned recovered,
                                                        MessageRepository& destination)
{
    auto* mailbox = dynamic_cast<BerkleyMessageRepository*>(&destination);
    if (!mailbox)
        return batch;
    const unsigned count = destination.numberOfMessages();
    const unsigned look = std::min(count, recovered + 256);
    // The headers first: a mailbox that let its tables go reads them again for this.
    std::vector<std::pair<unsigned, std::string>> identities;
    for (unsigned i = count - look; i < count; ++i)
        if (auto header = destination.headerAtIndex(i))
            if (auto identity = storedIdentity(*header))
                identities.emplace_back(i, std::move(*identity));
    const auto& offsets = mailbox->messageOffsets();
    if (offsets.size() < static_cast<std::size_t>(count) + 1)
        return batch;
    // Identity -> the stored copy's length in the file.
    std::map<std::string, uint64_t> stored;
    for (auto& [i, identity] : identities)
        stored[std::move(identity)] = offsets[i + 1] - offsets[i];
    if (stored.empty())
        return batch;
    std::vector<MessagePtr> kept;
    kept.reserve(batch.size());
    unsigned skipped = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto identity = i < recovered && batch[i]->header() ? storedIdentity(*batch[i]->header()) : std::nullopt;
        auto copy = identity ? stored.find(*identity) : stored.end();
        // A copy the kill cut short is no copy. (The holding file may end a message with one
        // line feed more than the mailbox does.)
        const uint64_t length = batch[i]->header()->size();
        if (copy != stored.end() && copy->second + 1 >= length) {
            ++skipped;
            continue;
        }
        kept.push_back(std::move(batch[i]));
    }
    if (skipped > 0)
        PD_LOG_WARNING(ClassName, PDFormat("%u messages an earlier fetch had stored were not stored again", skipped));
    return kept;
}

std::vector<MessagePtr> MailFetcher::filterMessages(const std::vector<MessagePtr>& messages,
                                                    const MessageRepositoryPtr& source,
                                                    const MessageRepositoryPtr& destination)
{
    std::vector<MessagePtr> kept;
    kept.reserve(messages.size());
    for (const auto& message : messages) {
        if (auto filtered = FilterController::filterIncomingMessage(message, source, destination))
            kept.push_back(std::move(filtered));
    }
    return kept;
}

MailFetcher::CycleResult MailFetcher::lastCycleResult() const
{
    std::lock_guard guard(lock_);
    return lastResult_;
}

void MailFetcher::fetchToDestination(MessageRepositoryPtr destination, std::stop_token stop)
{
    auto sources = mailSources();
    CycleResult result;
    std::vector<std::string> senders;
    if (destination) {
        result.ran = true;
        auto& center = PDNotificationCenter::defaultCenter();
        center.postNotificationName(PDMailWillFetch, this, {}, true);
        MessageRepositoryPtr current;
        auto fail = [&](const std::string& error) {
            result.failed = true;
            // After what earlier sources reported, not instead of it.
            result.error += (result.error.empty() ? "" : "; ") + error;
            PD_LOG_ERROR(ClassName, PDFormat("%@ %@: failed to fetch from mail source %@: %@", ClassName,
                                             "_fetchToDestination:",
                                             current ? current->description() : std::string("(null)"), error));
        };
        UserFetchLock userLock;
        try {
            if (!destination->isBerkleyMailbox())
                PDException::raise(NSInternalInconsistencyException,
                                   PDFormat("Writing not supported on repository %@", destination->description()));
            if (!userLock.acquire())
                PDException::raise(NSInternalInconsistencyException,
                                   "Another fetch of this user's mail is running; nothing was fetched");
            for (const auto& source : sources) {
                current = source;
                source->beginTransaction();
                try {
                    // Each batch is in the destination, synced, before the next is read;
                    // the source deletes nothing until every batch is.
                    std::optional<PDIndexList> indices;
                    source->retrieveMessagesInBatches([&](std::vector<MessagePtr> batch) {
                        if (unsigned recovered = source->recoveredMessageCount(); recovered > 0)
                            batch = withoutStoredCopies(std::move(batch), recovered, *destination);
                        batch = filterMessages(batch, source, destination);
                        for (const auto& message : batch) {
                            if (senders.size() >= kSendersKept)
                                break;
                            if (auto from = message->header() ? message->header()->from() : std::nullopt)
                                senders.push_back(*from);
                        }
                        destination->appendFetchedMessages(batch);
                        result.appended += static_cast<unsigned>(batch.size());
                        batch.clear();
                        // The batch's memory goes back to the system, not only to the
                        // thread's heap, where what stays between batches would pin it.
                        ::malloc_trim(0);
                    }, &indices);
                    // A source that could not be read fails the cycle's result; the other
                    // sources are still fetched.
                    if (auto problem = source->retrievalError(); !problem.empty()) {
                        result.failed = true;
                        result.error += (result.error.empty() ? "" : "; ") + problem;
                    }
                    source->retrievedMessagesStored();
                    if (source->shouldDeleteAfterRetrieve() && indices) {
                        unsigned failure = 0;
                        if (!source->deleteMessagesAtIndices(*indices, &failure))
                            PD_LOG_ERROR(ClassName, PDFormat("Unable to delete message at index %@ from repository %@",
                                                             failure, source->description()));
                    }
                } catch (...) {
                    source->endTransaction();
                    throw;
                }
                source->endTransaction();
                // Quitting: the sources after this one wait for the next run.
                if (stop.stop_requested())
                    break;
            }
            current.reset();
            if (result.appended != 0)
                center.postNotificationName(PDMailFetched, this,
                                            {{PDMessageCount, result.appended}, {PDMessageSenders, senders}}, true);
        } catch (const std::exception& e) {
            fail(exceptionText(e));
        } catch (...) {
            fail("unknown exception");
        }
    }
    {
        std::lock_guard guard(lock_);
        lastResult_ = result;
    }
    ++cyclesCompleted_;
    if (destination)
        PDNotificationCenter::defaultCenter().postNotificationName(PDMailDidFetch, this, {}, true);
    fetching_.store(false);
    // Whoever waits on the main loop for the cycle to end looks again.
    PDRunLoop::mainRunLoop().wakeUp();
}
