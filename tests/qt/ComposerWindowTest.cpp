/*
 * Sends key presses, clicks, drops and menu actions into a ComposerWindow and checks what its
 * Composer then holds, and in the other direction sets text on the composer and checks what the
 * window shows. The base fixture opens one composer and finds its window; one derived fixture adds
 * mail servers for sending, another a small spelling dictionary. Choosers, alert presenter, mail
 * types and defaults are process-wide, so the fixtures set them up and clear them around a test.
 * Positions in the text view count UTF-16 units, while the composer counts UTF-8 bytes, which is
 * why many tests use accented letters.
 */
#include "ui/qt/ComposerWindow.h"

#include "app/FilterController.h"
#include "app/OutboundJanitor.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "mime/PDFileWrapper.h"
#include "qt/QtTestSupport.h"
#include "storage/Mailbox.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"
#include "foundation/PDFormat.h"
#include "foundation/PDSystem.h"
#include "protocols/HostLoader.h"
#include "storage/BerkleyMessageRepository.h"
#include "ui/qt/RepositoryViewerWindow.h"
#include "model/Message.h"
#include "ui/qt/RichTextDocument.h"
#include "support/LogCapture.h"
#include "ui/Preferences.h"
#include "ui/SpellChecker.h"
#include "ui/qt/ScreenPlacement.h"
#include "ui/qt/SpellingHighlighter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QFontComboBox>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMenuBar>
#include <QTextLayout>
#include <QPrinter>
#include <QTest>
#include <QTextBlock>
#include <QToolBar>
#include <QToolButton>
#include <QMimeData>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QKeyEvent>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// The title as the window system shows it, with the edited mark.
std::string shownTitle(QWidget* window)
{
    // windowHandle() is null until the widget has a native window; the title is then reported as
    // empty. QWidget::windowTitle() would not do here, as it still holds the raw "[*]"
    // placeholder.
    return window->windowHandle() ? window->windowHandle()->title().toStdString() : std::string();
}

// Types the text into the widget as key presses.
void type(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        // Key code 0 means the event carries only its text, so it is inserted as typing and cannot
        // match a shortcut.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        // sendEvent delivers before it returns and needs no keyboard focus, so a test can check
        // the composer straight after typing.
        QApplication::sendEvent(widget, &press);
    }
}

// Sends a key that has no text of its own, such as Escape or End; letters go through type().
void press(QWidget* widget, Qt::Key key)
{
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

class ComposerWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // Mailboxes are kept under the scratch home, so drafts and sent mail of a test stay out of
        // the real user's folders.
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        // The composer starts as MIME, where rich text is allowed. One click on the mail type
        // button moves it to Plain and a second click brings it back, and several tests count on
        // that order.
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        composer = ComposerWindow::openComposer();
        // The active window may be null or belong to something else, so the loop looks for the
        // window whose composer is the very object just opened. The address is compared, not the
        // contents.
        window = dynamic_cast<ComposerWindow*>(QApplication::activeWindow());
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == composer.get())
                window = candidate;
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        ComposerWindow::setFileChooser(nullptr);
        ComposerWindow::setFontChooser(nullptr);
        ComposerWindow::setColorChooser(nullptr);
        ComposerWindow::setPrintSetup(nullptr);
        // Closes composers that a test opened beyond the fixture's own, since the list of open
        // composers is shared by the whole process.
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        composer.reset();
        // Windows given to deleteLater() are destroyed only when this event is delivered, and no
        // event loop runs here. It has to happen while the QApplication still exists.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // A file under the scratch home; the "Attach..." button is made to choose it.
    std::string makeFile(const std::string& name, const std::string& contents)
    {
        std::string path = home.path() + "/" + name;
        testsupport::writeFile(path, contents);
        return path;
    }
    void chooseFiles(QStringList paths)
    {
        // The paths are captured by value, because the chooser outlives this call: it stays in
        // force for later clicks until it is replaced or TearDown clears it.
        ComposerWindow::setFileChooser([paths](QWidget*) { return paths; });
    }

    testsupport::ScratchHome home;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();
    std::shared_ptr<Composer> composer;
    // Not owned here. Once the composer is closed and deferred deletions have run, this pointer is
    // dangling, so tests that close the window use a QPointer or look the window up again.
    ComposerWindow* window = nullptr;
    std::unique_ptr<QApplication> app_;
};

TEST_F(ComposerWindowTest, TypingReachesTheComposerAndMarksTheWindowEdited)
{
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shownTitle(window), "Compose");
    EXPECT_FALSE(window->isWindowModified());
    type(window->toField(), "bob@example.net");
    // The literal is split before the "e" because a hex escape takes in as many hex digits as
    // follow: "\x9fe" would be read as one escape.
    type(window->subjectField(), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e"));
    type(window->textView(), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(composer->to(), "bob@example.net");
    EXPECT_EQ(composer->subject(), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(composer->text().string(), "caf\xc3\xa9");
    // The selection is in bytes: "caf" is three and the accented letter two, so the insertion
    // point after four letters is at 5.
    EXPECT_EQ(composer->selection(), (PDTextRange{5, 0}));
    EXPECT_TRUE(composer->isEdited());
    EXPECT_TRUE(window->isWindowModified());
    // The star at the end is the edited mark, which the window system title carries in place of
    // the placeholder.
    EXPECT_EQ(shownTitle(window), "Compose - Gr\xc3\xbc\xc3\x9f" "e*");

    window->mailTypeButton()->click();
    EXPECT_EQ(window->mailTypeButton()->text(), "Plain");
    window->readReceiptButton()->click();
    EXPECT_TRUE(composer->isReadReceiptRequested());
    EXPECT_EQ(window->readReceiptButton()->toolTip(), "Request Read Receipt");
}

TEST_F(ComposerWindowTest, EscapeCompletesTheTypedAddressAndAgainKeepsItSingle)
{
    // The completer gives the same single answer for any input, so the second Escape is offered a
    // match for an address that is already complete.
    Composer::setAddressCompleter([](const std::string&) {
        return std::vector<std::string>{"Bob Builder <bob@example.net>"};
    });
    QLineEdit* to = window->toField();
    type(to, "Bo");
    press(to, Qt::Key_Escape);
    EXPECT_EQ(to->text(), "Bob Builder <bob@example.net>");
    // The two typed letters stay unselected and the completed rest is selected, so typing on would
    // replace only the part that was filled in.
    EXPECT_EQ(to->selectedText(), "b Builder <bob@example.net>");
    // The second Escape must accept the address as it stands and not add another copy of it.
    press(to, Qt::Key_Escape);
    EXPECT_EQ(to->text(), "Bob Builder <bob@example.net>");
    EXPECT_EQ(composer->to(), "Bob Builder <bob@example.net>");

    // Typing goes on from the accepted address.
    press(to, Qt::Key_End);
    type(to, ", x@y");
    EXPECT_EQ(composer->to(), "Bob Builder <bob@example.net>, x@y");
    // The completer is a process-wide hook that the fixture's TearDown does not clear, so the test
    // removes it itself.
    Composer::setAddressCompleter(nullptr);
}

// Global because a Qt message handler is a plain function pointer and cannot capture anything.
std::vector<std::string> qtWarnings;

void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    // Debug and info messages are let go; warnings and anything more serious are recorded.
    if (type != QtDebugMsg && type != QtInfoMsg)
        qtWarnings.push_back(message.toStdString());
}

TEST_F(ComposerWindowTest, EditedMarkNeedsNoWarningAndBracketsInTheSubjectStayLiteral)
{
    qtWarnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    // Qt reads "[*]" in a window title as the place for the edited mark, so a subject that
    // contains it, once or doubled, has to be escaped to appear as typed.
    type(window->subjectField(), "[*] [*][*]");
    type(window->textView(), "x");
    // The former handler is back before the checks, so messages from a failing expectation do not
    // end up in the list.
    qInstallMessageHandler(previous);
    EXPECT_EQ(shownTitle(window), "Compose - [*] [*][*]*");
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(qtWarnings.empty()) << qtWarnings.front();
}

TEST_F(ComposerWindowTest, ClosingAsksAndCancelKeepsTheWindow)
{
    type(window->textView(), "draft");
    // This is the answer that cancels the draft question; the composer and its window must then
    // stay as they were.
    presenter->answers = {AlertPresenter::OtherReturn};
    window->close();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "Save untitled draft?");
    EXPECT_TRUE(window->isVisible());

    presenter->answers = {AlertPresenter::AlternateReturn};
    // A QPointer turns null when its object is destroyed, so it can be checked after the window
    // has gone, which the raw pointer could not.
    QPointer<ComposerWindow> watched(window);
    window->close();
    // The test gives up its own reference and then delivers the deferred deletion, so what remains
    // would be kept alive by the program itself.
    composer.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watched.isNull());
    EXPECT_TRUE(Composer::openComposers().empty());
}

TEST_F(ComposerWindowTest, DeliverWithoutRecipientShowsTheAlert)
{
    window->deliverButton()->click();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "You must specify a recipient in the \"To:\" field.");
    EXPECT_TRUE(window->isVisible());
}

// Rich text and attachments.

const std::string Object(PDAttachmentCharacter);

// The position is a byte offset. Returns null both where there is no attachment and where the
// attachment is not a file, so callers can assert on the result before using it.
std::shared_ptr<PDFileWrapper> fileBehind(const PDRichText& text, std::size_t position)
{
    auto* file = dynamic_cast<PDFileAttachment*>(text.attributesAt(position).attachment.get());
    return file ? file->fileWrapper() : nullptr;
}

TEST_F(ComposerWindowTest, BoldTypingInARichComposerReachesTheComposerAsABoldRun)
{
    ASSERT_TRUE(composer->allowsRichText());
    type(window->textView(), QString::fromUtf8("caf\xc3\xa9 "));
    // With nothing selected, the weight applies to what is typed next and leaves the earlier text
    // as it is.
    window->textView()->setFontWeight(QFont::Bold);
    type(window->textView(), QString::fromUtf8("\xc3\x9f" "old"));

    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "caf\xc3\xa9 \xc3\x9f" "old");
    PDTextRange bold;
    EXPECT_TRUE(text.attributesAt(6, &bold).bold);
    // The plain part is six bytes: three letters, a two-byte letter and a space. The bold part is
    // a two-byte letter and three more, so its run is {6, 5} and the insertion point ends at 11.
    EXPECT_EQ(bold, (PDTextRange{6, 5}));
    EXPECT_FALSE(text.attributesAt(0).bold);
    EXPECT_EQ(composer->selection(), (PDTextRange{11, 0}));
    EXPECT_EQ(composer->deliverIcon(), "deliverRTF");

    // Moving the cursor maps document positions to byte offsets.
    QTextCursor cursor = window->textView()->textCursor();
    cursor.setPosition(5);
    cursor.setPosition(6, QTextCursor::KeepAnchor);
    window->textView()->setTextCursor(cursor);
    // Document positions 5 to 6 cover one letter. Five letters before it take six bytes, and the
    // letter itself takes two, which gives {6, 2}.
    EXPECT_EQ(composer->selection(), (PDTextRange{6, 2}));
}

TEST_F(ComposerWindowTest, RichTextSetByTheComposerIsShownWithItsFormatsAndSelection)
{
    PDTextAttributes italic;
    italic.italic = true;
    PDRichText text("\xc3\xa9t\xc3\xa9 ");
    text.append("vu", italic);
    // The prefix is 2 + 1 + 2 + 1 = 6 bytes but four characters, so byte range {6, 2} has to
    // appear in the window as positions 4 to 6.
    composer->setText(text, {6, 2});
    QTextCursor cursor = window->textView()->textCursor();
    EXPECT_EQ(cursor.selectionStart(), 4);
    EXPECT_EQ(cursor.selectionEnd(), 6);
    EXPECT_TRUE(cursor.charFormat().fontItalic());
    EXPECT_EQ(window->textView()->toPlainText().toStdString(), "\xc3\xa9t\xc3\xa9 vu");
}

TEST_F(ComposerWindowTest, AttachButtonPutsOneFileAtTheInsertionPoint)
{
    // The explicit length keeps the zero byte in the middle, where a plain C string would end. It
    // also takes in the literal's closing zero: 6 + 1 + 5 + 1 = 13 bytes.
    std::string path = makeFile("notes \xc3\xbc.txt", std::string("line\r\n\0bytes", 13));
    type(window->textView(), QString::fromUtf8("s\xc3\xa9" "e "));
    chooseFiles({QString::fromUtf8(path.c_str())});
    window->attachButton()->click();
    type(window->textView(), "ok");

    const PDRichText& text = composer->text();
    // An attachment stands in the text as one special character, so it is found by position like
    // any letter.
    ASSERT_EQ(text.string(), "s\xc3\xa9" "e " + Object + "ok");
    auto placed = text.attachments();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].position, 5u);
    auto file = fileBehind(text, 5);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename, "notes \xc3\xbc.txt");
    EXPECT_EQ(file->contents, std::string("line\r\n\0bytes", 13));
    // Five bytes of text, three for the attachment character and two for "ok" make 10. In the
    // document the same attachment is at position 4, as it counts characters.
    EXPECT_EQ(composer->selection(), (PDTextRange{10, 0}));
    EXPECT_TRUE(composer->isEdited());
    // Drawn as one inline picture of the document.
    EXPECT_EQ(RichTextDocument::attachmentPositions(*window->textView()->document()), std::vector<int>{4});

    // Undo takes back the typing, never the text the composer filled in.
    window->textView()->undo();
    // After both steps the typed "ok" is gone while the attached file stays in the text.
    window->textView()->undo();
    EXPECT_EQ(composer->text().string(), "s\xc3\xa9" "e " + Object);
}

TEST_F(ComposerWindowTest, AttachingInAPlainComposerSwitchesToMIME)
{
    window->mailTypeButton()->click();
    ASSERT_EQ(composer->mailType(), "Plain");
    type(window->textView(), "hi ");
    chooseFiles({QString::fromStdString(makeFile("a.bin", "AB"))});
    window->attachButton()->click();
    // The switch happens without a question, as the empty list of alerts below confirms, because a
    // type that can carry the file is available.
    EXPECT_EQ(composer->mailType(), "MIME");
    EXPECT_EQ(window->mailTypeButton()->text(), "MIME");
    EXPECT_EQ(composer->text().string(), "hi " + Object);
    EXPECT_EQ(composer->text().attachments().size(), 1u);
    EXPECT_TRUE(presenter->messages.empty());

    // Back to Plain: the file stays in the text and survives further typing.
    window->mailTypeButton()->click();
    ASSERT_EQ(composer->mailType(), "Plain");
    // Typing makes the window hand its text back to the composer, so this shows that the
    // attachment survives that path in a plain message too.
    type(window->textView(), "x");
    ASSERT_EQ(composer->text().string(), "hi " + Object + "x");
    EXPECT_TRUE(fileBehind(composer->text(), 3));
}

TEST_F(ComposerWindowTest, RefusedAttachmentsLeaveTheTextAlone)
{
    // A path that starts with a slash is used as it stands and is not created; any other name
    // becomes a real file in the scratch home. The alert is only the start of the expected
    // message.
    struct Case {
        const char* name;
        bool mimeAvailable;
        std::string path;
        std::string alert;
    };
    const Case cases[] = {
        {"no type carries files", false, "a.bin",
         "Attachments can only be sent as MIME mail; this message is Plain mail."},
        {"unreadable file", true, "/no/such/file", "Unable to attach /no/such/file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path.front() == '/' ? c.path : makeFile(c.path, "AB");
        if (c.mimeAvailable)
            Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        else
            Composer::setMailTypesAndIcons({{"Plain", "mailTypePlain", false}});
        // Chosen after the list of types was replaced, so the composer is on a type that the
        // current list contains.
        composer->selectMailType(c.mimeAvailable ? "MIME" : "Plain");
        composer->setText(PDRichText("text"), {4, 0});
        presenter->messages.clear();
        chooseFiles({QString::fromStdString(path)});
        window->attachButton()->click();
        ASSERT_EQ(presenter->messages.size(), 1u);
        // Only the beginning is compared, which leaves room for a reason after the path.
        EXPECT_TRUE(presenter->messages[0].starts_with(c.alert)) << presenter->messages[0];
        EXPECT_EQ(composer->text().string(), "text");
        EXPECT_EQ(composer->mailType(), c.mimeAvailable ? "MIME" : "Plain");
    }
}

TEST_F(ComposerWindowTest, ARefusedFileDoesNotStopTheFilesAfterIt)
{
    // The insertion point lies between the two letters, so the order of the files and the text on
    // both sides can be checked together.
    composer->setText(PDRichText("ab"), {1, 0});
    chooseFiles({QString::fromStdString(makeFile("one.txt", "1")), "/no/such/first",
                 QString::fromStdString(makeFile("two.txt", "2")), "/no/such/second"});
    window->attachButton()->click();
    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "a" + Object + Object + "b");
    ASSERT_TRUE(fileBehind(text, 1));
    // The first attachment takes bytes 1 to 3, so the second starts at 4. The two refused files
    // leave no gap between them.
    ASSERT_TRUE(fileBehind(text, 4));
    EXPECT_EQ(fileBehind(text, 1)->filename, "one.txt");
    EXPECT_EQ(fileBehind(text, 4)->filename, "two.txt");
    // Each unreadable file gets its own alert, in the order in which the files were chosen.
    ASSERT_EQ(presenter->messages.size(), 2u);
    EXPECT_TRUE(presenter->messages[0].starts_with("Unable to attach /no/such/first")) << presenter->messages[0];
    EXPECT_TRUE(presenter->messages[1].starts_with("Unable to attach /no/such/second")) << presenter->messages[1];

    // When no mail type carries files, one alert speaks for all of them.
    Composer::setMailTypesAndIcons({{"Plain", "mailTypePlain", false}});
    composer->selectMailType("Plain");
    presenter->messages.clear();
    // The chooser from above is still set, so the same four files are offered again; this time the
    // refusal concerns the mail type and not a single file.
    window->attachButton()->click();
    EXPECT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(composer->text().string(), "a" + Object + Object + "b");
}

TEST_F(ComposerWindowTest, FilesDroppedOnTheTextAreAttachedWhereTheyFall)
{
    // The insertion point is at the end, away from the drop point, so files placed at the cursor
    // instead of under the mouse would be noticed.
    composer->setText(PDRichText("ab"), {2, 0});
    QStringList files = {QString::fromStdString(makeFile("one.txt", "1")), QString::fromStdString(makeFile("two.txt", "2"))};
    window->show();
    QWidget* viewport = window->textView()->viewport();
    // textCursor() returns a copy, so moving it to position 1 does not move the window's own
    // insertion point.
    QTextCursor start = window->textView()->textCursor();
    start.setPosition(1);
    // cursorRect() is in viewport coordinates, and for that reason the drag events go to the
    // viewport and not to the text view.
    QPoint at = window->textView()->cursorRect(start).center();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(files[0]), QUrl::fromLocalFile(files[1])});
    // Qt sends enter, then move, then drop, and a widget accepts the drag in the earlier steps, so
    // the test keeps to that order.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
    EXPECT_TRUE(move.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);

    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "a" + Object + Object + "b");
    ASSERT_TRUE(fileBehind(text, 1));
    ASSERT_TRUE(fileBehind(text, 4));
    EXPECT_EQ(fileBehind(text, 1)->filename, "one.txt");
    EXPECT_EQ(fileBehind(text, 4)->filename, "two.txt");
    // One letter and two attachment characters of three bytes each put the insertion point at 7,
    // right after the last dropped file.
    EXPECT_EQ(composer->selection(), (PDTextRange{7, 0}));
}

// Adds what real delivery needs: a sender, an SMTP server on a local port and the list of outgoing
// filters.
class ComposerWindowDeliveryTest : public ComposerWindowTest {
protected:
    void SetUp() override
    {
        ComposerWindowTest::SetUp();
        // The base SetUp resets the defaults, so the mail settings can only be written after it
        // has run.
        auto& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setObject(PDPlist("Jane Doe <jane@example.org>"), PDDefaults::MailFrom);
        defaults.setObject(PDPlist("127.0.0.1"), PDDefaults::MailHost);
        defaults.setInteger(server.port(), PDDefaults::SMTPPort);
        FilterController::setFilterList({std::make_shared<MIME>(), std::make_shared<OutboundJanitor>()});
    }
    void TearDown() override
    {
        // The viewer is released first, while the application and the mailbox path of the base
        // fixture are still in place.
        viewer.reset();
        RepositoryViewer::setViewFactory(nullptr);
        FilterController::resetFilterList();
        ComposerWindowTest::TearDown();
    }
    // Mail to alice@localhost lands in her Dovecot INBOX.
    testsupport::DovecotServer dovecot;
    // Takes the address of the mail store, so it is declared after it: members are destroyed in
    // reverse order, and this server goes first.
    testsupport::SmtpServer server{&dovecot};
    std::shared_ptr<RepositoryViewer> viewer;
};

TEST_F(ComposerWindowDeliveryTest, AnAttachedFileArrivesIntact)
{
    std::string bytes;
    // Produces every byte value, zero and line ends included, so a step that treated the file as
    // text would change it. The i / 251 part shifts the pattern from block to block: byte 251 is
    // (1757 + 1) & 0xFF = 222 where the plain product would give 221.
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::string path = makeFile("data.bin", bytes);
    type(window->toField(), "bob@example.net");
    type(window->subjectField(), "Files");
    type(window->textView(), "Here it is: ");
    chooseFiles({QString::fromStdString(path)});
    window->attachButton()->click();
    // Bold text after the attachment makes the message carry rich text as well as a file.
    window->textView()->setFontWeight(QFont::Bold);
    type(window->textView(), "\nbye");
    window->deliverButton()->click();
    // The alert is read only if the check fails, so indexing the empty list does not happen on
    // success.
    ASSERT_TRUE(presenter->messages.empty()) << presenter->messages[0] << server.log();

    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u) << server.log();
    std::string sent = home.path() + "/sent.eml";
    testsupport::writeFile(sent, received[0].data);
    // A separate parser judges the message, so an error shared by the program's own writer and
    // reader would still show. It prints "intact" only if no part has defects, exactly one part is
    // a file named data.bin with the original bytes, and the first plain text part begins with the
    // typed words.
    const std::string script = R"PY(
import email, email.policy, sys
msg = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)
problems = [repr(p.defects) for p in msg.walk() if p.defects]
files = [p for p in msg.walk() if p.get_filename()]
if len(files) != 1 or files[0].get_filename() != 'data.bin':
    problems.append("files %r" % [p.get_filename() for p in files])
elif files[0].get_payload(decode=True) != open(sys.argv[2], 'rb').read():
    problems.append("attachment bytes differ")
texts = [p.get_content() for p in msg.walk() if p.get_content_type() == 'text/plain']
if not texts or not texts[0].startswith('Here it is: '):
    problems.append("text %r" % texts)
print("\n".join(problems) if problems else "intact")
)PY";
    testsupport::writeFile(home.path() + "/check.py", script);
    auto check = testsupport::runCommand("/usr/bin/python3 " + testsupport::shellQuote(home.path() + "/check.py") + " " +
                                         testsupport::shellQuote(sent) + " " + testsupport::shellQuote(path));
    EXPECT_EQ(check.output, "intact\n") << received[0].data;
}

} // namespace

namespace {

TEST_F(ComposerWindowTest, ComposersOpenWhollyOnTheScreenOneBelowTheOther)
{
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(screen.contains(window->frameGeometry()));
    auto second = ComposerWindow::openComposer();
    ComposerWindow* next = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == second.get())
            next = candidate;
    ASSERT_NE(next, nullptr);
    EXPECT_TRUE(screen.contains(next->frameGeometry()));
    // The second window opens one step on from the first, 20 to the right and 25 down.
    EXPECT_EQ(next->pos(), window->pos() + QPoint(20, 25));
}

} // namespace

// Formatting.

namespace {

using Command = FormattingController::Command;

// Selects the bytes [from, to) of the composer's ASCII text in the window.
void select(ComposerWindow* window, int from, int to)
{
    // Works on a copy of the cursor, so the selection takes effect only with setTextCursor(). The
    // offsets can serve as document positions just because ASCII text has one byte for each
    // character.
    QTextCursor cursor = window->textView()->textCursor();
    cursor.setPosition(from);
    cursor.setPosition(to, QTextCursor::KeepAnchor);
    window->textView()->setTextCursor(cursor);
}

// One formatting command with the shortcut that triggers it and a predicate that tells whether a
// stretch of text has the style.
struct StyleCase {
    const char* name;
    Command command;
    QKeySequence shortcut; // empty: the button only
    std::function<bool(const PDTextAttributes&)> applied;
};

std::vector<StyleCase> styleCases()
{
    // Builds the predicate for one alignment. The wanted value is captured by copy, since the
    // predicate is used after this function has returned.
    auto alignment = [](PDTextAlignment wanted) {
        return [wanted](const PDTextAttributes& a) { return a.paragraph.alignment == wanted; };
    };
    return {
        {"bold", Command::Bold, QKeySequence(Qt::CTRL | Qt::Key_B), [](const PDTextAttributes& a) { return a.bold; }},
        {"italic", Command::Italic, QKeySequence(Qt::CTRL | Qt::Key_I), [](const PDTextAttributes& a) { return a.italic; }},
        {"underline", Command::Underline, QKeySequence(Qt::CTRL | Qt::Key_U),
         [](const PDTextAttributes& a) { return a.underline; }},
        {"centre", Command::AlignCenter, QKeySequence(Qt::CTRL | Qt::Key_Bar), alignment(PDTextAlignment::Center)},
        {"right", Command::AlignRight, QKeySequence(Qt::CTRL | Qt::Key_BraceRight), alignment(PDTextAlignment::Right)},
        {"justified", Command::AlignJustified, {}, alignment(PDTextAlignment::Justified)},
        {"indent", Command::Indent, QKeySequence(Qt::CTRL | Qt::Key_BracketRight),
         [](const PDTextAttributes& a) { return a.paragraph.leftIndent == FormattingController::IndentStep; }},
        {"bulleted list", Command::BulletedList, {},
         [](const PDTextAttributes& a) { return a.paragraph.firstLineIndent < 0; }},
    };
}

} // namespace

TEST_F(ComposerWindowTest, EachStyleAppliesByItsShortcutAndByItsButton)
{
    // Shortcuts are only matched in a window that is shown and active, so both are arranged before
    // any key sequence is sent.
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    for (const StyleCase& c : styleCases()) {
        for (bool byShortcut : {true, false}) {
            if (byShortcut && c.shortcut.isEmpty())
                continue;
            SCOPED_TRACE(std::string(c.name) + (byShortcut ? " by shortcut" : " by button"));
            // Commands such as bold work as toggles, so each pass starts from fresh unstyled text;
            // otherwise the button would undo what the shortcut had just done.
            composer->setText(PDRichText("first\nsecond"), {});
            // Selects "sec", as the second line starts at offset 6.
            select(window, 6, 9);
            if (byShortcut)
                QTest::keySequence(window->textView(), c.shortcut);
            else
                window->formatButton(c.command)->click();
            const PDRichText& text = composer->text();
            // Searched for again because a list command can put an item prefix before the word.
            // The added 1 makes sure the position lies inside the selected stretch.
            std::size_t inside = text.string().find("sec") + 1;
            EXPECT_TRUE(c.applied(text.attributesAt(inside)));
            EXPECT_FALSE(c.applied(text.attributesAt(1))) << "the first paragraph is left alone";
            EXPECT_TRUE(composer->isEdited());
            // The window shows what the composer holds.
            EXPECT_EQ(RichTextDocument::richText(*window->textView()->document()), text);
        }
    }
}

TEST_F(ComposerWindowTest, AStyleAtTheInsertionPointGoesToWhatIsTypedNext)
{
    window->show();
    QApplication::setActiveWindow(window);
    type(window->textView(), "a");
    // Nothing is selected, so the shortcut changes no existing letter and only sets the style for
    // the following ones.
    QTest::keySequence(window->textView(), QKeySequence(Qt::CTRL | Qt::Key_B));
    EXPECT_TRUE(window->formatAction(Command::Bold)->isChecked());
    type(window->textView(), "b");
    window->formatButton(Command::Italic)->click();
    type(window->textView(), "c");
    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "abc");
    EXPECT_FALSE(text.attributesAt(0).bold);
    EXPECT_TRUE(text.attributesAt(1).bold);
    EXPECT_FALSE(text.attributesAt(1).italic);
    // Italic was added without turning bold off, so the third letter has both.
    EXPECT_TRUE(text.attributesAt(2).bold && text.attributesAt(2).italic);
}

TEST_F(ComposerWindowTest, FontsSizesColourAndTheFontPanelReachTheText)
{
    composer->setText(PDRichText("one two three"), {});
    select(window, 0, 3);
    // textActivated is the signal for a choice made by the user; emitting it takes the place of
    // picking an entry from the list.
    window->fontSizeBox()->textActivated("18");
    EXPECT_EQ(composer->deliverIcon(), "deliverRTF") << "a size of its own makes the text rich";
    window->fontFamilyBox()->textActivated("Serif");
    ComposerWindow::setColorChooser([](QWidget*, const QColor&) { return std::optional<QColor>(QColor(255, 0, 0)); });
    window->colorAction()->trigger();
    PDTextAttributes first = composer->text().attributesAt(0);
    // Setting the family after the size must keep the size, so both are expected in the one font.
    EXPECT_EQ(first.font, (PDFont{"Serif", 18}));
    // Colour components run from 0 to 1 in the composer, so 255 in the QColor becomes 1.
    EXPECT_EQ(first.foregroundColor, (PDColor{1, 0, 0, 1}));

    QAction* panel = window->fontPanelAction();
    EXPECT_EQ(panel->objectName(), "orderFrontFontPanel:");
    QFont chosen("Monospace");
    chosen.setPointSize(14);
    chosen.setBold(true);
    chosen.setItalic(true);
    ComposerWindow::setFontChooser([chosen](QWidget*, const QFont&) { return std::optional<QFont>(chosen); });
    // Bytes 4 to 7 are the word "two". The first word keeps its own font, and the third is left
    // unformatted for the check on cancelling.
    select(window, 4, 7);
    panel->trigger();
    PDTextAttributes second = composer->text().attributesAt(4);
    EXPECT_EQ(second.font, (PDFont{"Monospace", 14}));
    EXPECT_TRUE(second.bold && second.italic);

    // Cancelling a panel changes nothing.
    ComposerWindow::setFontChooser([](QWidget*, const QFont&) { return std::optional<QFont>(); });
    ComposerWindow::setColorChooser([](QWidget*, const QColor&) { return std::optional<QColor>(); });
    // A copy and not a reference, since comparing the composer's text with itself would prove
    // nothing.
    PDRichText before = composer->text();
    select(window, 8, 13);
    panel->trigger();
    window->colorAction()->trigger();
    EXPECT_EQ(composer->text(), before);
}

TEST_F(ComposerWindowTest, FormattingIsOffForAPlainMailType)
{
    EXPECT_TRUE(window->formatBar()->isEnabled());
    window->mailTypeButton()->click();
    ASSERT_EQ(composer->mailType(), "Plain");
    EXPECT_FALSE(window->formatBar()->isEnabled());
    EXPECT_FALSE(window->formatAction(Command::Bold)->isEnabled());
    EXPECT_FALSE(window->fontPanelAction()->isEnabled());
    composer->setText(PDRichText("plain"), {});
    select(window, 0, 5);
    // Goes past the disabled bar and actions straight to format(), which has to refuse a plain
    // message on its own.
    window->format([](FormattingController& controller) { controller.toggleBold(); });
    EXPECT_FALSE(composer->text().attributesAt(0).bold);
    window->mailTypeButton()->click();
    EXPECT_TRUE(window->formatBar()->isEnabled());
}

TEST_F(ComposerWindowTest, UndoAndRedoTakeBackFormattingTypingAndFieldEdits)
{
    window->show();
    QApplication::setActiveWindow(window);
    type(window->textView(), "word");
    // Selecting between typing and bold does not count as a change, so the first undo below must
    // take back the bold alone and leave the word.
    select(window, 0, 4);
    window->formatButton(Command::Bold)->click();
    ASSERT_TRUE(composer->text().attributesAt(0).bold);
    // Clicking a format button may leave the focus elsewhere, and the undo keys have to reach the
    // text.
    window->textView()->setFocus();
    QTest::keySequence(window->textView(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    EXPECT_FALSE(composer->text().attributesAt(0).bold);
    EXPECT_EQ(composer->text().string(), "word");
    QTest::keySequence(window->textView(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    EXPECT_TRUE(composer->text().attributesAt(0).bold);

    // The Edit menu's commands act on the field with the focus.
    window->subjectField()->setFocus();
    QTest::keyClicks(window->subjectField(), "Hello");
    ASSERT_EQ(composer->subject(), "Hello");
    QTest::keySequence(window->subjectField(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    // The five key clicks are taken back together by one undo.
    EXPECT_EQ(composer->subject(), "");
    window->redoAction()->trigger();
    EXPECT_EQ(composer->subject(), "Hello");
    window->undoAction()->trigger();
    EXPECT_EQ(composer->subject(), "");
    // The subject is empty again, but the message still counts as edited, so the mark stays.
    EXPECT_EQ(shownTitle(window), "Compose*");
    EXPECT_TRUE(composer->text().attributesAt(0).bold) << "the text keeps its own history";
}

TEST_F(ComposerWindowTest, PrintingWritesTheFieldsAndTextToThePrinter)
{
    EXPECT_EQ(window->printAction()->objectName(), "performPrint:");
    type(window->toField(), "bob@example.net");
    type(window->subjectField(), "Report");
    composer->setText(PDRichText("The text to print"), {});
    std::string pdf = home.path() + "/out.pdf";
    // Takes the place of the print dialog and sends the output to a PDF file. It captures a local
    // by reference, so it must not be called after this test; it is replaced further down and
    // cleared in TearDown.
    ComposerWindow::setPrintSetup([&](QPrinter& printer, QWidget*) {
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QString::fromStdString(pdf));
        return true;
    });
    window->printAction()->trigger();
    std::string written = testsupport::readFile(pdf);
    EXPECT_TRUE(written.starts_with("%PDF-")) << written.substr(0, 20);
    EXPECT_NE(written.find("/Type /Page"), std::string::npos);

    // A cancelled dialog prints nothing.
    std::remove(pdf.c_str());
    ComposerWindow::setPrintSetup([](QPrinter&, QWidget*) { return false; });
    // performPrint() reports the cancelled setup by returning false, and the file removed just
    // before must not come back.
    EXPECT_FALSE(window->performPrint());
    EXPECT_FALSE(std::filesystem::exists(pdf));
}

TEST_F(ComposerWindowTest, TheFrameIsKeptUnderComposerAndRestoredOnTheScreen)
{
    window->show();
    QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // A size and place unlike the ones a new window gets, so a restored frame cannot be mistaken
    // for a default one.
    window->resize(520, 300);
    window->move(screen.left() + 40, screen.top() + 30);
    // Read without closing the window: the frame is kept as the window is moved and resized.
    auto kept = Composer::savedFrame();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, ScreenPlacement::frame(window));
    auto stored = PDUserDefaults::standardUserDefaults().stringForKey("NSWindow Frame Composer");
    ASSERT_TRUE(stored);
    // Stored as text in the order x, y, width, height.
    EXPECT_EQ(*stored, PDFormat("%d %d 520 300", kept->x, kept->y));

    auto windowOf = [](const std::shared_ptr<Composer>& which) -> ComposerWindow* {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == which.get())
                return candidate;
        return nullptr;
    };
    // The only composer opens where the last one was kept.
    composer->windowWillClose();
    // The first composer has to be gone completely, or the next one would be placed a step away
    // from it and not on the kept frame.
    composer.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    composer = ComposerWindow::openComposer();
    ComposerWindow* again = windowOf(composer);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(ScreenPlacement::frame(again), *kept);

    // A second composer opens a step down from the first, also when the program makes the
    // windows as composers are opened (its view factory).
    Composer::setViewFactory(&ComposerWindow::makeView);
    auto second = ComposerWindow::openComposer();
    // The factory is process-wide, so it is taken out as soon as the second composer is open.
    Composer::setViewFactory(nullptr);
    ComposerWindow* next = windowOf(second);
    ASSERT_NE(next, nullptr);
    // The step is counted from the frame of the composer that is already open, which lies exactly
    // on the kept one.
    EXPECT_EQ(ScreenPlacement::frame(next).x, kept->x + WindowPlacement::CascadeRight);
    EXPECT_EQ(ScreenPlacement::frame(next).y, kept->y + WindowPlacement::CascadeDown);
    second->windowWillClose();
    second.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // A frame kept off the screens comes back wholly onto one.
    // Kept smaller than the window can be, it is placed at the size it takes.
    Composer::saveFrame({screen.right() + 5000, screen.bottom() + 3000, 40, 30});
    auto off = ComposerWindow::openComposer();
    ComposerWindow* moved = windowOf(off);
    ASSERT_NE(moved, nullptr);
    EXPECT_TRUE(screen.contains(moved->frameGeometry())) << moved->frameGeometry().x() << "," << moved->frameGeometry().y();
    // The kept 40 by 30 is raised to the smallest size the window allows, width and height each on
    // their own.
    EXPECT_EQ(moved->size(), moved->minimumSizeHint().expandedTo(QSize(40, 30)));
}

// The round trip: every style composed in the window, sent through a real SMTP server into
// a mailbox, fetched back and shown in the viewer window.
TEST_F(ComposerWindowDeliveryTest, EveryStyleSurvivesSendingAndReadingBack)
{
    type(window->toField(), "alice@localhost");
    type(window->subjectField(), "Styles");
    // One word for each style, each starting its own line so that paragraph styles do not touch
    // their neighbours. The order matters: words are found by their first occurrence with a space
    // after it, and "red " also occurs in "centred " and "numbered ", so "red" must come before
    // both.
    const std::vector<std::string> words = {"bold", "italic", "underline", "serif", "large", "between", "huge", "red",
                                            "centred", "right", "justified", "indented", "listed", "numbered"};
    std::string body;
    for (const std::string& word : words)
        body += word + " text\n";
    // A last line without any style, so that the final styled paragraph is not also the end of the
    // text.
    body += "end";
    composer->setText(PDRichText(body), {});
    // Looked up afresh on each call, because list commands insert prefixes and move whatever
    // follows them.
    auto at = [&](const std::string& word) { return static_cast<int>(composer->text().string().find(word + " ")); };
    auto on = [&](const std::string& word, const std::function<void(FormattingController&)>& command) {
        int start = at(word);
        select(window, start, start + static_cast<int>(word.size()));
        window->format(command);
    };
    on("bold", [](FormattingController& c) { c.toggleBold(); });
    on("italic", [](FormattingController& c) { c.toggleItalic(); });
    on("underline", [](FormattingController& c) { c.toggleUnderline(); });
    on("serif", [](FormattingController& c) { c.setFontFamily("Times"); });
    on("large", [](FormattingController& c) { c.setFontSize(18); });
    on("between", [](FormattingController& c) { c.setFontSize(13); });
    on("huge", [](FormattingController& c) { c.setFontSize(72); });
    on("red", [](FormattingController& c) { c.setColor(PDColor{1, 0, 0, 1}); });
    on("centred", [](FormattingController& c) { c.setAlignment(PDTextAlignment::Center); });
    on("right", [](FormattingController& c) { c.setAlignment(PDTextAlignment::Right); });
    on("justified", [](FormattingController& c) { c.setAlignment(PDTextAlignment::Justified); });
    on("indented", [](FormattingController& c) { c.indent(); c.indent(); });
    on("listed", [](FormattingController& c) { c.toggleBulletedList(); });
    on("numbered", [](FormattingController& c) { c.toggleNumberedList(); });
    // Copied before sending, as the reference for what comes back through the servers.
    const PDRichText composed = composer->text();
    EXPECT_EQ(composer->deliverIcon(), "deliverRTF");
    window->deliverButton()->click();
    ASSERT_TRUE(presenter->messages.empty()) << presenter->messages[0] << server.log();
    ASSERT_EQ(server.receivedMessages().size(), 1u) << server.log();
    ASSERT_EQ(dovecot.messageCount("alice"), 1u) << server.log();

    // Fetched over POP3 into Active by the built program, then shown in a viewer window.
    auto host = std::make_shared<HostObject>();
    host->setHost("127.0.0.1");
    host->setUsername("alice");
    host->setPassword("alice-secret");
    host->setProtocol("POP3");
    // Deleting after receipt makes the fetch visible on the server, whose message count must drop
    // from one to zero below.
    host->setDeleteAfterReceipt(true);
    host->setRetrieveAll(true);
    // The fetch runs in a separate process, which learns about the account only from this file, so
    // it must be written first.
    ASSERT_TRUE(HostLoader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName).saveHosts({host}));
    auto fetched = testsupport::runPellwin("fetch -POP3 " + std::to_string(dovecot.pop3Port()));
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    EXPECT_EQ(dovecot.messageCount("alice"), 0u);

    RepositoryViewerWindow::install();
    viewer = RepositoryViewer::viewerWithRepository(
        BerkleyMessageRepository::repositoryWithPath(home.path() + "/Mailboxes/Active.mbox/mbox"));
    auto* shownIn = dynamic_cast<RepositoryViewerWindow*>(viewer->view());
    ASSERT_NE(shownIn, nullptr);
    viewer->display();
    QApplication::processEvents();
    ASSERT_EQ(shownIn->model()->rowCount(), 1);
    // Making the row current is what brings the message into the text view; events are processed
    // before and after so that the list and then the text are up to date.
    shownIn->table()->selectionModel()->setCurrentIndex(shownIn->model()->index(0, 0),
                                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QApplication::processEvents();
    // Read back from the displayed document and not from the mailbox, so the comparison also
    // covers what the viewer does with the message.
    PDRichText shown = RichTextDocument::richText(*shownIn->textView()->document());
    // The word of the last style is still there, so the text arrived at full length before single
    // words are compared.
    ASSERT_NE(shown.string().find("numbered text"), std::string::npos) << shown.string();

    for (const std::string& word : words) {
        SCOPED_TRACE(word);
        std::size_t sent = composed.string().find(word + " ");
        std::size_t back = shown.string().find(word + " ");
        ASSERT_NE(back, std::string::npos);
        // Both texts must agree on the prefix of the paragraph too (list items).
        std::size_t sentLine = composed.string().rfind('\n', sent);
        std::size_t backLine = shown.string().rfind('\n', back);
        // The prefix runs from the line start to the word. On the first line rfind gives npos;
        // npos + 1 wraps to 0 and the length comes out as 0, so the same expression serves there
        // too.
        EXPECT_EQ(composed.string().substr(sentLine + 1, sent - sentLine - 1),
                  shown.string().substr(backLine + 1, back - backLine - 1));
        const PDTextAttributes& a = composed.attributesAt(sent);
        const PDTextAttributes& b = shown.attributesAt(back);
        EXPECT_EQ(a.bold, b.bold);
        EXPECT_EQ(a.italic, b.italic);
        EXPECT_EQ(a.underline, b.underline);
        EXPECT_EQ(a.foregroundColor, b.foregroundColor);
        EXPECT_EQ(a.paragraph, b.paragraph);
        // An empty name means the composed text asked for no font of its own, so the font it is
        // shown in is left open. A size of 0 is treated the same way below.
        if (!a.font.name.empty()) {
            EXPECT_EQ(a.font.name, b.font.name);
        }
        if (a.font.size > 0) {
            EXPECT_EQ(a.font.size, b.font.size);
        }
    }
}

// Spell checking as you type, with a dictionary of a few words for the locale's language.
class ComposerSpellingTest : public ComposerWindowTest {
protected:
    void SetUp() override
    {
        // The base fixture opens its composer before the dictionary exists, so the spelling tests
        // open further windows of their own with openWindow().
        ComposerWindowTest::SetUp();
        std::string folder = home.path() + "/dictionaries";
        std::filesystem::create_directories(folder);
        testsupport::writeFile(folder + "/xx_YY.aff", "SET UTF-8\nTRY esiarntolcdugmphbyfvkwz\n");
        // The first line of the word list gives the number of words, so it has to be raised when a
        // word is added.
        testsupport::writeFile(folder + "/xx_YY.dic", "3\nhello\nworld\nthere\n");
        // Copied into a string at once, since the pointer from getenv may become invalid when the
        // variable is set.
        if (const char* old = std::getenv("LC_ALL"))
            savedLocale_ = old;
        ::setenv("LC_ALL", "xx_YY.UTF-8", 1);
        // Has to follow the change of locale, as the locale decides which dictionary is looked for
        // in the folder.
        SpellChecker::resetShared({folder});
    }
    void TearDown() override
    {
        // The windows are closed first, so that none of them is still open when the shared checker
        // is replaced.
        ComposerWindowTest::TearDown();
        ::setenv("LC_ALL", savedLocale_.c_str(), 1);
        SpellChecker::resetShared();
    }
    // Opens another composer and returns its window. The base TearDown closes it through the list
    // of open composers.
    ComposerWindow* openWindow()
    {
        auto opened = ComposerWindow::openComposer();
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == opened.get())
                return candidate;
        return nullptr;
    }
    // The stretches of the first block drawn with the spelling underline.
    static std::vector<std::pair<int, int>> underlined(QTextEdit* view)
    {
        std::vector<std::pair<int, int>> found;
        // These are the additional formats of the layout, where a syntax highlighter keeps its
        // marks. They are not part of the document's character formats, so they do not reach the
        // composer's text.
        for (const QTextLayout::FormatRange& range : view->document()->firstBlock().layout()->formats())
            if (range.format.underlineStyle() == QTextCharFormat::SpellCheckUnderline)
                found.push_back({range.start, range.length});
        return found;
    }
    std::string savedLocale_;
};

TEST_F(ComposerSpellingTest, MisspeltWordsAreUnderlinedAndOfferTheirSuggestions)
{
    ComposerWindow* spelling = openWindow();
    ASSERT_NE(spelling, nullptr);
    Composer& open = spelling->composer();
    ASSERT_TRUE(spelling->spellingHighlighter()->checker());
    // Lets pending highlighting run, so the check on the edited state is made after the spelling
    // pass.
    QApplication::processEvents();
    EXPECT_FALSE(open.isEdited()) << "an empty window checked is still unedited";
    PDTextAttributes bold;
    bold.bold = true;
    PDRichText text("hello ");
    text.append("wrold", bold);
    text.append(" zork");
    open.setText(text, {});
    QApplication::processEvents();
    // "hello " takes six characters, so the first mark is {6, 5}; the word ends at 11, and after
    // the space the next starts at 12 with four letters.
    EXPECT_EQ(underlined(spelling->textView()), (std::vector<std::pair<int, int>>{{6, 5}, {12, 4}}));
    EXPECT_FALSE(open.isEdited()) << "drawing the underline is no edit";
    EXPECT_EQ(open.text(), text) << "the underline is not part of the text";

    QMenu menu;
    // Position 8 is inside "wrold". The menu is passed as the owner of the actions and therefore
    // has to outlive their use.
    QList<QAction*> actions = spelling->spellingHighlighter()->actionsAt(spelling->textView(), 8, &menu);
    ASSERT_GE(actions.size(), 3);
    EXPECT_EQ(actions.front()->text(), "world");
    // The suggestions come first and adding the word comes last, which is why the test takes the
    // actions from the front and from the back.
    EXPECT_EQ(actions.back()->text(), "Add to Dictionary");
    actions.front()->trigger();
    EXPECT_EQ(open.text().string(), "hello world zork");
    EXPECT_TRUE(open.text().attributesAt(6).bold) << "the suggestion takes the word's format";
    EXPECT_TRUE(open.isEdited());
    spelling->textView()->undo();
    // One undo brings the misspelt word back, so it counts again in the marks checked at the end.
    EXPECT_EQ(open.text().string(), "hello wrold zork");

    // A correct word offers nothing; an added word is underlined no more, and is kept.
    EXPECT_TRUE(spelling->spellingHighlighter()->actionsAt(spelling->textView(), 2, &menu).isEmpty());
    // Position 13 lies in "zork", and the last action adds that word to the user's own list.
    spelling->spellingHighlighter()->actionsAt(spelling->textView(), 13, &menu).back()->trigger();
    EXPECT_EQ(underlined(spelling->textView()), (std::vector<std::pair<int, int>>{{6, 5}}));
    EXPECT_EQ(testsupport::readFile(home.path() + "/.local/share/Pellwin/Words"), "zork\n");
}

TEST_F(ComposerSpellingTest, NothingIsUnderlinedWhenTurnedOffOrWithoutADictionary)
{
    // Written before the window is opened, so the window comes up with spelling turned off and
    // without a checker.
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("NO"), PDCheckSpellingKey);
    ComposerWindow* off = openWindow();
    ASSERT_NE(off, nullptr);
    off->composer().setText(PDRichText("wrold"), {});
    QApplication::processEvents();
    EXPECT_EQ(off->spellingHighlighter()->checker(), nullptr);
    EXPECT_TRUE(underlined(off->textView()).empty());

    PDUserDefaults::standardUserDefaults().setObject(PDPlist("YES"), PDCheckSpellingKey);
    ::setenv("LC_ALL", "zz_ZZ.UTF-8", 1);
    // The scratch home holds no dictionary for the new locale, so checking is on but has nothing
    // to check with.
    SpellChecker::resetShared({home.path()});
    testsupport::LogCapture log;
    // Two windows ask for the missing dictionary, while the count below allows one log record for
    // both.
    ComposerWindow* first = openWindow();
    ComposerWindow* second = openWindow();
    ASSERT_TRUE(first && second);
    second->composer().setText(PDRichText("wrold"), {});
    QApplication::processEvents();
    EXPECT_TRUE(underlined(second->textView()).empty());
    std::size_t records = 0;
    for (const auto& record : log.records())
        records += record.message.find("No spelling dictionary for zz_ZZ") != std::string::npos;
    EXPECT_EQ(records, 1u);
}

TEST_F(ComposerSpellingTest, TurningItOffAndOnReachesTheOpenWindowsAtOnce)
{
    ComposerWindow* first = openWindow();
    ComposerWindow* second = openWindow();
    ASSERT_TRUE(first && second);
    first->composer().setText(PDRichText("wrold"), {});
    second->composer().setText(PDRichText("hello zork"), {});
    QApplication::processEvents();
    // "wrold" fills its whole line, giving {0, 5}; in the other window "zork" follows the six
    // characters of "hello ".
    const std::vector<std::pair<int, int>> firstMarks{{0, 5}}, secondMarks{{6, 4}};
    ASSERT_EQ(underlined(first->textView()), firstMarks);
    ASSERT_EQ(underlined(second->textView()), secondMarks);

    Preferences preferences;
    preferences.setBoolValue(PDCheckSpellingKey, false);
    // No events are processed after the change, so the marks must be gone by the time setBoolValue
    // returns.
    for (ComposerWindow* open : {first, second}) {
        EXPECT_EQ(open->spellingHighlighter()->checker(), nullptr);
        EXPECT_TRUE(underlined(open->textView()).empty());
        EXPECT_FALSE(open->composer().isEdited()) << "taking the underline away is no edit";
    }
    preferences.setValue(PDDefaults::MailHost, "127.0.0.1");
    EXPECT_TRUE(underlined(first->textView()).empty()) << "another setting leaves it off";

    // Back on by a revert, after one window has gone.
    first->composer().windowWillClose();
    // The first window is really destroyed here, so the next change of the setting has to cope
    // with one window fewer than before.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    preferences.revert();
    ASSERT_NE(second->spellingHighlighter()->checker(), nullptr);
    // The revert alone must give the remaining window its checker back and mark the same word
    // without the text being touched.
    EXPECT_EQ(underlined(second->textView()), secondMarks);
    preferences.setBoolValue(PDCheckSpellingKey, false);
    preferences.setBoolValue(PDCheckSpellingKey, true);
    EXPECT_EQ(underlined(second->textView()), secondMarks);
    // Drops the changes made through this object, so the test does not leave them pending.
    preferences.revert();
}
