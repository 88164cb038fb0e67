/*
 * Shows program facts in one selectable label above a Close button. The constructor leaves the
 * label empty; display() fills it, so that is the call to use instead of show().
 */
#include "ui/qt/AboutWindow.h"

#include "ui/InfoPanel.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

AboutWindow::AboutWindow(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("About Pellwin"));
    auto* layout = new QVBoxLayout(this);
    details_ = new QLabel(this);
    details_->setTextFormat(Qt::PlainText);
    details_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details_->setWordWrap(true);
    layout->addWidget(details_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // Close has the reject role, so it arrives as rejected. Hiding keeps the dialog for another
    // display().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);
    layout->addWidget(buttons);
}

void AboutWindow::display()
{
    auto info = InfoPanel::info();
    // One arg() call fills the four places together, so a "%1" inside a path is not substituted
    // again.
    details_->setText(tr("Pellwin %1\n\n%2\n\nSettings: %3\nMailboxes: %4")
                          .arg(QString::fromStdString(info.version), QString::fromStdString(info.licence),
                               QString::fromStdString(info.settingsPath), QString::fromStdString(info.mailboxesPath)));
    // Measured after the text is set, and at least 420 pixels wide.
    resize(sizeHint().expandedTo(QSize(420, 0)));
    show();
    raise();
    activateWindow();
}
