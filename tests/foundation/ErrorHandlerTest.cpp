/*
 * Runs an ErrorHandler against a scripted presenter and checks which reports become alerts, on
 * which thread, with what text and what answer. The fixture ties a notification center, a run
 * loop, a work queue and the handler together, and the test thread plays the main thread. Reports
 * and questions from worker threads wait on the queue until the test turns the loop, while calls
 * made on the test thread reach the presenter before they return. Tests with workers therefore
 * start the thread, turn the loop until a condition holds, and only then compare the recorded
 * alerts and responses.
 */
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDNotification.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDWorkQueue.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Limit that turnUntil hands to the run loop, so that an alert or answer that does not arrive
// fails the test instead of hanging it.
constexpr double kPatience = 10;

// One call of runAlert as the presenter received it. The thread is kept so that tests can prove
// the alert ran on the main thread and not on the worker that reported it.
struct Alert {
    std::string title, message, option1, option2, option3;
    std::thread::id thread;
};

// Records every alert and answers through `answer` (the default button when unset).
class ScriptedPresenter : public AlertPresenter {
public:
    // Not guarded by the mutex, so a test sets it before it starts its workers.
    std::function<int(const Alert&)> answer;

    int runAlert(const std::string& title, const std::string& message, const std::string& option1,
                 const std::string& option2, const std::string& option3) override
    {
        Alert alert{title, message, option1, option2, option3, std::this_thread::get_id()};
        {
            // The lock covers only the recording. Were it still held while answer runs, an answer
            // that called alerts() or count() would lock the same non-recursive mutex twice.
            // Recording first also means that an alert whose answer throws is still counted.
            std::lock_guard lock(mutex_);
            alerts_.push_back(alert);
        }
        return answer ? answer(alert) : DefaultReturn;
    }
    // Hands out a copy, so the caller can index it without the lock while other alerts are still
    // being recorded.
    std::vector<Alert> alerts() const
    {
        std::lock_guard lock(mutex_);
        return alerts_;
    }
    size_t count() const { return alerts().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<Alert> alerts_;
};

class ErrorHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before any report, because the tests expect the handler to treat this thread
        // as the main one and other threads as workers.
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        handler.setPresenter(presenter);
    }
    void TearDown() override { PDUserDefaults::resetStandardUserDefaults(); }

    bool turnUntil(const std::function<bool()>& done) { return loop.runUntil(done, kPatience); }

    // The order of these members matters: the queue is built on the loop, and the handler on the
    // center and the queue. Members are destroyed in reverse, so the handler goes before the
    // objects it was given.
    testsupport::ScratchHome home;
    PDNotificationCenter center;
    PDRunLoop loop;
    PDWorkQueue queue{loop};
    ErrorHandler handler{center, queue};
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
};

TEST_F(ErrorHandlerTest, WarningFromAWorkerIsShownOnTheMainThreadWithoutWaiting)
{
    std::thread worker([&] { handler.logWarning("%@ has %d new messages", "pop.example.org", 3); });
    worker.join(); // returned before the main loop turned
    // The worker has already finished and still nothing was shown, so the warning was only queued:
    // it neither waited for the main thread nor ran the alert on the worker.
    EXPECT_EQ(presenter->count(), 0u);

    ASSERT_TRUE(turnUntil([&] { return presenter->count() == 1; }));
    Alert alert = presenter->alerts()[0];
    EXPECT_EQ(alert.thread, std::this_thread::get_id());
    EXPECT_EQ(alert.title, ErrorHandler::processName());
    EXPECT_EQ(alert.message, "pop.example.org has 3 new messages");
    EXPECT_EQ(alert.option1, "OK");
    EXPECT_EQ(alert.option2, "");
    EXPECT_EQ(alert.option3, "");
}

TEST_F(ErrorHandlerTest, ReportsFromAWorkerKeepTheirOrder)
{
    // All twenty reports are waiting before the loop turns for the first time, so the order of the
    // alerts is the order the queue kept.
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            handler.logWarning("report %d", i);
    });
    worker.join();
    ASSERT_TRUE(turnUntil([&] { return presenter->count() == 20; }));
    auto alerts = presenter->alerts();
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(alerts[i].message, "report " + std::to_string(i));
}

TEST_F(ErrorHandlerTest, ErrorAndCriticalFollowWarnOnError)
{
    // A critical report is shown in both settings; an error is shown only when WarnOnError is on.
    struct Case {
        const char* name;
        bool warnOnError;
        bool critical;
        bool shown;
    } cases[] = {
        {"error, WarnOnError on", true, false, true},
        {"error, WarnOnError off", false, false, false},
        {"critical, WarnOnError on", true, true, true},
        {"critical, WarnOnError off", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new presenter for each row starts the count at zero, so alerts of earlier rows cannot
        // satisfy this one.
        auto fresh = std::make_shared<ScriptedPresenter>();
        handler.setPresenter(fresh);
        PDUserDefaults::standardUserDefaults().setBool(c.warnOnError, PDDefaults::WarnOnError);
        testing::internal::CaptureStderr();
        if (c.critical)
            handler.logCritical("%@: Unable to select the inbox.", "imap.example.org");
        else
            handler.logError("%@: Unable to select the inbox.", "imap.example.org");
        // Ends the capture before the first ASSERT, which could otherwise leave the function with
        // stderr still redirected.
        std::string written = testing::internal::GetCapturedStderr();
        // Runs whatever might still be queued, so that a count of zero means no alert at all and
        // not one that is merely late.
        loop.processPending();
        if (c.shown) {
            ASSERT_EQ(fresh->count(), 1u);
            EXPECT_EQ(fresh->alerts()[0].message, "ERROR: imap.example.org: Unable to select the inbox.");
        } else {
            EXPECT_EQ(fresh->count(), 0u);
            // An error that is not shown is not lost: its text still goes to stderr.
            EXPECT_NE(written.find("imap.example.org: Unable to select the inbox."), std::string::npos);
        }
    }
}

TEST_F(ErrorHandlerTest, ErrorsAreShownWhenTheSettingIsMissing)
{
    // With an empty search list no value for WarnOnError can be found, not even a registered
    // default. The missing setting has to count as on, or errors would vanish silently.
    PDUserDefaults::standardUserDefaults().setSearchList({});
    handler.logError("no settings");
    EXPECT_EQ(presenter->count(), 1u);
}

TEST_F(ErrorHandlerTest, PerCentSignsInTheTextAreShownUnchanged)
{
    // The argument itself contains format directives. Were the finished text used as a format
    // again, these would ask for arguments that nobody passed. The notification below takes the
    // other way to the presenter, where the text arrives ready made and must not be formatted
    // either.
    handler.logWarning("%@", "100% done, %d %s %@");
    center.postNotificationName(PDPresentErrorMessage, nullptr,
                                {{PDErrorMessage, std::string("posted 50%s")}});
    ASSERT_EQ(presenter->count(), 2u);
    EXPECT_EQ(presenter->alerts()[0].message, "100% done, %d %s %@");
    EXPECT_EQ(presenter->alerts()[1].message, "posted 50%s");
}

TEST_F(ErrorHandlerTest, QuestionFromAWorkerBlocksItUntilTheMainLoopAnswers)
{
    presenter->answer = [](const Alert&) { return AlertPresenter::OtherReturn; };
    std::atomic<bool> answered{false};
    // A value the presenter never gives here, so a response that was not filled in is noticed.
    int response = 99;
    std::thread worker([&] {
        response = handler.requestResponseForError(
            "Unable to obtain a lock on the temporary mail file.", ErrorHandler::processName(),
            "Temporary mail file %@ is currently locked.  Would you like to attempt to obtain "
            "the lock again?",
            "Yes", "No", "Force", "/tmp/pellwin-1000/mail");
        answered = true;
        // The loop may be asleep when answered changes; waking it makes it look at the condition
        // again.
        loop.wakeUp();
    });
    // The question waits on the work queue; nothing has answered it yet.
    while (queue.pendingCount() == 0)
        std::this_thread::yield();
    EXPECT_FALSE(answered);
    EXPECT_EQ(presenter->count(), 0u);

    // The loop must turn before the join: the worker waits for the main thread's answer, and a
    // main thread waiting in join could never give it.
    ASSERT_TRUE(turnUntil([&] { return answered.load(); }));
    worker.join();
    EXPECT_EQ(response, AlertPresenter::OtherReturn);
    ASSERT_EQ(presenter->count(), 1u);
    Alert alert = presenter->alerts()[0];
    EXPECT_EQ(alert.thread, std::this_thread::get_id());
    EXPECT_EQ(alert.message, "Temporary mail file /tmp/pellwin-1000/mail is currently locked.  "
                             "Would you like to attempt to obtain the lock again?");
    EXPECT_EQ(alert.option1, "Yes");
    EXPECT_EQ(alert.option2, "No");
    EXPECT_EQ(alert.option3, "Force");
}

TEST_F(ErrorHandlerTest, TwoWorkersAskingAtOnceGetTheirOwnAnswersInTurn)
{
    std::atomic<int> showing{0};
    std::atomic<int> mostShowing{0};
    // Counts how many alerts are open at the same moment, and chooses the answer by the text, so
    // that answers handed to the wrong worker would show up below.
    presenter->answer = [&](const Alert& alert) {
        int now = ++showing;
        mostShowing = std::max(mostShowing.load(), now);
        --showing;
        return alert.message == "first?" ? AlertPresenter::AlternateReturn
                                          : AlertPresenter::OtherReturn;
    };
    int first = 99, second = 99;
    std::atomic<int> done{0};
    std::thread a([&] {
        first = handler.requestResponseForError("", "", "%@?", "Yes", "No", "Force", "first");
        ++done;
        loop.wakeUp();
    });
    std::thread b([&] {
        second = handler.requestResponseForError("", "", "%@?", "Yes", "No", "Force", "second");
        ++done;
        loop.wakeUp();
    });
    ASSERT_TRUE(turnUntil([&] {
        // One question at a time reaches the queue.
        EXPECT_LE(queue.pendingCount(), 1u);
        return done == 2;
    }));
    a.join();
    b.join();
    EXPECT_EQ(first, AlertPresenter::AlternateReturn);
    EXPECT_EQ(second, AlertPresenter::OtherReturn);
    EXPECT_EQ(presenter->count(), 2u);
    EXPECT_EQ(mostShowing, 1);
}

TEST_F(ErrorHandlerTest, QuestionOnTheMainThreadRunsAtOnce)
{
    presenter->answer = [](const Alert&) { return AlertPresenter::AlternateReturn; };
    int response = handler.requestResponseForError("", "Quit", "You have %d unsaved messages.",
                                                   "Review Unsaved", "Quit Anyway", "Cancel", 2);
    EXPECT_EQ(response, AlertPresenter::AlternateReturn);
    // The loop was never turned and the queue is empty, so the question went straight to the
    // presenter. Queuing it and waiting would block the very thread that has to run the queue.
    EXPECT_EQ(queue.pendingCount(), 0u);
    ASSERT_EQ(presenter->count(), 1u);
    EXPECT_EQ(presenter->alerts()[0].title, "Quit");
    EXPECT_EQ(presenter->alerts()[0].message, "You have 2 unsaved messages.");
}

TEST_F(ErrorHandlerTest, AQuestionWithoutTitleIsTitledWithTheProcessName)
{
    handler.requestResponseForError("", "", "Go on?", "Yes", "No", "");
    ASSERT_EQ(presenter->count(), 1u);
    EXPECT_EQ(presenter->alerts()[0].title, ErrorHandler::processName());
}

TEST_F(ErrorHandlerTest, WorkerIsReleasedWhenThePresenterFails)
{
    // The exception is thrown on the main thread while the worker is waiting. It must neither
    // escape from the loop nor leave the worker blocked, so the worker gets the default answer.
    presenter->answer = [](const Alert&) -> int { throw std::runtime_error("no display"); };
    std::atomic<bool> answered{false};
    int response = 99;
    std::thread worker([&] {
        response = handler.requestResponseForError("", "", "Retry?", "Yes", "No", "");
        answered = true;
        loop.wakeUp();
    });
    ASSERT_TRUE(turnUntil([&] { return answered.load(); }));
    worker.join();
    EXPECT_EQ(response, AlertPresenter::DefaultReturn);
}

TEST_F(ErrorHandlerTest, HeadlessPresenterWritesTheAlertAndAnswersTheDefault)
{
    // Without a presenter there is nobody to ask: the text goes to stderr as one line behind the
    // program's name, and a question returns the default at once.
    handler.setPresenter(nullptr);
    testing::internal::CaptureStderr();
    int response = handler.requestResponseForError("", "", "Delete %d messages?", "Yes", "No",
                                                   "Cancel", 4);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response, AlertPresenter::DefaultReturn);
    EXPECT_EQ(written, "Pellwin: Delete 4 messages?\n");

    testing::internal::CaptureStderr();
    handler.logWarning("plain warning");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Pellwin: plain warning\n");
}

} // namespace
