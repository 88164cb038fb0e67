// Message bodies: in memory (SimpleBody) or a window onto a mailbox file that is read only
// when asked for (LazyCachedBody).
//
// Mail is bytes. A body's text (stringValue) and its bytes (dataValue) are the same byte
// string: the 8-bit encoding is ISO-8859-1, one byte per character, so the conversion
// between the two is the identity and never loses anything. Charset decoding for display
// is the MIME layer's business.
//
// A lazy body that is given a new value keeps it pending and, when it notifies, queues
// "_PDUpdateBody" then "PDBodyUpdated" (object: the body as const Body*) on the calling
// thread's notification queue. The first makes the body write the value into its file; the
// second tells the repository that handed it out to move the offsets behind it.
#pragma once

#include "foundation/PDNotification.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

inline constexpr const char* PDBodyUpdated = "PDBodyUpdated";
inline constexpr const char* PDUpdateBodyNotification = "_PDUpdateBody";

class Body {
public:
    virtual ~Body() = default;

    // nullopt: no value (an empty body, or a lazy body whose file could not be read).
    virtual std::optional<std::string> dataValue() = 0;
    virtual void setDataValue(const std::string& data) = 0;
    virtual std::optional<std::string> stringValue() = 0;
    virtual void setStringValue(const std::string& text) = 0;
    // The backing file; nothing for an in-memory body.
    virtual std::optional<std::string> path() const = 0;

    // Writes dataValue to the file; atomically: through a new file renamed into place.
    bool writeToFile(const std::string& path, bool atomically);

    // The identity of a body in notifications.
    const void* notificationObject() const { return static_cast<const Body*>(this); }
};

using BodyPtr = std::shared_ptr<Body>;

class SimpleBody : public Body {
public:
    SimpleBody() = default;
    static std::shared_ptr<SimpleBody> bodyWithString(std::string text);
    static std::shared_ptr<SimpleBody> bodyWithData(std::string data);

    std::optional<std::string> dataValue() override;
    void setDataValue(const std::string& data) override;
    std::optional<std::string> stringValue() override;
    void setStringValue(const std::string& text) override;
    std::optional<std::string> path() const override { return std::nullopt; }

private:
    // At most one is set; setting one clears the other.
    std::optional<std::string> stringValue_;
    std::optional<std::string> dataValue_;
};

// The bytes [offset, offset + size) of a mailbox file. Offsets are 64-bit so that mailboxes
// beyond 4 GB are read where they are, not at a wrapped position.
class LazyCachedBody : public Body {
public:
    LazyCachedBody(std::string path, uint64_t offset, uint64_t size);
    ~LazyCachedBody() override;
    LazyCachedBody(const LazyCachedBody&) = delete;
    LazyCachedBody& operator=(const LazyCachedBody&) = delete;

    static std::shared_ptr<LazyCachedBody> bodyWithPath(std::string path, uint64_t offset,
                                                        uint64_t size);

    std::optional<std::string> dataValue() override;
    void setDataValue(const std::string& data) override;
    std::optional<std::string> stringValue() override;
    void setStringValue(const std::string& text) override;
    std::optional<std::string> path() const override { return path_; }

    uint64_t offset() const { return offset_; }
    uint64_t size() const { return size_; }
    void setSize(uint64_t size) { size_ = size; }
    // Moves the window; a result below zero raises NSInternalInconsistencyException and
    // leaves the offset as it was.
    void adjustWithOffset(int64_t amount);

    bool notifiesObservers() const { return notifiesObservers_; }
    void setNotifiesObservers(bool flag) { notifiesObservers_ = flag; }
    // Whether a new value waits to be written: reads give it, not the file.
    bool hasPendingValue() const { return updateData_ || updateString_; }

    // The repository's tables no longer describe this window (its mailbox was re-read):
    // reads give nothing from now on and a new value stays in memory, so a stale body can
    // neither show another message's text nor overwrite it.
    void invalidate() { valid_ = false; }
    bool isValid() const { return valid_; }

    // Writes the pending values into the file (what "_PDUpdateBody" does). A failed write
    // raises NSInternalInconsistencyException and keeps the value pending.
    void updateBody();

    // The owner of the file runs each write of this body through its guard (under its own
    // lock, after checking the file), so that a write cannot race its appends.
    using WriteGuard = std::function<void(LazyCachedBody& body, const std::function<void()>& write)>;
    void setWriteGuard(WriteGuard guard) { writeGuard_ = std::move(guard); }

private:
    void setPending(const std::string& value, bool asData);
    void writeValue(const std::string& value);
    std::optional<std::string> readFile();

    uint64_t offset_;
    uint64_t size_;
    std::string path_;
    std::string tempData_;
    bool updateData_ = false;
    std::string tempString_;
    bool updateString_ = false;
    bool notifiesObservers_ = true;
    bool valid_ = true;
    WriteGuard writeGuard_;
    PDObserverToken updateObserver_;
};
