#include "ui/qt/QtAlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

int QtAlertPresenter::runAlert(const std::string& title, const std::string& message,
                               const std::string& defaultButton, const std::string& alternateButton,
                               const std::string& otherButton)
{
    QMessageBox box(parent_);
    box.setWindowTitle(QString::fromStdString(title));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(message));
    box.setIcon(QMessageBox::Warning);

    QPushButton* other = otherButton.empty()
                             ? nullptr
                             : box.addButton(QString::fromStdString(otherButton),
                                             QMessageBox::ActionRole);
    QPushButton* alternate = alternateButton.empty()
                                 ? nullptr
                                 : box.addButton(QString::fromStdString(alternateButton),
                                                 QMessageBox::RejectRole);
    QPushButton* byDefault = box.addButton(
        QString::fromStdString(defaultButton.empty() ? std::string("OK") : defaultButton),
        QMessageBox::AcceptRole);
    box.setDefaultButton(byDefault);
    box.setEscapeButton(alternate ? alternate : other ? other : byDefault);

    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (clicked && clicked == alternate)
        return AlternateReturn;
    if (clicked && clicked == other)
        return OtherReturn;
    if (!clicked)
        return alternate ? AlternateReturn : other ? OtherReturn : DefaultReturn;
    return DefaultReturn;
}
