/*
 * Keeps a list of messages that live in other repositories and sends each deletion or mark on to
 * the one a message came from. The source and the index there travel in the message's user info,
 * which the CompositeMessageExtensions functions read and write. Before a change reaches the
 * source, currentIndexInMessageRepository checks the stored index against the header object
 * itself. messages_ and headers_ run in parallel under lock_: the same position in both stands for
 * the same message.
 */
#include "storage/CompositeMessageRepository.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDStringExtensions.h"
#include "model/Header.h"

namespace {

constexpr const char* ClassName = "CompositeMessageRepository";

// What names a message in the refusal texts: its subject line, else its header.
std::string describeMessage(const Message& message)
{
    if (!message.header())
        return "(no header)";
    if (auto subject = message.header()->subject())
        return PDString::stringWithoutNewlineTermination(*subject);
    return message.header()->description();
}

} // namespace

namespace CompositeMessageExtensions {

// Headers are compared by address, so another message with equal text never passes for this one.
// The transaction spans the count and the lookups, as the index must refer to the list that was
// counted.
std::optional<unsigned> currentIndexInMessageRepository(const Message& message, MessageRepository& source)
{
    unsigned stored = indexInMessageRepository(message);
    // With no header there is nothing to compare, so the stored index goes back unchecked, and it
    // is 0 when none was stored.
    if (!message.header())
        return stored;
    source.beginTransaction();
    std::optional<unsigned> found;
    unsigned count = source.numberOfMessages();
    if (stored < count && source.headerAtIndex(stored) == message.header()) {
        found = stored;
    } else {
        // The index the source answers is tested too: it must lie below the count and lead to the
        // very same header object, or nothing is returned.
        unsigned index = source.indexOfHeader(*message.header());
        if (index < count && source.headerAtIndex(index) == message.header())
            found = index;
    }
    source.endTransaction();
    return found;
}

MessageRepositoryPtr messageRepository(const Message& message)
{
    auto it = message.userInfo().find(PDMessageKeyForMessageRepository);
    if (it == message.userInfo().end())
        return nullptr;
    // The pointer form of any_cast gives null for another type instead of throwing, so the weak
    // and the strong form can be tried in turn. setMessageRepository stores the weak one; a strong
    // pointer put there by other code works as well.
    if (auto weak = std::any_cast<std::weak_ptr<MessageRepository>>(&it->second))
        return weak->lock();
    if (auto strong = std::any_cast<MessageRepositoryPtr>(&it->second))
        return *strong;
    return nullptr;
}

bool hasIndexInMessageRepository(const Message& message)
{
    auto it = message.userInfo().find(PDMessageKeyForMessageRepositoryIndex);
    return it != message.userInfo().end() && std::any_cast<unsigned>(&it->second);
}

// Answers 0 for a missing entry as well as for a true index 0; hasIndexInMessageRepository tells
// the two apart. The entry must hold exactly an unsigned, as any_cast does not convert an int.
unsigned indexInMessageRepository(const Message& message)
{
    auto it = message.userInfo().find(PDMessageKeyForMessageRepositoryIndex);
    if (it == message.userInfo().end())
        return 0;
    auto index = std::any_cast<unsigned>(&it->second);
    return index ? *index : 0;
}

void setMessageRepository(Message& message, const MessageRepositoryPtr& repository)
{
    // A weak pointer, so that a message kept in a result list does not keep its source repository
    // alive.
    message.userInfo().try_emplace(PDMessageKeyForMessageRepository, std::weak_ptr<MessageRepository>(repository));
}

void setIndexInMessageRepository(Message& message, unsigned index)
{
    message.userInfo().try_emplace(PDMessageKeyForMessageRepositoryIndex, index);
}

} // namespace CompositeMessageExtensions

using namespace CompositeMessageExtensions;

// With a null repository the message must name its source already, otherwise appendMessage raises.
// The index entry set here then stays on the message although it was not added.
void CompositeMessageRepository::addMessage(const MessagePtr& message, unsigned index,
                                            const MessageRepositoryPtr& repository)
{
    PD_REQUIRE(message);
    setIndexInMessageRepository(*message, index);
    if (repository)
        setMessageRepository(*message, repository);
    appendMessage(message);
}

void CompositeMessageRepository::appendMessage(const MessagePtr& message)
{
    PD_REQUIRE(message);
    std::lock_guard guard(lock_);
    if (!hasIndexInMessageRepository(*message))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Message %@ did not include an index", describeMessage(*message)));
    // Only the presence of the entry is tested. A source that has gone away since is let in here
    // and is noticed when the message is deleted or marked.
    if (!message->userInfo().count(PDMessageKeyForMessageRepository))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Message %@ did not include a source repository", describeMessage(*message)));
    // Both lists grow together, even when the message has no header; headers_ then holds a null at
    // that position.
    messages_.push_back(message);
    headers_.push_back(message->header());
}

unsigned CompositeMessageRepository::numberOfMessages()
{
    std::lock_guard guard(lock_);
    return static_cast<unsigned>(messages_.size());
}

MessagePtr CompositeMessageRepository::messageAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    PD_ASSERT(index < messages_.size());
    return messages_[index];
}

std::shared_ptr<Header> CompositeMessageRepository::headerAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    PD_ASSERT(index < headers_.size());
    return headers_[index];
}

std::vector<std::shared_ptr<Header>> CompositeMessageRepository::headers()
{
    std::lock_guard guard(lock_);
    return headers_;
}

unsigned CompositeMessageRepository::indexOfHeader(const Header& header) const
{
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < headers_.size(); ++i)
        if (headers_[i].get() == &header)
            return static_cast<unsigned>(i);
    return Header::NotFound;
}

// Looks up the message's present place in the source, deletes it there, drops it from both lists
// and then corrects the stored indices of its neighbours. The result is the source's answer, so
// false can come back although the message has left this list.
bool CompositeMessageRepository::deleteMessageAtIndex(unsigned index)
{
    bool deleted = false;
    {
        std::lock_guard guard(lock_);
        PD_ASSERT(index < messages_.size());
        MessagePtr message = messages_[index];
        auto source = messageRepository(*message);
        unsigned sourceIndex = indexInMessageRepository(*message);
        if (!source) {
            PD_LOG_ERROR(ClassName, PDFormat("The mailbox of message %@ is no longer open", describeMessage(*message)));
        } else if (auto current = currentIndexInMessageRepository(*message, *source)) {
            sourceIndex = *current;
            deleted = source->deleteMessageAtIndex(sourceIndex);
        } else {
            PD_LOG_ERROR(ClassName, PDFormat("Message %@ is no longer in %@", describeMessage(*message), source->title()));
            source.reset();
        }
        messages_.erase(messages_.begin() + index);
        headers_.erase(headers_.begin() + index);
        // The source moved its later messages down by one.
        if (source && deleted) {
            for (auto& other : messages_) {
                if (messageRepository(*other) != source)
                    continue;
                unsigned otherIndex = indexInMessageRepository(*other);
                // Assigned directly because setIndexInMessageRepository leaves an existing entry
                // alone. With stored indices 2, 5 and 7 from one source, deleting 5 turns 7 into 6
                // and leaves 2 as it is. The difference stays an unsigned, which
                // indexInMessageRepository needs to read it back.
                if (otherIndex > sourceIndex)
                    other->userInfo()[PDMessageKeyForMessageRepositoryIndex] = otherIndex - 1;
            }
        }
    }
    // Posted after the block has given up lock_, and also when the source deleted nothing, since
    // this list has become shorter either way.
    PDNotificationCenter::defaultCenter().postNotificationName(PDMessageRepositoryUpdated, notificationObject(), {},
                                                               true);
    return deleted;
}

// Unlike deletion, a failure here leaves the message in the list. The mark is set at the index
// just looked up; the stored index is not rewritten.
bool CompositeMessageRepository::markMessageDeleted(bool deleted, unsigned index)
{
    std::lock_guard guard(lock_);
    PD_ASSERT(index < messages_.size());
    const MessagePtr& message = messages_[index];
    auto source = messageRepository(*message);
    if (!source) {
        PD_LOG_ERROR(ClassName, PDFormat("The mailbox of message %@ is no longer open", describeMessage(*message)));
        return false;
    }
    auto current = currentIndexInMessageRepository(*message, *source);
    if (!current) {
        PD_LOG_ERROR(ClassName, PDFormat("Message %@ is no longer in %@", describeMessage(*message), source->title()));
        return false;
    }
    bool marked = source->markMessageDeleted(deleted, *current);
    // Names the source's notification object, not this repository's, because the flag changed
    // there and the source's observers have to show it.
    PDNotificationQueue::defaultQueue().enqueueNotification(
        PDNotification(PDMessageRepositoryUpdated, source->notificationObject()), PDNotificationQueue::PostASAP);
    return marked;
}

bool CompositeMessageRepository::compact(unsigned*)
{
    PDException::raise(NSInternalInconsistencyException,
                       "Compacting is not supported on compound message repositories");
}

std::string CompositeMessageRepository::title()
{
    std::lock_guard guard(lock_);
    return title_;
}

void CompositeMessageRepository::setTitle(const std::string& title)
{
    std::lock_guard guard(lock_);
    title_ = title;
}
