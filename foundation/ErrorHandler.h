// The one place where any component, on any thread, shows a problem to the user, and where
// a worker thread asks the user a question and waits for the answer.
//
// Alerts are drawn by an AlertPresenter that the toolkit registers at start-up; until then
// (and headless) the default presenter writes "Title: message" to standard error and
// answers the default button. Presenters only ever run on the main thread.
#pragma once

#include "foundation/PDFormat.h"
#include "foundation/PDNotification.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class PDWorkQueue;

inline constexpr const char* PDPresentErrorMessage = "PDPresentErrorMessage";
inline constexpr const char* PDErrorMessage = "PDErrorMessage";

class AlertPresenter { // runs on the main thread only
public:
    // The buttons as alerts answer them.
    static constexpr int DefaultReturn = 1;
    static constexpr int AlternateReturn = 0;
    static constexpr int OtherReturn = -1;

    virtual ~AlertPresenter() = default;
    // Shows an alert; returns the button chosen (DefaultReturn, AlternateReturn,
    // OtherReturn). An empty button title means no such button.
    virtual int runAlert(const std::string& title, const std::string& message,
                         const std::string& defaultButton, const std::string& alternateButton,
                         const std::string& otherButton) = 0;
};

// Writes "Title: message" to standard error and answers the default button.
class HeadlessAlertPresenter : public AlertPresenter {
public:
    int runAlert(const std::string& title, const std::string& message,
                 const std::string& defaultButton, const std::string& alternateButton,
                 const std::string& otherButton) override;
};

class ErrorHandler {
public:
    // The shared handler on the default notification centre and the main work queue.
    static ErrorHandler& mainHandler();
    // The title of every alert.
    static std::string processName();

    ErrorHandler(PDNotificationCenter& center, PDWorkQueue& queue);
    ~ErrorHandler();
    ErrorHandler(const ErrorHandler&) = delete;
    ErrorHandler& operator=(const ErrorHandler&) = delete;

    // Any thread. Null puts the headless presenter back.
    void setPresenter(std::shared_ptr<AlertPresenter> presenter);
    std::shared_ptr<AlertPresenter> presenter() const;

    // Any thread; never waits. The text is formatted here and shown on the main thread.
    template <typename... Args>
    void logWarning(std::string_view format, const Args&... args)
    {
        presentWarning(PDFormat(format, args...));
    }
    // Shown as "ERROR: text" when WarnOnError is set; otherwise only written to the log
    // output.
    template <typename... Args>
    void logError(std::string_view format, const Args&... args)
    {
        presentError(PDFormat(format, args...));
    }
    // Always shown as "ERROR: text".
    template <typename... Args>
    void logCritical(std::string_view format, const Args&... args)
    {
        presentCritical(PDFormat(format, args...));
    }

    // Asks the user and answers the button pressed (AlertPresenter::DefaultReturn, ...).
    // On the main thread the alert runs at once; on another thread the question goes to
    // the main work queue and this thread waits for the answer, one question at a time.
    // The alert's title is `title`, or the process name when it is empty; `error` is the
    // caller's summary and is not shown.
    template <typename... Args>
    int requestResponseForError(const std::string& error, const std::string& title,
                                std::string_view format, const std::string& option1,
                                const std::string& option2, const std::string& option3,
                                const Args&... args)
    {
        return requestResponse(error, title, PDFormat(format, args...), option1, option2,
                               option3);
    }

    // The already formatted forms of the operations above.
    void presentWarning(const std::string& text);
    void presentError(const std::string& text);
    void presentCritical(const std::string& text);
    int requestResponse(const std::string& error, const std::string& title,
                        const std::string& message, const std::string& option1,
                        const std::string& option2, const std::string& option3);

    // Main thread: shows the notification's "PDErrorMessage" text with one default button.
    void displayErrorMessage(const PDNotification& notification);

private:
    void postErrorMessage(const std::string& text);
    int runAlert(const std::string& title, const std::string& message, const std::string& option1,
                 const std::string& option2, const std::string& option3);
    void _requestResponse();

    PDNotificationCenter& center_;
    PDWorkQueue& queue_;
    PDObserverToken observer_;

    mutable std::mutex presenterLock_;
    std::shared_ptr<AlertPresenter> presenter_;

    std::mutex lock_; // one worker question at a time
    std::mutex faultLock_; // guards the question, the answer and the hand-over flag
    std::condition_variable answered_;
    std::string title_, message_, option1_, option2_, option3_;
    int response_ = AlertPresenter::DefaultReturn;
    bool responseReady_ = false;
};
