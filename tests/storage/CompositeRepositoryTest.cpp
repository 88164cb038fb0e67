/*
 * Tests a message list whose entries live in other repositories: deletion and marking must reach
 * the source a result came from, while the list keeps its own order. The fixture fills two
 * in-memory sources and an empty composite; tests file messages there, act through the composite
 * and check both sides. The link to the source travels with the message as a repository and an
 * index. Since a deletion shifts the indices behind it, several cases are about keeping that
 * stored index true, or noticing that it no longer is.
 */
#include "foundation/PDException.h"
#include "foundation/PDNotification.h"
#include "model/Header.h"
#include "storage/CompositeMessageRepository.h"
#include "support/MemoryRepository.h"

#include <gtest/gtest.h>

namespace {

using namespace CompositeMessageExtensions;
using testsupport::MemoryRepository;

// A source of messages "Subject: <name> <i>".
std::shared_ptr<MemoryRepository> source(const std::string& name, unsigned count)
{
    auto repository = std::make_shared<MemoryRepository>(name, 0);
    // source("work", 10) gives "work 0" to "work 9", so at the start a message's number equals its
    // index and its subject tells later which one was removed.
    for (unsigned i = 0; i < count; ++i)
        repository->stored.push_back(Message::messageWithString("Subject: " + name + " " + std::to_string(i) + "\n\nbody\n"));
    return repository;
}

// A subject keeps its line feed, which is why expected values read "home 1\n".
std::vector<std::string> subjects(MessageRepository& repository)
{
    std::vector<std::string> result;
    for (const auto& header : repository.headers())
        result.push_back(header->subject().value_or("?"));
    return result;
}

class CompositeRepositoryTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryRepository> work = source("work", 10);
    std::shared_ptr<MemoryRepository> home = source("home", 3);
    std::shared_ptr<CompositeMessageRepository> results = std::make_shared<CompositeMessageRepository>("Found");

    // The index must be the message's place in its source, because a later deletion is addressed
    // to the source with it.
    void add(const std::shared_ptr<MemoryRepository>& from, unsigned index)
    {
        results->addMessage(from->stored.at(index), index, from);
    }
};

TEST_F(CompositeRepositoryTest, DeletionGoesToTheSourceAndLaterIndicesFollow)
{
    add(work, 4);
    add(home, 1);
    add(work, 7);
    add(work, 2);

    // Results are numbered in the order they were added, so 0 is work 4 and the other three move
    // down by one.
    EXPECT_TRUE(results->deleteMessageAtIndex(0));
    EXPECT_EQ(subjects(*results), (std::vector<std::string>{"home 1\n", "work 7\n", "work 2\n"}));
    // The former 7 is now 6 in its source; 2 stood before the deleted one and keeps its place;
    // the other source is untouched.
    EXPECT_EQ(indexInMessageRepository(*results->messageAtIndex(1)), 6u);
    EXPECT_EQ(indexInMessageRepository(*results->messageAtIndex(2)), 2u);
    EXPECT_EQ(indexInMessageRepository(*results->messageAtIndex(0)), 1u);

    // Result 1 is work 7, now at 6 in its source. With the old index 7 the source would lose work
    // 8 instead.
    EXPECT_TRUE(results->deleteMessageAtIndex(1));
    EXPECT_EQ(subjects(*work).size(), 8u);
    for (const auto& gone : {"work 4\n", "work 7\n"})
        for (const auto& left : subjects(*work))
            EXPECT_NE(left, gone);
    EXPECT_EQ(subjects(*home).size(), 3u);
}

TEST_F(CompositeRepositoryTest, ARefusedDeletionStillDropsTheResult)
{
    add(work, 4);
    add(work, 7);
    work->failDeletion = true;
    EXPECT_FALSE(results->deleteMessageAtIndex(0));
    EXPECT_EQ(results->numberOfMessages(), 1u);
    // Nothing moved in the source, so nothing is renumbered.
    EXPECT_EQ(indexInMessageRepository(*results->messageAtIndex(0)), 7u);
}

TEST_F(CompositeRepositoryTest, MarkingIsForwardedAndAnnouncedForTheSource)
{
    add(home, 2);
    int sourceUpdates = 0;
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        PDMessageRepositoryUpdated, home->notificationObject(), [&](const PDNotification&) { ++sourceUpdates; });
    EXPECT_TRUE(results->markMessageDeleted(true, 0));
    // The update may still wait in the default queue, so it is flushed before counting.
    PDNotificationQueue::defaultQueue().flush();
    EXPECT_EQ(sourceUpdates, 1);
}

TEST_F(CompositeRepositoryTest, CompactingIsRefusedAndChangesNothing)
{
    add(work, 1);
    // One result is marked so that compacting would have something to remove; without it the
    // unchanged counts would prove nothing.
    results->headerAtIndex(0)->setDeleted(true);
    try {
        results->compact();
        FAIL() << "compact did not raise";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Compacting is not supported on compound message repositories");
    }
    EXPECT_EQ(results->numberOfMessages(), 1u);
    EXPECT_EQ(work->stored.size(), 10u);
}

TEST_F(CompositeRepositoryTest, TheFirstSourceOfAMessageStays)
{
    add(work, 3);
    // The same message is added again, now claiming index 0 in home. It gets a second place in the
    // list but goes on naming work and 3.
    results->addMessage(work->stored[3], 0, home);
    EXPECT_EQ(messageRepository(*results->messageAtIndex(1)), work);
    EXPECT_EQ(indexInMessageRepository(*results->messageAtIndex(1)), 3u);
}

TEST_F(CompositeRepositoryTest, HeadersAreFoundByIdentityNotByTheirOwnIndex)
{
    add(work, 5);
    add(home, 0);
    work->stored[5]->header()->setIndex(5);
    EXPECT_EQ(results->indexOfHeader(*work->stored[5]->header()), 0u);
    EXPECT_EQ(results->indexOfHeader(*home->stored[0]->header()), 1u);
    EXPECT_EQ(results->indexOfHeader(*home->stored[2]->header()), Header::NotFound);
}

TEST_F(CompositeRepositoryTest, MessagesWithoutTheirSourceAreRefused)
{
    auto bare = Message::messageWithString("Subject: lost\n\n");
    EXPECT_THROW(results->appendMessage(bare), PDException);
    // An index alone is not enough: the message still names no repository, so the second attempt
    // is refused as well.
    setIndexInMessageRepository(*bare, 0);
    try {
        results->appendMessage(bare);
        FAIL() << "appendMessage did not raise";
    } catch (const PDException& e) {
        EXPECT_EQ(e.reason(), "Message lost did not include a source repository");
    }
    EXPECT_EQ(results->numberOfMessages(), 0u);
}

TEST_F(CompositeRepositoryTest, SearchResultsCarryTheirSourceAlready)
{
    auto found = work->findMessagesContainingStringInHeader("work 6", MessageSearchCaseSensitive);
    ASSERT_EQ(found.size(), 1u);
    results->appendMessages(found);
    EXPECT_TRUE(results->deleteMessageAtIndex(0));
    EXPECT_EQ(work->stored.size(), 9u);
    // With work 6 gone from slot 6, work 7 has moved into it.
    EXPECT_EQ(work->stored[6]->header()->subject(), "work 7\n");
}

TEST_F(CompositeRepositoryTest, ChangesInTheSourceSinceTheSearchNeverHitAnotherMessage)
{
    add(work, 4);
    // After the drop below, work 4 sits at 3 and work 8 at 7, while the results still say 4 and 8.
    // Deleting at 4 would hit work 5.
    add(work, 8);
    // The source drops its first message behind the composite's back.
    work->stored.erase(work->stored.begin());

    // The source cannot say where the header went: refused, nothing deleted.
    EXPECT_FALSE(results->deleteMessageAtIndex(0));
    EXPECT_EQ(work->stored.size(), 9u);

    // The refused result is gone from the list; once the source can say where a header
    // is, that very message goes.
    work->stored[7]->header()->setIndex(7);
    EXPECT_TRUE(results->deleteMessageAtIndex(0));
    EXPECT_EQ(work->stored.size(), 8u);
    for (const auto& left : subjects(*work))
        EXPECT_NE(left, "work 8\n");
    EXPECT_EQ(subjects(*work)[3], "work 4\n");
}

TEST_F(CompositeRepositoryTest, ASourceThatWentAwayFailsWithoutHarm)
{
    {
        // The local pointer is the only owner the test keeps, so the source can vanish at the end
        // of this block while the composite still lists its message.
        auto brief = source("brief", 2);
        results->addMessage(brief->stored[1], 1, brief);
    }
    EXPECT_FALSE(results->markMessageDeleted(true, 0));
    EXPECT_FALSE(results->deleteMessageAtIndex(0));
    EXPECT_EQ(results->numberOfMessages(), 0u);
}

} // namespace
