/*
 * Exercises the layered settings store against a scratch home directory: search order, command
 * line arguments, saving, damaged files, typed reading, expansion of the resource, and use from
 * several threads. The store is a shared instance, so the fixture resets it around each test, and
 * a test that writes a file by hand has to rebuild the store before the content is seen. Typical
 * tests set values through one store, call fresh() and read them back from disk through the next.
 * Arguments are held apart from the instance and survive that rebuild.
 */
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override { fresh(); }
    void TearDown() override
    {
        // Resetting the store does not drop the arguments, so they are cleared separately;
        // otherwise they would override the same keys in the next test.
        PDUserDefaults::setArguments({});
        PDUserDefaults::resetStandardUserDefaults();
    }

    // The shared store rebuilt from what is on disk now.
    PDUserDefaults& fresh()
    {
        PDUserDefaults::resetStandardUserDefaults();
        return PDUserDefaults::standardUserDefaults();
    }

    std::string settingsDir() const { return home_.path() + "/.config/Pellwin"; }

    // Creates the directory first, as a new scratch home need not have one. A store that is
    // already built is not told of the file; call fresh() afterwards.
    void writeSettings(const std::string& name, const std::string& text)
    {
        PDSystem::createDirectories(settingsDir());
        testsupport::writeFile(settingsDir() + "/" + name, text);
    }

    testsupport::ScratchHome home_;
};

TEST_F(UserDefaultsTest, DomainsAreSearchedInOrder)
{
    // Keys expected from a higher domain are also set in a lower one with another value, so a
    // wrong search order gives a wrong string and not merely a missing one. "Global", for
    // instance, stands in three domains and must come from the global file.
    writeSettings("NSGlobalDomain.plist", "{ Global = global; User = global; }");
    PDUserDefaults& defaults = fresh();
    defaults.registerDefaults({{"Registered", "registered"}, {"Resource", "registered"},
                               {"Global", "registered"}});
    defaults.setVolatileDomain({{"Resource", "resource"}, {"Global", "resource"}},
                               PDRegistrationDomain);
    defaults.setObject(PDPlist("user"), "User");
    defaults.setObject(PDPlist("user"), "Argument");
    // Arguments set after the store was built take effect through the existing reference, without
    // a rebuild. The first element is the program name, not a key.
    PDUserDefaults::setArguments({"pellwin", "-Argument", "argument"});

    EXPECT_EQ(defaults.stringForKey("Registered"), "registered");
    EXPECT_EQ(defaults.stringForKey("Resource"), "resource");
    EXPECT_EQ(defaults.stringForKey("Global"), "global");
    EXPECT_EQ(defaults.stringForKey("User"), "user");
    EXPECT_EQ(defaults.stringForKey("Argument"), "argument");
    EXPECT_FALSE(defaults.objectForKey("Nowhere"));

    // The merged dictionary has to follow the same precedence as single lookups: "Argument" was
    // also set to "user", yet the argument wins.
    auto all = defaults.dictionaryRepresentation();
    EXPECT_EQ(all["Argument"], PDPlist("argument"));
    EXPECT_EQ(all["Resource"], PDPlist("resource"));

    std::vector<std::string> expected = {NSArgumentDomain, PDProgramDomain, NSGlobalDomain,
                                         PDRegistrationDomain, NSRegistrationDomain};
    EXPECT_EQ(defaults.searchList(), expected);
}

TEST_F(UserDefaultsTest, ArgumentsAreReadAsPropertyListsWhenTheyParse)
{
    // A "-Key" takes the following element as its value. The value is read as a property list, and
    // when that fails the raw text is kept, as with "(a," and "a b // c". Whatever belongs to no
    // pair comes back in order: the program name, the file name, and "-Dangling", which has
    // nothing after it.
    std::vector<std::string> rest = PDUserDefaults::setArguments(
        {"pellwin", "-List", "(a, b)", "-Path", "/var/mail/jane", "-Words", "a b // c",
         "-Quoted", "\"x y\"", "-Dict", "{ k = v; }", "-Broken", "(a,", "file.mbox", "-Dangling"});
    EXPECT_EQ(rest, (std::vector<std::string>{"pellwin", "file.mbox", "-Dangling"}));

    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.stringArrayForKey("List"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(defaults.stringForKey("Path"), "/var/mail/jane");
    EXPECT_EQ(defaults.stringForKey("Words"), "a b // c");
    EXPECT_EQ(defaults.stringForKey("Quoted"), "x y");
    ASSERT_TRUE(defaults.dictionaryForKey("Dict"));
    EXPECT_EQ(defaults.dictionaryForKey("Dict")->at("k"), PDPlist("v"));
    EXPECT_EQ(defaults.stringForKey("Broken"), "(a,");

    // Arguments outlive a rebuilt store but are never written to disk.
    EXPECT_EQ(fresh().stringForKey("Path"), "/var/mail/jane");
    EXPECT_FALSE(PDSystem::fileExists(settingsDir() + "/Pellwin.plist"));
}

TEST_F(UserDefaultsTest, ChangesPersistAcrossStores)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    defaults.setObject(PDPlist::array({"one", "two"}), "AdditionalBerkleyMailSources");
    defaults.setInteger(42, "Answer");
    defaults.setBool(true, "Flag");
    defaults.setObject(PDPlist("gone soon"), "Temporary");
    defaults.removeObjectForKey("Temporary");
    // The file is read directly below, so the changes must have been written by this point.
    EXPECT_TRUE(defaults.synchronize());

    PDPlist onDisk = PDPropertyList::readFile(settingsDir() + "/Pellwin.plist");
    // Numbers are stored as text: the integer 42 is the string "42" in the file, and integerForKey
    // converts it back on reading.
    EXPECT_EQ(*onDisk.find("Answer"), PDPlist("42"));
    EXPECT_FALSE(onDisk.find("Temporary"));

    PDUserDefaults& again = fresh();
    EXPECT_EQ(again.stringArrayForKey("AdditionalBerkleyMailSources"),
              (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(again.integerForKey("Answer"), 42);
    EXPECT_TRUE(again.boolForKey("Flag"));
    EXPECT_FALSE(again.objectForKey("Temporary"));

    again.setPersistentDomain({{"Key", "value"}}, "Other");
    // No synchronize() is called in between, so setting the domain or resetting the store must
    // save it.
    EXPECT_EQ(fresh().persistentDomainForName("Other")->at("Key"), PDPlist("value"));
    // A domain name may not lead out of the settings directory. Reading under such a name finds
    // nothing, while writing throws.
    EXPECT_FALSE(fresh().persistentDomainForName("../Pellwin"));
    EXPECT_THROW(fresh().setPersistentDomain({}, "../escape"), PDException);
}

TEST_F(UserDefaultsTest, DamagedFilesAreKeptAsideAndTheDomainStartsEmpty)
{
    struct Case {
        const char* file;
        const char* text;
    };
    // Three kinds of damage: a dictionary that is not closed, a well-formed list where a
    // dictionary is required, and a string that is not closed. The first and third use the same
    // file, so the third meets a name for the copy that is already taken.
    for (const Case& c : {Case{"Pellwin.plist", "{ MailHost = relay; "},
                          Case{"NSGlobalDomain.plist", "(not, a, dictionary)"},
                          Case{"Pellwin.plist", "{ Again = \"unterminated }"}}) {
        SCOPED_TRACE(c.text);
        writeSettings(c.file, c.text);
        std::string path = settingsDir() + "/" + c.file;
        // Has to be worked out before fresh(), which moves the damaged file. The first copy gets
        // ".damaged"; if that exists the next gets ".damaged.1", so the older copy is not
        // overwritten.
        std::string aside = PDSystem::fileExists(path + ".damaged") ? path + ".damaged.1"
                                                                     : path + ".damaged";
        // Must be in place before the store is rebuilt, since the warning is logged while the
        // files are loaded.
        testsupport::LogCapture log;
        PDUserDefaults& defaults = fresh();

        EXPECT_EQ(testsupport::readFile(aside), c.text);
        EXPECT_FALSE(PDSystem::fileExists(path));
        // The std::string makes this a comparison of text; two plain char pointers would be
        // compared by address.
        auto domain = defaults.persistentDomainForName(c.file == std::string("Pellwin.plist")
                                                           ? PDProgramDomain
                                                           : NSGlobalDomain);
        // The domain must be present and empty, not absent.
        EXPECT_TRUE(domain && domain->empty());
        auto records = log.records();
        // Stops here on a wrong count, because the lines below index the first record. Exactly one
        // also means that copies set aside in earlier rounds are not reported again.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].criticality, PDLogWarning);
        EXPECT_NE(records[0].message.find(path), std::string::npos);
    }
    // The first damaged copy is still there after the second damage.
    EXPECT_EQ(testsupport::readFile(settingsDir() + "/Pellwin.plist.damaged"), "{ MailHost = relay; ");

    // After the damage the domain must accept and save new values as usual.
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("relay"), "MailHost");
    EXPECT_EQ(fresh().stringForKey("MailHost"), "relay");
}

TEST_F(UserDefaultsTest, ValuesOfTheWrongTypeReadAsAbsent)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // The nested list makes this an array but not an array of strings, so arrayForKey succeeds
    // while stringArrayForKey refuses the whole value and does not return just the "a".
    defaults.setObject(PDPlist::array({"a", PDPlist::array({"b"})}), "Mixed");
    defaults.setObject(PDPlist("abc"), "Word");
    defaults.setObject(PDPlist("12abc"), "Prefix");
    defaults.setObject(PDPlist(" 1.30"), "Real");

    EXPECT_FALSE(defaults.stringForKey("Mixed"));
    EXPECT_FALSE(defaults.stringArrayForKey("Mixed"));
    EXPECT_TRUE(defaults.arrayForKey("Mixed"));
    EXPECT_FALSE(defaults.dictionaryForKey("Word"));
    EXPECT_FALSE(defaults.arrayForKey("Word"));
    EXPECT_FALSE(defaults.dataForKey("Word"));
    // The number and bool getters have no way to say "absent": a wrong type or a missing key reads
    // as 0 or false. A caller who must tell the two apart needs objectForKey.
    EXPECT_EQ(defaults.integerForKey("Mixed"), 0);
    EXPECT_FALSE(defaults.boolForKey("Mixed"));
    EXPECT_EQ(defaults.floatForKey("Mixed"), 0);
    EXPECT_EQ(defaults.integerForKey("Word"), 0);
    EXPECT_EQ(defaults.floatForKey("Word"), 0);
    // Conversion takes the leading number and ignores the rest, so "12abc" reads as 12; the
    // leading blank of " 1.30" is skipped.
    EXPECT_EQ(defaults.integerForKey("Prefix"), 12);
    EXPECT_DOUBLE_EQ(defaults.floatForKey("Real"), 1.30);
    EXPECT_EQ(defaults.integerForKey("Missing"), 0);
    EXPECT_FALSE(defaults.colorForKey("Word"));
    EXPECT_FALSE(defaults.fontForKey("Mixed"));
}

TEST_F(UserDefaultsTest, BoolForKeyReadsYesTrueAndNonZeroNumbers)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    struct Case {
        const char* text;
        bool expected;
    };
    // Case does not matter for "yes", and a negative number counts as true because it is not zero.
    // Empty text and a word such as "off" read as false.
    for (const Case& c : {Case{"YES", true}, Case{"yes", true}, Case{"true", true},
                          Case{"1", true}, Case{"-5", true}, Case{"NO", false}, Case{"0", false},
                          Case{"", false}, Case{"off", false}}) {
        defaults.setObject(PDPlist(c.text), "Flag");
        EXPECT_EQ(defaults.boolForKey("Flag"), c.expected) << c.text;
    }
}

TEST_F(UserDefaultsTest, ExpansionMergesTheSystemSectionAndStandardisesReplacedPaths)
{
    std::string home = PDSystem::homeDirectory();
    std::string temp = PDSystem::systemTemporaryDirectory();
    // The section name is built from the running system, so the test picks the matching section on
    // every platform.
    std::string section = PDSystem::operatingSystemName() + "Defaults";
    PDPlist resource = PDPlist::dictionary({
        {"MailDirectory", "/usr/spool/mail"},
        {"Kept", "/a//b/./c"},
        {"Spool", "$(TEMP)//spool/./in"},
        {"Root", "$(OPENSTEPROOT)/usr/lib"},
        {"Who", "$(USERNAME)"},
        {"List", PDPlist::array({"$(HOME)/x", PDPlist::dictionary({{"Deep", "$(HOME)//y"}})})},
        {"OtherDefaults", PDPlist::dictionary({{"MailDirectory", "/elsewhere"}})},
        {section, PDPlist::dictionary({{"MailDirectory", "$(HOME)/Mail"}})},
    });

    PDPlist expanded = PDUserDefaults::expandDefaults(resource);

    // The system section replaces the general value, and its variables are expanded as well. The
    // section itself is then gone from the result, while "OtherDefaults" stays as an ordinary key.
    EXPECT_EQ(*expanded.find("MailDirectory"), PDPlist(home + "/Mail"));
    EXPECT_FALSE(expanded.find(section));
    EXPECT_TRUE(expanded.find("OtherDefaults"));
    // Only values in which a variable was replaced are tidied. This one has none, so its double
    // slash and "./" remain, while "$(TEMP)//spool/./in" loses both.
    EXPECT_EQ(*expanded.find("Kept"), PDPlist("/a//b/./c"));
    EXPECT_EQ(*expanded.find("Spool"), PDPlist(PDSystem::standardizePath(temp + "/spool/in")));
    EXPECT_EQ(*expanded.find("Root"), PDPlist("/usr/lib"));
    EXPECT_EQ(*expanded.find("Who"), PDPlist(PDSystem::loginName()));
    // A reference into expanded, which must outlive it. The entries show that expansion goes down
    // through lists and the dictionaries inside them.
    const auto& list = expanded.find("List")->arrayValue();
    EXPECT_EQ(list[0], PDPlist(home + "/x"));
    EXPECT_EQ(*list[1].find("Deep"), PDPlist(home + "/y"));
}

TEST_F(UserDefaultsTest, TheShippedResourceWinsOverRegisteredDefaults)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    defaults.registerDefaults({{"MailDirectory", "/usr/spool/mail"}, {"OnlyRegistered", "here"}});

    EXPECT_EQ(defaults.stringForKey("MailboxesDirectory"), PDSystem::homeDirectory() + "/Mailboxes");
    EXPECT_EQ(defaults.stringForKey("QuoteHeader"), "You wrote:\n");
    // The tilde is returned as written; reading a string does not expand it.
    EXPECT_EQ(defaults.stringForKey("IMAP4Home"), "~/");
    EXPECT_EQ(defaults.stringForKey("OnlyRegistered"), "here");
    EXPECT_FALSE(defaults.objectForKey("Version"));
    EXPECT_FALSE(defaults.objectForKey("LinuxDefaults"));
    // These two values depend on the system, so they are checked only where their section applies.
    if (PDSystem::operatingSystemName() == "Linux") {
        EXPECT_EQ(defaults.stringForKey("MailDirectory"), "/var/mail");
        EXPECT_EQ(defaults.stringForKey("GnutarPath"), "/bin/tar");
    }

    EXPECT_FALSE(defaults.registerResourceDefaults(home_.path() + "/missing.directives"));
    // The file parses, but its top level is a list, so it is refused with false just like a
    // missing file.
    testsupport::writeFile(home_.path() + "/array.directives", "(a, b)");
    EXPECT_FALSE(defaults.registerResourceDefaults(home_.path() + "/array.directives"));
}

TEST_F(UserDefaultsTest, ColourAndFontTexts)
{
    // Four components in the order red, green, blue, alpha, with six decimals each. Text in this
    // form survives the round trip unchanged, and three components are not enough.
    const std::string gauge = "0.333338 0.000000 0.012894 1.000000";
    auto colour = PDUserDefaults::colorFromText(gauge);
    ASSERT_TRUE(colour);
    EXPECT_DOUBLE_EQ(colour->red, 0.333338);
    EXPECT_DOUBLE_EQ(colour->blue, 0.012894);
    EXPECT_DOUBLE_EQ(colour->alpha, 1.0);
    EXPECT_EQ(PDUserDefaults::colorText(*colour), gauge);
    EXPECT_FALSE(PDUserDefaults::colorFromText(""));
    EXPECT_FALSE(PDUserDefaults::colorFromText("0.1 0.2 0.3"));

    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    defaults.setColor(*colour, "GaugeColor");
    EXPECT_EQ(defaults.stringForKey("GaugeColor"), gauge);
    EXPECT_EQ(defaults.colorForKey("GaugeColor"), colour);

    auto font = PDUserDefaults::fontFromText("Helvetica 12.0");
    ASSERT_TRUE(font);
    EXPECT_EQ(font->name, "Helvetica");
    EXPECT_EQ(font->size, 12.0);
    // The size is written with one decimal, so 9.25 does not come back as it was.
    EXPECT_EQ(PDUserDefaults::fontText({"Courier", 9.25}), "Courier 9.2");
    EXPECT_FALSE(PDUserDefaults::fontFromText(""));
    EXPECT_FALSE(PDUserDefaults::fontFromText("   "));
    EXPECT_FALSE(PDUserDefaults::fontFromText("Helvetica"));
    defaults.setObject(PDPlist(""), "HeaderFont");
    EXPECT_FALSE(defaults.fontForKey("HeaderFont"));
}

TEST_F(UserDefaultsTest, ThreadsMayReadAndWriteAtOnce)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    std::atomic<int> reads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; reads is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([t, &reads] {
            for (int i = 0; i < 100; ++i) {
                PDUserDefaults& shared = PDUserDefaults::standardUserDefaults();
                std::string key = "Key" + std::to_string(t);
                shared.setInteger(i, key);
                // Each thread writes only its own key, so it must read back its own number: 4
                // threads times 100 rounds make 400. The "Shared" default is written by all four
                // to make them collide.
                if (shared.integerForKey(key) == i)
                    ++reads;
                shared.registerDefaults({{"Shared", std::to_string(i)}});
                (void)shared.dictionaryRepresentation();
                (void)shared.stringForKey("MailDirectory");
            }
        });
    }
    // All threads must be finished before the counter is checked and before fresh() resets the
    // store they use.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(reads.load(), 400);
    EXPECT_EQ(defaults.integerForKey("Key3"), 99);
    EXPECT_EQ(fresh().integerForKey("Key0"), 99);
}

} // namespace
