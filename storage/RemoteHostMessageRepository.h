// One account on a remote mail host as a message repository, through the account's protocol
// translator. As a mail source for the fetcher it downloads every waiting message in one
// session into the spool file "all_messages" of its cache directory and hands them over;
// when the account deletes after receipt the fetcher then asks it to delete them on the
// server. Browsed, it lists the server's headers and downloads a message into a cache file
// named by its 1-based number ("%08u") the first time its body is read.
//
// The cache directory is "<per-user temporary directory>/<user>_<host>_<protocol>", that is
// $TMPDIR/pellwin-UID/alice_mail.example.org_POP3, created with mode 0700. A "/" in the user
// or host name is written "%2F" so that the directory stays where it belongs. Every regular
// file in the cache directory is part of the cache: update, a new cache directory and the
// repository's end remove them all.
//
// Messages handed out are held in memory, so nothing that later happens to the spool file
// can change what the fetcher appends. retrieveMessagesInBatches hands them over a few
// megabytes at a time while the session goes on, so that memory does not grow with the
// mail waiting.
#pragma once

#include "storage/MessageRepository.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HostObject;
class ProtocolTranslator;
class RemoteSessionObserver;
using HostObjectPtr = std::shared_ptr<HostObject>;
using HostList = std::vector<HostObjectPtr>;
using ProtocolTranslatorPtr = std::shared_ptr<ProtocolTranslator>;

inline constexpr const char* PDRemoteSpoolFileName = "all_messages";

class RemoteHostMessageRepository : public MessageRepository {
public:
    // The default cache directory; an unknown protocol raises
    // NSInternalInconsistencyException "No ProtocolTranslator found for protocol: %@".
    explicit RemoteHostMessageRepository(const HostObjectPtr& host);
    // Cache problems raise NSInternalInconsistencyException ("Unable to create cache
    // directory: %@", "Cache directory not writable: %@").
    RemoteHostMessageRepository(const HostObjectPtr& host, const std::string& cachingPath);
    ~RemoteHostMessageRepository() override;
    RemoteHostMessageRepository(const RemoteHostMessageRepository&) = delete;
    RemoteHostMessageRepository& operator=(const RemoteHostMessageRepository&) = delete;

    static std::shared_ptr<RemoteHostMessageRepository> repositoryWithRemoteHost(const HostObjectPtr& host);
    // "<temporary directory>/<user>_<host>_<protocol>".
    static std::string defaultCachingPath(const HostObject& host);
    // One fetch source per enabled host whose protocol is not IMAP4, in list order. A host
    // no translator serves is logged and left out.
    static std::vector<MessageRepositoryPtr> mailSourcesForHosts(const HostList& hosts);

    std::string cachingPath();
    void setCachingPath(const std::string& path);
    const ProtocolTranslatorPtr& protocolTranslator() const { return protocolTranslator_; }
    const HostObjectPtr& hostObject() const { return hostObject_; }
    // "user@host".
    std::string title() override;
    void setTitle(const std::string& title);

    // Browsing: the server's headers, fetched on first use.
    unsigned numberOfMessages() override;
    // Lists the server's headers again (the cache is flushed). A session that fails raises
    // NSInternalInconsistencyException "<title>: <reason>" and keeps no list, so the next
    // use asks again; its problems are not shown on their own.
    std::vector<std::shared_ptr<Header>> reloadHeaders();
    std::vector<std::shared_ptr<Header>> headers() override;
    std::shared_ptr<Header> headerAtIndex(unsigned index) override;
    MessagePtr messageAtIndex(unsigned index) override;
    // Downloads message number (1-based) into its cache file unless it is there; false
    // when the translator delivered nothing.
    bool cacheMessageWithNumber(unsigned number);
    // The message with its body in the cache; a download that fails raises
    // NSInternalInconsistencyException "Unable to download message %u of %@: %@".
    MessagePtr downloadedMessageAtIndex(unsigned index);
    std::string cacheFilePath(unsigned number);

    // Fetching. Nothing for a disabled account or when the session fails (retrievalError()
    // then says why). The 0-based indices are withheld when the spool file does not hold
    // exactly the messages the translator reported, so that nothing is deleted unseen.
    std::vector<MessagePtr> messagesWithRetrievedIndices(std::optional<PDIndexList>* indices) override;
    void retrieveMessagesInBatches(const MessageBatchConsumer& consume, std::optional<PDIndexList>* indices) override;
    // About how many bytes of mail a batch holds (4 MiB unless set).
    void setBatchBytes(std::uint64_t bytes) { batchBytes_ = bytes; }
    std::string retrievalError() override;
    // Remembers the unique ids of what was retrieved, so that an account that keeps its
    // mail on the server hands each message over once.
    void retrievedMessagesStored() override;
    // The account's deleteAfterReceipt.
    bool shouldDeleteAfterRetrieve() override;
    bool deleteMessageAtIndex(unsigned index) override;
    // Deletes on the server, whatever the translator's own setting; on a refusal the
    // failing index goes to failureIndex and the header list is fetched again.
    bool deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex = nullptr) override;
    // Sets the header's flag only; the server is not told.
    bool markMessageDeleted(bool deleted, unsigned index) override;
    // Fetches the header list again and flushes the cache.
    bool update() override;
    // Remote POP-style hosts take no messages: raises NSInternalInconsistencyException.
    void appendMessage(const MessagePtr& message) override;
    // Removes the spool file when the fetcher will not delete (the account keeps its mail).
    void endTransaction() override;

    // Empties the message cache and removes every regular file of the cache directory.
    void flushCache();
    // The cached message files ("0..."), in ascending name order.
    std::vector<std::string> cacheDirectoryContents();

protected:
    // While one lives, the session's problems are kept for the caller instead of shown:
    // the caller reports the failure once, with the account and folder.
    class QuietSession {
    public:
        explicit QuietSession(RemoteHostMessageRepository& repository);
        ~QuietSession();
        QuietSession(const QuietSession&) = delete;
        QuietSession& operator=(const QuietSession&) = delete;
        // Why the session failed: the translator's error, else the last problem it
        // reported, else fallback.
        std::string failure(const std::string& fallback) const;

    private:
        RemoteHostMessageRepository& repository_;
    };
    void postUpdated();
    std::optional<std::vector<std::shared_ptr<Header>>>& heldHeaders() { return headers_; }

private:
    void removeSpoolFile();
    // The messages of the spool file, bodies in memory; the file is removed when asked.
    std::vector<MessagePtr> takeSpooledMessages(bool remove);
    void correctCachedMessagesWithDeletedIndices(const PDIndexList& indices);
    void moveMessage(const std::string& name, unsigned number, unsigned byOffset);
    void correctHeaders();

    HostObjectPtr hostObject_;
    ProtocolTranslatorPtr protocolTranslator_;
    std::optional<std::vector<std::shared_ptr<Header>>> headers_;
    std::map<unsigned, MessagePtr> messages_;
    std::string cachePath_;
    std::string title_;
    std::string retrievalError_;
    std::uint64_t batchBytes_ = 4u << 20;
    std::shared_ptr<RemoteSessionObserver> sessionObserver_;
};

using RemoteHostMessageRepositoryPtr = std::shared_ptr<RemoteHostMessageRepository>;
