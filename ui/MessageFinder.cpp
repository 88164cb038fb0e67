/*
 * Searches mailboxes one after another for a text and gathers the matching messages into one
 * composite repository. Header scopes are handed to each repository's own search, while body
 * searches walk the messages here and test both the stored and the decoded text. A finished search
 * replaces the viewer, the results and the searched repositories kept from the one before; a
 * search for an empty text leaves them alone. Showing the results goes through a process-wide
 * opener when one is set, otherwise through a viewer that the finder keeps.
 */
#include "ui/MessageFinder.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/MIMECharset.h"
#include "storage/Mailbox.h"
#include "storage/MessageListing.h"
#include "ui/RepositoryViewer.h"

#include <algorithm>
#include <cctype>
#include <mutex>

namespace {

bool containsText(std::string_view haystack, const std::string& needle, bool caseSensitive)
{
    if (caseSensitive)
        return haystack.find(needle) != std::string_view::npos;
    // Bytes are folded one at a time. The cast matters because tolower is undefined for negative
    // values, which a plain char above 127 may have.
    auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != haystack.end();
}

// The body as the person reads it: transfer encodings undone, charsets read, parts
// decoded; the stored form matches too.
bool bodyContains(const MessagePtr& message, const std::string& text, bool caseSensitive)
{
    auto raw = message->body()->stringValue();
    if (raw && containsText(*raw, text, caseSensitive))
        return true;
    // A body that cannot be decoded counts as no match. Letting the exception out would reach the
    // handler in find() and cost the mailbox all its matches.
    try {
        return containsText(MIME::decodedMessage(message).text.string(), text, caseSensitive);
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<MessagePtr> findInBodies(const MessageRepositoryPtr& repository, const std::string& text,
                                     bool caseSensitive)
{
    std::vector<MessagePtr> found;
    unsigned count = repository->numberOfMessages();
    for (unsigned i = 0; i < count; ++i) {
        MessagePtr message = repository->messageAtIndex(i);
        if (!message || !message->body() || !bodyContains(message, text, caseSensitive))
            continue;
        // What the repository's own finding notes, so the results act on this mailbox.
        auto& info = message->userInfo();
        // An origin already noted on the message is kept. The weak pointer means a message does
        // not hold its repository open; sources_ does that for the results.
        if (!info.count(PDMessageKeyForMessageRepository)) {
            info[PDMessageKeyForMessageRepositoryIndex] = i;
            info[PDMessageKeyForMessageRepository] = std::weak_ptr<MessageRepository>(repository);
        }
        found.push_back(std::move(message));
    }
    return found;
}

// Guards the opener below, which all finders share.
std::mutex openerLock;
MessageFinder::ResultsOpener resultsOpener;

} // namespace

void MessageFinder::setResultsOpener(ResultsOpener opener)
{
    std::lock_guard guard(openerLock);
    resultsOpener = std::move(opener);
}

MessageFinder::MessageFinder()
    : caseSensitive_(PDUserDefaults::standardUserDefaults().boolForKey(PDDefaults::CaseSensitiveFind))
{
}

std::shared_ptr<CompositeMessageRepository> MessageFinder::find(const std::vector<std::shared_ptr<Mailbox>>& mailboxes,
                                                                const std::string& text, Scope scope)
{
    error_.clear();
    if (text.empty()) {
        error_ = "Nothing to find";
        return nullptr;
    }
    unsigned options = caseSensitive_ ? MessageSearchCaseSensitive : MessageSearchCaseInsensitive;
    // The new results replace the old ones only once they are complete.
    auto results = std::make_shared<CompositeMessageRepository>(PDFormat("Found \"%@\"", text));
    std::vector<MessageRepositoryPtr> sources;
    for (const auto& mailbox : mailboxes) {
        if (!mailbox)
            continue;
        try {
            MessageRepositoryPtr repository = mailbox->repository();
            std::vector<MessagePtr> found;
            switch (scope) {
            case Scope::Headers:
                found = repository->findMessagesContainingStringInHeader(text, options, false);
                break;
            case Scope::WholeHeaders:
                found = repository->findMessagesContainingStringInHeader(text, options, true);
                break;
            case Scope::Bodies:
                found = findInBodies(repository, text, caseSensitive_);
                break;
            }
            // A mailbox without matches is not added to the sources, so the finder does not hold
            // its repository after the search.
            if (found.empty())
                continue;
            sources.push_back(repository);
            results->appendMessages(found);
        } catch (...) {
            auto reason = PDThreadSupport::describeException(std::current_exception()).reason;
            std::string name = "mailbox";
            if (auto local = std::dynamic_pointer_cast<BerkleyMailbox>(mailbox))
                name = local->path();
            // Failures gather one to a line, such as "/mail/a: reason" followed by "/mail/b:
            // reason", and the loop goes on with the next mailbox.
            error_ += (error_.empty() ? "" : "\n") + PDFormat("%@: %@", name, reason);
        }
    }
    // The old viewer goes first, then the old results, then the repositories they came from, the
    // same order as in destruction. A search that matched nothing still returns a repository, an
    // empty one.
    viewer_.reset();
    results_ = results;
    sources_ = std::move(sources);
    return results;
}

std::vector<MessageFinder::ResultTitle> MessageFinder::resultTitles() const
{
    std::vector<ResultTitle> titles;
    if (!results_)
        return titles;
    for (const auto& header : results_->headers()) {
        if (!header)
            continue;
        // The whole sender, address and all, where the list of messages shows the name.
        auto entry = MessageListing::entryForHeader(*header, 0);
        auto from = header->from();
        titles.push_back({std::move(entry.subject),
                          from ? decodeHeaderWords(PDString::stringWithoutNewlineTermination(*from)) : ""});
    }
    return titles;
}

bool MessageFinder::showResults()
{
    if (!results_)
        return false;
    ResultsOpener opener;
    {
        // The opener is copied under the lock and called after it is released, so an opener that
        // calls setResultsOpener() does not deadlock.
        std::lock_guard guard(openerLock);
        opener = resultsOpener;
    }
    if (opener)
        return opener(results_);
    // A search's viewer is gone with its results: its frame is not kept.
    viewer_ = RepositoryViewer::viewerWithRepository(results_, false);
    viewer_->display();
    return true;
}
