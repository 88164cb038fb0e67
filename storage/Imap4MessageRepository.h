// One mailbox on an IMAP4 account as a message repository: what RemoteHostMessageRepository
// does for any remote host, on the mailbox the translator selects, plus appending messages
// to that mailbox and creating and deleting mailboxes beside it.
#pragma once

#include "storage/RemoteHostMessageRepository.h"

class Imap4Translator;

class Imap4MessageRepository : public RemoteHostMessageRepository {
public:
    // The account's protocol must be IMAP4; mailbox is the server's name (UTF-8).
    Imap4MessageRepository(const HostObjectPtr& host, const std::string& mailbox);
    Imap4MessageRepository(const HostObjectPtr& host, const std::string& mailbox, const std::string& cachingPath);

    Imap4Translator& imapTranslator() const;
    const std::string& mailbox() const;

    // Appends each message to the server mailbox (PDMessageWillAppend first) and adds a copy
    // of its header to the held list. A refusal raises NSInternalInconsistencyException
    // "Unable to append message to mailbox %@: %@"; the messages before it stay appended.
    void appendMessages(const std::vector<MessagePtr>& messages) override;
    void appendMessage(const MessagePtr& message) override;

    // Whole sessions; a refusal raises NSInternalInconsistencyException naming the account,
    // the mailbox and the server's reason.
    void createMailbox(const std::string& name);
    void deleteMailbox(const std::string& name);
};
