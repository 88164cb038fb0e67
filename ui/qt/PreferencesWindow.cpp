/*
 * Shows the preferences as tabs of controls generated from Preferences::panels(), each field's
 * control being found again by its key. An edit goes to preferences_ as it is made, and the change
 * handler then updates the buttons and the values that depend on other fields; Save and Revert act
 * on preferences_ and reload the controls through refresh. refreshing_ separates the two
 * directions: while it is set, signals from controls being filled are not written back as edits.
 * makeControl and showValue must agree on the widget for each kind, because showValue casts
 * without a check.
 */
#include "ui/qt/PreferencesWindow.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDLocalizedString.h"
#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QColorDialog>
#include <QComboBox>
#include <QFont>
#include <QFontDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

QString fontTitle(const std::optional<PDDefaultsHandler::Font>& font)
{
    return font ? qs(PDUserDefaults::fontText(*font)) : QObject::tr("(none)");
}

QColor qColor(const PDDefaultsHandler::Color& color)
{
    return QColor::fromRgbF(static_cast<float>(color.red), static_cast<float>(color.green),
                            static_cast<float>(color.blue), static_cast<float>(color.alpha));
}

} // namespace

PreferencesWindow::PreferencesWindow(PDDefaultsHandler& handler, QWidget* parent)
    : QWidget(parent, Qt::Window), preferences_(handler)
{
    setWindowTitle(tr("Preferences"));
    auto* tabs = new QTabWidget(this);
    for (const auto& panel : Preferences::panels()) {
        auto* page = new QWidget(tabs);
        auto* form = new QFormLayout(page);
        for (const auto& field : panel.fields) {
            QWidget* control = makeControl(field);
            controls_[field.key] = control;
            // A check box carries its own title, so the label column is left empty.
            if (field.kind == Preferences::Kind::Boolean)
                form->addRow(QString(), control);
            else
                form->addRow(qs(PDLocalizedString(field.title, "")), control);
        }
        // Matched against the untranslated title, so it works in every language. refresh and
        // updateButtons use the list made here without testing for null, so one panel must have
        // this title.
        if (panel.title == "Header Detail")
            form->addRow(tr("Hidden fields"), makeHeaderDetailList());
        tabs->addTab(page, qs(PDLocalizedString(panel.title, "")));
    }

    revert_ = new QPushButton(tr("Revert"), this);
    save_ = new QPushButton(tr("Save"), this);
    save_->setDefault(true);
    connect(revert_, &QPushButton::clicked, this, &PreferencesWindow::revert);
    connect(save_, &QPushButton::clicked, this, &PreferencesWindow::save);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(revert_);
    buttons->addWidget(save_);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addLayout(buttons);

    // Set only now because both calls need the finished controls and buttons.
    preferences_.setChangeHandler([this] {
        updateButtons();
        showDerivedValues();
    });
    refresh();
    // Sized to its contents first, so that the placement works with the final size.
    adjustSize();
    ScreenPlacement::placeNew(this);
}

PreferencesWindow::~PreferencesWindow()
{
    // The change handler captures this window, and preferences_ is still alive at this point, so
    // the handler is removed before the widgets it touches go away.
    preferences_.setChangeHandler(nullptr);
}

QWidget* PreferencesWindow::control(const std::string& key) const
{
    auto it = controls_.find(key);
    return it == controls_.end() ? nullptr : it->second;
}

QWidget* PreferencesWindow::makeControl(const Preferences::Field& field)
{
    // The connections outlive this call, so each captures its own copy of the key rather than a
    // reference into the field.
    const std::string key = field.key;
    switch (field.kind) {
    case Preferences::Kind::Text:
    case Preferences::Kind::File:
    case Preferences::Kind::Number: {
        auto* edit = new QLineEdit(this);
        connect(edit, &QLineEdit::textChanged, this, [this, key](const QString& text) {
            if (!refreshing_)
                preferences_.setValue(key, text.toStdString());
        });
        return edit;
    }
    case Preferences::Kind::MultilineText: {
        auto* edit = new QPlainTextEdit(this);
        // Tab moves on to the next control, as in the single-line fields, instead of inserting a
        // tab character.
        edit->setTabChangesFocus(true);
        edit->setMaximumHeight(edit->fontMetrics().lineSpacing() * 4);
        // Unlike QLineEdit's signal, this one carries no text, so the lambda captures the editor
        // to read it.
        connect(edit, &QPlainTextEdit::textChanged, this, [this, key, edit] {
            if (!refreshing_)
                preferences_.setValue(key, edit->toPlainText().toStdString());
        });
        return edit;
    }
    case Preferences::Kind::Boolean: {
        auto* box = new QCheckBox(qs(PDLocalizedString(field.title, "")), this);
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            if (!refreshing_)
                preferences_.setBoolValue(key, on);
        });
        return box;
    }
    case Preferences::Kind::Choice: {
        auto* menu = new QComboBox(this);
        // The items are added before the signal is connected: the first one added becomes current,
        // which would otherwise be reported as an edit.
        for (const auto& choice : field.choices)
            menu->addItem(qs(choice));
        connect(menu, &QComboBox::currentTextChanged, this, [this, key](const QString& text) {
            if (!refreshing_)
                preferences_.setValue(key, text.toStdString());
        });
        return menu;
    }
    case Preferences::Kind::Font: {
        auto* button = new QPushButton(this);
        // The button itself holds no value; chooseFont stores the choice and has the title
        // redrawn, and chooseColor does the same for colors.
        connect(button, &QPushButton::clicked, this, [this, key] { chooseFont(key); });
        return button;
    }
    case Preferences::Kind::Color: {
        auto* button = new QPushButton(this);
        button->setMinimumWidth(80);
        connect(button, &QPushButton::clicked, this, [this, key] { chooseColor(key); });
        return button;
    }
    }
    return nullptr;
}

QWidget* PreferencesWindow::makeHeaderDetailList()
{
    auto* box = new QWidget(this);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    hiddenHeaders_ = new QListWidget(box);
    hiddenHeaders_->setSelectionMode(QAbstractItemView::SingleSelection);
    hideKey_ = new QLineEdit(box);
    hideKey_->setPlaceholderText(tr("Field name, e.g. X-Mailer"));
    addHidden_ = new QPushButton(tr("Hide"), box);
    removeHidden_ = new QPushButton(tr("Show"), box);
    auto* row = new QHBoxLayout;
    row->addWidget(hideKey_, 1);
    row->addWidget(addHidden_);
    row->addWidget(removeHidden_);
    layout->addWidget(hiddenHeaders_);
    layout->addLayout(row);
    connect(addHidden_, &QPushButton::clicked, this, &PreferencesWindow::addHiddenHeader);
    connect(hideKey_, &QLineEdit::returnPressed, this, &PreferencesWindow::addHiddenHeader);
    connect(removeHidden_, &QPushButton::clicked, this, &PreferencesWindow::removeHiddenHeader);
    // Only the Show button depends on the selection; updateButtons enables it while a row is
    // selected.
    connect(hiddenHeaders_, &QListWidget::itemSelectionChanged, this, &PreferencesWindow::updateButtons);
    return box;
}

// Filling a control emits the same signals as typing into it, so callers must set refreshing_
// first, as refresh and showDerivedValues do.
void PreferencesWindow::showValue(const Preferences::Field& field, QWidget* control)
{
    const std::string value = preferences_.value(field.key);
    switch (field.kind) {
    case Preferences::Kind::Text:
    case Preferences::Kind::File:
    case Preferences::Kind::Number: {
        auto* edit = static_cast<QLineEdit*>(control);
        edit->setText(qs(value));
        // The placeholder is visible only while the field is empty, so it can show what applies
        // without a value of its own.
        edit->setPlaceholderText(qs(preferences_.placeholder(field.key)));
        break;
    }
    case Preferences::Kind::MultilineText:
        static_cast<QPlainTextEdit*>(control)->setPlainText(qs(value));
        break;
    case Preferences::Kind::Boolean:
        static_cast<QCheckBox*>(control)->setChecked(preferences_.boolValue(field.key));
        break;
    case Preferences::Kind::Choice: {
        auto* menu = static_cast<QComboBox*>(control);
        // A stored value outside the choices is shown as it is, so saving it is refused
        // rather than silently replaced.
        if (menu->findText(qs(value)) < 0)
            menu->addItem(qs(value));
        menu->setCurrentText(qs(value));
        break;
    }
    case Preferences::Kind::Font:
        // With no font stored, only the message font is described as the system's; other font
        // fields show "(none)".
        if (auto font = preferences_.fontValue(field.key); !font && field.key == PDMessageFont)
            static_cast<QPushButton*>(control)->setText(tr("(the system's font)"));
        else
            static_cast<QPushButton*>(control)->setText(fontTitle(font));
        break;
    case Preferences::Kind::Color: {
        auto* button = static_cast<QPushButton*>(control);
        auto color = preferences_.colorValue(field.key);
        QColor shown = color ? qColor(*color) : QColor();
        button->setText(shown.isValid() ? shown.name() : tr("(none)"));
        // The title must stay readable on its own color: black has lightness 0 and gets white
        // text, while white, and a middle grey of 128 at just over 0.5, get black. name() leaves
        // out the alpha, so transparency does not show on the button.
        button->setStyleSheet(shown.isValid() ? QStringLiteral("background-color: %1; color: %2;")
                                                    .arg(shown.name(), shown.lightnessF() < 0.5 ? "white" : "black")
                                              : QString());
        break;
    }
    }
}

// Reloads every control and the hidden fields from preferences_. Rebuilding the list drops its
// selection, so the buttons are updated last, to match.
void PreferencesWindow::refresh()
{
    refreshing_ = true;
    for (const auto& panel : Preferences::panels())
        for (const auto& field : panel.fields)
            if (QWidget* shown = control(field.key))
                showValue(field, shown);
    hiddenHeaders_->clear();
    for (const auto& key : preferences_.hiddenHeaders())
        hiddenHeaders_->addItem(qs(key));
    refreshing_ = false;
    updateButtons();
}

// Runs from the change handler, possibly after each typed character, so it redraws only choices
// and placeholders. Setting the text of the field being edited would move its cursor to the end.
void PreferencesWindow::showDerivedValues()
{
    bool wasRefreshing = refreshing_;
    refreshing_ = true;
    for (const auto& panel : Preferences::panels()) {
        for (const auto& field : panel.fields) {
            QWidget* shown = control(field.key);
            if (field.kind == Preferences::Kind::Choice && shown)
                showValue(field, shown);
            else if (auto* edit = qobject_cast<QLineEdit*>(shown))
                edit->setPlaceholderText(qs(preferences_.placeholder(field.key)));
        }
    }
    // The earlier value is put back rather than false, so that a call made during a refresh does
    // not end the guard too soon.
    refreshing_ = wasRefreshing;
}

void PreferencesWindow::updateButtons()
{
    bool changes = preferences_.hasChanges();
    save_->setEnabled(changes);
    revert_->setEnabled(changes);
    removeHidden_->setEnabled(!hiddenHeaders_->selectedItems().isEmpty());
}

void PreferencesWindow::chooseFont(const std::string& key)
{
    QFont initial;
    if (auto font = preferences_.fontValue(key)) {
        initial.setFamily(qs(font->name));
        // A stored size of zero or less leaves the default font's size as the starting point.
        if (font->size > 0)
            initial.setPointSizeF(font->size);
    }
    bool chosen = false;
    QFont font = QFontDialog::getFont(&chosen, initial, this);
    if (!chosen)
        return;
    // pointSizeF is -1 for a font whose size is given in pixels; 12 points are stored in that
    // case.
    preferences_.setFontValue(key, {font.family().toStdString(), font.pointSizeF() > 0 ? font.pointSizeF() : 12.0});
    refresh();
}

void PreferencesWindow::chooseColor(const std::string& key)
{
    QColor initial = Qt::black;
    if (auto color = preferences_.colorValue(key))
        initial = qColor(*color);
    QColor color = QColorDialog::getColor(initial, this, QString(), QColorDialog::ShowAlphaChannel);
    // Cancelling the dialog returns an invalid color, and the stored one is kept.
    if (!color.isValid())
        return;
    preferences_.setColorValue(key, {color.redF(), color.greenF(), color.blueF(), color.alphaF()});
    refresh();
}

void PreferencesWindow::addHiddenHeader()
{
    // When the name is refused, the typed text stays in the field so that it can be corrected.
    if (!preferences_.addHiddenHeader(hideKey_->text().toStdString())) {
        QApplication::beep();
        return;
    }
    hideKey_->clear();
    refresh();
}

void PreferencesWindow::removeHiddenHeader()
{
    // The loop holds pointers to the list's items. refresh deletes those items, so it may run only
    // after the loop; the change handler does not rebuild the list.
    for (auto* item : hiddenHeaders_->selectedItems())
        preferences_.removeHiddenHeader(item->text().toStdString());
    refresh();
}

void PreferencesWindow::save()
{
    std::string error;
    // After a failed save the controls are not reloaded, so the edits remain on the screen for
    // another attempt.
    if (!preferences_.save(&error)) {
        ErrorHandler::mainHandler().presentWarning(error);
        return;
    }
    refresh();
}

void PreferencesWindow::revert()
{
    preferences_.revert();
    refresh();
}
