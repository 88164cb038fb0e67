// The client side of a mail retrieval protocol, and the registry that picks one for a host.
//
// A translator serves one operation on one account: it opens its line connection, logs in
// through the protocol primitives a subclass supplies, writes the retrieved messages one by
// one into a private temporary spool file in mbox form ("From " line, header, body, LF line
// ends) through a SpoolWriter, and, when at least one message arrived and the spool was
// finished without a fault, appends that file to the mail destination under both lock files.
// Deleting on the server is a separate request, never part of a retrieval.
//
// Progress, problems and questions go to the session's observer (see SessionObserver.h):
// progress 0 at the start of an operation, up to about 800 while messages pass, 1000 on
// every way out; questions block only the calling thread. A spool that could not be written
// or finished is told to the observer and the retrieval answers 0; other exceptions raised
// by the dialogue or the file layer reach the caller after the session has been closed.
//
// Files: the temporary spool, its lock file and any save file live in the per-user
// temporary directory, created 0600 and never through a symbolic link.
#pragma once

#include "foundation/PDFormat.h"
#include "protocols/SessionObserver.h"
#include "protocols/SpoolWriter.h"
#include "protocols/UniqueIdStore.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class HostObject;
class Header;
class PDLockFile;
class PDPortHandler;

using HostObjectPtr = std::shared_ptr<HostObject>;
using HeaderPtr = std::shared_ptr<Header>;

class ProtocolTranslator {
public:
    // A translator class as the registry sees it.
    struct TranslatorClass {
        std::string protocol;
        std::function<int()> protocolPort;
        std::function<std::shared_ptr<ProtocolTranslator>()> make;
    };

    // The classes in search order: IMAP4, IMAP2, POP2, POP3 (those built in), then any
    // added with registerTranslatorClass.
    static std::vector<TranslatorClass> translators();
    // Adds a class; one with the protocol of a known class replaces it in its place.
    static void registerTranslatorClass(TranslatorClass translatorClass);

    // A configured translator for the host's protocol; the host's port becomes the
    // protocol's standard port. An unknown protocol raises NSInternalInconsistencyException
    // "No ProtocolTranslator found for protocol: %@".
    static std::shared_ptr<ProtocolTranslator> translatorForHost(const HostObjectPtr& host);

    // A new translator for the host, forwarded to the instance operation of the same name.
    static int retrieveMailFromHost(const HostObjectPtr& host,
                                    std::vector<int>* retrievedIndices = nullptr);
    static int retrieveMailFromHost(const std::vector<int>& indices, const HostObjectPtr& host);
    static bool deleteMailFromHost(const HostObjectPtr& host);
    static bool deleteMailFromHost(const std::vector<int>& indices, const HostObjectPtr& host,
                                   int* failedIndex = nullptr);

    // Where the session's progress, problems and questions go; null puts back the default,
    // the program's shared gauge and main error handler.
    void setObserver(std::shared_ptr<SessionObserver> observer);
    SessionObserver& observer() const { return *observer_; }

    // The "SpoolUsername" default (the login name unless set).
    static std::string spoolUsername();

    ProtocolTranslator();
    virtual ~ProtocolTranslator();
    ProtocolTranslator(const ProtocolTranslator&) = delete;
    ProtocolTranslator& operator=(const ProtocolTranslator&) = delete;

    // --- Primitives of the protocol dialogue; these versions do nothing and answer NO,
    // 0 or nothing.
    virtual std::string protocol() const { return {}; }
    virtual bool userLogin() { return false; }
    virtual bool passwordLogin() { return false; }
    virtual bool logOut() { return false; }
    virtual int numberOfMessages() { return 0; }
    // Writes message index (1-based) into the temporary spool; false also when the message
    // was passed over. What a false answer wrote is cut off again by the caller.
    virtual bool retrieveMessageAtIndex(int index);
    virtual bool deleteMessageAtIndex(int index);
    // The messages a retrieval is about to ask for, in order; a protocol may send its
    // commands for them ahead of time.
    virtual void willRetrieve(const std::vector<int>&) {}
    // Replies to commands sent ahead are still to be read: the connection's buffered
    // lines must then be kept.
    virtual bool hasRepliesAhead() const { return false; }
    // Each in turn, stopping at the first refused (its number in failedIndex); a protocol
    // may send them all at once.
    virtual bool deleteMessagesAtIndices(const std::vector<int>& indices, int* failedIndex);
    virtual std::vector<HeaderPtr> retrieveHeadersFrom(const HostObjectPtr& host);
    virtual HeaderPtr mailHeaderAtIndex(int index);
    // Asks the server, after its greeting, to go on in TLS (STLS, STARTTLS) and starts it;
    // false, with the reason in error(), when the server does not offer it or it failed.
    virtual bool startTLS();
    // The server's lasting unique id of message index in this session; nothing when the
    // server gives none.
    virtual std::optional<std::string> uniqueIdAtIndex(int index);
    // How many messages the session's listing of unique ids named; nothing when there was
    // none.
    virtual std::optional<int> uniqueIdCount();

    // --- Configuration.
    // A path beginning "|" is kept as it is; any other gets the SpoolUsername default as
    // its last component.
    void setMailDestination(const std::string& path);
    // The destination exactly as given.
    void setSpoolFile(const std::string& path);
    const std::string& mailDestination() const { return mailDestination_; }
    const std::string& tempMailFile() const { return tempMailFile_; }

    // Whether writeMessagesToMailDestination syncs the destination to disk (the default).
    // A private spool that is read back at once may go without: the mailbox it feeds is
    // synced before anything is deleted on the server.
    void setSynchronizesMailDestination(bool flag) { synchronizesMailDestination_ = flag; }
    bool synchronizesMailDestination() const { return synchronizesMailDestination_; }
    void setDeleteMessages(bool flag) { deleteMessages_ = flag; }
    bool deleteMessages() const { return deleteMessages_; }
    void setRetrieveReadMessages(bool flag) { retrieveReadMessages_ = flag; }
    bool retrieveReadMessages() const { return retrieveReadMessages_; }
    void setContextHost(const HostObjectPtr& host) { contextHost_ = host; }
    const HostObjectPtr& contextHost() const { return contextHost_; }
    bool launchMail() const { return launchMail_; }

    template <typename... Args>
    void setError(std::string_view format, const Args&... args)
    {
        errorMessage_ = PDFormat(format, args...);
    }
    const std::string& error() const { return errorMessage_; }

    PDPortHandler& portHandler() const { return *portHandler_; }
    const std::string& connectResponse() const { return connectResponse_; }

    // The file of unique ids of the messages already stored from this account; while set,
    // a retrieval that does not retrieve read messages passes over the messages it names,
    // and a deletion deletes a message only while its number still carries the id it was
    // retrieved with.
    void setUniqueIdStorePath(const std::string& path) { uniqueIdStorePath_ = path; }
    const std::string& uniqueIdStorePath() const { return uniqueIdStorePath_; }
    // Adds the ids of the last retrieval's messages to the store (forgetting those the
    // server no longer held) and saves it: call once they are safely stored.
    void commitRetrievedIds();

    // --- Sessions.
    // Connects on the host's own port, else the protocol's standard one for its security
    // (TLS from the first byte, or upgraded after the greeting), reads the greeting and
    // logs in; true when logged in. A user name or password holding CR or LF is refused
    // before anything is sent.
    bool login(const HostObjectPtr& host);
    // Retrieves every waiting message; the number delivered to the destination, with their
    // 1-based numbers in retrievedIndices. 0 when nothing reached the destination.
    int retrieveMailFrom(const HostObjectPtr& host, std::vector<int>* retrievedIndices = nullptr);
    // While set, a retrieval hands its messages on in batches: each time the temporary
    // file holds batchBytes, it is appended to the destination and handler gets the
    // numbers of the messages in it, before the next message is read. The last batch is
    // the caller's, as without a handler; an exception from the handler ends the
    // retrieval (what earlier batches delivered stays delivered).
    using BatchHandler = std::function<void(const std::vector<int>& numbers)>;
    void setBatchHandler(BatchHandler handler, std::uint64_t batchBytes);
    // Whether the last retrieval lost its connection before it had asked for every message
    // (what came before is delivered all the same).
    bool sessionLost() const { return sessionLost_; }
    // Retrieves the listed 1-based messages, read or not; an index beyond the number of
    // messages raises NSRangeException "Index (%d) beyond number of messages (%d)".
    int retrieveMail(const std::vector<int>& indices, const HostObjectPtr& host);
    // Deletes every message when deleteMessages() is set.
    bool deleteMailFrom(const HostObjectPtr& host);
    // Deletes the listed 1-based messages when deleteMessages() is set; the first one
    // refused goes to failedIndex and ends the request. After a retrieval that learnt the
    // messages' unique ids, only messages that still carry theirs are deleted.
    virtual bool deleteMail(const std::vector<int>& indices, const HostObjectPtr& host,
                            int* failedIndex = nullptr);
    // Drops every line the connection still holds from the server.
    void flush();

    // --- The temporary file.
    // A line ending in CR LF is written with a bare LF. Null raises
    // NSInternalInconsistencyException.
    void writeCString(const char* line);
    void writeLine(std::string_view line);
    template <typename... Args>
    void writeLineWithFormat(std::string_view format, const Args&... args)
    {
        writeFormattedLine(PDFormat(format, args...));
    }
    // The header's text, beginning with its "From " line; without a header, the "From "
    // line alone.
    void writeHeader(const HeaderPtr& header);
    // The "From " separator made from the header, then the header lines exactly as the
    // server sent them (CR LF made LF). A first line that is a separator stands for ours;
    // a later line that would read as one is quoted with ">".
    void writeHeaderAsReceived(const HeaderPtr& header, std::string_view lines);
    // The "From " separator value: the header's own, else built from its Date: and From:.
    std::string mailFromWithHeader(const HeaderPtr& header) const;
    void correctHeader(const HeaderPtr& header) const;

    // Locks and creates the temporary file; false (told to the observer) when either failed.
    bool openTempFile();
    // Flushes, fsyncs and closes the temporary file and releases its lock; PDFileException
    // when any of it failed.
    void finishTempFile();
    // Closes the temporary file unfinished, if open, and releases its lock.
    void closeTempFile();
    // Appends the temporary file to the destination, synchronized to disk unless
    // synchronizesMailDestination() is off. True only when the messages are in the
    // destination; otherwise they went to a save file (see attemptToSaveMessages) or
    // stayed in the temporary file.
    bool writeMessagesToMailDestination();
    bool attemptToSaveMessages();
    // The temporary file is then kept after the retrieval, for the user to recover.
    void notifyOfSeriousMailWritingFailure();

protected:
    // A retrieval is running: it reports its own progress, one step a message.
    bool isRetrieving() const { return retrieving_; }
    // For subclasses that must say why a step failed with the host's name.
    std::string hostName() const;
    // The session of a header listing: log in, count, then list(count, headers) fills
    // the list; the gauge's maximum is count x 1.2 meanwhile, and at the end, however it
    // ends, the session is logged out and closed and the gauge shows full.
    std::vector<HeaderPtr> listingSession(const HostObjectPtr& host,
                                          const std::function<void(int count, std::vector<HeaderPtr>& headers)>& list);
    // True, with the reason in error(), when a password would go in clear text to a host
    // that is not this machine: never sent so, whatever the account's setting.
    bool refusesClearTextPassword();
    // Called by login before it connects: what a subclass learnt of a server belongs to
    // one session.
    virtual void beginSession() {}
    // The writer for the temporary file at path.
    virtual std::unique_ptr<SpoolWriter> createSpool(const std::string& path);

private:
    void writeFormattedLine(std::string text);
    void writeBytes(std::string_view bytes);
    void removeTempFile();
    // The first steps of a login: connect and read the greeting; false when either failed
    // (told to the observer).
    bool openConnection(const HostObjectPtr& host);
    void closeSession();
    // Logs in, deletes the messages indicesToDelete names (asked after the login) and logs
    // out, which commits the deletions; false when the login or a deletion failed. With
    // onlyRetrieved, a message whose number no longer carries the id it was retrieved
    // with is left on the server.
    bool deleteInSession(const HostObjectPtr& host, const std::function<std::vector<int>()>& indicesToDelete,
                         int* failedIndex, bool onlyRetrieved);
    int retrieveIndices(const std::vector<int>* indices, const HostObjectPtr& host,
                        std::vector<int>* retrievedIndices);
    // Delivers the temporary file as one batch and starts the next one.
    void deliverBatch(const std::vector<int>& numbers);
    // Whether message index may be deleted: its number still carries the id it was
    // retrieved with (told to the observer when not).
    bool stillTheRetrievedMessage(int index);
    bool obtainLock(PDLockFile& lock, const std::string& error, const std::string& message);
    void releaseLocks();
    std::string saveFilePath() const;

    std::unique_ptr<PDPortHandler> portHandler_;
    std::string connectResponse_;
    std::string errorMessage_;
    std::string mailDestination_;
    std::string tempMailFile_;
    HostObjectPtr contextHost_;
    bool deleteMessages_ = false;
    bool synchronizesMailDestination_ = true;
    bool retrieveReadMessages_ = false;
    bool launchMail_ = true;
    bool keepTempFile_ = false;
    std::unique_ptr<SpoolWriter> spool_;
    std::shared_ptr<SessionObserver> observer_;
    std::shared_ptr<PDLockFile> tempFileLock_;
    std::shared_ptr<PDLockFile> mailFileLock_;
    std::string uniqueIdStorePath_;
    bool sessionLost_ = false;
    bool retrieving_ = false;
    BatchHandler batchHandler_;
    std::uint64_t batchBytes_ = 0;
    // Of the last retrieval: the ids of the messages delivered by number, and every id the
    // server listed.
    UniqueIdList retrievedIds_;
    UniqueIdList listedIds_;
};

using ProtocolTranslatorPtr = std::shared_ptr<ProtocolTranslator>;
