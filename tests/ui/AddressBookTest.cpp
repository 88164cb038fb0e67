/*
 * Tests the address book in two layers. The first tests build a PDAddressBook over small passwd,
 * aliases and personal files in a scratch home and check parsing, completion, group expansion and
 * saving. The later ones put an AddressBookController on such a book and drive it as the window
 * would: click in a browser column, type into the text field, then add, remove or hand addresses
 * on. Adding and removing save at once, so both the book's groups and the personal file are
 * checked.
 */
#include "ui/AddressBookController.h"
#include "ui/PDAddressBook.h"

#include "support/LogCapture.h"
#include "foundation/PDException.h"
#include "foundation/PDNotification.h"
#include "foundation/PDSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <memory>

namespace {

using testsupport::readFile;
using testsupport::writeFile;
using Members = std::vector<std::string>;

// A book over a passwd-like and an aliases-like file in a scratch home.
class AddressBookTest : public ::testing::Test {
protected:
    // Accounts and aliases are written before makeBook can read them. The personal file is left
    // out, so a new book starts without personal groups unless the test writes some.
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
    // Root (0), daemon (1) and nobody (65534) are left out; the ids 1000 and 1001 stay. Names keep
    // the order of the file here, while users() sorts them.
    EXPECT_EQ(PDAddressBook::usersWithPasswordFile(passwd()), (Members{"alice", "Bob"}));

    // Lines the file format skips, and lines with no user id field.
    writeFile(passwd(), " indented:x:2000:2000\n\tTabbed:x:2000\n\nplain\nguest:\n:x:2000:2000\n");
    // plain and guest have no id to judge by and count as users. The line starting with a colon
    // has no name and is dropped.
    EXPECT_EQ(PDAddressBook::usersWithPasswordFile(passwd()), (Members{"plain", "guest"}));

    // A missing file gives no value at all, unlike one that cannot be read, which gives an empty
    // list.
    EXPECT_FALSE(PDAddressBook::usersWithPasswordFile(home.path() + "/missing"));
    EXPECT_THROW(PDAddressBook::usersWithPasswordFile(""), PDException);
}

TEST_F(AddressBookTest, UserDatabaseLeavesOutSystemAccounts)
{
    // Uses the accounts of the machine the tests run on, so only names that must not appear can be
    // checked.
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

// A line starting with a blank or tab continues the entry above, unless a comment or an empty line
// came between. In CommentsAndBlankLinesEndAnEntry, #c ends a and the empty line ends c, so b and
// d belong to nothing and count as two problems. A group whose only member cannot be parsed is
// dropped, as bad is, while one with no members is kept. Lines repeating a name add to its list:
// rep gets a and b. The quoted comma in "Doe, J" does not split the address.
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

TEST_F(AddressBookTest, SystemFilesThatCannotBeReadAreLoggedAndEmpty)
{
    // A directory opens but cannot be read, even for root.
    const std::string directory = home.path() + "/unreadable";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    testsupport::LogCapture log;
    EXPECT_EQ(PDAddressBook::usersWithPasswordFile(directory), Members{});
    EXPECT_EQ(PDAddressBook::aliasesWithAliasFile(directory), PDAliasDictionary{});
    ASSERT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.records()[0].criticality, "Warning");
    EXPECT_NE(log.records()[0].message.find("load password file " + directory), std::string::npos);
    EXPECT_NE(log.records()[1].message.find("load alias file " + directory), std::string::npos);
}

TEST_F(AddressBookTest, WritingOverWhatCannotBeReplacedFailsAndLeavesNoTemporary)
{
    const std::string directory = home.path() + "/taken";
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    std::string error;
    // A file cannot take the place of a directory, so the write gets as far as its last step, the
    // replacing, and then has to clean up after itself.
    EXPECT_FALSE(PDAddressBook::writeAliases({{"friends", {"a@b"}}}, directory, &error));
    EXPECT_NE(error.find("cannot replace " + directory), std::string::npos) << error;
    // Nothing beside it but the directory itself: the temporary is gone.
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        if (entry.path().filename().string().starts_with("taken"))
            beside.push_back(entry.path().filename().string());
    EXPECT_EQ(beside, Members{"taken"});
}

TEST_F(AddressBookTest, CompletionIgnoresCaseAndIsSorted)
{
    auto book = makeBook();
    book->setPersonalGroups({{"Friends", {"ann@example.org", "Al <al@example.org>"}}});
    // Matches the start of a name, despite the method's own name: staff and postmaster also
    // contain an a but are not offered.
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
    // Both observers are in place before the book is made, so that neither build is missed.
    auto users = PDNotificationCenter::defaultCenter().addObserver(PDDidBuildSystemUsers, nullptr, [](const PDNotification& n) {
        // The notification carries a pointer to the set being built, both in the user info and as
        // the object, so an insert here lands in the book itself. any_cast needs exactly this
        // pointer type, or it throws.
        auto* set = std::any_cast<std::set<std::string>*>(n.userInfo().at(PDSystemUsersMutableSet));
        EXPECT_EQ(set, n.object());
        set->insert("extra");
    });
    auto groups = PDNotificationCenter::defaultCenter().addObserver(PDDidBuildSystemGroups, nullptr, [](const PDNotification& n) {
        auto* dictionary = std::any_cast<PDAliasDictionary*>(n.userInfo().at(PDSystemGroupsMutableDictionary));
        (*dictionary)["added"] = {"x@y"};
    });
    auto book = makeBook();
    // Byte order puts capitals first: Bob before alice.
    EXPECT_EQ(book->users(), (Members{"Bob", "alice", "extra"}));
    EXPECT_EQ(book->groups().count("added"), 1u);
}

TEST_F(AddressBookTest, ExpansionFollowsPersonalGroupsOnly)
{
    auto book = makeBook();
    // Members name other groups without regard to case: inner means Inner.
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
    // self contains itself under another spelling; ping and pong contain each other, a circle over
    // two groups.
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
    // One line for each group, sorted by name in byte order, with members joined by commas without
    // blanks. An empty group keeps its line, or it would be lost on reading.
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
    // What these would do on reading: a colon would end the name early, a line break would start a
    // new line, # would make a comment, and a nameless line is ignored. Among the members, the
    // first would add a line, the second cannot be parsed, and "a@b, c@d" would come back as two
    // addresses instead of one.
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
    // In an aliases file the bad line alone is skipped. Here the entry good is not used either,
    // since saving a partly read book would drop the bad line.
    EXPECT_TRUE(book->personalGroups().empty());
    EXPECT_NE(book->personalGroupsProblem().find("damaged"), std::string::npos);
    EXPECT_EQ(readFile(personal() + ".damaged"), "good: a@b\nbad: <broken\n");
    EXPECT_FALSE(PDSystem::fileExists(personal()));

    // A second damaged file does not replace the first one kept aside.
    writeFile(personal(), std::string("x: a@b\0", 7));
    auto second = makeBook();
    // The length 7 takes in the NUL at the end, which a plain literal would cut off; this byte is
    // what makes the file damaged.
    EXPECT_EQ(readFile(personal() + ".damaged.1"), std::string("x: a@b\0", 7));
    EXPECT_EQ(readFile(personal() + ".damaged"), "good: a@b\nbad: <broken\n");

    // The book goes on working and saves a new file.
    EXPECT_TRUE(second->savePersonalGroups({{"new", {"n@x"}}}));
    EXPECT_EQ(readFile(personal()), "new:n@x\n");
}

TEST_F(AddressBookTest, UnreadablePersonalFileIsNeverReplaced)
{
    // Permission bits do not stop root, so the read would succeed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    writeFile(personal(), "kept:a@b\n");
    ::chmod(personal().c_str(), 0);
    auto book = makeBook();
    EXPECT_FALSE(book->personalGroupsProblem().empty());
    std::string error;
    // A damaged file is moved aside and a new one may be saved; this one may hold good groups that
    // the book has not seen, so saving is refused.
    EXPECT_FALSE(book->savePersonalGroups({{"new", {"n@x"}}}, &error));
    EXPECT_FALSE(error.empty());
    ::chmod(personal().c_str(), 0600);
    EXPECT_EQ(readFile(personal()), "kept:a@b\n");
}

} // namespace

namespace {

// The window's logic over a book whose personal file starts with one group and one single
// address.
class AddressBookControllerTest : public AddressBookTest {
protected:
    // The base class writes the system files, and the personal file has to be there before
    // makeBook. Alerts, beeps and the compose window are replaced by lambdas that record into the
    // members below.
    void SetUp() override
    {
        AddressBookTest::SetUp();
        writeFile(personal(), "family:mum@x.org,dad@x.org\nPrivate Users:solo@x.org\n");
        book = makeBook();
        controller = std::make_unique<AddressBookController>(*book);
        controller->setAlert([this](const std::string& message) { alerts.push_back(message); });
        controller->setBeeper([this] { ++beeps; });
        // With composing false there is no destination, as when no compose window is open.
        controller->setDestinationFinder([this]() -> std::optional<AddressBookController::Destination> {
            if (!composing)
                return std::nullopt;
            return AddressBookController::Destination{[this](const std::string& a) { to.push_back(a); },
                                                      [this](const std::string& a) { cc.push_back(a); }};
        });
    }

    void openPersonal() { controller->browserClicked(0, {"Personal Addresses"}); }

    // Declared before the controller, which works on this book and so is destroyed first.
    std::unique_ptr<PDAddressBook> book;
    std::unique_ptr<AddressBookController> controller;
    std::vector<std::string> alerts;
    int beeps = 0;
    bool composing = true;
    Members to, cc;
};

TEST_F(AddressBookControllerTest, BrowserListsSourcesEntriesAndMembers)
{
    EXPECT_EQ(controller->columnTitles(0), (Members{"Personal Addresses", "System Groups", "System Users"}));
    // Columns appear with the selection: 1 at the start, 3 once a source and a group are chosen.
    EXPECT_EQ(controller->columnCount(), 1u);

    openPersonal();
    // Addresses stored under Private Users are listed singly; the group's own name is not shown.
    EXPECT_EQ(controller->columnTitles(1), (Members{"family", "solo@x.org"}));
    EXPECT_FALSE(controller->isLeaf(1, "family"));
    EXPECT_TRUE(controller->isLeaf(1, "solo@x.org"));
    controller->browserClicked(1, {"family"});
    EXPECT_EQ(controller->columnTitles(2), (Members{"dad@x.org", "mum@x.org"}));
    EXPECT_EQ(controller->columnCount(), 3u);

    controller->browserClicked(0, {"System Groups"});
    EXPECT_EQ(controller->columnTitles(1), (Members{"postmaster", "staff"}));
    // Choosing another source clears the selection in the column to its right.
    EXPECT_TRUE(controller->selectedTitles(1).empty());
    controller->browserClicked(1, {"staff"});
    EXPECT_EQ(controller->columnTitles(2), (Members{"alice", "carol@example.org"}));

    controller->browserClicked(0, {"System Users"});
    EXPECT_EQ(controller->columnTitles(1), (Members{"Bob", "alice"}));
    EXPECT_TRUE(controller->isLeaf(1, "alice"));
}

TEST_F(AddressBookControllerTest, ClickingEntriesFillsTheTextField)
{
    openPersonal();
    controller->browserClicked(1, {"solo@x.org"});
    EXPECT_EQ(controller->text(), "solo@x.org");
    controller->browserClicked(1, {"family"}); // a group leaves the text alone
    EXPECT_EQ(controller->text(), "solo@x.org");
    controller->browserClicked(2, {"mum@x.org"});
    EXPECT_EQ(controller->text(), "mum@x.org");
    controller->browserClicked(2, {"dad@x.org", "mum@x.org"});
    EXPECT_EQ(controller->text(), "dad@x.org, mum@x.org");
}

TEST_F(AddressBookControllerTest, AddedAddressesAreSavedAsSinglesOrIntoTheSelectedGroup)
{
    controller->controlTextDidChange("new@x.org, \"Doe, J\" <j@x.org>");
    EXPECT_TRUE(controller->buttons().add);
    ASSERT_TRUE(controller->add());
    // With no group selected the addresses become singles under Private Users, kept sorted.
    EXPECT_EQ(book->personalGroups().at(PDPrivateUsersGroup),
              (Members{"\"Doe, J\" <j@x.org>", "new@x.org", "solo@x.org"}));

    openPersonal();
    controller->browserClicked(1, {"family"});
    controller->controlTextDidChange("kid@x.org, mum@x.org");
    ASSERT_TRUE(controller->add());
    EXPECT_EQ(book->personalGroups().at("family"), (Members{"mum@x.org", "dad@x.org", "kid@x.org"}));
    EXPECT_EQ(readFile(personal()),
              "Private Users:\"Doe, J\" <j@x.org>,new@x.org,solo@x.org\nfamily:mum@x.org,dad@x.org,kid@x.org\n");
    EXPECT_TRUE(alerts.empty());
}

TEST_F(AddressBookControllerTest, AddedAddressesKeepTheirNamesDecoded)
{
    // In these encoded words =C3=A9 is é in UTF-8, =2C a comma and _ a space. The decoded Doe, J
    // must be put in quotes, or its comma would split the address in two.
    controller->controlTextDidChange("=?utf-8?q?Ren=C3=A9?= <rene@x.org>, =?utf-8?q?Doe=2C_J?= <j@x.org>");
    ASSERT_TRUE(controller->add());
    EXPECT_EQ(book->personalGroups().at(PDPrivateUsersGroup),
              (Members{"\"Doe, J\" <j@x.org>", "Ren\xC3\xA9 <rene@x.org>", "solo@x.org"}));
}

TEST_F(AddressBookControllerTest, TwoSinglesAndOneGroupWriteTwoLines)
{
    openPersonal();
    controller->browserClicked(1, {"solo@x.org"});
    ASSERT_TRUE(controller->remove());
    controller->controlTextDidChange("one@x.org, two@x.org");
    ASSERT_TRUE(controller->add());
    // The two singles share one line, so three entries in the browser make two lines in the file.
    EXPECT_EQ(readFile(personal()), "Private Users:one@x.org,two@x.org\nfamily:mum@x.org,dad@x.org\n");
}

TEST_F(AddressBookControllerTest, UnparsableTextIsShownAndChangesNothing)
{
    const std::string before = readFile(personal());
    controller->controlTextDidChange("<broken");
    EXPECT_FALSE(controller->add());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("not RFC-822 compliant"), std::string::npos) << alerts[0];
    EXPECT_EQ(readFile(personal()), before);
    EXPECT_EQ(controller->personalAddresses().size(), 2u);
}

TEST_F(AddressBookControllerTest, RemoveTakesEntriesOrGroupMembers)
{
    EXPECT_FALSE(controller->buttons().remove);
    openPersonal();
    controller->browserClicked(1, {"family"});
    controller->browserClicked(2, {"dad@x.org"});
    EXPECT_TRUE(controller->buttons().remove);
    ASSERT_TRUE(controller->remove());
    // A selection in the members column takes the member out and keeps the group.
    EXPECT_EQ(book->personalGroups().at("family"), (Members{"mum@x.org"}));

    controller->browserClicked(1, {"family", "solo@x.org"});
    ASSERT_TRUE(controller->remove());
    EXPECT_TRUE(book->personalGroups().empty());
    EXPECT_EQ(readFile(personal()), "");

    // Nothing is removed from the system's entries.
    controller->browserClicked(0, {"System Users"});
    controller->browserClicked(1, {"alice"});
    EXPECT_FALSE(controller->buttons().remove);
    EXPECT_FALSE(controller->remove());
}

TEST_F(AddressBookControllerTest, AddGroupCreatesAnEmptyPersonalGroup)
{
    controller->controlTextDidChange("  Work ");
    EXPECT_TRUE(controller->buttons().addGroup);
    ASSERT_TRUE(controller->addGroup());
    EXPECT_EQ(book->personalGroups().at("Work"), Members{});
    // The new group is selected at once, so that add() finds it as its target.
    EXPECT_EQ(controller->selectedTitles(1), Members{"Work"});

    // Addresses added next go into it.
    controller->controlTextDidChange("w@x.org");
    ASSERT_TRUE(controller->add());
    EXPECT_EQ(book->personalGroups().at("Work"), Members{"w@x.org"});

    // In the members column it only beeps.
    controller->browserClicked(2, {"w@x.org"});
    controller->controlTextDidChange("Other");
    EXPECT_FALSE(controller->buttons().addGroup);
    EXPECT_FALSE(controller->addGroup());
    EXPECT_EQ(beeps, 1);

    for (const char* name : {"a:b", "a,b", "#x", "Private Users", "solo@x.org"}) {
        controller->browserClicked(0, {"Personal Addresses"});
        controller->controlTextDidChange(name);
        EXPECT_FALSE(controller->addGroup()) << name;
    }
    EXPECT_EQ(alerts.size(), 5u);
    EXPECT_EQ(book->personalGroups().count("a:b"), 0u);
}

TEST_F(AddressBookControllerTest, ToAndCcHandSelectedEntriesToTheComposeWindow)
{
    controller->browserClicked(0, {"System Groups"});
    controller->browserClicked(1, {"postmaster", "staff"});
    EXPECT_TRUE(controller->buttons().to);
    EXPECT_TRUE(controller->performTo());
    // Group names are handed on as they stand, not expanded.
    EXPECT_EQ(to, (Members{"postmaster", "staff"}));
    controller->browserClicked(1, {"staff"});
    controller->browserClicked(2, {"carol@example.org"});
    EXPECT_TRUE(controller->cc());
    EXPECT_EQ(cc, Members{"carol@example.org"});

    composing = false;
    // The buttons are worked out again when the window becomes key, so they notice that the
    // compose window is gone.
    controller->windowDidBecomeKey();
    EXPECT_FALSE(controller->buttons().to);
    EXPECT_FALSE(controller->buttons().cc);
    EXPECT_FALSE(controller->to());
}

TEST(AddressBookBrowser, VisibleColumnsFollowTheWindowWidth)
{
    // 450 holds two columns of 200 and a rest, which gives 3; 199 is less than one column and
    // gives 1. A column width of 0 cannot be divided by and gives 4.
    EXPECT_EQ(AddressBookController::maximumVisibleColumns(450, 200), 3);
    EXPECT_EQ(AddressBookController::maximumVisibleColumns(199, 200), 1);
    EXPECT_EQ(AddressBookController::maximumVisibleColumns(600, 0), 4);
}

} // namespace
