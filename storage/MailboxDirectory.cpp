/*
 * Builds the mailbox tree from a directory on disk, merges trees and resolves name paths in them.
 * A scan turns each subdirectory into a leaf or, by recursion, a nested folder. Lookups then walk
 * down one name at a time, and a fault met on the way calls its delegate, which is the point where
 * a subtree is first listed. Merging and collecting leave faults unasked. Copied entries share
 * their folders and faults through shared pointers, so a subtree filled in through one copy shows
 * in the others.
 */
#include "storage/MailboxDirectory.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "storage/Mailbox.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr const char* ClassName = "MailboxController";
constexpr const char* MailboxExtension = ".mbox";

// Text for the clash message. A fault is described without asking its delegate, so a failed merge
// lists nothing.
std::string describeEntry(const MailboxTreeEntry& entry)
{
    if (entry.mailbox) {
        if (auto local = std::dynamic_pointer_cast<BerkleyMailbox>(entry.mailbox))
            return local->path();
        return "mailbox";
    }
    if (entry.fault)
        return "unlisted folder";
    return entry.folder ? PDFormat("folder of %u", static_cast<unsigned>(entry.folder->size())) : "nothing";
}

// Raises for the first name that cannot be merged, touching nothing.
void checkMerge(const MailboxTree& tree, const MailboxTree& added)
{
    for (const auto& [name, entry] : added) {
        auto it = tree.find(name);
        if (it == tree.end())
            continue;
        // Both sides must be folders. A fault on either side has no folder and so clashes too,
        // even when it has already been listed.
        if (!entry.folder || !it->second.folder || entry.mailbox || it->second.mailbox)
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Source object and destination object for mailboxes clash.  Make sure no "
                                        "names conflict, and subtrees are instances of NSMutableDictionary.  "
                                        "Source: %@ destination: %@",
                                        describeEntry(entry), describeEntry(it->second)));
        checkMerge(*it->second.folder, *entry.folder);
    }
}

// Relies on checkMerge having passed: a name found on both sides has a folder on both, so the
// dereferences hold. An inserted entry shares its folder with the added tree, and later merges
// into that folder change both.
void merge(MailboxTree& tree, const MailboxTree& added)
{
    for (const auto& [name, entry] : added) {
        auto it = tree.find(name);
        if (it == tree.end())
            tree.emplace(name, entry);
        else
            merge(*it->second.folder, *entry.folder);
    }
}

// Uses listedMailboxes() rather than mailboxesAtPath(), so collecting never triggers a listing.
void collect(const MailboxTree& tree, std::vector<std::shared_ptr<Mailbox>>& into)
{
    for (const auto& [name, entry] : tree) {
        if (entry.mailbox)
            into.push_back(entry.mailbox);
        else if (entry.folder)
            collect(*entry.folder, into);
        else if (entry.fault && entry.fault->listedMailboxes())
            collect(*entry.fault->listedMailboxes(), into);
    }
}

} // namespace

MailboxTreeEntry MailboxTreeEntry::leaf(std::shared_ptr<Mailbox> mailbox)
{
    MailboxTreeEntry entry;
    entry.mailbox = std::move(mailbox);
    return entry;
}

MailboxTreeEntry MailboxTreeEntry::subtree(MailboxTree tree)
{
    MailboxTreeEntry entry;
    entry.folder = std::make_shared<MailboxTree>(std::move(tree));
    return entry;
}

MailboxTreeEntry MailboxTreeEntry::faulted(std::shared_ptr<MailboxFault> fault)
{
    MailboxTreeEntry entry;
    entry.fault = std::move(fault);
    return entry;
}

MailboxFault::MailboxFault(Delegate delegate, PDUserInfo userInfo)
    : delegate_(std::move(delegate)), userInfo_(std::move(userInfo))
{
    PD_REQUIRE(delegate_);
}

MailboxTree& MailboxFault::mailboxesAtPath(const std::string& path)
{
    // Only the first call's path reaches the delegate. If the delegate throws, nothing is stored
    // and the next call asks again.
    if (!delegateResponse_)
        delegateResponse_ = std::make_shared<MailboxTree>(delegate_(path, userInfo_));
    return *delegateResponse_;
}

namespace MailboxDirectory {

MailboxTree scanMailboxes(const std::string& directory, std::shared_ptr<BerkleyMailbox>* incoming)
{
    MailboxTree tree;
    std::error_code error;
    fs::directory_iterator it(directory, error), end;
    if (error) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to list the mailboxes in %@: %@", directory, error.message()));
        return tree;
    }
    for (; it != end; it.increment(error)) {
        if (error)
            break;
        // Kept apart from the listing error: an entry whose kind cannot be read is skipped and the
        // scan goes on.
        std::error_code kindError;
        if (!it->is_directory(kindError))
            continue;
        std::string name = it->path().filename().string();
        std::string path = directory + "/" + name;
        const std::string extension = MailboxExtension;
        // "Work.mbox" has 9 characters, so the last 5 are compared from position 4 and the leaf is
        // stored as "Work". A directory named just ".mbox" fails the size test and becomes a
        // folder.
        if (name.size() > extension.size() &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
            auto mailbox = BerkleyMailbox::initWithPath(path + "/mbox");
            if (incoming && mailbox->isIncomingDestination())
                *incoming = mailbox;
            tree[name.substr(0, name.size() - extension.size())] = MailboxTreeEntry::leaf(mailbox);
        } else {
            tree[name] = MailboxTreeEntry::subtree(scanMailboxes(path, incoming));
        }
    }
    // A failed increment makes the iterator equal to end, so the loop usually stops by its own
    // condition and the error is reported here, with the entries read so far kept.
    if (error)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to list the mailboxes in %@: %@", directory, error.message()));
    return tree;
}

void addMailboxes(MailboxTree& tree, const MailboxTree& added)
{
    checkMerge(tree, added);
    merge(tree, added);
}

std::vector<std::shared_ptr<Mailbox>> mailboxes(const MailboxTree& tree)
{
    std::vector<std::shared_ptr<Mailbox>> result;
    collect(tree, result);
    return result;
}

MailboxTreeEntry* entryAtPath(MailboxTree& root, const std::vector<std::string>& path)
{
    MailboxTree* column = &root;
    MailboxTreeEntry* entry = nullptr;
    std::string walked;
    // For {"host", "a", "b"}, a fault at "host" is asked with "/host", and "a" is then looked up
    // in its answer. An empty path skips the loop and gives null.
    for (size_t i = 0; i < path.size(); ++i) {
        if (!column)
            return nullptr;
        auto it = column->find(path[i]);
        if (it == column->end())
            return nullptr;
        entry = &it->second;
        walked += "/" + path[i];
        // The entry itself is not listed: only the folders on the way to it.
        if (i + 1 == path.size())
            break;
        if (entry->folder)
            column = entry->folder.get();
        else if (entry->fault)
            column = &entry->fault->mailboxesAtPath(walked);
        else
            column = nullptr;
    }
    // Points into the map node, so it stays valid while other names are inserted, until this entry
    // is erased or its tree destroyed.
    return entry;
}

MailboxTree* columnAtPath(MailboxTree& root, const std::vector<std::string>& path)
{
    if (path.empty())
        return &root;
    MailboxTreeEntry* entry = entryAtPath(root, path);
    if (!entry || entry->mailbox)
        return nullptr;
    if (entry->folder)
        return entry->folder.get();
    // entryAtPath leaves the last entry unlisted, so its path is rebuilt here in the same form,
    // "/host/a", for the delegate.
    std::string walked;
    for (const auto& name : path)
        walked += "/" + name;
    return entry->fault ? &entry->fault->mailboxesAtPath(walked) : nullptr;
}

} // namespace MailboxDirectory
