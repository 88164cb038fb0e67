/*
 * Finds a mailbox from what the user typed, opens it for reading and prints its messages one a
 * line with a line of totals. runListCommand settles the sort order first, then calls
 * openNamedMailboxForReading, which tries files on disk through listCommandMailboxPath and turns
 * to the mailboxes of accounts only when none fits. Openers report their own errors and return
 * null with a status, so the caller just passes the status on. A separate function gives the
 * unread count of the active mailbox.
 */
#include "app/ListCommand.h"

#include "app/CommandLine.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/CachedBerkleyMessageRepository.h"
#include "app/MailboxNames.h"
#include "foundation/PDThread.h"
#include "storage/Mailbox.h"
#include "storage/MessageListing.h"

#include <exception>
#include <iostream>
#include <sys/stat.h>

namespace {

bool isRegularFile(const std::string& path)
{
    // stat follows symbolic links, so a link to a mailbox file counts as the file; a path that
    // cannot be examined counts as not there.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isDirectory(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

std::shared_ptr<BerkleyMessageRepository> openMailboxForReading(const std::string& path)
{
    // With a table of contents the flags the viewer changed live there, not in the
    // mailbox file; without one the file is only read, so reading creates nothing.
    std::string table = CachedBerkleyMessageRepository::tableOfContentsPathForMailbox(path);
    std::shared_ptr<BerkleyMessageRepository> repository;
    if (!table.empty() && isRegularFile(table))
        repository = CachedBerkleyMessageRepository::repositoryWithPath(path);
    else
        repository = BerkleyMessageRepository::repositoryWithPath(path);
    repository->setNotifiesObservers(false);
    return repository;
}

std::optional<std::string> listCommandMailboxPath(const std::string& mailbox)
{
    if (mailbox.empty())
        return std::nullopt;
    // A name: NAME.mbox/mbox under the mailboxes directory, folders in between.
    bool plainName = mailbox.front() != '/' && mailbox.rfind("./", 0) != 0 && mailbox.rfind("../", 0) != 0 &&
                     mailbox.find("/../") == std::string::npos;
    // "work/reports" is looked for as "work/reports.mbox/mbox" under the mailboxes directory. If
    // that is not there, the same text is still tried below as an ordinary path, so a named
    // mailbox wins over a file of the same name in the current directory.
    if (plainName) {
        std::string named = Mailbox::mailboxPath() + "/" + mailbox + ".mbox/mbox";
        if (isRegularFile(named))
            return named;
    }
    if (isRegularFile(mailbox))
        return mailbox;
    // Lets the user give the mailbox folder itself: "old.mbox" opens "old.mbox/mbox".
    if (isDirectory(mailbox) && isRegularFile(mailbox + "/mbox"))
        return mailbox + "/mbox";
    return std::nullopt;
}

std::shared_ptr<MessageRepository> openNamedMailboxForReading(const std::string& mailbox, const std::string& command,
                                                              std::ostream& err, int* status)
{
    *status = PellwinExitFailure;
    // status already holds failure and is not changed on success, so it means something only when
    // the result is null.
    try {
        if (auto path = listCommandMailboxPath(mailbox))
            return openMailboxForReading(*path);
        MailboxNames names;
        auto found = names.mailboxNamed(mailbox);
        if (!found) {
            err << "pellwin: " << command << ": no mailbox \"" << mailbox << "\" (neither a mailbox under "
                << Mailbox::mailboxPath() << ", an mbox file, nor a mailbox of an account; see \"pellwin mailboxes\")\n";
            return nullptr;
        }
        // The mailbox is loaded before its repository is asked for; an exception from either step
        // is reported below.
        found->load();
        return found->repository();
    } catch (...) {
        err << "pellwin: " << command << ": " << PDThreadSupport::describeException(std::current_exception()).reason
            << '\n';
        return nullptr;
    }
}

int runListCommand(const std::string& mailbox, const std::string& sort)
{
    return runListCommand(mailbox, sort, std::cout, std::cerr);
}

int runListCommand(const std::string& mailbox, const std::string& sort, std::ostream& out, std::ostream& err)
{
    auto& handler = PDDefaultsHandler::mainHandler();
    MessageListing::Order order = MessageListing::Order::Number;
    // A sort order given by the user beats the stored setting, and without either the order is by
    // number. A wrong name is a usage error, found before any mailbox is opened.
    if (!sort.empty()) {
        auto named = MessageListing::orderNamed(sort);
        if (!named) {
            err << "pellwin: list: unknown sort order \"" << sort
                << "\" (use Number, Date, From, Subject, DisplayFrom or Size)\n";
            return PellwinExitUsage;
        }
        order = *named;
    } else if (auto method = handler.defaultValue(PDDefaults::MessageSortingMethod)) {
        order = MessageListing::orderForMethod(*method);
    }

    int status = PellwinExitSuccess;
    auto repository = openNamedMailboxForReading(mailbox, "list", err, &status);
    if (!repository)
        return status;
    try {
        auto headers = repository->headers();
        bool showDeleted = handler.defaultBOOL(PDDefaults::DisplayDeletedMessages);
        unsigned shown = 0, deleted = 0;
        uint64_t bytes = 0, deletedBytes = 0;
        // position is the place in the mailbox, not in the sorted output, so a message keeps its
        // number under any order: position 4 is printed as 5. Hidden deleted messages leave gaps.
        for (size_t position : MessageListing::sortedPositions(headers, order)) {
            const Header& header = *headers[position];
            auto entry = MessageListing::entryForHeader(header, static_cast<unsigned>(position) + 1);
            // Deleted messages are counted even when hidden, and in both counts when shown. Of 10
            // messages with 2 deleted, the totals get 8 and 2 when they are hidden, 10 and 2 when
            // they are shown.
            if (entry.deleted) {
                ++deleted;
                deletedBytes += entry.size;
                if (!showDeleted)
                    continue;
            }
            ++shown;
            bytes += entry.size;
            out << PDFormat("%u\t%@\t%@\t%@\t%@\t%@\n", entry.number, MessageListing::flagsText(entry), entry.date,
                            entry.from, entry.subject, entry.sizeString);
        }
        out << MessageListing::totalsLine(shown, bytes, deleted, deletedBytes) << '\n';
    } catch (const std::exception& e) {
        // Rows already written stay in the output; the missing totals line and the exit status
        // show that the listing broke off.
        err << "pellwin: list: " << e.what() << '\n';
        return PellwinExitFailure;
    }
    return PellwinExitSuccess;
}

// Gives 0 for no active mailbox, no repository or an error, so a caller cannot tell these from a
// mailbox with nothing unread.
unsigned activeMailboxUnreadCount()
{
    try {
        auto active = BerkleyMailbox::activeMailbox();
        auto repository = active ? active->repository() : nullptr;
        return repository ? repository->unreadCount() : 0;
    } catch (const std::exception&) {
        return 0;
    }
}
