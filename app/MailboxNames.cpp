/*
 * Joins the local mailboxes and the hosts file's accounts into one tree, then serves it in two
 * ways: a depth-first walk that gathers every name, and a descent that follows a single name.
 * Where an entry is a fault, its children are asked for by path when the walk gets there. The full
 * walk records a failed listing and goes on, while the descent lets the exception out to the
 * caller.
 */
#include "app/MailboxNames.h"

#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "protocols/HostLoader.h"
#include "storage/Mailbox.h"
#include "storage/RemoteMailboxes.h"

#include <algorithm>

namespace {

void collect(MailboxTree& column, const std::string& prefix, std::vector<NamedMailbox>& into,
             std::vector<std::string>* failures)
{
    for (auto& [name, entry] : column) {
        std::string named = prefix.empty() ? name : prefix + "/" + name;
        if (entry.mailbox) {
            into.push_back({named, entry.mailbox});
        } else if (entry.folder) {
            collect(*entry.folder, named, into, failures);
        } else if (entry.fault) {
            // Caught per fault, so one folder that fails costs only its own subtree; its siblings
            // and whatever was gathered before stay in the list.
            try {
                collect(entry.fault->mailboxesAtPath("/" + named), named, into, failures);
            } catch (...) {
                if (failures)
                    failures->push_back(PDThreadSupport::describeException(std::current_exception()).reason);
            }
        }
    }
}

std::shared_ptr<Mailbox> find(MailboxTree& column, const std::string& walked, const std::string& rest)
{
    // Longer names first: a server's name may hold a "/" of its own.
    std::vector<std::pair<std::string, MailboxTreeEntry*>> candidates;
    for (auto& [name, entry] : column) {
        if (rest == name || (rest.size() > name.size() && rest.compare(0, name.size(), name) == 0 &&
                             rest[name.size()] == '/'))
            candidates.emplace_back(name, &entry);
    }
    // With entries "a" and "a/b", the name "a/b/c" is tried as "a/b" then "c", and only if that
    // finds nothing as "a" then "b/c".
    std::sort(candidates.begin(), candidates.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (auto& [name, entry] : candidates) {
        std::string path = walked + "/" + name;
        if (rest == name) {
            if (entry->mailbox)
                return entry->mailbox;
            // A folder matched by its full name is no mailbox itself, but a shorter candidate may
            // still lead to one.
            continue;
        }
        std::string inner = rest.substr(name.size() + 1);
        MailboxTree* below = entry->folder ? entry->folder.get()
                             : entry->fault ? &entry->fault->mailboxesAtPath(path)
                                            : nullptr;
        if (below) {
            if (auto found = find(*below, path, inner))
                return found;
        }
    }
    return nullptr;
}

} // namespace

MailboxNames::MailboxNames()
{
    // No mailboxes directory yet: no local mailboxes.
    if (PDSystem::fileExists(Mailbox::mailboxPath()))
        tree_ = MailboxDirectory::scanMailboxes(Mailbox::mailboxPath());
    auto hosts = HostLoader::defaultLoader().loadHosts();
    MailboxDirectory::addMailboxes(tree_, RemoteMailboxes::remoteHostsAsMailboxes(hosts ? *hosts : HostList{}));
}

std::vector<NamedMailbox> MailboxNames::allMailboxes(std::vector<std::string>* failures)
{
    std::vector<NamedMailbox> all;
    collect(tree_, "", all, failures);
    return all;
}

std::shared_ptr<Mailbox> MailboxNames::mailboxNamed(const std::string& name)
{
    if (name.empty())
        return nullptr;
    return find(tree_, "", name);
}
