/*
 * Shows one Composer's message in a window and carries edits between the two. QtComposerView
 * receives the composer's change calls and passes them to the show methods, which refill the
 * widgets; signals from the widgets go back through fieldEdited, textEdited and selectionMoved.
 * Loops are broken by comparing with the composer's value and by programmatic_, set while code
 * changes the text view. Composer ranges count UTF-8 bytes while Qt positions count UTF-16 units,
 * so each crossing is converted. Formatting commands run through format, which applies a
 * FormattingController to the text and writes the result back.
 */
#include "ui/qt/ComposerWindow.h"

#include "ui/Preferences.h"
#include "ui/SpellChecker.h"
#include "ui/qt/RichTextDocument.h"
#include "ui/qt/ScreenPlacement.h"
#include "ui/qt/SpellingHighlighter.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontComboBox>
#include <QFontDialog>
#include <QMenu>
#include <QMenuBar>
#include <QPrintDialog>
#include <QPrinter>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolBar>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {

QString fromUTF8(const std::string& text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Character position in the window's text for a byte offset of the composer's, and back.
int characterPosition(const std::string& text, std::size_t byteOffset)
{
    // In "é!" the first letter takes two bytes, so byte offset 2 gives position 1. An offset past
    // the end is cut to the text's size, which gives the end position.
    return static_cast<int>(fromUTF8(text.substr(0, std::min(byteOffset, text.size()))).size());
}

// The reverse of characterPosition: in "é!" position 1 gives byte offset 2. The part left of the
// position is encoded and its bytes are counted.
std::size_t byteOffset(const QString& text, int position)
{
    return static_cast<std::size_t>(text.left(position).toUtf8().size());
}

// One chooser serves the whole program. It is empty until setFileChooser fills it, and an empty
// function tests false, which makes the caller open Qt's own dialog. The three functions below
// work the same way for fonts, colours and printing.
ComposerWindow::FileChooser& fileChooser()
{
    static ComposerWindow::FileChooser chooser;
    return chooser;
}

ComposerWindow::FontChooser& fontChooser()
{
    static ComposerWindow::FontChooser chooser;
    return chooser;
}

ComposerWindow::ColorChooser& colorChooser()
{
    static ComposerWindow::ColorChooser chooser;
    return chooser;
}

ComposerWindow::PrintSetup& printSetup()
{
    static ComposerWindow::PrintSetup setup;
    return setup;
}

// Sizes the size box offers: steps of two points, which the enriched encoding keeps.
const int FontSizes[] = {8, 10, 12, 14, 16, 18, 20, 24, 28, 32, 36, 48};

// The local files that dragged or pasted data names; empty when it names anything else.
QStringList localFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
        // A single address that is no local file discards those already collected, so a mixed drop
        // is inserted by QTextEdit as usual instead of being attached in part.
        if (!url.isLocalFile())
            return {};
        files.append(url.toLocalFile());
    }
    return files;
}

// The text view: files dropped or pasted onto it become attachments at the drop point.
class ComposerTextView : public QTextEdit {
public:
    ComposerTextView(std::function<void(const QStringList&)> attach, QWidget* parent)
        : QTextEdit(parent), attach_(std::move(attach))
    {
    }
    // Set after construction, because the highlighter is built on this view's document. While it
    // is null the context menu has just the standard entries.
    SpellingHighlighter* highlighter = nullptr;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override
    {
        // The caller owns the menu createStandardContextMenu returns. The spelling actions are
        // made with the menu as their parent argument, and exec blocks until the user has chosen,
        // so the menu lives long enough.
        std::unique_ptr<QMenu> menu(createStandardContextMenu(event->pos()));
        if (highlighter) {
            int position = cursorForPosition(event->pos()).position();
            // Spelling entries go before the first standard one. For an empty menu value(0) gives
            // null, and insertActions then appends them.
            QList<QAction*> spelling = highlighter->actionsAt(this, position, menu.get());
            if (!spelling.isEmpty())
                menu->insertActions(menu->actions().value(0), spelling);
        }
        menu->exec(event->globalPos());
    }
    bool canInsertFromMimeData(const QMimeData* source) const override
    {
        return !localFiles(source).isEmpty() || QTextEdit::canInsertFromMimeData(source);
    }
    void insertFromMimeData(const QMimeData* source) override
    {
        QStringList files = localFiles(source);
        if (files.isEmpty())
            QTextEdit::insertFromMimeData(source);
        else
            attach_(files);
    }

private:
    std::function<void(const QStringList&)> attach_;
};

// Stands between the composer, which owns its view, and the window. The QPointer becomes null if
// Qt deletes the window first, so each call tests it before use.
class QtComposerView : public ComposerView {
public:
    explicit QtComposerView(ComposerWindow* window) : window_(window) {}
    ~QtComposerView() override
    {
        // The call can come from inside one of the window's own signal handlers, for example a
        // click on Deliver, so the window is hidden now and deleted once control is back in the
        // event loop. A plain delete would destroy the button while it is still emitting.
        if (window_) {
            window_->hide();
            window_->deleteLater();
        }
    }
    void fieldsChanged() override { if (window_) window_->showFields(); }
    void textChanged() override { if (window_) window_->showText(); }
    void titleChanged() override { if (window_) window_->showTitle(); }
    void controlsChanged() override { if (window_) window_->showControls(); }
    void focusToField() override { if (window_) window_->focusTo(); }
    void focusText() override { if (window_) window_->focusText(); }
    void showWindow() override
    {
        if (!window_)
            return;
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    // Closing only hides the window; the destructor above is what schedules its deletion.
    void closeWindow() override { if (window_) window_->hide(); }
    bool isVisible() const override { return window_ && window_->isVisible(); }
    ComposerWindow* window() const { return window_; }

private:
    QPointer<ComposerWindow> window_;
};

} // namespace

// The new window has no parent to delete it, so its lifetime rests on the returned view.
std::unique_ptr<ComposerView> ComposerWindow::makeView(Composer& composer)
{
    return std::make_unique<QtComposerView>(new ComposerWindow(composer));
}

std::shared_ptr<Composer> ComposerWindow::openComposer(std::shared_ptr<ComposerSource> source)
{
    auto composer = Composer::composerWithSource(std::move(source));
    // A composer that already has a view keeps it and its window. The view is in place before
    // display is called, so there is something for it to show.
    if (!composer->view())
        composer->setView(makeView(*composer));
    composer->display();
    return composer;
}

// Returns null for a null draft. When composerForDraft finds a composer for the draft, that one is
// displayed again, so the same draft does not get a second window with competing edits. Otherwise
// a fresh composer is opened and then loaded with the draft.
std::shared_ptr<Composer> ComposerWindow::openDraft(const MessagePtr& draft)
{
    if (!draft)
        return nullptr;
    auto composer = Composer::composerForDraft(draft);
    if (composer) {
        composer->display();
        return composer;
    }
    composer = openComposer();
    composer->editDraft(draft);
    return composer;
}

std::shared_ptr<Composer> ComposerWindow::activeComposer()
{
    auto open = Composer::openComposers();
    for (const auto& composer : open) {
        // The view may be null or of another ComposerView class; dynamic_cast gives null for both
        // and the composer is passed over.
        auto* view = dynamic_cast<QtComposerView*>(composer->view());
        if (view && view->window() && view->window()->isActiveWindow())
            return composer;
    }
    // With no composer window active, the last one in the list stands in, and null is returned
    // when none is open.
    return open.empty() ? nullptr : open.back();
}

// The order matters here. buildFormatBar creates the actions that buildMenus looks up, and both
// must be done before showControls, which reaches the bar, the actions and the font panel entry
// through showFormatState. The signals are connected before the first filling, which is harmless
// because the field handlers compare values and showText sets programmatic_.
ComposerWindow::ComposerWindow(Composer& composer, QWidget* parent) : QWidget(parent), composer_(composer)
{
    // Closing must not delete the window behind the view's back; QtComposerView's destructor does
    // that.
    setAttribute(Qt::WA_DeleteOnClose, false);
    toField_ = new QLineEdit(this);
    ccField_ = new QLineEdit(this);
    bccField_ = new QLineEdit(this);
    subjectField_ = new QLineEdit(this);
    textView_ = new ComposerTextView([this](const QStringList& files) { attachFiles(files); }, this);
    deliverButton_ = new QPushButton(tr("Deliver"), this);
    saveButton_ = new QPushButton(tr("Save Draft"), this);
    attachButton_ = new QPushButton(tr("Attach..."), this);
    attachButton_->setToolTip(tr("Attach files at the insertion point"));
    mailTypeButton_ = new QToolButton(this);
    readReceiptButton_ = new QToolButton(this);
    readReceiptButton_->setText(tr("Receipt"));
    readReceiptButton_->setCheckable(true);
    auto* includeButton = new QToolButton(this);
    includeButton->setText(tr("Include"));
    includeButton->setToolTip(tr("Quote the selected message"));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(deliverButton_);
    buttons->addWidget(saveButton_);
    buttons->addStretch(1);
    buttons->addWidget(attachButton_);
    buttons->addWidget(includeButton);
    buttons->addWidget(readReceiptButton_);
    buttons->addWidget(mailTypeButton_);
    auto* fields = new QFormLayout;
    fields->addRow(tr("To:"), toField_);
    fields->addRow(tr("Cc:"), ccField_);
    fields->addRow(tr("Bcc:"), bccField_);
    fields->addRow(tr("Subject:"), subjectField_);
    buildFormatBar();
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addLayout(fields);
    layout->addWidget(formatBar_);
    layout->addWidget(textView_, 1);
    buildMenus();
    layout->setMenuBar(menuBar_);

    highlighter_ = new SpellingHighlighter(textView_->document(),
                                           SpellChecker::isEnabled() ? SpellChecker::shared() : nullptr);
    static_cast<ComposerTextView*>(textView_)->highlighter = highlighter_;
    preferenceObserver_ = PDNotificationCenter::defaultCenter().addObserver(
        PDPreferenceDidChange, nullptr, [this](const PDNotification& notification) {
            auto key = notification.userInfo().find(PDPreferenceKey);
            if (key == notification.userInfo().end())
                return;
            // The pointer form of any_cast gives null for a value that is not a string instead of
            // throwing, so such a notification is ignored.
            if (const auto* name = std::any_cast<std::string>(&key->second); name && *name == PDCheckSpellingKey)
                followSpellingPreference();
        });

    // Only the To and Cc fields are watched, since these are the two eventFilter completes
    // addresses in.
    toField_->installEventFilter(this);
    ccField_->installEventFilter(this);
    // textChanged rather than textEdited, so that undo and redo in a field reach the composer.
    connect(toField_, &QLineEdit::textChanged, this, [this] { fieldEdited(toField_, &Composer::setTo, &Composer::to); });
    connect(ccField_, &QLineEdit::textChanged, this, [this] { fieldEdited(ccField_, &Composer::setCc, &Composer::cc); });
    connect(bccField_, &QLineEdit::textChanged, this,
            [this] { fieldEdited(bccField_, &Composer::setBcc, &Composer::bcc); });
    connect(subjectField_, &QLineEdit::textChanged, this,
            [this] { fieldEdited(subjectField_, &Composer::setSubject, &Composer::subject); });
    connect(textView_, &QTextEdit::textChanged, this, [this] { textEdited(); });
    connect(textView_, &QTextEdit::cursorPositionChanged, this, [this] { selectionMoved(); });
    connect(textView_, &QTextEdit::currentCharFormatChanged, this, [this] { showFormatState(); });
    // Each action may close the window, which deletes it later: nothing after the call.
    connect(deliverButton_, &QPushButton::clicked, this, [this] { composer_.deliver(); });
    connect(saveButton_, &QPushButton::clicked, this, [this] { composer_.saveMessage(); });
    connect(mailTypeButton_, &QToolButton::clicked, this, [this] { composer_.changeMailType(); });
    connect(readReceiptButton_, &QToolButton::clicked, this, [this] { composer_.readReceiptToggled(); });
    connect(includeButton, &QToolButton::clicked, this, [this] { composer_.includeMessage(); });
    auto* send = new QAction(tr("Deliver"), this);
    send->setShortcuts({QKeySequence(tr("Ctrl+Return")), QKeySequence(tr("Ctrl+Enter"))});
    connect(send, &QAction::triggered, this, [this] { composer_.deliver(); });
    auto* save = new QAction(tr("Save Draft"), this);
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, this, [this] { composer_.saveMessage(); });
    addActions({send, save});
    connect(attachButton_, &QPushButton::clicked, this, [this] {
        QStringList files = fileChooser() ? fileChooser()(this)
                                          : QFileDialog::getOpenFileNames(this, tr("Attach"));
        attachFiles(files);
    });

    showFields();
    showText();
    showTitle();
    showControls();
    resize(600, 480);
    // Each other composer open already moves this one a step down, from the kept frame when
    // there is one. (This one is among the open ones only when its window is made after it
    // was opened.)
    unsigned cascade = 0;
    for (const auto& other : Composer::openComposers())
        cascade += other.get() != &composer_ ? 1 : 0;
    // While this is set saveFrame returns at once, so moving the window to its cascaded place does
    // not overwrite the kept frame.
    placing_ = true;
    if (auto kept = Composer::savedFrame()) {
        kept->x += static_cast<int>(cascade) * WindowPlacement::CascadeRight;
        kept->y += static_cast<int>(cascade) * WindowPlacement::CascadeDown;
        // Placed at the size it will have, never below the smallest the window can be.
        kept->width = std::max(kept->width, minimumSizeHint().width());
        kept->height = std::max(kept->height, minimumSizeHint().height());
        ScreenPlacement::restore(this, *kept);
    } else {
        ScreenPlacement::placeNew(this, cascade);
    }
    placing_ = false;
}

ComposerWindow::~ComposerWindow() = default;

// Each setText emits textChanged and so reaches fieldEdited, which finds the value equal to the
// composer's and stops there.
void ComposerWindow::showFields()
{
    toField_->setText(fromUTF8(composer_.to()));
    ccField_->setText(fromUTF8(composer_.cc()));
    bccField_->setText(fromUTF8(composer_.bcc()));
    subjectField_->setText(fromUTF8(composer_.subject()));
}

// Replaces everything in the text view with the composer's text and selection. programmatic_ is
// set throughout, because the filling emits the same signals as typing and a half-filled view
// would otherwise be reported as the user's edit.
void ComposerWindow::showText()
{
    programmatic_ = true;
    const std::string& text = composer_.text().string();
    PDFont font = composer_.textFont();
    QFont qfont = textView_->font();
    // An empty name or a size of 0 leaves the view's present family or size alone.
    if (!font.name.empty())
        qfont.setFamily(fromUTF8(font.name));
    if (font.size > 0)
        qfont.setPointSizeF(font.size);
    qfont.setFixedPitch(!composer_.allowsRichText());
    // The font has to be set before the filling below, since documentOptions takes its base font
    // from the view.
    textView_->setFont(qfont);
    textView_->setAcceptRichText(composer_.allowsRichText());
    // Plain text stays plain unless it holds attachments, which only a document can keep.
    richShown_ = composer_.allowsRichText() || !composer_.text().attachments().empty();
    // richShown_ must agree with the way the view was filled, because shownText and selectionMoved
    // rely on it later to read the view back.
    if (richShown_) {
        // Like setPlainText: the filling is no step the user can undo.
        textView_->setUndoRedoEnabled(false);
        RichTextDocument::fill(*textView_->document(), composer_.text(), documentOptions());
        textView_->setUndoRedoEnabled(true);
    } else {
        textView_->setPlainText(fromUTF8(text));
    }
    QTextCursor cursor = textView_->textCursor();
    PDTextRange selection = composer_.selection();
    // The first call places the anchor and the second moves only the cursor, which leaves the
    // range between them selected. For "é!" with the second character selected, bytes 2 to 3
    // become positions 1 to 2.
    cursor.setPosition(characterPosition(text, selection.location));
    cursor.setPosition(characterPosition(text, selection.end()), QTextCursor::KeepAnchor);
    textView_->setTextCursor(cursor);
    textView_->ensureCursorVisible();
    programmatic_ = false;
}

// A title "a[*]" is set as "a[*][*][*]": the first pair shows a literal "[*]" and the last one is
// the place of the edited mark, which setWindowModified in showControls turns on or off.
void ComposerWindow::showTitle()
{
    // "[*]" is where Qt shows the edited mark; one in the title itself is doubled to stay literal.
    setWindowTitle(fromUTF8(composer_.title()).replace(QStringLiteral("[*]"), QStringLiteral("[*][*]"))
                   + QStringLiteral("[*]"));
}

void ComposerWindow::showControls()
{
    mailTypeButton_->setText(fromUTF8(composer_.mailType()));
    mailTypeButton_->setToolTip(fromUTF8(composer_.mailTypeToolTip()));
    // setChecked does not emit clicked, the signal connected to readReceiptToggled, so showing the
    // state does not toggle it in the composer.
    readReceiptButton_->setChecked(composer_.isReadReceiptRequested());
    readReceiptButton_->setToolTip(fromUTF8(composer_.readReceiptToolTip()));
    setWindowModified(composer_.isEdited());
    followSpellingPreference();
    // The mail type decides whether rich text is allowed, so the formatting controls are brought
    // up to date along with its button.
    showFormatState();
}

// A null checker stands for spelling being off. This runs when the preference changes and on every
// showControls, so calling it again with nothing changed must do no harm.
void ComposerWindow::followSpellingPreference()
{
    if (highlighter_)
        highlighter_->setChecker(SpellChecker::isEnabled() ? SpellChecker::shared() : nullptr);
}

void ComposerWindow::focusTo()
{
    toField_->setFocus();
    // With the whole address selected, typing replaces it.
    toField_->selectAll();
}

void ComposerWindow::focusText()
{
    textView_->setFocus();
}

// Reads the view back in the form showText filled it: a document with its formatting and
// attachments, or plain text alone.
PDRichText ComposerWindow::shownText() const
{
    if (richShown_)
        return RichTextDocument::richText(*textView_->document());
    return PDRichText(textView_->toPlainText().toStdString());
}

// Passes the user's change of the text to the composer with the selection that goes with it. The
// text is read back in full each time, since textChanged does not say what changed.
void ComposerWindow::textEdited()
{
    if (programmatic_)
        return;
    PDRichText shown = shownText();
    // The highlighter redraws without changing the text.
    if (shown == composer_.text())
        return;
    // Document positions count UTF-16 units of the text as read back, attachments included.
    QString text = fromUTF8(shown.string());
    QTextCursor cursor = textView_->textCursor();
    // selectionStart is never after selectionEnd, whichever way the user dragged, so the length
    // cannot go below zero. Positions 1 to 2 in "é!" become bytes 2 to 3, passed as location 2 and
    // length 1.
    std::size_t start = byteOffset(text, cursor.selectionStart());
    std::size_t end = byteOffset(text, cursor.selectionEnd());
    composer_.userEditedText(std::move(shown), {start, end - start});
}

// Tells the composer where the insertion point or selection is, in bytes. For a rich document the
// offsets are counted in the composer's own string, so that string has to match what the view
// shows.
void ComposerWindow::selectionMoved()
{
    if (programmatic_)
        return;
    QTextCursor cursor = textView_->textCursor();
    QString text = richShown_ ? fromUTF8(composer_.text().string()) : textView_->toPlainText();
    std::size_t start = byteOffset(text, cursor.selectionStart());
    composer_.setSelection({start, byteOffset(text, cursor.selectionEnd()) - start});
}

// The chooser applies to all composer windows from then on. Setting an empty function brings Qt's
// dialog back.
void ComposerWindow::setFileChooser(FileChooser chooser)
{
    fileChooser() = std::move(chooser);
}

void ComposerWindow::setFontChooser(FontChooser chooser)
{
    fontChooser() = std::move(chooser);
}

void ComposerWindow::setColorChooser(ColorChooser chooser)
{
    colorChooser() = std::move(chooser);
}

void ComposerWindow::setPrintSetup(PrintSetup setup)
{
    printSetup() = std::move(setup);
}

void ComposerWindow::attachFiles(const QStringList& paths)
{
    // A drop moves the view's cursor without telling; the files go where it is now. Each
    // attachment refills the text and the insertion point moves past it for the next. A
    // file that cannot be read gets its own alert and the rest still go in; when the mail
    // type cannot carry files at all, its one alert covers them all.
    selectionMoved();
    // encodeName turns the path into the bytes the file system uses, which need not be UTF-8. The
    // loop stops early only when a file was refused and the mail type carries no attachments.
    for (const QString& path : paths)
        if (!composer_.attachFile(QFile::encodeName(path).toStdString()) && !composer_.carriesAttachments())
            break;
}

void ComposerWindow::completeField(QLineEdit* field, Composer::Field which)
{
    QString text = field->text();
    std::string bytes = text.toStdString();
    // After a completion the added part stays selected with the cursor at its end. Starting from
    // the selection's beginning makes the next Escape work from what the user typed, not from the
    // suggestion.
    std::size_t point = byteOffset(text, field->hasSelectedText() ? field->selectionStart() : field->cursorPosition());
    auto completion = composer_.complete(which, bytes, point);
    if (!completion) {
        QApplication::beep();
        return;
    }
    // This setText emits textChanged, so the completed address reaches the composer through
    // fieldEdited.
    field->setText(fromUTF8(completion->text));
    int from = characterPosition(completion->text, completion->insertionPoint);
    int to = characterPosition(completion->text, completion->markedSuffix.end());
    // If "an" was completed to "anna" with the insertion point at 2 and the suffix ending at 4,
    // two characters are selected from position 2. The next key typed replaces them.
    field->setSelection(from, to - from);
}

bool ComposerWindow::eventFilter(QObject* watched, QEvent* event)
{
    if ((watched == toField_ || watched == ccField_) && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Escape completes the address typed so far; the next Escape offers the next one.
        if (key->key() == Qt::Key_Escape) {
            completeField(static_cast<QLineEdit*>(watched),
                          watched == toField_ ? Composer::Field::To : Composer::Field::Cc);
            // Returning true keeps Escape from the field and from the rest of Qt's key handling.
            return true;
        }
        // Any other key press ends the run of completions and then goes on to the field as usual.
        composer_.endCompletion();
    }
    return QWidget::eventFilter(watched, event);
}

void ComposerWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    saveFrame();
}

void ComposerWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    saveFrame();
}

// Keeps the frame for later composer windows. Moves and resizes of a hidden window, or of one
// still being placed by the constructor, are not the user's and are passed over.
void ComposerWindow::saveFrame()
{
    if (placing_ || !isVisible())
        return;
    Composer::saveFrame(ScreenPlacement::frame(this));
}

void ComposerWindow::closeEvent(QCloseEvent* event)
{
    // Saved before the composer is asked, because closing hides the window and saveFrame ignores a
    // hidden one.
    saveFrame();
    // The composer decides; when it closes, its view hides and deletes this window.
    event->ignore();
    // Nothing may follow this call that relies on the window staying open.
    composer_.performClose();
}

// Menus, formatting, the font panel, printing, undo.

RichTextDocument::Options ComposerWindow::documentOptions() const
{
    RichTextDocument::Options options;
    options.baseFont = textView_->font();
    options.fixedPitchFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    return options;
}

// Makes one action and puts it on the bar, which must exist by now. The title serves the menu and
// the tool tip, the short button text serves the bar. It is recorded by command so that buildMenus
// can add the same action and showFormatState can update it.
QAction* ComposerWindow::addFormatAction(FormattingController::Command command, const QString& title,
                                         const QString& button, const QKeySequence& shortcut)
{
    auto* action = new QAction(title, this);
    action->setIconText(button);
    action->setToolTip(title);
    if (!shortcut.isEmpty())
        action->setShortcut(shortcut);
    // Only these three are on or off for a character, so only they can be checked. showFormatState
    // sets their marks from the text, whatever the click did to them.
    bool character = command == FormattingController::Command::Bold || command == FormattingController::Command::Italic ||
                     command == FormattingController::Command::Underline;
    action->setCheckable(character);
    // The command is captured by value because this lambda outlives the call. triggered is not
    // emitted by setChecked, so showing the state does not run the command.
    connect(action, &QAction::triggered, this, [this, command] {
        format([command](FormattingController& controller) { controller.perform(command); });
    });
    formatActions_[command] = action;
    formatBar_->addAction(action);
    // The bar makes the button when the action is added, so it can be asked for only after
    // addAction.
    formatButtons_[command] = qobject_cast<QToolButton*>(formatBar_->widgetForAction(action));
    return action;
}

void ComposerWindow::buildFormatBar()
{
    using Command = FormattingController::Command;
    // A tool bar, so that a narrow window moves what does not fit into its extension menu.
    formatBar_ = new QToolBar(this);
    formatBar_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    formatBar_->setIconSize(QSize(16, 16));
    fontFamilyBox_ = new QFontComboBox(formatBar_);
    fontFamilyBox_->setToolTip(tr("Font"));
    fontSizeBox_ = new QComboBox(formatBar_);
    // Editable, so that a size not in the list can be typed.
    fontSizeBox_->setEditable(true);
    fontSizeBox_->setToolTip(tr("Size"));
    for (int size : FontSizes)
        fontSizeBox_->addItem(QString::number(size));
    fontFamilyBox_->setMaximumWidth(180);
    formatBar_->addWidget(fontFamilyBox_);
    formatBar_->addWidget(fontSizeBox_);
    // activated: the user's choice only, never the box following the selection.
    connect(fontFamilyBox_, &QComboBox::textActivated, this, [this](const QString& family) {
        format([&](FormattingController& controller) { controller.setFontFamily(family.toStdString()); });
    });
    connect(fontSizeBox_, &QComboBox::textActivated, this, [this](const QString& text) {
        bool ok = false;
        double size = text.toDouble(&ok);
        // "12.5" and "400" are applied. "abc", "0" and "500" are not, and showFormatState puts the
        // current size back in the box.
        if (ok && size > 0 && size <= 400)
            format([&](FormattingController& controller) { controller.setFontSize(size); });
        else
            showFormatState();
    });

    addFormatAction(Command::Bold, tr("Bold"), tr("B"), QKeySequence(Qt::CTRL | Qt::Key_B));
    addFormatAction(Command::Italic, tr("Italic"), tr("I"), QKeySequence(Qt::CTRL | Qt::Key_I));
    addFormatAction(Command::Underline, tr("Underline"), tr("U"), QKeySequence(Qt::CTRL | Qt::Key_U));
    colorAction_ = new QAction(tr("Text Colour..."), this);
    colorAction_->setIconText(tr("Colour"));
    connect(colorAction_, &QAction::triggered, this, [this] { chooseColor(); });
    formatBar_->addAction(colorAction_);
    addFormatAction(Command::AlignLeft, tr("Align Left"), tr("Left"), QKeySequence(Qt::CTRL | Qt::Key_BraceLeft));
    addFormatAction(Command::AlignCenter, tr("Centre"), tr("Centre"), QKeySequence(Qt::CTRL | Qt::Key_Bar));
    addFormatAction(Command::AlignRight, tr("Align Right"), tr("Right"), QKeySequence(Qt::CTRL | Qt::Key_BraceRight));
    addFormatAction(Command::AlignJustified, tr("Justify"), tr("Justify"));
    addFormatAction(Command::Outdent, tr("Decrease Indent"), tr("<"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    addFormatAction(Command::Indent, tr("Increase Indent"), tr(">"), QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
    addFormatAction(Command::BulletedList, tr("Bulleted List"), QString::fromUtf8("\xE2\x80\xA2"));
    addFormatAction(Command::NumberedList, tr("Numbered List"), tr("1."));
    addFormatAction(Command::PlainText, tr("Plain Text"), tr("Plain"));
}

// Must run after buildFormatBar, since the at lookups below throw for a command not yet recorded.
// The Format menu shares its actions with the bar, so enabling or checking one changes both
// places.
void ComposerWindow::buildMenus()
{
    using Command = FormattingController::Command;
    menuBar_ = new QMenuBar(this);
    QMenu* file = menuBar_->addMenu(tr("&File"));
    printAction_ = file->addAction(tr("Print..."));
    printAction_->setObjectName("performPrint:");
    printAction_->setShortcut(QKeySequence::Print);
    connect(printAction_, &QAction::triggered, this, [this] { performPrint(); });

    QMenu* edit = menuBar_->addMenu(tr("&Edit"));
    undoAction_ = edit->addAction(tr("Undo"));
    undoAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    connect(undoAction_, &QAction::triggered, this, [this] { undo(); });
    redoAction_ = edit->addAction(tr("Redo"));
    redoAction_->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    connect(redoAction_, &QAction::triggered, this, [this] { redo(); });
    edit->addSeparator();
    // Each goes to the field with the focus, else to the text.
    auto editor = [this](std::function<void(QTextEdit*)> inText, std::function<void(QLineEdit*)> inField) {
        return [this, inText, inField] {
            if (auto* field = qobject_cast<QLineEdit*>(focusedEditor()))
                inField(field);
            else
                inText(textView_);
        };
    };
    connect(edit->addAction(tr("Cut")), &QAction::triggered, this,
            editor([](QTextEdit* t) { t->cut(); }, [](QLineEdit* f) { f->cut(); }));
    connect(edit->addAction(tr("Copy")), &QAction::triggered, this,
            editor([](QTextEdit* t) { t->copy(); }, [](QLineEdit* f) { f->copy(); }));
    connect(edit->addAction(tr("Paste")), &QAction::triggered, this,
            editor([](QTextEdit* t) { t->paste(); }, [](QLineEdit* f) { f->paste(); }));
    connect(edit->addAction(tr("Select All")), &QAction::triggered, this,
            editor([](QTextEdit* t) { t->selectAll(); }, [](QLineEdit* f) { f->selectAll(); }));

    QMenu* formatMenu = menuBar_->addMenu(tr("F&ormat"));
    fontPanelAction_ = formatMenu->addAction(tr("Show Fonts..."));
    fontPanelAction_->setObjectName("orderFrontFontPanel:");
    fontPanelAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
    connect(fontPanelAction_, &QAction::triggered, this, [this] { orderFrontFontPanel(); });
    formatMenu->addAction(formatActions_.at(Command::Bold));
    formatMenu->addAction(formatActions_.at(Command::Italic));
    formatMenu->addAction(formatActions_.at(Command::Underline));
    formatMenu->addAction(colorAction_);
    formatMenu->addSeparator();
    for (Command command : {Command::AlignLeft, Command::AlignCenter, Command::AlignRight, Command::AlignJustified})
        formatMenu->addAction(formatActions_.at(command));
    formatMenu->addSeparator();
    for (Command command : {Command::Indent, Command::Outdent, Command::BulletedList, Command::NumberedList})
        formatMenu->addAction(formatActions_.at(command));
    formatMenu->addSeparator();
    formatMenu->addAction(formatActions_.at(Command::PlainText));
}

// Makes the bar and the menu reflect whether formatting is allowed and what applies at the cursor.
// It uses fontPanelAction_, so it cannot run before buildMenus.
void ComposerWindow::showFormatState()
{
    bool rich = FormattingController::isEnabled(composer_.allowsRichText());
    formatBar_->setEnabled(rich);
    for (auto& [command, action] : formatActions_)
        action->setEnabled(rich);
    colorAction_->setEnabled(rich);
    fontPanelAction_->setEnabled(rich);
    PDTextAttributes shown = RichTextDocument::attributes(textView_->currentCharFormat());
    formatActions_.at(FormattingController::Command::Bold)->setChecked(shown.bold);
    formatActions_.at(FormattingController::Command::Italic)->setChecked(shown.italic);
    formatActions_.at(FormattingController::Command::Underline)->setChecked(shown.underline);
    QFont font = textView_->currentFont();
    // The boxes are silent while they follow the cursor. The blockers lift at the end of the
    // method, and the user's choices are heard again.
    QSignalBlocker familyBlock(fontFamilyBox_);
    QSignalBlocker sizeBlock(fontSizeBox_);
    fontFamilyBox_->setCurrentFont(font);
    // number drops trailing zeros, so 12.0 appears as "12", like the entries in the list, and 12.5
    // as "12.5".
    fontSizeBox_->setCurrentText(QString::number(font.pointSizeF()));
}

// Runs one formatting command for the buttons, boxes and panels. The composer's selection is
// brought up to date, the command works in a FormattingController, a changed text replaces the
// document, and the resulting selection goes back to the view and the composer. The command is
// called before this returns, so callers may capture local variables by reference.
void ComposerWindow::format(const std::function<void(FormattingController&)>& command)
{
    if (!FormattingController::isEnabled(composer_.allowsRichText()))
        return;
    selectionMoved();
    QTextCursor cursor = textView_->textCursor();
    PDTextAttributes typing = RichTextDocument::attributes(textView_->currentCharFormat());
    // The character format does not hold alignment or indent, so the paragraph style is added from
    // the cursor's block.
    typing.paragraph = RichTextDocument::paragraphStyle(cursor.blockFormat());
    FormattingController controller(composer_.text(), composer_.selection(), typing);
    command(controller);

    const std::string& text = controller.text().string();
    if (controller.changedText()) {
        // The new text in place of the old as one step the user can undo.
        programmatic_ = true;
        // The edit block joins the removal and the insertion, so one undo brings back the former
        // text rather than an empty document.
        QTextCursor edit(textView_->document());
        edit.beginEditBlock();
        edit.select(QTextCursor::Document);
        edit.removeSelectedText();
        RichTextDocument::insert(edit, controller.text(), documentOptions());
        edit.endEditBlock();
        programmatic_ = false;
        // textEdited was held off by programmatic_, so the composer is told here. It gets the text
        // as read back from the document, the form textEdited compares with later, so an unchanged
        // text is not taken for a new edit.
        composer_.userEditedText(shownText(), controller.selection());
    }
    PDTextRange selection = controller.selection();
    // Fetched again, because replacing the whole document has moved the earlier cursor.
    cursor = textView_->textCursor();
    cursor.setPosition(characterPosition(text, selection.location));
    cursor.setPosition(characterPosition(text, selection.end()), QTextCursor::KeepAnchor);
    // With nothing selected the formats are for what is typed next. A block's length counts its
    // end mark, so 1 means an empty paragraph, and only such a one takes the typing paragraph
    // style here.
    if (!cursor.hasSelection()) {
        if (cursor.block().length() <= 1)
            cursor.setBlockFormat(RichTextDocument::blockFormat(controller.typingAttributes().paragraph));
        cursor.setCharFormat(RichTextDocument::charFormat(controller.typingAttributes(), documentOptions()));
    }
    programmatic_ = true;
    textView_->setTextCursor(cursor);
    programmatic_ = false;
    // The cursor was set with signals ignored, so the composer is given the final selection now.
    selectionMoved();
    textView_->setFocus();
    showFormatState();
}

// Lets the user pick a font and applies family, size, weight, slant and underline in one command,
// so that it is one undo step. A cancelled dialog leaves chosen empty and changes nothing.
void ComposerWindow::orderFrontFontPanel()
{
    if (!FormattingController::isEnabled(composer_.allowsRichText()))
        return;
    QFont current = textView_->currentFont();
    std::optional<QFont> chosen;
    if (fontChooser()) {
        chosen = fontChooser()(this, current);
    } else {
        bool ok = false;
        QFont font = QFontDialog::getFont(&ok, current, this, tr("Fonts"));
        if (ok)
            chosen = font;
    }
    if (!chosen)
        return;
    // pointSizeF is -1 for a font measured in pixels, and 0 is passed instead.
    PDFont font{chosen->family().toStdString(), chosen->pointSizeF() > 0 ? chosen->pointSizeF() : 0};
    // Weights from DemiBold up count as bold and lighter ones such as Medium do not, since the
    // text keeps just bold or not bold.
    bool bold = chosen->weight() >= QFont::DemiBold;
    bool italic = chosen->italic();
    bool underline = chosen->underline();
    format([&](FormattingController& controller) {
        controller.setFont(font, bold, italic);
        // The controller can only toggle the underline, so it is toggled only when the chosen
        // state differs from the present one.
        if (controller.selectedAttributes().underline != underline)
            controller.toggleUnderline();
    });
}

void ComposerWindow::chooseColor()
{
    if (!FormattingController::isEnabled(composer_.allowsRichText()))
        return;
    QColor current = textView_->currentCharFormat().foreground().color();
    std::optional<QColor> chosen;
    if (colorChooser()) {
        chosen = colorChooser()(this, current);
    } else {
        QColor color = QColorDialog::getColor(current, this, tr("Text Colour"));
        // getColor returns an invalid colour when the user cancels.
        if (color.isValid())
            chosen = color;
    }
    if (!chosen || !chosen->isValid())
        return;
    // Each 16-bit channel is scaled to the range 0 to 1. An 8-bit value of 128 widens to 32896,
    // and 32896 / 65535 is about 0.502, the same as 128 / 255.
    QRgba64 rgba = chosen->rgba64();
    PDColor color{rgba.red() / 65535.0, rgba.green() / 65535.0, rgba.blue() / 65535.0, rgba.alpha() / 65535.0};
    format([&](FormattingController& controller) { controller.setColor(color); });
}

// Prints a copy of the document with the address fields put above the text, so the shown message
// is not altered. Returns false when the print setup is declined.
bool ComposerWindow::performPrint()
{
    QPrinter printer(QPrinter::HighResolution);
    // windowTitle returns the raw string, still with the placeholder for the edited mark, which
    // does not belong in a print job's name.
    printer.setDocName(windowTitle().remove(QStringLiteral("[*]")));
    bool accepted = false;
    if (printSetup()) {
        accepted = printSetup()(printer, this);
    } else {
        QPrintDialog dialog(&printer, this);
        accepted = dialog.exec() == QDialog::Accepted;
    }
    if (!accepted)
        return false;
    // The fields the message has, then its text as the window shows it.
    // A child of the shown document, so that it finds the attachments' pictures there.
    std::unique_ptr<QTextDocument> page(textView_->document()->clone(textView_->document()));
    QString fields;
    // An empty field leaves no line on the page. The blind copies are not among the fields
    // printed.
    auto addField = [&](const QString& name, const std::string& value) {
        if (!value.empty())
            fields += name + QStringLiteral(" ") + fromUTF8(value) + QLatin1Char('\n');
    };
    addField(tr("To:"), composer_.to());
    addField(tr("Cc:"), composer_.cc());
    addField(tr("Subject:"), composer_.subject());
    if (!fields.isEmpty()) {
        QTextCursor cursor(page.get());
        // Splits off an empty paragraph at the top, so the fields do not run into the first line
        // of the message. The cursor is then behind the split and has to go back to 0. The new
        // first paragraph still has the message's alignment and indent, which the plain block
        // format clears.
        cursor.insertBlock();
        cursor.setPosition(0);
        cursor.setBlockFormat(QTextBlockFormat());
        QTextCharFormat bold;
        bold.setFontWeight(QFont::Bold);
        // Each field ends in a line break, so "To: Ann" and "Subject: Hi" make two paragraphs and
        // the last break leaves a blank line before the message.
        cursor.insertText(fields, bold);
    }
    page->print(&printer);
    return true;
}

// Never returns null: when none of the four fields has the focus, the text view is the answer,
// even if the focus is on a button. Callers cast the result to QLineEdit and take a null cast to
// mean the text view.
QWidget* ComposerWindow::focusedEditor() const
{
    QWidget* focus = QApplication::focusWidget();
    for (QLineEdit* field : {toField_, ccField_, bccField_, subjectField_})
        if (focus == field)
            return field;
    return textView_;
}

// The undone text reaches the composer by the same signals as typing, through fieldEdited or
// textEdited, so nothing more is done here.
void ComposerWindow::undo()
{
    if (auto* field = qobject_cast<QLineEdit*>(focusedEditor()))
        field->undo();
    else
        textView_->undo();
}

void ComposerWindow::redo()
{
    if (auto* field = qobject_cast<QLineEdit*>(focusedEditor()))
        field->redo();
    else
        textView_->redo();
}

// Serves all four address and subject fields, with the composer's setter and getter for the field
// passed as member pointers. Calling the setter only for a different value is what ends the round
// from showFields back to the composer.
void ComposerWindow::fieldEdited(QLineEdit* field, void (Composer::*set)(const std::string&),
                                 const std::string& (Composer::*get)() const)
{
    // The composer's own text shown again is no edit.
    std::string text = field->text().toStdString();
    if (text != (composer_.*get)())
        (composer_.*set)(text);
}
