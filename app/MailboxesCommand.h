// "pellwin mailboxes": every mailbox, local and on the accounts' servers, one name a line,
// each as "pellwin list", "show" and "copy" take it.
// "pellwin copy MAILBOX NUMBER... --to MAILBOX": copies messages (1-based numbers) from
// one mailbox into another, either of them local or on a server; the source is left as
// it was.
#pragma once

#include "app/CommandLine.h"

#include <iosfwd>
#include <string>
#include <vector>

int runMailboxesCommand(std::ostream& out, std::ostream& err);
int runCopyCommand(const std::vector<std::string>& operands, const CommandOptions& options, std::ostream& out,
                   std::ostream& err);

std::string mailboxesCommandUsage();
