// The first-run account assistant's logic, toolkit-free: the user's name, address and
// password, then the servers discovery found (or empty fields to fill in by hand) for the
// user to confirm or edit, a test login to the incoming server, and at last the account
// saved in the hosts file and the SMTP settings written.
//
// Discovery and the test login take time on the network: the window runs what
// discoveryJob() and loginJob() give on a worker and hands the answers back to
// takeDiscovery() and takeLoginResult() on the main thread. Nothing is saved before a test
// login succeeded, and cancel() at any step leaves everything as it was.
#pragma once

#include "app/AccountDiscovery.h"
#include "foundation/PDConnectionSecurity.h"
#include "foundation/PDNotification.h"
#include "protocols/HostObject.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class HostLoader;
class PDDefaultsHandler;

inline constexpr const char* PDAccountAssistantOnStartup = "AccountAssistantOnStartup";

class AccountAssistant {
public:
    enum class Step { Identity, Searching, Review, Testing, Done };

    struct Identity {
        std::string name;
        std::string address;
        std::string password;
    };
    struct Incoming {
        std::string protocol = "IMAP4"; // one of protocols()
        std::string host;
        std::string port; // empty: the standard port of the protocol and security
        PDConnectionSecurity security = PDConnectionSecurity::TLS;
        std::string username;
    };
    struct Outgoing {
        std::string host;
        std::string port; // empty: the standard port of the security
        PDConnectionSecurity security = PDConnectionSecurity::TLS;
        std::string username;
    };

    using Discoverer = std::function<AccountDiscovery::Result(const std::string& address, const std::atomic<bool>* cancel)>;
    // An empty text when the host's login succeeded; otherwise why it failed.
    using LoginTester = std::function<std::string(const HostObjectPtr& host)>;

    // Discovery with the settings' overrides (AccountDiscovery::Config::fromDefaults).
    static Discoverer defaultDiscoverer(const PDDefaultsHandler& handler);
    // Logs in and out again through the protocol's translator, its problems collected
    // instead of shown.
    static std::string testLogin(const HostObjectPtr& host);
    // Whether the window program opens the assistant at start: no account exists yet and
    // the AccountAssistantOnStartup setting is not NO.
    static bool wantedAtStart(HostLoader& loader, const PDDefaultsHandler& handler);
    // The retrieval protocols the assistant offers.
    static const std::vector<std::string>& protocols();

    AccountAssistant(HostLoader& loader, PDDefaultsHandler& handler, Discoverer discoverer,
                     LoginTester tester = &AccountAssistant::testLogin,
                     PDNotificationCenter& center = PDNotificationCenter::defaultCenter());
    AccountAssistant(const AccountAssistant&) = delete;
    AccountAssistant& operator=(const AccountAssistant&) = delete;

    Step step() const { return step_; }
    Identity& identity() { return identity_; }
    Incoming& incoming() { return incoming_; }
    Outgoing& outgoing() { return outgoing_; }
    // What the window says at the present step: what was found, or why a step failed.
    const std::string& message() const { return message_; }

    // One sentence per field that cannot be taken; empty when all is well.
    std::vector<std::string> identityProblems() const;
    std::vector<std::string> serverProblems() const;

    // Identity -> Searching, when the identity can be taken (otherwise the problems become
    // the message). The job is then to be run and its result given to takeDiscovery.
    bool beginSearch();
    std::function<AccountDiscovery::Result(const std::atomic<bool>* cancel)> discoveryJob() const;
    // Searching -> Review, the fields filled from the best servers found; an answer at any
    // other step is dropped.
    void takeDiscovery(const AccountDiscovery::Result& result);
    // Review -> Identity.
    void back();

    // Review -> Testing when the fields can be taken.
    bool beginTest();
    // The test of the account under review, to run on a worker.
    std::function<std::string()> loginJob() const;
    // Testing -> Done when the login succeeded and everything was saved; back to Review
    // with the reason otherwise. An answer at another step (after cancel) is dropped.
    bool takeLoginResult(const std::string& failure);

    // Back to the beginning; nothing is saved.
    void cancel();

    // The account the fields describe.
    HostObjectPtr makeHost() const;

private:
    bool save(std::string* error);
    bool saveSMTPSettings(std::string* error);

    HostLoader& loader_;
    PDDefaultsHandler& handler_;
    Discoverer discoverer_;
    LoginTester tester_;
    PDNotificationCenter& center_;
    Step step_ = Step::Identity;
    Identity identity_;
    Incoming incoming_;
    Outgoing outgoing_;
    std::string message_;
};
