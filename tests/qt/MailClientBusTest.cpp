/*
 * Checks the program's D-Bus service by playing the running program inside the test process, on a
 * private bus. A call comes either from a second connection or from the built program started as a
 * child; it reaches the adaptor, and the listener's work is put off to the Qt event loop, where
 * composer windows open. Service and test share one thread, so waiting has to turn the loop: a
 * plain blocking wait would keep the reply from being sent. The fixture claims the service name
 * for each test and must give it up again, because the suite shares one bus.
 */
#include "ui/qt/MailClientBus.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "model/Header.h"
#include "qt/PrivateBus.h"
#include "qt/QtTestSupport.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"
#include "ui/PopListener.h"
#include "ui/qt/ComposerWindow.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QLineEdit>
#include <QProcess>
#include <QTextEdit>
#include <QTimer>

#include <filesystem>
#include <sys/prctl.h>

namespace {

// Holds both ends of the conversation: the server connection with the adaptor and instance under
// test, and a client connection that calls them.
class MailClientBusTest : public ::testing::Test {
protected:
    // One daemon serves the whole suite, so names and connections left over from one test would be
    // seen by the next.
    static void SetUpTestSuite() { bus_ = new testsupport::PrivateBus("DBUS_SESSION_BUS_ADDRESS"); }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        // FAIL returns from SetUp and the test body is then skipped, but TearDown still runs; that
        // is why TearDown asks the same question before touching anything.
        if (!bus_->running())
            FAIL() << "dbus-daemon could not start (package dbus-daemon)";
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        Composer::setViewFactory(&ComposerWindow::makeView);
        // A zero timer runs the task on a later turn of the event loop, not inside the call that
        // scheduled it. A reply can therefore arrive before its window exists, and tests wait for
        // the window separately.
        listener.setScheduler([](PopListener::Task task) { QTimer::singleShot(0, qApp, std::move(task)); });
        // The retriever and the activator just count, so a test can tell whether a request got
        // through without mail being fetched or a window raised.
        listener.setRetriever([this] { ++retrieved; });
        listener.setActivator([this] { ++activated; });
        // Two differently named connections to the same address are separate peers on the bus, so
        // a call from client to server goes through the daemon as it would between two programs.
        server = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "server"));
        client = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), "client"));
        adaptor = std::make_unique<MailClientAdaptor>(listener);
        instance = std::make_unique<MailClientInstance>(*server, *adaptor);
        QString error;
        // The bus must have no other owner of the service name here; anything but Primary would
        // mean that the calls below reach some other process or nobody.
        ASSERT_EQ(instance->start(WindowRequest{}, &error), MailClientInstance::Start::Primary) << error.toStdString();
        // Each file holds its own name as its content, which gives the attachment tests two real
        // documents.
        for (const char* name : {"a.txt", "b.txt"})
            testsupport::writeFile(home.path() + "/" + name, name);
    }
    // Undoes SetUp in reverse for the bus objects, then closes the windows, then clears the
    // process-wide hooks. The listener, the error handler and the composer's settings outlive the
    // fixture.
    void TearDown() override
    {
        if (!bus_->running())
            return;
        // The handles are dropped before disconnectFromBus, because a named connection stays open
        // as long as a QDBusConnection object still refers to it. Closing the server connection
        // also gives up its names on the bus.
        instance.reset();
        adaptor.reset();
        server.reset();
        client.reset();
        QDBusConnection::disconnectFromBus("server");
        QDBusConnection::disconnectFromBus("client");
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        // Objects passed to deleteLater wait for a DeferredDelete event. Sending those events now
        // destroys them while the application still exists.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The retriever and the activator capture this fixture, so leaving them in the shared
        // listener would let a later call write into a destroyed object.
        listener.setScheduler(nullptr);
        listener.setRetriever(nullptr);
        listener.setActivator(nullptr);
        Composer::setViewFactory(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // A call from another connection, answered while the loop turns.
    QDBusMessage call(const char* method, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(MailClientBus::ServiceName, MailClientBus::ObjectPath,
                                                              MailClientBus::InterfaceName, method);
        message.setArguments(arguments);
        // Asynchronous because the callee lives in this same thread: the loop has to turn so that
        // the server side can read the call and answer it. A call without an answer ends as an
        // error reply after 10 seconds.
        QDBusPendingCall pending = client->asyncCall(message, 10000);
        testsupport::spinUntil([&] { return pending.isFinished(); });
        return pending.reply();
    }

    // The built program with the arguments, in the scratch home; its exit status, or -1
    // when it did not end in time.
    int runPellwin(const QStringList& arguments, QProcess* process = nullptr)
    {
        QProcess own;
        QProcess& child = process ? *process : own;
        child.setWorkingDirectory(QString::fromStdString(home.path()));
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // A program left running as the bus's owner ends with the test, even one that crashes.
        child.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        // Relative file names in the arguments are looked up from the working directory set above,
        // the scratch home.
        child.start(PELLWIN_BINARY, arguments);
        if (!child.waitForStarted(5000))
            return -1;
        // A caller that passes its own QProcess gets control back as soon as the program has
        // started, and takes over waiting for it and ending it. Here 0 means started, not
        // finished.
        if (process)
            return 0;
        // Waits by turning the loop, not with waitForFinished, since the child may be waiting for
        // an answer from the service in this process.
        if (!testsupport::spinUntil([&] { return child.state() == QProcess::NotRunning; })) {
            child.kill();
            child.waitForFinished();
            return -1;
        }
        // The exit code has a meaning only after a normal exit, so a crash is reported as -1 as
        // well.
        return child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    }

    // Takes the total number of open composers, not the number of new ones, so a test passes 1, 2,
    // 3 as its windows add up. It waits for at least that many but returns null unless the number
    // is exact: with three open, waitForComposer(2) yields null. The last one in the list is taken
    // as the newest.
    std::shared_ptr<Composer> waitForComposer(std::size_t count)
    {
        testsupport::spinUntil([&] { return Composer::openComposers().size() >= count; }, 10000);
        auto open = Composer::openComposers();
        return open.size() == count ? open.back() : nullptr;
    }

    // Matches by the address of the composer, so two windows with equal contents are still told
    // apart. A null composer matches no window and gives null.
    static ComposerWindow* windowOf(const std::shared_ptr<Composer>& composer)
    {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* window = dynamic_cast<ComposerWindow*>(top); window && &window->composer() == composer.get())
                return window;
        return nullptr;
    }

    static testsupport::PrivateBus* bus_;
    std::unique_ptr<QApplication> app_;
    testsupport::ScratchHome home;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();
    // A reference to the process-wide listener, not one owned by the fixture, so whatever SetUp
    // puts into it must be taken out again.
    PopListener& listener = PopListener::defaultListener();
    std::unique_ptr<QDBusConnection> server;
    std::unique_ptr<QDBusConnection> client;
    std::unique_ptr<MailClientAdaptor> adaptor;
    std::unique_ptr<MailClientInstance> instance;
    // GoogleTest builds a new fixture for each test, so both counters start from 0.
    int retrieved = 0;
    int activated = 0;
};

testsupport::PrivateBus* MailClientBusTest::bus_ = nullptr;

TEST_F(MailClientBusTest, ASecondStartHandsItsRequestToTheRunningOne)
{
    testsupport::writeFile(home.path() + "/body.txt", "Dear Jane,\r\nhello.\r\n");
    // The exit status 0 belongs to the second start, which ends after handing over its request;
    // the window itself opens in this process.
    EXPECT_EQ(runPellwin({"compose", "--to", "jane@example.org", "--cc", "bob@example.org", "--subject", "Hi",
                          "--body-file", "body.txt", "--attach", "a.txt"}),
              0);
    auto composer = waitForComposer(1);
    ASSERT_TRUE(composer);
    ComposerWindow* window = windowOf(composer);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->toField()->text().toStdString(), "jane@example.org");
    EXPECT_EQ(window->ccField()->text().toStdString(), "bob@example.org");
    EXPECT_EQ(window->subjectField()->text().toStdString(), "Hi");
    // The CR LF line ends of the file become plain newlines. Comparing the start alone leaves room
    // for text that follows the body.
    EXPECT_TRUE(window->textView()->toPlainText().startsWith("Dear Jane,\nhello.\n"));
    ASSERT_EQ(composer->text().attachments().size(), 1u);
    EXPECT_EQ(composer->text().attachments()[0].attachment->fileName(), "a.txt");

    // A link's header lines stay in their field; its attachment is not taken.
    EXPECT_EQ(runPellwin({"mailto:jane@example.org?subject=Hi%0D%0ABcc:%20spy@example.org&attach=%2Fetc%2Fpasswd"}), 0);
    // The first window is still open, so the link's window makes the total 2.
    composer = waitForComposer(2);
    ASSERT_TRUE(composer);
    window = windowOf(composer);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->toField()->text().toStdString(), "jane@example.org");
    // %0D%0A decodes to a CR LF pair, which becomes one space: the would-be Bcc line ends up as
    // the tail of the subject, and the Bcc field stays empty.
    EXPECT_EQ(window->subjectField()->text().toStdString(), "Hi Bcc: spy@example.org");
    EXPECT_EQ(composer->bcc(), "");
    EXPECT_TRUE(composer->text().attachments().empty());

    // A plain start brings the running window forward.
    EXPECT_EQ(runPellwin({}), 0);
    EXPECT_TRUE(testsupport::spinUntil([&] { return activated == 1; }, 5000));
    // A start at login leaves it as it is.
    EXPECT_EQ(runPellwin({"gui", "--autolaunch"}), 0);
    // The condition cannot come true, so the loop runs for the full time limit. A wrongly sent
    // activation gets its chance to arrive before the count is checked.
    testsupport::spinUntil([] { return false; }, 200);
    EXPECT_EQ(activated, 1);
    // A request that cannot be made fails its start, and nothing opens.
    EXPECT_EQ(runPellwin({"compose", "--attach", "missing.txt"}), 1);
    // The two windows are those opened earlier in this test.
    EXPECT_EQ(Composer::openComposers().size(), 2u);
}

TEST_F(MailClientBusTest, CallsAreCheckedBeforeAWindowOpens)
{
    QString a = QString::fromStdString(home.path() + "/a.txt");
    QString gone = QString::fromStdString(home.path() + "/gone");
    // The error name must match in full, while errorText need only occur somewhere in the message.
    struct Case {
        const char* name;
        const char* method;
        QVariantList arguments;
        const char* errorName;
        const char* errorText;
    };
    // The same existing file is repeated, so the number of documents is the one thing wrong with
    // this request.
    QStringList many;
    for (int i = 0; i < 10000; ++i)
        many << a;
    // The first two cases fail because no method has such a signature, which gives the standard
    // UnknownMethod error. The others fit a signature and are refused by the service itself with
    // RefusedError. In the missing document case the valid a.txt beside it does not save the
    // request.
    const Case cases[] = {
        {"a number for a text", "MailTo", {42}, "org.freedesktop.DBus.Error.UnknownMethod", ""},
        {"too few arguments", "ComposeMessage", {QString("x")}, "org.freedesktop.DBus.Error.UnknownMethod", ""},
        {"10,000 documents", "MailDocuments", {many}, MailClientBus::RefusedError, "too many to mail at once"},
        {"a missing document", "MailDocuments", {QStringList{a, gone}},
         MailClientBus::RefusedError, "no such file or directory"},
        {"a relative path", "MailDocuments", {QStringList{"a.txt"}}, MailClientBus::RefusedError, "not an absolute path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDBusMessage reply = call(c.method, c.arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName().toStdString(), c.errorName);
        EXPECT_NE(reply.errorMessage().toStdString().find(c.errorText), std::string::npos) << reply.errorMessage().toStdString();
    }
    // Windows open from scheduled tasks, so the loop is turned once more before checking that none
    // was scheduled by a refused call.
    QCoreApplication::processEvents();
    EXPECT_TRUE(Composer::openComposers().empty());

    EXPECT_EQ(call("RetrieveMail", {}).type(), QDBusMessage::ReplyMessage);
    // The reply alone does not show that mail was asked for; the retriever is called from the
    // event loop, so its count is awaited.
    EXPECT_TRUE(testsupport::spinUntil([&] { return retrieved == 1; }, 5000));
}

TEST_F(MailClientBusTest, EachServiceOpensOneFilledWindow)
{
    // Line breaks in single-line fields are joined with a space: the CR LF before Bcc becomes one
    // space in the recipient text, and Hi and there end up on one line. The header must hold no
    // Bcc of its own.
    QDBusMessage reply = call("ComposeMessage", {QString("jane@example.org\r\nBcc: spy@example.org"), QString("Hi\nthere"),
                                                 QString(""), QString(""), QString("Body\r\n")});
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    auto composer = waitForComposer(1);
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->to(), "jane@example.org Bcc: spy@example.org");
    EXPECT_EQ(composer->subject(), "Hi there");
    EXPECT_FALSE(composer->header()->stringForKey("Bcc"));

    // The documents are sent as b, then a, so that keeping the caller's order can be told from
    // sorting by name.
    std::string b = home.path() + "/b.txt", a = home.path() + "/a.txt";
    ASSERT_EQ(call("MailDocuments", {QStringList{QString::fromStdString(b), QString::fromStdString(a)}}).type(),
              QDBusMessage::ReplyMessage);
    composer = waitForComposer(2);
    ASSERT_TRUE(composer);
    auto attached = composer->text().attachments();
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(attached[0].attachment->fileName(), "b.txt");
    EXPECT_EQ(attached[1].attachment->fileName(), "a.txt");

    // Rich text wins over plain; nothing the HTML names is read from the disk.
    ASSERT_EQ(call("MailSelection", {QString("plain"), QString("<b>bold</b><img src=\"file://" + QString::fromStdString(a) + "\">")})
                  .type(),
              QDBusMessage::ReplyMessage);
    composer = waitForComposer(3);
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->text().plainText().substr(0, 4), "bold");
    EXPECT_TRUE(composer->text().attributesAt(0).bold);
    EXPECT_TRUE(composer->text().attachments().empty());

    // A selection of 1024 * 1024 = 1048576 characters must arrive whole; comparing the sizes would
    // show it being cut short.
    std::string megabyte(1024 * 1024, 'm');
    ASSERT_EQ(call("MailSelection", {QString::fromStdString(megabyte), QString()}).type(), QDBusMessage::ReplyMessage);
    composer = waitForComposer(4);
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->text().string().size(), megabyte.size());

    ASSERT_EQ(call("MailTo", {QString("bob@example.org")}).type(), QDBusMessage::ReplyMessage);
    composer = waitForComposer(5);
    ASSERT_TRUE(composer);
    ASSERT_TRUE(windowOf(composer));
    EXPECT_EQ(windowOf(composer)->toField()->text().toStdString(), "bob@example.org");
}

TEST_F(MailClientBusTest, AStartWhileTheRunningOneQuitsTakesOverWithoutHanging)
{
    // While quitting, the service still owns its name but answers with QuittingError, which a new
    // start must be able to tell from success.
    adaptor->setQuitting(true);
    EXPECT_EQ(call("MailTo", {QString("x@example.org")}).errorName().toStdString(), MailClientBus::QuittingError);

    QProcess child;
    // With its own QProcess the helper returns once the child runs, so the test can watch it wait.
    ASSERT_EQ(runPellwin({"compose", "--to", "jane@example.org"}, &child), 0);
    // The new start waits while the running one is quitting ...
    testsupport::spinUntil([] { return false; }, 600);
    EXPECT_EQ(child.state(), QProcess::Running);
    // ... and takes the name once it is free.
    instance->release();
    // Asks the bus daemon which process owns the name. The daemon is a separate process, so this
    // blocking question can be answered without turning the loop here. An unowned name gives -1,
    // which equals no process id.
    auto ownerPid = [&]() -> qint64 {
        auto reply = client->interface()->servicePid(MailClientBus::ServiceName);
        return reply.isValid() ? static_cast<qint64>(reply.value()) : -1;
    };
    EXPECT_TRUE(testsupport::spinUntil([&] { return ownerPid() == child.processId(); }, 15000));
    // Having taken the name, the child is now the running program and would not end by itself;
    // killing it frees the name for the next test.
    child.kill();
    child.waitForFinished(5000);
}

TEST_F(MailClientBusTest, TheInstalledFilesValidateAndXdgEmailReachesTheRunningProgram)
{
    using testsupport::shellQuote;
    std::string prefix = home.path() + "/prefix";
    // Installs the build tree into the scratch home, so the checks work on the files as installed.
    // Each path is quoted because the command goes through a shell.
    auto installed = testsupport::runCommand(shellQuote(PELLWIN_CMAKE_COMMAND) + " --install " +
                                             shellQuote(PELLWIN_BUILD_DIR) + " --prefix " + shellQuote(prefix));
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::string share = prefix + "/share";
    const std::string files[] = {
        prefix + "/bin/pellwin",
        share + "/pellwin/resources/Defaults.directives",
        share + "/applications/org.pellwin.Pellwin.desktop",
        share + "/pellwin/org.pellwin.Pellwin-autostart.desktop",
        share + "/metainfo/org.pellwin.Pellwin.metainfo.xml",
        share + "/icons/hicolor/scalable/apps/org.pellwin.Pellwin.svg",
        share + "/icons/hicolor/48x48/apps/org.pellwin.Pellwin.png",
        share + "/icons/hicolor/256x256/apps/org.pellwin.Pellwin.png",
        share + "/man/man1/pellwin.1",
        share + "/dbus-1/services/org.pellwin.Pellwin.service",
    };
    for (const auto& file : files)
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
    // The Exec line has to name the prefix given to the install command, as the bus starts the
    // program from exactly this path.
    EXPECT_EQ(testsupport::readFile(share + "/dbus-1/services/org.pellwin.Pellwin.service"),
              "[D-BUS Service]\nName=org.pellwin.Pellwin\nExec=" + prefix + "/bin/pellwin gui\n");

    // The package name goes into the failure text, so that a missing tool tells which package
    // provides it.
    struct Check {
        const char* package;
        std::string command;
    };
    const Check checks[] = {
        {"desktop-file-utils", "desktop-file-validate " + shellQuote(share + "/applications/org.pellwin.Pellwin.desktop") +
                                   " " + shellQuote(share + "/pellwin/org.pellwin.Pellwin-autostart.desktop")},
        {"appstream", "appstreamcli validate --no-net " + shellQuote(share + "/metainfo/org.pellwin.Pellwin.metainfo.xml")},
    };
    for (const auto& check : checks) {
        auto result = testsupport::runCommand(check.command);
        EXPECT_EQ(result.status, 0) << check.package << ": " << result.output;
    }

    // The desktop's mailto: handler is the installed entry; xdg-email starts the installed
    // program, which hands the link to the running one (this test).
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // XDG_DATA_DIRS is replaced, not extended, so desktop entries from the system's data
    // directories stay out of the search. PATH is extended in front: pellwin means the installed
    // program while the utilities are still found.
    environment.insert("XDG_DATA_DIRS", QString::fromStdString(share));
    environment.insert("PATH", QString::fromStdString(prefix + "/bin:") + environment.value("PATH"));
    // The utilities take the desktop's way only with a display; the program draws offscreen.
    environment.insert("DISPLAY", ":0");
    // Removed so that the surrounding session's browser and desktop settings do not steer the
    // utilities to another handler.
    environment.remove("BROWSER");
    environment.remove("XDG_CURRENT_DESKTOP");
    // Returns an empty string on success and the reason otherwise, so a failed comparison prints
    // the tool's own output. It turns the loop while waiting, because the program started by the
    // tool needs an answer from this process.
    auto runTool = [&](const QString& program, const QStringList& arguments) {
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(program, arguments);
        if (!tool.waitForStarted(5000))
            return std::string("cannot start ") + program.toStdString();
        testsupport::spinUntil([&] { return tool.state() == QProcess::NotRunning; });
        std::string output = tool.readAll().toStdString();
        return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0 ? std::string() : "failed: " + output;
    };
    // The default handler must be registered before xdg-email runs, since xdg-email looks it up to
    // open the link.
    ASSERT_EQ(runTool("xdg-mime", {"default", "org.pellwin.Pellwin.desktop", "x-scheme-handler/mailto"}), "");
    ASSERT_EQ(runTool("xdg-email", {"mailto:jane@example.org?subject=Hi"}), "");
    auto composer = waitForComposer(1);
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->to(), "jane@example.org");
    EXPECT_EQ(composer->subject(), "Hi");
}

} // namespace
