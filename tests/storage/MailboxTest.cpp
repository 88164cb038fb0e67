/*
 * Tests creating, finding and deleting mailboxes by name and by path. The fixture points the
 * process-wide mailbox path at a scratch home, counts creation announcements, and clears the path
 * afterwards so that it does not leak into other tests. Repeated requests must yield one shared
 * object, until deletion removes both the directory and the cached entry.
 */
#include "foundation/PDNotification.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

class MailboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        created = PDNotificationCenter::defaultCenter().addObserver(
            PDMailboxCreated, nullptr, [this](const PDNotification&) { ++createdCount; });
    }
    void TearDown() override { Mailbox::setMailboxPath(""); }

    testsupport::ScratchHome home;
    PDObserverToken created;
    int createdCount = 0;
};

TEST_F(MailboxTest, CreatesAPrivateMailboxOnceAndFindsItAfterwards)
{
    auto work = Mailbox::createMailboxNamed("Work");
    ASSERT_TRUE(work);
    EXPECT_EQ(work->path(), home.path() + "/Mailboxes/Work.mbox/mbox");
    EXPECT_EQ(createdCount, 1);
    struct stat info {};
    ASSERT_EQ(::stat(work->path().c_str(), &info), 0);
    // Only the owner may read or write the file, as it will hold private mail.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Asking again gives the same mailbox and announces nothing.
    auto again = Mailbox::createMailboxNamed("Work");
    EXPECT_EQ(again, work);
    EXPECT_EQ(createdCount, 1);
    // Another spelling of the same path must lead to the same object; two objects for one file
    // could disagree about its contents.
    EXPECT_EQ(BerkleyMailbox::initWithPath(home.path() + "/Mailboxes/./Work.mbox//mbox"), work);
    EXPECT_FALSE(work->isIncomingDestination());

    // Names that would leave the directory are refused.
    for (const char* name : {"", "..", ".", "a/b"})
        EXPECT_FALSE(Mailbox::createMailboxNamed(name)) << name;
}

TEST_F(MailboxTest, TheRoleMailboxesAndDeletion)
{
    auto active = BerkleyMailbox::activeMailbox();
    ASSERT_TRUE(active);
    EXPECT_TRUE(active->isIncomingDestination());
    EXPECT_TRUE(active->repository()->isBerkleyMailbox());
    EXPECT_EQ(active->repository(), BerkleyMailbox::activeMailbox()->repository());
    EXPECT_TRUE(BerkleyMailbox::draftsMailbox());
    auto outgoing = BerkleyMailbox::outgoingMailbox();
    ASSERT_TRUE(outgoing);

    std::string directory = home.path() + "/Mailboxes/Outgoing.mbox";
    EXPECT_TRUE(outgoing->deleteMailbox());
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_FALSE(BerkleyMailbox::cachedMailboxWithPath(directory + "/mbox"));
}

TEST_F(MailboxTest, AMailboxesPathThatCannotBeMadeGivesNoMailbox)
{
    // A plain file stands where a directory would be needed, so creation fails whatever rights the
    // user has.
    testsupport::writeFile(home.path() + "/file", "");
    EXPECT_FALSE(Mailbox::createMailboxNamed("Active", home.path() + "/file"));
}

} // namespace
