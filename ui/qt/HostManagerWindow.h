// The host manager window: the list of accounts, the enable switch, and the modal panel
// that adds or changes one. It draws HostController's state and forwards every action to
// it; the controller saves and announces the changes.
#pragma once

#include "ui/HostController.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDialog;
class QLineEdit;
class QListWidget;
class QPushButton;

class HostManagerWindow : public QWidget {
    Q_OBJECT
public:
    // The protocol menu holds the protocols of the registered translators, or those given.
    explicit HostManagerWindow(HostLoader& loader, QWidget* parent = nullptr);
    HostManagerWindow(HostLoader& loader, std::vector<std::string> protocols, QWidget* parent = nullptr);
    ~HostManagerWindow() override;

    HostController& controller() { return controller_; }
    void setHostList(HostList hosts) { controller_.setHostList(std::move(hosts)); }

    // The controls, for the window's tests.
    QListWidget* hostBrowser() const { return hostBrowser_; }
    QCheckBox* enabledButton() const { return enabledButton_; }
    QDialog* hostPanel() const { return hostPanel_; }
    QLineEdit* hostField() const { return hostField_; }
    QLineEdit* usernameField() const { return usernameField_; }
    QLineEdit* passwordField() const { return passwordField_; }
    // The protocol menu.
    QComboBox* portButton() const { return portButton_; }
    QComboBox* securityButton() const { return securityButton_; }
    QLineEdit* portField() const { return portField_; }
    QCheckBox* deleteButton() const { return deleteButton_; }
    QCheckBox* retrieveAllSwitch() const { return retrieveAllSwitch_; }
    QCheckBox* useAPOPSwitch() const { return useAPOPSwitch_; }
    QPushButton* acceptButton() const { return acceptButton_; }

    void startAdding();
    void changeHost();
    void deleteHost();

private:
    void buildPanel();
    void refresh();
    void showPanelFields();
    void takePanelFields();
    void accept();
    void cancel();
    void clear();

    HostController controller_;
    bool refreshing_ = false;

    QListWidget* hostBrowser_ = nullptr;
    QCheckBox* enabledButton_ = nullptr;
    QPushButton* changeButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;

    QDialog* hostPanel_ = nullptr;
    QLineEdit* hostField_ = nullptr;
    QLineEdit* usernameField_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QComboBox* portButton_ = nullptr;
    QComboBox* securityButton_ = nullptr;
    QLineEdit* portField_ = nullptr;
    QCheckBox* deleteButton_ = nullptr;
    QCheckBox* retrieveAllSwitch_ = nullptr;
    QCheckBox* useAPOPSwitch_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
};
