// "pellwin show MAILBOX NUMBER [--attachments DIR] [--raw]": one message as the viewer
// renders it, as plain text with its header block, or as stored. NUMBER is the number
// "pellwin list" prints. The mailbox is only read: showing marks nothing read.
#pragma once

#include <iosfwd>
#include <string>

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw);
int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, std::ostream& out, std::ostream& err);
