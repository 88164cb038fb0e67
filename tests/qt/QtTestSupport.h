// Shared pieces of the window tests: the application they run under and a presenter that
// collects alerts instead of showing them.
#pragma once

#include "foundation/ErrorHandler.h"

#include <QApplication>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

// The running application when there is one; otherwise a new one on the offscreen
// platform that lives as long as the caller keeps it. Tests own theirs rather than share a
// static one: windows shown under a running loop leave input devices that a static
// application cannot outlive at exit.
inline std::unique_ptr<QApplication> ensureApplication()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (QApplication::instance())
        return nullptr;
    static int argc = 1;
    static char name[] = "test_qt";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QApplication>(argc, argv);
}

// Records each alert's message and answers with `answers` in turn, then the default button.
class RecordingPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&, const std::string&,
                 const std::string&) override
    {
        std::lock_guard lock(mutex_);
        messages.push_back(message);
        if (answers.empty())
            return DefaultReturn;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::vector<std::string> messages;
    std::deque<int> answers;

private:
    std::mutex mutex_;
};

} // namespace testsupport
