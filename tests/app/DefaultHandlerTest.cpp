/*
 * Checks how changed settings are staged, compared with their defaults and written, and what the
 * program does with its settings at start-up. A handler keeps a change to itself until it is
 * written, though its own reads see the change at once. The tests therefore compare three views:
 * the handler's value, the program's own domain and the combined defaults, which include
 * fallbacks. The standard defaults are shared by the process, so the fixture resets them around
 * each test, and a reset within a test makes the next read start from what was saved.
 */
#include "app/PellwinDefaultHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "smtp/MailFromAddress.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

class DefaultHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { PDUserDefaults::resetStandardUserDefaults(); }
    void TearDown() override { PDUserDefaults::resetStandardUserDefaults(); }

    // Looked up on each call, so that a reset in the middle of a test leaves no stale reference
    // behind.
    PDUserDefaults& defaults() { return PDUserDefaults::standardUserDefaults(); }
    // What the user has set in the program's own domain.
    std::optional<PDPlist> ownValue(const std::string& key)
    {
        // A missing domain and a missing key both give nullopt. That separates a value the user
        // set from a fallback, which stringForKey would return just the same.
        auto domain = defaults().persistentDomainForName(PDProgramDomain);
        if (!domain || !domain->count(key))
            return std::nullopt;
        return domain->at(key);
    }

    testsupport::ScratchHome home_;
};

TEST_F(DefaultHandlerTest, StagingTheDefaultValueRemovesTheUsersSetting)
{
    PDDefaultsHandler handler({{"QuotePrefix", "> "}});
    defaults().setObject(PDPlist("| "), "QuotePrefix");

    handler.setDefault("QuotePrefix", PDPlist(": "));
    EXPECT_EQ(handler.defaultValue("QuotePrefix"), ": ");
    // Staging the fallback value takes effect without writeDefaults: the staged ": " and the
    // stored "| " both go, and the key reads "> " again.
    handler.setDefault("QuotePrefix", PDPlist("> "));

    EXPECT_FALSE(handler.hasStagedChanges());
    EXPECT_FALSE(ownValue("QuotePrefix"));
    EXPECT_EQ(defaults().stringForKey("QuotePrefix"), "> ");
}

TEST_F(DefaultHandlerTest, StagingWhatIsStoredChangesNothing)
{
    PDDefaultsHandler handler({{"MailHost", "mailhost"}});
    defaults().setObject(PDPlist("relay"), "MailHost");

    handler.setDefault("MailHost", PDPlist("relay"));
    EXPECT_FALSE(handler.hasStagedChanges());

    // Going back to the stored value undoes a staged change.
    handler.setDefault("MailHost", PDPlist("other"));
    // Staging the stored value has to drop the pending "other"; if it were merely ignored, the
    // write below would store "other".
    handler.setDefault("MailHost", PDPlist("relay"));
    handler.writeDefaults();
    EXPECT_EQ(defaults().stringForKey("MailHost"), "relay");
}

TEST_F(DefaultHandlerTest, TheDefaultComparedIsTheOneTheKeyFallsBackTo)
{
    // The shipped resource says "/var/mail" on Linux, the registration "/usr/spool/mail":
    // choosing the registered value must stick, since removing the user's setting would
    // give the shipped one.
    defaults().setVolatileDomain({{"MailDirectory", "/var/mail"}}, PDRegistrationDomain);
    // The value registered here does not displace "/var/mail" as the fallback, so the two defaults
    // differ for this key. A handler that compared with its own list would take the first choice
    // below for a return to the default.
    PDDefaultsHandler handler({{"MailDirectory", "/usr/spool/mail"}});

    handler.setDefault("MailDirectory", PDPlist("/usr/spool/mail"));
    handler.writeDefaults();
    EXPECT_EQ(defaults().stringForKey("MailDirectory"), "/usr/spool/mail");

    // This is the real fallback, so the user's setting disappears with no write needed.
    handler.setDefault("MailDirectory", PDPlist("/var/mail"));
    EXPECT_FALSE(ownValue("MailDirectory"));
    EXPECT_EQ(defaults().stringForKey("MailDirectory"), "/var/mail");
}

TEST_F(DefaultHandlerTest, WritingCommitsStagedChanges)
{
    PDDefaultsHandler handler;
    handler.setDefault("MailHost", PDPlist("relay"));
    handler.setDefaultBOOL("ExpandAliases", true);
    handler.setDefaultInt("TimedMailRetrieval", 15);
    handler.setDefaultFloat("MIMEBase64EncodingThreshold", 1.5);
    // Staged values have not reached the program's domain yet, whichever setter was used.
    EXPECT_FALSE(ownValue("MailHost"));

    // Writing one key leaves the others staged, so ExpandAliases is still missing from the domain
    // afterwards.
    handler.writeDefault("MailHost");
    EXPECT_EQ(ownValue("MailHost"), PDPlist("relay"));
    EXPECT_FALSE(ownValue("ExpandAliases"));

    handler.writeDefaults();
    EXPECT_FALSE(handler.hasStagedChanges());
    // The reset drops what is in memory, so the checks below read what was saved. Typed values are
    // stored as text: true as "YES", 15 as "15" and 1.5 with six decimals as "1.500000".
    PDUserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(defaults().stringForKey("ExpandAliases"), "YES");
    EXPECT_EQ(defaults().stringForKey("TimedMailRetrieval"), "15");
    EXPECT_EQ(defaults().stringForKey("MIMEBase64EncodingThreshold"), "1.500000");

    handler.setDefault("MailHost", PDPlist("staged"));
    // Removing a key clears the staged value as well as the stored one, so the handler is back at
    // the fallback.
    handler.removeDefault("MailHost");
    EXPECT_FALSE(handler.hasStagedChanges());
    EXPECT_FALSE(ownValue("MailHost"));
    EXPECT_EQ(handler.defaultValue("MailHost"), "mailhost");

    // The second argument chooses another program's domain. "far" is written there, and MailHost
    // in this program's domain still gives its fallback.
    PDDefaultsHandler other({}, "Elsewhere");
    other.setDefault("MailHost", PDPlist("far"));
    other.writeDefaults();
    EXPECT_EQ(PDDefaultsHandler::userDefault("MailHost", "Elsewhere"), "far");
    EXPECT_FALSE(PDDefaultsHandler::userDefault("MailHost", ""));
    EXPECT_EQ(PDDefaultsHandler::userDefault("MailHost"), "mailhost");
}

TEST_F(DefaultHandlerTest, RegisteringKeepsStagedChangesAndStopsAtAnEmptyKey)
{
    PDDefaultsHandler handler;
    handler.setDefault("MailHost", PDPlist("relay"));
    // An empty key ends the list, so LingerTime is registered and AfterEnd, which follows it, is
    // not. The value staged before the call must survive it.
    handler.initWithDefaults({{"LingerTime", "3"}, {"", ""}, {"AfterEnd", "x"}});
    EXPECT_EQ(handler.defaultValue("MailHost"), "relay");
    EXPECT_EQ(handler.defaultInt("LingerTime"), 3);
    EXPECT_FALSE(defaults().objectForKey("AfterEnd"));
    EXPECT_EQ(handler.programName(), PDProgramDomain);
}

TEST_F(DefaultHandlerTest, TypedReadsAndComparisons)
{
    PDDefaultsHandler handler;
    struct Case {
        const char* text;
        bool expected;
    };
    // The text is matched as a word, with letter case ignored, and not read as a number: "1" is
    // true but "01" is not, and neither is "true".
    for (const Case& c : {Case{"yes", true}, Case{"On", true}, Case{"1", true}, Case{"YES", true},
                          Case{"true", false}, Case{"NO", false}, Case{"01", false}}) {
        handler.setDefault("Flag", PDPlist(c.text));
        EXPECT_EQ(handler.defaultBOOL("Flag"), c.expected) << c.text;
    }
    EXPECT_FALSE(handler.defaultBOOL("Missing"));
    // A missing key equals nothing, not even the value its typed read returns: defaultBOOL gives
    // false for it, yet comparing it with false fails.
    EXPECT_FALSE(handler.defaultBOOLIsEqual("Missing", false));

    handler.setDefault("Sort", PDPlist("Date"));
    EXPECT_TRUE(handler.defaultIsEqual("Sort", "Date"));
    EXPECT_FALSE(handler.defaultIsEqual("Sort", "date"));
    // The third argument turns off case sensitivity, which is on when it is left out.
    EXPECT_TRUE(handler.defaultIsEqual("Sort", "date", false));
    EXPECT_FALSE(handler.defaultIsEqual("Missing", ""));

    handler.setDefaultInt("Width", 220);
    handler.setDefaultFloat("Threshold", 1.3);
    handler.setDefault("Junk", PDPlist("abc"));
    EXPECT_TRUE(handler.defaultIntIsEqual("Width", 220));
    EXPECT_TRUE(handler.defaultFloatIsEqual("Threshold", 1.3));
    EXPECT_EQ(handler.defaultValue("Threshold"), "1.300000");
    EXPECT_DOUBLE_EQ(handler.defaultFloat("Threshold"), 1.3);
    // Text that is no number and a missing key both read as 0, so a caller cannot tell them from a
    // stored 0.
    EXPECT_EQ(handler.defaultInt("Junk"), 0);
    EXPECT_EQ(handler.defaultInt("Missing"), 0);

    // Colors are saved with six decimals for each component. These values have no more than six,
    // so they come back equal; finer ones would come back rounded.
    PDDefaultsHandler::Color gauge{0.333338, 0.0, 0.012894, 1.0};
    handler.setDefaultColor("GaugeColor", gauge);
    EXPECT_EQ(handler.defaultValue("GaugeColor"), "0.333338 0.000000 0.012894 1.000000");
    EXPECT_EQ(handler.defaultColor("GaugeColor"), gauge);
    handler.setDefaultFont("RichTextFont", {"Helvetica", 14});
    // The font is saved as its name and its size with one decimal, so 14 becomes "14.0".
    EXPECT_EQ(handler.defaultValue("RichTextFont"), "Helvetica 14.0");
    handler.setDefault("HeaderFont", PDPlist(""));
    EXPECT_FALSE(handler.defaultFont("HeaderFont"));
}

TEST_F(DefaultHandlerTest, StartUpRegistersMarksTheFirstStartAndStoresVersion)
{
    PellwinDefaultHandler first;
    // Warnings are dropped here because whether the archivers exist depends on the machine.
    first.startUp([](const std::string&) {});
    EXPECT_TRUE(first.isFirstStart());
    EXPECT_EQ(defaults().stringForKey(PDDefaults::Version), "2.0.122b");

    auto registered = defaults().volatileDomainForName(NSRegistrationDomain);
    ASSERT_TRUE(registered);
    // These defaults depend on who runs the program, so they are compared with the functions that
    // work them out and not with fixed text.
    EXPECT_EQ(registered->at(PDDefaults::MailFrom), PDPlist(currentUserEmailAddress()));
    EXPECT_EQ(registered->at(PDDefaults::SpoolUsername), PDPlist(PDSystem::loginName()));
    EXPECT_EQ(registered->at(PDDefaults::MessageBackgroundColor),
              PDPlist("1.000000 1.000000 1.000000 1.000000"));
    // A default added to or taken from the registered list needs this number changed.
    EXPECT_EQ(PellwinDefaultHandler::registeredDefaults().size(), 10u);

    // A later start of the same version leaves the settings file alone: another Pellwin
    // may have saved it since this one read it.
    const std::string file = PDSystem::configDirectory() + "/" + PDProgramDomain + "/" + PDProgramDomain + ".plist";
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    // Makes the second handler start from the saved file, as a new process would.
    PDUserDefaults::resetStandardUserDefaults();
    PellwinDefaultHandler second;
    second.startUp([](const std::string&) {});
    EXPECT_FALSE(second.isFirstStart());
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The inode shows whether the file was replaced: a save that writes a new file and renames it
    // into place would give it another one, even with equal contents.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // An older version's settings get the new one.
    defaults().setObject(PDPlist("2.0.100"), PDDefaults::Version);
    PDUserDefaults::resetStandardUserDefaults();
    PellwinDefaultHandler upgraded;
    upgraded.startUp([](const std::string&) {});
    // An upgrade is not a first start: the older version number is replaced, but isFirstStart()
    // stays false.
    EXPECT_FALSE(upgraded.isFirstStart());
    EXPECT_EQ(ownValue(PDDefaults::Version), PDPlist("2.0.122b"));
}

TEST_F(DefaultHandlerTest, StartUpWarnsAboutMissingArchivers)
{
    // The paths lie in the scratch home, where nothing has created them. They must be set before
    // startUp, which does the checking.
    defaults().setObject(PDPlist(home_.path() + "/no/tar"), PDDefaults::GnutarPath);
    defaults().setObject(PDPlist(home_.path() + "/no/compress"), PDDefaults::CompressPath);
    defaults().setObject(PDPlist(home_.path() + "/no/uncompress"), PDDefaults::UncompressPath);
    std::vector<std::string> warnings;
    PellwinDefaultHandler handler;
    handler.startUp([&](const std::string& text) { warnings.push_back(text); });

    // One warning comes for each tool, in the order tar, compress, uncompress. The whole text is
    // compared, including the two spaces after the path.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], "Default executable not found at path: " + home_.path() +
                               "/no/tar.  This executable is needed for encoding and decoding "
                               "NeXTmail.");
    EXPECT_EQ(warnings[1], "Default executable not found at path: " + home_.path() +
                               "/no/compress.  This executable is needed for encoding NeXTmail.");
    EXPECT_EQ(warnings[2], "Default executable not found at path: " + home_.path() +
                               "/no/uncompress.  This executable is needed decoding NeXTmail.");
}

TEST_F(DefaultHandlerTest, TheShippedLinuxArchiversNeedNoWarning)
{
    // All three paths are looked at before start-up runs. The test is skipped on other systems and
    // where a tool is missing, since a warning would be right there.
    for (const char* key : {PDDefaults::GnutarPath, PDDefaults::CompressPath, PDDefaults::UncompressPath}) {
        auto path = defaults().stringForKey(key);
        if (PDSystem::operatingSystemName() != "Linux" || !path || !PDSystem::fileExists(*path))
            GTEST_SKIP() << "tar or ncompress is not installed";
    }
    std::vector<std::string> warnings;
    PellwinDefaultHandler handler;
    handler.startUp([&](const std::string& text) { warnings.push_back(text); });
    EXPECT_TRUE(warnings.empty());
}

} // namespace
