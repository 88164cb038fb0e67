// "pellwin show MAILBOX NUMBER [--attachments DIR] [--raw] [--json]": one message as the
// viewer renders it, as plain text with its header block, or as stored. NUMBER is the
// number "pellwin list" prints, or a range of them ("3-7", "5-" to the last), shown in turn
// in one run: rendered messages apart by an empty line, raw ones back to back (an mbox).
// The mailbox is only read: showing marks nothing read. Attachments are decoded straight
// into DIR, each under its part's name. --json prints {"parts": tree, "text": decoded
// text}, each tree node {"type", "charset", "name", "size" (decoded bytes),
// "disposition", "parts"}.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

// Messages first to last, counted from 1; no last: to the mailbox's last message.
struct MessageRange {
    unsigned first = 0;
    std::optional<unsigned> last;
};
// "N", "N-M" (M not below N) or "N-"; nothing for anything else.
std::optional<MessageRange> parseMessageRange(std::string_view text);

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json = false);
int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json, std::ostream& out, std::ostream& err);
