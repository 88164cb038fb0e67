/*
 * Turns the argument list into a CommandLine by checking it against a table that holds, for each
 * command, its flags, its options with a value and its operand count. The command is settled
 * first, because the same option can be valid for one command and unknown to another. The
 * remaining arguments are then read once from left to right. The first mistake puts a text in
 * error and ends the parse, so command, options and operands may be only partly filled and error
 * has to be looked at before them. Nothing is run or printed here.
 */
#include "app/CommandLine.h"

#include "app/ComposeRequest.h"
#include "app/HostsCommand.h"
#include "app/MailboxesCommand.h"
#include "app/MailtoUrl.h"
#include "app/SendCommand.h"
#include "app/SettingsCommand.h"

#include <limits>
#include <set>

namespace {

// One row of the command table. Both operand limits are inclusive: "hosts" with 1 and 2 takes one
// or two operands, and "gui" with 0 and 0 takes none. The options --help, -h and --version are
// missing from the rows because parse accepts them for every command.
struct CommandSpec {
    const char* name;
    std::set<std::string> flags;
    std::set<std::string> valueOptions;
    size_t minOperands;
    size_t maxOperands;
};

// Built on the first call and constant afterwards, so pointers to its rows stay valid until the
// program ends. The help text is written separately, so a new row also needs its lines in usage().
const std::vector<CommandSpec>& commands()
{
    static const std::vector<CommandSpec> specs = {
        {"gui", {"--autolaunch"}, {}, 0, 0},
        {"compose", {}, {"--to", "--cc", "--bcc", "--subject", "--body-file", "--attach"}, 0, 0},
        {"mailto", {}, {}, 1, 1},
        {"fetch", {"--quiet"}, {}, 0, 0},
        {"hosts", {"--apop", "--retrieve-all", "--keep", "--delete", "--disabled"},
         {"--protocol", "--host", "--user", "--security", "--port", "--password-file"}, 1, 2},
        {"list", {}, {"--sort"}, 1, 1},
        {"show", {"--raw", "--json"}, {"--attachments"}, 2, 2},
        {"mailboxes", {}, {}, 0, 0},
        {"copy", {}, {"--to"}, 2, std::numeric_limits<size_t>::max()},
        {"settings", {}, {}, 1, 3},
        {"send", {}, {"--to", "--cc", "--bcc", "--subject", "--attach", "--type"}, 0, 0},
        {"help", {}, {}, 0, 1},
    };
    return specs;
}

// The match is exact and case-sensitive; null means there is no such command.
const CommandSpec* findCommand(const std::string& name)
{
    for (const auto& spec : commands()) {
        if (name == spec.name)
            return &spec;
    }
    return nullptr;
}

} // namespace

// With a repeated option the last one wins. An option given with an empty value, as in
// "--subject=", yields that empty string and not the fallback.
std::string lastOptionValue(const CommandOptions& options, const std::string& option, const std::string& fallback)
{
    auto it = options.find(option);
    if (it == options.end() || it->second.empty())
        return fallback;
    return it->second.back();
}

CommandLine CommandLine::parse(const std::vector<std::string>& args)
{
    CommandLine line;
    size_t i = 0;
    // A mailto: link as the only argument, as the desktop passes it.
    if (!args.empty() && MailtoUrl::isMailto(args[0])) {
        // Handled before the command word is read, since the link itself would otherwise be looked
        // up as a command name and rejected.
        line.command = "mailto";
        // Every argument is kept, so that a link followed by another word counts two operands and
        // is refused instead of losing the second one.
        line.operands.assign(args.begin(), args.end());
        if (line.operands.size() != 1)
            line.error = "wrong number of arguments for \"mailto\"";
        return line;
    }
    // A first argument starting with "--" leaves the default command in place, so "--autolaunch"
    // alone means "gui --autolaunch". Any other first word is taken as the command, even "-x",
    // which then fails the lookup below.
    if (i < args.size() && args[i] != "--help" && args[i] != "-h" && args[i] != "--version" &&
        args[i].rfind("--", 0) != 0) {
        line.command = args[i++];
    }
    const CommandSpec* spec = findCommand(line.command);
    if (!spec) {
        line.error = "unknown command \"" + line.command + "\"";
        return line;
    }
    // Set once "--" has been seen; from there on even "--help" or "--to" is an operand. The "--"
    // itself is dropped.
    bool operandsOnly = false;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!operandsOnly && arg == "--") {
            operandsOnly = true;
        } else if (!operandsOnly && (arg == "--help" || arg == "-h")) {
            // Reading goes on after a help request, so a later unknown option still gives an
            // error.
            line.options["--help"].push_back("");
        } else if (!operandsOnly && arg == "--version") {
            line.options["--version"].push_back("");
        } else if (!operandsOnly && arg.rfind("--", 0) == 0) {
            std::string name = arg;
            std::string value;
            bool inlineValue = false;
            // Split at the first "=" only: "--subject=a=b" gives the name "--subject" and the
            // value "a=b".
            if (auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                inlineValue = true;
            }
            if (spec->valueOptions.count(name)) {
                if (!inlineValue) {
                    if (i + 1 >= args.size()) {
                        line.error = "option " + name + " needs a value";
                        return line;
                    }
                    // The next argument is consumed whatever it looks like: "--subject --to" makes
                    // "--to" the subject, and the loop then goes on after it.
                    value = args[++i];
                }
                line.options[name].push_back(value);
            } else if (spec->flags.count(name) && !inlineValue) {
                // A flag takes no value, so "--quiet=1" falls through to the unknown option error.
                line.options[name].push_back("");
            } else {
                line.error = "unknown option " + arg + " for \"" + line.command + "\"";
                return line;
            }
        } else {
            line.operands.push_back(arg);
        }
    }
    // Help and version requests skip the operand count, so "show --help" is accepted without its
    // two operands.
    if (line.has("--help") || line.has("--version"))
        return line;
    if (line.operands.size() < spec->minOperands || line.operands.size() > spec->maxOperands)
        line.error = "wrong number of arguments for \"" + line.command + "\"";
    return line;
}

// Assembled from the text below and from the pieces that the command modules return, so a
// command's help can change next to its code. The pieces are joined as they are and have to end in
// a line break.
std::string CommandLine::usage()
{
    return "Usage: pellwin [COMMAND] [OPTIONS] [-Key value ...]\n"
           "\n"
           "Pellwin is a mail program. Without a command it opens its window.\n"
           "\n"
           "Commands:\n"
           "  gui            open the mail window (the default), or bring the running one forward\n"
           "                   --autolaunch   started by the session at login\n"
           "  fetch          run one fetch cycle over the configured mail sources into the\n"
           "                 incoming mailbox and print a one-line summary\n"
           "                   --quiet   print nothing on success\n"
           "  list MAILBOX   list a mailbox's messages as the viewer shows them (number, flags,\n"
           "                 date, sender, subject, size); MAILBOX is a name under the mailboxes\n"
           "                 directory (Active, Work/Notes), the path of an mbox file, or a\n"
           "                 mailbox on an account's server as \"pellwin mailboxes\" prints it\n"
           "                 (read on the server; nothing is fetched into Active)\n"
           "                   --sort Number|Date|From|Subject|DisplayFrom|Size\n"
           "  show MAILBOX NUMBER\n"
           "                 print a message as the viewer shows it, header block included\n"
           "                   --attachments DIR   also save its attachments in DIR\n"
           "                   --json              print its part tree and text as JSON\n"
           "                   --raw               print the message as stored instead\n"
           + mailboxesCommandUsage() + hostsCommandUsage() + settingsCommandUsage() + sendCommandUsage() +
           composeRequestUsage() +
           "  help           show this text\n"
           "\n"
           "Options:\n"
           "  --help, -h     show this text\n"
           "  --version      show the version\n"
           "\n"
           "Settings for one run: -Key value, where Key is a settings key and value is\n"
           "property-list text, for example\n"
           "  pellwin fetch -AdditionalBerkleyMailSources '(/var/mail/jane)'\n"
           "\n"
           "Exit status: 0 on success, 1 when the command failed (the error is printed on\n"
           "standard error), 2 when the command line is wrong.\n";
}
