/*
 * Tests the operations that a message repository builds on a few primitives: deleting several
 * messages, compacting, transferring, searching and counting unread ones. ListRepository supplies
 * the primitives over a plain vector, so a failure points to the shared code and not to a storage
 * format. Deletions shift the indices behind them and a source can refuse to mark messages, so the
 * tests also check what is left after a partial failure. Subjects keep their line feed, hence
 * expected values such as "a\n".
 */
#include "storage/MessageRepository.h"

#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "model/Header.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

// The primitives over a list, so the operations built on them are tested alone.
class ListRepository : public MessageRepository {
public:
    explicit ListRepository(std::vector<std::string> subjects)
    {
        for (const auto& subject : subjects)
            list.push_back(Message::messageWithString("Subject: " + subject + "\n\nbody of " + subject + "\n"));
    }
    unsigned numberOfMessages() override { return static_cast<unsigned>(list.size()); }
    MessagePtr messageAtIndex(unsigned index) override { return list.at(index); }
    bool deleteMessageAtIndex(unsigned index) override
    {
        // An index past the end gives false instead of raising, which lets the deletion of several
        // messages report the index that failed.
        if (index >= list.size())
            return false;
        // Later messages move down by one, the shift that callers deleting several messages must
        // allow for.
        list.erase(list.begin() + index);
        return true;
    }
    bool markMessageDeleted(bool deleted, unsigned index) override
    {
        // The refusal comes before any change, so a refused message keeps its flag as it was.
        if (refuseMarks)
            return false;
        list.at(index)->header()->setDeleted(deleted);
        return true;
    }
    bool update() override { return false; }
    std::string title() override { return "list"; }
    void appendMessage(const MessagePtr& message) override { list.push_back(message); }
    bool shouldDeleteAfterRetrieve() override { return false; }

    std::vector<std::string> subjects()
    {
        std::vector<std::string> result;
        for (const auto& message : list)
            result.push_back(message->header()->subject().value_or(""));
        return result;
    }

    std::vector<MessagePtr> list;
    bool refuseMarks = false;
};

std::vector<std::string> subjectsOf(const std::vector<MessagePtr>& messages)
{
    std::vector<std::string> result;
    for (const auto& message : messages)
        result.push_back(message->header()->subject().value_or(""));
    return result;
}

} // namespace

TEST(MessageRepositoryTest, DeletingSeveralAccountsForEarlierRemovals)
{
    ListRepository repository({"a", "b", "c", "d", "e"});
    // Both indices refer to the list as it stood before the call. Once b is gone d sits at 2, so
    // deleting at an uncorrected 3 would remove e.
    EXPECT_TRUE(repository.deleteMessagesAtIndices({1, 3}));
    EXPECT_EQ(repository.subjects(), (std::vector<std::string>{"a\n", "c\n", "e\n"}));
    unsigned failure = 0;
    // Index 0 removes a, then 7 lies outside the list. The failure is reported as the caller's own
    // 7, not as a number adjusted for the earlier removal.
    EXPECT_FALSE(repository.deleteMessagesAtIndices({0, 7}, &failure));
    EXPECT_EQ(failure, 7u);
    EXPECT_EQ(repository.subjects(), (std::vector<std::string>{"c\n", "e\n"})); // the first stays removed
}

TEST(MessageRepositoryTest, CompactRemovesOnlyMessagesMarkedDeleted)
{
    ListRepository repository({"a", "b", "c"});
    EXPECT_TRUE(repository.compact());
    EXPECT_EQ(repository.numberOfMessages(), 3u);
    // The marked messages lie on both sides of b, so compacting has to allow for the shift after a
    // goes: c is then at 1, not at 2.
    repository.markMessagesDeleted(true, {0, 2});
    EXPECT_TRUE(repository.compact());
    EXPECT_EQ(repository.subjects(), std::vector<std::string>{"b\n"});
}

TEST(MessageRepositoryTest, RetrievedIndicesCoverEveryMessage)
{
    ListRepository repository({"a", "b", "c"});
    std::optional<PDIndexList> indices;
    EXPECT_EQ(repository.messagesWithRetrievedIndices(&indices).size(), 3u);
    EXPECT_EQ(indices, (PDIndexList{0, 1, 2}));
}

TEST(MessageRepositoryTest, TransferCopiesAndMarksTheSource)
{
    // The same transfer runs twice, and only the source's answer to marking differs.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "source refuses" : "source accepts");
        auto source = std::make_shared<ListRepository>(std::vector<std::string>{"a", "b", "c"});
        auto destination = std::make_shared<ListRepository>(std::vector<std::string>{});
        source->refuseMarks = refuse;
        std::vector<std::string> posted;
        auto& center = PDNotificationCenter::defaultCenter();
        auto observe = [&](const char* name) {
            // The name is captured by value because the parameter is gone by the time a
            // notification arrives; the rest lives in the enclosing scope and can be captured by
            // reference.
            return center.addObserver(name, source->notificationObject(), [&, name](const PDNotification& n) {
                posted.push_back(name);
                EXPECT_EQ(std::any_cast<PDIndexList>(n.userInfo().at(PDTransferIndices)), (PDIndexList{0, 2}));
                // any_cast needs the exact stored type, so the entry must hold a pointer to the
                // base class; one to ListRepository would raise.
                EXPECT_EQ(std::any_cast<std::shared_ptr<MessageRepository>>(n.userInfo().at(PDSourceRepository)), source);
            });
        };
        auto t1 = observe(PDMessagesWillTransfer);
        auto t2 = observe(PDMessagesDidTransfer);
        // When the source refuses its marks the call returns false, yet both messages already
        // stand in the destination. A caller that simply tries again would therefore add them
        // twice.
        EXPECT_EQ(destination->transferMessagesAtIndices({0, 2}, source), !refuse);
        EXPECT_EQ(destination->subjects(), (std::vector<std::string>{"a\n", "c\n"}));
        // A transfer only marks the originals as deleted and does not remove them, so the source
        // still counts three.
        EXPECT_EQ(source->numberOfMessages(), 3u);
        EXPECT_EQ(source->list[0]->header()->isDeleted(), !refuse);
        // The second notification is posted only on success, so an observer of the first cannot
        // count on the second to follow.
        if (refuse)
            EXPECT_EQ(posted, std::vector<std::string>{PDMessagesWillTransfer});
        else
            EXPECT_EQ(posted, (std::vector<std::string>{PDMessagesWillTransfer, PDMessagesDidTransfer}));
    }
}

TEST(MessageRepositoryTest, FindingMatchesEncodedWordsAsTheyRead)
{
    auto repository = std::make_shared<ListRepository>(
        std::vector<std::string>{"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus Bern", "plain"});
    EXPECT_EQ(repository->findMessagesContainingStringInHeader("Grüße", MessageSearchCaseSensitive).size(), 1u);
    EXPECT_EQ(repository->findMessagesContainingStringInHeader("Grüße", MessageSearchCaseSensitive, true).size(), 1u);
    // The raw text of an encoded word can be found as well as its readable form.
    EXPECT_EQ(repository->findMessagesContainingStringInHeader("=?UTF-8?Q?", MessageSearchCaseSensitive).size(), 1u);
}

TEST(MessageRepositoryTest, FindingListsEachMessageOnceAndNamesItsRepository)
{
    auto repository = std::make_shared<ListRepository>(std::vector<std::string>{"apple", "pear", "Apple pie"});
    EXPECT_EQ(subjectsOf(repository->findMessagesContainingStringInHeader("apple", MessageSearchCaseSensitive)),
              std::vector<std::string>{"apple\n"});
    EXPECT_EQ(subjectsOf(repository->findMessagesContainingStringInHeader("apple", MessageSearchCaseInsensitive)),
              (std::vector<std::string>{"apple\n", "Apple pie\n"}));
    EXPECT_EQ(subjectsOf(repository->findMessagesContainingStringInBody("pear", 0)),
              std::vector<std::string>{"pear\n"});
    // "apple" is in the header and the body of the first: listed once, header matches first.
    auto found = repository->findMessagesContainingString("pie", MessageSearchCaseInsensitive);
    EXPECT_EQ(subjectsOf(found), std::vector<std::string>{"Apple pie\n"});
    // With options 0 the search still tells "apple" from "Apple pie", and the first message is
    // listed once although both its header and its body match.
    found = repository->findMessagesContainingString("apple", 0);
    EXPECT_EQ(subjectsOf(found), std::vector<std::string>{"apple\n"});
    auto& info = found[0]->userInfo();
    EXPECT_EQ(std::any_cast<unsigned>(info.at(PDMessageKeyForMessageRepositoryIndex)), 0u);
    // The message refers to its repository weakly, so a search result does not keep the repository
    // alive and the pointer must be locked before use.
    auto owner = std::any_cast<std::weak_ptr<MessageRepository>>(info.at(PDMessageKeyForMessageRepository));
    EXPECT_EQ(owner.lock(), repository);
}

TEST(MessageRepositoryTest, UnreadCountFollowsDisplayDeletedMessages)
{
    testsupport::ScratchHome home;
    PDUserDefaults::resetStandardUserDefaults();
    ListRepository repository({"a", "b", "c"});
    repository.list[0]->header()->setRead(true);
    repository.list[1]->header()->setDeleted(true);
    auto& defaults = PDUserDefaults::standardUserDefaults();
    defaults.setBool(false, "DisplayDeletedMessages");
    // a is read and b is deleted, so only c counts. Once deleted messages are displayed, b counts
    // too, because it was never read.
    EXPECT_EQ(repository.unreadCount(), 1u);
    defaults.setBool(true, "DisplayDeletedMessages");
    EXPECT_EQ(repository.unreadCount(), 2u);
    // The defaults are shared by the whole process, so the changed setting is dropped, and the
    // queue is flushed to keep pending notifications out of later tests.
    PDUserDefaults::resetStandardUserDefaults();
    PDNotificationQueue::defaultQueue().flush();
}
