#include "storage/BerkleyMessageRepository.h"

#include "storage/SpoolLock.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "model/Body.h"
#include "model/Header.h"
#include "foundation/PDFileDescriptor.h"
#include "storage/MailboxScanner.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* ClassName = "BerkleyMessageRepository";

std::string exceptionText(const std::exception& e)
{
    if (const auto* named = dynamic_cast<const PDException*>(&e))
        return named->reason();
    return e.what();
}

// A message must begin with its separator line: without one it would run into the message
// before it, and one further down would split it in two when the file is read again.
void placeSeparatorFirst(Header& header)
{
    const auto& lines = header.header();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with("From "))
            continue;
        if (i == 0)
            return;
        std::string line(lines[i]);
        header.removeStringAtIndex(static_cast<unsigned>(i));
        header.prependOther(line);
        return;
    }
    header.prependOther(Header::defaultMailFrom());
}

// The header as the file keeps it: lines read from a file (or a server) go back exactly as
// they were, folding and all; only a header with a line of several lines is written
// through its own folding.
std::string storedText(const Header& header)
{
    std::string text;
    bool blank = false;
    for (const auto& line : header.header()) {
        auto end = line.find('\n');
        if (end != std::string::npos && end + 1 != line.size())
            return header.description();
        blank = line == "\n";
        text.append(line);
        if (end == std::string::npos)
            text += '\n';
    }
    if (!blank)
        text += '\n';
    return text;
}

} // namespace

std::shared_ptr<BerkleyMessageRepository> BerkleyMessageRepository::repositoryWithPath(const std::string& path)
{
    auto repository = std::make_shared<BerkleyMessageRepository>(path);
    repository->open();
    return repository;
}

BerkleyMessageRepository::BerkleyMessageRepository(std::string path) : path_(std::move(path))
{
    PD_REQUIRE(!path_.empty());
}

BerkleyMessageRepository::~BerkleyMessageRepository()
{
    headerObserver_.reset();
    bodyObserver_.reset();
}

void BerkleyMessageRepository::open()
{
    Message::installHeaderNotifications();
    auto& center = PDNotificationCenter::defaultCenter();
    headerObserver_ = center.addObserver(PDHeaderUpdated, nullptr, [this](const PDNotification& n) {
        onHeaderUpdated(n.object());
    });
    bodyObserver_ = center.addObserver(PDBodyUpdated, nullptr, [this](const PDNotification& n) {
        onBodyUpdated(n.object());
    });
    std::lock_guard guard(lock_);
    FileStamp stamp = currentStamp();
    if (stamp.exists)
        initializeMessageOffsets();
    mailboxDate_ = stamp;
}

std::string BerkleyMessageRepository::title()
{
    size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        std::string directory = path_.substr(0, slash);
        const std::string extension = ".mbox";
        if (directory.size() > extension.size() &&
            directory.compare(directory.size() - extension.size(), extension.size(), extension) == 0) {
            size_t parent = directory.rfind('/');
            std::string name = parent == std::string::npos ? directory : directory.substr(parent + 1);
            return name.substr(0, name.size() - extension.size());
        }
    }
    return path_;
}

// Tables and observation

void BerkleyMessageRepository::clearTables()
{
    stopObservingAllHeaders();
    headers_.clear();
    bodyOffsets_.clear();
    messageOffsets_.assign(1, 0);
}

void BerkleyMessageRepository::observeHeader(const std::shared_ptr<Header>& header)
{
    std::lock_guard guard(observedMutex_);
    observedHeaders_.insert(static_cast<const void*>(header.get()));
}

void BerkleyMessageRepository::stopObservingHeader(const Header* header)
{
    std::lock_guard guard(observedMutex_);
    observedHeaders_.erase(static_cast<const void*>(header));
}

void BerkleyMessageRepository::stopObservingAllHeaders()
{
    std::lock_guard guard(observedMutex_);
    observedHeaders_.clear();
}

void BerkleyMessageRepository::correctHeaders()
{
    for (unsigned i = 0; i < headers_.size(); ++i)
        headers_[i]->setIndex(i);
}

void BerkleyMessageRepository::checkIndex(unsigned index, const char* operation)
{
    if (index >= headers_.size())
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: index (%d) beyond bounds (%d)", ClassName, operation,
                                    index, static_cast<unsigned>(headers_.size())));
}

BerkleyMessageRepository::FileStamp BerkleyMessageRepository::currentStamp() const
{
    FileStamp stamp;
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = static_cast<uint64_t>(st.st_size);
    stamp.seconds = st.st_mtim.tv_sec;
    stamp.nanoseconds = st.st_mtim.tv_nsec;
    return stamp;
}

bool BerkleyMessageRepository::fileUnchanged()
{
    FileStamp stamp = currentStamp();
    if (!stamp.exists)
        return !mailboxDate_.exists && headers_.empty();
    return stamp == mailboxDate_ && stamp.size == messageOffsets_.back();
}

void BerkleyMessageRepository::updateTimeStamp()
{
    std::lock_guard guard(lock_);
    mailboxDate_ = currentStamp();
}

void BerkleyMessageRepository::setNotifiesObservers(bool flag)
{
    std::lock_guard guard(lock_);
    notifiesObservers_ = flag;
}

bool BerkleyMessageRepository::notifiesObservers()
{
    std::lock_guard guard(lock_);
    return notifiesObservers_;
}

std::string BerkleyMessageRepository::error()
{
    std::lock_guard guard(lock_);
    return error_;
}

void BerkleyMessageRepository::postRepositoryUpdated()
{
    if (notifiesObservers_)
        PDNotificationCenter::defaultCenter().postNotificationName(PDMessageRepositoryUpdated,
                                                                   notificationObject(), {}, true);
}

void BerkleyMessageRepository::postCountUpdated()
{
    if (notifiesObservers_)
        PDNotificationCenter::defaultCenter().postNotificationName(PDMessageCountUpdated,
                                                                   notificationObject(), {}, true);
}

// Scanning

void BerkleyMessageRepository::initializeMessageOffsets()
{
    scanMailbox();
}

void BerkleyMessageRepository::scanMailbox()
{
    std::lock_guard guard(lock_);
    clearTables();
    PDFileDescriptor::Descriptor fd;
    try {
        fd = PDFileDescriptor::openFile(path_, O_RDONLY);
    } catch (const PDException& e) {
        if (!currentStamp().exists)
            return; // gone meanwhile: no messages
        PD_LOG_ERROR(ClassName, PDFormat("Exception while reading mailbox: %@", e.reason()));
        throw;
    }
    auto scanned = MailboxScanner::scan(fd.get(), path_);
    headers_ = std::move(scanned.headers);
    messageOffsets_ = std::move(scanned.messageOffsets);
    bodyOffsets_ = std::move(scanned.bodyOffsets);
    for (const auto& header : headers_)
        header->setNotifiesObservers(true);
    {
        std::lock_guard observed(observedMutex_);
        observedHeaders_.reserve(headers_.size());
        for (const auto& header : headers_)
            observedHeaders_.insert(static_cast<const void*>(header.get()));
    }
    if (scanned.error) {
        try {
            std::rethrow_exception(scanned.error);
        } catch (const std::exception& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Exception while reading mailbox: %@", exceptionText(e)));
            throw;
        }
    }
}

void BerkleyMessageRepository::rescan()
{
    flushMessageCache();
    try {
        if (currentStamp().exists)
            initializeMessageOffsets();
        else
            clearTables();
    } catch (const std::exception&) {
        // Logged by the scan; the tables hold what could be read.
    }
    updateTimeStamp();
}

bool BerkleyMessageRepository::update()
{
    std::lock_guard guard(lock_);
    FileStamp stamp = currentStamp();
    if (!stamp.exists || stamp == mailboxDate_)
        return false;
    flushMessageCache();
    initializeMessageOffsets();
    mailboxDate_ = stamp;
    return true;
}

// Reading

unsigned BerkleyMessageRepository::numberOfMessages()
{
    std::lock_guard guard(lock_);
    return static_cast<unsigned>(headers_.size());
}

std::vector<std::shared_ptr<Header>> BerkleyMessageRepository::headers()
{
    std::lock_guard guard(lock_);
    return headers_;
}

std::shared_ptr<Header> BerkleyMessageRepository::headerAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    checkIndex(index, "headerAtIndex:");
    return headers_[index];
}

MessagePtr BerkleyMessageRepository::messageAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    checkIndex(index, "messageAtIndex:");
    if (auto cached = messages_.find(index); cached != messages_.end())
        return cached->second;
    auto body = LazyCachedBody::bodyWithPath(path_, bodyOffsets_[index],
                                             messageOffsets_[index + 1] - bodyOffsets_[index]);
    body->setNotifiesObservers(notifiesObservers_);
    std::weak_ptr<MessageRepository> owner = self();
    body->setWriteGuard([owner](LazyCachedBody& written, const std::function<void()>& write) {
        auto repository = std::static_pointer_cast<BerkleyMessageRepository>(owner.lock());
        if (!repository) {
            write();
            return;
        }
        std::lock_guard ownerGuard(repository->lock_);
        if (!written.isValid() || !repository->fileUnchanged())
            PDException::raise(PDFileException,
                               "The mailbox " + repository->path_ + " was changed by another program");
        write();
        repository->bodyUpdated(written.notificationObject());
    });
    {
        std::lock_guard observed(observedMutex_);
        observedBodies_.insert(body->notificationObject());
    }
    auto message = Message::messageWithHeader(headers_[index], body);
    messages_[index] = message;
    return message;
}

std::shared_ptr<LazyCachedBody> BerkleyMessageRepository::cachedBody(unsigned index) const
{
    auto it = messages_.find(index);
    if (it == messages_.end())
        return nullptr;
    return std::dynamic_pointer_cast<LazyCachedBody>(it->second->body());
}

void BerkleyMessageRepository::flushMessageCache()
{
    std::lock_guard guard(lock_);
    {
        std::lock_guard observed(observedMutex_);
        observedBodies_.clear();
    }
    for (auto& [index, message] : messages_)
        if (auto body = std::dynamic_pointer_cast<LazyCachedBody>(message->body()))
            body->invalidate();
    messages_.clear();
}

void BerkleyMessageRepository::adjustCachedBodies(int64_t delta, unsigned from)
{
    if (delta == 0)
        return;
    for (auto it = messages_.lower_bound(from); it != messages_.end(); ++it)
        if (auto body = std::dynamic_pointer_cast<LazyCachedBody>(it->second->body()))
            body->adjustWithOffset(delta);
}

void BerkleyMessageRepository::adjustMessagesWithOffset(int64_t offset, unsigned startingIndex)
{
    std::lock_guard guard(lock_);
    adjustCachedBodies(offset, startingIndex);
}

// Appending

void BerkleyMessageRepository::appendMessage(const MessagePtr& message)
{
    appendMessages({message});
}

BerkleyMessageRepository::StoredForm BerkleyMessageRepository::storedForm(const Message& message)
{
    StoredForm form;
    form.header = message.header()->copy();
    form.header->setNotifiesObservers(false);
    placeSeparatorFirst(*form.header);
    form.text = storedText(*form.header);
    form.bodyStart = form.text.size();
    if (message.body())
        form.text += message.body()->dataValue().value_or("");
    form.header->setSize(static_cast<uint32_t>(form.text.size()));
    return form;
}

void BerkleyMessageRepository::appendMessages(const std::vector<MessagePtr>& messages)
{
    if (messages.empty())
        return;
    bool appended = false;
    {
        std::lock_guard guard(lock_);
        bool existed = currentStamp().exists;
        // Other programs deliver into the same file: the end is found, and written at,
        // only under its locks.
        SpoolLock writeLock(path_);
        writeLock.setCreatesFile(true);
        if (writeLock.lock() != SpoolLock::Status::Locked) {
            error_ = PDFormat("Unable to lock the mailbox %@; no mail was added to it: %@", path_, writeLock.error());
            PDException::raise(PDFileException, error_);
        }
        PDFileDescriptor::Descriptor fd(::dup(writeLock.fd()));
        if (!fd)
            PDFileDescriptor::raiseError("Unable to open", path_, errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            PDFileDescriptor::raiseError("Unable to examine", path_, errno);
        uint64_t size = static_cast<uint64_t>(st.st_size);
        if (size != messageOffsets_.back() || (existed && !fileUnchanged())) {
            // Written by someone else since we read it: our tables must describe the file
            // before new offsets are added to them.
            rescan();
            if (::fstat(fd.get(), &st) != 0)
                PDFileDescriptor::raiseError("Unable to examine", path_, errno);
            size = static_cast<uint64_t>(st.st_size);
            if (size != messageOffsets_.back()) {
                // The tables stop short of the file's end: a message appended now would
                // seem to hold the unread ones, so nothing is appended.
                error_ = PDFormat("Unable to read the mailbox %@ to its end; no mail was added to it", path_);
                PDException::raise(PDFileException, error_);
            }
        }
        bool endsWithNewline = true;
        if (size > 0) {
            char last = 0;
            PDFileDescriptor::readExactly(fd.get(), size - 1, &last, 1, path_);
            endsWithNewline = last == '\n';
        }
        if (::lseek(fd.get(), static_cast<off_t>(size), SEEK_SET) < 0)
            PDFileDescriptor::raiseError("Unable to seek in", path_, errno);
        uint64_t written = size; // the end of the last whole message
        try {
            for (const auto& message : messages) {
                if (!message || !message->header())
                    continue;
                if (notifiesObservers_)
                    PDNotificationCenter::defaultCenter().postNotificationName(
                        PDMessageWillAppend, notificationObject(),
                        {{PDMessage, message}, {PDDestinationRepository, self()}});
                auto [header, whole, bodyStart] = storedForm(*message);
                uint64_t length = whole.size();
                if (!endsWithNewline) {
                    PDFileDescriptor::writeAll(fd.get(), "\n", 1, path_);
                    ++size;
                    ++messageOffsets_.back();
                    written = size;
                }
                // One write: a process killed in the middle leaves no header without its body.
                willWriteMessage(size, size + length);
                PDFileDescriptor::writeAll(fd.get(), whole, path_);
                endsWithNewline = whole.empty() || whole.back() == '\n';
                messageOffsets_.push_back(size + length);
                bodyOffsets_.push_back(size + bodyStart);
                header->setIndex(static_cast<unsigned>(headers_.size()));
                headers_.push_back(header);
                header->setNotifiesObservers(true);
                observeHeader(header);
                size += length;
                written = size;
                appended = true;
            }
            PDFileDescriptor::synchronize(fd.get(), path_);
            fd.close(path_);
            if (!existed)
                PDFileDescriptor::synchronizeDirectoryOf(path_);
        } catch (const std::exception& e) {
            // Cut off a message written in part, keep the whole ones and make them durable.
            if (fd) {
                if (::ftruncate(fd.get(), static_cast<off_t>(written)) == 0)
                    ::fsync(fd.get());
            }
            error_ = exceptionText(e);
            updateTimeStamp();
            if (appended)
                postRepositoryUpdated();
            throw;
        }
        error_.clear();
        updateTimeStamp();
    }
    if (appended)
        postRepositoryUpdated();
}

// Deleting

bool BerkleyMessageRepository::deleteMessageAtIndex(unsigned index)
{
    return deleteMessagesAtIndices({index}, nullptr);
}

bool BerkleyMessageRepository::deleteMessagesAtIndices(const PDIndexList& given, unsigned* failureIndex)
{
    if (given.empty())
        return true;
    PDIndexList indices = given;
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    {
        std::lock_guard guard(lock_);
        unsigned handling = indices.front();
        try {
            PDFileDescriptor::Descriptor fd = PDFileDescriptor::openFile(path_, O_RDONLY);
            if (!fileUnchanged())
                PDException::raise(PDFileException,
                                   "The mailbox " + path_ + " was changed by another program");
            std::vector<PDFileDescriptor::Piece> pieces;
            uint64_t kept = 0;
            for (unsigned index : indices) {
                handling = index;
                checkIndex(index, "deleteMessagesAtIndices:failureIndex:");
                if (notifiesObservers_)
                    PDNotificationCenter::defaultCenter().postNotificationName(
                        PDMessageWillDelete, notificationObject(), {{PDMessage, messageAtIndex(index)}});
                pieces.push_back(PDFileDescriptor::Piece::range(kept, messageOffsets_[index] - kept));
                kept = messageOffsets_[index + 1];
            }
            uint64_t end = messageOffsets_.back();
            pieces.push_back(PDFileDescriptor::Piece::range(kept, end - kept));
            FileStamp before = mailboxDate_;
            PDFileDescriptor::replaceFile(path_, fd.get(), pieces, [&] {
                if (!(currentStamp() == before))
                    PDException::raise(PDFileException,
                                       "The mailbox " + path_ + " was changed by another program");
            });
            PDFileDescriptor::closeInBackground(std::move(fd)); // the old file's blocks are freed then

            // The tables without the removed messages, the later offsets moved down.
            std::vector<uint64_t> messageOffsets;
            std::vector<uint64_t> bodyOffsets;
            std::vector<std::shared_ptr<Header>> headers;
            std::map<unsigned, MessagePtr> cache;
            size_t count = headers_.size();
            messageOffsets.reserve(count + 1 - indices.size());
            bodyOffsets.reserve(count - indices.size());
            headers.reserve(count - indices.size());
            uint64_t removed = 0;
            size_t next = 0;
            for (unsigned i = 0; i < count; ++i) {
                if (next < indices.size() && indices[next] == i) {
                    ++next;
                    removed += messageOffsets_[i + 1] - messageOffsets_[i];
                    stopObservingHeader(headers_[i].get());
                    if (auto body = cachedBody(i)) {
                        std::lock_guard observed(observedMutex_);
                        observedBodies_.erase(body->notificationObject());
                        body->invalidate();
                    }
                    continue;
                }
                unsigned position = static_cast<unsigned>(headers.size());
                messageOffsets.push_back(messageOffsets_[i] - removed);
                bodyOffsets.push_back(bodyOffsets_[i] - removed);
                headers.push_back(headers_[i]);
                if (auto it = messages_.find(i); it != messages_.end()) {
                    if (auto body = std::dynamic_pointer_cast<LazyCachedBody>(it->second->body()))
                        body->adjustWithOffset(-static_cast<int64_t>(removed));
                    cache[position] = it->second;
                }
            }
            messageOffsets.push_back(end - removed);
            messageOffsets_ = std::move(messageOffsets);
            bodyOffsets_ = std::move(bodyOffsets);
            headers_ = std::move(headers);
            messages_ = std::move(cache);
            correctHeaders();
            updateTimeStamp();
            error_.clear();
        } catch (const std::exception& e) {
            error_ = exceptionText(e);
            PD_LOG_ERROR(ClassName, PDFormat("Exception while deleting a message: %@", error_));
            if (failureIndex)
                *failureIndex = handling;
            rescan();
            return false;
        }
    }
    postRepositoryUpdated();
    return true;
}

bool BerkleyMessageRepository::markMessageDeleted(bool deleted, unsigned index)
{
    headerAtIndex(index)->setDeleted(deleted);
    return true;
}

// Write-back of changed headers and bodies

void BerkleyMessageRepository::onHeaderUpdated(const void* header)
{
    auto observed = [&] {
        std::lock_guard observedGuard(observedMutex_);
        return observedHeaders_.count(header) != 0;
    };
    if (!observed())
        return;
    std::lock_guard guard(lock_);
    // Still observed under the lock: the header is one of ours and alive, and its own
    // index is its position unless the tables are being rebuilt.
    if (observed()) {
        unsigned hint = static_cast<const Header*>(header)->index();
        if (hint < headers_.size() && static_cast<const void*>(headers_[hint].get()) == header) {
            headerUpdated(hint);
            return;
        }
        for (unsigned i = 0; i < headers_.size(); ++i) {
            if (static_cast<const void*>(headers_[i].get()) == header) {
                headerUpdated(i);
                return;
            }
        }
    }
    PD_LOG_ERROR(ClassName, PDFormat("Header <%@:0x%lx> not found in repository: %@", "Header",
                                     reinterpret_cast<uintptr_t>(header), title()));
}

void BerkleyMessageRepository::headerUpdated(unsigned index)
{
    bool written = false;
    {
        std::lock_guard guard(lock_);
        uint64_t start = messageOffsets_[index];
        uint64_t old = bodyOffsets_[index] - start;
        std::string text = headers_[index]->description();
        try {
            if (!fileUnchanged())
                PDException::raise(PDFileException,
                                   "The mailbox " + path_ + " was changed by another program");
            if (text.size() == old) {
                PDFileDescriptor::Descriptor fd = PDFileDescriptor::openFile(path_, O_WRONLY);
                if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0)
                    PDFileDescriptor::raiseError("Unable to seek in", path_, errno);
                PDFileDescriptor::writeAll(fd.get(), text, path_);
                fd.close(path_);
            } else {
                PDFileDescriptor::Descriptor fd = PDFileDescriptor::openFile(path_, O_RDONLY);
                uint64_t end = messageOffsets_.back();
                FileStamp before = mailboxDate_;
                PDFileDescriptor::replaceFile(path_, fd.get(),
                                      {PDFileDescriptor::Piece::range(0, start), PDFileDescriptor::Piece::text(text),
                                       PDFileDescriptor::Piece::range(start + old, end - start - old)},
                                      [&] {
                                          if (!(currentStamp() == before))
                                              PDException::raise(PDFileException,
                                                                 "The mailbox " + path_ +
                                                                     " was changed by another program");
                                      });
                PDFileDescriptor::closeInBackground(std::move(fd));
            }
        } catch (const std::exception& e) {
            error_ = exceptionText(e);
            PD_LOG_ERROR(ClassName, PDFormat("Unable to write the header of message %@ to %@: %@",
                                             index, path_, error_));
            rescan();
            postRepositoryUpdated();
            return;
        }
        int64_t delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(old);
        if (delta != 0)
            messageResized(index, delta, true);
        updateTimeStamp();
        written = true;
    }
    if (written)
        postCountUpdated();
}

void BerkleyMessageRepository::messageResized(unsigned index, int64_t delta, bool headerChanged)
{
    unsigned firstMovedBody = headerChanged ? index : index + 1;
    for (size_t j = firstMovedBody; j < bodyOffsets_.size(); ++j)
        bodyOffsets_[j] += delta;
    for (size_t j = index + 1; j < messageOffsets_.size(); ++j)
        messageOffsets_[j] += delta;
    adjustCachedBodies(delta, firstMovedBody);
    auto& header = headers_[index];
    bool notifying = header->notifiesObservers();
    header->setNotifiesObservers(false);
    header->setSize(static_cast<uint32_t>(messageOffsets_[index + 1] - messageOffsets_[index]));
    header->setNotifiesObservers(notifying);
}

void BerkleyMessageRepository::onBodyUpdated(const void* body)
{
    {
        std::lock_guard observed(observedMutex_);
        if (!observedBodies_.count(body))
            return;
    }
    bodyUpdated(body);
}

void BerkleyMessageRepository::bodyUpdated(const void* object)
{
    std::lock_guard guard(lock_);
    for (auto& [index, message] : messages_) {
        auto body = std::dynamic_pointer_cast<LazyCachedBody>(message->body());
        if (!body || body->notificationObject() != object)
            continue;
        uint64_t old = messageOffsets_[index + 1] - bodyOffsets_[index];
        uint64_t now = body->size();
        if (now != old)
            messageResized(index, static_cast<int64_t>(now) - static_cast<int64_t>(old), false);
        updateTimeStamp();
        return;
    }
    PDException::raise(NSInternalInconsistencyException,
                       PDFormat("%@ %@: notification illegally received for body %@", ClassName,
                                "bodyUpdated:", PDFormat("%p", object)));
}
