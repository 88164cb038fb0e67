/*
 * Runs the two commands that work on mailboxes by name: one prints every name, the other copies
 * chosen messages between mailboxes. A copy goes through fixed stages: check the operands, open
 * the source, read all the messages into memory, open the destination, then append. Exceptions
 * from the mailbox work are caught here and become a line on err and a failure status.
 */
#include "app/MailboxesCommand.h"

#include "app/ListCommand.h"
#include "app/MailboxNames.h"
#include "foundation/PDFormat.h"
#include "foundation/PDThread.h"
#include "model/Body.h"
#include "model/Message.h"
#include "storage/Mailbox.h"
#include "storage/RemoteHostMessageRepository.h"

#include <charconv>
#include <iostream>

namespace {

// A mailbox to copy into, or null after the reason went to err.
MessageRepositoryPtr destinationNamed(const std::string& name, std::ostream& err)
{
    // A name that leads to an mbox file is settled here, without building the tree; other names
    // are looked up among the local mailboxes and accounts.
    if (auto path = listCommandMailboxPath(name))
        return BerkleyMailbox::initWithPath(*path)->repository();
    MailboxNames names;
    auto mailbox = names.mailboxNamed(name);
    if (!mailbox) {
        err << "pellwin: copy: no mailbox \"" << name << "\" (see \"pellwin mailboxes\")\n";
        return nullptr;
    }
    if (!mailbox->isTransferDestination()) {
        err << "pellwin: copy: the mailbox \"" << name << "\" takes no messages\n";
        return nullptr;
    }
    return mailbox->repository();
}

} // namespace

std::string mailboxesCommandUsage()
{
    return "  mailboxes      print every mailbox, local and on the accounts' servers, one a line,\n"
           "                 as list, show and copy take it: Active, Work/Notes,\n"
           "                 alice@mail.example.org - INBOX (an IMAP4 account's inbox),\n"
           "                 alice@mail.example.org/Archive/2024 (a mailbox on its server),\n"
           "                 bob@pop.example.org (a POP3 or IMAP2 account's inbox); a server's\n"
           "                 mailboxes are listed from the IMAP4Home setting (\"~/\" unless set),\n"
           "                 or from the top of the server's hierarchy when nothing is there\n"
           "  copy MAILBOX NUMBER... --to MAILBOX\n"
           "                 copy messages into another mailbox, local or on a server; the\n"
           "                 source keeps them\n";
}

// Names go to out even when some folders failed, and the failures follow on err. One failure is
// enough for the failure status, so a caller can tell a partial list from a complete one. An
// exception from building the tree is reported the same way, with no names printed.
int runMailboxesCommand(std::ostream& out, std::ostream& err)
{
    std::vector<std::string> failures;
    try {
        MailboxNames names;
        for (const auto& named : names.allMailboxes(&failures))
            out << named.name << '\n';
    } catch (...) {
        failures.push_back(PDThreadSupport::describeException(std::current_exception()).reason);
    }
    for (const auto& failure : failures)
        err << "pellwin: mailboxes: " << failure << '\n';
    return failures.empty() ? PellwinExitSuccess : PellwinExitFailure;
}

// Numbers are one-based and copied in the order given; a number given twice is copied twice. Wrong
// operands return the usage status before any mailbox is opened.
int runCopyCommand(const std::vector<std::string>& operands, const CommandOptions& options, std::ostream& out,
                   std::ostream& err)
{
    std::string to = lastOptionValue(options, "--to");
    if (to.empty()) {
        err << "pellwin: copy: say where to with --to MAILBOX\n";
        return PellwinExitUsage;
    }
    if (operands.size() < 2) {
        err << "pellwin: copy: give the mailbox and at least one message number\n";
        return PellwinExitUsage;
    }
    const std::string& from = operands.front();
    std::vector<unsigned> numbers;
    for (size_t i = 1; i < operands.size(); ++i) {
        const std::string& text = operands[i];
        unsigned number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        // The whole operand must be digits: "12x" stops at the x, "-1" does not parse as unsigned,
        // and a number too large for unsigned sets ec. Zero parses but is refused, since number -
        // 1 below would wrap around.
        if (ec != std::errc() || end != text.data() + text.size() || number == 0) {
            err << "pellwin: copy: \"" << text << "\" is not a message number\n";
            return PellwinExitUsage;
        }
        numbers.push_back(number);
    }

    int status = PellwinExitSuccess;
    auto source = openNamedMailboxForReading(from, "copy", err, &status);
    if (!source)
        return status;
    std::vector<MessagePtr> messages;
    try {
        unsigned count = source->numberOfMessages();
        // Null for a source of another kind, which then reads through the plain messageAtIndex
        // call.
        auto remote = std::dynamic_pointer_cast<RemoteHostMessageRepository>(source);
        // Everything is read before anything is written: a message that cannot be read
        // stops the copy with nothing copied.
        for (unsigned number : numbers) {
            // With a count of 3, number 3 reads index 2 and number 4 ends the command.
            if (number > count) {
                err << PDFormat("pellwin: copy: %@ holds %u message%@, no message %u\n", from, count,
                                count == 1 ? "" : "s", number);
                return PellwinExitFailure;
            }
            MessagePtr message = remote ? remote->downloadedMessageAtIndex(number - 1)
                                        : source->messageAtIndex(number - 1);
            // A message with no body counts as one with empty data and is still copied; only a
            // body that yields no data stops the command.
            auto data = message->body() ? message->body()->dataValue() : std::string();
            if (!data) {
                err << PDFormat("pellwin: copy: unable to read message %u of %@\n", number, from);
                return PellwinExitFailure;
            }
            // Built from the header and the bytes just read, so the bodies of all chosen messages
            // are held in memory together until the copy ends.
            messages.push_back(Message::messageWithHeader(message->header(), SimpleBody::bodyWithData(*data)));
        }
    } catch (...) {
        err << "pellwin: copy: " << PDThreadSupport::describeException(std::current_exception()).reason << '\n';
        return PellwinExitFailure;
    }

    // Declared outside the try so that the handler can still read it. The destination is opened
    // only now, so a wrong --to name is reported after the source has been read.
    size_t copied = 0;
    try {
        auto destination = destinationNamed(to, err);
        if (!destination)
            return PellwinExitFailure;
        // One at a time, so that a failure can say how many went before it.
        for (const auto& message : messages) {
            destination->appendMessage(message);
            // Counted after the append returns: if the third of five messages throws, copied is 2
            // and the error says the first 2 of the 5 went through. When the first one throws,
            // that second line is left out.
            ++copied;
        }
    } catch (...) {
        err << "pellwin: copy: " << PDThreadSupport::describeException(std::current_exception()).reason << '\n';
        if (copied)
            err << PDFormat("pellwin: copy: the first %u of the %u messages were copied before that\n",
                            static_cast<unsigned>(copied), static_cast<unsigned>(messages.size()));
        return PellwinExitFailure;
    }
    // Reached only when every append returned, so the size of the list is also the number copied.
    out << PDFormat("Copied %u message%@ from %@ to %@\n", static_cast<unsigned>(messages.size()),
                    messages.size() == 1 ? "" : "s", from, to);
    return PellwinExitSuccess;
}
