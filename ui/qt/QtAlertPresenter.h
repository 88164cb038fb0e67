// Alerts as modal QMessageBoxes; registered with the error handler at start-up.
#pragma once

#include "foundation/ErrorHandler.h"

class QWidget;

class QtAlertPresenter : public AlertPresenter {
public:
    // parent: the window the boxes are centred on; null centres them on the screen.
    explicit QtAlertPresenter(QWidget* parent = nullptr) : parent_(parent) {}

    // The message is shown as plain text. Closing the box answers the alternate button
    // when there is one, otherwise the other button, otherwise the default.
    int runAlert(const std::string& title, const std::string& message,
                 const std::string& defaultButton, const std::string& alternateButton,
                 const std::string& otherButton) override;

private:
    QWidget* parent_;
};
