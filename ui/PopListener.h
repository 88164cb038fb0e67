// The listener other programs reach: the services (mail these documents, this selection,
// to this address; retrieve mail) and external composition (a compose window prefilled
// with recipients, subject and body). One shared instance; the bus adaptor in ui/qt calls
// it and every call runs on the main thread.
//
// Each request is checked first and answers an empty text when it was taken, else the
// reason it was refused (no window opens then). The work itself goes to the scheduler, so
// that a caller across the bus has its answer before a window is built.
#pragma once

#include "app/ComposeRequest.h"
#include "foundation/PDRichText.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Composer;

class PopListener {
public:
    // More than this many documents, or more text than this, in one request is refused.
    static constexpr std::size_t MaximumDocuments = 1000;
    static constexpr std::size_t MaximumTextBytes = 16 * 1024 * 1024;

    using Task = std::function<void()>;
    using Scheduler = std::function<void(Task)>;

    static PopListener& defaultListener();

    // Unset, accepted work runs at once.
    void setScheduler(Scheduler scheduler) { scheduler_ = std::move(scheduler); }
    // The controller's retrieve-mail action.
    void setRetriever(std::function<void()> retriever) { retriever_ = std::move(retriever); }
    // The window the program brings forward when asked to show itself.
    void setActivator(std::function<void()> activator) { activator_ = std::move(activator); }

    // A compose window with the fields and the text given; each header value keeps to one
    // line. Attachments must be absolute paths of files or folders that exist.
    std::string composeMessage(const ComposeRequest& request);
    std::string composeMessage(const std::string& to, const std::string& subject, const std::string& cc,
                               const std::string& bcc, const std::string& body);
    // A compose window whose text ends with the documents, in order.
    std::string mailDocuments(const std::vector<std::string>& paths);
    // A compose window whose text starts with the selection, rich when it is offered so.
    std::string mailSelection(const std::string& plain, const std::optional<PDRichText>& rich = std::nullopt);
    // A compose window addressed to address.
    std::string mailTo(const std::string& address);
    std::string retrieveMail();
    // Brings the program's window forward.
    std::string activate();

private:
    void schedule(Task task);
    static std::string checkDocuments(const std::vector<std::string>& paths);
    static std::shared_ptr<Composer> openComposer();

    Scheduler scheduler_;
    std::function<void()> retriever_;
    std::function<void()> activator_;
};
