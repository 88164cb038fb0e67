// The information panel: version, licence, and where the settings and mailboxes are.
#pragma once

#include <QDialog>

class QLabel;

class AboutWindow : public QDialog {
    Q_OBJECT
public:
    explicit AboutWindow(QWidget* parent = nullptr);

    // Reads the facts again (the mailboxes directory may have changed) and shows the panel.
    void display();
    QLabel* details() const { return details_; }

private:
    QLabel* details_;
};
