// The mailbox viewer: one window showing one message repository as a list of messages, with
// the selected message's text below it. This is the window's logic without a toolkit: the
// rows and their selection, the totals line, the displayed text, delete and undelete with
// their undo stack, compaction, read marks, sorting, keys and the progress gauge. A window
// (RepositoryViewerView) draws this state and forwards the user's actions here; the Qt layer
// registers a factory for it at start-up. Everything runs on the main thread.
#pragma once

#include "foundation/PDNotification.h"
#include "foundation/PDRichText.h"
#include "mime/HeaderDetail.h"
#include "model/Message.h"
#include "storage/MessageListing.h"
#include "storage/MessageRepository.h"
#include "ui/WindowPlacement.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class BerkleyMailbox;
class Header;

inline constexpr const char* PDRepositoryViewerWillClose = "PDRepositoryViewerWillClose";
inline constexpr const char* PDRepositoryViewerDidBecomeKey = "PDRepositoryViewerDidBecomeKey";
inline constexpr const char* PDMessageSortingMethodChanged = "PDMessageSortingMethodChanged";
// "YES" when the list runs in the opposite direction of MessageSortingMethod's order.
inline constexpr const char* PDMessageSortingReversed = "MessageSortingReversed";

using ViewerFrame = WindowFrame;

// What the window does for its viewer. The viewer owns its view.
class RepositoryViewerView {
public:
    virtual ~RepositoryViewerView() = default;
    // Rows, their order or the selection changed.
    virtual void reloadList() {}
    virtual void redrawRow(unsigned /*row*/) {}
    // The viewer chose the selection itself (after a delete, on Return).
    virtual void selectionChanged() {}
    virtual void scrollRowToVisible(unsigned /*row*/) {}
    // The message text, the date or the print state changed; the text starts at its top.
    virtual void messageTextChanged() {}
    virtual void totalsChanged() {}
    virtual void gaugeChanged() {}
    virtual void focusChanged() {}
    virtual void pageText(bool /*down*/) {}
    virtual void beep() {}
    // Brings the window to the front as the key window.
    virtual void showWindow() {}
    virtual void hideWindow() {}
    virtual bool isVisible() const { return false; }
    virtual ViewerFrame frame() const { return {}; }
    virtual void setFrame(const ViewerFrame& /*frame*/) {}
    // The screens' usable areas, the one holding the pointer first; none when unknown.
    virtual std::vector<WindowFrame> screens() const { return {}; }
    virtual FrameExtent decorations() const { return {}; }
    virtual void setTitle(const std::string& /*title*/) {}
    // Prints the message text; false when printing is not possible here.
    virtual bool printText() { return false; }
};

class RepositoryViewer : public std::enable_shared_from_this<RepositoryViewer> {
public:
    using MailCell = MessageListing::Entry;
    using ViewFactory = std::function<std::unique_ptr<RepositoryViewerView>(RepositoryViewer&)>;
    // Renders a message's text for display in place. The default is the display chain
    // (FilterController's incoming display hooks: MIME decoding, the header block, link
    // buttons, read receipts).
    using DisplayFilter = std::function<void(const MessagePtr& message, PDRichText& text)>;

    enum class Pane { List, Text };
    enum class Key { Tab, Backspace, Space, ShiftSpace, Return };

    // The toolkit makes the window of each new viewer with this; without one a viewer has
    // no window (headless and in tests).
    static void setViewFactory(ViewFactory factory);
    // Null puts the display chain back.
    static void setDisplayFilter(DisplayFilter filter);
    static void displayChain(const MessagePtr& message, PDRichText& text);

    // A new viewer on the repository: window titled and placed, list built, notifications
    // observed. Call display() to show it. A transient viewer (find results) neither takes
    // nor keeps a frame under its title.
    static std::shared_ptr<RepositoryViewer> viewerWithRepository(MessageRepositoryPtr repository,
                                                                  bool remembersFrame = true);
    // A viewer drawn by a view inside another window (the main window's panes), made with
    // the given factory (none: no view). It has no frame or title of its own.
    static std::shared_ptr<RepositoryViewer> viewerInPane(MessageRepositoryPtr repository,
                                                          const ViewFactory& factory);
    bool isInPane() const { return inPane_; }
    // The one viewer of a local mailbox, made on first use on the mailbox's repository; the
    // registry keeps it until releaseViewerForMailbox. Null for a null mailbox.
    static std::shared_ptr<RepositoryViewer> viewerForMailbox(const std::shared_ptr<BerkleyMailbox>& mailbox);
    static std::shared_ptr<RepositoryViewer> existingViewerForMailbox(const BerkleyMailbox& mailbox);
    // Closes and forgets the mailbox's viewer (the mailbox was deleted).
    static void releaseViewerForMailbox(const BerkleyMailbox& mailbox);
    // Drops every mailbox's viewer and its window (before the toolkit goes away).
    static void releaseAllViewers();

    // The viewer whose window is key, the one that was key last while still visible, and
    // the first of these there is.
    static std::shared_ptr<RepositoryViewer> keyViewer();
    static std::shared_ptr<RepositoryViewer> mainViewer();
    static std::shared_ptr<RepositoryViewer> currentViewer();

    // The message rendered for quoting (without its header) and as a whole message; the
    // string forms are the plain text, attachments given by their text equivalents.
    static PDRichText richBodyWithMessage(const MessagePtr& message);
    static PDRichText richFullBodyWithMessage(const MessagePtr& message);
    static std::string bodyWithMessage(const MessagePtr& message);
    static std::string fullBodyWithMessage(const MessagePtr& message);
    // The shown text as the reader's font setting draws it. Unless MessageTextFixedWidth
    // is set, runs given FixedWidthFont or HeaderFont by name (plain text parts and the
    // header block) lose that font and take the view's message font, keeping a size other
    // than that font's; runs marked fixed pitch (a rich text's "fixed" runs) keep theirs.
    static PDRichText textForReading(const PDRichText& text);

    // The frame for a new window: the one saved under the title (brought onto the screens
    // when off them), else a cascade moved 20 right and 25 down for each viewer already
    // placed that way in this run: on the first screen given, or from the stored position
    // when no screen is known.
    static ViewerFrame placeWindow(const std::optional<ViewerFrame>& saved, const ViewerFrame& stored,
                                   const std::vector<WindowFrame>& screens = {}, FrameExtent decorations = {});
    static void resetPlacement();
    static std::optional<ViewerFrame> savedFrame(const std::string& title);
    static void saveFrame(const std::string& title, const ViewerFrame& frame);

    explicit RepositoryViewer(MessageRepositoryPtr repository);
    ~RepositoryViewer();
    RepositoryViewer(const RepositoryViewer&) = delete;
    RepositoryViewer& operator=(const RepositoryViewer&) = delete;

    // Subscribes and builds the list; viewerWithRepository calls it.
    void initialize();
    void setView(std::unique_ptr<RepositoryViewerView> view);
    RepositoryViewerView* view() const { return view_.get(); }

    // Clears the selection, refreshes, focuses the list, on the first display scrolls to
    // the first unread message, and brings the window to the front.
    void display();
    void refreshMessageList();
    void updateDisplay();
    void updateDisplayIfVisible();
    // Re-reads the repository when its store changed, then updateDisplay.
    void updateViewer();
    // updateViewer only when the store changed or vanished (a window coming to the front).
    void updateViewerIfChanged();

    // Rows.
    unsigned rowCount() const { return static_cast<unsigned>(cells_.size()); }
    // The row's texts, filled from its header on first use. Raises NSRangeException past
    // the end.
    const MailCell& cellAtRow(unsigned row);
    std::shared_ptr<Header> headerAtRow(unsigned row) const;
    std::optional<unsigned> firstUnreadRow() const { return firstUnreadRow_; }
    std::optional<unsigned> lastSelectedRow() const { return lastSelectedRow_; }

    // Selection, ascending rows; the key row is the one Return shows.
    const std::vector<unsigned>& selectedRows() const { return selectedRows_; }
    std::optional<unsigned> keyRow() const { return keyRow_; }
    // From the window: rows beyond the list are ignored.
    void setSelectedRows(std::vector<unsigned> rows, std::optional<unsigned> keyRow);
    void selectRow(unsigned row);
    // The list's action: shows the single selected message; raw shows its header and
    // body untouched (a command-click), and re-renders even the displayed row.
    void messageSelected(bool raw = false);
    // Shows the displayed message the other way (raw or rendered).
    void toggleRawView();
    bool isShowingRaw() const { return showingRaw_; }

    std::vector<std::shared_ptr<Header>> selectedHeaders() const;
    // Null unless exactly one row is selected.
    MessagePtr selectedMessage();
    std::vector<MessagePtr> selectedMessages();
    // Zero-based repository indices of the selected rows.
    PDIndexList selectedIndices() const;

    // Actions.
    void deleteSelectedMessages();
    void undeleteSelectedMessages();
    void compactMailbox();
    void markSelectedMessagesRead();
    void markSelectedMessagesUnread();
    // The selected messages were moved to another mailbox.
    void messagesTransferred();
    void printSelectedMessage();
    void performPrint();
    void performDelete() { deleteSelectedMessages(); }

    // Sorting: stores MessageSortingMethod, forgets the displayed row and tells every
    // viewer.
    void switchToSorting(MessageListing::Order order);
    void switchToSortingByNumber() { switchToSorting(MessageListing::Order::Number); }
    void switchToSortingByDate() { switchToSorting(MessageListing::Order::Date); }
    void switchToSortingByFrom() { switchToSorting(MessageListing::Order::From); }
    void switchToSortingByDisplayFrom() { switchToSorting(MessageListing::Order::DisplayFrom); }
    void switchToSortingBySubject() { switchToSorting(MessageListing::Order::Subject); }
    void switchToSortingBySize() { switchToSorting(MessageListing::Order::Size); }
    // A click on a column's header: the order it stands for, and a second click on the
    // same one reverses the direction.
    void sortColumnClicked(MessageListing::Order order);
    // The order MessageSortingMethod names; raises when the key has no value.
    static MessageListing::Order sortingOrder();
    static bool sortingReversed();
    std::vector<std::shared_ptr<Header>> sortedHeaders();

    // Keys: Tab moves between list and text, Backspace deletes, Space and Shift-Space page
    // the text, Return in the list shows the key row. False when the key is not ours.
    bool handleKey(Key key);
    Pane focus() const { return focus_; }
    void setFocus(Pane pane);

    // Displayed state.
    // The shown text: the rendered message (or, raw, its header and body as stored, read as
    // UTF-8 or else ISO-8859-1), and as plain text.
    const PDRichText& messageRichText() const { return messageText_; }
    std::string messageText() const { return messageText_.plainText(); }
    // The message now shown; null when none.
    const MessagePtr& displayedMessage() const { return displayedMessage_; }
    // The selected message's date, "" when none.
    const std::string& clockText() const { return clockText_; }
    bool printEnabled() const { return printEnabled_; }
    const std::string& totalsText() const { return totalsText_; }
    // A problem with the mailbox itself (its file is gone), "" when none.
    const std::string& notice() const { return notice_; }
    std::uint64_t totalBytes() const { return totalBytes_; }
    std::uint64_t deletedBytes() const { return deletedBytes_; }
    unsigned deletedMessages() const { return deletedMessages_; }
    size_t undoDepth() const { return deletedQueue_.size(); }

    // Progress gauge, shown when DisplayProgressGauge is set.
    bool gaugeShown() const { return gaugeShown_; }
    unsigned gaugeMaximum() const { return gaugeMaximum_; }
    unsigned gaugeValue() const { return gaugeValue_; }
    // Nothing in progress: no work started yet, or the last one finished. An idle gauge
    // is drawn empty.
    bool gaugeIdle() const { return gaugeValue_ == 0 || gaugeValue_ >= gaugeMaximum_; }

    // The quick filter: only messages whose sender, recipients or subject hold the text
    // (without regard to case) are listed; "" lists them all. The shown message stays
    // selected when it is still listed; otherwise nothing is.
    void setQuickFilter(const std::string& text);
    const std::string& quickFilter() const { return quickFilter_; }
    // Whether the rows name recipients instead of senders (the Outgoing and Drafts
    // mailboxes, whose mail the user wrote).
    bool listsRecipients() const { return listsRecipients_; }
    unsigned unreadCount() const { return unreadCount_; }

    // Window.
    const MessageRepositoryPtr& repository() const { return repository_; }
    std::string title() const;
    bool isVisible() const { return view_ && view_->isVisible(); }
    // Hides the window (with the closing steps).
    void close();
    // From the window.
    void windowWillClose();
    void windowDidBecomeKey();
    void windowDidResignKey();
    void applicationTerminating();
    bool releaseOnClose() const { return releaseOnClose_; }
    void setReleaseOnClose(bool flag) { releaseOnClose_ = flag; }
    bool saveFrameOnClose() const { return saveFrameOnClose_; }
    void setSaveFrameOnClose(bool flag) { saveFrameOnClose_ = flag; }
    bool remembersFrame() const { return remembersFrame_; }

private:
    // The texts are made when the row is first drawn; a large mailbox draws few of its
    // rows, so an unfilled row stays small.
    struct Row {
        std::shared_ptr<Header> header;
        unsigned number = 0;
        std::unique_ptr<MailCell> cell;
    };

    // Forgets the displayed message; deselectAll also the selected rows and the key row.
    void clearSelectionState();
    void deselectAll();
    // Marks the selected rows deleted; evenIfMarked takes rows already marked too.
    void deleteRows(bool evenIfMarked);
    void markSelected(bool read);
    void beep();
    void alert(const std::string& title, const std::string& message);
    void synchronizeGauge();
    void saveWindowFrame();
    // Whether the repository's mailbox file is gone; sets the notice.
    bool mailboxMissing();
    MessagePtr messageAtRow(unsigned row);
    void scrollToFirstUnread();

    MessageRepositoryPtr repository_;
    std::unique_ptr<RepositoryViewerView> view_;
    std::vector<Row> cells_;
    std::vector<unsigned> selectedRows_;
    std::optional<unsigned> keyRow_;
    std::vector<PDIndexList> deletedQueue_;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t deletedBytes_ = 0;
    unsigned deletedMessages_ = 0;
    std::optional<unsigned> lastSelectedRow_;
    std::optional<unsigned> firstUnreadRow_;
    bool releaseOnClose_ = false;
    bool saveFrameOnClose_ = true;
    bool remembersFrame_ = true;
    bool inPane_ = false;
    bool initialized_ = false;
    bool displayed_ = false;

    PDRichText messageText_;
    MessagePtr displayedMessage_;
    std::string clockText_;
    std::string totalsText_;
    std::string notice_;
    bool printEnabled_ = false;
    bool showingRaw_ = false;
    Pane focus_ = Pane::List;

    std::string quickFilter_;
    bool listsRecipients_ = false;
    unsigned unreadCount_ = 0;

    bool gaugeShown_ = false;
    unsigned gaugeMaximum_ = 1000;
    unsigned gaugeValue_ = 1000;

    std::vector<PDObserverToken> observers_;
};
