/*
 * Puts one mailbox of an IMAP4 account behind the repository interface. The constructor makes sure
 * that the account's translator is an Imap4Translator, and imapTranslator() relies on that check
 * with each later cast. Appending, creating and deleting run under lock_ within a QuietSession,
 * which also supplies the reason for the exception raised on a refusal.
 */
#include "storage/Imap4MessageRepository.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDNotification.h"
#include "model/Body.h"
#include "model/Header.h"
#include "protocols/HostObject.h"
#include "protocols/Imap4Translator.h"
#include "storage/BerkleyMessageRepository.h"

// The caching path is worked out before the base class sees the host, so a null host has to be
// tested here and gives an empty path.
Imap4MessageRepository::Imap4MessageRepository(const HostObjectPtr& host, const std::string& mailbox)
    : Imap4MessageRepository(host, mailbox, host ? defaultCachingPath(*host) : std::string())
{
}

Imap4MessageRepository::Imap4MessageRepository(const HostObjectPtr& host, const std::string& mailbox,
                                               const std::string& cachingPath)
    : RemoteHostMessageRepository(host, cachingPath)
{
    // A null translator fails the dynamic_cast just as one of another protocol does. The unchecked
    // static_cast in imapTranslator() is valid only because of this test.
    if (!dynamic_cast<Imap4Translator*>(protocolTranslator().get()))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@ is not an IMAP4 account", host->description()));
    imapTranslator().setMailbox(mailbox);
}

Imap4Translator& Imap4MessageRepository::imapTranslator() const
{
    return static_cast<Imap4Translator&>(*protocolTranslator());
}

const std::string& Imap4MessageRepository::mailbox() const
{
    return imapTranslator().mailbox();
}

// Null entries are skipped. Each message gets a session of its own, so a refusal in the middle
// leaves the earlier ones on the server.
void Imap4MessageRepository::appendMessages(const std::vector<MessagePtr>& messages)
{
    {
        std::lock_guard guard(lock_);
        auto& center = PDNotificationCenter::defaultCenter();
        for (const auto& message : messages) {
            if (!message)
                continue;
            center.postNotificationName(PDMessageWillAppend, notificationObject(),
                                        {{PDMessage, message}, {PDDestinationRepository, self()}});
            // A message without a body goes up with empty text; only a body that exists but yields
            // no string counts as unreadable.
            std::optional<std::string> body = message->body() ? message->body()->stringValue() : std::string();
            // A body that could not be read would go up empty: nothing is appended then.
            if (!body)
                PDException::raise(NSInternalInconsistencyException,
                                   PDFormat("Unable to append message to mailbox %@: %@", mailbox(),
                                            "the message's text could not be read"));
            // The mbox separator line is no part of the message on a server.
            auto header = message->header()->copy();
            // The separator is removed from a copy, so the caller's header keeps it. Notifications
            // are turned off first, as removing a key from this scratch copy concerns no observer.
            header->setNotifiesObservers(false);
            header->removeKey("From ");
            std::string text = header->description() + *body;
            QuietSession quiet(*this);
            if (!imapTranslator().appendMessage(text, mailbox()))
                PDException::raise(NSInternalInconsistencyException,
                                   PDFormat("Unable to append message to mailbox %@: %@", mailbox(),
                                            quiet.failure("the server did not take it")));
            // Reached only once the server has taken the message. When no list is held there is
            // nothing to extend. The index is the size before the push: in a list of 3 headers the
            // new one gets index 3.
            if (auto& held = heldHeaders()) {
                auto copy = std::make_shared<Header>(*message->header());
                copy->setIndex(static_cast<uint32_t>(held->size()));
                held->push_back(copy);
            }
        }
    }
    // Comes after the block that holds lock_, so the lock is free when the update is announced.
    postUpdated();
}

void Imap4MessageRepository::appendMessage(const MessagePtr& message)
{
    appendMessages({message});
}

void Imap4MessageRepository::createMailbox(const std::string& name)
{
    std::lock_guard guard(lock_);
    QuietSession quiet(*this);
    if (!imapTranslator().createMailbox(name))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@: unable to create %@: %@", title(), name, quiet.failure("refused")));
}

// The name need not be that of this repository's own mailbox, though Imap4Mailbox::deleteMailbox
// passes exactly that one.
void Imap4MessageRepository::deleteMailbox(const std::string& name)
{
    std::lock_guard guard(lock_);
    QuietSession quiet(*this);
    if (!imapTranslator().deleteMailbox(name))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@: unable to delete %@: %@", title(), name, quiet.failure("refused")));
}
