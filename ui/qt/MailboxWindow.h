// The mailbox directory window: a column browser over the mailbox tree, the name field and
// the Add, Delete, Transfer, Open and Find buttons. It draws MailboxController's state and
// forwards every action to it.
#pragma once

#include "ui/MailboxController.h"

#include <QPersistentModelIndex>
#include <QWidget>

#include <functional>
#include <memory>

class FindWindow;
class QColumnView;
class QLineEdit;
class QModelIndex;
class QPushButton;
class MailboxTreeModel;
class QStandardItemModel;

class MailboxWindow : public QWidget {
    Q_OBJECT
public:
    explicit MailboxWindow(std::shared_ptr<MailboxController> controller, QWidget* parent = nullptr);
    ~MailboxWindow() override;

    MailboxController& controller() { return *controller_; }

    // The controls, for the window's tests.
    QColumnView* browser() const { return browser_; }
    QStandardItemModel* model() const;
    QLineEdit* nameField() const { return nameField_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* deleteButton() const { return deleteButton_; }
    QPushButton* transferButton() const { return transferButton_; }
    QPushButton* openButton() const { return openButton_; }
    QPushButton* findButton() const { return findButton_; }
    // The model index of the row at a path of names; invalid when there is none.
    QModelIndex indexForPath(const std::vector<std::string>& path) const;
    // Shows the finder over the selected mailboxes, made on first use.
    void showFinder();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void reloadTree();
    void refreshState();
    void rowClicked(const QModelIndex& index);
    // Columns as wide as their widest name (an account's long name is not elided), and
    // at least an even share of the panel.
    void fitColumns();
    void run(const std::function<void()>& action);
    void saveFrame();

    std::shared_ptr<MailboxController> controller_;
    QColumnView* browser_ = nullptr;
    MailboxTreeModel* model_ = nullptr;
    QLineEdit* nameField_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QPushButton* deleteButton_ = nullptr;
    QPushButton* transferButton_ = nullptr;
    QPushButton* openButton_ = nullptr;
    QPushButton* findButton_ = nullptr;
    FindWindow* finder_ = nullptr;
    bool restoring_ = false;
    bool expanding_ = false;
    QPersistentModelIndex justChanged_;
    bool reloading_ = false;
};
