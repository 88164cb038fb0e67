// "pellwin list MAILBOX [--sort ORDER]": a mailbox's messages as the viewer lists them, one
// line per message, then the totals line. MAILBOX is a name under the mailboxes directory
// ("Active", "Work/Notes"), the path of an mbox file (or of a NAME.mbox directory), or a
// mailbox on a server as "pellwin mailboxes" names it (see MailboxNames.h); a server's
// mailbox is read from the server, its mail is not fetched.
#pragma once

class BerkleyMessageRepository;
class MessageRepository;

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

// Prints to standard output; problems go to standard error. An empty sort uses the
// MessageSortingMethod setting; another sort than Number, Date, From, Subject, DisplayFrom
// or Size is a usage error. Returns the exit status.
int runListCommand(const std::string& mailbox, const std::string& sort);
int runListCommand(const std::string& mailbox, const std::string& sort, std::ostream& out, std::ostream& err);

// The mbox file a MAILBOX operand names, or nothing when there is none.
std::optional<std::string> listCommandMailboxPath(const std::string& mailbox);

// The mailbox file opened the way the commands read it: through its table of contents
// when it has one, otherwise the file alone, creating nothing.
std::shared_ptr<BerkleyMessageRepository> openMailboxForReading(const std::string& path);

// The repository a MAILBOX operand names, ready to read: a local one as
// openMailboxForReading gives it, a server's with its headers listed. Null when there is
// none, after the reason went to err as "pellwin: COMMAND: ..."; *status is then the exit
// status (1).
std::shared_ptr<MessageRepository> openNamedMailboxForReading(const std::string& mailbox, const std::string& command,
                                                              std::ostream& err, int* status);

// Unread messages in the incoming mailbox "Active", for the main window; 0 when it cannot
// be read.
unsigned activeMailboxUnreadCount();
