// The POP2 translator (RFC 937): HELO logs in and answers the message count ("#n"),
// READ n announces a message's length ("=n"), RETR sends it, and ACKD or ACKS
// acknowledges it with or without deletion. There is no header listing and no separate
// deletion: a message is deleted by the acknowledgement that follows its retrieval.
//
// A message whose lines do not end exactly at the announced length, or whose
// acknowledgement is not answered with "=n", leaves the session out of step: the
// connection is dropped without QUIT, so the server commits none of its deletions.
#pragma once

#include "protocols/ProtocolTranslator.h"

#include <string>
#include <string_view>

class Pop2Translator : public ProtocolTranslator {
public:
    // "POP2".
    static std::string protocolName();
    // The "POP2" user default, registered as 109 on first use.
    static int protocolPort();
    static TranslatorClass translatorClass();

    std::string protocol() const override { return protocolName(); }
    // Prepares "HELO user"; no I/O. A user name or password holding a blank, CR or LF
    // is refused, since HELO carries them blank-separated.
    bool userLogin() override;
    // Sends HELO with the password and reads the count.
    bool passwordLogin() override;
    bool logOut() override;
    int numberOfMessages() override { return count_; }
    bool retrieveMessageAtIndex(int index) override;
    // Always true: deletion is the ACKD of the retrieval.
    bool deleteMessageAtIndex(int) override { return true; }
    HeaderPtr mailHeaderAtIndex(int) override { return nullptr; }
    // Logs that listing is unsupported and answers nothing.
    std::vector<HeaderPtr> retrieveHeadersFrom(const HostObjectPtr& host) override;

    // A reply is acceptable when it does not begin with "-".
    static bool isAcceptable(std::string_view reply);
    const std::string& loginString() const { return loginString_; }

protected:
    void beginSession() override { count_ = 0; }

private:
    void reportConnectionError();
    // The number after the reply's first character ("#n", "=n"); -1 when there is none.
    static long replyNumber(std::string_view reply);
    // Ends a session that is out of step: no QUIT, so nothing acknowledged is deleted.
    void dropSession();

    std::string loginString_;
    int count_ = 0;
};
