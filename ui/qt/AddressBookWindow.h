// The address book window: three browser columns (sources, entries, a group's members), the
// text field and the buttons. It draws AddressBookController's state and forwards every
// action to it. Entries can also be dragged, as text, into any address field.
#pragma once

#include "ui/AddressBookController.h"

#include <QWidget>

#include <array>

class QLineEdit;
class QListWidget;
class QPushButton;

class AddressBookWindow : public QWidget {
    Q_OBJECT
public:
    explicit AddressBookWindow(AddressBookController& controller, QWidget* parent = nullptr);
    ~AddressBookWindow() override;

    AddressBookController& controller() { return controller_; }
    // Shows the window in front with fresh buttons.
    void display();

    // The controls, for the window's tests.
    QListWidget* column(size_t index) const { return columns_[index]; }
    QLineEdit* textField() const { return textField_; }
    QPushButton* addButton() const { return addButton_; }
    QPushButton* removeButton() const { return removeButton_; }
    QPushButton* addGroupButton() const { return addGroupButton_; }
    QPushButton* toButton() const { return toButton_; }
    QPushButton* ccButton() const { return ccButton_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refresh();
    void showColumns();
    void columnClicked(size_t index);

    AddressBookController& controller_;
    bool refreshing_ = false;
    std::array<QListWidget*, 3> columns_{};
    QLineEdit* textField_ = nullptr;
    QPushButton* addButton_ = nullptr;
    QPushButton* removeButton_ = nullptr;
    QPushButton* addGroupButton_ = nullptr;
    QPushButton* toButton_ = nullptr;
    QPushButton* ccButton_ = nullptr;
};
