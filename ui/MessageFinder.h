// The message finder: looks for a text in the messages of some mailboxes and gathers what
// it finds in one CompositeMessageRepository, shown in an ordinary viewer. The finder
// keeps the searched repositories open for as long as it keeps the results.
#pragma once

#include "storage/CompositeMessageRepository.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class Mailbox;
class RepositoryViewer;

class MessageFinder {
public:
    enum class Scope {
        Headers,      // the subject, or failing that the sender
        WholeHeaders, // any raw header line
        Bodies,       // the body text
    };

    // Another way to show the results (tests); answers whether it showed them. Without
    // one the results get a RepositoryViewer of their own.
    using ResultsOpener = std::function<bool(const std::shared_ptr<CompositeMessageRepository>&)>;
    static void setResultsOpener(ResultsOpener opener);

    MessageFinder();

    // Case follows CaseSensitiveFind until set.
    bool caseSensitive() const { return caseSensitive_; }
    void setCaseSensitive(bool caseSensitive) { caseSensitive_ = caseSensitive; }

    // Searches the mailboxes in order; each mailbox's matches keep their order. An empty
    // text finds nothing (error() says why). A mailbox that cannot be read is skipped and
    // named in error(); the others are still searched.
    std::shared_ptr<CompositeMessageRepository> find(const std::vector<std::shared_ptr<Mailbox>>& mailboxes,
                                                     const std::string& text, Scope scope);
    const std::shared_ptr<CompositeMessageRepository>& results() const { return results_; }
    // The results' subjects and senders as the list of results shows them: one line each,
    // encoded words decoded.
    struct ResultTitle {
        std::string subject;
        std::string from;
    };
    std::vector<ResultTitle> resultTitles() const;
    // Shows the results; false without results.
    bool showResults();

    const std::string& error() const { return error_; }

private:
    bool caseSensitive_;
    std::string error_;
    std::vector<MessageRepositoryPtr> sources_;
    std::shared_ptr<CompositeMessageRepository> results_;
    // Declared last so it goes first: the viewer, then the results, then their sources.
    std::shared_ptr<RepositoryViewer> viewer_;
};
