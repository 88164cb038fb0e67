// Mailboxes: the named places a user opens. A local mailbox is a directory "NAME.mbox"
// under the mailboxes directory holding the mbox file "mbox" (and, later, its table of
// contents and lock file). There is at most one BerkleyMailbox object per mbox file.
// "Active" receives fetched mail; "Drafts" and "Outgoing" hold unsent and sent mail.
#pragma once

#include "storage/MessageRepository.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class PDLockFile;
class BerkleyMailbox;
class HostObject;
class RemoteHostMessageRepository;
class Imap4MessageRepository;

inline constexpr const char* PDMailboxCreated = "PDMailboxCreated";
inline constexpr const char* PDMailboxDeleted = "PDMailboxDeleted";
inline constexpr const char* PDCloseMailboxes = "PDCloseMailboxes";

class Mailbox {
public:
    enum Status : unsigned { Idle = 0, Opening = 1, Loaded = 2 };

    virtual ~Mailbox() = default;

    virtual bool canDelete() const = 0;
    virtual bool canAdd() const = 0;
    virtual bool isTransferDestination() const = 0;
    virtual MessageRepositoryPtr repository() = 0;
    virtual bool isRepositoryInitialized() const = 0;
    // Off the main thread, before open(): makes the repository and reads what the viewer
    // will show first. Failures raise, with a text naming the mailbox.
    virtual void load() { repository(); }
    // Main thread: shows the mailbox in its viewer; false when it was not shown.
    virtual bool open() = 0;
    // Removes the mailbox and everything in it; false when that failed.
    virtual bool deleteMailbox() = 0;
    // A new mailbox beside this one; local kinds create a local mailbox in directory.
    virtual std::shared_ptr<Mailbox> createMailboxNamedAtPath(const std::string& name,
                                                              const std::string& directory);

    // The mailboxes directory, from MailboxesDirectory at first use.
    static std::string mailboxPath();
    static void setMailboxPath(const std::string& path);
    static std::shared_ptr<BerkleyMailbox> createMailboxNamed(const std::string& name);
    static std::shared_ptr<BerkleyMailbox> createMailboxNamed(const std::string& name,
                                                              const std::string& directory);

    // Appends the source's messages at the indices here, then deletes them there.
    bool transferMessages(const PDIndexList& indices, Mailbox& source);

    unsigned status() const { return status_.load(); }
    void setStatus(unsigned status) { status_.store(status); }

private:
    std::atomic<unsigned> status_{Idle};
};

class BerkleyMailbox : public Mailbox, public std::enable_shared_from_this<BerkleyMailbox> {
public:
    // The one mailbox on the mbox file (path standardised).
    static std::shared_ptr<BerkleyMailbox> initWithPath(const std::string& path);
    static std::shared_ptr<BerkleyMailbox> cachedMailboxWithPath(const std::string& path);
    static std::shared_ptr<BerkleyMailbox> activeMailbox();
    static std::shared_ptr<BerkleyMailbox> draftsMailbox();
    static std::shared_ptr<BerkleyMailbox> outgoingMailbox();

    bool canDelete() const override { return true; }
    bool canAdd() const override { return true; }
    bool isTransferDestination() const override { return true; }
    MessageRepositoryPtr repository() override;
    bool isRepositoryInitialized() const override;
    bool deleteMailbox() override;
    // Takes the lock file (asking the user whether to force another holder's lock), then
    // hands the mailbox to the viewer opener. The lock is held until viewerDidClose().
    bool open() override;

    // The ui layer's viewer: the opener shows (or brings forward) the mailbox's viewer and
    // answers whether it did; the closer closes it. Both run on the main thread.
    using ViewerOpener = std::function<bool(const std::shared_ptr<BerkleyMailbox>&)>;
    using ViewerCloser = std::function<void(const std::shared_ptr<BerkleyMailbox>&)>;
    static void setViewerOpener(ViewerOpener opener);
    static void setViewerCloser(ViewerCloser closer);
    // The viewer window closed: the lock file is given up.
    void viewerDidClose();
    bool hasViewer() const { return viewerShown_; }

    const std::string& path() const { return path_; }
    // The mailbox directory's name ends with "Active.mbox".
    bool isIncomingDestination() const;
    // The lock file beside the mbox file, held while a viewer shows the mailbox.
    const std::shared_ptr<PDLockFile>& lockFile() const { return lock_; }

    explicit BerkleyMailbox(std::string path);

private:
    std::string path_;
    mutable std::mutex repositoryLock_;
    MessageRepositoryPtr repository_;
    std::shared_ptr<PDLockFile> lock_;
    bool viewerShown_ = false;
};

// An account on a remote host as a mailbox: its messages as the server lists them, each
// downloaded into the cache directory when first read. A plain remote mailbox is the
// account's inbox on a POP-style host; it is fetched from and takes no messages.
class RemoteMailbox : public Mailbox, public std::enable_shared_from_this<RemoteMailbox> {
public:
    // Without a cache directory the repository uses the account's default one.
    explicit RemoteMailbox(std::shared_ptr<HostObject> host, std::string cachingPath = {});

    bool canDelete() const override { return false; }
    bool canAdd() const override { return true; }
    bool isTransferDestination() const override { return false; }
    virtual bool isMailSource() const { return true; }
    MessageRepositoryPtr repository() override;
    std::shared_ptr<RemoteHostMessageRepository> remoteRepository();
    bool isRepositoryInitialized() const override;
    // Lists the server's headers afresh; raises "<mailbox>: <reason>" when the session fails.
    void load() override;
    bool open() override;
    bool deleteMailbox() override { return false; }

    // The ui layer's viewer, as for local mailboxes.
    using ViewerOpener = std::function<bool(const std::shared_ptr<RemoteMailbox>&)>;
    using ViewerCloser = std::function<void(const std::shared_ptr<RemoteMailbox>&)>;
    static void setViewerOpener(ViewerOpener opener);
    static void setViewerCloser(ViewerCloser closer);
    // The viewer closed. The repository stays: the fetcher may hold it as a source.
    void viewerDidClose() { viewerShown_ = false; }
    bool hasViewer() const { return viewerShown_; }

    const std::shared_ptr<HostObject>& host() const { return host_; }
    const std::string& cachingPath() const { return cachingPath_; }

protected:
    virtual std::shared_ptr<RemoteHostMessageRepository> makeRepository();
    void closeViewer();

    std::shared_ptr<HostObject> host_;
    std::string cachingPath_;
    mutable std::mutex repositoryLock_;
    std::shared_ptr<RemoteHostMessageRepository> repository_;
    bool viewerShown_ = false;
};

// A mailbox on an IMAP4 server. It takes messages (appended on the server), and new
// mailboxes are created beside it on the server.
class Imap4Mailbox : public RemoteMailbox {
public:
    // mailbox is the server's name (UTF-8), delimiter its hierarchy delimiter ("" when the
    // server has none or it is not known).
    Imap4Mailbox(std::shared_ptr<HostObject> host, std::string mailbox, std::string delimiter = {},
                 std::string cachingPath = {});

    bool canDelete() const override { return !inbox_; }
    bool isTransferDestination() const override { return true; }
    bool isMailSource() const override { return mailSource_; }
    void setMailSource(bool flag) { mailSource_ = flag; }
    bool isINBOX() const { return inbox_; }
    void setINBOX(bool flag) { inbox_ = flag; }
    const std::string& mailboxName() const { return mailbox_; }
    const std::string& delimiter() const { return delimiter_; }
    std::shared_ptr<Imap4MessageRepository> imapRepository();
    // Shown as "user@host - NAME".
    void setTitle(std::string title) { title_ = std::move(title); }

    // Deletes the mailbox on the server; a refusal raises with the server's reason.
    bool deleteMailbox() override;
    // Creates NAME beside this mailbox on the server (directory is not used) and gives the
    // new mailbox, its cache directory beside this one's; a refusal raises
    // "%@: unable to create %@: %@".
    std::shared_ptr<Mailbox> createMailboxNamedAtPath(const std::string& name, const std::string& directory) override;

protected:
    std::shared_ptr<RemoteHostMessageRepository> makeRepository() override;

private:
    std::string mailbox_;
    std::string delimiter_;
    std::string title_;
    bool mailSource_ = false;
    bool inbox_ = false;
};
