// "pellwin send": one message from the command line, sent the way the composer sends it
// (outgoing filters, MIME encoding, the SMTP mailer to MailHost, the copy in "Outgoing").
//
//   pellwin send --to A [--to B]... [--cc C] [--bcc D] [--subject S] [--attach FILE]...
//                [--type T] < text
//
// The text comes from standard input: UTF-8, or else taken as ISO-8859-1. Several values of
// an address option are joined into one list. The type is one of the composer's mail types
// (OutboundMailType when not given).
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// options as the command line parser gives them; returns the exit status (0 sent,
// 1 failed with the reason on standard error, 2 for a wrong command line).
int runSendCommand(const std::map<std::string, std::vector<std::string>>& options, std::istream& body);

// The lines for the program's usage text.
std::string sendCommandUsage();
