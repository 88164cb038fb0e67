/*
 * Builds the remote part of the mailbox tree one level at a time. An IMAP4 account starts as a
 * fault; opening it runs mailboxesAtPath, which asks the server and passes the entries it keeps to
 * mailboxWithImap4Response, and that yields either a mailbox or another fault with a longer
 * reference. Host and reference travel between levels in the fault's user info, so the code that
 * fills it and the code that reads it must agree on keys and types. The replaceable lister is
 * shared state, guarded by listerLock.
 */
#include "storage/RemoteMailboxes.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostObject.h"
#include "protocols/Imap4Translator.h"
#include "protocols/SessionObserver.h"
#include "storage/Mailbox.h"
#include "storage/RemoteHostMessageRepository.h"

#include <mutex>

namespace {

constexpr const char* ClassName = "RemoteMailboxes";

std::mutex listerLock;
RemoteMailboxes::Lister customLister;

// Keeps a listing's problems for the one report of its failure.
class ListingObserver : public MainSessionObserver {
public:
    // A later problem overwrites an earlier one, so the report names the last; empty means that
    // none was logged.
    void logError(const std::string& text) override { problem = text; }
    void logCritical(const std::string& text) override { problem = text; }
    std::string problem;
};

std::optional<std::vector<ImapSyntax::ListEntry>> listWithTranslator(const HostObjectPtr& host,
                                                                     const std::string& reference, std::string* error)
{
    auto translator = std::dynamic_pointer_cast<Imap4Translator>(ProtocolTranslator::translatorForHost(host));
    if (!translator) {
        *error = PDFormat("%@ is not an IMAP4 account", host->protocol());
        return std::nullopt;
    }
    auto observer = std::make_shared<ListingObserver>();
    // Set before the listing starts, so that problems logged while it runs land in the observer
    // and can serve as the reason below.
    translator->setObserver(observer);
    translator->setContextHost(host);
    auto entries = translator->mailboxesAtPath(reference);
    if (!entries) {
        *error = !translator->error().empty() ? translator->error()
                 : !observer->problem.empty() ? observer->problem
                                              : std::string("the server did not list its mailboxes");
    }
    return entries;
}

std::string accountKey(const HostObject& host)
{
    return PDFormat("%@@%@", host.username(), host.host());
}

// Gives at least one part, so callers may use back() unchecked. "Lists/dev" at "/" gives "Lists"
// and "dev"; "Lists/" gives "Lists" and an empty part; without a delimiter the name stays whole.
std::vector<std::string> splitName(const std::string& name, const std::string& delimiter)
{
    std::vector<std::string> parts;
    if (delimiter.empty())
        return {name};
    size_t start = 0;
    for (;;) {
        size_t at = name.find(delimiter, start);
        parts.push_back(name.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos)
            break;
        start = at + delimiter.size();
    }
    return parts;
}

// A name part as one directory name: never empty, ".", ".." or holding a "/".
std::string safePart(const std::string& part)
{
    // A bare "%" cannot clash with a real part, because a "%" in a name is written "%25" below.
    // For the same reason a name holding the text "%2F" becomes "%252F" and stays apart from one
    // holding a slash.
    if (part.empty())
        return "%";
    if (part == "." || part == "..")
        return std::string(part.size(), '%') + "2E";
    std::string text;
    for (char c : part) {
        if (c == '/')
            text += "%2F";
        else if (c == '%')
            text += "%25";
        else if (c != '\0')
            text += c;
    }
    return text;
}

} // namespace

namespace RemoteMailboxes {

std::string imap4Home()
{
    return PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::IMAP4Home).value_or("~/");
}

void setLister(Lister lister)
{
    std::lock_guard guard(listerLock);
    customLister = std::move(lister);
}

MailboxTree remoteHostsAsMailboxes(const std::vector<HostObjectPtr>& hosts, std::vector<MessageRepositoryPtr>* sources)
{
    MailboxTree tree;
    std::string home = imap4Home();
    for (const auto& host : hosts) {
        if (!host)
            continue;
        std::string key = accountKey(*host);
        // One try per account: an exception costs that account its remaining entries, and the loop
        // goes on with the next.
        try {
            std::shared_ptr<RemoteMailbox> inbox;
            if (host->protocol() == Imap4Translator::protocolName()) {
                PDUserInfo info{{PDRemoteHost, host}, {PDRemotePath, home}};
                tree[key] = MailboxTreeEntry::faulted(std::make_shared<MailboxFault>(&mailboxesAtPath, info));
                auto imap = std::make_shared<Imap4Mailbox>(host, "INBOX");
                imap->setINBOX(true);
                imap->setMailSource(true);
                imap->setTitle(PDFormat("%@ - INBOX", key));
                inbox = imap;
                tree[PDFormat("%@ - INBOX", key)] = MailboxTreeEntry::leaf(imap);
            } else {
                // An account no translator serves has no mailbox to show.
                ProtocolTranslator::translatorForHost(host);
                inbox = std::make_shared<RemoteMailbox>(host);
                tree[key] = MailboxTreeEntry::leaf(inbox);
            }
            // A disabled account still appears in the tree; it is only kept out of the fetch
            // sources.
            if (sources && host->enabled() && inbox->isMailSource())
                sources->push_back(inbox->repository());
        } catch (const std::exception& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to initialize mail source: %@: %@", host->description(), e.what()));
        }
    }
    return tree;
}

MailboxTree mailboxesAtPath(const std::string&, const PDUserInfo& userInfo)
{
    auto hostIt = userInfo.find(PDRemoteHost);
    auto pathIt = userInfo.find(PDRemotePath);
    PD_REQUIRE(hostIt != userInfo.end() && pathIt != userInfo.end());
    // any_cast needs the exact stored type: the reference must have been put in as a std::string,
    // since a string literal would make the cast throw.
    auto host = std::any_cast<HostObjectPtr>(hostIt->second);
    auto reference = std::any_cast<std::string>(pathIt->second);

    Lister lister;
    {
        // Only the copy is made under the lock. The listing may wait on a server, and setLister
        // must not be held up meanwhile.
        std::lock_guard guard(listerLock);
        lister = customLister;
    }
    std::string error;
    auto list = [&](const std::string& from) {
        return lister ? lister(host, from, &error) : listWithTranslator(host, from, &error);
    };
    auto entries = list(reference);
    if (!entries)
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@: %@", accountKey(*host), error.empty() ? "unable to list mailboxes" : error));

    MailboxTree tree;
    // True for the account's top folder only. Deeper folders get neither the second listing from
    // the top nor the inbox filter.
    bool atRoot = reference == imap4Home();
    // Most servers keep no mailboxes under a home directory reference ("~/"): their
    // mailboxes are then listed from the top.
    if (atRoot && !reference.empty() && entries->empty()) {
        if (auto top = list(""))
            entries = std::move(top);
    }
    for (const auto& entry : *entries) {
        // The folder's own entry.
        if (entry.displayName == reference ||
            (!entry.delimiter.empty() && entry.displayName + entry.delimiter == reference))
            continue;
        // The inbox has its entry beside the account's folder already.
        if (atRoot && PDString::compareIgnoringCase(entry.displayName, "INBOX") == 0 &&
            !entry.hasAttribute("\\HasChildren"))
            continue;
        auto one = mailboxWithImap4Response(entry, host);
        for (auto& [name, value] : one) {
            // Only the last part of a name is shown, so "work/dev" and "home/dev" in one listing
            // would both be "dev"; the first keeps the place and the other is logged.
            if (tree.count(name))
                PD_LOG_ERROR(ClassName, PDFormat("%@: two mailboxes are shown as %@", accountKey(*host), name));
            else
                tree.emplace(name, value);
        }
    }
    return tree;
}

MailboxTree mailboxWithImap4Response(const ImapSyntax::ListEntry& entry, const HostObjectPtr& host)
{
    const std::string& name = entry.displayName.empty() ? entry.name : entry.displayName;
    std::string key = splitName(name, entry.delimiter).back();
    // A name ending in its delimiter has an empty last part; the whole name is shown instead.
    if (key.empty())
        key = name;
    MailboxTree tree;
    bool leaf = entry.hasAttribute("\\Noinferiors") || entry.hasAttribute("\\HasNoChildren");
    bool selectable = !entry.hasAttribute("\\Noselect") && !entry.hasAttribute("\\NonExistent");
    // A mailbox needs both: a server that sends neither leaf attribute gets a folder, and so does
    // a leaf that cannot be selected.
    if (leaf && selectable) {
        auto mailbox = std::make_shared<Imap4Mailbox>(host, name, entry.delimiter,
                                                      cachingPathForHost(*host, name, entry.delimiter));
        mailbox->setTitle(PDFormat("%@ - %@", accountKey(*host), name));
        tree[key] = MailboxTreeEntry::leaf(mailbox);
    } else {
        // The trailing delimiter makes the next listing look beneath this name: "Lists" gives the
        // reference "Lists/". mailboxesAtPath relies on that form to recognise and skip the
        // folder's own entry.
        PDUserInfo info{{PDRemoteHost, host}, {PDRemotePath, name + entry.delimiter}};
        tree[key] = MailboxTreeEntry::faulted(std::make_shared<MailboxFault>(&mailboxesAtPath, info));
    }
    return tree;
}

std::string cachingPathForHost(const HostObject& host, const std::string& mailbox, const std::string& delimiter)
{
    std::string home = imap4Home();
    std::string shortened = mailbox;
    // Strips the home reference only at the start of the name: with "~/" as home, "~/Lists/dev" is
    // cached under "Lists/dev" in the account's directory.
    if (!home.empty() && shortened.rfind(home, 0) == 0)
        shortened = shortened.substr(home.size());
    std::string path = PDFormat("%@/%@", PDSystem::temporaryDirectory(), host.accountFileName());
    // Splitting comes before escaping, so only the server's delimiter makes directory levels: with
    // ".", "a/b.c" becomes "a%2Fb/c".
    for (const auto& part : splitName(shortened, delimiter.empty() ? std::string("/") : delimiter))
        path += "/" + safePart(part);
    return PDSystem::standardizePath(path);
}

} // namespace RemoteMailboxes
