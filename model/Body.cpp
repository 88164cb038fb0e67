/*
 * Supplies message bodies from memory or from a byte range of a mailbox file, and writes changed
 * ones back. SimpleBody keeps the value set last and answers both kinds of read from it. In
 * LazyCachedBody a setter stores a pending value and queues notifications; when the update
 * notification arrives, updateBody replaces the body's range in the file through writeValue. Until
 * then reads give the pending value, and afterwards they go to the file again. A write changes the
 * size of its own body but not the offsets of others, so the holder of several bodies in one file
 * must move those behind it with adjustWithOffset.
 */
#include "model/Body.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDFileDescriptor.h"

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

bool Body::writeToFile(const std::string& path, bool atomically)
{
    // A body without a value returns false before the target file is touched.
    std::optional<std::string> data = dataValue();
    if (!data)
        return false;
    try {
        if (atomically) {
            PDFileDescriptor::replaceFile(path, -1, {PDFileDescriptor::Piece::text(*data)});
        } else {
            // O_TRUNC empties an existing file before the bytes go in, so a failed write can leave
            // it short. Mode 0600 counts only when the file is created.
            PDFileDescriptor::Descriptor fd = PDFileDescriptor::openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            PDFileDescriptor::writeAll(fd.get(), *data, path);
            fd.close(path);
        }
        return true;
    } catch (const PDException& e) {
        // Only PDException is turned into false; another exception type passes on to the caller.
        PD_LOG_ERROR("Body", e.reason());
        return false;
    }
}

// SimpleBody

std::shared_ptr<SimpleBody> SimpleBody::bodyWithString(std::string text)
{
    auto body = std::make_shared<SimpleBody>();
    body->stringValue_ = std::move(text);
    return body;
}

std::shared_ptr<SimpleBody> SimpleBody::bodyWithData(std::string data)
{
    auto body = std::make_shared<SimpleBody>();
    body->dataValue_ = std::move(data);
    return body;
}

std::optional<std::string> SimpleBody::dataValue()
{
    // With neither value set the result is nullopt, while an empty string that was set still
    // counts as a value.
    return dataValue_ ? dataValue_ : stringValue_;
}

void SimpleBody::setDataValue(const std::string& data)
{
    dataValue_ = data;
    stringValue_.reset();
}

std::optional<std::string> SimpleBody::stringValue()
{
    return stringValue_ ? stringValue_ : dataValue_;
}

void SimpleBody::setStringValue(const std::string& text)
{
    stringValue_ = text;
    dataValue_.reset();
}

// LazyCachedBody

LazyCachedBody::LazyCachedBody(std::string path, uint64_t offset, uint64_t size)
    : offset_(offset), size_(size), path_(std::move(path))
{
    // The callback holds this, which is why the class cannot be copied and the destructor drops
    // the observer.
    updateObserver_ = PDNotificationCenter::defaultCenter().addObserver(
        PDUpdateBodyNotification, notificationObject(), [this](const PDNotification& n) {
            if (n.object() != notificationObject())
                PDException::raise(NSInternalInconsistencyException,
                                   PDFormat("Body updated %@ does not equal self %@",
                                            PDFormat("%p", n.object()),
                                            PDFormat("%p", notificationObject())));
            updateBody();
        });
}

LazyCachedBody::~LazyCachedBody()
{
    updateObserver_.reset();
}

std::shared_ptr<LazyCachedBody> LazyCachedBody::bodyWithPath(std::string path, uint64_t offset,
                                                             uint64_t size)
{
    return std::make_shared<LazyCachedBody>(std::move(path), offset, size);
}

std::optional<std::string> LazyCachedBody::readFile()
{
    // An invalidated body gives no value without opening the file, as its range may now cover
    // another message.
    if (!valid_)
        return std::nullopt;
    try {
        return PDFileDescriptor::readRange(path_, offset_, size_);
    } catch (const std::exception& e) {
        // A PDException carries its text in reason(); others, such as a failed allocation, offer
        // only what().
        const auto* named = dynamic_cast<const PDException*>(&e);
        PD_LOG_ERROR("LazyCachedBody",
                     PDFormat("Exception received while opening message body: %@",
                              named ? named->reason() : std::string(e.what())));
        return std::nullopt;
    }
}

std::optional<std::string> LazyCachedBody::dataValue()
{
    // Pending values are looked at before readFile tests valid_, so an invalidated body still
    // returns a value that was set on it.
    if (updateData_)
        return tempData_;
    if (updateString_)
        return tempString_;
    return readFile();
}

std::optional<std::string> LazyCachedBody::stringValue()
{
    if (updateString_)
        return tempString_;
    if (updateData_)
        return tempData_;
    return readFile();
}

void LazyCachedBody::setDataValue(const std::string& data)
{
    setPending(data, true);
}

void LazyCachedBody::setStringValue(const std::string& text)
{
    setPending(text, false);
}

void LazyCachedBody::setPending(const std::string& value, bool asData)
{
    if (value.empty() && size_ == 0)
        return;
    // The latest value wins: a pending value of the other kind is dropped.
    if (asData) {
        tempData_ = value;
        // A flag marks the pending value, not its length, because an empty string is a real new
        // value: it clears the body in the file.
        updateData_ = true;
        tempString_.clear();
        updateString_ = false;
    } else {
        tempString_ = value;
        updateString_ = true;
        tempData_.clear();
        updateData_ = false;
    }
    // Without notifications the value stays pending until updateBody is called directly.
    if (!notifiesObservers_)
        return;
    // The order of the two matters: size_ has its new value only once the first has been handled.
    auto& queue = PDNotificationQueue::defaultQueue();
    queue.enqueueNotification(PDNotification(PDUpdateBodyNotification, notificationObject()),
                              PDNotificationQueue::PostASAP);
    queue.enqueueNotification(PDNotification(PDBodyUpdated, notificationObject()),
                              PDNotificationQueue::PostASAP);
}

void LazyCachedBody::updateBody()
{
    if (!valid_)
        return;
    if (updateData_) {
        // The flag falls after writeValue returns, so a raise skips the clearing and reads keep
        // giving the new value.
        writeValue(tempData_);
        tempData_.clear();
        updateData_ = false;
    }
    if (updateString_) {
        writeValue(tempString_);
        tempString_.clear();
        updateString_ = false;
    }
}

// The write is a closure so that the guard can choose when to run it. updateBody drops the pending
// value once this returns, so a guard that refuses the write has to raise and not just return.
void LazyCachedBody::writeValue(const std::string& value)
{
    auto write = [&] {
        // Stays open during the replacement because the unchanged parts before and after the body
        // are copied from it.
        PDFileDescriptor::Descriptor source = PDFileDescriptor::openFile(path_, O_RDONLY);
        struct stat st {};
        if (::fstat(source.get(), &st) != 0)
            PDFileDescriptor::raiseError("Unable to examine", path_, errno);
        uint64_t fileSize = static_cast<uint64_t>(st.st_size);
        // Compared in two steps so that offset_ + size_ cannot wrap. In a file of 100 bytes,
        // offset 90 with size 20 fails because 20 > 10.
        if (offset_ > fileSize || size_ > fileSize - offset_)
            PDException::raise(PDFileException, "Body lies beyond the end of " + path_);
        uint64_t end = offset_ + size_;
        // For a file of 100 bytes, offset 40, size 10 and a value of 25 bytes, bytes 0 to 39 are
        // kept, the value follows, then the 50 bytes from 50 on: 115 in total.
        PDFileDescriptor::replaceFile(path_, source.get(),
                              {PDFileDescriptor::Piece::range(0, offset_), PDFileDescriptor::Piece::text(value),
                               PDFileDescriptor::Piece::range(end, fileSize - end)});
        PDFileDescriptor::closeInBackground(std::move(source));
        // Changed only after the file was replaced, so a failed write leaves the window matching
        // the old file.
        size_ = value.size();
    };
    try {
        if (writeGuard_)
            writeGuard_(*this, write);
        else
            write();
    } catch (const PDException& e) {
        // The cause is logged here because the exception raised next names just the path.
        PD_LOG_ERROR("LazyCachedBody", e.reason());
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@ %@: unable to write body: %@", "LazyCachedBody",
                                    "_setDataValue:", path_));
    }
}

void LazyCachedBody::adjustWithOffset(int64_t amount)
{
    // Adding one before negating avoids overflow for the smallest int64_t: -5 gives 4, then 5. The
    // other branch checks the room left below UINT64_MAX.
    bool outOfBounds = amount < 0 ? static_cast<uint64_t>(-(amount + 1)) + 1 > offset_
                                  : static_cast<uint64_t>(amount) > UINT64_MAX - offset_;
    if (outOfBounds)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Offset (%lld) out of bounds for current postion (%llu)",
                                    static_cast<long long>(amount),
                                    static_cast<unsigned long long>(offset_)));
    offset_ = amount < 0 ? offset_ - (static_cast<uint64_t>(-(amount + 1)) + 1)
                         : offset_ + static_cast<uint64_t>(amount);
}
