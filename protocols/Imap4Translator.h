// The IMAP4 translator: the retrieval primitives of an IMAP4 dialogue for the session
// machinery of ProtocolTranslator, and what only IMAP4 offers: a choice of mailbox,
// listing, creating and deleting mailboxes, appending, and deleting a batch followed by
// one expunge.
//
// Messages are named by UID within a session (UID FETCH, UID STORE, UID EXPUNGE where
// the server offers UIDPLUS), and a deletion checks that the mailbox's UIDVALIDITY is the
// one the messages were retrieved under, so another client's expunge between retrieval
// and deletion can never make it delete mail that was not stored. Literals are read by
// their byte count. Untagged replies that may come at any time (EXISTS, EXPUNGE, FETCH,
// BYE, an ALERT, which is shown to the user) are taken wherever they arrive.
//
// Mailbox names at this interface are UTF-8; on the wire they are modified UTF-7, quoted
// or sent as literals as IMAP requires, as are the user name and password.
#pragma once

#include "protocols/ImapSyntax.h"
#include "protocols/ProtocolTranslator.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The dialogue both IMAP translators speak; Imap4Translator and Imap2Translator differ only
// in what is selected and what they offer beyond retrieval.
class ImapTranslator : public ProtocolTranslator {
public:
    bool userLogin() override;
    bool passwordLogin() override;
    // Expunges what this session marked deleted, then LOGOUT.
    bool logOut() override;
    // Selects mailboxToSelect(); the number of messages in it.
    int numberOfMessages() override;
    // The UID FETCH commands of the next planned messages go ahead of their turn; their
    // replies are read in order, one message at a time.
    void willRetrieve(const std::vector<int>& indices) override;
    bool hasRepliesAhead() const override { return !inFlight_.empty() || !outstanding_.empty(); }
    bool retrieveMessageAtIndex(int index) override;
    HeaderPtr mailHeaderAtIndex(int index) override;
    // Marks the message deleted; numbers are those of this translator's last retrieval
    // when it made one, else of this session. Expunged at logOut.
    bool deleteMessageAtIndex(int index) override;
    // One UID STORE a message as deleteMessageAtIndex, the next several in flight; at the
    // first refused, those after it that went ahead are unmarked again.
    bool deleteMessagesAtIndices(const std::vector<int>& indices, int* failedIndex) override;
    std::vector<HeaderPtr> retrieveHeadersFrom(const HostObjectPtr& host) override;
    // CAPABILITY must list STARTTLS, then STARTTLS and the handshake.
    bool startTLS() override;
    // "<UIDVALIDITY>/<UID>" of the message in the selected mailbox.
    std::optional<std::string> uniqueIdAtIndex(int index) override;
    // Through the core's deletion, numbers meaning those of the last retrieval.
    bool deleteMail(const std::vector<int>& indices, const HostObjectPtr& host, int* failedIndex = nullptr) override;

    // The tag of the next command: "A" and the counter in six digits.
    std::string currentAction() const;

protected:
    void beginSession() override;

    // The mailbox name (UTF-8) that numberOfMessages selects.
    virtual std::string mailboxToSelect() const = 0;
    // What is shown when it could not be selected.
    virtual std::string selectFailure() const = 0;

    // One argument of a command: text as it stands, or a string quoted or sent as a
    // literal as it needs.
    struct Argument {
        std::string text;
        bool isString = false;
        bool isLiteral = false;
    };
    static Argument raw(std::string text) { return {std::move(text), false, false}; }
    static Argument string(std::string text) { return {std::move(text), true, false}; }
    static Argument literal(std::string bytes) { return {std::move(bytes), true, true}; }
    static Argument mailboxName(const std::string& utf8) { return string(ImapSyntax::encodeMailboxName(utf8)); }

    // One response: its lines joined without their CR LF, literals standing as "{n}", and
    // the literals' bytes (empty for those handed to a sink).
    struct Response {
        std::string text;
        std::vector<std::string> literals;
    };
    // The UID and the header text of an untagged FETCH response that holds both.
    static std::optional<std::pair<std::uint32_t, std::string>> fetchedHeader(const Response& response);
    enum class Status { Ok, No, Bad, Lost };
    struct Outcome {
        Status status;
        std::string text; // the server's text, or why the session was lost
        bool ok() const { return status == Status::Ok; }
    };
    // Where a literal's bytes go: given the response text up to it and its size, a sink,
    // or nothing to keep them in the response.
    using LiteralSink = std::function<void(std::string_view)>;
    using LiteralRoute = std::function<LiteralSink(const std::string& before, std::uint64_t size)>;
    using UntaggedHandler = std::function<void(const Response&)>;

    // Sends one command and reads up to its tagged reply, handing every untagged response
    // to the session's bookkeeping and then to untagged. A lost session (closed, out of
    // step, BYE) closes the connection and keeps the reason in error().
    Outcome command(const std::vector<Argument>& arguments, const UntaggedHandler& untagged = {},
                    const LiteralRoute& route = {});
    // Reads up to the tagged reply of a command already sent, as command does.
    Outcome awaitReply(const std::string& tag, const UntaggedHandler& untagged = {}, const LiteralRoute& route = {});
    // Shows "host: text" once a session: for a lost connection, through the observer.
    void reportLost(const Outcome& outcome);
    bool hasCapability(const std::string& name);
    // Logs in to contextHost() for a whole session of its own; false with error() set.
    bool beginWholeSession();
    void endWholeSession();

    // The session's view of the selected mailbox.
    std::uint32_t uidValidity() const { return uidValidity_; }
    bool isSelected() const { return selected_; }
    // The UIDs of numbers, from the last retrieval when this translator made one under the
    // current UIDVALIDITY; nothing, with the reason told to the observer, when the mailbox
    // changed since.
    std::optional<std::vector<std::uint32_t>> uidsForDeletion(const std::vector<int>& numbers, int* failed);
    // UID STORE +FLAGS.SILENT (\Deleted) of the UIDs, then UID EXPUNGE of exactly them
    // (UIDPLUS) or EXPUNGE; false (told to the observer) when refused or lost.
    bool deleteAndExpunge(const std::vector<std::uint32_t>& uids);

    // While one lives, sessions delete what an earlier session retrieved: their selection
    // does not replace the numbers of that retrieval.
    class DeletionSession {
    public:
        explicit DeletionSession(ImapTranslator& translator) : translator_(translator)
        {
            translator_.sessionIsDeletion_ = true;
        }
        ~DeletionSession() { translator_.sessionIsDeletion_ = false; }
        DeletionSession(const DeletionSession&) = delete;
        DeletionSession& operator=(const DeletionSession&) = delete;

    private:
        ImapTranslator& translator_;
    };

private:
    struct MessageInfo {
        bool seen = false;
        std::uint32_t size = 0;
    };

    void takeGreeting();
    std::optional<Response> readResponse(const LiteralRoute& route, std::string* lostReason);
    void noteUntagged(const Response& response);
    void noteResponseCode(std::string_view text);
    // The capabilities a CAPABILITY reply or response code lists, replacing those known.
    void noteCapabilities(std::string_view words);
    void noteFetch(std::size_t number, const ImapSyntax::Value& attributes);
    bool sendPendingSeen();
    // The UID STORE commands marking the pending messages \Seen, their tags taken.
    std::string takePendingSeen();
    // The tag of the FETCH sent ahead for index when it is the next planned message, the
    // FETCH commands of the messages after it sent as the window empties; nothing when
    // index was not planned.
    std::optional<std::string> takeSentAhead(int index);
    // Gives up the plan: the replies to what went ahead are read and dropped.
    void dropAhead();
    // The UID a FETCH response names before its literal: its UID item, else the UID of
    // its message number.
    std::uint32_t fetchedUid(std::string_view before) const;
    // Where the body of uid goes when it comes before its turn: into early_ while its
    // FETCH is in flight, else nowhere.
    LiteralSink earlyBody(std::uint32_t uid);
    bool sendArguments(const std::string& tag, const std::vector<Argument>& arguments, std::string* lostReason);
    Outcome lose(const std::string& reason);
    std::optional<std::uint32_t> uidOfIndex(int index) const;
    HeaderPtr headerFromText(const std::string& text, const MessageInfo& info) const;

    unsigned counter_ = 1;
    bool greetingTaken_ = false;
    bool preauthenticated_ = false;
    bool lostReported_ = false;
    std::optional<std::set<std::string>> capabilities_;
    std::string byeText_;
    bool loggingOut_ = false;
    // Tags of commands sent ahead whose replies are not read yet.
    std::set<std::string> outstanding_;
    // The planned retrieval: its messages, how many have their FETCH sent, and those whose
    // replies are still to be read, with their tags.
    struct Ahead {
        int index;
        std::uint32_t uid;
        std::string tag;
    };
    std::vector<int> plan_;
    std::size_t planSent_ = 0;
    std::deque<Ahead> inFlight_;
    std::uint64_t bytesAhead_ = 0;
    // Bodies of messages in flight that the server sent before their turn (it may run the
    // commands side by side), kept until they are written.
    std::unordered_map<std::uint32_t, std::string> early_;

    bool selected_ = false;
    std::uint32_t uidValidity_ = 0;
    // Live: the UID of each message number, kept up to date by EXISTS and EXPUNGE.
    std::vector<std::uint32_t> sequence_;
    // The UIDs by the numbers numberOfMessages gave: what the core's indices mean.
    std::vector<std::uint32_t> indexUids_;
    std::unordered_map<std::uint32_t, MessageInfo> messages_;
    // Stored in the spool, to be marked \Seen with the next command.
    std::vector<std::uint32_t> pendingSeen_;
    // Marked \Deleted in this session and not yet expunged.
    std::vector<std::uint32_t> pendingExpunge_;

    // Of this translator's last retrieval: UIDVALIDITY and the UIDs by index.
    std::uint32_t retrievalValidity_ = 0;
    std::vector<std::uint32_t> retrievalUids_;
    bool retrievalKnown_ = false;
    bool sessionIsDeletion_ = false;
    bool outOfStep_ = false;
    // The tagged reply that refused a command before its literal went.
    std::optional<std::string> refusal_;
};

class Imap4Translator : public ImapTranslator {
public:
    // "IMAP4".
    static std::string protocolName();
    // The "IMAP4" user default, registered as 143 on first use.
    static int protocolPort();
    static TranslatorClass translatorClass();

    std::string protocol() const override { return protocolName(); }

    // The mailbox sessions select; "INBOX" at first.
    const std::string& mailbox() const { return mailbox_; }
    void setMailbox(const std::string& name) { mailbox_ = name; }

    // The listed messages by UID in one batch, then one expunge; nothing is deleted when
    // the mailbox's UIDVALIDITY is no longer the one they were retrieved under.
    bool deleteMail(const std::vector<int>& indices, const HostObjectPtr& host, int* failedIndex = nullptr) override;

    // Whole sessions of their own (each logs in to contextHost() and out again).
    // The mailboxes under reference matching pattern ("%": one level), the reference's own
    // entry included when the server lists it; nothing when the listing failed (error()).
    std::optional<std::vector<ImapSyntax::ListEntry>> mailboxesAtPath(const std::string& reference,
                                                                      const std::string& pattern = "%");
    bool createMailbox(const std::string& name);
    bool deleteMailbox(const std::string& name);
    // The message's text (header and body, LF or CR LF line ends) into mailbox.
    bool appendMessage(const std::string& text, const std::string& mailbox);

protected:
    std::string mailboxToSelect() const override { return mailbox_; }
    std::string selectFailure() const override;

private:
    bool simpleMailboxCommand(const char* verb, const std::string& name);

    std::string mailbox_ = "INBOX";
};
