/*
 * Builds the bulk operations of a repository, such as listing, deleting, transferring and
 * searching, out of operations on single messages by index. Most methods hold lock_ for their
 * whole run, so the count and the positions they work with stay consistent, and they call one
 * another while holding it, which requires a lock the same thread can take again. Searches collect
 * matching messages and tag each with its index and repository. Bulk changes stop at the first
 * failure and do not undo what was already done.
 */
#include "storage/MessageRepository.h"

#include "foundation/PDNotification.h"
#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/MIMECharset.h"

#include <algorithm>
#include <cctype>

namespace {

// Finds needle as a plain substring, either byte for byte or with each byte folded by tolower.
// Folding single bytes does not match upper and lower case of multibyte characters.
bool containsText(std::string_view haystack, const std::string& needle, unsigned options)
{
    if (!(options & MessageSearchCaseInsensitive))
        return haystack.find(needle) != std::string_view::npos;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which bytes above 127 could give as plain char.
    auto folded = [](unsigned char c) { return std::tolower(c); };
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                          [&](char a, char b) {
                              return folded(static_cast<unsigned char>(a)) ==
                                     folded(static_cast<unsigned char>(b));
                          });
    // An empty needle in an empty haystack makes the search return end(), so the second test is
    // needed to count it as a match, as find() does in the case-sensitive branch.
    return it != haystack.end() || needle.empty();
}

// An absent value matches nothing, not even an empty needle.
bool containsText(const std::optional<std::string>& haystack, const std::string& needle,
                  unsigned options)
{
    // The explicit string_view selects the overload above; a plain std::string would convert
    // equally well to either and make the call ambiguous.
    return haystack && containsText(std::string_view(*haystack), needle, options);
}

// Header text as a person reads it: encoded words ("=?utf-8?q?...?=") decoded; the stored
// form matches too.
bool headerTextContains(std::string_view text, const std::string& needle, unsigned options)
{
    return containsText(text, needle, options) || containsText(std::string_view(decodeHeaderWords(text)), needle, options);
}

bool headerTextContains(const std::optional<std::string>& text, const std::string& needle, unsigned options)
{
    return text && headerTextContains(std::string_view(*text), needle, options);
}

} // namespace

// Gives null when there is no message at the index, so callers walking headers() check each entry.
std::shared_ptr<Header> MessageRepository::headerAtIndex(unsigned index)
{
    std::lock_guard guard(lock_);
    MessagePtr message = messageAtIndex(index);
    return message ? message->header() : nullptr;
}

// Entry i belongs to message i. Null headers are kept as null entries instead of being dropped,
// because the searches and compact() use the position as the message index.
std::vector<std::shared_ptr<Header>> MessageRepository::headers()
{
    std::lock_guard guard(lock_);
    unsigned count = numberOfMessages();
    std::vector<std::shared_ptr<Header>> result;
    result.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        result.push_back(headerAtIndex(i));
    return result;
}

std::vector<MessagePtr> MessageRepository::messages()
{
    std::lock_guard guard(lock_);
    unsigned count = numberOfMessages();
    std::vector<MessagePtr> result;
    result.reserve(count);
    for (unsigned i = 0; i < count; ++i)
        result.push_back(messageAtIndex(i));
    return result;
}

// Delivers everything as a single batch, and makes no call at all when there are no messages. The
// lock taken while gathering is released before consume runs, and indices is written only after
// consume returns.
void MessageRepository::retrieveMessagesInBatches(const MessageBatchConsumer& consume,
                                                  std::optional<PDIndexList>* indices)
{
    std::optional<PDIndexList> retrieved;
    auto messages = messagesWithRetrievedIndices(&retrieved);
    if (!messages.empty())
        consume(std::move(messages));
    if (indices)
        *indices = std::move(retrieved);
}

// The lock spans both steps, so the index list 0 to n-1 matches the messages returned. A null
// indices means the caller does not want the list.
std::vector<MessagePtr> MessageRepository::messagesWithRetrievedIndices(std::optional<PDIndexList>* indices)
{
    std::lock_guard guard(lock_);
    std::vector<MessagePtr> result = messages();
    if (indices) {
        PDIndexList all(result.size());
        for (unsigned i = 0; i < all.size(); ++i)
            all[i] = i;
        *indices = std::move(all);
    }
    return result;
}

// Holding the lock over the loop keeps the batch together: other threads that take the lock cannot
// put messages between these.
void MessageRepository::appendMessages(const std::vector<MessagePtr>& messages)
{
    std::lock_guard guard(lock_);
    for (const auto& message : messages)
        appendMessage(message);
}

// The indices must be ascending and free of duplicates, and refer to positions before the call. On
// failure, failureIndex receives the index as the caller gave it, and the messages removed before
// it stay removed.
bool MessageRepository::deleteMessagesAtIndices(const PDIndexList& indices, unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    unsigned removed = 0;
    for (unsigned index : indices) {
        // Each removal moves later messages down by one, so the number removed so far is
        // subtracted: for 2 and 5, the second call deletes position 4.
        if (!deleteMessageAtIndex(index - removed)) {
            if (failureIndex)
                *failureIndex = index;
            return false;
        }
        ++removed;
    }
    return true;
}

bool MessageRepository::deleteAllMessages(unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    PDIndexList all(numberOfMessages());
    for (unsigned i = 0; i < all.size(); ++i)
        all[i] = i;
    // With the full ascending list, the shift correction makes every call delete position 0.
    return deleteMessagesAtIndices(all, failureIndex);
}

// Marking removes nothing, so positions do not shift and the indices may come in any order. Marks
// set before a failure remain.
bool MessageRepository::markMessagesDeleted(bool deleted, const PDIndexList& indices, unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    for (unsigned index : indices) {
        if (!markMessageDeleted(deleted, index)) {
            if (failureIndex)
                *failureIndex = index;
            return false;
        }
    }
    return true;
}

// Removes for good the messages marked as deleted. Walking upwards yields the ascending list that
// deleteMessagesAtIndices() needs. With nothing marked it succeeds without touching failureIndex.
bool MessageRepository::compact(unsigned* failureIndex)
{
    std::lock_guard guard(lock_);
    PDIndexList deleted;
    auto all = headers();
    for (unsigned i = 0; i < all.size(); ++i)
        if (all[i] && all[i]->isDeleted())
            deleted.push_back(i);
    if (deleted.empty())
        return true;
    return deleteMessagesAtIndices(deleted, failureIndex);
}

// Appends the source's messages here, then marks them deleted in the source; they leave it only
// when it is compacted. The will-transfer notification precedes any change, and the did-transfer
// one is posted only if all marks succeed.
bool MessageRepository::transferMessagesAtIndices(const PDIndexList& indices,
                                                  const std::shared_ptr<MessageRepository>& source)
{
    if (!source)
        return false;
    std::lock_guard guard(lock_);
    std::vector<MessagePtr> moved;
    moved.reserve(indices.size());
    // Collected before the first notification, because both notifications carry these messages.
    for (unsigned index : indices)
        moved.push_back(source->messageAtIndex(index));
    PDUserInfo info{{PDDestinationRepository, self()},
                    {PDSourceRepository, source},
                    {PDTransferIndices, indices},
                    {PDTransferMessages, moved}};
    auto& center = PDNotificationCenter::defaultCenter();
    center.postNotificationName(PDMessagesWillTransfer, source->notificationObject(), info, true);
    appendMessages(moved);
    // Marking comes after appending, so a failure here leaves messages in both repositories
    // instead of in neither.
    if (!source->markMessagesDeleted(true, indices))
        return false;
    center.postNotificationName(PDMessagesDidTransfer, source->notificationObject(), info, true);
    return true;
}

// Relies on the index stored in the header; neither the repository is searched nor the header's
// membership checked.
unsigned MessageRepository::indexOfHeader(const Header& header) const
{
    return header.index();
}

// Unread messages marked as deleted count only while the DisplayDeletedMessages preference is on.
// The preference is read once, so one count uses one setting throughout.
unsigned MessageRepository::unreadCount()
{
    std::lock_guard guard(lock_);
    bool countDeleted = PDUserDefaults::standardUserDefaults().boolForKey("DisplayDeletedMessages");
    unsigned count = 0;
    for (const auto& header : headers())
        if (header && !header->isRead() && (countDeleted || !header->isDeleted()))
            ++count;
    return count;
}

// Each line is tested on its own, so text that runs across two lines is not found.
bool MessageRepository::headerContainsString(const Header& header, const std::string& text,
                                             unsigned options)
{
    for (const auto& line : header.header())
        if (headerTextContains(line, text, options))
            return true;
    return false;
}

// The message must not be null. One that already carries a repository keeps its first tag, index
// included.
void MessageRepository::annotateFound(const MessagePtr& message, unsigned index)
{
    auto& info = message->userInfo();
    if (info.count(PDMessageKeyForMessageRepository))
        return;
    info[PDMessageKeyForMessageRepositoryIndex] = index;
    // A weak pointer, so a found message that outlives the search does not keep the repository
    // alive.
    info[PDMessageKeyForMessageRepository] = std::weak_ptr<MessageRepository>(self());
}

// With fullHeader every header line is searched; otherwise only the subject and sender are, and a
// match in either is enough.
std::vector<MessagePtr> MessageRepository::findMessagesContainingStringInHeader(const std::string& text,
                                                                                unsigned options,
                                                                                bool fullHeader)
{
    std::lock_guard guard(lock_);
    std::vector<MessagePtr> found;
    auto all = headers();
    for (unsigned i = 0; i < all.size(); ++i) {
        const auto& header = all[i];
        if (!header)
            continue;
        bool matches = fullHeader ? headerContainsString(*header, text, options)
                                  : headerTextContains(header->subject(), text, options) ||
                                        headerTextContains(header->from(), text, options);
        // A non-null header implies a message at this index, which foundAt() needs since it
        // dereferences it.
        if (matches)
            found.push_back(foundAt(i));
    }
    return found;
}

std::vector<MessagePtr> MessageRepository::findMessagesContainingStringInBody(const std::string& text,
                                                                              unsigned options)
{
    return findInBodies(text, options, {});
}

// Searches the bodies of messages not flagged in skip, in index order. skip may be shorter than
// the mailbox: positions past its end are searched, so an empty one searches everything.
std::vector<MessagePtr> MessageRepository::findInBodies(const std::string& text, unsigned options,
                                                        const std::vector<bool>& skip)
{
    std::lock_guard guard(lock_);
    std::vector<MessagePtr> found;
    unsigned count = numberOfMessages();
    for (unsigned i = 0; i < count; ++i) {
        if (i < skip.size() && skip[i])
            continue;
        MessagePtr message = messageAtIndex(i);
        if (!message || !message->body())
            continue;
        // The body's text lives only for this test, so a walk over a large mailbox keeps
        // one body in memory at a time.
        if (!containsText(message->body()->stringValue(), text, options))
            continue;
        annotateFound(message, i);
        found.push_back(std::move(message));
    }
    return found;
}

// Only for an index known to hold a message, as annotateFound() dereferences it.
MessagePtr MessageRepository::foundAt(unsigned index)
{
    MessagePtr message = messageAtIndex(index);
    annotateFound(message, index);
    return message;
}

// Returns header matches first, then messages that match only in the body, each group in index
// order. If message 0 matches in its body and message 2 in its header, the result is 2, 0. The
// lock is held across both passes so that the flags still line up with the positions.
std::vector<MessagePtr> MessageRepository::findMessagesContainingString(const std::string& text,
                                                                        unsigned options)
{
    std::lock_guard guard(lock_);
    std::vector<MessagePtr> found;
    std::vector<bool> inHeader(numberOfMessages(), false);
    auto all = headers();
    for (unsigned i = 0; i < all.size(); ++i) {
        if (all[i] && headerContainsString(*all[i], text, options)) {
            // Flags the message so that the body pass leaves it out; otherwise one matching in
            // both places would be listed twice, and its body read needlessly.
            inHeader[i] = true;
            found.push_back(foundAt(i));
        }
    }
    for (auto& message : findInBodies(text, options, inHeader))
        found.push_back(std::move(message));
    return found;
}
