// The account assistant's steps: what it asks, what discovery fills in, what a failed or
// cancelled test leaves (nothing), what a good one saves, and the whole path against a
// real Dovecot found through a local autoconfig server, up to a fetch by the program.
#include "ui/AccountAssistant.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostLoader.h"
#include "storage/Mailbox.h"
#include "support/DiscoveryServers.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

namespace D = PDDefaults;
using Security = PDConnectionSecurity;
using Step = AccountAssistant::Step;

// IMAP comes before POP3 in the list, and FillsTheFieldsFromTheBestServersFound expects the first
// entry to be taken.
AccountDiscovery::Result foundServers()
{
    AccountDiscovery::Result result;
    result.incoming = {{"IMAP4", "imap.example.org", 993, Security::TLS, "zoe@example.org"},
                       {"POP3", "pop.example.org", 995, Security::TLS, "zoe@example.org"}};
    result.outgoing = {{"SMTP", "smtp.example.org", 587, Security::STARTTLS, "zoe"}};
    result.method = "SRV";
    return result;
}

// Drives an assistant whose discovery and login test are replaced by lambdas. The jobs the
// assistant hands out are called directly on the test's thread, so a test can choose what happens
// between starting a job and delivering its answer.
class AccountAssistantTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        // Done before and after each test, so that defaults read in one scratch home do not carry
        // over to the next.
        PDUserDefaults::resetStandardUserDefaults();
        loader.emplace(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
        // Returns found as it is when the job runs, so a test can change it before calling
        // search(). The atomic flag is ignored.
        assistant.emplace(*loader, handler, [this](const std::string& address, const std::atomic<bool>*) {
            asked.push_back(address);
            return found;
        }, [this](const HostObjectPtr& host) {
            // An empty loginFailure means that the login worked; other text is the reason it
            // failed.
            tested.push_back(host);
            return loginFailure;
        });
        observer = PDNotificationCenter::defaultCenter().addObserver(PDMailboxCreated, &*assistant,
                                                                     [this](const PDNotification&) { ++created; });
        settingsBefore = sendingSettings();
    }
    void TearDown() override { PDUserDefaults::resetStandardUserDefaults(); }

    void fillIdentity()
    {
        assistant->identity() = {"Zoë Adams", "zoe@example.org", "pass word"};
    }
    // Identity through discovery to the review step.
    void search()
    {
        fillIdentity();
        ASSERT_TRUE(assistant->beginSearch()) << assistant->message();
        EXPECT_EQ(assistant->step(), Step::Searching);
        // The order is fixed: beginSearch checks the identity, discoveryJob gives the work, and
        // takeDiscovery hands the result back and moves on to the review.
        assistant->takeDiscovery(assistant->discoveryJob()(nullptr));
        ASSERT_EQ(assistant->step(), Step::Review);
    }
    static std::vector<std::optional<std::string>> sendingSettings()
    {
        // A new handler is used rather than the fixture's, so the values are those that were
        // stored. A key without a value stays distinct from an empty string.
        PDDefaultsHandler fresh;
        std::vector<std::optional<std::string>> values;
        for (const char* key : {D::MailHost, D::MailFrom, D::SMTPSecurity, D::SMTPPort, D::SMTPUser, D::SMTPPasswordFile})
            values.push_back(fresh.defaultValue(key));
        return values;
    }
    bool nothingSaved()
    {
        // Three traces would show a save: the hosts file, changed sending settings and the SMTP
        // password file. This can hold only while no account has been saved in this home before.
        return !std::filesystem::exists(loader->path()) && sendingSettings() == settingsBefore &&
               !std::filesystem::exists(PDSystem::applicationSupportDirectory() + "/SMTPPassword");
    }

    // Must stay the first member: the environment has to point to the scratch directory before
    // handler is built, and as members are destroyed in reverse order, the directory goes last.
    testsupport::ScratchHome home;
    PDDefaultsHandler handler;
    std::optional<HostLoader> loader;
    std::optional<AccountAssistant> assistant;
    AccountDiscovery::Result found = foundServers();
    std::string loginFailure;
    std::vector<std::string> asked;
    std::vector<HostObjectPtr> tested;
    int created = 0;
    PDObserverToken observer;
    std::vector<std::optional<std::string>> settingsBefore;
};

TEST_F(AccountAssistantTest, AsksForAUsableIdentityBeforeSearching)
{
    // In turn: no domain, an empty domain, a domain without a dot, an address with a display name,
    // no password, and line breaks in the password and in the name. Text after a line break could
    // pass as a further protocol command (DELE 1) or mail header (Bcc).
    const AccountAssistant::Identity bad[] = {
        {"Zoë", "zoe", "secret"},
        {"Zoë", "zoe@", "secret"},
        {"Zoë", "zoe@localhost", "secret"},
        {"Zoë", "Zoë <zoe@example.org>", "secret"},
        {"Zoë", "zoe@example.org", ""},
        {"Zoë", "zoe@example.org", "sec\r\nDELE 1"},
        {"Zoë\nBcc: x@y", "zoe@example.org", "secret"},
    };
    for (const auto& identity : bad) {
        SCOPED_TRACE(identity.address + "/" + identity.password);
        assistant->identity() = identity;
        EXPECT_FALSE(assistant->beginSearch());
        EXPECT_EQ(assistant->step(), Step::Identity);
        EXPECT_FALSE(assistant->message().empty());
    }
    // The lambda records each address it gets, so an empty list shows that discovery was not run.
    EXPECT_TRUE(asked.empty());
}

TEST_F(AccountAssistantTest, FillsTheFieldsFromTheBestServersFound)
{
    search();
    EXPECT_EQ(asked, std::vector<std::string>{"zoe@example.org"});
    EXPECT_EQ(assistant->incoming().protocol, "IMAP4");
    EXPECT_EQ(assistant->incoming().host, "imap.example.org");
    EXPECT_EQ(assistant->incoming().port, "993");
    EXPECT_EQ(assistant->incoming().security, Security::TLS);
    EXPECT_EQ(assistant->outgoing().host, "smtp.example.org");
    EXPECT_EQ(assistant->outgoing().username, "zoe");
    // The domain is the part after the @, and the method SRV is spelled out for the user.
    EXPECT_EQ(assistant->message(),
              "These servers were found for example.org, through the domain's DNS service records. Check them, "
              "then test the login.");
}

TEST_F(AccountAssistantTest, SaysSoWhenNothingIsFoundAndTakesManualEntry)
{
    // An empty result still leads to the review step, so that servers can be typed in.
    found = {};
    search();
    EXPECT_EQ(assistant->message(),
              "No mail servers were found for example.org. Enter your incoming and outgoing servers below.");
    EXPECT_TRUE(assistant->incoming().host.empty());
    EXPECT_EQ(assistant->incoming().username, "zoe@example.org");
    EXPECT_FALSE(assistant->beginTest());
    EXPECT_EQ(assistant->message(), "Enter the incoming server's host name.");

    // The incoming port differs from the 995 usual for POP3 over TLS, so it must reach the host
    // object as the number 1995. The outgoing port and user name may stay blank.
    assistant->incoming() = {"POP3", "mail.example.org", "1995", Security::TLS, "zoe"};
    assistant->outgoing() = {"mail.example.org", "", Security::STARTTLS, ""};
    ASSERT_TRUE(assistant->beginTest()) << assistant->message();
    ASSERT_TRUE(assistant->takeLoginResult(assistant->loginJob()()));
    ASSERT_EQ(tested.size(), 1u);
    EXPECT_EQ(tested[0]->protocol(), "POP3");
    EXPECT_EQ(tested[0]->userPort(), 1995);
}

TEST_F(AccountAssistantTest, RefusesServerFieldsThatCannotBeUsed)
{
    search();
    struct Case {
        AccountAssistant::Incoming incoming;
        AccountAssistant::Outgoing outgoing;
        const char* problem;
    };
    const AccountAssistant::Outgoing smtp{"smtp.example.org", "587", Security::STARTTLS, "zoe"};
    // Each case spoils one field and leaves the rest usable, so the message must come from that
    // field. A blank port is no problem in itself. Security None is refused because a password
    // would be sent to a host on the network.
    const Case cases[] = {
        {{"IMAP4", "imap example.org", "", Security::TLS, "zoe"}, smtp,
         "The incoming server \"imap example.org\" is not a host name."},
        {{"IMAP4", "imap.example.org", "99999", Security::TLS, "zoe"}, smtp,
         "The incoming server's port 99999 is not between 1 and 65535."},
        {{"IMAP4", "imap.example.org", "", Security::None, "zoe"}, smtp,
         "The password would cross the network to imap.example.org in clear text: choose TLS or STARTTLS."},
        {{"IMAP4", "imap.example.org", "", Security::TLS, ""}, smtp, "Enter the user name for the incoming server."},
        {{"POP2", "imap.example.org", "", Security::TLS, "zoe"}, smtp,
         "The protocol POP2 is not one the assistant sets up."},
        {{"IMAP4", "imap.example.org", "", Security::TLS, "zoe"}, {"", "", Security::TLS, ""},
         "Enter the outgoing server's host name."},
        {{"IMAP4", "imap.example.org", "", Security::TLS, "zoe"}, {"smtp.example.org", "25", Security::None, "zoe"},
         "The password would cross the network to smtp.example.org in clear text: choose TLS or STARTTLS."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        assistant->incoming() = c.incoming;
        assistant->outgoing() = c.outgoing;
        EXPECT_FALSE(assistant->beginTest());
        EXPECT_EQ(assistant->step(), Step::Review);
        EXPECT_EQ(assistant->message(), c.problem);
    }
    // This machine may be reached without TLS.
    assistant->incoming() = {"IMAP4", "127.0.0.1", "1143", Security::None, "zoe"};
    // Loopback is recognised by name as well as by address.
    assistant->outgoing() = {"localhost", "2525", Security::None, "zoe"};
    EXPECT_TRUE(assistant->beginTest()) << assistant->message();
    // beginTest checks the fields only; the login happens when the job from loginJob is called.
    EXPECT_TRUE(tested.empty());
}

TEST_F(AccountAssistantTest, AFailedOrCancelledTestSavesNothing)
{
    search();
    loginFailure = "Authentication failed.";
    ASSERT_TRUE(assistant->beginTest());
    EXPECT_FALSE(assistant->takeLoginResult(assistant->loginJob()()));
    // Back at the review step the fields are still filled in, so beginTest below works without a
    // new search.
    EXPECT_EQ(assistant->step(), Step::Review);
    EXPECT_EQ(assistant->message(), "The login to imap.example.org failed: Authentication failed.");
    EXPECT_TRUE(nothingSaved());

    // The answer of a test that was cancelled meanwhile is dropped.
    loginFailure.clear();
    ASSERT_TRUE(assistant->beginTest());
    // The job is taken before the cancel and run after it. It reports success, since loginFailure
    // is now empty, so it is the cancel that must keep the account from being saved.
    auto job = assistant->loginJob();
    assistant->cancel();
    EXPECT_FALSE(assistant->takeLoginResult(job()));
    EXPECT_EQ(assistant->step(), Step::Identity);
    EXPECT_TRUE(nothingSaved());
    EXPECT_EQ(created, 0);

    // So is a discovery's that comes after going back.
    fillIdentity();
    ASSERT_TRUE(assistant->beginSearch());
    assistant->back();
    assistant->takeDiscovery(found);
    EXPECT_EQ(assistant->step(), Step::Identity);
}

TEST_F(AccountAssistantTest, AGoodLoginSavesTheAccountAndTheSMTPSettings)
{
    search();
    ASSERT_TRUE(assistant->beginTest());
    ASSERT_TRUE(assistant->takeLoginResult(assistant->loginJob()()));
    EXPECT_EQ(assistant->step(), Step::Done);
    EXPECT_EQ(created, 1);

    auto hosts = HostLoader(loader->path()).loadHosts();
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 1u);
    const auto& host = *hosts->front();
    EXPECT_EQ(host.host(), "imap.example.org");
    EXPECT_EQ(host.protocol(), "IMAP4");
    EXPECT_EQ(host.username(), "zoe@example.org");
    EXPECT_EQ(host.password(), "pass word");
    EXPECT_EQ(host.security(), Security::TLS);
    EXPECT_EQ(host.userPort(), 0); // 993 is the standard port
    EXPECT_TRUE(host.enabled());

    PDDefaultsHandler fresh;
    EXPECT_EQ(fresh.defaultValue(D::MailHost), "smtp.example.org");
    EXPECT_EQ(fresh.defaultValue(D::SMTPSecurity), "STARTTLS");
    EXPECT_EQ(fresh.defaultValue(D::SMTPPort), "587");
    EXPECT_EQ(fresh.defaultValue(D::SMTPUser), "zoe");
    // The display name is quoted and keeps its ë as UTF-8; the setting holds no header encoding.
    EXPECT_EQ(fresh.defaultValue(D::MailFrom), "\"Zoë Adams\" <zoe@example.org>");
    auto passwordFile = fresh.defaultValue(D::SMTPPasswordFile);
    ASSERT_TRUE(passwordFile);
    EXPECT_EQ(testsupport::readFile(*passwordFile), "pass word\n");
    struct stat info{};
    ASSERT_EQ(::stat(passwordFile->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The same account a second time is refused, and the first stays as it was.
    assistant->cancel();
    search();
    ASSERT_TRUE(assistant->beginTest());
    // Success is passed in directly, without running the job. beginTest lets the duplicate
    // through, so the refusal comes when the account would be saved.
    EXPECT_FALSE(assistant->takeLoginResult(""));
    EXPECT_EQ(assistant->message(), "There is already an account for zoe@example.org on imap.example.org.");
    EXPECT_EQ(HostLoader(loader->path()).loadHosts()->size(), 1u);
}

// Discovery finds the test Dovecot through a local autoconfig server, the real login test
// passes, and the program then fetches from the saved account.
TEST(AccountAssistantPathTest, FindsTestsAndSavesAnAccountThatFetches)
{
    PDThread::recordMainThread();
    // Made before the servers and the handler, so that what follows, including the program started
    // at the end, finds the scratch directories through the environment.
    testsupport::ScratchHome home;
    PDUserDefaults::resetStandardUserDefaults();
    testsupport::DovecotServer dovecot;
    testsupport::HTTPStubServer http;
    testsupport::DNSStubServer dns("");
    const std::string port = std::to_string(dovecot.pop3Port());
    http.serve("mail/config-v1.1.xml",
               "<clientConfig><emailProvider>"
               "<incomingServer type=\"pop3\"><hostname>127.0.0.1</hostname><port>" + port +
                   "</port><socketType>plain</socketType><username>%EMAILLOCALPART%</username></incomingServer>"
                   "<outgoingServer type=\"smtp\"><hostname>127.0.0.1</hostname><port>2525</port>"
                   "<socketType>plain</socketType><username></username></outgoingServer>"
                   "</emailProvider></clientConfig>");
    PDDefaultsHandler handler;
    handler.setDefault(PDDiscoveryAutoconfigURL, PDPlist(http.baseURL()));
    handler.setDefault(PDDiscoveryNameServer, PDPlist(dns.address()));
    handler.writeDefaults();

    HostLoader loader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
    // No login test is passed in, so the assistant uses its own and really connects to Dovecot.
    AccountAssistant assistant(loader, handler, AccountAssistant::defaultDiscoverer(handler));
    // The wrong password goes first: its check that no hosts file exists would fail after a save.
    // The second round leaves the account for the fetch.
    for (const char* password : {"wrong", "alice-secret"}) {
        SCOPED_TRACE(password);
        assistant.cancel();
        assistant.identity() = {"Alice", "alice@example.test", password};
        ASSERT_TRUE(assistant.beginSearch());
        assistant.takeDiscovery(assistant.discoveryJob()(nullptr));
        ASSERT_EQ(assistant.step(), Step::Review) << assistant.message();
        EXPECT_EQ(assistant.incoming().host, "127.0.0.1");
        EXPECT_EQ(assistant.incoming().username, "alice");
        ASSERT_TRUE(assistant.beginTest()) << assistant.message();
        const bool saved = assistant.takeLoginResult(assistant.loginJob()());
        EXPECT_EQ(saved, std::string(password) != "wrong");
        if (!saved) {
            EXPECT_EQ(assistant.message().rfind("The login to 127.0.0.1 failed: ", 0), 0u) << assistant.message();
            EXPECT_FALSE(std::filesystem::exists(loader.path()));
        }
    }
    ASSERT_EQ(assistant.step(), Step::Done) << assistant.message();
    EXPECT_TRUE(dns.queries().empty());

    // The login test speaks each protocol the assistant offers.
    struct Login {
        const char* protocol;
        unsigned short port;
        const char* password;
        bool works;
    };
    // A working POP3 login is missing here because the loop above has just made one.
    const Login logins[] = {{"IMAP4", dovecot.imapPort(), "alice-secret", true},
                            {"IMAP4", dovecot.imapPort(), "wrong", false},
                            {"POP3", dovecot.pop3Port(), "wrong", false}};
    for (const auto& login : logins) {
        SCOPED_TRACE(std::string(login.protocol) + " " + login.password);
        auto host = std::make_shared<HostObject>();
        host->setHost("127.0.0.1");
        host->setProtocol(login.protocol);
        host->setSecurity(Security::None);
        host->setUserPort(login.port);
        host->setUsername("alice");
        host->setPassword(login.password);
        // testLogin returns an empty string on success. The second call, for the failure text,
        // runs only when the expectation fails.
        EXPECT_EQ(AccountAssistant::testLogin(host).empty(), login.works) << AccountAssistant::testLogin(host);
    }

    // Delivered after the logins, so that the fetch finds exactly one message.
    dovecot.deliver("alice", "From: Bob <bob@example.org>\nSubject: hello\n\nfirst\n");
    // A separate process: it knows the account only from the files the assistant saved.
    auto run = testsupport::runPellwin("fetch");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Fetched 1 message"), std::string::npos) << run.output;
    // No fixture does this for a plain TEST.
    PDUserDefaults::resetStandardUserDefaults();
}

} // namespace
