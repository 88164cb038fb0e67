// The IMAP2 translator: the IMAP dialogue of Imap4Translator on the server's inbox only,
// without mailbox operations. Deletions go through the core one message at a time and
// are expunged when the session logs out, so a session lost before that leaves them
// only marked.
#pragma once

#include "protocols/Imap4Translator.h"

#include <string>

class Imap2Translator : public ImapTranslator {
public:
    // "IMAP2".
    static std::string protocolName();
    // The "IMAP2" user default, registered as 143 on first use.
    static int protocolPort();
    static TranslatorClass translatorClass();

    std::string protocol() const override { return protocolName(); }

protected:
    std::string mailboxToSelect() const override { return "INBOX"; }
    std::string selectFailure() const override;
};
