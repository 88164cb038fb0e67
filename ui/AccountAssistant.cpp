/*
 * Leads the user from a mail address to a saved account: identity, search, review, login test,
 * done. The begin methods check the fields and move the step on, the job methods return the slow
 * work as a function for the caller to run, and the take methods bring its result back. Each of
 * these results counts only in the step that waits for it, so one that arrives after a cancel
 * changes nothing. The account and its SMTP settings are written only after the login test has
 * succeeded.
 */
#include "ui/AccountAssistant.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDHTTPClient.h"
#include "foundation/PDSystem.h"
#include "model/PDAddress.h"
#include "protocols/HostLoader.h"
#include "protocols/ProtocolTranslator.h"
#include "storage/Mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace D = PDDefaults;

namespace {

// Keeps a session's problems for the assistant instead of showing them.
class CollectingObserver : public SessionObserver {
public:
    void setProgress(unsigned value) override { progress_ = value; }
    unsigned progress() const override { return progress_; }
    void setProgressMaximum(unsigned value) override { maximum_ = value; }
    unsigned progressMaximum() const override { return maximum_; }
    void synchronizeProgress() override {}
    void logError(const std::string& text) override { problems.push_back(text); }
    void logCritical(const std::string& text) override { problems.push_back(text); }
    // No one is there to answer: every question is declined.
    int requestResponse(const std::string& error, const std::string&, const std::string&, const std::string&,
                        const std::string&, const std::string&) override
    {
        problems.push_back(error);
        return 0;
    }

    // In order of arrival; testLogin reports the last one.
    std::vector<std::string> problems;

private:
    unsigned progress_ = 0;
    unsigned maximum_ = 1000;
};

// 1..65535 for a port text, 0 for an empty one, -1 for anything else.
int portValue(const std::string& text)
{
    if (text.empty())
        return 0;
    // At most five digits also keeps std::stoi from overflowing. The cast to unsigned char is
    // needed because isdigit is undefined for negative values.
    if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    int port = std::stoi(text);
    // A typed 0 gives -1, unlike an empty text, and so does 70000.
    return port >= 1 && port <= 65535 ? port : -1;
}

std::string portText(int port)
{
    // An unknown port becomes an empty field, which portValue reads as 0, meaning the standard
    // port.
    return port > 0 ? std::to_string(port) : std::string();
}

// The result completes a sentence after the word "through"; a method other than the two named
// counts as guessed server names.
std::string methodTitle(const std::string& method)
{
    if (method == "autoconfig")
        return "the provider's published settings";
    if (method == "SRV")
        return "the domain's DNS service records";
    return "the usual server names";
}

// Adds to the list and leaves earlier entries alone, so the order of the checks decides which
// problem the user sees first.
void checkServer(std::vector<std::string>& problems, const char* what, const std::string& host,
                 const std::string& port, const std::string& username)
{
    if (host.empty())
        problems.push_back(PDFormat("Enter the %s server's host name.", what));
    else if (!PDHTTPClient::isHostName(host))
        problems.push_back(PDFormat("The %s server \"%@\" is not a host name.", what, host));
    // An empty port passes, since portValue gives 0 for it.
    if (portValue(port) < 0)
        problems.push_back(PDFormat("The %s server's port %@ is not between 1 and 65535.", what, port));
    if (auto error = HostObject::lineBreakError("user name", username); !error.empty())
        problems.push_back(error);
}

} // namespace

// The configuration is read once, here. The returned function carries its own copy of the
// discovery object, so it can be called after this one has returned.
AccountAssistant::Discoverer AccountAssistant::defaultDiscoverer(const PDDefaultsHandler& handler)
{
    AccountDiscovery discovery(AccountDiscovery::Config::fromDefaults(handler));
    return [discovery](const std::string& address, const std::atomic<bool>* cancel) {
        return discovery.discover(address, cancel);
    };
}

// An empty result means success. Otherwise the text is the last problem the observer collected,
// then the translator's own error, then a general sentence; an exception is turned into its
// message, so a standard one does not reach the caller.
std::string AccountAssistant::testLogin(const HostObjectPtr& host)
{
    try {
        auto translator = ProtocolTranslator::translatorForHost(host);
        auto observer = std::make_shared<CollectingObserver>();
        // Set before the login, or the problems of the login itself would be missed.
        translator->setObserver(observer);
        if (translator->login(host)) {
            translator->logOut();
            return "";
        }
        if (!observer->problems.empty())
            return observer->problems.back();
        return translator->error().empty() ? "The server refused the login." : translator->error();
    } catch (const std::exception& e) {
        return e.what();
    }
}

bool AccountAssistant::wantedAtStart(HostLoader& loader, const PDDefaultsHandler& handler)
{
    // The first test tells a missing setting from an explicit no: without a setting, the hosts
    // decide.
    if (auto setting = handler.defaultValue(PDAccountAssistantOnStartup); setting && !handler.defaultBOOL(PDAccountAssistantOnStartup))
        return false;
    auto hosts = loader.loadHosts();
    // A list that could not be loaded counts like an empty one.
    return !hosts || hosts->empty();
}

const std::vector<std::string>& AccountAssistant::protocols()
{
    static const std::vector<std::string> list = {"IMAP4", "POP3"};
    return list;
}

AccountAssistant::AccountAssistant(HostLoader& loader, PDDefaultsHandler& handler, Discoverer discoverer,
                                   LoginTester tester, PDNotificationCenter& center)
    : loader_(loader), handler_(handler), discoverer_(std::move(discoverer)), tester_(std::move(tester)),
      center_(center)
{
}

std::vector<std::string> AccountAssistant::identityProblems() const
{
    std::vector<std::string> problems;
    if (auto error = HostObject::lineBreakError("name", identity_.name); !error.empty())
        problems.push_back(error);
    // The address later goes into the sender field, alone or between angle brackets, where a
    // blank, bracket, quote or comma would be read as syntax. One message covers all three checks.
    if (!AccountDiscovery::domainOf(identity_.address) || !PDAddress::isSafeFieldValue(identity_.address) ||
        identity_.address.find_first_of(" \t<>,\"") != std::string::npos)
        problems.push_back("Enter your mail address in the form name@example.org.");
    if (identity_.password.empty())
        problems.push_back("Enter your password.");
    else if (auto error = HostObject::lineBreakError("password", identity_.password); !error.empty())
        problems.push_back(error);
    return problems;
}

// Gives the problems in the order of the form, incoming server first, because beginTest shows only
// the first one.
std::vector<std::string> AccountAssistant::serverProblems() const
{
    std::vector<std::string> problems;
    if (std::find(protocols().begin(), protocols().end(), incoming_.protocol) == protocols().end())
        problems.push_back(PDFormat("The protocol %@ is not one the assistant sets up.", incoming_.protocol));
    checkServer(problems, "incoming", incoming_.host, incoming_.port, incoming_.username);
    if (incoming_.username.empty())
        problems.push_back("Enter the user name for the incoming server.");
    // An unencrypted connection is accepted only to this machine. An empty host is left out, as
    // checkServer has already reported it.
    if (incoming_.security == PDConnectionSecurity::None && !incoming_.host.empty() &&
        !PDSecurity::isThisMachine(incoming_.host))
        problems.push_back(PDFormat("The password would cross the network to %@ in clear text: choose TLS or STARTTLS.",
                                    incoming_.host));
    checkServer(problems, "outgoing", outgoing_.host, outgoing_.port, outgoing_.username);
    // An empty user name is allowed here, unlike for the incoming server: it means sending without
    // a login, so no password would cross the network.
    if (outgoing_.security == PDConnectionSecurity::None && !outgoing_.username.empty() &&
        !outgoing_.host.empty() && !PDSecurity::isThisMachine(outgoing_.host))
        problems.push_back(PDFormat("The password would cross the network to %@ in clear text: choose TLS or STARTTLS.",
                                    outgoing_.host));
    return problems;
}

bool AccountAssistant::beginSearch()
{
    if (step_ != Step::Identity)
        return false;
    auto problems = identityProblems();
    if (!problems.empty()) {
        message_ = problems.front();
        return false;
    }
    // The domain can be dereferenced because identityProblems has just refused an address without
    // one.
    message_ = PDFormat("Looking for the mail servers of %@...", *AccountDiscovery::domainOf(identity_.address));
    step_ = Step::Searching;
    return true;
}

std::function<AccountDiscovery::Result(const std::atomic<bool>*)> AccountAssistant::discoveryJob() const
{
    // Captures copies and not the assistant, so the job can run on another thread while the fields
    // change. Without a discoverer it gives an empty result, which leads to entry by hand.
    return [discoverer = discoverer_, address = identity_.address](const std::atomic<bool>* cancel) {
        return discoverer ? discoverer(address, cancel) : AccountDiscovery::Result{};
    };
}

void AccountAssistant::takeDiscovery(const AccountDiscovery::Result& result)
{
    // After back or cancel the step is Identity, and a late result is dropped here.
    if (step_ != Step::Searching)
        return;
    const std::string domain = AccountDiscovery::domainOf(identity_.address).value_or("");
    // Clears what an earlier search or the user had entered, so a server that is not found now
    // shows empty fields with the mail address as user name.
    incoming_ = Incoming{};
    outgoing_ = Outgoing{};
    incoming_.username = identity_.address;
    outgoing_.username = identity_.address;
    if (!result.incoming.empty()) {
        // Only the first server is used, so the order of the result is its order of preference.
        const auto& server = result.incoming.front();
        incoming_ = {server.protocol, server.host, portText(server.port), server.security,
                     server.username.empty() ? identity_.address : server.username};
    }
    if (!result.outgoing.empty()) {
        const auto& server = result.outgoing.front();
        // Unlike above, an empty user name is kept: it stands for a server that needs no login.
        outgoing_ = {server.host, portText(server.port), server.security, server.username};
    }
    if (!result.found())
        message_ = PDFormat("No mail servers were found for %@. Enter your incoming and outgoing servers below.",
                            domain);
    else if (result.incoming.empty() || result.outgoing.empty())
        message_ = PDFormat("Only the %s server was found for %@, through %@. Enter the other one below.",
                            result.incoming.empty() ? "outgoing" : "incoming", domain, methodTitle(result.method));
    else
        message_ = PDFormat("These servers were found for %@, through %@. Check them, then test the login.", domain,
                            methodTitle(result.method));
    // Also reached when nothing was found, so that the servers can be typed in.
    step_ = Step::Review;
}

void AccountAssistant::back()
{
    // A running login test is not left this way; cancel does that from any step.
    if (step_ == Step::Review || step_ == Step::Searching) {
        step_ = Step::Identity;
        message_.clear();
    }
}

bool AccountAssistant::beginTest()
{
    if (step_ != Step::Review)
        return false;
    auto problems = serverProblems();
    if (!problems.empty()) {
        message_ = problems.front();
        return false;
    }
    message_ = PDFormat("Logging in to %@...", incoming_.host);
    step_ = Step::Testing;
    return true;
}

std::function<std::string()> AccountAssistant::loginJob() const
{
    // The host is built when loginJob is called, not when the job runs, so the job tests the
    // fields as they were then. Without a tester the job reports a failure, and nothing is saved.
    return [tester = tester_, host = makeHost()]() { return tester ? tester(host) : std::string("No login test."); };
}

// True only once the account is saved. An empty failure means the login worked; a failed login or
// a failed save goes back to Review with the reason in the message, and the test has to be run
// again.
bool AccountAssistant::takeLoginResult(const std::string& failure)
{
    if (step_ != Step::Testing)
        return false;
    if (!failure.empty()) {
        message_ = PDFormat("The login to %@ failed: %@", incoming_.host, failure);
        step_ = Step::Review;
        return false;
    }
    std::string error;
    if (!save(&error)) {
        message_ = error;
        step_ = Step::Review;
        return false;
    }
    message_ = PDFormat("The account %@ is ready.", identity_.address);
    step_ = Step::Done;
    return true;
}

// Works from any step and keeps the typed fields. A login result that comes in afterwards is
// ignored, so it cannot save the account.
void AccountAssistant::cancel()
{
    step_ = Step::Identity;
    message_.clear();
}

HostObjectPtr AccountAssistant::makeHost() const
{
    auto host = std::make_shared<HostObject>();
    host->setHost(incoming_.host);
    host->setUsername(incoming_.username);
    host->setPassword(identity_.password);
    host->setProtocol(incoming_.protocol);
    host->setSecurity(incoming_.security);
    const int port = portValue(incoming_.port);
    host->setPort(HostObject::standardPort(incoming_.protocol, incoming_.security));
    // The user port is set only where it differs from the standard one. With a standard port of
    // 993, a typed 993 or an empty field gives 0, and 1993 gives 1993.
    host->setUserPort(port > 0 && port != HostObject::standardPort(incoming_.protocol, incoming_.security) ? port : 0);
    host->setEnabled(true);
    return host;
}

bool AccountAssistant::save(std::string* error)
{
    HostList hosts = loader_.loadHosts().value_or(HostList{});
    HostObjectPtr host = makeHost();
    for (const auto& existing : hosts) {
        // Accounts count as the same when their account file names match, so this comes before the
        // new host joins the list.
        if (existing->accountFileName() == host->accountFileName()) {
            *error = PDFormat("There is already an account for %@ on %@.", host->username(), host->host());
            return false;
        }
    }
    hosts.push_back(host);
    if (!loader_.saveHosts(hosts)) {
        *error = "The account could not be saved in the hosts file.";
        return false;
    }
    if (!saveSMTPSettings(error))
        return false;
    // Posted last, so that observers find both the hosts and the SMTP settings already written.
    center_.postNotificationName(PDMailboxCreated, this);
    return true;
}

// Writes the password file first and the settings after it, so a failure there returns before any
// setting is changed.
bool AccountAssistant::saveSMTPSettings(std::string* error)
{
    if (!outgoing_.username.empty()) {
        // The SMTP password lives in a file only the user may read, never in the settings.
        const std::string path = PDSystem::applicationSupportDirectory() + "/SMTPPassword";
        // O_NOFOLLOW makes the open fail if the path is a symbolic link, and O_TRUNC keeps the end
        // of a longer old password from staying behind.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        const std::string line = identity_.password + "\n";
        // The mode given to open applies only to a new file, so fchmod narrows an existing one
        // before the password is written. A short write counts as a failure.
        bool written = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // The close stands first in the condition so that it also runs after a failed write; an
        // error from it counts too.
        written = (fd >= 0 && ::close(fd) == 0) && written;
        if (!written) {
            *error = PDFormat("The SMTP password file %@ could not be written: %s.", path, std::strerror(errno));
            return false;
        }
        handler_.setDefault(D::SMTPPasswordFile, PDPlist(path));
        handler_.setDefault(D::SMTPUser, PDPlist(outgoing_.username));
    } else {
        // Both are removed, or a login kept from an earlier setup would still be used with a
        // server that wants none.
        handler_.removeDefault(D::SMTPUser);
        handler_.removeDefault(D::SMTPPasswordFile);
    }
    handler_.setDefault(D::MailHost, PDPlist(outgoing_.host));
    handler_.setDefault(D::SMTPSecurity, PDPlist(PDSecurity::name(outgoing_.security)));
    // An empty port removes the setting, so that an old port does not stay with the new server.
    if (portValue(outgoing_.port) > 0)
        handler_.setDefault(D::SMTPPort, PDPlist(outgoing_.port));
    else
        handler_.removeDefault(D::SMTPPort);
    std::string from = identity_.address;
    if (!identity_.name.empty()) {
        std::string name = identity_.name;
        // Quotes and backslashes inside the name are escaped before the outer quotes go on: Doe,
        // "Jo" becomes "Doe, \"Jo\"".
        if (PDAddress::stringRequiresQuoting(name)) {
            std::string quoted = "\"";
            for (char c : name) {
                if (c == '"' || c == '\\')
                    quoted += '\\';
                quoted += c;
            }
            name = quoted + "\"";
        }
        from = name + " <" + identity_.address + ">";
    }
    handler_.setDefault(D::MailFrom, PDPlist(from));
    handler_.writeDefaults();
    return true;
}
