/*
 * Drives a mailbox window without a toolkit: it turns a repository's headers into sorted, filtered
 * rows, follows the selection and renders the chosen message for an attached view. The factories
 * attach the view first and then call initialize(), which registers the observers, places the
 * window and fills the list. Repository notifications, deletions, sorting and filtering lead back
 * to refreshMessageList(), which rebuilds the rows and carries the selection over by header, while
 * messageSelected() loads the text. Row numbers are valid until the next rebuild; messages are
 * named to the repository by their zero-based index. Static tables hold the viewers by mailbox
 * path and the key and main viewers.
 */
#include "ui/RepositoryViewer.h"

#include "app/FilterController.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDGauge.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDWorkQueue.h"
#include "mime/MIME.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/MIMECharset.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "ui/Preferences.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sys/stat.h>

namespace {

constexpr const char* ClassName = "RepositoryViewer";
// Posted by the mailbox directory when the application terminates.
constexpr const char* CloseMailboxesNotification = "PDCloseMailboxes";
// The key is this prefix plus the window title, so viewers with equal titles share one saved
// frame.
constexpr const char* FrameKeyPrefix = "NSWindow Frame ";

// The shared state in these accessors is function-local, so it is constructed at its first use and
// does not depend on the order in which other static objects are initialized.
RepositoryViewer::ViewFactory& viewFactory()
{
    static RepositoryViewer::ViewFactory factory;
    return factory;
}

RepositoryViewer::DisplayFilter& displayFilter()
{
    static RepositoryViewer::DisplayFilter filter;
    return filter;
}

// Keyed by mailbox path. The table holds strong references, so a viewer made for a mailbox lives
// on after its window is hidden, until its entry is erased.
std::map<std::string, std::shared_ptr<RepositoryViewer>>& mailboxViewers()
{
    static std::map<std::string, std::shared_ptr<RepositoryViewer>> viewers;
    return viewers;
}

// Weak, so that being key does not keep a viewer alive; lock() gives null once the viewer is gone.
std::weak_ptr<RepositoryViewer>& keyViewerSlot()
{
    static std::weak_ptr<RepositoryViewer> viewer;
    return viewer;
}

// Set together with the key viewer but not cleared when key status is lost. mainViewer() tests
// visibility instead, so a closed window left in this slot is not returned.
std::weak_ptr<RepositoryViewer>& mainViewerSlot()
{
    static std::weak_ptr<RepositoryViewer> viewer;
    return viewer;
}

// Counts the windows placed without a saved frame; placeWindow() uses it as the cascade step.
unsigned& placedViewers()
{
    static unsigned count = 0;
    return count;
}

bool showsDeletedMessages()
{
    return PDDefaultsHandler::mainHandler().defaultBOOL(PDDefaults::DisplayDeletedMessages);
}

// The undecoded body for the raw view. A null message, a message without a body and a body without
// data all give the empty string.
std::string bodyText(const MessagePtr& message)
{
    if (!message || !message->body())
        return "";
    return message->body()->dataValue().value_or("");
}

// Puts the body's raw text through the display filters, the way a message is shown.
PDRichText renderBody(const MessagePtr& message)
{
    PDRichText text = MIME::representationWithMessage(message);
    // An installed filter replaces the default chain; it does not run in addition to it.
    if (displayFilter())
        displayFilter()(message, text);
    else
        RepositoryViewer::displayChain(message, text);
    return text;
}

// The Outgoing and Drafts mailboxes hold mail the user wrote. Only a repository titled so
// can be one: the mailboxes are not made just to compare their paths.
bool holdsOwnMail(MessageRepository& repository)
{
    auto* berkley = dynamic_cast<BerkleyMessageRepository*>(&repository);
    if (!berkley || (berkley->title() != "Outgoing" && berkley->title() != "Drafts"))
        return false;
    auto mailbox = berkley->title() == "Outgoing" ? BerkleyMailbox::outgoingMailbox() : BerkleyMailbox::draftsMailbox();
    // The title alone proves nothing, as a mailbox elsewhere may carry the same one; the path
    // decides.
    return mailbox && mailbox->path() == berkley->path();
}

// Folds only the text. The caller must pass the second argument in lower case already, or capitals
// in it will not match.
bool containsIgnoringCase(const std::string& text, const std::string& lowered)
{
    return PDString::lowercaseString(text).find(lowered) != std::string::npos;
}

// Whether the header's sender, recipients or subject hold the (lower-case) text.
bool matchesFilter(const Header& header, const std::string& lowered)
{
    if (lowered.empty())
        return true;
    // Header values are decoded before the search, so text typed as it is read also finds subjects
    // and names that were sent as encoded words. One matching field is enough.
    for (const auto& value : {header.from(), header.to(), header.cc(), header.subject()})
        if (value && containsIgnoringCase(decodeHeaderWords(*value), lowered))
            return true;
    return false;
}

} // namespace

// Registration

void RepositoryViewer::setViewFactory(ViewFactory factory) { viewFactory() = std::move(factory); }

// Setting an empty function brings the default display chain back, because renderBody() tests the
// filter before using it.
void RepositoryViewer::setDisplayFilter(DisplayFilter filter) { displayFilter() = std::move(filter); }

void RepositoryViewer::displayChain(const MessagePtr& message, PDRichText& text)
{
    FilterController::filterIncomingUsingMessage(message, text);
}

// The frame choice and the view must be set before initialize(), which reads both to place the
// window. The viewer has to be owned by a shared_ptr, since windowDidBecomeKey() and
// windowWillClose() take references from the object itself.
std::shared_ptr<RepositoryViewer> RepositoryViewer::viewerWithRepository(MessageRepositoryPtr repository,
                                                                        bool remembersFrame)
{
    PD_REQUIRE(repository);
    auto viewer = std::make_shared<RepositoryViewer>(std::move(repository));
    viewer->remembersFrame_ = remembersFrame;
    if (viewFactory())
        viewer->setView(viewFactory()(*viewer));
    viewer->initialize();
    return viewer;
}

// For a list embedded in another window. The view comes from the caller's factory, not the
// registered one, and inPane_ makes initialize() leave title and frame alone. With remembersFrame_
// off, no frame is written under the mailbox's title.
std::shared_ptr<RepositoryViewer> RepositoryViewer::viewerInPane(MessageRepositoryPtr repository,
                                                                const ViewFactory& factory)
{
    PD_REQUIRE(repository);
    auto viewer = std::make_shared<RepositoryViewer>(std::move(repository));
    viewer->remembersFrame_ = false;
    viewer->saveFrameOnClose_ = false;
    viewer->inPane_ = true;
    if (factory)
        viewer->setView(factory(*viewer));
    viewer->initialize();
    return viewer;
}

// Hands out one viewer per path for as long as the table holds it, even when its window is hidden,
// so opening a mailbox again brings back the same viewer. A null mailbox gives null.
std::shared_ptr<RepositoryViewer> RepositoryViewer::viewerForMailbox(const std::shared_ptr<BerkleyMailbox>& mailbox)
{
    if (!mailbox)
        return nullptr;
    auto& viewers = mailboxViewers();
    auto found = viewers.find(mailbox->path());
    if (found != viewers.end())
        return found->second;
    auto viewer = viewerWithRepository(mailbox->repository());
    viewers[mailbox->path()] = viewer;
    return viewer;
}

// Looks the viewer up without making one; null when the mailbox has none.
std::shared_ptr<RepositoryViewer> RepositoryViewer::existingViewerForMailbox(const BerkleyMailbox& mailbox)
{
    auto found = mailboxViewers().find(mailbox.path());
    return found == mailboxViewers().end() ? nullptr : found->second;
}

void RepositoryViewer::releaseViewerForMailbox(const BerkleyMailbox& mailbox)
{
    auto found = mailboxViewers().find(mailbox.path());
    if (found == mailboxViewers().end())
        return;
    // This reference keeps the viewer alive through close() after the table has let go of it.
    // Without it, erasing the entry could destroy the viewer before its window is closed.
    auto viewer = found->second;
    mailboxViewers().erase(found);
    if (viewer->isVisible())
        viewer->close();
}

void RepositoryViewer::releaseAllViewers()
{
    // The table is emptied before the viewers are destroyed, so code run by their destructors
    // finds an empty table and not one half torn down. The clear() is needed because a moved-from
    // map has no guaranteed contents.
    auto viewers = std::move(mailboxViewers());
    mailboxViewers().clear();
    viewers.clear();
}

std::shared_ptr<RepositoryViewer> RepositoryViewer::keyViewer() { return keyViewerSlot().lock(); }

std::shared_ptr<RepositoryViewer> RepositoryViewer::mainViewer()
{
    auto viewer = mainViewerSlot().lock();
    return viewer && viewer->isVisible() ? viewer : nullptr;
}

// Prefers the viewer with key status and falls back to the visible main viewer, so an action still
// finds its mailbox while another kind of window is key.
std::shared_ptr<RepositoryViewer> RepositoryViewer::currentViewer()
{
    auto viewer = keyViewer();
    return viewer ? viewer : mainViewer();
}

// Rendering for other windows

PDRichText RepositoryViewer::richBodyWithMessage(const MessagePtr& message)
{
    PD_REQUIRE(message);
    // The rendering options travel in the message's user info, since renderBody() takes nothing
    // but the message. The top-level mark may be left from an earlier full rendering or from
    // messageSelected(), so it is removed first.
    auto& info = message->userInfo();
    info.erase(PDTopLevelMessage);
    info[PDIncludeHeader] = std::string("NO");
    try {
        PDRichText text = renderBody(message);
        info.erase(PDIncludeHeader);
        return text;
    } catch (...) {
        // The option is removed on failure too; otherwise it would stay on the message and apply
        // to its next full rendering.
        info.erase(PDIncludeHeader);
        throw;
    }
}

// Unlike richBodyWithMessage(), this leaves its mark on the message after rendering.
PDRichText RepositoryViewer::richFullBodyWithMessage(const MessagePtr& message)
{
    PD_REQUIRE(message);
    message->userInfo()[PDTopLevelMessage] = std::string("YES");
    return renderBody(message);
}

std::string RepositoryViewer::bodyWithMessage(const MessagePtr& message)
{
    return richBodyWithMessage(message).plainText();
}

std::string RepositoryViewer::fullBodyWithMessage(const MessagePtr& message)
{
    return richFullBodyWithMessage(message).plainText();
}

// Strips the default fonts from a rendered message so that the proportional reading font can take
// their place. With fixed-width reading on, or with empty text, the input comes back unchanged.
// Runs marked fixedPitch, and fonts that are not among the defaults, keep what they have.
PDRichText RepositoryViewer::textForReading(const PDRichText& text)
{
    auto& defaults = PDDefaultsHandler::mainHandler();
    if (defaults.defaultBOOL(PDMessageTextFixedWidth) || text.empty())
        return text;
    std::vector<PDFont> fonts;
    for (const char* key : {PDDefaults::FixedWidthFont, PDDefaults::HeaderFont})
        if (auto font = defaults.defaultFont(key); font && !font->name.empty())
            fonts.push_back(PDFont{font->name, font->size});
    // The decoders' own fall-back when the setting is absent.
    fonts.push_back(PDFont{"Courier", 12.0});
    PDRichText shown = text;
    shown.updateAttributes({0, shown.length()}, [&](PDTextAttributes& attributes) {
        // Text that has to stay aligned keeps its font even when that is one of the defaults.
        if (attributes.fixedPitch)
            return;
        bool named = false, sized = false;
        // Name and size are matched over the whole list, as two settings may share a font name
        // with different sizes. With Courier 12 as the only default, a Courier 12 run becomes an
        // empty name with size 0, and a Courier 18 run becomes an empty name with size 18.
        for (const PDFont& font : fonts) {
            named = named || font.name == attributes.font.name;
            sized = sized || (font.name == attributes.font.name && font.size == attributes.font.size);
        }
        // A size the sender chose stays; the default's size goes with its name.
        if (named)
            attributes.font = PDFont{"", sized ? 0.0 : attributes.font.size};
    });
    return shown;
}

// Placement

ViewerFrame RepositoryViewer::placeWindow(const std::optional<ViewerFrame>& saved, const ViewerFrame& stored,
                                          const std::vector<WindowFrame>& screens, FrameExtent decorations)
{
    // A restored window does not use up a cascade step; only new placements advance the counter.
    if (saved)
        return WindowPlacement::restoredFrame(*saved, screens, decorations);
    // The count is taken before it is advanced, so the first new window gets step 0 and the third
    // gets step 2.
    unsigned placed = placedViewers()++;
    if (!screens.empty())
        return WindowPlacement::newFrame(stored.width, stored.height, screens.front(), placed, decorations);
    // With no screens known, the view's own frame is shifted by the step without fitting it to a
    // screen.
    ViewerFrame frame = stored;
    frame.x += WindowPlacement::CascadeRight * static_cast<int>(placed);
    frame.y += WindowPlacement::CascadeDown * static_cast<int>(placed);
    return frame;
}

void RepositoryViewer::resetPlacement() { placedViewers() = 0; }

// Reads back what saveFrame() wrote. Missing, malformed or empty-sized frames give nullopt, which
// makes placeWindow() treat the window as new.
std::optional<ViewerFrame> RepositoryViewer::savedFrame(const std::string& title)
{
    auto text = PDUserDefaults::standardUserDefaults().stringForKey(FrameKeyPrefix + title);
    if (!text)
        return std::nullopt;
    ViewerFrame frame;
    // Catches trailing text: "10 20 300 400" converts four items and is accepted, while "10 20 300
    // 400 5" converts a fifth into this character and is refused. Trailing blanks do no harm,
    // because the blank before %c skips them.
    char rest = 0;
    if (std::sscanf(text->c_str(), "%d %d %d %d %c", &frame.x, &frame.y, &frame.width, &frame.height,
                    &rest) != 4 ||
        frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    return frame;
}

void RepositoryViewer::saveFrame(const std::string& title, const ViewerFrame& frame)
{
    // savedFrame() would refuse such a frame, so the last usable one is kept instead of being
    // overwritten.
    if (frame.width <= 0 || frame.height <= 0)
        return;
    PDUserDefaults::standardUserDefaults().setObject(
        PDPlist(PDFormat("%d %d %d %d", frame.x, frame.y, frame.width, frame.height)), FrameKeyPrefix + title);
}

// Life

RepositoryViewer::RepositoryViewer(MessageRepositoryPtr repository) : repository_(std::move(repository))
{
    PD_REQUIRE(repository_);
    // Decided once, at construction; cellAtRow() uses it to list recipients instead of senders.
    listsRecipients_ = holdsOwnMail(*repository_);
}

RepositoryViewer::~RepositoryViewer()
{
    // The frame is read while the view still exists. The observers go next, since their callbacks
    // use this object and its view, and the view goes last.
    saveWindowFrame();
    observers_.clear();
    if (view_ && view_->isVisible())
        view_->hideWindow();
    view_.reset();
}

void RepositoryViewer::setView(std::unique_ptr<RepositoryViewerView> view) { view_ = std::move(view); }

void RepositoryViewer::initialize()
{
    // A second call would register the observers again, and one notification would then be handled
    // twice.
    if (initialized_)
        return;
    initialized_ = true;
    auto& center = PDNotificationCenter::defaultCenter();
    // Updates and transfers are followed for this repository alone. The sorting and closing
    // notifications are taken from any sender, as they concern every viewer.
    const void* source = repository_->notificationObject();
    observers_.push_back(center.addObserver(PDMessageRepositoryUpdated, source,
                                            [this](const PDNotification&) { updateDisplay(); }));
    observers_.push_back(center.addObserver(PDMessagesDidTransfer, source,
                                            [this](const PDNotification&) { messagesTransferred(); }));
    observers_.push_back(center.addObserver(PDMessageSortingMethodChanged, nullptr,
                                            [this](const PDNotification&) { updateDisplayIfVisible(); }));
    observers_.push_back(center.addObserver(CloseMailboxesNotification, nullptr,
                                            [this](const PDNotification&) { applicationTerminating(); }));

    gaugeShown_ = PDDefaultsHandler::mainHandler().defaultBOOL(PDDefaults::DisplayProgressGauge);
    // Equal values make the gauge read as full until the first synchronization brings real ones.
    gaugeMaximum_ = gaugeValue_ = 1000;
    if (gaugeShown_) {
        observers_.push_back(center.addObserver(PDSynchronizeGauge, &PDGauge::sharedGauge(),
                                                [this](const PDNotification&) { synchronizeGauge(); }));
    }

    if (view_ && !inPane_) {
        view_->setTitle(title());
        // The view's own frame serves as the default size when no frame is remembered or none was
        // saved.
        view_->setFrame(placeWindow(remembersFrame_ ? savedFrame(title()) : std::nullopt, view_->frame(),
                                    view_->screens(), view_->decorations()));
    }
    if (view_)
        view_->gaugeChanged();
    // Fills the list without scrolling; display() scrolls to the first unread message when the
    // window is first shown.
    refreshMessageList();
}

std::string RepositoryViewer::title() const { return repository_->title(); }

void RepositoryViewer::display()
{
    // The selection is dropped before the rebuild, so a reopened window starts with no message
    // shown and no row marked as displayed.
    deselectAll();
    refreshMessageList();
    setFocus(Pane::List);
    // Only the first display scrolls to the unread mail; showing the window again leaves the
    // list's position to the view.
    if (!displayed_) {
        displayed_ = true;
        scrollToFirstUnread();
    }
    if (view_) {
        view_->messageTextChanged();
        view_->showWindow();
    }
}

// The closing work comes before hiding, so the observers are told and the frame is read while the
// window is still up.
void RepositoryViewer::close()
{
    windowWillClose();
    if (view_)
        view_->hideWindow();
}

void RepositoryViewer::windowWillClose()
{
    PDNotificationCenter::defaultCenter().postNotificationName(PDRepositoryViewerWillClose, this);
    if (saveFrameOnClose_)
        saveWindowFrame();
    // Another viewer may have become key already; its entry must not be cleared.
    if (keyViewerSlot().lock().get() == this)
        keyViewerSlot().reset();
    if (releaseOnClose_) {
        // The window may still be handling its close event: let go once it is done.
        auto self = shared_from_this();
        // The captured reference keeps the viewer alive until the queued work has run. The entry
        // is found by identity, not by path, so a newer viewer registered for the same mailbox is
        // left alone. The loop must end after erase(), which invalidates the iterator.
        PDWorkQueue::defaultQueue().performSelector([self] {
            for (auto it = mailboxViewers().begin(); it != mailboxViewers().end(); ++it) {
                if (it->second == self) {
                    mailboxViewers().erase(it);
                    break;
                }
            }
        });
    }
}

void RepositoryViewer::windowDidBecomeKey()
{
    keyViewerSlot() = weak_from_this();
    mainViewerSlot() = weak_from_this();
    PDNotificationCenter::defaultCenter().postNotificationName(PDRepositoryViewerDidBecomeKey, this);
}

void RepositoryViewer::windowDidResignKey()
{
    // The next window may have become key before this one hears that it resigned, so the slot is
    // cleared only if it still names this viewer.
    if (keyViewerSlot().lock().get() == this)
        keyViewerSlot().reset();
}

void RepositoryViewer::applicationTerminating() { saveWindowFrame(); }

// Does nothing for viewers that do not remember their frame or have no view. The title is part of
// the key, so the repository must still be there.
void RepositoryViewer::saveWindowFrame()
{
    if (view_ && remembersFrame_)
        saveFrame(title(), view_->frame());
}

// The list

MessageListing::Order RepositoryViewer::sortingOrder()
{
    auto method = PDDefaultsHandler::mainHandler().defaultValue(PDDefaults::MessageSortingMethod);
    // The sorting method must have a value, stored or default; there is no fallback order here.
    PD_REQUIRE(method);
    return MessageListing::orderForMethod(*method);
}

std::vector<std::shared_ptr<Header>> RepositoryViewer::sortedHeaders()
{
    return MessageListing::sortedHeaders(repository_->headers(), sortingOrder());
}

// Tests for the mailbox file and, as a side effect, rewrites notice_: empty when the file is
// there, the message to show when it is not. Any failure of stat() counts as missing. Repositories
// that are not Berkeley mailboxes are never reported missing.
bool RepositoryViewer::mailboxMissing()
{
    notice_.clear();
    auto* berkley = dynamic_cast<BerkleyMessageRepository*>(repository_.get());
    if (!berkley)
        return false;
    struct stat info {};
    if (::stat(berkley->path().c_str(), &info) == 0)
        return false;
    notice_ = PDFormat(PDLocalizedString("The mailbox %@ is not there any more: its file %@ was deleted "
                                         "or moved by another program.", ""),
                       title(), berkley->path());
    return true;
}

// Rebuilds the rows from the repository in the current order, direction and filter, and recomputes
// the counts and totals. The selection survives unless the list got shorter. It does not load a
// message; callers that need one follow with messageSelected().
void RepositoryViewer::refreshMessageList()
{
    MessageListing::Order order = sortingOrder();
    bool missing = mailboxMissing();
    std::vector<std::shared_ptr<Header>> headers;
    if (!missing)
        headers = repository_->headers();
    auto positions = MessageListing::sortedPositions(headers, order);
    if (sortingReversed())
        std::reverse(positions.begin(), positions.end());
    const std::string filter = PDString::lowercaseString(quickFilter_);

    // Rows are about to move, so selected and displayed messages are remembered by header. The
    // pointers stay valid because the old cells_ own the headers until the new rows replace them.
    std::set<const Header*> selected;
    for (unsigned row : selectedRows_)
        selected.insert(cells_[row].header.get());
    const Header* displayed = lastSelectedRow_ && *lastSelectedRow_ < cells_.size()
                                  ? cells_[*lastSelectedRow_].header.get()
                                  : nullptr;
    bool showDeleted = showsDeletedMessages();

    firstUnreadRow_.reset();
    size_t oldCount = cells_.size();
    std::vector<Row> rows;
    rows.reserve(headers.size());
    std::vector<unsigned> reselected;
    std::optional<unsigned> displayedRow;
    deletedMessages_ = 0;
    deletedBytes_ = 0;
    totalBytes_ = 0;
    unreadCount_ = 0;
    for (size_t position : positions) {
        const auto& header = headers[position];
        // Counted before the quick filter, so the unread count covers the whole mailbox whatever
        // the filter hides. Deleted messages are left out of it.
        if (!header->isDeleted() && !header->isRead())
            ++unreadCount_;
        if (!matchesFilter(*header, filter))
            continue;
        // Deleted messages that pass the filter enter the totals even when they are not shown.
        // Hidden ones get no row and do not add to totalBytes_.
        if (header->isDeleted()) {
            ++deletedMessages_;
            deletedBytes_ += header->size();
            if (!showDeleted)
                continue;
        }
        unsigned row = static_cast<unsigned>(rows.size());
        // The number is the repository position plus one and does not change with sorting: the
        // header at position 4 has number 5 in whichever row it lands, and actions subtract one to
        // get its index back. The display cell is left empty for cellAtRow() to build.
        rows.push_back(Row{header, static_cast<unsigned>(position) + 1, nullptr});
        totalBytes_ += header->size();
        if (!firstUnreadRow_ && !header->isRead())
            firstUnreadRow_ = row;
        if (selected.count(header.get()))
            reselected.push_back(row);
        if (header.get() == displayed)
            displayedRow = row;
    }
    cells_ = std::move(rows);

    selectedRows_.clear();
    keyRow_.reset();
    // A shorter list means that messages went away or were filtered out, so selection and text are
    // dropped. With as many rows or more, such as when new mail arrives, the selected messages are
    // found again at their new rows.
    if (cells_.size() < oldCount) {
        clearSelectionState();
    } else {
        selectedRows_ = reselected;
        if (!selectedRows_.empty())
            keyRow_ = selectedRows_.back();
        // The displayed message keeps its mark only where it is now, so that a click on
        // whatever took its old row shows that message.
        lastSelectedRow_ = displayedRow;
    }
    // Comes after the selection handling, which may clear the text and would wipe the notice. The
    // view is told here because callers of a plain refresh do not announce new text.
    if (missing) {
        messageText_ = PDRichText(notice_);
        displayedMessage_.reset();
        if (view_)
            view_->messageTextChanged();
    }

    totalsText_ = MessageListing::totalsLine(rowCount(), totalBytes_, deletedMessages_, deletedBytes_);
    if (view_) {
        view_->reloadList();
        view_->totalsChanged();
    }
}

// The scrolls run in rising order of importance, as the last one decides what is in view: the end
// of the list, then the first unread row, then a single selected row. The unread row also becomes
// the key row, so Return opens it.
void RepositoryViewer::scrollToFirstUnread()
{
    if (!view_)
        return;
    if (!cells_.empty())
        view_->scrollRowToVisible(rowCount() - 1);
    if (firstUnreadRow_) {
        view_->scrollRowToVisible(*firstUnreadRow_);
        keyRow_ = firstUnreadRow_;
    }
    if (selectedRows_.size() == 1)
        view_->scrollRowToVisible(selectedRows_.front());
}

void RepositoryViewer::updateDisplay()
{
    refreshMessageList();
    // With several rows selected the list stays where it is, so that arriving mail does not scroll
    // a selection out of sight.
    if (selectedRows_.size() <= 1) {
        if (firstUnreadRow_)
            keyRow_ = firstUnreadRow_;
        scrollToFirstUnread();
    }
}

// A hidden viewer skips the work; display() rebuilds its list when it is shown again.
void RepositoryViewer::updateDisplayIfVisible()
{
    if (isVisible())
        updateDisplay();
}

void RepositoryViewer::updateViewer()
{
    repository_->update();
    updateDisplay();
}

void RepositoryViewer::updateViewerIfChanged()
{
    // Has to be read before mailboxMissing() runs, because that call rewrites notice_. The display
    // is refreshed when the content changed, and also when the file has vanished or come back
    // since the last look.
    bool wasMissing = !notice_.empty();
    bool changed = repository_->update();
    if (changed || mailboxMissing() != wasMissing)
        updateDisplay();
}

// Builds the display cell at the first request and keeps it, so a large mailbox costs only the
// rows that are asked for. The reference is valid until refreshMessageList() replaces the rows. A
// row past the end raises a range exception.
const RepositoryViewer::MailCell& RepositoryViewer::cellAtRow(unsigned row)
{
    if (row >= cells_.size())
        PDException::raise(NSRangeException,
                           PDFormat("%@ %@: index (%d) beyond bounds (%d)", ClassName, "cellAtRow:", row,
                                    rowCount()));
    Row& entry = cells_[row];
    if (!entry.cell)
        entry.cell = std::make_unique<MailCell>(MessageListing::entryForHeader(
            *entry.header, entry.number,
            listsRecipients_ ? MessageListing::Party::Recipient : MessageListing::Party::Sender));
    return *entry.cell;
}

// Unlike cellAtRow(), gives null for a row past the end.
std::shared_ptr<Header> RepositoryViewer::headerAtRow(unsigned row) const
{
    return row < cells_.size() ? cells_[row].header : nullptr;
}

// Selection and the displayed message

void RepositoryViewer::setSelectedRows(std::vector<unsigned> rows, std::optional<unsigned> keyRow)
{
    // Leaves the rows in range, ascending and without duplicates, an order deleteRows() relies on
    // to find the first and last row. With 10 rows, {5, 2, 5, 99} becomes {2, 5}, and the key row
    // is 5 unless a valid one was given. No message is loaded.
    std::erase_if(rows, [this](unsigned row) { return row >= cells_.size(); });
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    selectedRows_ = std::move(rows);
    if (keyRow && *keyRow < cells_.size())
        keyRow_ = keyRow;
    else
        keyRow_ = selectedRows_.empty() ? std::nullopt : std::optional<unsigned>(selectedRows_.back());
}

void RepositoryViewer::selectRow(unsigned row) { setSelectedRows({row}, row); }

void RepositoryViewer::deselectAll()
{
    selectedRows_.clear();
    keyRow_.reset();
    clearSelectionState();
}

// Forgets the displayed message but leaves selectedRows_ and keyRow_ alone and does not tell the
// view; the callers see to both.
void RepositoryViewer::clearSelectionState()
{
    messageText_.clear();
    displayedMessage_.reset();
    clockText_.clear();
    printEnabled_ = false;
    showingRaw_ = false;
    lastSelectedRow_.reset();
}

MessagePtr RepositoryViewer::messageAtRow(unsigned row)
{
    return repository_->messageAtIndex(cells_.at(row).number - 1);
}

// Shows the message of the single selected row, as raw source or rendered, and marks it read. With
// no row or several rows selected, the text is cleared.
void RepositoryViewer::messageSelected(bool raw)
{
    // Announces the text change on every way out, including an exception from loading or
    // rendering, when the text has already been cleared.
    struct EndEdit {
        RepositoryViewerView* view;
        ~EndEdit()
        {
            if (view)
                view->messageTextChanged();
        }
    } endEdit{view_.get()};

    if (selectedRows_.size() != 1) {
        clearSelectionState();
        return;
    }
    unsigned row = selectedRows_.front();
    if (view_)
        view_->scrollRowToVisible(row);
    // The message is already shown, so neither rendering nor the announcement is needed; clearing
    // the view pointer silences the latter. Code that wants the same row rendered again must reset
    // lastSelectedRow_ first. A raw request does not take this way out.
    if (lastSelectedRow_ == row && !raw) {
        endEdit.view = nullptr;
        return;
    }
    lastSelectedRow_ = row;
    messageText_.clear();
    displayedMessage_.reset();
    showingRaw_ = false;
    printEnabled_ = true;
    MessagePtr message = messageAtRow(row);
    // The loaded message may carry a header object of its own; the list's header stands in when it
    // has none.
    const auto& header = message->header() ? message->header() : cells_[row].header;
    auto date = header ? header->date() : std::nullopt;
    clockText_ = date ? MessageListing::singleLine(*date) : "";
    message->userInfo()[PDTopLevelMessage] = std::string("YES");
    // The raw view joins the header's text and the undecoded body and bypasses the display
    // filters.
    if (raw)
        messageText_ = PDRichText(MIMECharset::displayText((header ? header->description() : std::string()) +
                                                           bodyText(message)));
    else
        messageText_ = renderBody(message);
    displayedMessage_ = message;
    showingRaw_ = raw;

    // The message's header and the list's header may be separate objects, so both are marked.
    // Those already read are skipped.
    for (const auto& marked : {header, cells_[row].header})
        if (marked && !marked->isRead())
            marked->setRead(true);
    // The cell holds its own copy of the read state and would otherwise be redrawn as unread.
    if (cells_[row].cell)
        cells_[row].cell->read = true;
    if (view_)
        view_->redrawRow(row);
}

void RepositoryViewer::toggleRawView()
{
    // The toggle applies only when the one selected row is also the displayed one; otherwise there
    // is nothing shown to switch.
    if (!lastSelectedRow_ || selectedRows_.size() != 1 || selectedRows_.front() != *lastSelectedRow_) {
        beep();
        return;
    }
    if (showingRaw_) {
        // Without this, messageSelected() would take the row as already shown and leave the raw
        // text in place.
        lastSelectedRow_.reset();
        messageSelected(false);
    } else {
        messageSelected(true);
    }
}

std::vector<std::shared_ptr<Header>> RepositoryViewer::selectedHeaders() const
{
    std::vector<std::shared_ptr<Header>> headers;
    for (unsigned row : selectedRows_)
        headers.push_back(cells_[row].header);
    return headers;
}

// Null unless exactly one row is selected.
MessagePtr RepositoryViewer::selectedMessage()
{
    return selectedRows_.size() == 1 ? messageAtRow(selectedRows_.front()) : nullptr;
}

std::vector<MessagePtr> RepositoryViewer::selectedMessages()
{
    std::vector<MessagePtr> messages;
    for (unsigned row : selectedRows_)
        messages.push_back(messageAtRow(row));
    return messages;
}

// Gives zero-based repository indices in row order, which need not be ascending: rows showing
// numbers 7 and 3 give 6 and 2.
PDIndexList RepositoryViewer::selectedIndices() const
{
    PDIndexList indices;
    for (unsigned row : selectedRows_)
        indices.push_back(cells_[row].number - 1);
    return indices;
}

// Actions

void RepositoryViewer::beep()
{
    if (view_)
        view_->beep();
}

void RepositoryViewer::alert(const std::string& title, const std::string& message)
{
    ErrorHandler::mainHandler().requestResponse(message, title, message, PDLocalizedString("OK", ""), "", "");
}

// Marks the selected messages deleted, remembers them as one batch for undelete, and moves on to a
// neighbouring message. Rows already marked are skipped unless evenIfMarked is set; if nothing
// remains, it beeps.
void RepositoryViewer::deleteRows(bool evenIfMarked)
{
    if (selectedRows_.empty()) {
        beep();
        return;
    }
    PDIndexList indices;
    std::optional<unsigned> firstRow, lastRow;
    for (unsigned row : selectedRows_) {
        // This call also makes sure that the cell exists, which the write to the deleted mark
        // below needs.
        const MailCell& cell = cellAtRow(row);
        if (cell.deleted && !evenIfMarked)
            continue;
        cells_[row].cell->deleted = true;
        if (view_)
            view_->redrawRow(row);
        indices.push_back(cell.number - 1);
        if (!firstRow)
            firstRow = row;
        lastRow = row;
    }
    if (indices.empty()) {
        beep();
        return;
    }
    // Both counts are taken before the refresh, which changes the rows; the choice of the next row
    // is worked out from them.
    size_t selectedCount = selectedRows_.size();
    unsigned oldCount = rowCount();
    std::sort(indices.begin(), indices.end());
    // Queued as a copy, because the repository call below still needs the indices.
    deletedQueue_.push_back(indices);
    lastSelectedRow_.reset();
    unsigned failure = 0;
    bool marked = false;
    try {
        marked = repository_->markMessagesDeleted(true, indices, &failure);
    } catch (const std::exception&) {
        // The cells were marked before the repository agreed, so the list is rebuilt from the
        // headers before the exception goes on.
        refreshMessageList();
        throw;
    }
    if (!marked) {
        alert(PDLocalizedString("Delete", ""),
              PDFormat(PDLocalizedString("There was an error marking message %u for deletion", ""), failure + 1));
        refreshMessageList();
        return;
    }

    refreshMessageList();
    std::optional<unsigned> next;
    if (showsDeletedMessages()) {
        // Deleted rows stay in the list here, so the next message is simply the one below the last
        // deleted row, or the one above the first when there is none below.
        next = *lastRow + 1 < oldCount ? *lastRow + 1 : (*firstRow > 0 ? *firstRow - 1 : 0);
    } else if (*lastRow == 0) {
        next = 0;
    } else {
        // The deleted rows are gone, so those below moved up. Deleting rows 3 to 5 of 10 gives 6 -
        // 3 = 3, now holding the former row 6. Deleting rows 8 and 9 gives 8, past the 8 rows
        // left, so row 7 above them is taken. The minimum keeps the unsigned subtraction from
        // wrapping, since selectedCount also includes skipped rows.
        unsigned after = *lastRow + 1 - static_cast<unsigned>(std::min<size_t>(selectedCount, *lastRow + 1));
        next = after < rowCount() ? after : (*firstRow > 0 ? *firstRow - 1 : 0);
    }
    // When the deletion emptied the list, no row is valid, and selection and text are cleared
    // instead.
    if (next && *next < rowCount()) {
        selectRow(*next);
        if (view_)
            view_->selectionChanged();
        messageSelected();
    } else {
        deselectAll();
        if (view_) {
            view_->reloadList();
            view_->messageTextChanged();
        }
    }
}

void RepositoryViewer::deleteSelectedMessages() { deleteRows(false); }

// Acts on the rows selected now, not on anything carried by the notification, and includes
// messages that were already marked deleted.
void RepositoryViewer::messagesTransferred() { deleteRows(true); }

// Picks what to bring back in one of three ways: the selected deleted rows when deleted mail is
// shown, otherwise the batch deleted last, and with no batch left the last deleted message in
// sorting order. Repeated calls thus step back through the deletions.
void RepositoryViewer::undeleteSelectedMessages()
{
    PDIndexList indices;
    if (showsDeletedMessages()) {
        for (unsigned row : selectedRows_)
            if (cells_[row].header->isDeleted())
                indices.push_back(cells_[row].number - 1);
    } else if (!deletedQueue_.empty()) {
        indices = std::move(deletedQueue_.back());
        deletedQueue_.pop_back();
    } else {
        auto headers = repository_->headers();
        auto positions = MessageListing::sortedPositions(headers, sortingOrder());
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (headers[*it]->isDeleted()) {
                indices.push_back(static_cast<unsigned>(*it));
                break;
            }
        }
    }
    // A batch from before the mailbox was re-read may name messages that are gone.
    unsigned count = repository_->numberOfMessages();
    std::erase_if(indices, [count](unsigned index) { return index >= count; });
    if (indices.empty()) {
        beep();
        return;
    }
    std::sort(indices.begin(), indices.end());
    unsigned failure = 0;
    bool unmarked = false;
    try {
        unmarked = repository_->markMessagesDeleted(false, indices, &failure);
    } catch (const std::exception&) {
        lastSelectedRow_.reset();
        refreshMessageList();
        throw;
    }
    if (!unmarked)
        alert(PDLocalizedString("Undelete", ""),
              PDFormat(PDLocalizedString("There was an error undeleting message %u", ""), failure + 1));
    // The list is refreshed after a reported error as well, so it shows what the repository holds.
    // With the displayed mark gone, selecting the same row loads its message again.
    lastSelectedRow_.reset();
    refreshMessageList();
}

void RepositoryViewer::compactMailbox()
{
    // Compaction renumbers the messages, so queued indices would name the wrong ones afterwards.
    deletedQueue_.clear();
    auto showWhatIsLeft = [this] {
        deselectAll();
        refreshMessageList();
        if (view_)
            view_->messageTextChanged();
    };
    try {
        unsigned failure = 0;
        // Raised inside the try block, so a refusal and an exception from the repository take the
        // same path: log, redisplay, alert.
        if (!repository_->compact(&failure))
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Unable to delete message at index: %@", failure));
        showWhatIsLeft();
    } catch (const std::exception& e) {
        PD_LOG_ERROR(ClassName, PDFormat("Received an exception while deleting a message: %@", e.what()));
        // What the repository did before failing is shown, not the rows it no longer has.
        showWhatIsLeft();
        alert(PDLocalizedString("Compact", ""),
              PDFormat(PDLocalizedString("There was an error compacting this mailbox: %@", ""),
                       PDThreadSupport::describeException(std::current_exception()).reason));
    }
}

void RepositoryViewer::markSelectedMessagesRead() { markSelected(true); }

void RepositoryViewer::markSelectedMessagesUnread() { markSelected(false); }

void RepositoryViewer::markSelected(bool read)
{
    for (unsigned row : selectedRows_) {
        // Called for its side effect: it builds the cell that the next line writes to.
        cellAtRow(row);
        cells_[row].cell->read = read;
        if (cells_[row].header->isRead() != read)
            cells_[row].header->setRead(read);
        if (view_)
            view_->redrawRow(row);
    }
    // Recounts the unread messages and finds the first unread row again, which the changed marks
    // may have moved.
    refreshMessageList();
}

void RepositoryViewer::printSelectedMessage()
{
    // printText() returning false means that nothing was printed, and is answered like a missing
    // view.
    if (!view_ || !view_->printText())
        beep();
}

void RepositoryViewer::performPrint()
{
    // Printing is enabled once a message has been selected for display, and disabled again when
    // the selection state is cleared.
    if (printEnabled_)
        printSelectedMessage();
    else
        beep();
}

// Clicking the column in use flips the direction, while another column starts unreversed. If the
// list is sorted by the clicked column and not reversed, the first click reverses it and the
// second restores it.
void RepositoryViewer::sortColumnClicked(MessageListing::Order order)
{
    bool same = false;
    // When the current method cannot be determined, no column counts as the one in use, and the
    // click sets a valid order.
    try {
        same = sortingOrder() == order;
    } catch (const PDException&) {
    }
    bool reversed = same && !sortingReversed();
    auto& handler = PDDefaultsHandler::mainHandler();
    // The direction must be stored before switchToSorting() posts its notification, because the
    // viewers read it while they rebuild.
    handler.setDefaultBOOL(PDMessageSortingReversed, reversed);
    handler.writeDefault(PDMessageSortingReversed);
    switchToSorting(order);
}

bool RepositoryViewer::sortingReversed()
{
    return PDDefaultsHandler::mainHandler().defaultBOOL(PDMessageSortingReversed);
}

// Rebuilds the list for the new filter and, if the message being read still has a row, selects and
// renders it again at that row. Otherwise the text is left empty and the view is told.
void RepositoryViewer::setQuickFilter(const std::string& text)
{
    if (text == quickFilter_)
        return;
    // The message being read stays shown while the filter keeps it.
    std::shared_ptr<Header> shown;
    // Held as a shared_ptr because the rebuild replaces the rows. The header is compared by
    // identity afterwards, as the row number may differ.
    if (selectedRows_.size() == 1 && lastSelectedRow_ == selectedRows_.front() && *lastSelectedRow_ < cells_.size())
        shown = cells_[*lastSelectedRow_].header;
    quickFilter_ = text;
    deselectAll();
    refreshMessageList();
    for (unsigned row = 0; shown && row < rowCount(); ++row) {
        if (cells_[row].header == shown) {
            selectRow(row);
            if (view_)
                view_->selectionChanged();
            messageSelected();
            return;
        }
    }
    if (view_)
        view_->messageTextChanged();
}

void RepositoryViewer::switchToSorting(MessageListing::Order order)
{
    auto& handler = PDDefaultsHandler::mainHandler();
    handler.setDefault(PDDefaults::MessageSortingMethod, PDPlist(MessageListing::orderName(order)));
    handler.writeDefault(PDDefaults::MessageSortingMethod);
    lastSelectedRow_.reset();
    // This viewer is refreshed by the notification like the others, with no direct call. Only
    // visible viewers react; hidden ones pick up the new order when they are displayed.
    PDNotificationCenter::defaultCenter().postNotificationName(PDMessageSortingMethodChanged, nullptr);
}

// Keys and focus

void RepositoryViewer::setFocus(Pane pane)
{
    focus_ = pane;
    if (view_)
        view_->focusChanged();
}

// Returns whether the key was used up. Only Return pressed outside the list is handed back to the
// caller.
bool RepositoryViewer::handleKey(Key key)
{
    switch (key) {
    case Key::Tab:
        setFocus(focus_ == Pane::List ? Pane::Text : Pane::List);
        return true;
    case Key::Backspace:
        performDelete();
        return true;
    case Key::Space:
    case Key::ShiftSpace:
        // The flag is true for Space and false for Shift-Space. The keys page the text whichever
        // pane has the focus.
        if (view_)
            view_->pageText(key == Key::Space);
        return true;
    case Key::Return:
        if (focus_ != Pane::List)
            return false;
        // The key row can be set without a selection, as scrollToFirstUnread() does, so Return can
        // open the first unread message straight away.
        if (!keyRow_) {
            beep();
            return true;
        }
        selectRow(*keyRow_);
        if (view_)
            view_->selectionChanged();
        messageSelected();
        return true;
    }
    return false;
}

// Gauge

void RepositoryViewer::synchronizeGauge()
{
    PDGauge& gauge = PDGauge::sharedGauge();
    // Maximum and value are both copied before the view is told, so it draws a matching pair.
    gaugeMaximum_ = gauge.maximumValue();
    gaugeValue_ = gauge.currentValue();
    if (view_)
        view_->gaugeChanged();
}
