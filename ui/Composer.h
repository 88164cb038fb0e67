// The composer: one window in which the user writes a new message, a reply or a forward,
// and from which it is delivered or saved as a draft. This is the window's logic without a
// toolkit: the address and subject fields, the text with its insertion point, the mail
// type, the read-receipt request, replies with quoting, forwards, address completion, the
// edited mark and the close and quit checks. A window (ComposerView) draws this state and
// forwards the user's actions here. Everything runs on the main thread.
#pragma once

#include "app/OutgoingMail.h"
#include "foundation/PDRichText.h"
#include "model/Message.h"
#include "ui/WindowPlacement.h"

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Header;
class MessageRepository;
class RepositoryViewer;

inline constexpr const char* PDComposerWillDisplay = "PDComposerWillDisplay";
inline constexpr const char* PDComposerWillDeliver = "PDComposerWillDeliver";
// User-info keys of the two notifications: the Composer*, the MessagePtr being delivered
// and the composer's text (a PDRichText*).
inline constexpr const char* PDComposerKey = "PDComposer";
inline constexpr const char* PDComposerMessage = "PDComposerMessage";
inline constexpr const char* PDComposerTextView = "PDComposerTextView";

// The mailbox viewer a composer was opened from, as the composer reads it.
class ComposerSource {
public:
    virtual ~ComposerSource() = default;
    // The single selected message; null when none or several are selected.
    virtual MessagePtr selectedMessage() = 0;
    // The part of the shown message text the user selected; empty when none.
    virtual PDRichText selectedText() { return {}; }
    // The message as rendered for inclusion in a reply, without its header.
    virtual PDRichText textForInclusion(const MessagePtr& message) = 0;
    // The message as the viewer shows it, for forwarding.
    virtual PDRichText displayedText(const MessagePtr& message) = 0;
};

// What the window does for its composer.
class ComposerView {
public:
    virtual ~ComposerView() = default;
    // The composer changed the To, Cc, Bcc or subject field.
    virtual void fieldsChanged() {}
    // The composer changed the text, its insertion point or the text font.
    virtual void textChanged() {}
    virtual void titleChanged() {}
    // The mail-type or read-receipt button, the reply button or the edited mark changed.
    virtual void controlsChanged() {}
    // Keyboard focus to the To field with its text selected, or to the text.
    virtual void focusToField() {}
    virtual void focusText() {}
    virtual void showWindow() {}
    virtual void closeWindow() {}
    virtual bool isVisible() const { return false; }
};

class Composer : public std::enable_shared_from_this<Composer> {
public:
    using MailType = OutgoingMail::MailType;
    enum class Field { To, Cc };
    // A completion shown in an address field: the field's new text, the marked (highlighted)
    // part that the candidate added and where the insertion point goes.
    struct Completion {
        std::string text;
        PDTextRange markedPrefix;
        PDTextRange markedSuffix;
        std::size_t insertionPoint = 0;
    };
    using ViewFactory = std::function<std::unique_ptr<ComposerView>(Composer&)>;
    // Address-book candidates for the typed text; without one the shared address book's.
    using AddressCompleter = std::function<std::vector<std::string>(const std::string& typed)>;
    using Clock = std::function<std::time_t()>;

    // The mail-type table (OutgoingMail::mailTypesAndIcons).
    static const std::vector<MailType>& mailTypesAndIcons() { return OutgoingMail::mailTypesAndIcons(); }
    static void setMailTypesAndIcons(std::vector<MailType> table) { OutgoingMail::setMailTypesAndIcons(std::move(table)); }
    static std::vector<std::string> mailTypes() { return OutgoingMail::mailTypes(); }

    static void setViewFactory(ViewFactory factory);
    static void setAddressCompleter(AddressCompleter completer);
    // The time the Date field is written with (tests fix it).
    static void setClock(Clock clock);

    // The mailbox viewer as a composer's source: its selected message, the message rendered
    // for quoting and the text it shows. selectedText gives what the window has selected.
    static std::shared_ptr<ComposerSource> sourceForViewer(std::shared_ptr<RepositoryViewer> viewer,
                                                           std::function<std::string()> selectedText = {});

    // A new composer for a new message; it stays in the list of open composers until its
    // window closes.
    static std::shared_ptr<Composer> composerWithSource(std::shared_ptr<ComposerSource> source);
    // The open composers, oldest first.
    static std::vector<std::shared_ptr<Composer>> openComposers();
    // The frame compose windows open with: the last one's, kept under "Composer" ("x y
    // width height"); nothing before any was kept or when the kept text is no frame.
    static std::optional<WindowFrame> savedFrame();
    static void saveFrame(const WindowFrame& frame);
    // The quit check: true when no composer is edited; otherwise asks "You have unsaved
    // messages." and on "Review Unsaved" closes each composer in turn (saving it first when
    // forced), false as soon as one stays open.
    static bool composeWindowsAllCleanAndCanTerminate(bool forceSave = false);

    explicit Composer(std::shared_ptr<ComposerSource> source);
    ~Composer();
    Composer(const Composer&) = delete;
    Composer& operator=(const Composer&) = delete;

    ComposerView* view() const { return view_.get(); }
    void setView(std::unique_ptr<ComposerView> view);
    const std::shared_ptr<ComposerSource>& source() const { return source_; }
    void display();

    // Fields, as the user typed them (a user edit marks the window edited).
    const std::string& to() const { return fields_.to; }
    const std::string& cc() const { return fields_.cc; }
    const std::string& bcc() const { return fields_.bcc; }
    const std::string& subject() const { return fields_.subject; }
    void setTo(const std::string& text);
    void setCc(const std::string& text);
    void setBcc(const std::string& text);
    void setSubject(const std::string& text);
    void addToTo(const std::string& text);
    void addToCc(const std::string& text);
    const std::vector<std::string>& extraKeys() const { return fields_.extraKeys; }
    void addExtraKey(const std::string& line);
    const std::string& replyMessageId() const { return fields_.inReplyTo; }

    // The text and its insertion point (or selection).
    const PDRichText& text() const { return text_; }
    PDTextRange selection() const { return selection_; }
    // The user changed the text; in a plain composer its characters take the fixed-width
    // font again.
    void userEditedText(PDRichText text, PDTextRange selection);
    void setSelection(PDTextRange selection);
    // The composer's own edit: not marked as the user's.
    void setText(PDRichText text, PDTextRange selection = {});
    // A file read now and put in at the insertion point, replacing the selection, as the
    // user's edit. A mail type that cannot carry files gives way to "MIME" first; when the
    // table has no such type, or the file cannot be read, an alert says so and nothing
    // changes. Answers whether the file went in.
    bool attachFile(const std::string& path);
    bool insertAttachment(PDTextAttachmentPtr attachment);
    // Whether the selected mail type sends attached files.
    bool carriesAttachments() const;

    // Mail type and buttons.
    const std::string& mailType() const { return mailType_.name; }
    const std::string& mailTypeIcon() const { return mailType_.icon; }
    std::string mailTypeToolTip() const;
    bool allowsRichText() const { return mailType_.richText; }
    void changeMailType();
    void selectMailType(const std::string& name);
    bool isReadReceiptRequested() const { return readReceipt_; }
    void readReceiptToggled();
    std::string readReceiptToolTip() const;
    bool replyAll() const { return replyAll_; }
    void replyMethodToggled();
    std::string replyToolTip() const;
    // "deliverRTF" once a rich composer's text holds rich attributes, else "deliver".
    std::string deliverIcon() const;
    // The font the text uses: the rich-text font or the fixed-width font by the mail type.
    PDFont textFont() const;
    bool holdsRichAttributes() const;

    // Title: the title as loaded, then " - " and the subject when there is one.
    const std::string& title() const { return title_; }
    void setWindowTitle(const std::string& subject);

    // Replies and forwards of the source's selected message; each does nothing when there
    // is no single selected message.
    void replyMessage();
    void replyAllMessage();
    void replyIncludingMessage();
    void replyAllIncludingMessage();
    // The reply button: reply or reply all by its state, including the text.
    void replyButtonPressed();
    void forwardMessage();
    void includeMessage();
    // Quotes the message (the given selected text, or the whole message for inclusion).
    void includeMessageText(const MessagePtr& message, const PDRichText& quoted);
    // "$(Field)" tokens of QuoteHeader filled from the header, "\n" as a line break.
    static std::string quoteHeader(const std::string& format, const Header& header);
    // The text with every line prefixed.
    static PDRichText quotedText(const PDRichText& text, const std::string& prefix);

    // Address completion in the To or Cc field: the text and insertion point typed; a
    // further request for the same field, on the completion it shows, puts the next
    // candidate in place of that one (the same one again when it is the only one). Nothing
    // when there is nothing to complete or no candidate.
    std::optional<Completion> complete(Field field, const std::string& text,
                                       std::optional<std::size_t> insertionPoint);
    // Ends the edit: the candidate shown stays in the field.
    void endCompletion();

    // The outgoing message.
    std::shared_ptr<Header> header() const;
    std::string headerDate() const;
    // Raises when a field holds a line break or an outgoing filter fails.
    MessagePtr message() const;

    // Actions. Each answers whether it succeeded; failures are shown in alerts. Saving
    // replaces the composer's previous copy in the drafts mailbox.
    bool deliver();
    bool saveMessage();

    // Goes on with a saved draft: its To, Cc, subject, answered message, text and files
    // as saved; saving replaces that copy. The window is unedited after.
    void editDraft(const MessagePtr& draft);
    // The Message-ID of the composer's copy in the drafts mailbox; empty when none.
    const std::string& draftMessageId() const { return draftMessageId_; }
    // Whether the repository is the drafts mailbox's, whose messages open in a composer.
    static bool isDraftsRepository(const std::shared_ptr<MessageRepository>& repository);
    // The open composer going on with that saved draft; null when none.
    static std::shared_ptr<Composer> composerForDraft(const MessagePtr& draft);

    // Closing: an edited window asks whether to save a draft.
    bool windowShouldClose();
    // The window's close button: closes when windowShouldClose agrees.
    bool performClose();
    void windowWillClose();
    bool isEdited() const { return edited_; }
    void setEdited(bool edited);

private:
    MessagePtr replySource();
    void reply(const MessagePtr& message);
    void includeAndFocus();
    // The shown message's attachments as files to send.
    static PDRichText forwardedText(PDRichText shown);
    void applyMailType();
    bool makeRoomForAttachment();
    void changed(void (ComposerView::*what)());
    int alert(const std::string& title, const std::string& message, const std::string& defaultButton,
              const std::string& alternate = "", const std::string& other = "");
    void close();
    // Removes the copy saved before from the drafts mailbox.
    void removeEarlierDraft(const std::string& messageId);

    std::shared_ptr<ComposerSource> source_;
    std::unique_ptr<ComposerView> view_;
    OutgoingFields fields_;
    PDRichText text_;
    PDTextRange selection_;
    MailType mailType_;
    bool readReceipt_ = false;
    bool replyAll_ = false;
    bool edited_ = false;
    bool closed_ = false;
    std::string draftMessageId_;
    std::string originalTitle_;
    std::string title_;
    PDFont richTextFont_;
    PDFont fixedWidthFont_;

    // Completion state.
    std::vector<std::string> completions_;
    std::string searchString_;
    std::optional<Field> completionField_;
    std::size_t optionIndex_ = 0;
    // The completion last put in the field.
    std::optional<Completion> shown_;
};
