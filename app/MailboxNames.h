// Mailboxes by name for the headless commands, over the same tree the mailbox panel shows:
// the local mailboxes under the mailboxes directory and the accounts of the hosts file.
//
// A name is the path of names from the root, joined with "/": "Active", "Work/Notes",
// "alice@mail.example.org - INBOX" (an IMAP4 account's inbox), "bob@pop.example.org" (a
// POP account's inbox) and "alice@mail.example.org/Archive/2024" (a folder on an IMAP4
// server, its parts as the server names them, decoded).
#pragma once

#include "storage/MailboxDirectory.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

class Mailbox;
class MessageRepository;

struct NamedMailbox {
    std::string name;
    std::shared_ptr<Mailbox> mailbox;
};

class MailboxNames {
public:
    // The local mailboxes now on disk and the accounts of the hosts file.
    MailboxNames();
    explicit MailboxNames(MailboxTree tree) : tree_(std::move(tree)) {}

    // Every mailbox, depth first in name order, remote folders listed from their servers.
    // A folder that cannot be listed is left out and its failure goes to *failures.
    std::vector<NamedMailbox> allMailboxes(std::vector<std::string>* failures);
    // The mailbox of that name, or null. Only the folders on the way are listed; a listing
    // that fails raises.
    std::shared_ptr<Mailbox> mailboxNamed(const std::string& name);

    MailboxTree& tree() { return tree_; }

private:
    MailboxTree tree_;
};
