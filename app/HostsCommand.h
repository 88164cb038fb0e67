// "pellwin hosts": the remote accounts of the hosts file managed from the command line,
// over the same file the host manager window saves.
//
//   pellwin hosts list
//   pellwin hosts add --protocol P --host H --user U [--security tls|starttls|none] [--port N]
//                     [--apop] [--retrieve-all] [--keep | --delete] [--disabled]
//                     [--password-file FILE]
//   pellwin hosts remove ID|user@host
//   pellwin hosts enable|disable ID|user@host
//
// The password is read from the first line of FILE, or else from standard input (one
// line, not echoed when it is a terminal); never from the command line. Listings never
// show it.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

class HostLoader;

// operands: the subcommand and its argument; options as the command line parser gives
// them (a flag has one empty value). Returns the exit status.
int runHostsCommand(const std::vector<std::string>& operands,
                    const std::map<std::string, std::vector<std::string>>& options);

// The same over a given hosts file and streams.
struct HostsCommandContext {
    HostLoader& loader;
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool inputIsTerminal = false; // the password prompt turns echo off on standard input
};
int runHostsCommand(const std::vector<std::string>& operands,
                    const std::map<std::string, std::vector<std::string>>& options,
                    HostsCommandContext& context);

// The lines for the program's usage text.
std::string hostsCommandUsage();
