// What a protocol session reports while it runs: its progress, its problems and its
// questions to the user. The session is given one; the default shows everything in the
// program's windows, through the shared gauge and ErrorHandler::mainHandler().
//
// A session calls its observer on its own thread, which may be a worker's;
// requestResponse blocks that thread until the user has answered.
#pragma once

#include <string>

class SessionObserver {
public:
    virtual ~SessionObserver() = default;

    // Progress: 0 at the start of an operation, the maximum (1000 unless a listing changes
    // it) on every way out.
    virtual void setProgress(unsigned value) = 0;
    virtual unsigned progress() const = 0;
    virtual void setProgressMaximum(unsigned value) = 0;
    virtual unsigned progressMaximum() const = 0;
    // The progress shown is brought up to date now.
    virtual void synchronizeProgress() = 0;

    // Texts already formatted. An error is shown when the user asked to see errors; a
    // critical problem is always shown.
    virtual void logError(const std::string& text) = 0;
    virtual void logCritical(const std::string& text) = 0;
    // The button pressed (AlertPresenter::DefaultReturn, AlternateReturn, OtherReturn).
    virtual int requestResponse(const std::string& error, const std::string& title,
                                const std::string& message, const std::string& option1,
                                const std::string& option2, const std::string& option3) = 0;
};

// Forwards to PDGauge::sharedGauge() and ErrorHandler::mainHandler().
class MainSessionObserver : public SessionObserver {
public:
    void setProgress(unsigned value) override;
    unsigned progress() const override;
    void setProgressMaximum(unsigned value) override;
    unsigned progressMaximum() const override;
    void synchronizeProgress() override;
    void logError(const std::string& text) override;
    void logCritical(const std::string& text) override;
    int requestResponse(const std::string& error, const std::string& title,
                        const std::string& message, const std::string& option1,
                        const std::string& option2, const std::string& option3) override;
};
