// Alerts as modal QMessageBoxes; registered with the error handler at start-up.
#pragma once

#include "foundation/ErrorHandler.h"

class QWidget;

class QtAlertPresenter : public AlertPresenter {
public:
    // parent: the window the boxes are centred on; null centres them on the screen.
    explicit QtAlertPresenter(QWidget* parent = nullptr) : parent_(parent) {}

    // The message is shown as plain text. Escape and closing the box answer the button
    // that keeps what there is: one titled Cancel, Don't Quit or No, else the first that
    // is not destructive (Delete, Discard, Don't Save, Quit, Force, ...). A destructive
    // default button is not what Return presses.
    int runAlert(const std::string& title, const std::string& message,
                 const std::string& defaultButton, const std::string& alternateButton,
                 const std::string& otherButton) override;

private:
    QWidget* parent_;
};
