/*
 * Fetches mail from a spool by first moving it, under the spool's lock, into a holding file and
 * then reading messages from that file. Both retrieval methods go through takeSpool, which resets
 * the state of the previous take and notes how many bytes an earlier, unfinished fetch had left
 * behind. One method returns all messages at once, the other hands them to a consumer in batches.
 * Deletion comes last: it disposes of the whole holding file, so it must follow only once the
 * messages are stored elsewhere. The public methods that touch the take's state hold lock_
 * throughout.
 */
#include "storage/BerkleySpoolMessageRepository.h"

#include "foundation/PDFormat.h"
#include "foundation/PDGauge.h"
#include "foundation/PDLog.h"
#include "foundation/PDFileDescriptor.h"
#include "model/Body.h"
#include "storage/MailboxScanner.h"
#include "storage/SpoolLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const ClassName = "BerkleySpoolMessageRepository";

// The gauge reaches its end however taking the spool ends.
struct GaugeRun {
    GaugeRun() { PDGauge::sharedGauge().setCurrentValue(0); }
    ~GaugeRun() { PDGauge::sharedGauge().setCurrentValue(1000); }
};

// Whether the file starts with text that no message covers (it does not begin with a
// separator line): removing it would lose that text.
bool startsWithStrayText(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char start[5];
    ssize_t n = ::read(fd, start, sizeof start);
    ::close(fd);
    // An empty file has nothing to lose and gives false, while one of 1 to 4 bytes is too short
    // for a separator and counts as stray text.
    return n > 0 && (n < 5 || std::memcmp(start, "From ", 5) != 0);
}

// Moves path to the first free "path-N" without replacing anything; "" when that fails.
std::string keepAside(const std::string& path)
{
    for (unsigned counter = 1; counter < 10000; ++counter) {
        std::string candidate = path + "-" + std::to_string(counter);
        // link fails with EEXIST where rename would replace the target, so a file kept earlier
        // survives: with "path-1" present, the loop goes on to "path-2". Any other error would
        // recur for each name and ends the search.
        if (::link(path.c_str(), candidate.c_str()) == 0) {
            ::unlink(path.c_str());
            return candidate;
        }
        if (errno != EEXIST)
            break;
    }
    return std::string();
}

} // namespace

std::shared_ptr<BerkleySpoolMessageRepository>
BerkleySpoolMessageRepository::repositoryWithPath(const std::string& path)
{
    auto repository = std::make_shared<BerkleySpoolMessageRepository>(path);
    repository->open();
    return repository;
}

std::shared_ptr<BerkleySpoolMessageRepository>
BerkleySpoolMessageRepository::repositoryWithPath(const std::string& path,
                                                  unsigned lockTimeoutMicroseconds,
                                                  unsigned lockRetryAttempts)
{
    auto repository = repositoryWithPath(path);
    // Set after open() has run, so the timing governs later takes of the spool and not the opening
    // scan.
    repository->lockTiming_ = std::make_pair(lockTimeoutMicroseconds, lockRetryAttempts);
    return repository;
}

BerkleySpoolMessageRepository::BerkleySpoolMessageRepository(std::string path)
    : BerkleyMessageRepository(std::move(path))
{
}

std::string BerkleySpoolMessageRepository::holdingPath()
{
    std::lock_guard guard(lock_);
    return heldPath_.empty() ? Spool::holdingPathForSpool(path_) : heldPath_;
}

// The caller holds lock_. False means there is nothing to read; takeError_ then tells a failure
// (text set) from a spool that is merely missing (empty).
bool BerkleySpoolMessageRepository::takeSpool()
{
    held_.reset();
    takeError_.clear();
    recovered_ = 0;

    // The lock object lives only as long as this method, so the scan of the holding file runs
    // after it is gone.
    SpoolLock lock = lockTiming_ ? SpoolLock(path_, lockTiming_->first, lockTiming_->second)
                                 : SpoolLock(path_);
    heldPath_ = Spool::holdingPathForSpool(path_);
    // What a fetch that ended early left comes first in the holding file.
    struct stat left {};
    // Measured before the take, because afterwards old and new bytes can no longer be told apart.
    // lstat does not follow a symbolic link, so a link counts as 0 bytes.
    earlierBytes_ = ::lstat(heldPath_.c_str(), &left) == 0 && S_ISREG(left.st_mode)
                        ? static_cast<uint64_t>(left.st_size)
                        : 0;
    const Spool::TakeResult taken = Spool::takeSpool(lock, heldPath_);
    switch (taken.status) {
    case Spool::TakeStatus::Taken:
        break;
    case Spool::TakeStatus::Missing:
        return false;
    case Spool::TakeStatus::Busy:
        error_ = taken.error;
        takeError_ = error_;
        PD_LOG_WARNING(ClassName, taken.error);
        return false;
    case Spool::TakeStatus::Failed:
        error_ = PDFormat("Unable to take the spool %@: %@", path_, taken.error);
        takeError_ = error_;
        PD_LOG_ERROR(ClassName, error_);
        return false;
    }
    error_.clear();
    // Halfway along the 0 to 1000 range that GaugeRun sets at its start and end.
    PDGauge::sharedGauge().setCurrentValue(500);
    return true;
}

std::vector<MessagePtr>
BerkleySpoolMessageRepository::messagesWithRetrievedIndices(std::optional<PDIndexList>* indices)
{
    std::lock_guard guard(lock_);
    GaugeRun gauge;
    if (indices)
        indices->reset();
    if (!takeSpool())
        return {};
    held_ = BerkleyMessageRepository::repositoryWithPath(heldPath_);
    auto messages = held_->messagesWithRetrievedIndices(indices);
    const auto& offsets = held_->messageOffsets();
    // A message starting below earlierBytes_ was left by the earlier fetch: with 300 such bytes
    // and messages at 0, 200 and 300, the count is 2. The offsets hold one entry more than the
    // messages, the end mark, which must not be counted.
    while (recovered_ < messages.size() && recovered_ + 1 < offsets.size() && offsets[recovered_] < earlierBytes_)
        ++recovered_;
    return messages;
}

unsigned BerkleySpoolMessageRepository::recoveredMessageCount()
{
    std::lock_guard guard(lock_);
    return recovered_;
}

void BerkleySpoolMessageRepository::retrieveMessagesInBatches(const MessageBatchConsumer& consume,
                                                              std::optional<PDIndexList>* indices)
{
    std::lock_guard guard(lock_);
    GaugeRun gauge;
    if (indices)
        indices->reset();
    if (!takeSpool())
        return;
    // An empty spool leaves no holding file.
    PDFileDescriptor::Descriptor fd(::open(heldPath_.c_str(), O_RDONLY | O_CLOEXEC));
    // Without a file the size stays 0, the loop is skipped and indices becomes an empty list,
    // unlike the unset one left when the take fails.
    if (!fd && errno != ENOENT)
        PDFileDescriptor::raiseError("Unable to open", heldPath_, errno);
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) != 0)
        PDFileDescriptor::raiseError("Unable to examine", heldPath_, errno);
    const uint64_t size = fd ? static_cast<uint64_t>(st.st_size) : 0;
    // The holding file stays until the fetcher has stored every batch: the bodies are
    // read from it, and a fetch that fails midway finds all of it again next time.
    unsigned count = 0;
    for (uint64_t at = 0; at < size;) {
        auto slice = MailboxScanner::scanRange(fd.get(), heldPath_, at, at + batchBytes_);
        // Batches already consumed stay with the consumer, and indices stays unset because it is
        // filled only after the last batch.
        if (slice.error)
            std::rethrow_exception(slice.error);
        std::vector<MessagePtr> batch;
        batch.reserve(slice.headers.size());
        for (size_t i = 0; i < slice.headers.size(); ++i) {
            // A body ends where the next message starts: message offsets 0, 400, 900 and body
            // offsets 120, 560 give lengths 280 and 340.
            auto body = LazyCachedBody::bodyWithPath(heldPath_, slice.bodyOffsets[i],
                                                     slice.messageOffsets[i + 1] - slice.bodyOffsets[i]);
            batch.push_back(Message::messageWithHeader(slice.headers[i], body));
        }
        slice.headers.clear();
        // The batch's first messages may be what a fetch that ended early left.
        recovered_ = 0;
        // Counted anew for each batch and before consume runs, so the number refers to the batch
        // being handed over, not to the whole fetch.
        while (recovered_ < batch.size() && slice.messageOffsets[recovered_] < earlierBytes_)
            ++recovered_;
        count += static_cast<unsigned>(batch.size());
        if (!batch.empty())
            consume(std::move(batch));
        // A slice that did not advance would be scanned again forever.
        if (slice.messageOffsets.back() <= at)
            break;
        at = slice.messageOffsets.back();
    }
    if (indices) {
        // Indices run on across batches: batches of 3 and 2 messages give 0 to 4.
        PDIndexList all(count);
        for (unsigned i = 0; i < count; ++i)
            all[i] = i;
        *indices = std::move(all);
    }
}

std::string BerkleySpoolMessageRepository::retrievalError()
{
    std::lock_guard guard(lock_);
    return takeError_;
}

// Ignores the indices and removes the holding file as a whole. It returns true even when the file
// could not be removed; that is only logged.
bool BerkleySpoolMessageRepository::deleteMessagesAtIndices(const PDIndexList&, unsigned*)
{
    std::lock_guard guard(lock_);
    // Before any take in this object heldPath_ is empty, and the derived path still reaches a file
    // left by an earlier run.
    const std::string held = heldPath_.empty() ? Spool::holdingPathForSpool(path_) : heldPath_;
    held_.reset();
    if (startsWithStrayText(held)) {
        // The spool began with text that is no message: the fetcher stored none of it.
        std::string kept = keepAside(held);
        // The whole file was moved, messages included, which frees the holding path for the next
        // take.
        if (!kept.empty()) {
            PD_LOG_WARNING(ClassName,
                           PDFormat("Spool %@ held text that is not mail; kept in %@", path_, kept));
            return true;
        }
        // Removing the file would lose that text: it stays where it is.
        PD_LOG_ERROR(ClassName,
                     PDFormat("Spool %@ held text that is not mail and it could not be kept aside; "
                              "%@ is left in place.  This will cause duplicate mail",
                              path_, held));
        return true;
    }
    // ENOENT is no failure, since an empty spool leaves no holding file. A file that stays would
    // be read again by the next fetch.
    if (::unlink(held.c_str()) != 0 && errno != ENOENT)
        PD_LOG_ERROR(ClassName,
                     PDFormat("Unable to remove temporary spool file: %@.  This will cause duplicate mail",
                              held));
    return true;
}
