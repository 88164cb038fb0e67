// The POP3 translator: the primitives of a POP3 dialogue (USER/PASS or APOP, STAT, TOP,
// RETR, DELE, LIST, QUIT) for the session machinery of ProtocolTranslator. Every command
// ends with CR LF; replies are read one line at a time from the translator's connection.
//
// Refusals of USER, PASS and APOP leave the server's text in error() for the core to show;
// lost connections and time-outs are shown as "host: connection error".
#pragma once

#include "protocols/ProtocolTranslator.h"
#include "protocols/UniqueIdStore.h"

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class PopTranslator : public ProtocolTranslator {
public:
    // "POP3".
    static std::string protocolName();
    // The "POP3" user default, registered as 110 on first use.
    static int protocolPort();
    static TranslatorClass translatorClass();

    std::string protocol() const override { return protocolName(); }
    bool userLogin() override;
    bool passwordLogin() override;
    bool logOut() override;
    int numberOfMessages() override;
    bool retrieveMessageAtIndex(int index) override;
    HeaderPtr mailHeaderAtIndex(int index) override;
    bool deleteMessageAtIndex(int index) override;
    // With PIPELINING, the commands for the next few planned messages go out before the
    // replies to the earlier ones are read.
    void willRetrieve(const std::vector<int>& indices) override;
    bool hasRepliesAhead() const override { return !inFlight_.empty(); }
    // In batches written at once when the server offers PIPELINING.
    bool deleteMessagesAtIndices(const std::vector<int>& indices, int* failedIndex) override;
    // The headers of every waiting message in server order; a whole session of its own.
    std::vector<HeaderPtr> retrieveHeadersFrom(const HostObjectPtr& host) override;
    // CAPA must list STLS (when the server answers CAPA at all), then STLS and the
    // handshake.
    bool startTLS() override;
    // From one UIDL listing a session; nothing when the server refuses UIDL.
    std::optional<std::string> uniqueIdAtIndex(int index) override;
    // The highest number the UIDL listing named.
    std::optional<int> uniqueIdCount() override;

    // APOP with the greeting's time stamp; nothing answers false at once.
    bool APOPUserLoginWithDigestPrefix(const std::optional<std::string>& prefix);
    // The greeting's "<...@...>" time stamp when the host uses APOP.
    std::optional<std::string> digestPrefix();
    bool usingAPOP() const { return usingAPOP_; }

    // The reply begins with "+OK".
    static bool isAcceptable(std::string_view reply);
    // Without one leading "." (the POP3 byte-stuffing).
    static std::string stripDot(std::string_view line);
    // The same, in place; null raises NSInternalInconsistencyException.
    static char* stripDotFromCString(char* line);

    // Whether this session takes TOP replies to state sizes: set when a session starts,
    // cleared when a TOP reply comes without one (a listing then asks LIST), set again when
    // a listing ends.
    bool sizeFlag() const { return topRepliesCarrySizes_; }

protected:
    void beginSession() override;

private:
    enum class ReplyLine { Text, End, Lost };
    // The next line of a multi-line reply, unstuffed, in text; End at the terminator, Lost
    // (told to the observer) when the connection failed.
    ReplyLine nextReplyLine(std::string& text);

    // "host: connection error" through the error presenter.
    void reportConnectionError();
    // The server's text of a refusal, kept with setError.
    void setServerError(const std::string& reply);
    std::optional<std::string> command(const std::string& text);
    // The CAPA listing of this session, asked once (empty when the server has none).
    const std::set<std::string>& capabilities();
    bool canPipeline() { return capabilities().count("PIPELINING") != 0; }
    // TOP, with another command written in the same send when one is given; nothing: the
    // TOP was sent ahead, only its reply is read.
    HeaderPtr headerAtIndex(int index, const std::optional<std::string>& alongside);
    // Whether the commands for message index were sent ahead (and are now to be read),
    // sending those of the next planned messages.
    bool takeSentAhead(int index);
    // Reads a reply to its end and drops it (a command sent ahead that is not needed).
    void discardReply();
    bool loginCommand(const std::string& text);

    bool usingAPOP_ = false;
    bool topRepliesCarrySizes_ = true;
    // This session's UIDL listing, once asked; empty when the server gave none.
    std::optional<UniqueIdList> uniqueIds_;
    std::optional<std::set<std::string>> capabilities_;
    // The planned retrieval: its messages, how many have had their commands sent, and
    // those whose replies are still to be read.
    std::vector<int> plan_;
    std::size_t planSent_ = 0;
    std::deque<int> inFlight_;
};
