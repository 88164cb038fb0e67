/*
 * Carries out the "hosts" subcommands on the account list of the hosts file. runHostsCommand picks
 * a function by the first operand; that function checks its options, loads the whole list, changes
 * it in memory and, except for "list", writes it back. Anything wrong is thrown as a Refusal from
 * whatever depth and turned into a message and exit status in one place, runHostsCommand. Saving
 * is the last step that can refuse, so a command refused earlier leaves the file as it was. The
 * streams and loader come in through the context, which the two-argument overload fills with the
 * process's own.
 */
#include "app/HostsCommand.h"

#include "app/CommandLine.h"
#include "foundation/PDConnectionSecurity.h"
#include "foundation/PDFormat.h"
#include "foundation/PDSignalHandler.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "protocols/HostLoader.h"
#include "protocols/ProtocolTranslator.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <termios.h>
#include <unistd.h>

namespace {

using Options = CommandOptions;

// Names a user may type, whether or not a translator exists for them. addHost spells out the same
// four in its refusal text, so the two have to change together.
const std::vector<std::string>& knownProtocols()
{
    static const std::vector<std::string> protocols = {"POP3", "POP2", "IMAP2", "IMAP4"};
    return protocols;
}

bool hasTranslator(const std::string& protocol)
{
    // The comparison is exact, so callers pass the protocol in upper case, as addHost does.
    for (const auto& translator : ProtocolTranslator::translators())
        if (translator.protocol == protocol)
            return true;
    return false;
}

// "IMAP4, IMAP2 and POP3".
std::string availableProtocols()
{
    std::vector<std::string> names;
    for (const auto& translator : ProtocolTranslator::translators())
        names.push_back(translator.protocol);
    std::string text;
    // The first name is tested for first, so a single name gets no separator. With two names the
    // second is already the last and gets " and "; commas appear from three on.
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// A refusal the command reports with its exit status.
struct Refusal {
    // PellwinExitUsage or PellwinExitFailure; the first also makes runHostsCommand point to the
    // help.
    int status;
    std::string text;
};

// For a command line that is wrong in itself, whatever the hosts file holds. Being noreturn, it
// lets checks stand as plain if statements with no return after them.
[[noreturn]] void usageError(const std::string& text)
{
    throw Refusal{PellwinExitUsage, text};
}

// For a well-formed command that cannot be carried out, such as an unknown ID or a file that
// cannot be written.
[[noreturn]] void failure(const std::string& text)
{
    throw Refusal{PellwinExitFailure, text};
}

bool has(const Options& options, const std::string& name)
{
    return options.count(name) != 0;
}

// Turns an option that belongs to another subcommand into a usage error instead of ignoring it. An
// empty set allows no options at all.
void allowOnly(const Options& options, const std::string& subcommand, const std::set<std::string>& allowed)
{
    for (const auto& [name, values] : options) {
        (void)values;
        if (!allowed.count(name))
            usageError(PDFormat("option %@ does not go with \"hosts %@\"", name, subcommand));
    }
}

std::string upper(std::string text)
{
    // The unsigned char parameter matters: std::toupper is undefined for the negative values a
    // plain char can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Echo stays off for the life of the object when standard input is a terminal.
class EchoOff {
public:
    EchoOff()
    {
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0)
            return;
        // Only the echo bit changes, so line editing and the interrupt key go on working at the
        // prompt. TCSAFLUSH also drops input typed before the switch.
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Remembers whether the terminal was really changed; the destructor restores nothing
        // otherwise.
        active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        if (!active_)
            return;
        // An interrupt at the prompt must not leave the terminal silent.
        termios saved = saved_;
        // The settings are captured by value, so the handler does not depend on this object still
        // being there.
        PDSignalHandler::setTerminationHandler([saved](int signalNumber) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
            // _Exit runs no destructors, which is why the handler restores the terminal itself.
            // The status follows the shell convention: SIGINT, signal 2, gives 130.
            std::_Exit(128 + signalNumber);
        });
    }
    // The terminal is restored before the handler goes, so an interrupt between the two steps
    // still finds echo being put back.
    ~EchoOff()
    {
        if (!active_)
            return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        PDSignalHandler::setTerminationHandler(nullptr);
    }
    // A copy would restore the terminal and drop the handler a second time, possibly while the
    // other object still needs them.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

// One line without its line end ("\n" or "\r\n").
std::string withoutLineEnd(std::string line)
{
    // The readers have already taken off the "\n", so only the "\r" of a "\r\n" can be left. Just
    // one is removed; other trailing characters, spaces included, belong to the password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Reads up to the first "\n" or the end of the file and ignores later lines. An empty file gives
// an empty password, not a refusal.
std::string readPasswordFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        failure(PDFormat("cannot read the password file %@: %s", path, std::strerror(errno)));
    std::string line;
    // An int, because a char could not tell the byte 0xFF from EOF.
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n')
        line += static_cast<char>(c);
    // fgetc returns EOF for a read error as well as at the end, so the stream is asked which it
    // was, before fclose makes it unusable. A password read only in part is not used.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        failure(PDFormat("cannot read the password file %@", path));
    return withoutLineEnd(line);
}

// The prompt goes to the error stream, which keeps it out of redirected output. At the end of
// input the line stays empty, so the caller gets an empty password.
std::string readPassword(HostsCommandContext& context, const std::string& account)
{
    std::string line;
    if (context.inputIsTerminal) {
        context.err << "Password for " << account << ": " << std::flush;
        {
            // The inner block ends the object's life straight after the read, so echo is back
            // before anything else is printed.
            EchoOff echoOff;
            std::getline(context.in, line);
        }
        // The user's Enter was not echoed, so the cursor is still on the prompt line.
        context.err << '\n';
    } else {
        std::getline(context.in, line);
    }
    return withoutLineEnd(line);
}

// The list in the file; nothing when there is no file yet. A file that cannot be read
// stops the command, so that nothing is written over what the user had.
HostList loadList(HostsCommandContext& context)
{
    // loadHosts gives no list both for a missing file and for an unreadable one; this answer,
    // taken beforehand, tells the two apart.
    bool existed = PDSystem::fileExists(context.loader.path());
    std::optional<HostList> hosts = context.loader.loadHosts();
    if (!hosts && existed)
        failure(PDFormat("the hosts file %@ could not be read; nothing was changed", context.loader.path()));
    return hosts.value_or(HostList{});
}

void saveList(HostsCommandContext& context, const HostList& hosts)
{
    // The loader has shown why.
    if (!context.loader.saveHosts(hosts))
        failure(PDFormat("the hosts file %@ could not be written", context.loader.path()));
}

std::string account(const HostObject& host)
{
    return host.username() + "@" + host.host();
}

// User names are compared as given, host names without regard to case.
bool isAccount(const HostObject& host, const std::string& user, const std::string& hostName)
{
    return host.username() == user && PDString::compareIgnoringCase(host.host(), hostName) == 0;
}

// ID (1-based position in the list) or user@host; the user name may hold '@' itself.
size_t findHost(const HostList& hosts, const std::string& key)
{
    // A key of digits only is taken as an ID. A user@host key holds an '@' and so cannot be
    // mistaken for one.
    if (!key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
        size_t id = 0;
        auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
        // A number too large for size_t sets ec and ends in the same refusal as 0 or an ID past
        // the end. With three hosts, "3" gives index 2 and "4" is refused.
        if (ec != std::errc() || end != key.data() + key.size() || id == 0 || id > hosts.size())
            failure(PDFormat("there is no host with the ID %@", key));
        return id - 1;
    }
    size_t at = key.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 == key.size())
        usageError(PDFormat("\"%@\" is neither an ID nor user@host", key));
    std::string user = key.substr(0, at);
    std::string host = key.substr(at + 1);
    std::vector<size_t> found;
    for (size_t i = 0; i < hosts.size(); ++i) {
        if (isAccount(*hosts[i], user, host))
            found.push_back(i);
    }
    if (found.empty())
        failure(PDFormat("there is no host %@", key));
    // Accounts may share user and host when their protocols differ, as addHost allows. Picking one
    // could change the wrong account, so the user is given the IDs, for instance "2, 5".
    if (found.size() > 1) {
        std::string ids;
        for (size_t i : found)
            ids += (ids.empty() ? "" : ", ") + std::to_string(i + 1);
        failure(PDFormat("%@ names more than one host (IDs %@); give the ID", key, ids));
    }
    return found.front();
}

// "995 (standard)" when the account has no port of its own; "-" when its protocol has
// no port for that security.
std::string portText(const HostObject& host)
{
    // A user port of 0 means none was set.
    if (int32_t own = host.userPort())
        return std::to_string(own);
    int32_t standard = HostObject::standardPort(host.protocol(), host.security());
    return standard ? std::to_string(standard) + " (standard)" : "-";
}

int listHosts(HostsCommandContext& context, const Options& options)
{
    allowOnly(options, "list", {});
    HostList hosts = loadList(context);
    // The ID is only the position plus one and is not stored, so it holds until an earlier account
    // is removed. findHost takes the same number back.
    for (size_t i = 0; i < hosts.size(); ++i) {
        const HostObject& host = *hosts[i];
        std::string flags;
        // Joins the flags with commas, as in "retrieve-all,delete". An account with none shows
        // "-", so the last column is not empty.
        auto flag = [&flags](bool on, const char* name) {
            if (on)
                flags += (flags.empty() ? "" : ",") + std::string(name);
        };
        flag(host.retrieveAll(), "retrieve-all");
        flag(host.deleteAfterReceipt(), "delete");
        flag(host.usesAPOP(), "apop");
        context.out << PDFormat("%u\t%@\t%@\t%@\t%@\t%@\t%@\n", static_cast<unsigned>(i + 1), host.protocol(),
                                account(host), PDSecurity::name(host.security()), portText(host),
                                host.enabled() ? "enabled" : "disabled", flags.empty() ? "-" : flags);
    }
    return PellwinExitSuccess;
}

// Checks the options completely before loading the list, and looks for a duplicate before asking
// for the password, so the user does not type one for a command that would be refused anyway.
int addHost(HostsCommandContext& context, const Options& options)
{
    allowOnly(options, "add",
              {"--protocol", "--host", "--user", "--security", "--port", "--apop", "--retrieve-all", "--keep",
               "--delete", "--disabled", "--password-file"});
    for (const char* required : {"--protocol", "--host", "--user"}) {
        // An option given with an empty value is refused just like one left out.
        if (lastOptionValue(options, required).empty())
            usageError(PDFormat("\"hosts add\" needs %s", required));
    }
    std::string protocol = upper(lastOptionValue(options, "--protocol"));
    const auto& protocols = knownProtocols();
    if (std::find(protocols.begin(), protocols.end(), protocol) == protocols.end())
        usageError(PDFormat("unknown protocol \"%@\" (one of POP3, POP2, IMAP2, IMAP4)",
                            lastOptionValue(options, "--protocol")));
    // A protocol can be known and still have no translator; that gets its own message naming those
    // that do.
    if (!hasTranslator(protocol))
        usageError(PDFormat("%@ accounts cannot be used yet: this build retrieves mail with %@ only", protocol,
                            availableProtocols()));
    std::string hostName = lastOptionValue(options, "--host");
    // Refuses every byte up to the space, tabs and line breaks included, and DEL. As unsigned
    // char, bytes from 0x80 up are not taken for negative numbers and pass.
    if (std::any_of(hostName.begin(), hostName.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
        usageError(PDFormat("the host name \"%@\" holds a space or a control character", hostName));
    // POP2 has no TLS port, so its accounts go without unless told otherwise.
    PDConnectionSecurity security = protocol == "POP2" ? PDConnectionSecurity::None : PDConnectionSecurity::TLS;
    if (has(options, "--security")) {
        std::string text = lastOptionValue(options, "--security");
        std::optional<PDConnectionSecurity> given = PDSecurity::fromName(text);
        if (!given)
            usageError(PDFormat("--security \"%@\" is not one of tls, starttls, none", text));
        security = *given;
    }
    // A standard port of 0 marks a protocol and security that do not go together, such as POP2
    // with tls. Giving --port does not lift this.
    if (HostObject::standardPort(protocol, security) == 0)
        usageError(PDFormat("%@ has no TLS: give --security starttls or none", protocol));
    int32_t port = 0;
    if (has(options, "--port")) {
        std::string text = lastOptionValue(options, "--port");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        // The whole text must be used up, so "995x" is refused because parsing stops at the "x".
        // "0" is refused too, since 0 is the stored value for no port of one's own.
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
            usageError(PDFormat("--port \"%@\" is not a port number from 1 to 65535", text));
    }
    if (has(options, "--apop") && protocol != "POP3")
        usageError("--apop is for POP3 accounts only");
    if (has(options, "--keep") && has(options, "--delete"))
        usageError("--keep and --delete exclude each other");

    auto host = std::make_shared<HostObject>();
    // Filled in by setUsername or setPassword with the reason when they refuse a value.
    std::string refused;
    if (!host->setUsername(lastOptionValue(options, "--user"), &refused))
        usageError(refused);
    host->setHost(hostName);
    host->setProtocol(protocol);
    host->setSecurity(security);
    host->setUserPort(port);
    host->setUsesAPOP(has(options, "--apop"));
    host->setRetrieveAll(has(options, "--retrieve-all"));
    host->setDeleteAfterReceipt(has(options, "--delete"));
    host->setEnabled(!has(options, "--disabled"));

    HostList hosts = loadList(context);
    for (const HostObjectPtr& other : hosts) {
        // The same user and host under another protocol is accepted as a separate account.
        if (isAccount(*other, host->username(), hostName) && other->protocol() == protocol)
            failure(PDFormat("%@ is already an %@ account", account(*host), protocol));
    }

    std::string password = has(options, "--password-file")
                               ? readPasswordFile(lastOptionValue(options, "--password-file"))
                               : readPassword(context, account(*host));
    // A plain failure, not a usage error, because the command line was correct. The list has not
    // been saved yet.
    if (!host->setPassword(password, &refused))
        failure(refused);
    if (password.empty())
        context.err << "pellwin: hosts: warning: You have not entered a password for this host and username.\n";

    hosts.push_back(host);
    saveList(context, hosts);
    // The new account was appended, so the size of the list is its ID: added to three others, it
    // is 4.
    context.out << PDFormat("Added %u: %@ (%@)\n", static_cast<unsigned>(hosts.size()), account(*host), protocol);
    // Only a warning: the account is already saved. For POP2 the advice names starttls alone, as
    // the check above refuses tls for it.
    if (security == PDConnectionSecurity::None && !PDSecurity::isThisMachine(hostName))
        context.err << PDFormat("pellwin: hosts: warning: the password will not be sent to %@ over an "
                                "unencrypted connection, so fetching from this account will be refused "
                                "(use --security %s)\n",
                                hostName, protocol == "POP2" ? "starttls" : "tls or starttls");
    return PellwinExitSuccess;
}

int removeHost(HostsCommandContext& context, const std::vector<std::string>& operands, const Options& options)
{
    allowOnly(options, "remove", {});
    // operands[0] is the subcommand itself, so two operands mean one argument.
    if (operands.size() != 2)
        usageError("\"hosts remove\" takes one ID or user@host");
    HostList hosts = loadList(context);
    size_t index = findHost(hosts, operands[1]);
    // Holds on to the account past the erase, because the closing message still needs its name and
    // protocol.
    HostObjectPtr host = hosts[index];
    // Later accounts move up by one: after removing ID 2, the former 3 is listed as 2.
    hosts.erase(hosts.begin() + static_cast<std::ptrdiff_t>(index));
    saveList(context, hosts);
    context.out << PDFormat("Removed %u: %@ (%@)\n", static_cast<unsigned>(index + 1), account(*host),
                            host->protocol());
    return PellwinExitSuccess;
}

int setEnabled(HostsCommandContext& context, const std::vector<std::string>& operands, const Options& options,
               bool enabled)
{
    const char* name = enabled ? "enable" : "disable";
    allowOnly(options, name, {});
    if (operands.size() != 2)
        usageError(PDFormat("\"hosts %s\" takes one ID or user@host", name));
    HostList hosts = loadList(context);
    size_t index = findHost(hosts, operands[1]);
    // The list holds pointers, so this changes the very object that is saved below. Enabling an
    // account that is already enabled succeeds and saves again.
    hosts[index]->setEnabled(enabled);
    saveList(context, hosts);
    context.out << PDFormat("%s %u: %@ (%@)\n", enabled ? "Enabled" : "Disabled", static_cast<unsigned>(index + 1),
                            account(*hosts[index]), hosts[index]->protocol());
    return PellwinExitSuccess;
}

} // namespace

int runHostsCommand(const std::vector<std::string>& operands, const Options& options,
                    HostsCommandContext& context)
{
    try {
        if (operands.empty())
            usageError("\"hosts\" needs one of list, add, remove, enable, disable");
        const std::string& subcommand = operands[0];
        if (subcommand != "remove" && subcommand != "enable" && subcommand != "disable" && operands.size() > 1)
            usageError(PDFormat("\"hosts %@\" takes no arguments", subcommand));
        if (subcommand == "list")
            return listHosts(context, options);
        if (subcommand == "add")
            return addHost(context, options);
        if (subcommand == "remove")
            return removeHost(context, operands, options);
        if (subcommand == "enable" || subcommand == "disable")
            return setEnabled(context, operands, options, subcommand == "enable");
        // Does not return, so no path leaves the try block without a status.
        usageError(PDFormat("unknown hosts command \"%@\"", subcommand));
    } catch (const Refusal& refusal) {
        // Only Refusal is handled here; other exceptions pass on to the caller.
        context.err << "pellwin: hosts: " << refusal.text << '\n';
        if (refusal.status == PellwinExitUsage)
            context.err << "Try \"pellwin --help\".\n";
        return refusal.status;
    }
}

int runHostsCommand(const std::vector<std::string>& operands, const Options& options)
{
    // The context holds references, so loader and streams must outlive the call. isatty decides
    // between the prompt with echo off and a plain read of one line.
    HostsCommandContext context{HostLoader::defaultLoader(), std::cin, std::cout, std::cerr,
                                ::isatty(STDIN_FILENO) == 1};
    return runHostsCommand(operands, options, context);
}

std::string hostsCommandUsage()
{
    // Written by hand, not derived from the code: a new option or default in addHost has to be
    // added here as well.
    return "  hosts list     list the remote accounts, one a line: ID, protocol, user@host,\n"
           "                 security, port, enabled or disabled, options (never the password)\n"
           "  hosts add      add an account; the password is read from standard input\n"
           "                 (one line, not echoed on a terminal) or from a file\n"
           "                   --protocol P        POP3, IMAP4 or IMAP2 (POP2 is not built yet)\n"
           "                   --host H            the server\n"
           "                   --user U            the user name\n"
           "                   --security S        tls (the default; none for POP2), starttls\n"
           "                                       or none\n"
           "                   --port N            the server port (the protocol's standard\n"
           "                                       port for the security when not given)\n"
           "                   --apop              log in with APOP (POP3)\n"
           "                   --retrieve-all      fetch every message, not only unread ones\n"
           "                   --keep, --delete    keep messages on the server (the default)\n"
           "                                       or delete them once stored\n"
           "                   --disabled          leave the account out of fetching\n"
           "                   --password-file F   read the password from the first line of F\n"
           "  hosts remove ID|user@host\n"
           "                 remove an account (IDs are those of \"hosts list\")\n"
           "  hosts enable ID|user@host, hosts disable ID|user@host\n"
           "                 take an account into fetching or leave it out\n";
}
