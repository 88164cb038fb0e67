/*
 * Passes a session's progress, texts and questions straight to the process-wide gauge and main
 * error handler, keeping no state of its own, so two instances act on the same gauge.
 */
#include "protocols/SessionObserver.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDGauge.h"

void MainSessionObserver::setProgress(unsigned value)
{
    PDGauge::sharedGauge().setCurrentValue(value);
}

// Read back from the shared gauge, not from a remembered value, so a change made elsewhere shows
// here too.
unsigned MainSessionObserver::progress() const
{
    return PDGauge::sharedGauge().currentValue();
}

void MainSessionObserver::setProgressMaximum(unsigned value)
{
    PDGauge::sharedGauge().setMaximumValue(value);
}

unsigned MainSessionObserver::progressMaximum() const
{
    return PDGauge::sharedGauge().maximumValue();
}

void MainSessionObserver::synchronizeProgress()
{
    PDGauge::sharedGauge().synchronize();
}

void MainSessionObserver::logError(const std::string& text)
{
    ErrorHandler::mainHandler().presentError(text);
}

void MainSessionObserver::logCritical(const std::string& text)
{
    ErrorHandler::mainHandler().presentCritical(text);
}

// All six arguments are strings, so a swapped pair would still compile: keep their order.
int MainSessionObserver::requestResponse(const std::string& error, const std::string& title,
                                         const std::string& message, const std::string& option1,
                                         const std::string& option2, const std::string& option3)
{
    return ErrorHandler::mainHandler().requestResponse(error, title, message, option1, option2,
                                                       option3);
}
