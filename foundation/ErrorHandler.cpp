/*
 * Carries problem texts from the calling thread to the main thread and shows them through a
 * replaceable presenter. The one-way messages become a notification, posted directly or through
 * the work queue, and the observer set up in the constructor turns it into an alert. Questions
 * skip the notification centre: a worker stores its question in shared fields, queues
 * _requestResponse and sleeps until the answer is marked ready. Two locks serve that exchange:
 * lock_ admits one asking worker, and faultLock_ guards the fields that both threads touch.
 */
#include "foundation/ErrorHandler.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDWorkQueue.h"

#include <utility>

// The button titles are ignored. Returning without waiting for input means that a question asked
// before a toolkit registers still gets an answer.
int HeadlessAlertPresenter::runAlert(const std::string& title, const std::string& message,
                                     const std::string&, const std::string&, const std::string&)
{
    PDLogging::writeToStandardError(title + ": " + message);
    return DefaultReturn;
}

ErrorHandler& ErrorHandler::mainHandler()
{
    // Never destroyed: detached workers may still report while the process exits.
    static ErrorHandler* handler =
        new ErrorHandler(PDNotificationCenter::defaultCenter(), PDWorkQueue::defaultQueue());
    return *handler;
}

std::string ErrorHandler::processName()
{
    return "Pellwin";
}

ErrorHandler::ErrorHandler(PDNotificationCenter& center, PDWorkQueue& queue)
    : center_(center), queue_(queue), presenter_(std::make_shared<HeadlessAlertPresenter>())
{
    // The callback holds this, so the handler must stay where it is while the registration lasts.
    // presenter_ is already set by now, so even an early notification finds one.
    observer_ = center_.addObserver(PDPresentErrorMessage, nullptr,
                                    [this](const PDNotification& n) { displayErrorMessage(n); });
}

ErrorHandler::~ErrorHandler() = default;

void ErrorHandler::setPresenter(std::shared_ptr<AlertPresenter> presenter)
{
    // Replacing null here keeps presenter_ non-null, which runAlert relies on when it calls
    // through the pointer unchecked.
    if (!presenter)
        presenter = std::make_shared<HeadlessAlertPresenter>();
    std::lock_guard lock(presenterLock_);
    presenter_ = std::move(presenter);
}

std::shared_ptr<AlertPresenter> ErrorHandler::presenter() const
{
    std::lock_guard lock(presenterLock_);
    return presenter_;
}

void ErrorHandler::postErrorMessage(const std::string& text)
{
    PDNotification notification(PDPresentErrorMessage, nullptr, {{PDErrorMessage, text}});
    if (PDThread::isMainThread()) {
        center_.postNotification(notification);
        return;
    }
    // The job gets the centre's address and its own copy of the notification. The caller's text
    // may go away at once, but the centre must still exist when the job runs.
    PDNotificationCenter* center = &center_;
    queue_.performSelector([center, notification] { center->postNotification(notification); });
}

void ErrorHandler::presentWarning(const std::string& text)
{
    postErrorMessage(text);
}

static bool warnOnError()
{
    // A store without the setting (no Defaults resource) still shows errors.
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // Testing for presence first separates a missing setting, which counts as on, from one stored
    // as false.
    if (!defaults.objectForKey(PDDefaults::WarnOnError))
        return true;
    return defaults.boolForKey(PDDefaults::WarnOnError);
}

void ErrorHandler::presentError(const std::string& text)
{
    if (warnOnError())
        postErrorMessage(PDFormat("%@: %@", PDLocalizedString("ERROR"), text));
    else
        PDLogging::writeToStandardError(text);
}

void ErrorHandler::presentCritical(const std::string& text)
{
    postErrorMessage(PDFormat("%@: %@", PDLocalizedString("ERROR"), text));
}

void ErrorHandler::displayErrorMessage(const PDNotification& notification)
{
    std::string text;
    auto found = notification.userInfo().find(PDErrorMessage);
    if (found != notification.userInfo().end()) {
        // The pointer form of any_cast gives null on a type mismatch instead of throwing. A
        // missing entry, another type or a null C string leaves the text empty, and the alert
        // still appears.
        if (auto s = std::any_cast<std::string>(&found->second))
            text = *s;
        else if (auto c = std::any_cast<const char*>(&found->second))
            text = *c ? *c : "";
    }
    // The text goes to the presenter as it stands: per-cent signs in it are not formats.
    runAlert(processName(), text, PDLocalizedString("OK"), "", "");
}

int ErrorHandler::runAlert(const std::string& title, const std::string& message,
                           const std::string& option1, const std::string& option2,
                           const std::string& option3)
{
    // The shared pointer returned by presenter() keeps the presenter alive for the whole alert,
    // even if setPresenter replaces it meanwhile. presenterLock_ is already free again while the
    // alert is up.
    return presenter()->runAlert(title, message, option1, option2, option3);
}

int ErrorHandler::requestResponse(const std::string& /*error*/, const std::string& title,
                                  const std::string& message, const std::string& option1,
                                  const std::string& option2, const std::string& option3)
{
    std::string shownTitle = title.empty() ? processName() : title;
    // The main thread must not wait below, because it is the thread that has to show the alert.
    if (PDThread::isMainThread())
        return runAlert(shownTitle, message, option1, option2, option3);

    // Held until the return, through the wait, so a second worker cannot overwrite the question.
    // _requestResponse must not take this lock, or both threads would wait for ever.
    std::lock_guard question(lock_);
    {
        std::lock_guard handOver(faultLock_);
        title_ = std::move(shownTitle);
        message_ = message;
        option1_ = option1;
        option2_ = option2;
        option3_ = option3;
        response_ = AlertPresenter::DefaultReturn;
        // Cleared before the job is queued. Clearing it afterwards could wipe out an answer that
        // had already arrived.
        responseReady_ = false;
    }
    queue_.performSelector([this] { _requestResponse(); });

    std::unique_lock handOver(faultLock_);
    // The flag covers an answer given before the wait begins as well as a spurious wake-up.
    answered_.wait(handOver, [this] { return responseReady_; });
    int response = response_;
    title_.clear();
    message_.clear();
    option1_.clear();
    option2_.clear();
    option3_.clear();
    responseReady_ = false;
    return response;
}

void ErrorHandler::_requestResponse()
{
    // Copying the question lets faultLock_ go before the alert opens, so it is not held while the
    // user thinks.
    std::string title, message, option1, option2, option3;
    {
        std::lock_guard handOver(faultLock_);
        title = title_;
        message = message_;
        option1 = option1_;
        option2 = option2_;
        option3 = option3_;
    }
    // The waiting worker is released whatever the presenter does; a presenter that throws
    // leaves the default answer.
    struct Release {
        ErrorHandler* handler;
        int response = AlertPresenter::DefaultReturn;
        ~Release()
        {
            {
                std::lock_guard handOver(handler->faultLock_);
                handler->response_ = response;
                handler->responseReady_ = true;
            }
            handler->answered_.notify_all();
        }
    } release{this};
    // The answer reaches the worker when release goes out of scope, so this assignment must come
    // before the end of the function.
    release.response = runAlert(title, message, option1, option2, option3);
}
