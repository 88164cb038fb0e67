#include "ui/PDAddressBook.h"

#include "foundation/LogCapture.h"
#include "foundation/PDException.h"
#include "foundation/PDNotification.h"
#include "foundation/PDSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <memory>

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using Members = std::vector<std::string>;

// A book over a passwd-like and an aliases-like file in a scratch home.
class AddressBookTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeFile(passwd(), "# comment\n"
                            "root:x:0:0:root:/root:/bin/bash\n"
                            "daemon:x:1:1::/:/usr/sbin/nologin\n"
                            "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n"
                            "Bob:x:1001:1001:Bob:/home/bob:/bin/sh\n"
                            "nobody:x:65534:65534::/:/usr/sbin/nologin\n");
        writeFile(aliases(), "staff: alice, carol@example.org\n"
                             "postmaster: root\n");
    }

    std::string passwd() const { return home.path() + "/passwd"; }
    std::string aliases() const { return home.path() + "/aliases"; }
    std::string personal() const { return home.path() + "/personal"; }

    std::unique_ptr<PDAddressBook> makeBook()
    {
        PDAddressBook::SystemSources sources;
        sources.passwordFile = passwd();
        sources.aliasFile = aliases();
        return std::make_unique<PDAddressBook>(sources, personal());
    }

    testsupport::ScratchHome home;
};

TEST_F(AddressBookTest, PasswordFileGivesTheNamesOfUserAccounts)
{
    EXPECT_EQ(PDAddressBook::usersWithPasswordFile(passwd()), (Members{"alice", "Bob"}));

    // Lines the file format skips, and lines with no user id field.
    writeFile(passwd(), " indented:x:2000:2000\n\tTabbed:x:2000\n\nplain\nguest:\n:x:2000:2000\n");
    EXPECT_EQ(PDAddressBook::usersWithPasswordFile(passwd()), (Members{"plain", "guest"}));

    EXPECT_FALSE(PDAddressBook::usersWithPasswordFile(home.path() + "/missing"));
    EXPECT_THROW(PDAddressBook::usersWithPasswordFile(""), PDException);
}

TEST_F(AddressBookTest, UserDatabaseLeavesOutSystemAccounts)
{
    for (const std::string& name : PDAddressBook::usersWithUserDatabase()) {
        EXPECT_NE(name, "root");
        EXPECT_NE(name, "nobody");
    }
}

struct AliasCase {
    const char* name;
    const char* text;
    PDAliasDictionary expected;
    size_t problems;
};

class AliasTextTest : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasTextTest, ParsesEntries)
{
    testsupport::LogCapture log;
    std::vector<std::string> problems;
    EXPECT_EQ(PDAddressBook::aliasesWithString(GetParam().text, "aliases", &problems), GetParam().expected);
    EXPECT_EQ(problems.size(), GetParam().problems);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AliasTextTest,
    ::testing::Values(
        AliasCase{"Simple", "team: a@x.org, \"Doe, J\" <j@x.org>\n", {{"team", {"a@x.org", "\"Doe, J\" <j@x.org>"}}}, 0},
        AliasCase{"ContinuationJoinsThePreviousEntry", "team: a@x.org,\n b@x.org,\n\tc@x.org\n",
                  {{"team", {"a@x.org", "b@x.org", "c@x.org"}}}, 0},
        AliasCase{"CommentsAndBlankLinesEndAnEntry", "a: x\n#c\n b\nc: y\n\n d\n",
                  {{"a", {"x"}}, {"c", {"y"}}}, 2},
        AliasCase{"EntriesWithoutANameAreIgnored", "no colon here\n: x@y\nok: z\n", {{"ok", {"z"}}}, 2},
        AliasCase{"UnparsableMembersAreSkipped", "bad: <broken\ngood: a@b\n", {{"good", {"a@b"}}}, 1},
        AliasCase{"CarriageReturnsAreDropped", "a: x@y\r\nb: z\r\n", {{"a", {"x@y"}}, {"b", {"z"}}}, 0},
        AliasCase{"EmptyGroupAndRepeatedName", "empty:\nrep: a\nrep: b\n", {{"empty", {}}, {"rep", {"a", "b"}}}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AddressBookTest, UnparsableAliasLineIsLoggedAsAnError)
{
    testsupport::LogCapture log;
    writeFile(aliases(), "bad: <broken\n");
    EXPECT_EQ(PDAddressBook::aliasesWithAliasFile(aliases()), PDAliasDictionary{});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].criticality, "Error");
    EXPECT_NE(log.records()[0].message.find("Unable to parse address line 'bad: <broken' in file: " + aliases()),
              std::string::npos);
    EXPECT_FALSE(PDAddressBook::aliasesWithAliasFile(home.path() + "/missing"));
}

TEST_F(AddressBookTest, CompletionIgnoresCaseAndIsSorted)
{
    auto book = makeBook();
    book->setPersonalGroups({{"Friends", {"ann@example.org", "Al <al@example.org>"}}});
    EXPECT_EQ(book->addressesWithSubstring("a"), (Members{"Al <al@example.org>", "alice", "ann@example.org"}));
    EXPECT_EQ(book->addressesWithSubstring("B"), (Members{"Bob"}));
    EXPECT_EQ(book->addressesWithSubstring("F"), (Members{"Friends"}));
    EXPECT_EQ(book->addressesWithSubstring("p"), (Members{"postmaster"}));
    EXPECT_TRUE(book->addressesWithSubstring("zz").empty());
    // Names appear once although alice is a user and a group member.
    const Members all = book->addresses();
    EXPECT_EQ(std::count(all.begin(), all.end(), "alice"), 1);
}

TEST_F(AddressBookTest, SystemBuildNotificationsLetObserversAddEntries)
{
    auto users = PDNotificationCenter::defaultCenter().addObserver(PDDidBuildSystemUsers, nullptr, [](const PDNotification& n) {
        auto* set = std::any_cast<std::set<std::string>*>(n.userInfo().at(PDSystemUsersMutableSet));
        EXPECT_EQ(set, n.object());
        set->insert("extra");
    });
    auto groups = PDNotificationCenter::defaultCenter().addObserver(PDDidBuildSystemGroups, nullptr, [](const PDNotification& n) {
        auto* dictionary = std::any_cast<PDAliasDictionary*>(n.userInfo().at(PDSystemGroupsMutableDictionary));
        (*dictionary)["added"] = {"x@y"};
    });
    auto book = makeBook();
    EXPECT_EQ(book->users(), (Members{"Bob", "alice", "extra"}));
    EXPECT_EQ(book->groups().count("added"), 1u);
}

TEST_F(AddressBookTest, ExpansionFollowsPersonalGroupsOnly)
{
    auto book = makeBook();
    book->setPersonalGroups({{"Team", {"a@x.org", "inner", "b@x.org"}},
                             {"Inner", {"c@x.org", "a@x.org"}},
                             {"Empty", {}}});
    EXPECT_EQ(book->expandAddress("team"), (Members{"a@x.org", "c@x.org", "b@x.org"}));
    EXPECT_EQ(book->expandAddress("Someone@Else.org"), (Members{"Someone@Else.org"}));
    EXPECT_TRUE(book->expandAddress("empty").empty());
    // A system group is sent as typed.
    EXPECT_EQ(book->expandedAddressesWithString("staff, Team, b@x.org"),
              (Members{"staff", "a@x.org", "c@x.org", "b@x.org"}));
    EXPECT_TRUE(book->expandedAddressesWithString("").empty());
}

TEST_F(AddressBookTest, CircularGroupsRaiseInsteadOfLooping)
{
    auto book = makeBook();
    book->setPersonalGroups({{"self", {"a@x", "Self"}}, {"ping", {"pong"}}, {"pong", {"x@y", "ping"}}});
    for (const char* name : {"self", "ping"}) {
        try {
            book->expandedAddressesWithString(name);
            ADD_FAILURE() << name << " expanded";
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), NSInternalInconsistencyException);
            EXPECT_EQ(e.reason().rfind("Circular reference found in address chain: (", 0), 0u) << e.reason();
        }
    }
}

TEST_F(AddressBookTest, SavedGroupsReadBackAndAreOwnerOnly)
{
    auto book = makeBook();
    PDAliasDictionary groups{{PDPrivateUsersGroup, {"a@x.org", "\"Doe, J\" <j@x.org>"}}, {"team", {"b@x.org"}}, {"none", {}}};
    std::string error;
    ASSERT_TRUE(book->savePersonalGroups(groups, &error)) << error;
    EXPECT_EQ(readFile(personal()), "Private Users:a@x.org,\"Doe, J\" <j@x.org>\nnone:\nteam:b@x.org\n");
    struct stat info {};
    ASSERT_EQ(::stat(personal().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto again = makeBook();
    EXPECT_EQ(again->personalGroups(), groups);
    EXPECT_TRUE(again->personalGroupsProblem().empty());
}

TEST_F(AddressBookTest, WritingRefusesWhatWouldNotReadBack)
{
    writeFile(personal(), "kept:a@b\n");
    const PDAliasDictionary refused[] = {
        {{"a:b", {"x@y"}}},
        {{"two\nlines", {"x@y"}}},
        {{"#comment", {"x@y"}}},
        {{"", {"x@y"}}},
        {{"ok", {"x@y\nRCPT TO:<z@w>"}}},
        {{"ok", {"<unbalanced"}}},
        {{"ok", {"a@b, c@d"}}},
    };
    for (const PDAliasDictionary& groups : refused) {
        std::string error;
        EXPECT_FALSE(PDAddressBook::writeAliases(groups, personal(), &error)) << groups.begin()->first;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(readFile(personal()), "kept:a@b\n");
}

TEST_F(AddressBookTest, DamagedPersonalFileIsSetAsideAndTheBookStartsEmpty)
{
    writeFile(personal(), "good: a@b\nbad: <broken\n");
    auto book = makeBook();
    EXPECT_TRUE(book->personalGroups().empty());
    EXPECT_NE(book->personalGroupsProblem().find("damaged"), std::string::npos);
    EXPECT_EQ(readFile(personal() + ".damaged"), "good: a@b\nbad: <broken\n");
    EXPECT_FALSE(PDSystem::fileExists(personal()));

    // A second damaged file does not replace the first one kept aside.
    writeFile(personal(), std::string("x: a@b\0", 7));
    auto second = makeBook();
    EXPECT_EQ(readFile(personal() + ".damaged.1"), std::string("x: a@b\0", 7));
    EXPECT_EQ(readFile(personal() + ".damaged"), "good: a@b\nbad: <broken\n");

    // The book goes on working and saves a new file.
    EXPECT_TRUE(second->savePersonalGroups({{"new", {"n@x"}}}));
    EXPECT_EQ(readFile(personal()), "new:n@x\n");
}

TEST_F(AddressBookTest, UnreadablePersonalFileIsNeverReplaced)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    writeFile(personal(), "kept:a@b\n");
    ::chmod(personal().c_str(), 0);
    auto book = makeBook();
    EXPECT_FALSE(book->personalGroupsProblem().empty());
    std::string error;
    EXPECT_FALSE(book->savePersonalGroups({{"new", {"n@x"}}}, &error));
    EXPECT_FALSE(error.empty());
    ::chmod(personal().c_str(), 0600);
    EXPECT_EQ(readFile(personal()), "kept:a@b\n");
}

} // namespace
