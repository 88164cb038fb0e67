// The store of unique ids an account's stored messages had on the server.
#include "protocols/HostObject.h"
#include "protocols/UniqueIdStore.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

} // namespace
