#include "ui/qt/ComposerWindow.h"

#include "app/OutboundJanitor.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/FilterController.h"
#include "mime/MIME.h"
#include "mime/PDFileWrapper.h"
#include "qt/QtTestSupport.h"
#include "storage/Mailbox.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"
#include "ui/qt/RichTextDocument.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QPointer>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QKeyEvent>
#include <QTextEdit>
#include <QToolButton>
#include <QUrl>
#include <QWindow>

#include <memory>

namespace {

// The title as the window system shows it, with the edited mark.
std::string shownTitle(QWidget* window)
{
    return window->windowHandle() ? window->windowHandle()->title().toStdString() : std::string();
}

// Types the text into the widget as key presses.
void type(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
    }
}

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
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        composer = ComposerWindow::openComposer();
        window = dynamic_cast<ComposerWindow*>(QApplication::activeWindow());
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* candidate = dynamic_cast<ComposerWindow*>(top); candidate && &candidate->composer() == composer.get())
                window = candidate;
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override
    {
        ComposerWindow::setFileChooser(nullptr);
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        composer.reset();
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
        ComposerWindow::setFileChooser([paths](QWidget*) { return paths; });
    }

    testsupport::ScratchHome home;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();
    std::shared_ptr<Composer> composer;
    ComposerWindow* window = nullptr;
    std::unique_ptr<QApplication> app_;
};

TEST_F(ComposerWindowTest, TypingReachesTheComposerAndMarksTheWindowEdited)
{
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(shownTitle(window), "Compose");
    EXPECT_FALSE(window->isWindowModified());
    type(window->toField(), "bob@example.net");
    type(window->subjectField(), QString::fromUtf8("Gr\xc3\xbc\xc3\x9f" "e"));
    type(window->textView(), QString::fromUtf8("caf\xc3\xa9"));
    EXPECT_EQ(composer->to(), "bob@example.net");
    EXPECT_EQ(composer->subject(), "Gr\xc3\xbc\xc3\x9f" "e");
    EXPECT_EQ(composer->text().string(), "caf\xc3\xa9");
    EXPECT_EQ(composer->selection(), (PDTextRange{5, 0}));
    EXPECT_TRUE(composer->isEdited());
    EXPECT_TRUE(window->isWindowModified());
    EXPECT_EQ(shownTitle(window), "Compose - Gr\xc3\xbc\xc3\x9f" "e*");

    window->mailTypeButton()->click();
    EXPECT_EQ(window->mailTypeButton()->text(), "Plain");
    window->readReceiptButton()->click();
    EXPECT_TRUE(composer->isReadReceiptRequested());
    EXPECT_EQ(window->readReceiptButton()->toolTip(), "Request Read Receipt");
}

TEST_F(ComposerWindowTest, EscapeCompletesTheTypedAddressAndAgainKeepsItSingle)
{
    Composer::setAddressCompleter([](const std::string&) {
        return std::vector<std::string>{"Bob Builder <bob@example.net>"};
    });
    QLineEdit* to = window->toField();
    type(to, "Bo");
    press(to, Qt::Key_Escape);
    EXPECT_EQ(to->text(), "Bob Builder <bob@example.net>");
    EXPECT_EQ(to->selectedText(), "b Builder <bob@example.net>");
    press(to, Qt::Key_Escape);
    EXPECT_EQ(to->text(), "Bob Builder <bob@example.net>");
    EXPECT_EQ(composer->to(), "Bob Builder <bob@example.net>");

    // Typing goes on from the accepted address.
    press(to, Qt::Key_End);
    type(to, ", x@y");
    EXPECT_EQ(composer->to(), "Bob Builder <bob@example.net>, x@y");
    Composer::setAddressCompleter(nullptr);
}

std::vector<std::string> qtWarnings;

void recordWarning(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        qtWarnings.push_back(message.toStdString());
}

TEST_F(ComposerWindowTest, EditedMarkNeedsNoWarningAndBracketsInTheSubjectStayLiteral)
{
    qtWarnings.clear();
    QtMessageHandler previous = qInstallMessageHandler(recordWarning);
    type(window->subjectField(), "[*] [*][*]");
    type(window->textView(), "x");
    qInstallMessageHandler(previous);
    EXPECT_EQ(shownTitle(window), "Compose - [*] [*][*]*");
    EXPECT_TRUE(qtWarnings.empty()) << qtWarnings.front();
}

TEST_F(ComposerWindowTest, ClosingAsksAndCancelKeepsTheWindow)
{
    type(window->textView(), "draft");
    presenter->answers = {AlertPresenter::OtherReturn};
    window->close();
    ASSERT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(presenter->messages[0], "Save untitled draft?");
    EXPECT_TRUE(window->isVisible());

    presenter->answers = {AlertPresenter::AlternateReturn};
    QPointer<ComposerWindow> watched(window);
    window->close();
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

std::shared_ptr<PDFileWrapper> fileBehind(const PDRichText& text, std::size_t position)
{
    auto* file = dynamic_cast<PDFileAttachment*>(text.attributesAt(position).attachment.get());
    return file ? file->fileWrapper() : nullptr;
}

TEST_F(ComposerWindowTest, BoldTypingInARichComposerReachesTheComposerAsABoldRun)
{
    ASSERT_TRUE(composer->allowsRichText());
    type(window->textView(), QString::fromUtf8("caf\xc3\xa9 "));
    window->textView()->setFontWeight(QFont::Bold);
    type(window->textView(), QString::fromUtf8("\xc3\x9f" "old"));

    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "caf\xc3\xa9 \xc3\x9f" "old");
    PDTextRange bold;
    EXPECT_TRUE(text.attributesAt(6, &bold).bold);
    EXPECT_EQ(bold, (PDTextRange{6, 5}));
    EXPECT_FALSE(text.attributesAt(0).bold);
    EXPECT_EQ(composer->selection(), (PDTextRange{11, 0}));
    EXPECT_EQ(composer->deliverIcon(), "deliverRTF");

    // Moving the cursor maps document positions to byte offsets.
    QTextCursor cursor = window->textView()->textCursor();
    cursor.setPosition(5);
    cursor.setPosition(6, QTextCursor::KeepAnchor);
    window->textView()->setTextCursor(cursor);
    EXPECT_EQ(composer->selection(), (PDTextRange{6, 2}));
}

TEST_F(ComposerWindowTest, RichTextSetByTheComposerIsShownWithItsFormatsAndSelection)
{
    PDTextAttributes italic;
    italic.italic = true;
    PDRichText text("\xc3\xa9t\xc3\xa9 ");
    text.append("vu", italic);
    composer->setText(text, {6, 2});
    QTextCursor cursor = window->textView()->textCursor();
    EXPECT_EQ(cursor.selectionStart(), 4);
    EXPECT_EQ(cursor.selectionEnd(), 6);
    EXPECT_TRUE(cursor.charFormat().fontItalic());
    EXPECT_EQ(window->textView()->toPlainText().toStdString(), "\xc3\xa9t\xc3\xa9 vu");
}

TEST_F(ComposerWindowTest, AttachButtonPutsOneFileAtTheInsertionPoint)
{
    std::string path = makeFile("notes \xc3\xbc.txt", std::string("line\r\n\0bytes", 13));
    type(window->textView(), QString::fromUtf8("s\xc3\xa9" "e "));
    chooseFiles({QString::fromUtf8(path.c_str())});
    window->attachButton()->click();
    type(window->textView(), "ok");

    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "s\xc3\xa9" "e " + Object + "ok");
    auto placed = text.attachments();
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].position, 5u);
    auto file = fileBehind(text, 5);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filename, "notes \xc3\xbc.txt");
    EXPECT_EQ(file->contents, std::string("line\r\n\0bytes", 13));
    EXPECT_EQ(composer->selection(), (PDTextRange{10, 0}));
    EXPECT_TRUE(composer->isEdited());
    // Drawn as one inline picture of the document.
    EXPECT_EQ(RichTextDocument::attachmentPositions(*window->textView()->document()), std::vector<int>{4});

    // Undo takes back the typing, never the text the composer filled in.
    window->textView()->undo();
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
    EXPECT_EQ(composer->mailType(), "MIME");
    EXPECT_EQ(window->mailTypeButton()->text(), "MIME");
    EXPECT_EQ(composer->text().string(), "hi " + Object);
    EXPECT_EQ(composer->text().attachments().size(), 1u);
    EXPECT_TRUE(presenter->messages.empty());

    // Back to Plain: the file stays in the text and survives further typing.
    window->mailTypeButton()->click();
    ASSERT_EQ(composer->mailType(), "Plain");
    type(window->textView(), "x");
    ASSERT_EQ(composer->text().string(), "hi " + Object + "x");
    EXPECT_TRUE(fileBehind(composer->text(), 3));
}

TEST_F(ComposerWindowTest, RefusedAttachmentsLeaveTheTextAlone)
{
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
        composer->selectMailType(c.mimeAvailable ? "MIME" : "Plain");
        composer->setText(PDRichText("text"), {4, 0});
        presenter->messages.clear();
        chooseFiles({QString::fromStdString(path)});
        window->attachButton()->click();
        ASSERT_EQ(presenter->messages.size(), 1u);
        EXPECT_TRUE(presenter->messages[0].starts_with(c.alert)) << presenter->messages[0];
        EXPECT_EQ(composer->text().string(), "text");
        EXPECT_EQ(composer->mailType(), c.mimeAvailable ? "MIME" : "Plain");
    }
}

TEST_F(ComposerWindowTest, ARefusedFileDoesNotStopTheFilesAfterIt)
{
    composer->setText(PDRichText("ab"), {1, 0});
    chooseFiles({QString::fromStdString(makeFile("one.txt", "1")), "/no/such/first",
                 QString::fromStdString(makeFile("two.txt", "2")), "/no/such/second"});
    window->attachButton()->click();
    const PDRichText& text = composer->text();
    ASSERT_EQ(text.string(), "a" + Object + Object + "b");
    ASSERT_TRUE(fileBehind(text, 1));
    ASSERT_TRUE(fileBehind(text, 4));
    EXPECT_EQ(fileBehind(text, 1)->filename, "one.txt");
    EXPECT_EQ(fileBehind(text, 4)->filename, "two.txt");
    ASSERT_EQ(presenter->messages.size(), 2u);
    EXPECT_TRUE(presenter->messages[0].starts_with("Unable to attach /no/such/first")) << presenter->messages[0];
    EXPECT_TRUE(presenter->messages[1].starts_with("Unable to attach /no/such/second")) << presenter->messages[1];

    // When no mail type carries files, one alert speaks for all of them.
    Composer::setMailTypesAndIcons({{"Plain", "mailTypePlain", false}});
    composer->selectMailType("Plain");
    presenter->messages.clear();
    window->attachButton()->click();
    EXPECT_EQ(presenter->messages.size(), 1u);
    EXPECT_EQ(composer->text().string(), "a" + Object + Object + "b");
}

TEST_F(ComposerWindowTest, FilesDroppedOnTheTextAreAttachedWhereTheyFall)
{
    composer->setText(PDRichText("ab"), {2, 0});
    QStringList files = {QString::fromStdString(makeFile("one.txt", "1")), QString::fromStdString(makeFile("two.txt", "2"))};
    window->show();
    QWidget* viewport = window->textView()->viewport();
    QTextCursor start = window->textView()->textCursor();
    start.setPosition(1);
    QPoint at = window->textView()->cursorRect(start).center();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(files[0]), QUrl::fromLocalFile(files[1])});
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
    EXPECT_EQ(composer->selection(), (PDTextRange{7, 0}));
}

class ComposerWindowDeliveryTest : public ComposerWindowTest {
protected:
    void SetUp() override
    {
        ComposerWindowTest::SetUp();
        auto& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setObject(PDPlist("Jane Doe <jane@example.org>"), PDDefaults::MailFrom);
        defaults.setObject(PDPlist("127.0.0.1"), PDDefaults::MailHost);
        defaults.setInteger(server.port(), PDDefaults::SMTPPort);
        FilterController::setFilterList({std::make_shared<MIME>(), std::make_shared<OutboundJanitor>()});
    }
    void TearDown() override
    {
        FilterController::resetFilterList();
        ComposerWindowTest::TearDown();
    }
    testsupport::SmtpServer server;
};

TEST_F(ComposerWindowDeliveryTest, AnAttachedFileArrivesIntact)
{
    std::string bytes;
    for (int i = 0; i < 5000; ++i)
        bytes += static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::string path = makeFile("data.bin", bytes);
    type(window->toField(), "bob@example.net");
    type(window->subjectField(), "Files");
    type(window->textView(), "Here it is: ");
    chooseFiles({QString::fromStdString(path)});
    window->attachButton()->click();
    window->textView()->setFontWeight(QFont::Bold);
    type(window->textView(), "\nbye");
    window->deliverButton()->click();
    ASSERT_TRUE(presenter->messages.empty()) << presenter->messages[0] << server.log();

    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u) << server.log();
    std::string sent = home.path() + "/sent.eml";
    testsupport::writeFile(sent, received[0].data);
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
    EXPECT_EQ(next->pos(), window->pos() + QPoint(20, 25));
}

} // namespace
