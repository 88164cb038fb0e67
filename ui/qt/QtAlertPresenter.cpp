/*
 * Builds a warning box with one to three buttons, runs it modally and turns the clicked button
 * into one of the presenter's return codes. Two checks on the button titles steer it: one looks
 * for a whole title, the other for a destructive word within it. From these it picks the button
 * that Escape answers, which also takes over Return when the default button would destroy
 * something.
 */
#include "ui/qt/QtAlertPresenter.h"

#include "foundation/PDTerminalText.h"

#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include <initializer_list>

namespace {

// Compares whole titles, ignoring case and the & that marks a shortcut letter: "&Cancel" matches
// "Cancel", "Cancel All" does not.
bool titled(const QPushButton* button, std::initializer_list<const char*> titles)
{
    if (!button)
        return false;
    const QString text = button->text().remove('&');
    for (const char* title : titles)
        if (text.compare(QLatin1String(title), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

bool isDestructive(const QPushButton* button)
{
    if (!button)
        return false;
    // Searches inside the title, so "Delete All" counts. So does "Don't Quit", because it contains
    // "quit"; keepingButton therefore has to try its exact titles before it asks this function.
    const QString text = button->text().remove('&');
    for (const char* word : {"delete", "discard", "don't save", "quit", "force", "remove", "erase", "overwrite", "replace"})
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

// What Escape and closing the box answer: the button that keeps what there is.
QPushButton* keepingButton(QPushButton* byDefault, QPushButton* alternate, QPushButton* other)
{
    for (QPushButton* button : {byDefault, alternate, other})
        if (titled(button, {"Cancel", "Don't Quit", "No"}))
            return button;
    // With "Save", "Don't Save" and no third button, the first loop finds nothing and this one
    // settles on "Save".
    for (QPushButton* button : {byDefault, other, alternate})
        if (button && !isDestructive(button))
            return button;
    return byDefault;
}

} // namespace

int QtAlertPresenter::runAlert(const std::string& title, const std::string& message,
                               const std::string& defaultButton, const std::string& alternateButton,
                               const std::string& otherButton)
{
    QMessageBox box(parent_);
    box.setWindowTitle(QString::fromStdString(title));
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromStdString(PDTerminal::visible(message)));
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
    QPushButton* keeping = keepingButton(byDefault, alternate, other);
    // A destructive answer is never the one Return gives.
    box.setDefaultButton(isDestructive(byDefault) ? keeping : byDefault);
    box.setEscapeButton(keeping);

    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    if (!clicked)
        clicked = keeping;
    // The clicked button is not null here, since keeping falls back to the default button. An
    // absent alternate or other button is null and so cannot match.
    if (clicked == alternate)
        return AlternateReturn;
    if (clicked == other)
        return OtherReturn;
    return DefaultReturn;
}
