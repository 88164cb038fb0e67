/*
 * Drives the account panel without a window: tests write into the controller's panel fields, call
 * the actions behind its buttons and menus, and read the results back. startAdding() or
 * changeHost() opens the panel, addHost() commits it in both cases, and cancel() drops it. Three
 * outcomes are watched: the list in memory, the hosts file as a new loader reads it, and the
 * alerts caught by a recording presenter. Notifications are counted as well, so a refused action
 * can be shown to have announced nothing.
 */
#include "ui/HostController.h"

#include "protocols/ProtocolTranslator.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDThread.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <mutex>

namespace {

// Answers each alert with the default button and keeps only the message, so no test waits for a
// user. The other texts, such as the button titles, are dropped.
class RecordingPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&,
                 const std::string&, const std::string&) override
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        return DefaultReturn;
    }
    // Returns a copy made under the lock, so the caller can compare it while further alerts are
    // being added.
    std::vector<std::string> messages() const
    {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Builds a record directly, without the panel's checks, so tests can use protocols the panel would
// not accept. Security and port are left unset, and the controller has to work out what that
// implies.
HostObjectPtr account(const std::string& user, const std::string& host,
                      const std::string& protocol = "POP3")
{
    auto object = std::make_shared<HostObject>();
    object->setUsername(user);
    object->setHost(host);
    object->setProtocol(protocol);
    object->setPassword("secret");
    return object;
}

class HostControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        ErrorHandler::mainHandler().setPresenter(presenter);
        // The callbacks only count, and the tokens stay in the fixture for the length of the test.
        // The counters tell an announced change from one that only altered the list.
        observers.push_back(PDNotificationCenter::defaultCenter().addObserver(
            PDMailboxCreated, &controller, [this](const PDNotification&) { ++created; }));
        observers.push_back(PDNotificationCenter::defaultCenter().addObserver(
            PDMailboxDeleted, &controller, [this](const PDNotification&) { ++deleted; }));
    }
    // The main handler outlives the test, so it must not go on using this test's presenter.
    void TearDown() override { ErrorHandler::mainHandler().setPresenter(nullptr); }

    // The list as the next launch reads it.
    HostList saved()
    {
        // A separate loader on the same path, so the values have really gone through the file. A
        // failed load counts as an empty list, which means an empty result does not show whether a
        // file was written. Each call reads the file again and returns new objects.
        HostLoader reader(loader.path());
        return reader.loadHosts().value_or(HostList{});
    }

    // Sets only these three fields. Protocol, security, port and switches keep what opening the
    // panel gave them, so call this after startAdding().
    void fill(const std::string& host, const std::string& user, const std::string& password)
    {
        controller.panel().host = host;
        controller.panel().username = user;
        controller.panel().password = password;
    }

    // The order of these members matters: home supplies the loader's path, and the loader must
    // exist before the controller that is built from it.
    testsupport::ScratchHome home;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    HostLoader loader{home.path() + "/hosts"};
    // Every protocol an account may name, built or not, so that each one's rules show.
    HostController controller{loader, {"POP3", "POP2", "IMAP2", "IMAP4"}};
    std::vector<PDObserverToken> observers;
    int created = 0;
    int deleted = 0;
};

TEST_F(HostControllerTest, AddingSavesTheHostAtOnceAndAnnouncesIt)
{
    controller.startAdding();
    ASSERT_TRUE(controller.panelOpen());
    EXPECT_EQ(controller.panel().protocol, "POP3");
    fill("pop.example.org", "jane", "secret");
    controller.panel().deleteAfterReceipt = true;
    controller.panel().useAPOP = true;
    ASSERT_TRUE(controller.addHost());

    EXPECT_FALSE(controller.panelOpen());
    EXPECT_EQ(created, 1);
    EXPECT_TRUE(presenter->messages().empty());
    EXPECT_EQ(controller.rowTitles(), std::vector<std::string>{"jane@pop.example.org"});
    // The new host becomes the selected row, and the enabled switch follows it.
    EXPECT_EQ(controller.selectedRow(), 0u);
    EXPECT_TRUE(controller.enabledSwitchAvailable());
    EXPECT_TRUE(controller.enabledSwitchOn());
    EXPECT_TRUE(controller.panel().host.empty()); // cleared for the next time

    HostList file = saved();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]->host(), "pop.example.org");
    EXPECT_EQ(file[0]->username(), "jane");
    EXPECT_EQ(file[0]->password(), "secret");
    EXPECT_EQ(file[0]->protocol(), "POP3");
    EXPECT_TRUE(file[0]->deleteAfterReceipt());
    EXPECT_FALSE(file[0]->retrieveAll());
    EXPECT_TRUE(file[0]->usesAPOP());
    EXPECT_TRUE(file[0]->enabled());
}

TEST_F(HostControllerTest, RefusedFieldsKeepThePanelOpenAndChangeNothing)
{
    struct Case {
        const char* host;
        const char* user;
        const char* password;
        const char* message;
    };
    // The mail protocols send a user name or password as part of a command line. A line break in
    // it would end that command early, and "DELE 1" would go out as a command of its own.
    const Case cases[] = {
        {"", "jane", "secret", "You must enter a host."},
        {"pop.example.org", "", "secret", "You must enter a username."},
        {"pop.example.org", "jane\r\nDELE 1", "secret",
         "The user name may not contain a line break or a NUL character."},
        {"pop.example.org", "jane", "se\ncret",
         "The password may not contain a line break or a NUL character."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new presenter for each row, so that the message list holds this row's alert alone.
        auto fresh = std::make_shared<RecordingPresenter>();
        ErrorHandler::mainHandler().setPresenter(fresh);
        controller.startAdding();
        fill(c.host, c.user, c.password);
        EXPECT_FALSE(controller.addHost());
        EXPECT_TRUE(controller.panelOpen());
        EXPECT_EQ(fresh->messages(), std::vector<std::string>{c.message});
        EXPECT_TRUE(controller.hostList().empty());
        // The refused panel is still open and has to be closed before the next row starts.
        controller.cancel();
    }
    EXPECT_EQ(created, 0);
    EXPECT_TRUE(saved().empty());
}

TEST_F(HostControllerTest, EmptyPasswordIsTakenWithAWarning)
{
    controller.startAdding();
    fill("pop.example.org", "jane", "");
    // Unlike an empty user name, an empty password only warns: addHost() still succeeds and the
    // account is written.
    EXPECT_TRUE(controller.addHost());
    EXPECT_EQ(presenter->messages(),
              std::vector<std::string>{"You have not entered a password for this host and username."});
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0]->password(), "");
}

TEST_F(HostControllerTest, LongPasswordIsKeptWhole)
{
    std::string password(40, 'p');
    // The last character differs from the rest, so a password whose end was lost cannot compare
    // equal.
    password[39] = 'z';
    controller.startAdding();
    fill("pop.example.org", "jane", password);
    ASSERT_TRUE(controller.addHost());
    EXPECT_EQ(saved()[0]->password(), password);
}

TEST_F(HostControllerTest, ProtocolMenuAllowsAPOPOnlyForPOP3)
{
    controller.startAdding();
    controller.panel().useAPOP = true;
    // getPort() is the protocol menu's action: it takes the chosen protocol and adjusts the panel
    // to it, here by switching APOP off and making it unavailable.
    controller.getPort("IMAP4");
    EXPECT_FALSE(controller.panel().apopAvailable);
    EXPECT_FALSE(controller.panel().useAPOP);
    controller.getPort("POP3");
    EXPECT_TRUE(controller.panel().apopAvailable);
    EXPECT_FALSE(controller.panel().useAPOP); // stays off until switched on again

    controller.getPort("IMAP4");
    controller.panel().useAPOP = true; // a view that did not disable the switch
    fill("imap.example.org", "jane", "secret");
    ASSERT_TRUE(controller.addHost());
    // addHost() applies the protocol's rule itself and does not rely on the panel's switch being
    // right.
    EXPECT_FALSE(saved()[0]->usesAPOP());
    EXPECT_EQ(saved()[0]->protocol(), "IMAP4");
}

TEST_F(HostControllerTest, SecurityMenuAndStandardPortFollowTheProtocol)
{
    using S = PDConnectionSecurity;
    controller.startAdding();
    // A new account starts with TLS. The port field stays empty, which stands for the standard
    // port, and that number is given separately as text.
    EXPECT_EQ(controller.panel().security, S::TLS);
    EXPECT_EQ(controller.panel().port, "");
    EXPECT_EQ(controller.standardPortText(), "995");

    struct Case {
        const char* protocol;
        S security;
        const char* standard;
    };
    // Only TLS has a port of its own, 995 or 993. STARTTLS begins unencrypted and switches over on
    // the same connection, so it shares the port of None, for example 110 for POP3.
    const Case cases[] = {
        {"POP3", S::TLS, "995"},   {"POP3", S::STARTTLS, "110"},  {"POP3", S::None, "110"},
        {"IMAP4", S::TLS, "993"},  {"IMAP2", S::STARTTLS, "143"}, {"POP2", S::None, "109"},
        {"POP2", S::STARTTLS, "109"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.protocol) + " " + PDSecurity::name(c.security));
        // The protocol goes first, because changing it may replace a security that the new
        // protocol lacks.
        controller.getPort(c.protocol);
        controller.setSecurity(c.security);
        EXPECT_EQ(controller.standardPortText(), c.standard);
    }

    EXPECT_EQ(HostController::securities("POP2"), (std::vector<S>{S::STARTTLS, S::None}));
    EXPECT_EQ(HostController::securities("IMAP4"), (std::vector<S>{S::TLS, S::STARTTLS, S::None}));
    controller.getPort("IMAP4");
    controller.setSecurity(S::TLS);
    // TLS is not on POP2's list, so the panel falls back to None, not to STARTTLS, although that
    // comes first in the list. STARTTLS is on both lists and survives the change back to POP3
    // below.
    controller.getPort("POP2");
    EXPECT_EQ(controller.panel().security, S::None);
    controller.setSecurity(S::STARTTLS);
    controller.getPort("POP3");
    EXPECT_EQ(controller.panel().security, S::STARTTLS);

    // A view that offered TLS for POP2 anyway.
    controller.getPort("POP2");
    // setSecurity() accepts the value as given. The refusal comes from addHost(), which names the
    // protocol and the security and leaves the panel open.
    controller.setSecurity(S::TLS);
    fill("localhost", "jane", "secret");
    EXPECT_FALSE(controller.addHost());
    EXPECT_EQ(presenter->messages(), std::vector<std::string>{"POP2 cannot use TLS."});
    EXPECT_TRUE(controller.panelOpen());
}

TEST_F(HostControllerTest, PortFieldIsCheckedAndKeptInTheAccount)
{
    // 0 and 65536 lie just outside the range. The others have a trailing letter, a sign, a space
    // between digits, and a value too large for 32 bits.
    const char* refused[] = {"0", "65536", "99x", "-1", "1 2", "99999999999"};
    for (const char* port : refused) {
        SCOPED_TRACE(port);
        auto fresh = std::make_shared<RecordingPresenter>();
        ErrorHandler::mainHandler().setPresenter(fresh);
        controller.startAdding();
        fill("pop.example.org", "jane", "secret");
        controller.panel().port = port;
        EXPECT_FALSE(controller.addHost());
        EXPECT_TRUE(controller.panelOpen());
        EXPECT_EQ(fresh->messages(), std::vector<std::string>{
                                         "The port must be a number from 1 to 65535, or empty for the standard port."});
        controller.cancel();
    }
    EXPECT_TRUE(saved().empty());
    // Back to the fixture's presenter, so that the check for no messages below covers the accounts
    // added from here on.
    ErrorHandler::mainHandler().setPresenter(presenter);

    controller.startAdding();
    fill("imap.example.org", "jane", "secret");
    controller.getPort("IMAP4");
    controller.setSecurity(PDConnectionSecurity::STARTTLS);
    // Spaces around the number are ignored, so this is stored as 1143, while the space inside "1
    // 2" was refused above.
    controller.panel().port = " 1143 ";
    ASSERT_TRUE(controller.addHost());
    controller.startAdding();
    fill("pop.example.org", "joe", "secret");
    ASSERT_TRUE(controller.addHost());
    EXPECT_TRUE(presenter->messages().empty());

    // The next launch shows the same choices.
    HostList file = saved();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0]->security(), PDConnectionSecurity::STARTTLS);
    EXPECT_EQ(file[0]->userPort(), 1143);
    EXPECT_EQ(file[1]->security(), PDConnectionSecurity::TLS);
    // An empty field is stored as 0, which means the standard port of the account's protocol and
    // security.
    EXPECT_EQ(file[1]->userPort(), 0);
    // Stands for the next launch: a new controller gets the list read from the file. setHostList()
    // selects the first row, so changeHost() works without selectRow().
    HostController relaunched(loader);
    relaunched.setHostList(file);
    ASSERT_TRUE(relaunched.changeHost());
    EXPECT_EQ(relaunched.panel().protocol, "IMAP4");
    EXPECT_EQ(relaunched.panel().security, PDConnectionSecurity::STARTTLS);
    EXPECT_EQ(relaunched.panel().port, "1143");
    // The standard port is still 143 for IMAP4 with STARTTLS, whatever the account's own port is.
    EXPECT_EQ(relaunched.standardPortText(), "143");

    // Emptying the field gives the account the standard port again.
    relaunched.panel().port = "";
    ASSERT_TRUE(relaunched.addHost());
    EXPECT_EQ(saved()[0]->userPort(), 0);
    EXPECT_EQ(saved()[0]->security(), PDConnectionSecurity::STARTTLS);
}

TEST_F(HostControllerTest, NoSecurityToAnotherMachineIsTakenWithAWarning)
{
    controller.startAdding();
    // A connection to this machine does not cross the network, so leaving it unencrypted brings no
    // warning. The same choice for pop.example.org below is saved too, but with one alert.
    fill("localhost", "jane", "secret");
    controller.setSecurity(PDConnectionSecurity::None);
    ASSERT_TRUE(controller.addHost());
    EXPECT_TRUE(presenter->messages().empty());

    controller.startAdding();
    fill("pop.example.org", "jane", "secret");
    controller.setSecurity(PDConnectionSecurity::None);
    ASSERT_TRUE(controller.addHost());
    ASSERT_EQ(presenter->messages().size(), 1u);
    EXPECT_NE(presenter->messages()[0].find("will not be sent to pop.example.org over an unencrypted connection"),
              std::string::npos);
    EXPECT_EQ(saved()[1]->security(), PDConnectionSecurity::None);
}

TEST_F(HostControllerTest, ARecordWithoutASecurityShowsWhatItImplies)
{
    // Neither record names a security. For the loopback address that implies None. For the POP2
    // host the implied TLS is not available, so the panel shows None, as it does when the protocol
    // menu is switched to POP2.
    HostObjectPtr local = account("jane", "127.0.0.1");
    HostObjectPtr pop2 = account("joe", "pop2.example.org", "POP2"); // implies TLS, which POP2 lacks
    controller.setHostList({local, pop2});
    ASSERT_TRUE(controller.changeHost());
    EXPECT_EQ(controller.panel().security, PDConnectionSecurity::None);
    controller.cancel();
    controller.selectRow(1);
    ASSERT_TRUE(controller.changeHost());
    EXPECT_EQ(controller.panel().security, PDConnectionSecurity::None);
    EXPECT_EQ(controller.standardPortText(), "109");
}

TEST_F(HostControllerTest, ChangingFillsThePanelAndUpdatesTheSameRecord)
{
    HostObjectPtr first = account("jane", "pop.example.org");
    first->setRetrieveAll(true);
    first->setUsesAPOP(true);
    controller.setHostList({first, account("joe", "imap.example.org", "IMAP4")});
    ASSERT_TRUE(controller.changeHost());
    EXPECT_TRUE(controller.changing());
    EXPECT_EQ(controller.panel().host, "pop.example.org");
    EXPECT_EQ(controller.panel().username, "jane");
    EXPECT_EQ(controller.panel().password, "secret");
    EXPECT_TRUE(controller.panel().retrieveAll);
    EXPECT_TRUE(controller.panel().useAPOP);

    controller.panel().host = "mail.example.org";
    controller.panel().password = "better";
    ASSERT_TRUE(controller.addHost());
    EXPECT_FALSE(controller.changing());
    EXPECT_EQ(created, 1);
    ASSERT_EQ(controller.hostList().size(), 2u);
    // Compares pointers: the record is changed in place and keeps its position, so anything else
    // that holds it sees the new values. The change is announced with PDMailboxCreated, just like
    // an added host.
    EXPECT_EQ(controller.hostList()[0], first);
    EXPECT_EQ(first->host(), "mail.example.org");
    HostList file = saved();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0]->password(), "better");
    EXPECT_EQ(file[1]->username(), "joe");
}

TEST_F(HostControllerTest, ChangingAHostOfAnUnknownProtocolLeavesItAlone)
{
    // NNTP is not among the protocols given to the controller, so the panel would have no menu
    // entry for it. changeHost() reports this and does not open, which keeps the stored protocol
    // as it was.
    controller.setHostList({account("jane", "news.example.org", "NNTP")});
    EXPECT_FALSE(controller.changeHost());
    EXPECT_FALSE(controller.panelOpen());
    EXPECT_FALSE(controller.changing());
    EXPECT_EQ(presenter->messages(),
              std::vector<std::string>{"Could not determine the protocol of the selected host."});
    EXPECT_EQ(controller.hostList()[0]->protocol(), "NNTP");
}

TEST_F(HostControllerTest, ChangingWithoutASelectionDoesNothing)
{
    EXPECT_FALSE(controller.changeHost());
    controller.setHostList({account("jane", "pop.example.org")});
    // The list has a host but no row is selected. changeHost() stays silent in both cases, whereas
    // deleteHost() reports them.
    controller.selectRow(std::nullopt);
    EXPECT_FALSE(controller.changeHost());
    EXPECT_FALSE(controller.panelOpen());
    EXPECT_TRUE(presenter->messages().empty());
}

TEST_F(HostControllerTest, AHostDeletedWhileBeingChangedIsKeptAsANewOne)
{
    controller.setHostList({account("jane", "pop.example.org")});
    ASSERT_TRUE(controller.changeHost());
    // The list is replaced while the panel is open, so the record being changed is no longer in
    // it. The panel stays open, and addHost() puts the account into the list so that the typed
    // values are not lost.
    controller.setHostList({});
    controller.panel().username = "janet";
    ASSERT_TRUE(controller.addHost());
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0]->username(), "janet");
}

TEST_F(HostControllerTest, CancelChangesNothing)
{
    controller.setHostList({account("jane", "pop.example.org")});
    ASSERT_TRUE(controller.changeHost());
    // Typing alters only the panel's copy of the values. The record is written by addHost(), so
    // cancel() has nothing to undo.
    controller.panel().host = "elsewhere.example.org";
    controller.cancel();
    EXPECT_FALSE(controller.panelOpen());
    EXPECT_FALSE(controller.changing());
    EXPECT_EQ(controller.hostList()[0]->host(), "pop.example.org");
    EXPECT_EQ(created, 0);
    // Nothing was saved at all, which also shows that setHostList() does not write the file.
    EXPECT_TRUE(saved().empty());
}

TEST_F(HostControllerTest, EnableSwitchFollowsTheSelectionAndSaves)
{
    HostObjectPtr off = account("joe", "imap.example.org", "IMAP4");
    off->setEnabled(false);
    controller.setHostList({account("jane", "pop.example.org"), off});
    // The first row is selected after setHostList(), so the switch shows jane's state and not
    // joe's.
    EXPECT_TRUE(controller.enabledSwitchOn());
    controller.selectRow(1);
    EXPECT_TRUE(controller.enabledSwitchAvailable());
    EXPECT_FALSE(controller.enabledSwitchOn());
    // Acts on the record of the selected row and saves the list at once, without the panel.
    controller.toggleState(true);
    EXPECT_TRUE(off->enabled());
    EXPECT_TRUE(saved()[1]->enabled());

    // A row past the end clears the selection. It is neither moved to the last row nor left on the
    // old one.
    controller.selectRow(7);
    EXPECT_EQ(controller.selectedRow(), std::nullopt);
    EXPECT_FALSE(controller.enabledSwitchAvailable());
    EXPECT_FALSE(controller.enabledSwitchOn());
}

TEST_F(HostControllerTest, DeletingRemovesTheSelectedHostAndDisablesTheSwitchAtTheEnd)
{
    controller.setHostList({account("jane", "pop.example.org"), account("joe", "imap.example.org")});
    controller.selectRow(1);
    ASSERT_TRUE(controller.deleteHost());
    EXPECT_EQ(controller.rowTitles(), std::vector<std::string>{"jane@pop.example.org"});
    // The deleted row was the last one, so the selection moves to the row that remains. With the
    // list empty there is no selection, and the switch becomes unavailable.
    EXPECT_EQ(controller.selectedRow(), 0u);
    EXPECT_EQ(saved().size(), 1u);
    ASSERT_TRUE(controller.deleteHost());
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(controller.selectedRow(), std::nullopt);
    EXPECT_FALSE(controller.enabledSwitchAvailable());
    EXPECT_TRUE(saved().empty());
    // No alert was run, so deleteHost() does not ask for confirmation itself.
    EXPECT_TRUE(presenter->messages().empty());
}

TEST_F(HostControllerTest, DeletingWithNothingToDeleteIsReported)
{
    // An empty list is reported before a missing selection is looked at. That is why the two calls
    // give different messages.
    EXPECT_FALSE(controller.deleteHost());
    controller.setHostList({account("jane", "pop.example.org")});
    controller.selectRow(std::nullopt);
    EXPECT_FALSE(controller.deleteHost());
    EXPECT_EQ(presenter->messages(),
              (std::vector<std::string>{"There must be a host defined.", "You must first select a host."}));
    EXPECT_EQ(controller.hostList().size(), 1u);
    EXPECT_EQ(deleted, 0);
}

TEST_F(HostControllerTest, SaveFailureKeepsTheListInMemory)
{
    // The parent of this path is about to become a plain file, so the hosts file cannot be created
    // and saving must fail.
    HostLoader blocked(home.path() + "/file/hosts");
    testsupport::writeFile(home.path() + "/file", "not a directory");
    HostController failing(blocked);
    failing.startAdding();
    // Filled in by hand, because fill() writes to the fixture's own controller.
    failing.panel().host = "pop.example.org";
    failing.panel().username = "jane";
    failing.panel().password = "secret";
    // The result tells whether the account was taken, not whether it was written. The host stays
    // in the list, and the failed save shows only as an alert.
    EXPECT_TRUE(failing.addHost());
    EXPECT_EQ(failing.hostList().size(), 1u);
    ASSERT_EQ(presenter->messages().size(), 1u);
    EXPECT_NE(presenter->messages()[0].find("There was a problem saving your hosts"), std::string::npos);
}

} // namespace

TEST_F(HostControllerTest, TheMenuHoldsTheBuiltTranslatorsAndNothingElseIsStored)
{
    std::vector<std::string> built;
    for (const auto& translator : ProtocolTranslator::translators())
        built.push_back(translator.protocol);
    // Without a list of protocols the controller takes its menu from the translators, in the same
    // order. The fixture's controller is given its list explicitly and would not show this.
    HostController menu{loader};
    EXPECT_EQ(menu.protocols(), built);
    EXPECT_NE(std::find(built.begin(), built.end(), "POP3"), built.end());
    EXPECT_NE(std::find(built.begin(), built.end(), "POP2"), built.end());
    EXPECT_TRUE(saved().empty());
}
