// The preferences window: one tab per panel of Preferences, a control per setting, the
// hidden header fields of the header-detail panel, and Revert and Save. Every control
// change is staged at once; Save reports what it refuses through the error handler. An
// empty field that stands for a worked-out value shows it as placeholder text.
#pragma once

#include "ui/Preferences.h"

#include <QWidget>

#include <map>
#include <string>

class QLineEdit;
class QListWidget;
class QPushButton;

class PreferencesWindow : public QWidget {
    Q_OBJECT
public:
    explicit PreferencesWindow(PDDefaultsHandler& handler = PDDefaultsHandler::mainHandler(),
                               QWidget* parent = nullptr);
    ~PreferencesWindow() override;

    Preferences& preferences() { return preferences_; }

    // The control of a setting (QLineEdit, QPlainTextEdit, QCheckBox, QComboBox, or the
    // QPushButton that opens the font or colour chooser); null for unknown keys.
    QWidget* control(const std::string& key) const;
    QListWidget* hiddenHeaderBrowser() const { return hiddenHeaders_; }
    QLineEdit* hideKeyField() const { return hideKey_; }
    QPushButton* addHiddenHeaderButton() const { return addHidden_; }
    QPushButton* removeHiddenHeaderButton() const { return removeHidden_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* revertButton() const { return revert_; }

    // Shows the stored values again.
    void refresh();
    void save();
    void revert();

private:
    QWidget* makeControl(const Preferences::Field& field);
    QWidget* makeHeaderDetailList();
    void showValue(const Preferences::Field& field, QWidget* control);
    void chooseFont(const std::string& key);
    void chooseColor(const std::string& key);
    void addHiddenHeader();
    void removeHiddenHeader();
    void updateButtons();
    // The choices and placeholder texts that follow other settings (the SMTP security
    // while unset follows the server, the port's placeholder the security).
    void showDerivedValues();

    Preferences preferences_;
    std::map<std::string, QWidget*> controls_;
    bool refreshing_ = false;
    QListWidget* hiddenHeaders_ = nullptr;
    QLineEdit* hideKey_ = nullptr;
    QPushButton* addHidden_ = nullptr;
    QPushButton* removeHidden_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* revert_ = nullptr;
};
