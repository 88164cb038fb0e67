// The mailbox viewer's window: a virtual table over the viewer's rows (cells are filled only
// when drawn, so large mailboxes stay quick), the message text below, the totals line, the
// buttons and the progress gauge. It draws RepositoryViewer state and forwards actions.
#pragma once

#include "ui/RepositoryViewer.h"
#include "ui/qt/RichTextDocument.h"

#include <QAbstractTableModel>
#include <QPixmap>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <map>

class Composer;
class QLabel;
class QMenu;
class QMimeData;
class QProgressBar;
class QPushButton;
class QSplitter;
class QVBoxLayout;
class QTableView;

class MessageListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { StatusColumn, NumberColumn, DateColumn, FromColumn, SubjectColumn, SizeColumn, ColumnCount };

    explicit MessageListModel(RepositoryViewer& viewer, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Rows are dragged onto a mailbox to move them there; the drag names the viewer's
    // selection, not the messages themselves.
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }
    static constexpr const char* SelectionMimeType = "application/x-pellwin-selected-messages";

    void reload();
    void rowChanged(int row);
    // The sort order a click on the column's header asks for; nothing for the status column.
    static std::optional<MessageListing::Order> orderForColumn(int column);
    static int columnForOrder(MessageListing::Order order);

private:
    RepositoryViewer& viewer_;
    mutable std::map<int, QPixmap> pixmaps_;
};

// The read-only message text: rich text with attachment icons and link buttons. A double
// click on an attachment opens its file with the desktop's default application, an
// attachment can be dragged out as its file, and a click on a link launches it through its
// link button (mail-to addresses through Urlifier's handler, others in the browser).
class MessageTextView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MessageTextView(QWidget* parent = nullptr);

    void setRichText(const PDRichText& text, const RichTextDocument::Options& options);

    // Opens a file URL; the default is QDesktopServices::openUrl. Null puts it back.
    using FileOpener = std::function<bool(const QUrl& url)>;
    static void setFileOpener(FileOpener opener);
    // Asks where to save: a file (suggested is the attachment's name) or, for folder, a
    // folder; an empty answer cancels. The default asks with QFileDialog. Null puts it back.
    using SaveChooser = std::function<QString(bool folder, const QString& suggested)>;
    static void setSaveChooser(SaveChooser chooser);

    // The attachment character at a document position and its place in the viewport.
    PDTextAttachmentPtr attachmentAt(int position) const;
    QRect attachmentRect(int position) const;
    // What a double click on it does: opens an attachment's file; false when there is
    // nothing to open or the opener refused.
    bool activateAttachment(const PDTextAttachmentPtr& attachment);
    // What a click on a link does; false when nothing could take the address.
    bool launchLink(const PDTextAttachmentPtr& attachment, const QString& href);
    // Save As... of one attachment and Save All... of the shown message's attachments, to
    // where the chooser answers; false when cancelled or nothing was saved.
    bool saveAttachmentAs(const PDTextAttachmentPtr& attachment);
    bool saveAllAttachments();
    // The context menu over an attachment (Open, Save As..., Save All...) or, with none,
    // the text's own menu with Save All... when the message has attachments.
    QMenu* menuForAttachment(const PDTextAttachmentPtr& attachment, const QPoint& position);
    // The drag contents for an attachment: its file's URL, a link's address.
    static QMimeData* mimeDataForAttachment(const PDTextAttachment& attachment);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    PDTextAttachmentPtr attachmentAtPoint(const QPoint& point) const;
    void linkClicked(const QUrl& url);

    PDRichText shown_;
    PDTextAttachmentPtr pressed_;
    QPoint pressPoint_;
    bool dragging_ = false;
};

// The mailbox viewer's panes: the buttons, the message list, the message text, the totals
// line and the progress gauge, drawing one RepositoryViewer's state and forwarding the
// user's actions to it. The viewer's own window embeds one, and so does the main window.
class ViewerPane : public QWidget {
    Q_OBJECT
public:
    explicit ViewerPane(RepositoryViewer& viewer, QWidget* parent = nullptr);
    ~ViewerPane() override;

    RepositoryViewer& viewer() const { return viewer_; }
    QTableView* table() const { return table_; }
    MessageTextView* textView() const { return text_; }
    QLabel* totalsLabel() const { return totals_; }
    QLabel* clockLabel() const { return clock_; }
    QProgressBar* gauge() const { return gauge_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* printButton() const { return print_; }
    MessageListModel* model() const { return model_; }
    // The splitter between the list and the text.
    QSplitter* splitter() const { return splitter_; }
    // Puts a widget right above the list (the main window's quick filter).
    void setListHeader(QWidget* header);

    void compose(void (Composer::*start)());
    bool openDraft();

    // What the viewer asks of its view, for the windows that hold a pane.
    void reloadList();
    void redrawRow(unsigned row);
    void applySelection();
    void scrollRowToVisible(unsigned row);
    void messageTextChanged();
    void totalsChanged();
    void gaugeChanged();
    // Moves the keyboard focus to the viewer's pane; embedded, only when the focus is in
    // this pane already (the main window's tree keeps it otherwise).
    void focusChanged();
    void pageText(bool down);
    bool printText();
    void setEmbedded(bool embedded) { embedded_ = embedded; }

    // The pane for a viewer's view, when it is drawn by one.
    static ViewerPane* paneForView(RepositoryViewerView* view);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void perform(const std::function<void()>& action);
    void selectionFromTable(bool raw);
    void headerClicked(int column);
    void updateSortIndicator();

    RepositoryViewer& viewer_;
    MessageListModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    MessageTextView* text_ = nullptr;
    QLabel* totals_ = nullptr;
    QLabel* clock_ = nullptr;
    QProgressBar* gauge_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* print_ = nullptr;
    QSplitter* splitter_ = nullptr;
    QVBoxLayout* listLayout_ = nullptr;
    bool syncing_ = false;
    bool embedded_ = false;
};

// A view that draws through a pane: what the viewer asks of the list and text goes there.
class PaneDrawnView : public RepositoryViewerView {
public:
    virtual ViewerPane* pane() const = 0;

    void reloadList() override;
    void redrawRow(unsigned row) override;
    void selectionChanged() override;
    void scrollRowToVisible(unsigned row) override;
    void messageTextChanged() override;
    void totalsChanged() override;
    void gaugeChanged() override;
    void focusChanged() override;
    void pageText(bool down) override;
    void beep() override;
    bool printText() override;
};

class RepositoryViewerWindow : public QWidget, public PaneDrawnView {
    Q_OBJECT
public:
    explicit RepositoryViewerWindow(RepositoryViewer& viewer);
    ~RepositoryViewerWindow() override;

    // Makes every new viewer get one of these windows, and drops the viewers before the
    // application object goes away.
    static void install();
    // Mail bytes as text (see mailText).
    static QString displayText(const std::string& bytes);

    ViewerPane* pane() const override { return pane_; }
    QTableView* table() const { return pane_->table(); }
    MessageTextView* textView() const { return pane_->textView(); }
    QLabel* totalsLabel() const { return pane_->totalsLabel(); }
    QLabel* clockLabel() const { return pane_->clockLabel(); }
    QProgressBar* gauge() const { return pane_->gauge(); }
    QPushButton* deleteButton() const { return pane_->deleteButton(); }
    QPushButton* printButton() const { return pane_->printButton(); }
    MessageListModel* model() const { return pane_->model(); }

    // Opens a composer on the selected message and starts it (Composer::replyMessage and
    // the like); beeps without a single selected message.
    void compose(void (Composer::*start)()) { pane_->compose(start); }
    // In the drafts mailbox's viewer: the selected message in a composer to go on with
    // (a double click or Return). False elsewhere or without a single selected message.
    bool openDraft() { return pane_->openDraft(); }

    // RepositoryViewerView
    void showWindow() override;
    void hideWindow() override;
    bool isVisible() const override { return QWidget::isVisible(); }
    ViewerFrame frame() const override;
    void setFrame(const ViewerFrame& frame) override;
    std::vector<WindowFrame> screens() const override;
    FrameExtent decorations() const override;
    void setTitle(const std::string& title) override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    RepositoryViewer& viewer_;
    ViewerPane* pane_ = nullptr;
};
