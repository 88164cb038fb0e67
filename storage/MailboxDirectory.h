// The mailbox tree: what the mailboxes directory holds, as the mailbox panel lists it.
// Each name maps to a mailbox (a leaf), a folder (a nested tree) or a fault that lists its
// subtree only when first asked (remote hosts). Names sort byte by byte.
#pragma once

#include "foundation/PDNotification.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Mailbox;
class BerkleyMailbox;
class MailboxFault;
struct MailboxTreeEntry;

using MailboxTree = std::map<std::string, MailboxTreeEntry>;

struct MailboxTreeEntry {
    std::shared_ptr<Mailbox> mailbox;
    std::shared_ptr<MailboxTree> folder;
    std::shared_ptr<MailboxFault> fault;

    static MailboxTreeEntry leaf(std::shared_ptr<Mailbox> mailbox);
    static MailboxTreeEntry subtree(MailboxTree tree = {});
    static MailboxTreeEntry faulted(std::shared_ptr<MailboxFault> fault);
    bool isMailbox() const { return mailbox != nullptr; }
};

// Stands in the tree for a subtree its delegate lists on first use; the answer is kept.
class MailboxFault {
public:
    using Delegate = std::function<MailboxTree(const std::string& path, const PDUserInfo& userInfo)>;

    explicit MailboxFault(Delegate delegate, PDUserInfo userInfo = {});
    // The delegate's subtree, asked once.
    MailboxTree& mailboxesAtPath(const std::string& path);
    // The subtree when it has been asked for, else null.
    const MailboxTree* listedMailboxes() const { return delegateResponse_.get(); }
    PDUserInfo& userInfo() { return userInfo_; }

private:
    Delegate delegate_;
    PDUserInfo userInfo_;
    std::shared_ptr<MailboxTree> delegateResponse_;
};

namespace MailboxDirectory {

// The entries of directory (not descending into mailboxes): "NAME.mbox" is the local
// mailbox on NAME.mbox/mbox, stored as NAME; any other directory is a folder scanned the
// same way; plain files are left out. *incoming (when given) receives the last incoming
// destination found. A directory that cannot be read gives what was read of it.
MailboxTree scanMailboxes(const std::string& directory, std::shared_ptr<BerkleyMailbox>* incoming = nullptr);

// Merges added into tree: absent names are inserted, names that are folders on both sides
// are merged recursively. Any other name present on both sides raises
// NSInternalInconsistencyException before anything is changed.
void addMailboxes(MailboxTree& tree, const MailboxTree& added);

// Every mailbox of the tree, depth first, in name order; faults not yet asked are skipped.
std::vector<std::shared_ptr<Mailbox>> mailboxes(const MailboxTree& tree);

// The tree a browser column shows for the path of names from the root (empty: the root);
// a fault on the way lists its subtree. Null when the path leads nowhere or to a mailbox.
MailboxTree* columnAtPath(MailboxTree& root, const std::vector<std::string>& path);
// The entry at the path; null when there is none. Faults on the way are listed, the entry
// itself is not.
MailboxTreeEntry* entryAtPath(MailboxTree& root, const std::vector<std::string>& path);

} // namespace MailboxDirectory
