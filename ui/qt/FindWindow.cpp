/*
 * Runs a message search from a small form and reports the outcome. The button and the Return key
 * both lead to findMessages(), which copies the case switch into the finder, passes it the
 * mailboxes, text and scope, and then fills the status line and the list from what the finder
 * holds afterwards.
 */
#include "ui/qt/FindWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

FindWindow::FindWindow(MailboxSource mailboxes, QWidget* parent)
    : QDialog(parent), mailboxes_(std::move(mailboxes))
{
    setWindowTitle(tr("Find Messages"));
    text_ = new QLineEdit(this);
    scope_ = new QComboBox(this);
    // The enum value travels as item data, so the search depends neither on the translated label
    // nor on the row order.
    scope_->addItem(tr("Subject or sender"), static_cast<int>(MessageFinder::Scope::Headers));
    scope_->addItem(tr("Whole header"), static_cast<int>(MessageFinder::Scope::WholeHeaders));
    scope_->addItem(tr("Body"), static_cast<int>(MessageFinder::Scope::Bodies));
    case_ = new QCheckBox(tr("Match case"), this);
    case_->setChecked(finder_.caseSensitive());
    find_ = new QPushButton(tr("Find"), this);
    find_->setDefault(true);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    results_ = new QListWidget(this);

    auto* form = new QFormLayout;
    form->addRow(tr("Find:"), text_);
    form->addRow(tr("In:"), scope_);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(case_);
    buttons->addStretch(1);
    buttons->addWidget(find_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(status_);
    layout->addWidget(results_, 1);

    connect(find_, &QPushButton::clicked, this, &FindWindow::findMessages);
    connect(text_, &QLineEdit::returnPressed, this, &FindWindow::findMessages);
    resize(420, 360);
}

void FindWindow::findMessages()
{
    results_->clear();
    finder_.setCaseSensitive(case_->isChecked());
    auto scope = static_cast<MessageFinder::Scope>(scope_->currentData().toInt());
    // Calling an empty std::function would throw, so a window without a source searches an empty
    // list.
    auto found = finder_.find(mailboxes_ ? mailboxes_() : std::vector<std::shared_ptr<Mailbox>>{},
                              text_->text().toStdString(), scope);
    QString status;
    if (found) {
        unsigned count = found->numberOfMessages();
        status = tr("%n message(s) found", nullptr, static_cast<int>(count));
        // The two-argument arg() substitutes both texts in one pass, so a subject containing "%2"
        // is shown as it is.
        for (const auto& title : finder_.resultTitles())
            results_->addItem(tr("%1 \u2014 %2").arg(QString::fromStdString(title.subject),
                                                     QString::fromStdString(title.from)));
        if (count)
            finder_.showResults();
    }
    // An error can accompany a result: with 3 messages found, the status reads "3 message(s)
    // found" and the error follows on a second line.
    if (!finder_.error().empty())
        status += (status.isEmpty() ? QString() : QStringLiteral("\n")) + QString::fromStdString(finder_.error());
    status_->setText(status);
}
