/*
 * Keeps the state of messages being written and turns it into mail. Fields, text, selection and
 * mail type live in the composer; a view is optional and is told what changed. State shared by all
 * composers holds the view factory, the completer, the clock and the list of open composers, which
 * keeps a composer alive until windowWillClose() takes it out. Replies, forwards, quotes and
 * drafts fill the fields and text, and message() builds the outgoing message from them for
 * deliver() and saveMessage() alike. Closing through performClose() asks about unsaved edits
 * first; close() does not ask.
 */
#include "ui/Composer.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/PDFileWrapper.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/MIMECharset.h"
#include "model/PDAddress.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "storage/MessageRepository.h"
#include "ui/AddressText.h"
#include "ui/PDAddressBook.h"
#include "ui/RepositoryViewer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

constexpr const char* ClassName = "Composer";
// The mail type whose encoder sends attached files.
constexpr const char* FileCarryingType = "MIME";
constexpr const char* FrameKey = "NSWindow Frame Composer";
// A NeXTmail message is a document that carries its files too.
constexpr const char* DocumentType = "NeXTmail";

// Shared by all composers. The open list holds strong references, so a composer that leaves it
// lives on only through other holders.
struct ClassState {
    Composer::ViewFactory viewFactory;
    Composer::AddressCompleter completer;
    Composer::Clock clock;
    std::vector<std::shared_ptr<Composer>> open;
};

ClassState& state()
{
    // Built on first use, so it is ready even when a setter runs during the static initialization
    // of another file.
    static ClassState shared;
    return shared;
}

// The time a Date field is written with.
std::time_t now()
{
    return state().clock ? state().clock() : std::time(nullptr);
}

std::string defaultString(const char* key)
{
    return PDUserDefaults::standardUserDefaults().stringForKey(key).value_or("");
}

PDFont defaultFont(const char* key)
{
    auto font = PDUserDefaults::standardUserDefaults().fontForKey(key);
    if (!font)
        return {};
    return PDFont{font->name, font->size};
}

// An absent field and an empty one both come back as an empty string, so callers need to test only
// for empty.
std::string fieldValue(const std::optional<std::string>& value)
{
    return value ? PDString::stringWithoutNewlineTermination(*value) : std::string();
}

std::string trimmed(const std::string& text)
{
    return PDString::stringWithoutWhitespaceSuffix(PDString::stringWithoutWhitespacePrefix(text));
}

// The reason of the exception being handled: a PDException's own, else what().
std::string caughtReason()
{
    // Works only while a catch block is being run; elsewhere std::current_exception() is null.
    return PDThreadSupport::describeException(std::current_exception()).reason;
}

// Plain text of a rich text with each attachment as one blank.
std::string plainWithBlanks(const PDRichText& text)
{
    return PDString::stringByReplacingInstancesOfString(text.string(), PDAttachmentCharacter, " ");
}

PDTextAttributes plainAttributes(const PDFont& font)
{
    PDTextAttributes attributes;
    attributes.font = font;
    attributes.fixedPitch = true;
    return attributes;
}

// Every character but the attachments back to the plain font.
void makePlain(PDRichText& text, const PDFont& font)
{
    if (text.empty())
        return;
    text.updateAttributes({0, text.length()}, [&](PDTextAttributes& attributes) {
        // The attachment pointer ties the placeholder character to its file, so it is carried over
        // the reset. Everything else, links and paragraph style included, goes.
        auto attachment = attributes.attachment;
        attributes = plainAttributes(font);
        attributes.attachment = attachment;
    });
}

// Compares byte by byte through tolower. The casts matter because tolower is undefined for
// negative char values, which non-ASCII bytes can be.
size_t findIgnoringCase(const std::string& text, const std::string& part)
{
    auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it == text.end() ? std::string::npos : static_cast<size_t>(it - text.begin());
}

// Feeds a composer from a viewer: the callback supplies the selected text, the viewer or its
// static renderers the rest. A null viewer gives no selected message and an empty callback gives
// empty text. The shared pointer keeps the viewer alive as long as the source.
class ViewerSource : public ComposerSource {
public:
    ViewerSource(std::shared_ptr<RepositoryViewer> viewer, std::function<std::string()> selected)
        : viewer_(std::move(viewer)), selected_(std::move(selected))
    {
    }
    MessagePtr selectedMessage() override { return viewer_ ? viewer_->selectedMessage() : nullptr; }
    PDRichText selectedText() override { return PDRichText(selected_ ? selected_() : std::string()); }
    PDRichText textForInclusion(const MessagePtr& message) override
    {
        return PDRichText(RepositoryViewer::bodyWithMessage(message));
    }
    PDRichText displayedText(const MessagePtr& message) override
    {
        // When the viewer has text it is given back whichever message is asked for, so a caller
        // passes the message selected in that viewer, as forwardMessage() does.
        return PDRichText(viewer_ && !viewer_->messageText().empty() ? viewer_->messageText()
                                                                     : RepositoryViewer::fullBodyWithMessage(message));
    }

private:
    std::shared_ptr<RepositoryViewer> viewer_;
    std::function<std::string()> selected_;
};

} // namespace

// Class-level state.

void Composer::setViewFactory(ViewFactory factory)
{
    state().viewFactory = std::move(factory);
}

void Composer::setAddressCompleter(AddressCompleter completer)
{
    state().completer = std::move(completer);
}

void Composer::setClock(Clock clock)
{
    state().clock = std::move(clock);
}

std::shared_ptr<ComposerSource> Composer::sourceForViewer(std::shared_ptr<RepositoryViewer> viewer,
                                                          std::function<std::string()> selectedText)
{
    return std::make_shared<ViewerSource>(std::move(viewer), std::move(selectedText));
}

std::shared_ptr<Composer> Composer::composerWithSource(std::shared_ptr<ComposerSource> source)
{
    // Made as a shared_ptr because close() takes a reference to itself through weak_from_this().
    auto composer = std::make_shared<Composer>(std::move(source));
    if (state().viewFactory)
        composer->setView(state().viewFactory(*composer));
    // Added after the view is set, so whoever goes through the open list finds the composer
    // complete.
    state().open.push_back(composer);
    return composer;
}

// A copy of the list, so a caller can close composers while going through it; the copy keeps them
// alive meanwhile.
std::vector<std::shared_ptr<Composer>> Composer::openComposers()
{
    return state().open;
}

std::optional<WindowFrame> Composer::savedFrame()
{
    auto text = PDUserDefaults::standardUserDefaults().stringForKey(FrameKey);
    WindowFrame frame;
    char rest = 0;
    // The %c at the end catches anything after the numbers. "10 20 300 400" gives four conversions
    // and is taken; "10 20 300 400 x" gives five and is refused, as is a width or height of zero
    // or less.
    if (!text || std::sscanf(text->c_str(), "%d %d %d %d %c", &frame.x, &frame.y, &frame.width, &frame.height,
                             &rest) != 4 || frame.width <= 0 || frame.height <= 0)
        return std::nullopt;
    return frame;
}

void Composer::saveFrame(const WindowFrame& frame)
{
    PDUserDefaults::standardUserDefaults().setObject(
        PDPlist(PDFormat("%d %d %d %d", frame.x, frame.y, frame.width, frame.height)), FrameKey);
}

// Answers whether the program may end. Without forceSave the person chooses first: Cancel gives
// false, and Quit Anyway gives true with the composers left open and unsaved. Otherwise the
// composers are closed one by one, and the first that refuses stops the round; those closed before
// it stay closed.
bool Composer::composeWindowsAllCleanAndCanTerminate(bool forceSave)
{
    auto composers = openComposers();
    bool anyEdited = std::any_of(composers.begin(), composers.end(), [](const auto& c) { return c->isEdited(); });
    if (!anyEdited)
        return true;
    if (!forceSave) {
        int answer = ErrorHandler::mainHandler().requestResponse(
            "", PDLocalizedString("Quit"), PDLocalizedString("You have unsaved messages."),
            PDLocalizedString("Review Unsaved"), PDLocalizedString("Quit Anyway"), PDLocalizedString("Cancel"));
        if (answer == AlertPresenter::OtherReturn)
            return false;
        if (answer == AlertPresenter::AlternateReturn)
            return true;
    }
    // Newest first, and unedited composers are closed too. The window is shown before the question
    // so the person sees which message is meant. A save that works clears the edited flag, so with
    // forceSave performClose() asks only after a save that failed.
    for (auto it = composers.rbegin(); it != composers.rend(); ++it) {
        const auto& composer = *it;
        if (composer->view())
            composer->view()->showWindow();
        if (forceSave)
            composer->saveMessage();
        if (!composer->performClose())
            return false;
    }
    return true;
}

// One composer.

Composer::Composer(std::shared_ptr<ComposerSource> source) : source_(std::move(source))
{
    auto& defaults = PDUserDefaults::standardUserDefaults();
    originalTitle_ = PDLocalizedString("Compose");
    title_ = originalTitle_;
    richTextFont_ = defaultFont(PDDefaults::RichTextFont);
    fixedWidthFont_ = defaultFont(PDDefaults::FixedWidthFont);
    readReceipt_ = defaults.boolForKey(PDDefaults::RequestReadReceipt);
    // With no view and no text yet, this just picks the type; a default that names no known type
    // ends at the table's first entry.
    selectMailType(defaultString(PDDefaults::OutboundMailType));
}

Composer::~Composer() = default;

void Composer::setView(std::unique_ptr<ComposerView> view)
{
    view_ = std::move(view);
}

void Composer::display()
{
    // Posted before the window is shown. Observers get pointers to this composer and to its live
    // text, not copies, so they must not keep them beyond its life.
    PDNotificationCenter::defaultCenter().postNotificationName(
        PDComposerWillDisplay, this, {{PDComposerKey, this}, {PDComposerTextView, &text_}});
    if (view_)
        view_->showWindow();
}

// Calls the given view function, or does nothing without a view, so the code that changes state
// needs no test of its own.
void Composer::changed(void (ComposerView::*what)())
{
    if (view_)
        (view_.get()->*what)();
}

// Fields.

void Composer::setTo(const std::string& text)
{
    fields_.to = text;
    // The field no longer holds what a completion put there, so the next complete() must look
    // candidates up again instead of stepping through the old ones.
    completionField_.reset();
    setEdited(true);
}

void Composer::setCc(const std::string& text)
{
    fields_.cc = text;
    completionField_.reset();
    setEdited(true);
}

void Composer::setBcc(const std::string& text)
{
    fields_.bcc = text;
    setEdited(true);
}

void Composer::setSubject(const std::string& text)
{
    fields_.subject = text;
    setWindowTitle(text);
    setEdited(true);
}

// Unlike setTo(), this tells the view to reload its fields and leaves the edited flag alone.
// Adding "b" to "a" gives "a, b"; an empty field takes the text without the comma.
void Composer::addToTo(const std::string& text)
{
    fields_.to = fields_.to.empty() ? text : fields_.to + PDFormat(", %@", text);
    changed(&ComposerView::fieldsChanged);
}

void Composer::addToCc(const std::string& text)
{
    fields_.cc = fields_.cc.empty() ? text : fields_.cc + PDFormat(", %@", text);
    changed(&ComposerView::fieldsChanged);
}

void Composer::addExtraKey(const std::string& line)
{
    fields_.extraKeys.push_back(line);
}

void Composer::setWindowTitle(const std::string& subject)
{
    // Built from originalTitle_ each time, so a new subject replaces the earlier one instead of
    // following it.
    title_ = subject.empty() ? originalTitle_ : originalTitle_ + PDFormat(" - %@", subject);
    changed(&ComposerView::titleChanged);
}

// Text.

void Composer::userEditedText(PDRichText text, PDTextRange selection)
{
    // Takes over text that comes from the view: it marks the message edited and, unlike setText(),
    // sends no textChanged. Under a type without rich text the incoming styles are dropped before
    // the selection is set.
    text_ = std::move(text);
    if (!allowsRichText())
        makePlain(text_, fixedWidthFont_);
    setSelection(selection);
    setEdited(true);
}

// Fits the selection to the current text. The location is checked first, because the subtraction
// below would go under zero for one past the end. In a text of length 10, {12, 3} becomes {10, 0}
// and {8, 5} becomes {8, 2}.
void Composer::setSelection(PDTextRange selection)
{
    if (selection.location > text_.length())
        selection = {text_.length(), 0};
    if (selection.end() > text_.length())
        selection.length = text_.length() - selection.location;
    selection_ = selection;
}

// Replaces the text on the program's behalf and leaves the edited flag as it is. The selection is
// set after the text, since it is fitted to the new length.
void Composer::setText(PDRichText text, PDTextRange selection)
{
    text_ = std::move(text);
    setSelection(selection);
    changed(&ComposerView::textChanged);
}

// Attachments.

bool Composer::carriesAttachments() const
{
    return mailType_.name == FileCarryingType || mailType_.name == DocumentType;
}

// Makes sure the mail type can carry files, switching to MIME when the present one cannot. False,
// after an alert, means the table does not list that type and nothing was changed.
bool Composer::makeRoomForAttachment()
{
    if (carriesAttachments())
        return true;
    const auto& table = mailTypesAndIcons();
    // Has to be checked before selectMailType(), which answers an unknown name with the first type
    // instead of failing.
    if (std::none_of(table.begin(), table.end(), [](const MailType& type) { return type.name == FileCarryingType; })) {
        alert(PDLocalizedString("Attach"),
              PDFormat(PDLocalizedString("Attachments can only be sent as %@ mail; this message is %@ mail.", ""),
                       FileCarryingType, mailType_.name),
              PDLocalizedString("OK"));
        return false;
    }
    selectMailType(FileCarryingType);
    return true;
}

// The mail type is settled before the file is read, so a type switched here stays switched even
// when the file then cannot be read.
bool Composer::attachFile(const std::string& path)
{
    if (!makeRoomForAttachment())
        return false;
    std::shared_ptr<PDFileAttachment> attachment;
    try {
        attachment = PDFileAttachment::attachmentWithPath(path);
    } catch (const std::exception&) {
        alert(PDLocalizedString("Attach"),
              PDFormat(PDLocalizedString("Unable to attach %@: %@", ""), path, caughtReason()),
              PDLocalizedString("OK"));
        return false;
    }
    return insertAttachment(std::move(attachment));
}

bool Composer::insertAttachment(PDTextAttachmentPtr attachment)
{
    PD_REQUIRE(attachment);
    // For callers that come here directly; after attachFile() the type already fits and this
    // returns at once.
    if (!makeRoomForAttachment())
        return false;
    // The attachment looks like the text around it, but is no part of a link.
    PDTextAttributes attributes;
    // The look comes from the character before the selection, at the start of the text from its
    // first character, and in an empty text from the composer's own font.
    if (selection_.location > 0)
        attributes = text_.attributesAt(selection_.location - 1);
    else if (!text_.empty())
        attributes = text_.attributesAt(0);
    else
        attributes.font = textFont();
    // The neighbor may be a link or an attachment itself, and neither may spread to the new
    // character.
    attributes.link.clear();
    attributes.attachment = nullptr;
    text_.replaceWithAttachment(selection_, std::move(attachment), attributes);
    // The whole selection was replaced by one placeholder, so the cursor goes right behind it, at
    // the placeholder's own size and not simply one further.
    setSelection({selection_.location + PDAttachmentCharacter.size(), 0});
    setEdited(true);
    changed(&ComposerView::textChanged);
    return true;
}

// Mail type and buttons.

void Composer::selectMailType(const std::string& name)
{
    const auto& table = mailTypesAndIcons();
    PD_ASSERT(!table.empty());
    auto it = std::find_if(table.begin(), table.end(), [&](const MailType& type) { return type.name == name; });
    // An unknown name falls back to the first type, which is why the table must not be empty.
    mailType_ = it == table.end() ? table.front() : *it;
    applyMailType();
}

void Composer::changeMailType()
{
    const auto& table = mailTypesAndIcons();
    PD_ASSERT(!table.empty());
    auto it = std::find(table.begin(), table.end(), mailType_);
    // Steps to the next type and wraps: with three types the third is followed by the first. A
    // type no longer in the table also leads to the first, and the order of the tests keeps end()
    // from being stepped past.
    mailType_ = (it == table.end() || it + 1 == table.end()) ? table.front() : *(it + 1);
    applyMailType();
}

// Shared by both ways of choosing a type. Going to a plain type strips the styles for good:
// switching back to a rich one does not restore them.
void Composer::applyMailType()
{
    if (!allowsRichText() && !text_.empty()) {
        makePlain(text_, fixedWidthFont_);
        changed(&ComposerView::textChanged);
    }
    changed(&ComposerView::controlsChanged);
}

std::string Composer::mailTypeToolTip() const
{
    return PDLocalizedString(mailType_.name);
}

PDFont Composer::textFont() const
{
    return allowsRichText() ? richTextFont_ : fixedWidthFont_;
}

// Tells whether the text has a look that plain text would lose. The rich and the fixed-width
// default fonts both count as ordinary, whatever the mail type, so text keeps counting as plain
// after a switch between types. With defaults of 12 and 10 points, a run at 14 counts and one at
// 10 does not.
bool Composer::holdsRichAttributes() const
{
    for (const auto& run : text_.runs()) {
        const auto& a = run.attributes;
        // A file placed in otherwise plain text does not make the text rich.
        if (a.attachment)
            continue;
        // A size of its own counts as much as a face of its own.
        bool ownSize = a.font.size > 0 && a.font.size != richTextFont_.size && a.font.size != fixedWidthFont_.size;
        // A run with no font name, or with size 0, sets no font of its own in that respect and
        // does not count.
        if (a.bold || a.italic || a.underline || a.foregroundColor || !(a.paragraph == PDParagraphStyle{}) || ownSize ||
            (!a.font.name.empty() && !(a.font == richTextFont_) && !(a.font == fixedWidthFont_)))
            return true;
    }
    return false;
}

std::string Composer::deliverIcon() const
{
    return allowsRichText() && holdsRichAttributes() ? "deliverRTF" : "deliver";
}

void Composer::readReceiptToggled()
{
    readReceipt_ = !readReceipt_;
    changed(&ComposerView::controlsChanged);
}

std::string Composer::readReceiptToolTip() const
{
    return PDLocalizedString(readReceipt_ ? "Request Read Receipt" : "No Read Receipt");
}

// Flips what the reply button will do; nothing is written until replyButtonPressed() reads the
// flag.
void Composer::replyMethodToggled()
{
    replyAll_ = !replyAll_;
    changed(&ComposerView::controlsChanged);
}

std::string Composer::replyToolTip() const
{
    return PDLocalizedString(replyAll_ ? "Reply All" : "Reply");
}

// Replies, forwards and quoting.

MessagePtr Composer::replySource()
{
    // Asked anew on each call, so the answer follows the viewer's selection of that moment.
    return source_ ? source_->selectedMessage() : nullptr;
}

// Fills the address fields and the subject from the message; the text and Bcc stay as they are.
// The message and its header must not be null, which both callers check.
void Composer::reply(const MessagePtr& message)
{
    const Header& header = *message->header();
    if (auto id = header.messageID())
        fields_.inReplyTo = trimmed(fieldValue(id));
    if (header.subject())
        // The subject as the person read it; sending encodes it again where needed.
        fields_.subject = decodeHeaderWords(fieldValue(header.replyToSubject()));
    // Names as the person reads them, like the subject.
    std::string replyTo = trimmed(fieldValue(header.replyTo()));
    // Reply-To wins over From unless it is missing or blank.
    fields_.to = AddressText::decodedField(replyTo.empty() ? trimmed(fieldValue(header.from())) : replyTo);
    // Drops what an earlier reply to all put there; replyAllMessage() fills it again after this.
    fields_.cc.clear();
    changed(&ComposerView::fieldsChanged);
    changed(&ComposerView::focusToField);
    setWindowTitle(fields_.subject);
}

void Composer::replyMessage()
{
    auto message = replySource();
    if (!message || !message->header())
        return;
    reply(message);
}

void Composer::replyAllMessage()
{
    auto message = replySource();
    if (!message || !message->header())
        return;
    // Must come before Cc is filled, because reply() clears that field.
    reply(message);
    std::string cc = AddressText::decodedField(trimmed(fieldValue(message->header()->cc())));
    std::string to = AddressText::decodedField(trimmed(fieldValue(message->header()->to())));
    // The original Cc comes first, then the original To: "a" and "b, c" give "a, b, c". When one
    // is empty the other stands alone, without a comma. Addresses are not compared, so one found
    // in both lists appears twice.
    fields_.cc = !cc.empty() && !to.empty() ? cc + ", " + to : !cc.empty() ? cc : to;
    changed(&ComposerView::fieldsChanged);
}

void Composer::includeAndFocus()
{
    includeMessage();
    changed(&ComposerView::focusText);
}

void Composer::replyIncludingMessage()
{
    // The two steps below return quietly by themselves when there is no message, but the focus
    // would still move to the text.
    if (!replySource())
        return;
    replyMessage();
    includeAndFocus();
}

void Composer::replyAllIncludingMessage()
{
    if (!replySource())
        return;
    replyAllMessage();
    includeAndFocus();
}

void Composer::replyButtonPressed()
{
    if (replyAll_)
        replyAllIncludingMessage();
    else
        replyIncludingMessage();
}

// Replaces the composer's text with the shown message under an introduction, its files included
// where the mail type can carry them. A subject already there is kept.
void Composer::forwardMessage()
{
    auto message = replySource();
    if (!message || !message->header())
        return;
    // source_ cannot be null here: replySource() gives no message without it.
    PDRichText shown = forwardedText(source_->displayedText(message));
    // The forwarded files go with the message, so the mail type must carry them.
    auto placed = shown.attachments();
    // forwardedText() has turned the parts it could read into PDFileAttachment, so a part left as
    // shown does not ask for a change of type.
    bool holdsFiles = std::any_of(placed.begin(), placed.end(), [](const auto& one) {
        return std::dynamic_pointer_cast<PDFileAttachment>(one.attachment) != nullptr;
    });
    // After a refusal, which has already raised its alert, the forward goes on as text alone.
    if (holdsFiles && !makeRoomForAttachment())
        holdsFiles = false;
    PDRichText text;
    text.append("\n\nBegin forwarded message:\n\n");
    // Asked only now, since makeRoomForAttachment() may have changed the mail type.
    if (allowsRichText()) {
        text.append(shown);
    } else if (holdsFiles) {
        // Styles go, but the placeholders keep their files.
        makePlain(shown, fixedWidthFont_);
        text.append(shown);
    } else {
        text.append(shown.plainText());
    }
    if (!text.empty()) {
        PDFont font = textFont();
        // Font name and size become the composer's own throughout, while bold, italic and colors
        // of the shown text stay.
        text.updateAttributes({0, text.length()}, [&](PDTextAttributes& attributes) {
            attributes.font = font;
            attributes.fixedPitch = !allowsRichText();
        });
    }
    // The cursor stands at the very top, where the two leading line feeds leave room to type above
    // the introduction.
    setText(std::move(text), {0, 0});
    if (fields_.subject.empty()) {
        fields_.subject = decodeHeaderWords(fieldValue(message->header()->subject()));
        changed(&ComposerView::fieldsChanged);
        setWindowTitle(fields_.subject);
    }
}

// Works in two passes: the first makes a file of each part it can read and notes the position, the
// second swaps the placeholders. The text is taken by value, so the caller's own copy stays as it
// was.
PDRichText Composer::forwardedText(PDRichText shown)
{
    // Each attachment of the shown message becomes a file of the new one, with the part's
    // bytes as they were sent; one whose bytes cannot be had stays as it was shown.
    std::vector<std::pair<std::size_t, PDTextAttachmentPtr>> files;
    for (const auto& placed : shown.attachments()) {
        auto part = std::dynamic_pointer_cast<MessageTextAttachment>(placed.attachment);
        if (!part)
            continue;
        // The try block covers one part at a time: a part that fails is logged and left in place
        // while the others still become files.
        PDFileWrapperPtr file;
        try {
            // A file's part holds its decoded bytes; a folder is read back from where it was
            // written.
            auto body = part->message() ? part->message()->body() : nullptr;
            auto bytes = body && part->iconKind() == PDTextAttachment::IconKind::File ? body->dataValue() : std::nullopt;
            if (bytes)
                file = PDFileWrapper::regularFile(part->fileName(), std::move(*bytes));
            else if (!part->path().empty())
                file = PDFileWrapper::fileWrapperWithPath(part->path());
        } catch (const std::exception&) {
            PD_LOG_ERROR(ClassName, PDFormat("Unable to forward the attachment %@: %@", part->fileName(), caughtReason()));
        }
        if (!file)
            continue;
        // The file would otherwise have no name at all; a name it brought along is kept.
        if (file->filename.empty() && file->preferredFilename.empty())
            file->preferredFilename = part->fileName();
        files.emplace_back(placed.position, std::make_shared<PDFileAttachment>(std::move(file)));
    }
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        // The new placeholder takes over the look of the old one. Its attachment is cleared
        // because the new file is handed over separately. One placeholder replaces another of the
        // same size, so the noted positions stay right.
        PDTextAttributes attributes = shown.attributesAt(it->first);
        attributes.attachment = nullptr;
        shown.replaceWithAttachment({it->first, PDAttachmentCharacter.size()}, it->second, attributes);
    }
    return shown;
}

void Composer::includeMessage()
{
    auto message = replySource();
    if (!message || !message->header())
        return;
    // A selection in the viewer is quoted by itself; without one the body of the message is used.
    PDRichText quoted = source_->selectedText();
    if (quoted.empty())
        quoted = source_->textForInclusion(message);
    includeMessageText(message, quoted);
}

// Fills the pattern $(Name) with that field of the header, or with ? when the field is missing.
// With the subject "Lunch", "On $(Subject):" becomes "On Lunch:". A "$(" without a closing bracket
// is copied as it stands, with all that follows. At the end a backslash followed by n, as typed in
// a setting, becomes a line break.
std::string Composer::quoteHeader(const std::string& format, const Header& header)
{
    std::string out;
    size_t at = 0;
    while (at < format.size()) {
        size_t open = format.find("$(", at);
        size_t close = open == std::string::npos ? std::string::npos : format.find(')', open + 2);
        if (close == std::string::npos) {
            out.append(format, at, std::string::npos);
            break;
        }
        out.append(format, at, open - at);
        std::string name = format.substr(open + 2, close - open - 2);
        // Header fields are looked up with their colon, so "Subject" is asked for as "Subject:".
        // An empty $() gives ? too.
        auto value = name.empty() ? std::nullopt : header.substringForKey(name + ":");
        out += value ? trimmed(fieldValue(value)) : std::string("?");
        // Goes on behind the closing bracket of the format, so a "$(" inside a field's value is
        // not filled in again.
        at = close + 1;
    }
    return PDString::stringByReplacingInstancesOfString(out, "\\n", "\n");
}

// Puts the prefix before each line: "a\nb\n" with "> " becomes "> a\n> b\n". An empty text or
// prefix gives the text back unchanged.
PDRichText Composer::quotedText(const PDRichText& text, const std::string& prefix)
{
    PDRichText quoted = text;
    if (quoted.empty() || prefix.empty())
        return quoted;
    // Line starts from the end, so earlier positions stay valid; no prefix after the last
    // line feed.
    const std::string& s = quoted.string();
    // Collected in full before the first insertion, as s refers to the very text that is about to
    // change.
    std::vector<size_t> starts{0};
    for (size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] == '\n')
            starts.push_back(i + 1);
    for (auto it = starts.rbegin(); it != starts.rend(); ++it)
        quoted.insert(*it, prefix);
    return quoted;
}

// Adds the introduction and the quoted text behind what the composer already holds. The header is
// used without a test, so the caller must have checked it, as includeMessage() does.
void Composer::includeMessageText(const MessagePtr& message, const PDRichText& quoted)
{
    PD_REQUIRE(message);
    auto& defaults = PDUserDefaults::standardUserDefaults();
    const Header& header = *message->header();
    // Built in a copy and handed to setText() once, so the view hears of a single change with the
    // cursor already in place.
    PDRichText text = text_;

    std::string intro = quoteHeader(defaultString(PDDefaults::QuoteHeader), header);
    PDTextAttributes attributes = plainAttributes(textFont());
    attributes.fixedPitch = !allowsRichText();
    if (!intro.empty())
        text.append(intro, attributes);

    // Under a plain type each attachment becomes a blank, so no file comes along with the quote.
    PDRichText body = allowsRichText() ? quoted : PDRichText(plainWithBlanks(quoted));
    // PDDefaultQuotePrefix steps in only when no prefix is set.
    std::string prefix = defaults.stringForKey(PDDefaults::QuotePrefix).value_or(PDDefaultQuotePrefix);
    body = quotedText(body, prefix);
    if (!body.empty()) {
        if (allowsRichText()) {
            // Runs without a font name take the font the quote begins with, so the quoted part
            // does not fall into two looks.
            PDFont first = quoted.empty() ? richTextFont_ : quoted.attributesAt(0).font;
            body.updateAttributes({0, body.length()}, [&](PDTextAttributes& a) {
                if (a.font.name.empty())
                    a.font = first;
            });
        } else {
            makePlain(body, fixedWidthFont_);
        }
        text.append(body);
    }

    PDTextRange cursor{0, 0};
    if (defaults.boolForKey(PDDefaults::QuoteCursorPositionAtEnd)) {
        // Gives the cursor a line of its own below the quote; a text that already ends in a line
        // feed gets no second one.
        if (text.empty() || text.string().back() != '\n')
            text.append("\n", attributes);
        cursor = {text.length(), 0};
    }
    setText(std::move(text), cursor);

    if (fields_.subject.empty()) {
        fields_.subject = fieldValue(header.subject());
        changed(&ComposerView::fieldsChanged);
    }
    setWindowTitle(fields_.subject);
}

// Completion.

std::optional<Composer::Completion> Composer::complete(Field field, const std::string& text,
                                                       std::optional<std::size_t> insertionPoint)
{
    // Only what stands before the insertion point is completed; the rest is put back behind the
    // result. The point defaults to the end of the field and is held within it.
    size_t point = std::min(insertionPoint.value_or(text.size()), text.size());
    std::string typed = text.substr(0, point);
    std::string rest = text.substr(point);
    // A further request on the completion shown: what the user typed is the field without
    // the marked parts the candidate added.
    if (completionField_ == field && shown_ && text == shown_->text) {
        // Undoes the last completion. For "x, The list" with "The " and "st" marked, the part
        // before the first mark, "x, ", and the part between the marks, "li", join to "x, li",
        // which is what had been typed.
        typed = text.substr(0, shown_->markedPrefix.location) +
                text.substr(shown_->markedPrefix.end(), shown_->insertionPoint - shown_->markedPrefix.end());
        rest = text.substr(shown_->markedSuffix.end());
    }
    std::vector<std::string> pieces;
    try {
        pieces = PDAddress::addressStringsWithString(typed);
    } catch (const PDException&) {
        return std::nullopt;
    }
    if (pieces.empty() || pieces.back().empty())
        return std::nullopt;
    std::string search = pieces.back();

    // The same search in the same field steps to the next candidate and wraps: with three
    // candidates, the third further request shows the first again. Anything else starts a new
    // lookup at the first candidate.
    if (completionField_ == field && search == searchString_ && !completions_.empty()) {
        optionIndex_ = (optionIndex_ + 1) % completions_.size();
    } else {
        completions_ = state().completer ? state().completer(search)
                                         : PDAddressBook::defaultBook().addressesWithSubstring(search);
        if (completions_.empty()) {
            // Forgets the earlier completion, so that a later request cannot step through its
            // candidates.
            completionField_.reset();
            shown_.reset();
            return std::nullopt;
        }
        searchString_ = search;
        completionField_ = field;
        optionIndex_ = 0;
    }

    const std::string& candidate = completions_[optionIndex_];
    size_t found = findIgnoringCase(candidate, search);
    // The candidate is split around the typed letters. If they do not occur in it, there is no
    // prefix and the whole candidate follows what was typed.
    std::string markedPrefix = found == std::string::npos ? std::string() : candidate.substr(0, found);
    std::string markedSuffix = found == std::string::npos ? candidate : candidate.substr(found + search.size());
    // Searched from the end, since the last piece is being completed and the same letters may
    // stand earlier in the field.
    std::string head = typed.substr(0, typed.rfind(search));

    Completion completion;
    // For "x, li" and the candidate "The List", head is "x, " and the text becomes "x, The list":
    // the typed letters keep their case. The marked prefix is {3, 4}, the insertion point 9 and
    // the marked suffix {9, 2}.
    completion.text = head + markedPrefix + search + markedSuffix + rest;
    completion.markedPrefix = {head.size(), markedPrefix.size()};
    completion.insertionPoint = head.size() + markedPrefix.size() + search.size();
    completion.markedSuffix = {completion.insertionPoint, markedSuffix.size()};
    // Written straight into the field, because setTo() and setCc() reset completionField_ and a
    // further request could then not step on.
    if (field == Field::To)
        fields_.to = completion.text;
    else
        fields_.cc = completion.text;
    // Lets the next request recognize this text and take the marked parts out again.
    shown_ = completion;
    return completion;
}

// Forgets the candidates and the marks but leaves the field's text. searchString_ can stay, as an
// empty candidate list is enough to force a new lookup.
void Composer::endCompletion()
{
    completionField_.reset();
    shown_.reset();
    completions_.clear();
    optionIndex_ = 0;
}

// The outgoing message.

std::string Composer::headerDate() const
{
    return OutgoingMail::headerDate(now());
}

std::shared_ptr<Header> Composer::header() const
{
    return OutgoingMail::header(fields_, now());
}

// Builds a new message on each call, dated with the time of that call.
MessagePtr Composer::message() const
{
    // Styles are sent only when the type allows them and the text has some; NeXTmail goes out rich
    // even when the text is unstyled, as long as rich text is allowed.
    bool rich = allowsRichText() && (holdsRichAttributes() || mailType() == DocumentType);
    return OutgoingMail::message(header(), text_, mailType(), rich, readReceipt_);
}

int Composer::alert(const std::string& title, const std::string& message, const std::string& defaultButton,
                    const std::string& alternate, const std::string& other)
{
    return ErrorHandler::mainHandler().requestResponse(message, title, message, defaultButton, alternate, other);
}

// Builds, sends, archives and closes, in that order. Until the message is sent, a failure returns
// false and leaves the composer open with its text and edited flag untouched.
bool Composer::deliver()
{
    const std::string deliverTitle = PDLocalizedString("Deliver");
    if (trimmed(fields_.to).empty()) {
        alert(deliverTitle, PDLocalizedString("You must specify a recipient in the \"To:\" field."),
              PDLocalizedString("OK"));
        return false;
    }
    MessagePtr outgoing;
    try {
        outgoing = message();
        // Observers see the finished message before it is sent. An exception out of this block,
        // from building or from posting, ends the delivery with an alert.
        PDNotificationCenter::defaultCenter().postNotificationName(
            PDComposerWillDeliver, this,
            {{PDComposerMessage, outgoing}, {PDComposerKey, this}, {PDComposerTextView, &text_}});
    } catch (const std::exception&) {
        std::string reason = caughtReason();
        PD_LOG_ERROR(ClassName, PDFormat("Unable to send message: %@", reason));
        alert(deliverTitle, PDFormat(PDLocalizedString("Unable to deliver message: %@", ""), reason),
              PDLocalizedString("OK"));
        return false;
    }
    auto sent = OutgoingMail::deliver(outgoing);
    if (!sent.ok) {
        alert(deliverTitle, sent.error, PDLocalizedString("OK"));
        return false;
    }
    // The mail has gone by now, so a copy that could not be kept is at most reported; returning
    // false here would invite sending it twice.
    auto kept = OutgoingMail::archive(outgoing);
    if (!kept.ok && kept.alert)
        alert(deliverTitle, kept.error, PDLocalizedString("OK"));
    setEdited(false);
    close();
    return true;
}

// Saves the message as a draft and then removes the copy it replaces. On failure the earlier draft
// and the edited flag stay as they were, and the alert appears only if the result asks for one.
bool Composer::saveMessage()
{
    const std::string saveTitle = PDLocalizedString("Save");
    OutgoingResult saved;
    try {
        saved = OutgoingMail::saveDraft(message());
    } catch (const std::exception&) {
        saved.error = PDFormat(PDLocalizedString("Unable to save draft: %@", ""), caughtReason());
        saved.alert = true;
    }
    if (!saved.ok) {
        if (saved.alert)
            alert(saveTitle, saved.error, PDLocalizedString("OK"));
        return false;
    }
    // The new copy is in; only now does the one it replaces go.
    std::string earlier = std::move(draftMessageId_);
    if (saved.message && saved.message->header())
        draftMessageId_ = trimmed(fieldValue(saved.message->header()->messageID()));
    // Removal goes by message id, so with equal ids it would delete the copy just saved.
    if (!earlier.empty() && earlier != draftMessageId_)
        removeEarlierDraft(earlier);
    setEdited(false);
    return true;
}

void Composer::removeEarlierDraft(const std::string& messageId)
{
    auto drafts = BerkleyMailbox::draftsMailbox();
    if (!drafts)
        return;
    try {
        auto repository = drafts->repository();
        repository->beginTransaction();
        // Ends the transaction on each way out of the block, exceptions included. It is set up
        // after beginTransaction(), so a transaction that failed to begin is not ended.
        struct Ending {
            MessageRepository& repository;
            ~Ending() { repository.endTransaction(); }
        } ending{*repository};
        auto headers = repository->headers();
        // Runs from the last index down, so a deletion does not shift those still to be visited;
        // testing before the decrement lets the unsigned counter stop at zero.
        for (unsigned index = static_cast<unsigned>(headers.size()); index-- > 0;) {
            if (headers[index] && trimmed(fieldValue(headers[index]->messageID())) == messageId)
                repository->deleteMessageAtIndex(index);
        }
    } catch (const std::exception&) {
        // The new copy is saved: an earlier one left behind is only logged.
        PD_LOG_ERROR(ClassName, PDFormat("Unable to remove the earlier draft %@: %@", messageId, caughtReason()));
    }
}

// Loads a kept draft into this composer in place of its present fields and text, and leaves it
// unedited.
void Composer::editDraft(const MessagePtr& draft)
{
    if (!draft || !draft->header())
        return;
    const Header& header = *draft->header();
    fields_.to = AddressText::decodedField(trimmed(fieldValue(header.to())));
    fields_.cc = AddressText::decodedField(trimmed(fieldValue(header.cc())));
    fields_.bcc.clear();
    fields_.subject = decodeHeaderWords(fieldValue(header.subject()));
    fields_.inReplyTo = trimmed(fieldValue(header.inReplyTo()));
    // Remembered so that the next save replaces this copy and composerForDraft() finds this
    // window.
    draftMessageId_ = trimmed(fieldValue(header.messageID()));

    // The text as the viewer renders it, its parts made files to send again.
    PDRichText text = forwardedText(RepositoryViewer::richBodyWithMessage(draft));
    auto placed = text.attachments();
    bool holdsFiles = std::any_of(placed.begin(), placed.end(), [](const auto& one) {
        return std::dynamic_pointer_cast<PDFileAttachment>(one.attachment) != nullptr;
    });
    // What is not a file (a link's button) goes back to its text. The decoder starts the
    // part after a file on a line of its own: that line break was not typed.
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        // Going from the back keeps the positions still to come valid, since both replacements
        // below can change the length of the text.
        std::size_t after = it->position + PDAttachmentCharacter.size();
        if (!std::dynamic_pointer_cast<PDFileAttachment>(it->attachment))
            text.replace({it->position, PDAttachmentCharacter.size()}, it->attachment->textEquivalent(),
                         text.attributesAt(it->position));
        else if (after < text.length() && text.string()[after] == '\n')
            text.replace({after, 1}, "");
    }
    // Comes before the plain-text test, because it may switch the mail type.
    if (holdsFiles)
        makeRoomForAttachment();
    if (!allowsRichText())
        makePlain(text, fixedWidthFont_);
    setText(std::move(text), {0, 0});
    changed(&ComposerView::fieldsChanged);
    setWindowTitle(fields_.subject);
    // Loading is no edit: with the flag cleared last, an untouched draft closes without a
    // question.
    setEdited(false);
}

bool Composer::isDraftsRepository(const std::shared_ptr<MessageRepository>& repository)
{
    // Only a mailbox titled so can be the drafts mailbox; that one exists once a draft is kept.
    auto berkley = std::dynamic_pointer_cast<BerkleyMessageRepository>(repository);
    if (!berkley || berkley->title() != "Drafts")
        return false;
    auto drafts = BerkleyMailbox::draftsMailbox();
    // Another mailbox can bear the same title, so the path decides.
    return drafts && drafts->path() == berkley->path();
}

std::shared_ptr<Composer> Composer::composerForDraft(const MessagePtr& draft)
{
    if (!draft || !draft->header())
        return nullptr;
    std::string messageId = trimmed(fieldValue(draft->header()->messageID()));
    // A composer not tied to a draft has an empty id as well, so an empty id here would match the
    // wrong window.
    if (messageId.empty())
        return nullptr;
    for (const auto& composer : openComposers())
        if (composer->draftMessageId() == messageId)
            return composer;
    return nullptr;
}

// Closing.

bool Composer::windowShouldClose()
{
    // Answers whether closing may go on and closes nothing itself: an unedited message agrees at
    // once, an edited one leaves it to the person.
    if (!edited_)
        return true;
    std::string question = fields_.subject.empty()
                               ? PDLocalizedString("Save untitled draft?")
                               : PDFormat(PDLocalizedString("Save draft entitled \"%@\"?", ""), fields_.subject);
    int answer = alert(PDLocalizedString("Close"), question, PDLocalizedString("Save"), PDLocalizedString("Don't save"),
                       PDLocalizedString("Cancel"));
    // A save that fails counts as a refusal, so the window stays open with the text.
    if (answer == AlertPresenter::DefaultReturn)
        return saveMessage();
    return answer == AlertPresenter::AlternateReturn;
}

// The way to close that asks first. True also means it was closed already, so a repeated call does
// no harm.
bool Composer::performClose()
{
    if (closed_)
        return true;
    if (!windowShouldClose())
        return false;
    close();
    return true;
}

void Composer::close()
{
    if (closed_)
        return;
    // The open list may hold the last reference, and windowWillClose() drops it; this one keeps
    // the composer alive until the view has been told.
    auto keep = weak_from_this().lock();
    // Comes before closeWindow so that closed_ is already set: should the view call back while
    // closing, the second call returns at once.
    windowWillClose();
    changed(&ComposerView::closeWindow);
}

void Composer::windowWillClose()
{
    if (closed_)
        return;
    closed_ = true;
    auto& open = state().open;
    // This may release the last reference to the composer, so no member may be used after it.
    open.erase(std::remove_if(open.begin(), open.end(), [this](const auto& c) { return c.get() == this; }), open.end());
}

void Composer::setEdited(bool edited)
{
    // The view hears only of a real change, so typing on in an edited message does not refresh the
    // controls each time.
    if (edited_ == edited)
        return;
    edited_ = edited;
    changed(&ComposerView::controlsChanged);
}
