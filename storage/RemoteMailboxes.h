// The remote half of the mailbox tree: each account in the hosts list as mailboxes.
//
// An IMAP4 account gives two entries: "user@host", a folder listed from the server when
// first opened (from the IMAP4Home reference down, one level at a time), and
// "user@host - INBOX", its inbox, which is also fetched from. Beneath the folder a mailbox
// with children is a folder again, any other is a mailbox of its own with a cache
// directory of its own. Names are the server's, decoded, split at the delimiter the server
// gives. Any other account is one mailbox "user@host" on its inbox.
#pragma once

#include "protocols/ImapSyntax.h"
#include "storage/MailboxDirectory.h"
#include "storage/MessageRepository.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HostObject;
using HostObjectPtr = std::shared_ptr<HostObject>;

namespace RemoteMailboxes {

inline constexpr const char* PDRemoteHost = "PDRemoteHost"; // HostObjectPtr
inline constexpr const char* PDRemotePath = "PDRemotePath"; // std::string, the LIST reference

// The IMAP4Home default ("~/" unless set): the reference an account's folder lists from.
std::string imap4Home();

// One entry per account (two for IMAP4), in list order. The mailboxes that are fetched
// from go to *sources, their repositories in list order; accounts no translator serves are
// logged and left out.
MailboxTree remoteHostsAsMailboxes(const std::vector<HostObjectPtr>& hosts,
                                   std::vector<MessageRepositoryPtr>* sources = nullptr);

// A folder's fault delegate: the server's mailboxes under userInfo's PDRemotePath. A
// listing that fails raises NSInternalInconsistencyException "user@host: <reason>".
MailboxTree mailboxesAtPath(const std::string& path, const PDUserInfo& userInfo);

// One LIST entry as a one-entry tree: the last part of its decoded name, mapped to an
// Imap4Mailbox or, for a mailbox with children, to a fault listing them.
MailboxTree mailboxWithImap4Response(const ImapSyntax::ListEntry& entry, const HostObjectPtr& host);

// The cache directory of an IMAP4 mailbox: the account's directory in the temporary
// directory, then the mailbox's name without the IMAP4Home reference, each part a
// directory that cannot lead out of it.
std::string cachingPathForHost(const HostObject& host, const std::string& mailbox,
                               const std::string& delimiter = "/");

// How a folder asks the server; tests put a fake in. The error goes to *error.
using Lister = std::function<std::optional<std::vector<ImapSyntax::ListEntry>>(
    const HostObjectPtr& host, const std::string& reference, std::string* error)>;
void setLister(Lister lister); // null puts the translator's listing back

} // namespace RemoteMailboxes
