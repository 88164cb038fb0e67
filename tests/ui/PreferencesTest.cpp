// The preferences logic: staging, saving and reverting through a defaults handler, the
// checks that keep unusable settings out, the password file rule, the hidden header
// fields, and the fetch timer after a change of the retrieval period.
#include "ui/Preferences.h"

#include "app/MailFetcher.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFileManagerExtensions.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDRichText.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/HeaderDetail.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace D = PDDefaults;

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // The disabled header keys are held by HeaderDetail apart from the defaults, so resetting
        // the defaults alone would leave the keys of an earlier test in force.
        HeaderDetail::reloadDisabledHeaderKeys();
        // Saving refuses an empty sender address, so a valid one is needed for the tests that
        // expect a save to succeed.
        store().setObject(PDPlist("me@example.org"), D::MailFrom);
        preferences.emplace(handler);
        // Periods are noted here in place of arming the real fetch timer.
        preferences->setTimedRetrievalHandler([this](double seconds) { periods.push_back(seconds); });
    }
    void TearDown() override
    {
        preferences.reset();
        HeaderDetail::reloadDisabledHeaderKeys();
        PDUserDefaults::resetStandardUserDefaults();
    }

    static PDUserDefaults& store() { return PDUserDefaults::standardUserDefaults(); }
    // Looks only in the program's own stored domain, so nothing is returned for a setting that
    // merely has its shipped value.
    static std::optional<PDPlist> saved(const std::string& key)
    {
        auto domain = store().persistentDomainForName(PDProgramDomain);
        if (!domain || !domain->count(key))
            return std::nullopt;
        return domain->at(key);
    }
    // Writes the same path on each call, so a later call replaces the file and its mode. The mode
    // is set with chmod after writing, which the umask does not affect.
    std::string passwordFile(mode_t mode)
    {
        std::string path = home.path() + "/smtp-password";
        testsupport::writeFile(path, "secret\n");
        ::chmod(path.c_str(), mode);
        return path;
    }

    testsupport::ScratchHome home;
    // Declared before the preferences that are built on it, so it is destroyed after them.
    PDDefaultsHandler handler;
    std::optional<Preferences> preferences;
    std::vector<double> periods;
};

TEST_F(PreferencesTest, ChangesAreStagedUntilSaved)
{
    int changes = 0;
    preferences->setChangeHandler([&] { ++changes; });
    EXPECT_EQ(preferences->value(D::MailHost), "mailhost");
    EXPECT_EQ(preferences->value(D::SendReadReceipt), "Always");

    preferences->setValue(D::MailHost, "smtp.example.org");
    preferences->setBoolValue(D::ExpandAliases, true);
    preferences->setFontValue(D::FixedWidthFont, {"Mono", 11});
    // One call for each of the three setters.
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(preferences->hasChanges());
    EXPECT_EQ(preferences->value(D::MailHost), "smtp.example.org");
    // The staged host is seen through the preferences, while the store still answers with the
    // shipped value and holds nothing of its own.
    EXPECT_EQ(store().stringForKey(D::MailHost), "mailhost");
    EXPECT_FALSE(saved(D::MailHost));

    std::string error;
    ASSERT_TRUE(preferences->save(&error)) << error;
    EXPECT_FALSE(preferences->hasChanges());
    EXPECT_FALSE(handler.hasStagedChanges());
    EXPECT_EQ(saved(D::MailHost), PDPlist("smtp.example.org"));
    // Values are stored as text: true becomes "YES" and the font size 11 becomes "11.0".
    EXPECT_EQ(saved(D::ExpandAliases), PDPlist("YES"));
    EXPECT_EQ(saved(D::FixedWidthFont), PDPlist("Mono 11.0"));
    // Setting a key to the value it has is no change.
    preferences->setValue(D::MailHost, "smtp.example.org");
    EXPECT_FALSE(preferences->hasChanges());
}

TEST_F(PreferencesTest, RevertDropsStagedChangesAndGivesBackClearedSettings)
{
    store().setObject(PDPlist("smtp.old.example.org"), D::MailHost);
    // Built after the old host is stored, so that this host is the state revert has to return to.
    Preferences fresh(handler);
    // "mailhost" is the shipped value: staging it clears the user's own setting at once.
    fresh.setValue(D::MailHost, "mailhost");
    fresh.setValue(D::QuotePrefix, "| ");
    EXPECT_FALSE(saved(D::MailHost));

    fresh.revert();
    EXPECT_FALSE(handler.hasStagedChanges());
    EXPECT_FALSE(fresh.hasChanges());
    // Revert must do two things here: put back the host that staging had already cleared, and drop
    // the quote prefix, which falls back to its shipped "> ".
    EXPECT_EQ(saved(D::MailHost), PDPlist("smtp.old.example.org"));
    EXPECT_EQ(fresh.value(D::MailHost), "smtp.old.example.org");
    EXPECT_EQ(fresh.value(D::QuotePrefix), "> ");
    EXPECT_FALSE(saved(D::QuotePrefix));
}

TEST_F(PreferencesTest, SaveRefusesUnusableSettingsAndCommitsNothing)
{
    // Each case pairs one unusable value with a good quote prefix. The good change must stay
    // unsaved too, which shows that a save stores everything or nothing.
    struct Case {
        const char* key;
        const char* value;
        const char* complaint;
    };
    const Case cases[] = {
        {D::SMTPPort, "0", "not between 1 and 65535"},
        {D::SMTPPort, "70000", "not between 1 and 65535"},
        {D::SMTPPort, "25x", "must be a whole number"},
        {D::TimedMailRetrieval, "-5", "must be a whole number"},
        {D::MailHost, "", "host name without blanks"},
        {D::MailHost, "smtp example", "host name without blanks"},
        {D::MailFrom, "me@example.org\nBcc: all@example.org", "cannot hold a line break"},
        {D::MailFrom, "", "is not a mail address"},
        {D::MailReplyTo, "<<broken", "is not a mail address"},
        {D::SMTPUser, "me\r\nQUIT", "cannot hold a line break"},
        {D::SendReadReceipt, "Sometimes", "is not a choice"},
        {D::SMTPSecurity, "SSL", "is not a choice"},
        {D::MessageSortingMethod, "Colour", "is not a choice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        Preferences fresh(handler);
        fresh.setValue(D::QuotePrefix, "| ");
        fresh.setValue(c.key, c.value);
        std::string error;
        EXPECT_FALSE(fresh.save(&error));
        EXPECT_NE(error.find(c.complaint), std::string::npos) << error;
        EXPECT_FALSE(saved(D::QuotePrefix));
        // The handler is shared by the cases, so without this the bad value would still be staged
        // in the next one.
        fresh.revert();
    }
}

TEST_F(PreferencesTest, SMTPSecurityFollowsTheServerUntilChosenAndSetsTheStandardPort)
{
    std::vector<std::string> sending;
    const auto panels = Preferences::panels();
    for (const auto& field : panels.front().fields)
        sending.push_back(field.key);
    auto server = std::find(sending.begin(), sending.end(), D::MailHost);
    ASSERT_NE(server, sending.end());
    // In the first panel the security field must come directly after the server it depends on.
    EXPECT_EQ(*(server + 1), D::SMTPSecurity);
    EXPECT_EQ(Preferences::field(D::SMTPSecurity)->choices, (std::vector<std::string>{"TLS", "STARTTLS", "None"}));

    struct Case {
        const char* host;
        const char* security; // nothing: not chosen
        const char* shown;
        const char* standardPort;
    };
    // Without a choice, a local host gives None and port 25, and another host gives STARTTLS and
    // port 587. A choice overrides this, as TLS on localhost gives 465, and it is read without
    // regard to case: "none" is shown as "None".
    const Case cases[] = {
        {"smtp.example.org", nullptr, "STARTTLS", "587"}, {"localhost", nullptr, "None", "25"},
        {"127.0.0.1", nullptr, "None", "25"},             {"::1", nullptr, "None", "25"},
        {"localhost", "TLS", "TLS", "465"},               {"smtp.example.org", "none", "None", "25"},
        {"smtp.example.org", "starttls", "STARTTLS", "587"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + (c.security ? c.security : "-"));
        Preferences fresh(handler);
        fresh.setValue(D::MailHost, c.host);
        if (c.security)
            fresh.setValue(D::SMTPSecurity, c.security);
        EXPECT_EQ(fresh.value(D::SMTPSecurity), c.shown);
        // The standard port is only a placeholder. The value stays empty, so the port can follow
        // the security until the user gives one.
        EXPECT_EQ(fresh.value(D::SMTPPort), "");
        EXPECT_EQ(fresh.placeholder(D::SMTPPort), c.standardPort);
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(fresh.problems().empty()) << fresh.problems().front();
        fresh.revert();
    }

    // Saving other changes stores neither the security nor a port the user did not give.
    preferences->setValue(D::QuotePrefix, "| ");
    std::string error;
    ASSERT_TRUE(preferences->save(&error)) << error;
    EXPECT_FALSE(saved(D::SMTPSecurity));
    EXPECT_FALSE(saved(D::SMTPPort));
    preferences->setValue(D::SMTPSecurity, "TLS");
    preferences->setValue(D::SMTPPort, "2465");
    ASSERT_TRUE(preferences->save(&error)) << error;
    EXPECT_EQ(saved(D::SMTPSecurity), PDPlist("TLS"));
    EXPECT_EQ(saved(D::SMTPPort), PDPlist("2465"));
    // Clearing the port returns to the standard one for the security now saved: TLS gives 465, not
    // the 2465 stored before.
    preferences->setValue(D::SMTPPort, "");
    ASSERT_TRUE(preferences->save(&error)) << error;
    EXPECT_EQ(preferences->placeholder(D::SMTPPort), "465");
}

TEST_F(PreferencesTest, PasswordFileMustBeOwnerOnly)
{
    preferences->setValue(D::SMTPUser, "me");
    // Mode 0644 lets the group and others read the file, which is enough to refuse it.
    preferences->setValue(D::SMTPPasswordFile, passwordFile(0644));
    std::string error;
    EXPECT_FALSE(preferences->save(&error));
    EXPECT_NE(error.find("only you can read (chmod 600)"), std::string::npos) << error;

    std::string link = home.path() + "/link-to-password";
    // The link points to a file with mode 0600, which is accepted under its own path below, so
    // here it is the link itself that is refused.
    ASSERT_EQ(::symlink(passwordFile(0600).c_str(), link.c_str()), 0);
    preferences->setValue(D::SMTPPasswordFile, link);
    EXPECT_FALSE(preferences->save(&error));

    preferences->setValue(D::SMTPPasswordFile, home.path() + "/missing");
    EXPECT_FALSE(preferences->save(&error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;

    preferences->setValue(D::SMTPPasswordFile, passwordFile(0600));
    // A refused save keeps what was staged, so the user name set at the start of the test is
    // stored by this save as well.
    ASSERT_TRUE(preferences->save(&error)) << error;
    EXPECT_EQ(saved(D::SMTPPasswordFile), PDPlist(home.path() + "/smtp-password"));
    // The settings name the file, never what is in it.
    EXPECT_EQ(store().dictionaryRepresentation().at(D::SMTPUser), PDPlist("me"));
    // The whole stored domain is searched for the word written into the password file, so a copy
    // under an unexpected key would be found too.
    PDPlist::Dictionary settings = store().persistentDomainForName(PDProgramDomain).value_or(PDPlist::Dictionary{});
    for (const auto& [key, value] : settings)
        EXPECT_EQ(value.description().find("secret"), std::string::npos) << key;
}

TEST_F(PreferencesTest, HiddenHeaderFieldsAreEditedSavedAndReverted)
{
    auto shipped = preferences->hiddenHeaders();
    ASSERT_NE(std::find(shipped.begin(), shipped.end(), "Received:"), shipped.end());

    // A field name is cut from what was typed: leading blanks go, and the name ends at the colon
    // or the next blank. So "  X-Spam-Score: 5.0" becomes "X-Spam-Score:" and "List-Id more text"
    // becomes "List-Id:".
    EXPECT_TRUE(preferences->addHiddenHeader("  X-Spam-Score: 5.0"));
    EXPECT_TRUE(preferences->addHiddenHeader("List-Id more text"));
    // Refused as a duplicate of "Received:", since case and the missing colon make no difference.
    // The two after it leave no name at all.
    EXPECT_FALSE(preferences->addHiddenHeader("received"));
    EXPECT_FALSE(preferences->addHiddenHeader("   "));
    EXPECT_FALSE(preferences->addHiddenHeader(": no name"));
    preferences->removeHiddenHeader("RECEIVED:");
    auto edited = preferences->hiddenHeaders();
    EXPECT_NE(std::find(edited.begin(), edited.end(), "X-Spam-Score:"), edited.end());
    EXPECT_NE(std::find(edited.begin(), edited.end(), "List-Id:"), edited.end());
    EXPECT_EQ(std::find(edited.begin(), edited.end(), "Received:"), edited.end());
    // Nothing reaches the filter before saving.
    EXPECT_TRUE(HeaderDetail::isKeyDisabled("Received:", HeaderDetail::disabledHeaderKeys()));

    std::string error;
    ASSERT_TRUE(preferences->save(&error)) << error;
    // The filter keeps the keys it read before, so it must be told to read the saved ones.
    HeaderDetail::reloadDisabledHeaderKeys();
    auto reread = HeaderDetail::disabledHeaderKeys();
    EXPECT_TRUE(HeaderDetail::isKeyDisabled("X-Spam-Score:", reread));
    EXPECT_FALSE(HeaderDetail::isKeyDisabled("Received:", reread));

    preferences->removeHiddenHeader("X-Spam-Score:");
    preferences->revert();
    // Revert goes back to the list last saved, not to the shipped one.
    EXPECT_EQ(preferences->hiddenHeaders(), edited);
}

TEST_F(PreferencesTest, StagedHeaderStylesShowBeforeSaving)
{
    // The fixture's preferences would not do here, since they stage in a handler of their own that
    // the display filter does not read.
    Preferences shared; // the main handler, which the display filter reads
    shared.setBoolValue(D::HeaderDetailPlaceHeaderAbove, false);
    auto message = std::make_shared<Message>(Header::headerWithString("Subject: Hi\n"),
                                             SimpleBody::bodyWithString("Body\n"));
    PDRichText text("Body\n");
    HeaderDetail().filterIncomingUsingMessage(message, text);
    // Reverted before the check, so the staged style does not stay in the shared handler. The text
    // was already built, and it has the header below the body after a blank line.
    shared.revert();
    EXPECT_EQ(text.string(), "Body\n\nSubject: Hi\n");
}

TEST_F(PreferencesTest, ChangedRetrievalPeriodRearmsTheTimer)
{
    std::string error;
    preferences->setValue(D::TimedMailRetrieval, "5");
    ASSERT_TRUE(preferences->save(&error)) << error;
    preferences->setValue(D::QuotePrefix, "| ");
    ASSERT_TRUE(preferences->save(&error)) << error;
    preferences->setValue(D::TimedMailRetrieval, "0");
    ASSERT_TRUE(preferences->save(&error)) << error;
    // The setting is in minutes and the handler gets seconds, so 5 becomes 300. The second save
    // changed only the quote prefix and adds no entry; the last one reports 0.
    EXPECT_EQ(periods, (std::vector<double>{300, 0}));

    auto fetcher = MailFetcher::defaultFetcher();
    Preferences::rearmFetchTimer(120);
    EXPECT_TRUE(fetcher->hasRepeatingFetch());
    // A period of 0 stops the timer, which also leaves the shared fetcher without a repeating
    // fetch when the test ends.
    Preferences::rearmFetchTimer(0);
    EXPECT_FALSE(fetcher->hasRepeatingFetch());
}

} // namespace
