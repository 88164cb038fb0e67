/*
 * Draws a repository viewer in Qt: a message table above the text of the selected message, with
 * buttons, a gauge and a totals line. The viewer holds the state. User input goes from the widgets
 * through the pane to the viewer, and the viewer calls back through its view, which passes the
 * calls to the pane for redrawing. A flag in the pane keeps selections set by the program from
 * coming back as user input. The text view handles clicks, drags and menus on attachments and
 * links itself, and exceptions from user actions end as presented errors.
 */
#include "ui/qt/RepositoryViewerWindow.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "mime/Urlifier.h"
#include "model/AttachmentRegistry.h"
#include "ui/AttachmentActions.h"
#include "ui/Composer.h"
#include "ui/Preferences.h"
#include "ui/qt/ComposerWindow.h"
#include "ui/qt/MailText.h"
#include "ui/qt/ScreenPlacement.h"

#include <QApplication>
#include <QAbstractTextDocumentLayout>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QSplitter>
#include <QTableView>
#include <QTextBlock>
#include <QToolBar>
#include <QVBoxLayout>

#include <map>

namespace {

// The status column's picture: an unread dot, then a mark for attachments or MIME.
QPixmap statusPixmap(bool unread, int mailType)
{
    // The dot covers x 1 to 9 and the box x 13 to 26 of the 28 pixels, so an unread message with
    // attachments shows both side by side.
    QPixmap pixmap(28, 12);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (unread) {
        painter.setBrush(QColor(40, 90, 200));
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QRectF(1, 2, 8, 8));
    }
    if (mailType != MessageListing::PlainMail) {
        QRectF box(13, 0, 13, 12);
        painter.setPen(QColor(90, 90, 90));
        painter.setBrush(QColor(225, 225, 225));
        painter.drawRoundedRect(box, 2, 2);
        QFont font = painter.font();
        font.setPixelSize(9);
        font.setBold(true);
        painter.setFont(font);
        painter.drawText(box, Qt::AlignCenter, mailType == MessageListing::NeXTMail ? "A" : "M");
    }
    painter.end();
    return pixmap;
}

QColor colorDefault(const char* key, const QColor& fallback)
{
    return RichTextDocument::colorFromDefaults(key, fallback);
}

QFont fixedWidthFont() { return RichTextDocument::fontFromDefaults(PDDefaults::FixedWidthFont, true); }

// The message text's font: the fixed-width one when the reader asks for it, else the
// proportional message font, with fall-backs for scripts it lacks.
QFont messageFont()
{
    if (PDDefaultsHandler::mainHandler().defaultBOOL(PDMessageTextFixedWidth))
        return fixedWidthFont();
    return readingFont(RichTextDocument::fontFromDefaults(PDMessageFont, false));
}

// One opener shared by all text views. It stays empty until setFileOpener is called, and while it
// is empty files go to the desktop's own opener.
MessageTextView::FileOpener& fileOpener()
{
    static MessageTextView::FileOpener opener;
    return opener;
}

// Launches link text that has no button of its own (links made by other decoders).
Urlifier& linkLauncher()
{
    static auto launcher = std::make_shared<Urlifier>();
    return *launcher;
}

// Shared by all text views like the file opener; while it is empty, the standard file dialogs ask
// for the location.
MessageTextView::SaveChooser& saveChooser()
{
    static MessageTextView::SaveChooser chooser;
    return chooser;
}

} // namespace

// The message text

MessageTextView::MessageTextView(QWidget* parent) : QTextBrowser(parent)
{
    setReadOnly(true);
    // The browser would otherwise load a clicked link into itself. With this off it only emits
    // anchorClicked, and linkClicked decides what happens.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setUndoRedoEnabled(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    connect(this, &QTextBrowser::anchorClicked, this, &MessageTextView::linkClicked);
}

void MessageTextView::setFileOpener(FileOpener opener) { fileOpener() = std::move(opener); }

void MessageTextView::setSaveChooser(SaveChooser chooser) { saveChooser() = std::move(chooser); }

// shown_ keeps the text because the menu and Save All look up attachments in it. A press or drag
// begun on the former message is forgotten, so it cannot act on an attachment that is no longer
// shown.
void MessageTextView::setRichText(const PDRichText& text, const RichTextDocument::Options& options)
{
    shown_ = text;
    pressed_.reset();
    dragging_ = false;
    document()->setDefaultFont(options.baseFont);
    RichTextDocument::fill(*document(), text, options);
}

PDTextAttachmentPtr MessageTextView::attachmentAt(int position) const
{
    return RichTextDocument::attachmentAt(*document(), position);
}

// Gives the rectangle of the attachment character at a text position, in the coordinates of the
// visible area. It finds the line holding the character and measures from the cursor place before
// it to the one after it. A position without a block or line gives an empty rectangle.
QRect MessageTextView::attachmentRect(int position) const
{
    QTextBlock block = document()->findBlock(position);
    const QTextLayout* layout = block.layout();
    if (!block.isValid() || !layout)
        return {};
    int inBlock = position - block.position();
    QTextLine line = layout->lineForTextPosition(inBlock);
    if (!line.isValid())
        return {};
    // Lines lie relative to their layout, laid out in document coordinates.
    document()->documentLayout()->blockBoundingRect(block);
    QPointF origin = layout->position();
    qreal left = line.cursorToX(inBlock);
    qreal right = line.cursorToX(inBlock + 1);
    // With the layout at (4, 100), the line at y 16 and 20 high, and the cursor at x 10 and 34,
    // this is (14, 116) with size 24 by 20. A vertical scroll of 50 then moves the top to 66.
    QRectF rect(origin.x() + left, origin.y() + line.y(), right - left, line.height());
    rect.translate(-horizontalScrollBar()->value(), -verticalScrollBar()->value());
    return rect.toAlignedRect();
}

// Goes the opposite way from attachmentRect: the scroll offsets are added to get from the visible
// area to the document. Attachments stand in the text as image characters, so a point on another
// format has none.
PDTextAttachmentPtr MessageTextView::attachmentAtPoint(const QPoint& point) const
{
    QPointF inDocument(point.x() + horizontalScrollBar()->value(), point.y() + verticalScrollBar()->value());
    QTextFormat format = document()->documentLayout()->formatAt(inDocument);
    if (!format.isImageFormat())
        return nullptr;
    return RichTextDocument::attachmentForFormat(*document(), format);
}

// Opens file attachments only; for null or another kind of attachment the cast fails and the
// answer is false.
bool MessageTextView::activateAttachment(const PDTextAttachmentPtr& attachment)
{
    auto file = std::dynamic_pointer_cast<MessageTextAttachment>(attachment);
    if (!file)
        return false;
    return AttachmentActions::open(*file, [](const std::string& path) {
        // decodeName turns the path's bytes into a string by the rules for file names, which need
        // not match those for other text.
        QUrl url = QUrl::fromLocalFile(QFile::decodeName(path.c_str()));
        return fileOpener() ? fileOpener()(url) : QDesktopServices::openUrl(url);
    });
}

namespace {

// An empty result means that the user cancelled. The folder dialog takes no suggested name, so
// that argument matters only for a single file or an installed chooser.
QString chooseSaveLocation(QWidget* parent, bool folder, const QString& suggested)
{
    if (saveChooser())
        return saveChooser()(folder, suggested);
    if (folder)
        return QFileDialog::getExistingDirectory(parent, MessageTextView::tr("Save All Attachments"));
    return QFileDialog::getSaveFileName(parent, MessageTextView::tr("Save Attachment As"), suggested);
}

} // namespace

bool MessageTextView::saveAttachmentAs(const PDTextAttachmentPtr& attachment)
{
    auto file = std::dynamic_pointer_cast<MessageTextAttachment>(attachment);
    if (!file)
        return false;
    // Only the attachment's name is suggested. Cancelling returns false, the same answer as for an
    // attachment that is not a file.
    QString path = chooseSaveLocation(this, false, QString::fromStdString(file->fileName()));
    if (path.isEmpty())
        return false;
    return AttachmentActions::saveAs(*file, QFile::encodeName(path).toStdString());
}

bool MessageTextView::saveAllAttachments()
{
    // Checked before asking, so a message without attachments brings up no folder dialog.
    auto files = AttachmentActions::attachments(shown_);
    if (files.empty())
        return false;
    QString folder = chooseSaveLocation(this, true, QString());
    if (folder.isEmpty())
        return false;
    return !AttachmentActions::saveAll(files, QFile::encodeName(folder).toStdString()).empty();
}

// On a file the menu offers its own actions; elsewhere it is the standard text menu. Save All
// joins either one when the shown text has attachments, set apart by a separator in the standard
// menu. The caller has to see to the menu's deletion, as contextMenuEvent does.
QMenu* MessageTextView::menuForAttachment(const PDTextAttachmentPtr& attachment, const QPoint& position)
{
    auto file = std::dynamic_pointer_cast<MessageTextAttachment>(attachment);
    QMenu* menu = file ? new QMenu(this) : createStandardContextMenu(position);
    if (file) {
        // The actions hold the attachment by shared pointer, so it stays alive even if another
        // message is shown while the menu is open.
        menu->addAction(tr("Open"), this, [this, attachment] { activateAttachment(attachment); });
        menu->addAction(tr("Save As\u2026"), this, [this, attachment] { saveAttachmentAs(attachment); });
    }
    if (!AttachmentActions::attachments(shown_).empty()) {
        if (!file)
            menu->addSeparator();
        menu->addAction(tr("Save All\u2026"), this, [this] { saveAllAttachments(); });
    }
    return menu;
}

void MessageTextView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = menuForAttachment(attachmentAtPoint(event->pos()), event->pos());
    // popup returns at once, so the menu has to live on after this function; it deletes itself
    // when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

bool MessageTextView::launchLink(const PDTextAttachmentPtr& attachment, const QString& href)
{
    // A link button knows its own address, so the href is not looked at.
    if (auto cell = std::dynamic_pointer_cast<URLCell>(attachment))
        return cell->launch();
    // Link text without a button goes out only when it is an address the link finder
    // itself would have made a button of, so no other scheme reaches the desktop opener.
    std::string address = href.toStdString();
    auto found = linkLauncher().findURLs(address);
    // The whole text has to be one address: for 20 characters the finder must return a single
    // range covering 0 to 20. Two matches, or one that leaves characters over, are refused.
    if (found.size() != 1 || found.front() != PDTextRange{0, address.size()})
        return false;
    return linkLauncher().urlLaunch(URLCell(address, {}));
}

// The caller takes over the returned object. A link gives its address both as text and as a URL,
// so it can be dropped on editors and browsers alike; a file gives the URL of its path; other
// attachments give empty data.
QMimeData* MessageTextView::mimeDataForAttachment(const PDTextAttachment& attachment)
{
    auto* data = new QMimeData;
    if (auto* cell = dynamic_cast<const URLCell*>(&attachment)) {
        QString url = QString::fromStdString(cell->url());
        data->setText(url);
        data->setUrls({QUrl(url)});
    } else if (auto* file = dynamic_cast<const MessageTextAttachment*>(&attachment)) {
        data->setUrls({QUrl::fromLocalFile(QString::fromStdString(file->path()))});
    }
    return data;
}

// Runs inside the base class's handling of the mouse release, which is why pressed_ still holds
// the attachment from the press.
void MessageTextView::linkClicked(const QUrl& url)
{
    // The button under the press launches; a link reached by keyboard goes by its address.
    PDTextAttachmentPtr attachment = pressed_;
    QString href = url.toString();
    if (!attachment) {
        QTextCursor cursor = textCursor();
        if (cursor.charFormat().isAnchor())
            href = cursor.charFormat().anchorHref();
    }
    // Cleared before launching, so no old press is left over if the launch throws.
    pressed_.reset();
    // Exceptions are caught here because they must not travel through Qt's signal and event
    // dispatch. A plain refusal is reported separately, with the button's address if there is one.
    try {
        if (!launchLink(attachment, href)) {
            auto cell = std::dynamic_pointer_cast<URLCell>(attachment);
            AttachmentActions::linkNotOpened(cell ? cell->url() : href.toStdString());
        }
    } catch (const std::exception& e) {
        ErrorHandler::mainHandler().presentError(e.what());
    }
}

void MessageTextView::mousePressEvent(QMouseEvent* event)
{
    // Set before the base class sees the press. Another button, or a spot without an attachment,
    // leaves it null, which also rules out a drag.
    pressed_ = event->button() == Qt::LeftButton ? attachmentAtPoint(event->position().toPoint()) : nullptr;
    pressPoint_ = event->position().toPoint();
    dragging_ = false;
    QTextBrowser::mousePressEvent(event);
}

void MessageTextView::mouseMoveEvent(QMouseEvent* event)
{
    // The distance is the sum of both axes: from (10, 10) to (16, 14) is 6 + 4 = 10, which starts
    // a drag if the platform's start distance is 10.
    if (pressed_ && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - pressPoint_).manhattanLength() >= QApplication::startDragDistance()) {
        // The local pointer keeps the attachment alive while exec runs its own event loop. With
        // pressed_ empty, further moves cannot start a second drag.
        PDTextAttachmentPtr attachment = std::move(pressed_);
        pressed_.reset();
        dragging_ = true;
        // Qt deletes the drag object when the drag is over, and the mime data belongs to the drag.
        auto* drag = new QDrag(this);
        drag->setMimeData(mimeDataForAttachment(*attachment));
        drag->exec(Qt::CopyAction);
        return;
    }
    // After a drag, moves are held back until the release or a new press, so they do not select
    // text.
    if (!dragging_)
        QTextBrowser::mouseMoveEvent(event);
}

void MessageTextView::mouseReleaseEvent(QMouseEvent* event)
{
    // The release that ends a drag is kept from the base class, which could otherwise take it for
    // a click on the link.
    if (dragging_) {
        dragging_ = false;
        event->accept();
        return;
    }
    // The base class goes first: it may emit anchorClicked, and linkClicked needs pressed_. Only
    // then is the press forgotten.
    QTextBrowser::mouseReleaseEvent(event);
    pressed_.reset();
}

void MessageTextView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        // Double-clicks with another button, on plain text or on a link button fall through to the
        // base class, which selects words.
        auto attachment = attachmentAtPoint(event->position().toPoint());
        // Link buttons launch on the click already.
        if (attachment && !std::dynamic_pointer_cast<URLCell>(attachment)) {
            try {
                activateAttachment(attachment);
            } catch (const std::exception& e) {
                ErrorHandler::mainHandler().presentError(e.what());
            }
            event->accept();
            return;
        }
    }
    QTextBrowser::mouseDoubleClickEvent(event);
}

// The model

MessageListModel::MessageListModel(RepositoryViewer& viewer, QObject* parent)
    : QAbstractTableModel(parent), viewer_(viewer)
{
}

int MessageListModel::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent has no rows. The count comes from the
    // viewer on each call; the model keeps no rows of its own.
    return parent.isValid() ? 0 : static_cast<int>(viewer_.rowCount());
}

int MessageListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

QVariant MessageListModel::data(const QModelIndex& index, int role) const
{
    // Checked against the viewer's present count, so an index made before the list shrank yields
    // an empty value instead of reaching past the end.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const auto& cell = viewer_.cellAtRow(static_cast<unsigned>(index.row()));
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case NumberColumn: return QString::fromStdString(cell.numberString);
        case DateColumn: return QString::fromStdString(cell.date);
        case FromColumn: return RepositoryViewerWindow::displayText(cell.from);
        case SubjectColumn: return RepositoryViewerWindow::displayText(cell.subject);
        case SizeColumn: return QString::fromStdString(cell.sizeString);
        default: return {};
        }
    case Qt::DecorationRole:
        if (index.column() == StatusColumn && (!cell.read || cell.mailType != MessageListing::PlainMail))
        {
            // Made once per model: pixmaps must not outlive the application object.
            int key = (cell.read ? 0 : 8) | cell.mailType;
            // The key adds 8 for unread mail to the mail type: type 1 gives 1 when read and 9 when
            // unread. The types have to stay below 8, or two different pictures would share a key.
            auto found = pixmaps_.find(key);
            if (found == pixmaps_.end())
                found = pixmaps_.emplace(key, statusPixmap(!cell.read, cell.mailType)).first;
            return found->second;
        }
        return {};
    case Qt::ForegroundRole:
        if (cell.deleted)
            return QColor(Qt::darkGray);
        return {};
    case Qt::FontRole:
        // Unread mail in bold, deleted mail struck out.
        if (cell.deleted || !cell.read) {
            QFont font;
            font.setStrikeOut(cell.deleted);
            font.setBold(!cell.read);
            return font;
        }
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == NumberColumn || index.column() == SizeColumn)
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    case Qt::ToolTipRole:
        if (index.column() == StatusColumn)
            return QString::fromStdString(MessageListing::flagsText(cell));
        return {};
    default:
        return {};
    }
}

QVariant MessageListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case NumberColumn: return tr("#");
    case DateColumn: return tr("Date");
    // The title depends on what the repository lists, so it is asked for anew each time the header
    // is drawn.
    case FromColumn: return viewer_.listsRecipients() ? tr("To") : tr("From");
    case SubjectColumn: return tr("Subject");
    case SizeColumn: return tr("Size");
    default: return QString();
    }
}

Qt::ItemFlags MessageListModel::flags(const QModelIndex& index) const
{
    Qt::ItemFlags flags = QAbstractTableModel::flags(index);
    return index.isValid() ? flags | Qt::ItemIsDragEnabled : flags;
}

QStringList MessageListModel::mimeTypes() const { return {QString::fromLatin1(SelectionMimeType)}; }

// Carries the viewer's title instead of the dragged rows; the indexes only tell whether there is
// anything to drag. Qt takes over the returned object.
QMimeData* MessageListModel::mimeData(const QModelIndexList& indexes) const
{
    if (indexes.isEmpty())
        return nullptr;
    auto* data = new QMimeData;
    data->setData(QString::fromLatin1(SelectionMimeType), QByteArray::fromStdString(viewer_.title()));
    return data;
}

// A reset makes attached views read everything again, but it also empties the table's selection.
// ViewerPane::reloadList therefore puts the selection back afterwards.
void MessageListModel::reload()
{
    beginResetModel();
    endResetModel();
}

void MessageListModel::rowChanged(int row)
{
    // Rows outside the list, negative ones included, are ignored.
    if (row >= 0 && row < rowCount())
        emit dataChanged(index(row, 0), index(row, ColumnCount - 1));
}

// The status column has no order, so a click on its header sorts nothing.
std::optional<MessageListing::Order> MessageListModel::orderForColumn(int column)
{
    switch (column) {
    case NumberColumn: return MessageListing::Order::Number;
    case DateColumn: return MessageListing::Order::Date;
    case FromColumn: return MessageListing::Order::DisplayFrom;
    case SubjectColumn: return MessageListing::Order::Subject;
    case SizeColumn: return MessageListing::Order::Size;
    default: return std::nullopt;
    }
}

// Not an exact inverse of orderForColumn: both From and DisplayFrom lead to the sender column,
// while a click there asks for DisplayFrom.
int MessageListModel::columnForOrder(MessageListing::Order order)
{
    switch (order) {
    case MessageListing::Order::Number: return NumberColumn;
    case MessageListing::Order::Date: return DateColumn;
    case MessageListing::Order::From:
    case MessageListing::Order::DisplayFrom: return FromColumn;
    case MessageListing::Order::Subject: return SubjectColumn;
    case MessageListing::Order::Size: return SizeColumn;
    }
    return NumberColumn;
}

// The panes

ViewerPane::ViewerPane(RepositoryViewer& viewer, QWidget* parent) : QWidget(parent), viewer_(viewer)
{
    model_ = new MessageListModel(viewer_, this);

    table_ = new QTableView(this);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setShowGrid(false);
    table_->setWordWrap(false);
    table_->setTabKeyNavigation(false);
    table_->setDragEnabled(true);
    table_->setDragDropMode(QAbstractItemView::DragOnly);
    table_->verticalHeader()->hide();
    // Fixed row heights: the table never measures rows, whatever their number.
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 4);
    auto* header = table_->horizontalHeader();
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->resizeSection(MessageListModel::StatusColumn, 34);
    header->resizeSection(MessageListModel::NumberColumn, 52);
    // Room for a date with its year ("Sep 28 2024").
    header->resizeSection(MessageListModel::DateColumn,
                          table_->fontMetrics().horizontalAdvance(QStringLiteral("Sep 28 20000")) + 8);
    header->resizeSection(MessageListModel::FromColumn, 150);
    header->setSectionResizeMode(MessageListModel::SubjectColumn, QHeaderView::Stretch);
    header->resizeSection(MessageListModel::SizeColumn, 70);
    connect(header, &QHeaderView::sectionClicked, this, &ViewerPane::headerClicked);
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        // While the program itself sets the selection, syncing_ is true and the change is not sent
        // back to the viewer.
        if (!syncing_)
            selectionFromTable(false);
    });
    // A click on a row that is already selected changes no selection, so this signal is needed to
    // show it again, raw with Alt held. A click on a new row reaches the viewer twice: first from
    // the selection change, not raw, then from here.
    connect(table_, &QAbstractItemView::clicked, this, [this] {
        bool raw = QApplication::keyboardModifiers() & Qt::AltModifier;
        selectionFromTable(raw);
    });
    connect(table_, &QAbstractItemView::doubleClicked, this, [this] { openDraft(); });

    text_ = new MessageTextView(this);
    text_->setFont(messageFont());
    text_->setTabChangesFocus(false);
    QPalette palette = text_->palette();
    palette.setColor(QPalette::Base, colorDefault(PDDefaults::MessageBackgroundColor, Qt::white));
    palette.setColor(QPalette::Text, colorDefault(PDDefaults::MessageForegroundColor, Qt::black));
    text_->setPalette(palette);

    // The pane sees the events of both widgets first, to follow the keyboard focus and to offer
    // keys to the viewer.
    table_->installEventFilter(this);
    text_->installEventFilter(this);

    totals_ = new QLabel(this);
    clock_ = new QLabel(this);
    // A long date must not widen the window: the label keeps its width and elides.
    clock_->setFixedWidth(clock_->fontMetrics().horizontalAdvance(QStringLiteral("Wed, 28 Sep 2026 12:00")));
    gauge_ = new QProgressBar(this);
    gauge_->setTextVisible(false);
    gauge_->setMaximumWidth(120);
    gauge_->hide();

    // Makes a button that calls a viewer method through perform. It takes no focus, so a click
    // leaves the keyboard in the list or the text, where it was.
    auto button = [this](const QString& title, void (RepositoryViewer::*action)()) {
        auto* b = new QPushButton(title, this);
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, [this, action] { perform([this, action] { (viewer_.*action)(); }); });
        return b;
    };
    delete_ = button(tr("Delete"), &RepositoryViewer::deleteSelectedMessages);
    auto* undelete = button(tr("Undelete"), &RepositoryViewer::undeleteSelectedMessages);
    auto* compact = button(tr("Compact"), &RepositoryViewer::compactMailbox);
    auto* read = button(tr("Mark Read"), &RepositoryViewer::markSelectedMessagesRead);
    auto* unread = button(tr("Mark Unread"), &RepositoryViewer::markSelectedMessagesUnread);
    auto* raw = button(tr("Raw"), &RepositoryViewer::toggleRawView);
    raw->setToolTip(tr("Show the message's header and body as stored (or Alt-click a message)"));
    print_ = button(tr("Print"), &RepositoryViewer::printSelectedMessage);
    // Stays off until messageTextChanged asks the viewer whether there is something to print.
    print_->setEnabled(false);

    // Replies and forwards open a composer on the selected message.
    auto composeButton = [this](const QString& title, void (Composer::*start)()) {
        auto* b = new QPushButton(title, this);
        b->setFocusPolicy(Qt::NoFocus);
        connect(b, &QPushButton::clicked, this, [this, start] { compose(start); });
        return b;
    };
    auto* reply = composeButton(tr("Reply"), &Composer::replyMessage);
    auto* replyAll = composeButton(tr("Reply All"), &Composer::replyAllMessage);
    auto* replyQuoted = composeButton(tr("Reply Quoted"), &Composer::replyIncludingMessage);
    auto* forward = composeButton(tr("Forward"), &Composer::forwardMessage);

    // A tool bar, so a narrow window keeps the buttons that do not fit behind its
    // extension arrow instead of growing to their whole width.
    auto* bar = new QToolBar(this);
    for (QWidget* w : {static_cast<QWidget*>(delete_), static_cast<QWidget*>(undelete),
                       static_cast<QWidget*>(compact), static_cast<QWidget*>(read), static_cast<QWidget*>(unread),
                       static_cast<QWidget*>(raw), static_cast<QWidget*>(print_), static_cast<QWidget*>(reply),
                       static_cast<QWidget*>(replyAll), static_cast<QWidget*>(replyQuoted),
                       static_cast<QWidget*>(forward)})
        bar->addWidget(w);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(bar, 1);
    buttons->addWidget(gauge_);
    buttons->addWidget(clock_);

    auto* listArea = new QWidget(this);
    listLayout_ = new QVBoxLayout(listArea);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(2);
    listLayout_->addWidget(table_, 1);

    splitter_ = new QSplitter(Qt::Vertical, this);
    splitter_->addWidget(listArea);
    splitter_->addWidget(text_);
    splitter_->setStretchFactor(0, 2);
    splitter_->setStretchFactor(1, 3);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(buttons);
    layout->addWidget(splitter_, 1);
    layout->addWidget(totals_);
    // The header needs its arrow from the stored sorting before the first reload.
    updateSortIndicator();
}

ViewerPane::~ViewerPane()
{
    // The child widgets are deleted only after this body has run, by the base class, so they stop
    // sending their events here first.
    table_->removeEventFilter(this);
    text_->removeEventFilter(this);
}

// Puts the widget above the table in the list half of the splitter. A second call places the newer
// header above the earlier one.
void ViewerPane::setListHeader(QWidget* header)
{
    header->setParent(listLayout_->parentWidget());
    listLayout_->insertWidget(0, header);
}

// Gives null for a null view, for one not drawn by a pane, and for one whose pane is gone.
ViewerPane* ViewerPane::paneForView(RepositoryViewerView* view)
{
    auto* drawn = dynamic_cast<PaneDrawnView*>(view);
    return drawn ? drawn->pane() : nullptr;
}

void ViewerPane::compose(void (Composer::*start)())
{
    // Replies and forwards need a message to work on, so without one the pane beeps and opens no
    // composer.
    if (!viewer_.selectedMessage()) {
        QApplication::beep();
        return;
    }
    perform([this, start] {
        // The composer's source gets a function that reads the text selected in this pane when it
        // is called. Qt separates paragraphs in a selection with its own character, so two
        // selected lines come out joined by a newline only after the replacement. shared_from_this
        // requires the viewer to be owned by a shared pointer.
        auto source = Composer::sourceForViewer(viewer_.shared_from_this(), [this] {
            return text_->textCursor().selectedText().replace(QChar::ParagraphSeparator, '\n').toStdString();
        });
        if (auto composer = ComposerWindow::openComposer(source))
            ((*composer).*start)();
    });
}

// Runs an action and presents whatever standard exception it throws, because the callers are
// mostly Qt slots and event handlers, which exceptions must not leave. An action that threw has
// been cut short, and the caller is not told.
void ViewerPane::perform(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& e) {
        ErrorHandler::mainHandler().presentError(e.what());
    }
}

void ViewerPane::selectionFromTable(bool raw)
{
    std::vector<unsigned> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        rows.push_back(static_cast<unsigned>(index.row()));
    std::optional<unsigned> key;
    // The current row is the one last clicked or reached by keyboard. After a Control-click that
    // deselects a row, it need not be among the selected ones.
    if (table_->currentIndex().isValid())
        key = static_cast<unsigned>(table_->currentIndex().row());
    // The viewer has to know the rows before messageSelected acts on them. Only the second call
    // goes through perform.
    viewer_.setSelectedRows(rows, key);
    perform([this, raw] { viewer_.messageSelected(raw); });
}

// The opposite of selectionFromTable: copies the viewer's selection to the table. syncing_ is set
// for the whole time, or the table's signal would report the half-copied state back as a choice by
// the user.
void ViewerPane::applySelection()
{
    syncing_ = true;
    QItemSelection selection;
    for (unsigned row : viewer_.selectedRows())
        selection.select(model_->index(static_cast<int>(row), 0),
                         model_->index(static_cast<int>(row), MessageListModel::ColumnCount - 1));
    auto* selectionModel = table_->selectionModel();
    selectionModel->select(selection, QItemSelectionModel::ClearAndSelect);
    // A key row beyond the end of the list is skipped. NoUpdate moves the current cell without
    // touching the selection just set.
    if (auto key = viewer_.keyRow(); key && *key < viewer_.rowCount())
        selectionModel->setCurrentIndex(model_->index(static_cast<int>(*key), 0), QItemSelectionModel::NoUpdate);
    syncing_ = false;
}

void ViewerPane::headerClicked(int column)
{
    auto order = MessageListModel::orderForColumn(column);
    if (order)
        perform([this, order] { viewer_.sortColumnClicked(*order); });
    // Done even when the column has no order or sorting failed: Qt moves the arrow by itself on a
    // click, and this puts it back where the real order is.
    updateSortIndicator();
}

void ViewerPane::updateSortIndicator()
{
    MessageListing::Order order = MessageListing::Order::Number;
    // If the stored order cannot be read, the arrow falls back to the number column.
    try {
        order = RepositoryViewer::sortingOrder();
    } catch (const std::exception&) {
    }
    // Sizes run largest first in their own direction.
    bool descending = (order == MessageListing::Order::Size) != RepositoryViewer::sortingReversed();
    // Size unreversed gives true != false, so descending; Size reversed gives ascending. For the
    // other orders it is the plain way round: Date reversed gives false != true, so descending.
    table_->horizontalHeader()->setSortIndicator(MessageListModel::columnForOrder(order),
                                                 descending ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void ViewerPane::reloadList()
{
    // The order matters: the reset empties the table's selection, so applying it earlier would be
    // undone.
    model_->reload();
    applySelection();
    updateSortIndicator();
}

void ViewerPane::redrawRow(unsigned row) { model_->rowChanged(static_cast<int>(row)); }

void ViewerPane::scrollRowToVisible(unsigned row)
{
    if (row < viewer_.rowCount())
        table_->scrollTo(model_->index(static_cast<int>(row), 0));
    // For the key row the current cell moves along, so that the arrow keys go on from there. The
    // flag keeps this from counting as the user's choice.
    if (auto key = viewer_.keyRow(); key && *key == row) {
        syncing_ = true;
        table_->selectionModel()->setCurrentIndex(model_->index(static_cast<int>(row), 0),
                                                  QItemSelectionModel::NoUpdate);
        syncing_ = false;
    }
}

// Shows the viewer's present message from the top. Fonts and text colour are read from the
// defaults each time, so a changed setting takes effect with the next message shown.
void ViewerPane::messageTextChanged()
{
    RichTextDocument::Options options;
    options.baseFont = messageFont();
    options.fixedPitchFont = fixedWidthFont();
    options.textColor = colorDefault(PDDefaults::MessageForegroundColor, Qt::black);
    options.linkColor = text_->palette().color(QPalette::Link);
    text_->setFont(options.baseFont);
    text_->setRichText(RepositoryViewer::textForReading(viewer_.messageRichText()), options);
    text_->moveCursor(QTextCursor::Start);
    text_->verticalScrollBar()->setValue(0);
    const QString clock = RepositoryViewerWindow::displayText(viewer_.clockText());
    // The tool tip keeps the full text, since the label may show only its beginning.
    clock_->setToolTip(clock);
    clock_->setText(clock_->fontMetrics().elidedText(clock, Qt::ElideRight, clock_->width()));
    print_->setEnabled(viewer_.printEnabled());
}

void ViewerPane::totalsChanged() { totals_->setText(RepositoryViewerWindow::displayText(viewer_.totalsText())); }

void ViewerPane::gaugeChanged()
{
    gauge_->setVisible(viewer_.gaugeShown());
    gauge_->setRange(0, static_cast<int>(viewer_.gaugeMaximum()));
    // Idle, the gauge is empty in the style's own colours; at work it fills in the
    // gauge colour.
    bool idle = viewer_.gaugeIdle();
    // The value is capped at the maximum before it is narrowed: 12 of 10 shows as 10.
    gauge_->setValue(idle ? 0 : static_cast<int>(std::min(viewer_.gaugeValue(), viewer_.gaugeMaximum())));
    // Starting from the style's palette drops the gauge colour of an earlier run once the gauge is
    // idle.
    QPalette palette = gauge_->style()->standardPalette();
    if (!idle)
        palette.setColor(QPalette::Highlight, colorDefault(PDDefaults::GaugeColor, palette.color(QPalette::Highlight)));
    gauge_->setPalette(palette);
    // Paints at once instead of waiting for the event loop, so progress shows even while work
    // keeps this thread busy.
    gauge_->repaint();
}

void ViewerPane::focusChanged()
{
    QWidget* target = viewer_.focus() == RepositoryViewer::Pane::List ? static_cast<QWidget*>(table_)
                                                                       : static_cast<QWidget*>(text_);
    // An embedded pane shares its window with other widgets. It moves the focus only between its
    // own parts and leaves it alone when it is elsewhere or nowhere.
    if (embedded_) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus || !isAncestorOf(focus))
            return;
    }
    // Setting the focus comes back through eventFilter, which calls the viewer only if its pane
    // differs; that ends the round trip.
    if (!target->hasFocus())
        target->setFocus(Qt::OtherFocusReason);
}

void ViewerPane::pageText(bool down)
{
    text_->verticalScrollBar()->triggerAction(down ? QAbstractSlider::SliderPageStepAdd
                                                   : QAbstractSlider::SliderPageStepSub);
}

bool ViewerPane::printText()
{
    QPrinter printer;
    QPrintDialog dialog(&printer, this);
    dialog.setWindowTitle(tr("Print Message"));
    // Cancelling returns true as well: the answer tells that the request was dealt with, not that
    // paper came out.
    if (dialog.exec() != QDialog::Accepted)
        return true;
    text_->print(&printer);
    return true;
}

// Sees the events of the table and the text before they do. Returning true keeps an event from the
// widget, false lets it go on.
bool ViewerPane::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusIn) {
        auto pane = watched == table_ ? RepositoryViewer::Pane::List : RepositoryViewer::Pane::Text;
        if (viewer_.focus() != pane)
            viewer_.setFocus(pane);
        // The widget still has to handle its own focus event, so it is passed on.
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    std::optional<RepositoryViewer::Key> mapped;
    switch (key->key()) {
    // Both directions map to the same viewer key, since there are just two panes to move between.
    case Qt::Key_Tab:
    case Qt::Key_Backtab: mapped = RepositoryViewer::Key::Tab; break;
    case Qt::Key_Backspace: mapped = RepositoryViewer::Key::Backspace; break;
    case Qt::Key_Space:
        mapped = key->modifiers() & Qt::ShiftModifier ? RepositoryViewer::Key::ShiftSpace : RepositoryViewer::Key::Space;
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Return is offered to the viewer only from the list; in the text it stays with the text
        // widget.
        if (watched == table_)
            mapped = RepositoryViewer::Key::Return;
        break;
    default: break;
    }
    if (!mapped)
        return QWidget::eventFilter(watched, event);
    // If handleKey throws, this stays false and the key goes on to the widget after the error has
    // been shown.
    bool handled = false;
    perform([&] { handled = viewer_.handleKey(*mapped); });
    // Return in a drafts list opens the draft as well; in other repositories openDraft does
    // nothing.
    if (handled && *mapped == RepositoryViewer::Key::Return)
        openDraft();
    return handled;
}

// Opens the selected message for editing if the repository holds drafts. Another repository, no
// selected message or an exception gives false, so double-click and Return can call it without
// checking first.
bool ViewerPane::openDraft()
{
    bool opened = false;
    perform([&] {
        auto message = Composer::isDraftsRepository(viewer_.repository()) ? viewer_.selectedMessage() : nullptr;
        opened = message && ComposerWindow::openDraft(message);
    });
    return opened;
}

// Views drawn by a pane

// The pane may be gone before its viewer (its window closed first): then nothing is drawn.
void PaneDrawnView::reloadList() { if (auto* p = pane()) p->reloadList(); }
void PaneDrawnView::redrawRow(unsigned row) { if (auto* p = pane()) p->redrawRow(row); }
void PaneDrawnView::selectionChanged() { if (auto* p = pane()) p->applySelection(); }
void PaneDrawnView::scrollRowToVisible(unsigned row) { if (auto* p = pane()) p->scrollRowToVisible(row); }
void PaneDrawnView::messageTextChanged() { if (auto* p = pane()) p->messageTextChanged(); }
void PaneDrawnView::totalsChanged() { if (auto* p = pane()) p->totalsChanged(); }
void PaneDrawnView::gaugeChanged() { if (auto* p = pane()) p->gaugeChanged(); }
void PaneDrawnView::focusChanged() { if (auto* p = pane()) p->focusChanged(); }
void PaneDrawnView::pageText(bool down) { if (auto* p = pane()) p->pageText(down); }
// Needs no pane, so it still sounds after the window is gone.
void PaneDrawnView::beep() { QApplication::beep(); }
// False here means that no pane was left to print from.
bool PaneDrawnView::printText() { auto* p = pane(); return p && p->printText(); }

// The window

void RepositoryViewerWindow::install()
{
    // Has to run before the first viewer is made, since viewers get their windows from this
    // factory.
    RepositoryViewer::setViewFactory(
        [](RepositoryViewer& viewer) { return std::make_unique<RepositoryViewerWindow>(viewer); });
    // Widgets must not outlive the application object, so the viewers are let go while it is still
    // there. Without an application there is nothing to connect to.
    if (qApp)
        QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { RepositoryViewer::releaseAllViewers(); });
}

QString RepositoryViewerWindow::displayText(const std::string& bytes) { return mailText(bytes); }

RepositoryViewerWindow::RepositoryViewerWindow(RepositoryViewer& viewer) : QWidget(nullptr), viewer_(viewer)
{
    resize(720, 560);
    pane_ = new ViewerPane(viewer_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pane_);
    // The native window now, so that placing it knows its decorations.
    winId();
}

RepositoryViewerWindow::~RepositoryViewerWindow() = default;

void RepositoryViewerWindow::showWindow()
{
    show();
    raise();
    activateWindow();
}

// Hiding sends no close event, so the viewer does not get windowWillClose from here.
void RepositoryViewerWindow::hideWindow() { hide(); }

ViewerFrame RepositoryViewerWindow::frame() const { return ScreenPlacement::frame(this); }

void RepositoryViewerWindow::setFrame(const ViewerFrame& frame) { ScreenPlacement::setFrame(this, frame); }

std::vector<WindowFrame> RepositoryViewerWindow::screens() const { return ScreenPlacement::screens(); }

FrameExtent RepositoryViewerWindow::decorations() const { return ScreenPlacement::decorations(this); }

void RepositoryViewerWindow::setTitle(const std::string& title) { setWindowTitle(displayText(title)); }

void RepositoryViewerWindow::closeEvent(QCloseEvent* event)
{
    // The viewer is told while the window is still up. The event is then accepted, so the viewer
    // cannot refuse the closing.
    viewer_.windowWillClose();
    event->accept();
}

void RepositoryViewerWindow::changeEvent(QEvent* event)
{
    // Gaining activation also checks whether the repository has changed meanwhile, so coming back
    // to the window brings the list up to date. Errors from that check are presented here, as they
    // must not leave the event handler.
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            viewer_.windowDidBecomeKey();
            try {
                viewer_.updateViewerIfChanged();
            } catch (const std::exception& e) {
                ErrorHandler::mainHandler().presentError(e.what());
            }
        } else {
            viewer_.windowDidResignKey();
        }
    }
    // Reached for other kinds of change too, which the base class has to handle.
    QWidget::changeEvent(event);
}
