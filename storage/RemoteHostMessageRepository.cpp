/*
 * Presents a mail account on a remote host as a message repository, both for browsing and for
 * fetching. Browsing lists headers through the protocol translator and gives messages whose bodies
 * are downloaded on first read, one cache file per message. Fetching lets the translator write a
 * Berkeley mailbox file into the same directory, reads it back and hands the messages over in
 * batches. Headers, message objects and cache files are all tied to a message's position, so a
 * deletion must correct all three together. Repository indices start at 0, while the host's
 * message numbers and the cache file names start at 1.
 */
#include "storage/RemoteHostMessageRepository.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDSystem.h"
#include "model/Body.h"
#include "model/Header.h"
#include "protocols/HostObject.h"
#include "protocols/ProtocolTranslator.h"
#include "protocols/SessionObserver.h"
#include "protocols/UniqueIdStore.h"
#include "storage/BerkleyMessageRepository.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* ClassName = "RemoteHostMessageRepository";

// A name part that cannot leave the directory it is put in.
bool isCacheFileName(const std::string& name)
{
    // Cache files are named by cacheFilePath with eight zero-padded digits, so a message number
    // below 10000000 gives a leading zero: 42 becomes 00000042.
    return !name.empty() && name.front() == '0';
}

// A message on the host, downloaded into its cache file when first read. A new value is
// kept in memory and is what the body gives from then on; the host is not changed.
class LazyRemoteBody : public Body {
public:
    // Holds the repository weakly because the repository's messages_ map owns the message and
    // through it this body; a strong pointer would form a cycle. A body that outlives its
    // repository can no longer download anything.
    LazyRemoteBody(std::weak_ptr<RemoteHostMessageRepository> repository, unsigned number, std::string path)
        : repository_(std::move(repository)), number_(number), path_(std::move(path))
    {
    }

    std::optional<std::string> dataValue() override
    {
        // A replaced value wins before any file or session is touched, so reading it back works
        // even when the host cannot be reached.
        if (pending_)
            return pending_;
        if (!cacheMessage())
            return std::nullopt;
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to read cached message %@", path_));
            return std::nullopt;
        }
        // cacheMessage returned true, and it does so only with offset_ set, so the dereference is
        // valid here.
        in.seekg(static_cast<std::streamoff>(*offset_));
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return body;
    }
    void setDataValue(const std::string& data) override { pending_ = data; }
    std::optional<std::string> stringValue() override { return dataValue(); }
    void setStringValue(const std::string& text) override { pending_ = text; }
    std::optional<std::string> path() const override { return path_; }

    // The message is in its cache file and the body's start is known.
    bool cacheMessage()
    {
        // The file is looked for on each read, since flushCache may have removed it after an
        // earlier one; it is then downloaded again.
        if (!PDSystem::fileExists(path_)) {
            auto repository = repository_.lock();
            if (!repository)
                return false;
            // A failed download becomes a missing value for whoever reads the body. Callers that
            // need the reason use downloadedMessageAtIndex, which raises it.
            try {
                if (!repository->cacheMessageWithNumber(number_))
                    return false;
            } catch (const std::exception& e) {
                PD_LOG_ERROR(ClassName, PDFormat("Unable to download message %u: %@", number_, e.what()));
                return false;
            }
            // The file was just written anew, so a start measured in an earlier file no longer
            // counts.
            offset_.reset();
        }
        if (offset_)
            return true;
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return false;
        // Counts the bytes up to and including the first empty line. For "From: a", an empty line
        // and "Hi", the first line adds 7 + 1, the empty one 0 + 1, and the body starts at byte 9.
        // A last line without a newline adds only its length, so a file with no empty line gives
        // its full size and thus an empty body.
        uint64_t offset = 0;
        std::string line;
        // The body starts after the first empty line.
        while (std::getline(in, line)) {
            offset += line.size() + (in.eof() ? 0 : 1);
            if (line.empty())
                break;
        }
        offset_ = offset;
        return true;
    }

private:
    std::weak_ptr<RemoteHostMessageRepository> repository_;
    unsigned number_;
    std::string path_;
    std::optional<uint64_t> offset_;
    std::optional<std::string> pending_;
};

} // namespace

// Shows what a session reports, as the main observer does, and keeps its last problem;
// while quiet, problems are only kept.
class RemoteSessionObserver : public MainSessionObserver {
public:
    void logError(const std::string& text) override
    {
        // remember takes and releases the observer's own lock before the base class runs. That
        // mutex is not recursive, so nothing may call remember while holding it.
        remember(text);
        if (!quiet_)
            MainSessionObserver::logError(text);
    }
    void logCritical(const std::string& text) override
    {
        remember(text);
        if (!quiet_)
            MainSessionObserver::logCritical(text);
    }
    void setQuiet(bool quiet)
    {
        std::lock_guard guard(lock_);
        quiet_ = quiet;
        // Cleared on both switches, so a problem from before a quiet session is not blamed on it,
        // and one from within it is gone once the session ends.
        lastProblem_.clear();
    }
    std::string lastProblem() const
    {
        std::lock_guard guard(lock_);
        return lastProblem_;
    }

private:
    void remember(const std::string& text)
    {
        std::lock_guard guard(lock_);
        lastProblem_ = text;
    }

    mutable std::mutex lock_;
    bool quiet_ = false;
    std::string lastProblem_;
};

// Covers one exchange with the host whose failure the caller reports itself. Sessions must not
// nest: the inner one's end would switch the logging back on for the outer one.
RemoteHostMessageRepository::QuietSession::QuietSession(RemoteHostMessageRepository& repository)
    : repository_(repository)
{
    repository_.sessionObserver_->setQuiet(true);
    repository_.protocolTranslator_->setError("%@", "");
}

RemoteHostMessageRepository::QuietSession::~QuietSession()
{
    // This also forgets the last problem, so failure() has to be asked while the object is still
    // alive.
    repository_.sessionObserver_->setQuiet(false);
}

// Prefers the translator's own error, then the last problem the observer kept, and gives the
// fallback only when neither has text.
std::string RemoteHostMessageRepository::QuietSession::failure(const std::string& fallback) const
{
    std::string reason = repository_.protocolTranslator_->error();
    if (reason.empty())
        reason = repository_.sessionObserver_->lastProblem();
    return reason.empty() ? fallback : reason;
}

// A null host is passed on with an empty path instead of being dereferenced here, which leaves the
// check to PD_REQUIRE in the other constructor.
RemoteHostMessageRepository::RemoteHostMessageRepository(const HostObjectPtr& host)
    : RemoteHostMessageRepository(host, host ? defaultCachingPath(*host) : std::string())
{
}

RemoteHostMessageRepository::RemoteHostMessageRepository(const HostObjectPtr& host, const std::string& cachingPath)
    : hostObject_(host)
{
    PD_REQUIRE(host);
    protocolTranslator_ = ProtocolTranslator::translatorForHost(host);
    // The translator writes only into the cache directory, whose files are read back at
    // once; the fetcher's mailbox is what gets synced before the server deletes anything.
    protocolTranslator_->setSynchronizesMailDestination(false);
    protocolTranslator_->setUniqueIdStorePath(UniqueIdStore::defaultPath(*host));
    sessionObserver_ = std::make_shared<RemoteSessionObserver>();
    protocolTranslator_->setObserver(sessionObserver_);
    // Raises when the directory cannot be created or written, which makes the construction fail.
    // cachePath_ is still empty at this point, so nothing is flushed.
    setCachingPath(cachingPath);
    title_ = PDFormat("%@@%@", host->username(), host->host());
}

// Empties the cache directory but leaves the directory itself. An exception must not leave a
// destructor, so a failure is only logged.
RemoteHostMessageRepository::~RemoteHostMessageRepository()
{
    try {
        flushCache();
    } catch (const std::exception& e) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to flush cache directory %@: %@", cachePath_, e.what()));
    }
}

std::shared_ptr<RemoteHostMessageRepository> RemoteHostMessageRepository::repositoryWithRemoteHost(
    const HostObjectPtr& host)
{
    // Shared ownership is required: messageAtIndex gives each body a weak pointer obtained from
    // self(), which would be null for a repository on the stack, and its bodies could then not be
    // downloaded.
    return std::make_shared<RemoteHostMessageRepository>(host);
}

std::string RemoteHostMessageRepository::defaultCachingPath(const HostObject& host)
{
    return PDSystem::standardizePath(PDFormat("%@/%@", PDSystem::temporaryDirectory(), host.accountFileName()));
}

std::vector<MessageRepositoryPtr> RemoteHostMessageRepository::mailSourcesForHosts(const HostList& hosts)
{
    std::vector<MessageRepositoryPtr> sources;
    for (const auto& host : hosts) {
        // Null and disabled hosts are passed over, and so are IMAP4 accounts, so none of these
        // yields a mail source.
        if (!host || !host->enabled() || host->protocol() == "IMAP4")
            continue;
        try {
            sources.push_back(repositoryWithRemoteHost(host));
        } catch (const std::exception& e) {
            // One unusable account must not keep the others from being fetched.
            PD_LOG_ERROR(ClassName, PDFormat("Unable to initialize mail source: %@: %@", host->description(), e.what()));
        }
    }
    return sources;
}

// --- The cache directory.

std::string RemoteHostMessageRepository::cachingPath()
{
    std::lock_guard guard(lock_);
    return cachePath_;
}

// Creates and checks the new directory before giving up the old one, so a failure raises with the
// previous path and cache still in place.
void RemoteHostMessageRepository::setCachingPath(const std::string& path)
{
    PD_REQUIRE(!path.empty());
    std::lock_guard guard(lock_);
    std::string standardized = PDSystem::standardizePath(path);
    std::error_code error;
    fs::create_directories(standardized, error);
    // The result of create_directories is no use as a test, since it is false for a directory that
    // already exists; the error code and the check on the path decide.
    if (error || !fs::is_directory(standardized))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unable to create cache directory: %@", standardized));
    if (::chmod(standardized.c_str(), 0700) != 0)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to set permissions on cache directory: %@", standardized));
    if (::access(standardized.c_str(), W_OK) != 0)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Cache directory not writable: %@", standardized));
    // flushCache works on cachePath_, so it must run before the assignment. It also drops the
    // message objects, whose bodies hold paths in the old directory. Setting the same path again
    // keeps the cache.
    if (!cachePath_.empty() && cachePath_ != standardized)
        flushCache();
    cachePath_ = standardized;
}

// Takes the 1-based number, not the index: the message at index 6 is number 7 and lives in
// 00000007.
std::string RemoteHostMessageRepository::cacheFilePath(unsigned number)
{
    std::lock_guard guard(lock_);
    return PDFormat("%@/%@", cachePath_, PDFormat("%08u", number));
}

std::vector<std::string> RemoteHostMessageRepository::cacheDirectoryContents()
{
    std::lock_guard guard(lock_);
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(cachePath_, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (isCacheFileName(name) && it->is_regular_file())
            names.push_back(name);
    }
    // A directory is listed in no particular order. With names of equal width the text order is
    // the numeric order, which the renumbering after a deletion depends on.
    std::sort(names.begin(), names.end());
    return names;
}

// Forgets the message objects and removes every plain file and link in the directory, a spool file
// included. Message objects that callers still hold download their bodies again on the next read.
void RemoteHostMessageRepository::flushCache()
{
    std::lock_guard guard(lock_);
    messages_.clear();
    if (cachePath_.empty())
        return;
    std::error_code error;
    // The paths are gathered first, so that the directory does not change while it is being
    // iterated.
    std::vector<fs::path> files;
    for (fs::directory_iterator it(cachePath_, error), end; !error && it != end; it.increment(error)) {
        // Only plain files (and links, not followed); never a directory's contents.
        if (it->is_symlink() || it->is_regular_file())
            files.push_back(it->path());
    }
    for (const auto& file : files) {
        // A file that is already gone counts as removed; any other failure is logged and the
        // remaining files are still tried.
        if (::unlink(file.c_str()) != 0 && errno != ENOENT)
            PD_LOG_ERROR(ClassName, PDFormat("Unable to remove cache file %@: %s", file.string(), std::strerror(errno)));
    }
}

// Takes no lock itself, so the caller has to hold it. A missing file is the normal case and passes
// silently.
void RemoteHostMessageRepository::removeSpoolFile()
{
    std::string spool = cachePath_ + "/" + PDRemoteSpoolFileName;
    if (::unlink(spool.c_str()) != 0 && errno != ENOENT)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to remove temporary spool file: %@.  This will cause duplicate mail", spool));
}

// rename replaces an existing target without asking, so the file at the lower number must already
// have been moved or deleted.
void RemoteHostMessageRepository::moveMessage(const std::string& name, unsigned number, unsigned byOffset)
{
    std::string from = cachePath_ + "/" + name;
    std::string to = cachePath_ + "/" + PDFormat("%08u", number - byOffset);
    if (::rename(from.c_str(), to.c_str()) != 0)
        PDException::raise(NSInternalInconsistencyException, PDFormat("Unable to move file %@ to %@", from, to));
}

// Makes the cache files follow the host's numbering after a deletion. With indices 1 and 3
// deleted, numbers 2 and 4 go: file 1 stays, 2 is unlinked, 3 becomes 2, 4 is unlinked and 5
// becomes 3. The ascending walk means each target name is free by the time a file moves to it.
void RemoteHostMessageRepository::correctCachedMessagesWithDeletedIndices(const PDIndexList& indices)
{
    std::vector<unsigned> deleted; // 1-based numbers, ascending
    for (unsigned index : indices)
        deleted.push_back(index + 1);
    std::sort(deleted.begin(), deleted.end());
    // A number listed twice would be counted twice in the shift below and move later files too
    // far.
    deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());

    for (const auto& name : cacheDirectoryContents()) {
        char* end = nullptr;
        unsigned long number = std::strtoul(name.c_str(), &end, 10);
        // The name test looks only at the first character, so names that are not entirely a
        // number, or are number 0, are passed over here.
        if (!end || *end != '\0' || number == 0)
            continue;
        // The distance to the first deleted number not below this one is the count of deleted
        // messages before it, which is exactly how far the file moves down.
        auto below = std::lower_bound(deleted.begin(), deleted.end(), number);
        bool isDeleted = below != deleted.end() && *below == number;
        if (isDeleted) {
            ::unlink((cachePath_ + "/" + name).c_str());
            continue;
        }
        auto shift = static_cast<unsigned>(below - deleted.begin());
        if (shift != 0)
            moveMessage(name, static_cast<unsigned>(number), shift);
    }
}

// Restores the rule that a header's index is its position in the list; needed after each listing
// and each removal. Does nothing while no list is loaded.
void RemoteHostMessageRepository::correctHeaders()
{
    if (!headers_)
        return;
    for (size_t i = 0; i < headers_->size(); ++i)
        (*headers_)[i]->setIndex(static_cast<uint32_t>(i));
}

void RemoteHostMessageRepository::postUpdated()
{
    PDNotificationCenter::defaultCenter().postNotificationName(PDMessageRepositoryUpdated, notificationObject(),
                                                               {}, true);
}

// --- Browsing.

std::string RemoteHostMessageRepository::title()
{
    std::lock_guard guard(lock_);
    return title_;
}

void RemoteHostMessageRepository::setTitle(const std::string& title)
{
    std::lock_guard guard(lock_);
    title_ = title;
}

// Opens a session only when no list is held. The returned vector is a copy, but its headers are
// shared, so a mark set on one of them is seen by later callers.
std::vector<std::shared_ptr<Header>> RemoteHostMessageRepository::headers()
{
    std::lock_guard guard(lock_);
    if (!headers_) {
        // An empty answer is kept too: asking again would open a session on every call.
        headers_ = protocolTranslator_->retrieveHeadersFrom(hostObject_);
        correctHeaders();
    }
    return headers_ ? *headers_ : std::vector<std::shared_ptr<Header>>{};
}

// Unlike headers(), this asks the host every time and raises when the listing failed. After a
// failure no list is held, so the next headers() call asks again.
std::vector<std::shared_ptr<Header>> RemoteHostMessageRepository::reloadHeaders()
{
    std::unique_lock guard(lock_);
    headers_.reset();
    // Cached files are known only by number, and a number may stand for a different message in the
    // new listing.
    flushCache();
    std::vector<std::shared_ptr<Header>> listed;
    {
        QuietSession quiet(*this);
        listed = protocolTranslator_->retrieveHeadersFrom(hostObject_);
        // An empty list is an empty mailbox only when the session said nothing against it.
        if (listed.empty()) {
            std::string reason = quiet.failure("");
            if (!reason.empty())
                PDException::raise(NSInternalInconsistencyException, PDFormat("%@: %@", title_, reason));
        }
    }
    headers_ = std::move(listed);
    correctHeaders();
    // Copied while the lock is held, since headers_ may be changed by another thread once it is
    // released.
    auto result = *headers_;
    guard.unlock();
    postUpdated();
    return result;
}

// The first call may open a session, because counting needs the header list.
unsigned RemoteHostMessageRepository::numberOfMessages()
{
    return static_cast<unsigned>(headers().size());
}

std::shared_ptr<Header> RemoteHostMessageRepository::headerAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    // The bounds check and the access use the same copy of the list, so they cannot disagree.
    auto list = headers();
    if (index >= list.size())
        PDException::raise(NSRangeException, PDFormat("%@ %@: index (%d) beyond bounds (%d)", ClassName,
                                                      "headerAtIndex:", index, static_cast<unsigned>(list.size())));
    return list[index];
}

// Gives the same object for an index until messages_ is cleared, so a replaced body lasts that
// long. The body is not downloaded here, though the header may require a listing.
MessagePtr RemoteHostMessageRepository::messageAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    if (auto cached = messages_.find(index); cached != messages_.end())
        return cached->second;
    auto header = headerAtIndex(index);
    auto weak = std::weak_ptr<RemoteHostMessageRepository>(
        std::static_pointer_cast<RemoteHostMessageRepository>(self()));
    auto body = std::make_shared<LazyRemoteBody>(weak, index + 1, cacheFilePath(index + 1));
    auto message = Message::messageWithHeader(header, body);
    messages_[index] = message;
    return message;
}

// For callers that need the text now and want to know why it failed: a lazy body would only give
// no value. A message already in the cache needs no session.
MessagePtr RemoteHostMessageRepository::downloadedMessageAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    auto message = messageAtIndex(index);
    if (PDSystem::fileExists(cacheFilePath(index + 1)))
        return message;
    QuietSession quiet(*this);
    if (!cacheMessageWithNumber(index + 1))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unable to download message %u of %@: %@", index + 1, title_,
                                    quiet.failure("the server did not send it")));
    return message;
}

// Downloads one message by pointing the translator's spool file at the cache file, so the message
// lands directly under its number. The spool path stays set afterwards, which is why each
// retrieval sets its own first.
bool RemoteHostMessageRepository::cacheMessageWithNumber(unsigned number)
{
    std::lock_guard guard(lock_);
    std::string path = cacheFilePath(number);
    if (PDSystem::fileExists(path))
        return true;
    protocolTranslator_->setSpoolFile(path);
    int delivered = protocolTranslator_->retrieveMail({static_cast<int>(number)}, hostObject_);
    // Both are required: the translator has to report a delivery and the file has to exist.
    return delivered > 0 && PDSystem::fileExists(path);
}

// --- Fetching.

std::vector<MessagePtr> RemoteHostMessageRepository::messagesWithRetrievedIndices(std::optional<PDIndexList>* indices)
{
    // Joins the batches in the order they arrive, so position i here matches entry i of the
    // indices.
    std::vector<MessagePtr> all;
    retrieveMessagesInBatches([&all](std::vector<MessagePtr> batch) {
        all.insert(all.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }, indices);
    return all;
}

// Reads the spool file as a mailbox and returns its messages; a missing file gives none. Callers
// must hold the lock.
std::vector<MessagePtr> RemoteHostMessageRepository::takeSpooledMessages(bool remove)
{
    std::string spool = cachePath_ + "/" + PDRemoteSpoolFileName;
    std::vector<MessagePtr> messages;
    if (PDSystem::fileExists(spool)) {
        auto spoolRepository = std::make_shared<BerkleyMessageRepository>(spool);
        spoolRepository->setNotifiesObservers(false);
        spoolRepository->open();
        messages = spoolRepository->messages();
        for (const auto& message : messages) {
            auto data = message->body() ? message->body()->dataValue() : std::nullopt;
            // The data is read now and kept in memory, so the message no longer depends on the
            // spool file, which may be removed a few lines below. A body without data becomes an
            // empty one.
            message->setBody(SimpleBody::bodyWithData(data.value_or("")));
        }
    }
    if (remove)
        removeSpoolFile();
    return messages;
}

void RemoteHostMessageRepository::retrieveMessagesInBatches(const MessageBatchConsumer& consume,
                                                            std::optional<PDIndexList>* indices)
{
    std::lock_guard guard(lock_);
    // Cleared first, so an error found afterwards belongs to this retrieval. The indices are unset
    // for the same reason and stay so on every early return.
    retrievalError_.clear();
    if (indices)
        indices->reset();
    if (!hostObject_->enabled())
        return;

    std::string spool = cachePath_ + "/" + PDRemoteSpoolFileName;
    // What an earlier run left is also still on the server (the server deletes only after
    // the append): start clean rather than hand those messages over twice.
    removeSpoolFile();

    // Logged in first, a failed login is told apart from a host with no mail; the
    // retrieval below then runs in this session.
    protocolTranslator_->setError("%@", "");
    if (!protocolTranslator_->login(hostObject_)) {
        std::string reason = protocolTranslator_->error();
        if (reason.empty())
            reason = protocolTranslator_->portHandler().error();
        if (reason.empty())
            reason = "unable to log in";
        retrievalError_ = PDFormat("%@: %@", title_, reason);
        return;
    }
    protocolTranslator_->setSpoolFile(spool);
    // Counts the messages read back over all batches, to be compared with the numbers the
    // translator reports.
    std::size_t handed = 0;
    // Each batch's file goes once read, as the next is appended to the same path; the
    // last stays until the deletion or the transaction's end, as without batches.
    auto handOver = [&](bool last) {
        auto messages = takeSpooledMessages(!last);
        handed += messages.size();
        if (!messages.empty())
            consume(std::move(messages));
    };
    // The handler refers to local variables, so it must be taken off the translator before they
    // go, also when consume throws. Being declared after them, this guard is destroyed before
    // them.
    struct Unset {
        ProtocolTranslator& translator;
        ~Unset() { translator.setBatchHandler(nullptr, 0); }
    } unset{*protocolTranslator_};
    protocolTranslator_->setBatchHandler([&](const std::vector<int>&) { handOver(false); }, batchBytes_);
    std::vector<int> numbers;
    int count = protocolTranslator_->retrieveMailFrom(hostObject_, &numbers);
    // No return here: the messages that came before the loss are still handed over below, and
    // retrievalError_ tells the caller that the retrieval was incomplete.
    if (protocolTranslator_->sessionLost()) {
        // A cycle that could not ask for every message has failed, whatever came first.
        std::string reason = protocolTranslator_->portHandler().error();
        retrievalError_ = PDFormat("%@: the connection was lost during the retrieval (%@); %d message%@ came",
                                   title_, reason.empty() ? std::string("closed") : reason, count,
                                   count == 1 ? "" : "s");
    }
    if (count <= 0)
        return;
    // Hands over what was spooled since the last batch; without any batches that is everything.
    handOver(true);

    if (indices) {
        // Indices are given only when each number has its message: numbers 1, 2 and 5 with three
        // messages read become indices 0, 1 and 4. With only two read, nobody could tell which one
        // is absent, so the indices stay unset and give the caller nothing to delete by.
        if (handed == numbers.size()) {
            PDIndexList retrieved;
            for (int number : numbers)
                retrieved.push_back(static_cast<unsigned>(number - 1));
            *indices = std::move(retrieved);
        } else {
            PD_LOG_ERROR(ClassName, PDFormat("The spool files of %@ held %u messages where %u were retrieved; "
                                             "none are deleted on the server",
                                             title_, static_cast<unsigned>(handed),
                                             static_cast<unsigned>(numbers.size())));
        }
    }
    postUpdated();
}

std::string RemoteHostMessageRepository::retrievalError()
{
    std::lock_guard guard(lock_);
    return retrievalError_;
}

void RemoteHostMessageRepository::retrievedMessagesStored()
{
    std::lock_guard guard(lock_);
    try {
        protocolTranslator_->commitRetrievedIds();
    } catch (const std::exception& e) {
        // The mail is stored; it will only be handed over once more.
        PD_LOG_ERROR(ClassName, PDFormat("Unable to remember the messages retrieved from %@: %@", title_, e.what()));
    }
}

bool RemoteHostMessageRepository::shouldDeleteAfterRetrieve()
{
    return hostObject_->deleteAfterReceipt();
}

bool RemoteHostMessageRepository::deleteMessageAtIndex(unsigned index)
{
    return deleteMessagesAtIndices({index});
}

// Expects ascending indices without repeats. Deletes on the host first, and only after success
// corrects the headers and cache files to the new numbering.
bool RemoteHostMessageRepository::deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex)
{
    std::unique_lock guard(lock_);
    // Done even for an empty list, since with deletion after receipt endTransaction leaves the
    // spool file to this method.
    removeSpoolFile();
    if (indices.empty())
        return true;

    std::vector<int> numbers;
    for (unsigned index : indices)
        numbers.push_back(static_cast<int>(index) + 1);
    // Starts as the first number, so the failure index below is meaningful even if the translator
    // does not set it.
    int failed = numbers.front();
    // The flag is switched on only for this call and put back on both the normal and the throwing
    // path, so later retrievals keep the account's own setting.
    bool saved = protocolTranslator_->deleteMessages();
    protocolTranslator_->setDeleteMessages(true);
    bool deleted = false;
    try {
        deleted = protocolTranslator_->deleteMail(numbers, hostObject_, &failed);
    } catch (...) {
        protocolTranslator_->setDeleteMessages(saved);
        throw;
    }
    protocolTranslator_->setDeleteMessages(saved);

    if (!deleted) {
        if (failureIndex)
            *failureIndex = static_cast<unsigned>(failed - 1);
        // Some messages may be gone from the host before the failure, so the local numbering
        // cannot be corrected by calculation; the list is fetched again and the cache emptied.
        update();
        guard.unlock();
        postUpdated();
        return false;
    }

    if (headers_) {
        unsigned removed = 0;
        for (unsigned index : indices) {
            // Each erase moves the later headers down by one. For indices 1 and 3, the first
            // erases position 1 and the second position 3 - 1 = 2, where the old 3 now stands. The
            // test on the next line rejects an index smaller than the removed count, for which the
            // unsigned difference would wrap around.
            unsigned at = index - removed;
            if (index < removed || at >= headers_->size())
                continue;
            headers_->erase(headers_->begin() + at);
            ++removed;
        }
    }
    correctCachedMessagesWithDeletedIndices(indices);
    // The map is keyed by the old indices, and the bodies in it hold old numbers and paths, so the
    // objects cannot be reused.
    messages_.clear();
    correctHeaders();
    // Gives up this method's hold on the lock before the observers are told; a transaction around
    // the call still keeps its own.
    guard.unlock();
    postUpdated();
    return true;
}

bool RemoteHostMessageRepository::markMessageDeleted(bool deleted, unsigned index)
{
    std::lock_guard guard(lock_);
    // The mark is set on the local header only and nothing is sent to the host, so it is lost when
    // the list is fetched again.
    headerAtIndex(index)->setDeleted(deleted);
    return true;
}

// Fetches the list anew without comparing it to the old one, so the result is true whether or not
// anything changed. The cache goes too, as its numbers belong to the old list.
bool RemoteHostMessageRepository::update()
{
    std::lock_guard guard(lock_);
    headers_.reset();
    headers();
    flushCache();
    return true;
}

void RemoteHostMessageRepository::appendMessage(const MessagePtr&)
{
    PDException::raise(NSInternalInconsistencyException,
                       PDFormat("Writing not supported on repository %@", title()));
}

// Without deletion after receipt no delete call follows the fetch, so the spool file is removed
// here. The base call comes last because it releases the lock that guards the directory.
void RemoteHostMessageRepository::endTransaction()
{
    if (!hostObject_->deleteAfterReceipt()) {
        try {
            removeSpoolFile();
        } catch (const std::exception& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to remove temporary spool file: %@: %@.  This will cause duplicate mail",
                                             cachePath_ + "/" + PDRemoteSpoolFileName, e.what()));
        }
    }
    MessageRepository::endTransaction();
}
