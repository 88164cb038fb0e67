// The message finder's small dialog: the text, where to look, case, and the results. The
// results go to the viewer opener when one is registered; the list here shows them too.
#pragma once

#include "ui/MessageFinder.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

class FindWindow : public QDialog {
    Q_OBJECT
public:
    // mailboxes: what the search covers, asked at each search.
    using MailboxSource = std::function<std::vector<std::shared_ptr<Mailbox>>()>;
    explicit FindWindow(MailboxSource mailboxes, QWidget* parent = nullptr);

    QLineEdit* textField() const { return text_; }
    QComboBox* scopeButton() const { return scope_; }
    QCheckBox* caseSwitch() const { return case_; }
    QPushButton* findButton() const { return find_; }
    QLabel* statusLabel() const { return status_; }
    QListWidget* resultList() const { return results_; }
    MessageFinder& finder() { return finder_; }

    void findMessages();

private:
    MailboxSource mailboxes_;
    MessageFinder finder_;
    QLineEdit* text_ = nullptr;
    QComboBox* scope_ = nullptr;
    QCheckBox* case_ = nullptr;
    QPushButton* find_ = nullptr;
    QLabel* status_ = nullptr;
    QListWidget* results_ = nullptr;
};
