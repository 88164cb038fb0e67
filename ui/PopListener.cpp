/*
 * Turns requests from outside the program into compose windows. A compose request is checked first
 * and answered with a reason when refused; otherwise a task holding its own copies goes to
 * schedule(), which hands it to the scheduler or runs it on the spot. Such a task opens a
 * composer, fills it and displays it last.
 */
#include "ui/PopListener.h"

#include "foundation/PDFormat.h"
#include "ui/Composer.h"

#include <sys/stat.h>

namespace {

// An empty range behind the last byte, that is a caret: for "abc" it is {3, 0}.
PDTextRange endOf(const PDRichText& text)
{
    return {text.string().size(), 0};
}

} // namespace

PopListener& PopListener::defaultListener()
{
    static PopListener listener;
    return listener;
}

// A scheduler may run the task after the caller has returned, so tasks capture their data by
// value, not by reference.
void PopListener::schedule(Task task)
{
    if (scheduler_)
        scheduler_(std::move(task));
    else
        task();
}

std::shared_ptr<Composer> PopListener::openComposer()
{
    return Composer::composerWithSource(nullptr);
}

std::string PopListener::checkDocuments(const std::vector<std::string>& paths)
{
    if (paths.size() > MaximumDocuments)
        return PDFormat("%u documents are too many to mail at once; the most is %u",
                        static_cast<unsigned>(paths.size()), static_cast<unsigned>(MaximumDocuments));
    // Stops at the first path that fails. stat follows symbolic links, so a link to a file or
    // folder passes and a dangling one is refused.
    for (const auto& path : paths) {
        if (path.empty() || path[0] != '/')
            return PDFormat("%@ is not an absolute path", path);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            return PDFormat("cannot mail %@: no such file or directory", path);
    }
    return {};
}

std::string PopListener::composeMessage(const ComposeRequest& request)
{
    if (request.body.size() > MaximumTextBytes)
        return PDFormat("the text is larger than %u bytes", static_cast<unsigned>(MaximumTextBytes));
    if (auto refused = checkDocuments(request.attachments); !refused.empty())
        return refused;
    schedule([request = request.normalized()] {
        auto composer = openComposer();
        if (!request.to.empty())
            composer->setTo(request.to);
        if (!request.cc.empty())
            composer->setCc(request.cc);
        if (!request.bcc.empty())
            composer->setBcc(request.bcc);
        if (!request.subject.empty())
            composer->setSubject(request.subject);
        if (composer->view())
            composer->view()->fieldsChanged();
        PDRichText text(request.body);
        composer->setText(text, endOf(text));
        for (const auto& path : request.attachments) {
            // The caret goes back to the end before each file, so that the documents follow the
            // body in the order given.
            composer->setSelection(endOf(composer->text()));
            composer->attachFile(path);
        }
        composer->display();
    });
    return {};
}

std::string PopListener::composeMessage(const std::string& to, const std::string& subject, const std::string& cc,
                                        const std::string& bcc, const std::string& body)
{
    // The fields of ComposeRequest come in another order than the parameters: cc and bcc stand
    // before subject.
    return composeMessage(ComposeRequest{to, cc, bcc, subject, body, {}});
}

std::string PopListener::mailDocuments(const std::vector<std::string>& paths)
{
    if (auto refused = checkDocuments(paths); !refused.empty())
        return refused;
    // An empty list counts as taken, but opens no window.
    if (paths.empty())
        return {};
    schedule([paths] {
        auto composer = openComposer();
        for (const auto& path : paths) {
            composer->setSelection(endOf(composer->text()));
            composer->attachFile(path);
        }
        composer->display();
    });
    return {};
}

std::string PopListener::mailSelection(const std::string& plain, const std::optional<PDRichText>& rich)
{
    // When rich text is offered it alone is measured and used; plain is ignored.
    std::size_t size = rich ? rich->string().size() : plain.size();
    if (size > MaximumTextBytes)
        return PDFormat("the selection is larger than %u bytes", static_cast<unsigned>(MaximumTextBytes));
    PDRichText offered = rich ? *rich : PDRichText(ComposeRequest::bodyText(plain));
    schedule([offered = std::move(offered)] {
        auto composer = openComposer();
        PDRichText text = offered;
        text.append(composer->text());
        // The selection goes before the text the composer opened with and the caret lands between
        // them: 5 bytes before 10 put it at 5, not 15.
        composer->userEditedText(std::move(text), endOf(offered));
        composer->display();
    });
    return {};
}

std::string PopListener::mailTo(const std::string& address)
{
    std::string to = ComposeRequest::headerValue(address);
    if (to.size() > MaximumTextBytes)
        return "the address is too long";
    schedule([to] {
        auto composer = openComposer();
        // Without an address the window still opens, with no recipient added.
        if (!to.empty())
            composer->addToTo(to);
        composer->display();
    });
    return {};
}

std::string PopListener::retrieveMail()
{
    // Calling an empty std::function throws, so nothing is scheduled while no retriever is set.
    if (retriever_)
        schedule(retriever_);
    return {};
}

std::string PopListener::activate()
{
    if (activator_)
        schedule(activator_);
    return {};
}
