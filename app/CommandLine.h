// The command line: pellwin [COMMAND] [--option [value]] ... [operand] ... [-Key value] ...
// "-Key value" pairs are settings for one run (the defaults' argument domain) and are taken
// out before this parser sees the rest.
#pragma once

#include <map>
#include <string>
#include <vector>

// Each given option with its values in order; a flag has one empty value.
using CommandOptions = std::map<std::string, std::vector<std::string>>;

// The last value given for option; fallback when it was not given or is a flag.
std::string lastOptionValue(const CommandOptions& options, const std::string& option,
                            const std::string& fallback = "");

struct CommandLine {
    std::string command = "gui";
    std::vector<std::string> operands;
    CommandOptions options;
    // Set when the line cannot be used; the text says why.
    std::string error;

    bool has(const std::string& option) const { return options.count(option) != 0; }
    std::string value(const std::string& option, const std::string& fallback = "") const
    {
        return lastOptionValue(options, option, fallback);
    }

    static CommandLine parse(const std::vector<std::string>& args);
    static std::string usage();
};

// Exit statuses of every command.
inline constexpr int PellwinExitSuccess = 0;
inline constexpr int PellwinExitFailure = 1;
inline constexpr int PellwinExitUsage = 2;
