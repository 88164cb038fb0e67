// The account assistant's window: a dialog of three pages (who you are, looking for the
// servers, the servers to confirm or edit) over AccountAssistant. Discovery and the login
// test run on worker threads; their answers come back to the window on the main thread
// and are dropped when the user went back or cancelled meanwhile. Escape or closing the
// window cancels: nothing is saved unless a test login succeeded.
#pragma once

#include "ui/AccountAssistant.h"

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>

class QAction;
class QComboBox;
class QMainWindow;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;

class AccountAssistantWindow : public QDialog {
    Q_OBJECT
public:
    AccountAssistantWindow(HostLoader& loader, PDDefaultsHandler& handler, AccountAssistant::Discoverer discoverer,
                           AccountAssistant::LoginTester tester = &AccountAssistant::testLogin,
                           QWidget* parent = nullptr);
    ~AccountAssistantWindow() override;

    // The assistant with the settings' discovery, shown non-modally; it deletes itself
    // when closed.
    static AccountAssistantWindow* open(QWidget* parent = nullptr);

    // "Add Account..." in the window's Mail menu (its first), before Preferences.
    static QAction* addMenuItem(QMainWindow& window);

    AccountAssistant& assistant() { return assistant_; }

    // The controls, for the window's tests.
    QStackedWidget* pages() const { return pages_; }
    QLineEdit* nameField() const { return name_; }
    QLineEdit* addressField() const { return address_; }
    QLineEdit* passwordField() const { return password_; }
    QComboBox* protocolMenu() const { return protocol_; }
    QLineEdit* incomingHostField() const { return inHost_; }
    QLineEdit* incomingPortField() const { return inPort_; }
    QComboBox* incomingSecurityMenu() const { return inSecurity_; }
    QLineEdit* incomingUserField() const { return inUser_; }
    QLineEdit* outgoingHostField() const { return outHost_; }
    QLineEdit* outgoingPortField() const { return outPort_; }
    QComboBox* outgoingSecurityMenu() const { return outSecurity_; }
    QLineEdit* outgoingUserField() const { return outUser_; }
    QLabel* messageLabel() const { return message_; }
    QPushButton* backButton() const { return back_; }
    QPushButton* nextButton() const { return next_; }
    QPushButton* cancelButton() const { return cancel_; }

    void reject() override;

private:
    struct Channel;

    void next();
    void goBack();
    void startSearch();
    void startTest();
    void takeFields();
    void showState();
    // Runs job on a worker the process owns (quitting stops and joins it); then, on the main
    // thread, done with its answer unless another job began, the window went or the
    // process is quitting meanwhile.
    template <typename Result>
    void runJob(std::function<Result(std::stop_token)> job, std::function<void(const Result&)> done);

    AccountAssistant assistant_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<std::atomic<bool>> stop_;
    unsigned long generation_ = 0;

    QStackedWidget* pages_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* address_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* searching_ = nullptr;
    QComboBox* protocol_ = nullptr;
    QLineEdit* inHost_ = nullptr;
    QLineEdit* inPort_ = nullptr;
    QComboBox* inSecurity_ = nullptr;
    QLineEdit* inUser_ = nullptr;
    QLineEdit* outHost_ = nullptr;
    QLineEdit* outPort_ = nullptr;
    QComboBox* outSecurity_ = nullptr;
    QLineEdit* outUser_ = nullptr;
    QWidget* serverFields_ = nullptr;
    QProgressBar* busy_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* cancel_ = nullptr;
};
