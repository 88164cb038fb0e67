/*
 * Draws the state of an AddressBookController in three list columns, a text field and a row of
 * buttons, and hands user actions back to it. Clicks, typing and button presses go to the
 * controller, and its change handler calls refresh, which copies titles, selections, text and
 * button states into the widgets. Because refresh itself alters selections, the refreshing_ flag
 * and signal blockers keep those alterations from returning as clicks. The controller is held by
 * reference and holds callbacks into the window, so it must outlive the window, whose destructor
 * clears them.
 */
#include "ui/qt/AddressBookWindow.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"
#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

QString qt(const std::string& text)
{
    return QString::fromStdString(text);
}

// A browser column whose dragged entries are plain text, "a, b", for address fields.
class BrowserColumn : public QListWidget {
public:
    using QListWidget::QListWidget;

protected:
    // Plain text is the only format offered, so that an ordinary text field can take the drop.
    QStringList mimeTypes() const override { return {QStringLiteral("text/plain")}; }
    QMimeData* mimeData(const QList<QListWidgetItem*>& items) const override
    {
        QStringList texts;
        for (const QListWidgetItem* item : items)
            texts << item->text();
        // The caller takes ownership of the returned data, as Qt's drag code expects, so it has no
        // parent here.
        auto* data = new QMimeData;
        data->setText(texts.join(QStringLiteral(", ")));
        return data;
    }
};

} // namespace

AddressBookWindow::AddressBookWindow(AddressBookController& controller, QWidget* parent)
    : QWidget(parent, Qt::Window), controller_(controller)
{
    setWindowTitle(tr("Address Book"));

    auto* browser = new QHBoxLayout;
    for (size_t index = 0; index < columns_.size(); ++index) {
        auto* column = new BrowserColumn(this);
        column->setSelectionMode(index == 0 ? QAbstractItemView::SingleSelection
                                            : QAbstractItemView::ExtendedSelection);
        // The first column only picks what the next ones list, so its rows can be neither dragged
        // nor selected several at a time.
        column->setDragEnabled(index > 0);
        column->setDragDropMode(index > 0 ? QAbstractItemView::DragOnly : QAbstractItemView::NoDragDrop);
        // The index is captured by value because the loop variable is gone by the time a click
        // arrives.
        connect(column, &QListWidget::itemSelectionChanged, this, [this, index] { columnClicked(index); });
        connect(column, &QListWidget::itemDoubleClicked, this, [this] { controller_.browserDoubleClicked(); });
        browser->addWidget(column);
        columns_[index] = column;
    }

    textField_ = new QLineEdit(this);
    addButton_ = new QPushButton(tr("Add"), this);
    removeButton_ = new QPushButton(tr("Remove"), this);
    addGroupButton_ = new QPushButton(tr("Add Group"), this);
    toButton_ = new QPushButton(tr("To"), this);
    ccButton_ = new QPushButton(tr("Cc"), this);
    toButton_->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(addButton_);
    buttons->addWidget(removeButton_);
    buttons->addWidget(addGroupButton_);
    buttons->addStretch(1);
    buttons->addWidget(toButton_);
    buttons->addWidget(ccButton_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(browser, 1);
    layout->addWidget(textField_);
    layout->addLayout(buttons);

    // textEdited fires for the user's typing and not for setText, so refresh can write to the
    // field without calling the controller again.
    connect(textField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        controller_.controlTextDidChange(text.toStdString());
        refresh();
    });
    connect(addButton_, &QPushButton::clicked, this, [this] { controller_.add(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { controller_.remove(); });
    connect(addGroupButton_, &QPushButton::clicked, this, [this] { controller_.addGroup(); });
    connect(toButton_, &QPushButton::clicked, this, [this] { controller_.performTo(); });
    connect(ccButton_, &QPushButton::clicked, this, [this] { controller_.cc(); });

    controller_.setChangeHandler([this] { refresh(); });
    controller_.setBeeper([] { QApplication::beep(); });
    refresh();
    resize(620, 360);
    ScreenPlacement::placeNew(this);
}

AddressBookWindow::~AddressBookWindow()
{
    // Both callbacks are dropped before the widgets go, since the change handler captures this
    // window and would otherwise run on a destroyed object.
    controller_.setChangeHandler(nullptr);
    controller_.setBeeper(nullptr);
}

void AddressBookWindow::display()
{
    show();
    raise();
    activateWindow();
    controller_.display();
}

void AddressBookWindow::columnClicked(size_t index)
{
    if (refreshing_)
        return;
    std::vector<std::string> titles;
    // In the column's order, not the order of clicking.
    for (int row = 0; row < columns_[index]->count(); ++row)
        if (columns_[index]->item(row)->isSelected())
            titles.push_back(columns_[index]->item(row)->text().toStdString());
    controller_.browserClicked(index, std::move(titles));
}

void AddressBookWindow::refresh()
{
    refreshing_ = true;
    for (size_t index = 0; index < columns_.size(); ++index) {
        QListWidget* column = columns_[index];
        // Blocks the column's own signals for this pass, so clearing, filling and selecting rows
        // reports no selection change.
        const QSignalBlocker blocker(column);
        QStringList titles;
        for (const std::string& title : controller_.columnTitles(index))
            titles << qt(title);
        QStringList shown;
        for (int row = 0; row < column->count(); ++row)
            shown << column->item(row)->text();
        // The rows are rebuilt only when the titles differ, because clear would lose the scroll
        // position and the current row on every click.
        if (shown != titles) {
            column->clear();
            column->addItems(titles);
        }
        const std::vector<std::string>& selected = controller_.selectedTitles(index);
        for (int row = 0; row < column->count(); ++row) {
            QListWidgetItem* item = column->item(row);
            // Rows are matched to the controller's selection by their text, the same key
            // columnClicked sends.
            const bool on = std::find(selected.begin(), selected.end(), item->text().toStdString()) != selected.end();
            if (item->isSelected() != on)
                item->setSelected(on);
        }
    }
    // An unconditional setText would send the cursor to the end of the field while the user types
    // in the middle.
    if (textField_->text().toStdString() != controller_.text())
        textField_->setText(qt(controller_.text()));
    const AddressBookController::Buttons& state = controller_.buttons();
    addButton_->setEnabled(state.add);
    removeButton_->setEnabled(state.remove);
    addGroupButton_->setEnabled(state.addGroup);
    toButton_->setEnabled(state.to);
    ccButton_->setEnabled(state.cc);
    showColumns();
    refreshing_ = false;
}

// Columns with entries are shown; when the window is too narrow for all of them, the
// deepest ones stay in view.
void AddressBookWindow::showColumns()
{
    const int visible = AddressBookController::maximumVisibleColumns(
        width(), PDUserDefaults::standardUserDefaults().integerForKey(PDDefaults::AddressBookBrowserWidth));
    // With 3 columns in use and room for 2, first is 1 and columns 1 and 2 show. With 2 in use and
    // room for 3, the difference of -1 is raised to 0, and the unused third column stays hidden.
    const int used = static_cast<int>(controller_.columnCount());
    const int first = std::max(0, used - visible);
    for (int index = 0; index < static_cast<int>(columns_.size()); ++index)
        columns_[static_cast<size_t>(index)]->setVisible(index >= first && index < used);
}

void AddressBookWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    showColumns();
}

void AddressBookWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // ActivationChange also arrives when the window loses activation, hence the second test.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        controller_.windowDidBecomeKey();
        refresh();
    }
}
