// The store of unique ids an account's stored messages had on the server.
#include "protocols/HostObject.h"
#include "protocols/UniqueIdStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using testsupport::ScratchHome;

TEST(UniqueIdStore, KeepsIdsAcrossInstancesAndForgetsWhatTheServerNoLongerHolds)
{
    ScratchHome home;
    HostObject host;
    host.setHost("mail.example.org");
    host.setUsername("jane/doe");
    host.setProtocol("POP3");
    const std::string path = UniqueIdStore::defaultPath(host);
    EXPECT_EQ(path, home.path() + "/.local/share/Pellwin/UniqueIds/jane%2Fdoe_mail.example.org_POP3");

    UniqueIdStore empty(path);
    EXPECT_TRUE(empty.ids().empty());

    UniqueIdStore store(path);
    for (const char* id : {"00000001a", "00000002b", "00000003c", "with blank", "", "\x7f"})
        store.add(id);
    store.add(std::string(71, 'x'));
    store.add(std::string(70, 'y'));
    store.save();

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    UniqueIdStore again(path);
    EXPECT_EQ(again.ids(), (std::set<std::string>{"00000001a", "00000002b", "00000003c", std::string(70, 'y')}));
    again.retainOnly({"00000002b", "00000009z"});
    again.save();
    EXPECT_EQ(UniqueIdStore(path).ids(), std::set<std::string>{"00000002b"});

    // Lines that are no ids (a damaged file) are passed over, not taken.
    testsupport::writeFile(path, "good-1\nbad id\n\ngood-2");
    EXPECT_EQ(UniqueIdStore(path).ids(), (std::set<std::string>{"good-1", "good-2"}));
}

// Ids added out of order and twice are found once; the ones a listing keeps stay, and so
// do lookups after removals.
TEST(UniqueIdStore, FindsIdsAddedInAnyOrderAndKeepsThoseAListingNames)
{
    ScratchHome home;
    UniqueIdStore store(home.path() + "/ids");
    for (const char* id : {"m", "c", "x", "c", "a", "m"})
        store.add(id);
    EXPECT_TRUE(store.contains("c"));
    EXPECT_FALSE(store.contains("b"));
    store.add("b");
    EXPECT_TRUE(store.contains("b"));
    EXPECT_EQ(store.ids(), (std::set<std::string>{"a", "b", "c", "m", "x"}));
    store.remove("m");
    EXPECT_FALSE(store.contains("m"));
    EXPECT_TRUE(store.contains("x"));

    UniqueIdList listed;
    listed.set(3, "x");
    listed.set(1, "a");
    listed.set(2, "nowhere");
    store.retainOnly(listed);
    EXPECT_EQ(store.ids(), (std::set<std::string>{"a", "x"}));
    store.save();
    EXPECT_EQ(testsupport::readFile(home.path() + "/ids"), "a\nx\n");
}

// A UIDL listing by message number: numbers in any order, a number given again takes
// its new id, and what is no id is not kept.
TEST(UniqueIdList, KeepsOneIdANumber)
{
    UniqueIdList list;
    EXPECT_FALSE(list.highest());
    struct Step {
        int number;
        const char* id;
    } steps[] = {{5, "e5"}, {1, "a1"}, {3, "c3"}, {3, "c3-again"}, {9, "bad id"}, {0x7fffffff, "last"}, {2, ""}};
    for (const auto& step : steps)
        list.set(step.number, step.id);
    struct Lookup {
        int number;
        std::optional<std::string> id;
    } lookups[] = {{1, "a1"}, {3, "c3-again"}, {5, "e5"}, {0x7fffffff, "last"}, {2, std::nullopt},
                   {4, std::nullopt}, {9, std::nullopt}};
    for (const auto& lookup : lookups) {
        auto found = list.find(lookup.number);
        EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, lookup.id) << lookup.number;
    }
    EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(list.highest(), 0x7fffffff);
    std::vector<std::string> inOrder;
    list.forEach([&](std::string_view id) { inOrder.emplace_back(id); });
    EXPECT_EQ(inOrder, (std::vector<std::string>{"a1", "c3-again", "e5", "last"}));
    list.clear();
    EXPECT_TRUE(list.empty());
}

} // namespace
