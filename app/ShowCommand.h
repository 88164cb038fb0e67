// "pellwin show MAILBOX NUMBER [--attachments DIR] [--raw] [--json]": one message as the
// viewer renders it, as plain text with its header block, or as stored. NUMBER is the
// number "pellwin list" prints. The mailbox is only read: showing marks nothing read.
// Attachments are decoded straight into DIR, each under its part's name. --json prints
// {"parts": tree, "text": decoded text}, each tree node {"type", "charset", "name",
// "size" (decoded bytes), "disposition", "parts"}.
#pragma once

#include <iosfwd>
#include <string>

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json = false);
int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json, std::ostream& out, std::ostream& err);
