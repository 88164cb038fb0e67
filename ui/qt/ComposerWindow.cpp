#include "ui/qt/ComposerWindow.h"

#include "ui/qt/RichTextDocument.h"
#include "ui/qt/ScreenPlacement.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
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
    return static_cast<int>(fromUTF8(text.substr(0, std::min(byteOffset, text.size()))).size());
}

std::size_t byteOffset(const QString& text, int position)
{
    return static_cast<std::size_t>(text.left(position).toUtf8().size());
}

ComposerWindow::FileChooser& fileChooser()
{
    static ComposerWindow::FileChooser chooser;
    return chooser;
}

// The local files that dragged or pasted data names; empty when it names anything else.
QStringList localFiles(const QMimeData* data)
{
    QStringList files;
    if (!data || !data->hasUrls())
        return files;
    for (const QUrl& url : data->urls()) {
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

protected:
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

class QtComposerView : public ComposerView {
public:
    explicit QtComposerView(ComposerWindow* window) : window_(window) {}
    ~QtComposerView() override
    {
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
    void closeWindow() override { if (window_) window_->hide(); }
    bool isVisible() const override { return window_ && window_->isVisible(); }
    ComposerWindow* window() const { return window_; }

private:
    QPointer<ComposerWindow> window_;
};

} // namespace

std::unique_ptr<ComposerView> ComposerWindow::makeView(Composer& composer)
{
    return std::make_unique<QtComposerView>(new ComposerWindow(composer));
}

std::shared_ptr<Composer> ComposerWindow::openComposer(std::shared_ptr<ComposerSource> source)
{
    auto composer = Composer::composerWithSource(std::move(source));
    if (!composer->view())
        composer->setView(makeView(*composer));
    composer->display();
    return composer;
}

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
        auto* view = dynamic_cast<QtComposerView*>(composer->view());
        if (view && view->window() && view->window()->isActiveWindow())
            return composer;
    }
    return open.empty() ? nullptr : open.back();
}

ComposerWindow::ComposerWindow(Composer& composer, QWidget* parent) : QWidget(parent), composer_(composer)
{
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
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addLayout(fields);
    layout->addWidget(textView_, 1);

    toField_->installEventFilter(this);
    ccField_->installEventFilter(this);
    connect(toField_, &QLineEdit::textEdited, this, [this](const QString& t) { composer_.setTo(t.toStdString()); });
    connect(ccField_, &QLineEdit::textEdited, this, [this](const QString& t) { composer_.setCc(t.toStdString()); });
    connect(bccField_, &QLineEdit::textEdited, this, [this](const QString& t) { composer_.setBcc(t.toStdString()); });
    connect(subjectField_, &QLineEdit::textEdited, this,
            [this](const QString& t) { composer_.setSubject(t.toStdString()); });
    connect(textView_, &QTextEdit::textChanged, this, [this] { textEdited(); });
    connect(textView_, &QTextEdit::cursorPositionChanged, this, [this] { selectionMoved(); });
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
    // Each composer open already moves the next one a step down.
    auto open = Composer::openComposers().size();
    ScreenPlacement::placeNew(this, open ? static_cast<unsigned>(open - 1) : 0);
}

ComposerWindow::~ComposerWindow() = default;

void ComposerWindow::showFields()
{
    toField_->setText(fromUTF8(composer_.to()));
    ccField_->setText(fromUTF8(composer_.cc()));
    bccField_->setText(fromUTF8(composer_.bcc()));
    subjectField_->setText(fromUTF8(composer_.subject()));
}

void ComposerWindow::showText()
{
    programmatic_ = true;
    const std::string& text = composer_.text().string();
    PDFont font = composer_.textFont();
    QFont qfont = textView_->font();
    if (!font.name.empty())
        qfont.setFamily(fromUTF8(font.name));
    if (font.size > 0)
        qfont.setPointSizeF(font.size);
    qfont.setFixedPitch(!composer_.allowsRichText());
    textView_->setFont(qfont);
    textView_->setAcceptRichText(composer_.allowsRichText());
    // Plain text stays plain unless it holds attachments, which only a document can keep.
    richShown_ = composer_.allowsRichText() || !composer_.text().attachments().empty();
    if (richShown_) {
        RichTextDocument::Options options;
        options.baseFont = qfont;
        options.fixedPitchFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Like setPlainText: the filling is no step the user can undo.
        textView_->setUndoRedoEnabled(false);
        RichTextDocument::fill(*textView_->document(), composer_.text(), options);
        textView_->setUndoRedoEnabled(true);
    } else {
        textView_->setPlainText(fromUTF8(text));
    }
    QTextCursor cursor = textView_->textCursor();
    PDTextRange selection = composer_.selection();
    cursor.setPosition(characterPosition(text, selection.location));
    cursor.setPosition(characterPosition(text, selection.end()), QTextCursor::KeepAnchor);
    textView_->setTextCursor(cursor);
    textView_->ensureCursorVisible();
    programmatic_ = false;
}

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
    readReceiptButton_->setChecked(composer_.isReadReceiptRequested());
    readReceiptButton_->setToolTip(fromUTF8(composer_.readReceiptToolTip()));
    setWindowModified(composer_.isEdited());
}

void ComposerWindow::focusTo()
{
    toField_->setFocus();
    toField_->selectAll();
}

void ComposerWindow::focusText()
{
    textView_->setFocus();
}

PDRichText ComposerWindow::shownText() const
{
    if (richShown_)
        return RichTextDocument::richText(*textView_->document());
    return PDRichText(textView_->toPlainText().toStdString());
}

void ComposerWindow::textEdited()
{
    if (programmatic_)
        return;
    PDRichText shown = shownText();
    // Document positions count UTF-16 units of the text as read back, attachments included.
    QString text = fromUTF8(shown.string());
    QTextCursor cursor = textView_->textCursor();
    std::size_t start = byteOffset(text, cursor.selectionStart());
    std::size_t end = byteOffset(text, cursor.selectionEnd());
    composer_.userEditedText(std::move(shown), {start, end - start});
}

void ComposerWindow::selectionMoved()
{
    if (programmatic_)
        return;
    QTextCursor cursor = textView_->textCursor();
    QString text = richShown_ ? fromUTF8(composer_.text().string()) : textView_->toPlainText();
    std::size_t start = byteOffset(text, cursor.selectionStart());
    composer_.setSelection({start, byteOffset(text, cursor.selectionEnd()) - start});
}

void ComposerWindow::setFileChooser(FileChooser chooser)
{
    fileChooser() = std::move(chooser);
}

void ComposerWindow::attachFiles(const QStringList& paths)
{
    // A drop moves the view's cursor without telling; the files go where it is now. Each
    // attachment refills the text and the insertion point moves past it for the next. A
    // file that cannot be read gets its own alert and the rest still go in; when the mail
    // type cannot carry files at all, its one alert covers them all.
    selectionMoved();
    for (const QString& path : paths)
        if (!composer_.attachFile(QFile::encodeName(path).toStdString()) && !composer_.carriesAttachments())
            break;
}

void ComposerWindow::completeField(QLineEdit* field, Composer::Field which)
{
    QString text = field->text();
    std::string bytes = text.toStdString();
    std::size_t point = byteOffset(text, field->hasSelectedText() ? field->selectionStart() : field->cursorPosition());
    auto completion = composer_.complete(which, bytes, point);
    if (!completion) {
        QApplication::beep();
        return;
    }
    field->setText(fromUTF8(completion->text));
    int from = characterPosition(completion->text, completion->insertionPoint);
    int to = characterPosition(completion->text, completion->markedSuffix.end());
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
            return true;
        }
        composer_.endCompletion();
    }
    return QWidget::eventFilter(watched, event);
}

void ComposerWindow::closeEvent(QCloseEvent* event)
{
    // The composer decides; when it closes, its view hides and deletes this window.
    event->ignore();
    composer_.performClose();
}
