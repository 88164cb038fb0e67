// Decoded attachments as files: the directory they are written to while the program runs,
// and which file belongs to which part.
//
// A part is known by a message key (its Content-ID, else its Message-ID) and a file name;
// the first request for a pair picks a free path in the directory and remembers it, so a
// message shown twice finds the files written the first time and two parts with the same
// name never share a file. Every path handed out lies directly inside the directory: only
// the last component of a name is used, and names such as ".." are replaced.
#pragma once

#include "foundation/PDNotification.h"
#include "foundation/PDRichText.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

class Message;
class Header;

class AttachmentRegistry {
public:
    // The shared registry, made on first use: this run's store (see registryForThisRun)
    // inside "attachments" in the per-user temporary directory, emptied and removed when
    // the process exits.
    static std::shared_ptr<AttachmentRegistry> defaultRegistry();
    // Replaces the shared registry (null: make a new one on next use).
    static void setDefaultRegistry(std::shared_ptr<AttachmentRegistry> registry);

    // Creates the directory (mode 0700) when it does not exist; failure raises
    // NSInternalInconsistencyException "Unable to create attachment path: %@". Empties it
    // on "PDProcessWillTerminate".
    explicit AttachmentRegistry(std::string attachmentPath);
    ~AttachmentRegistry();
    AttachmentRegistry(const AttachmentRegistry&) = delete;
    AttachmentRegistry& operator=(const AttachmentRegistry&) = delete;

    std::string attachmentPath() const;
    void setAttachmentPath(std::string path);

    void registerAttachmentPath(const std::string& path, const std::string& messageID,
                                const std::string& filename);
    void registerAttachmentPath(const std::string& path, Message& message, const std::string& filename);

    // The path for a part's file: the registered one, else a free path in the directory,
    // registered from now on.
    std::string attachmentPathForMessageID(const std::string& messageID, const std::string& filename);
    // The key is the header's Content-ID, else its Message-ID; a header with neither gets
    // a new Message-ID. The key is given back through messageID.
    std::string attachmentPathForMessage(Message& message, const std::string& filename,
                                         std::string* messageID = nullptr);
    // A new name, "<seconds>_<counter>", free in the directory.
    std::string uniqueFileNameAtAttachmentPath();

    // Removes everything in the directory and forgets the registered paths.
    void flushAttachments();

    // A store of this process's own inside parent: "run-<pid>", held by a lock on
    // "run-<pid>.lock" that ends with the process. First removes the stores of runs
    // that have ended (their locks are free) and anything else left in parent.
    static std::shared_ptr<AttachmentRegistry> registryForThisRun(const std::string& parent);
    // Of a store made by registryForThisRun: empties it and removes it and its lock.
    void endRun();

    // The last path component of name, without control characters; empty when nothing
    // usable is left ("", ".", "..").
    static std::string safeFileName(const std::string& name);
    // The key under which a header's parts are registered, made when absent.
    static std::string messageKey(Header& header);

private:
    // "<seconds>_<counter>"; called with lock_ held.
    std::string newFileName();

    mutable std::mutex lock_;
    std::string attachmentPath_;
    std::map<std::string, std::map<std::string, std::string>> registry_;
    unsigned counter_ = 0;
    PDObserverToken terminateObserver_;
    int runLock_ = -1; // the lock of a run's store
    std::string runLockPath_;
};

// The attachment character of a message view: a file (or folder) written from a message
// part, which it keeps.
class MessageTextAttachment : public PDTextAttachment {
public:
    MessageTextAttachment(std::string fileName, std::string path, IconKind kind = IconKind::File);

    const std::shared_ptr<Message>& message() const { return message_; }
    void setMessage(std::shared_ptr<Message> message) { message_ = std::move(message); }
    // Where the file was written.
    const std::string& path() const { return path_; }
    const std::string& preferredFileName() const { return fileName(); }

    bool isEqual(const PDTextAttachment& other) const override;
    // "[Attachment: name]" in plain text.
    std::string textEquivalent() const override;

private:
    std::string path_;
    std::shared_ptr<Message> message_;
};

using MessageTextAttachmentPtr = std::shared_ptr<MessageTextAttachment>;
