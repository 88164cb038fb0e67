/*
 * Checks that a lock on shutdown is held just while a message has unsaved edits, and that a
 * shutdown signal saves the draft, quits and frees the lock. A private D-Bus daemon serves as the
 * system bus, and FakeLogin answers on it as the login manager over a second connection. The
 * watcher and the fake share this process, so calls, replies and signals move while
 * testsupport::spinUntil runs events. The bus lasts for the whole suite, while the connection,
 * application and settings are set up anew for each test.
 */
#include "ui/qt/SessionEndWatcher.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "qt/PrivateBus.h"
#include "qt/QtTestSupport.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"
#include "ui/Composer.h"
#include "ui/qt/ComposerWindow.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>

#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <unistd.h>

// The login manager as far as the watcher uses it: Inhibit hands out the write end of a
// pipe, so the lock is given back when every copy of it is closed.
class FakeLogin : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    ~FakeLogin() override
    {
        if (lockRead_ >= 0)
            ::close(lockRead_);
    }

    // Whether a lock was handed out and is still held by someone.
    bool lockHeld() const
    {
        // No lock has been handed out yet.
        if (lockRead_ < 0)
            return false;
        pollfd watch{lockRead_, POLLIN, 0};
        // With a zero timeout poll returns at once. Nothing is ever written to the pipe, so a
        // result of 0 means some write end is still open; once the last one closes, poll reports a
        // hang-up and returns 1.
        return ::poll(&watch, 1, 0) == 0;
    }

    // One entry for each Inhibit call, its four arguments joined by '|', so tests can count calls
    // and check fields.
    QStringList requests;

public Q_SLOTS:
    Q_SCRIPTABLE QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why,
                                                 const QString& mode)
    {
        requests << QStringList{what, who, why, mode}.join('|');
        int ends[2];
        // Close-on-exec keeps a child process from inheriting an end and holding the lock open.
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return {};
        // Just the newest lock is followed: a second call drops the read end of the first.
        if (lockRead_ >= 0)
            ::close(lockRead_);
        lockRead_ = ends[0];
        // QDBusUnixFileDescriptor duplicates the descriptor, so the original must be closed here.
        // Left open, it would make lockHeld() true for as long as the process runs.
        QDBusUnixFileDescriptor lock(ends[1]);
        ::close(ends[1]);
        return lock;
    }

private:
    int lockRead_ = -1;
};

namespace {

class SessionEndWatcherTest : public ::testing::Test {
protected:
    // The watcher's connection is the process's system bus: the suite's own, made before
    // the first use.
    static void SetUpTestSuite() { bus_ = new testsupport::PrivateBus("DBUS_SYSTEM_BUS_ADDRESS"); }
    static void TearDownTestSuite()
    {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override
    {
        testsupport::PrivateBus& bus = *bus_;
        // Without a bus the test stops here, before the fake is registered.
        ASSERT_TRUE(bus.running()) << "dbus-daemon could not start (package dbus-daemon)";
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Jane Doe <jane@example.org>"), PDDefaults::MailFrom);
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}});
        Composer::setViewFactory(&ComposerWindow::makeView);
        // A connection of its own makes the fake a separate peer on the bus, apart from the
        // process's system bus connection.
        login = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "login");
        // The object goes up before the service name is claimed, so whoever sees the name can
        // already call it. Just slots marked Q_SCRIPTABLE are exported.
        ASSERT_TRUE(login.registerObject("/org/freedesktop/login1", &fake, QDBusConnection::ExportScriptableSlots));
        ASSERT_TRUE(login.registerService("org.freedesktop.login1"));
    }
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus("login");
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        // Objects handed to deleteLater() go away when this event is delivered; it is forced here,
        // while the application and the settings still exist.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Composer::setViewFactory(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    void powerOff()
    {
        // The path, interface and name must be those of the login manager, as signal subscriptions
        // match on them. The argument true announces a coming shutdown; false would mean it is
        // over.
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                         "PrepareForShutdown");
        signal << true;
        login.send(signal);
    }

    static testsupport::PrivateBus* bus_;
    std::unique_ptr<QApplication> app_;
    testsupport::ScratchHome home;
    std::shared_ptr<testsupport::RecordingPresenter> presenter = std::make_shared<testsupport::RecordingPresenter>();
    // An unconnected placeholder, as QDBusConnection has no default constructor; SetUp replaces
    // it.
    QDBusConnection login{QString()};
    FakeLogin fake;
};

testsupport::PrivateBus* SessionEndWatcherTest::bus_ = nullptr;

TEST_F(SessionEndWatcherTest, APowerOffWithAnEditedMessageSavesItAndQuitsThenGivesTheLockBack)
{
    int quits = 0;
    SessionEndWatcher watcher([&] { ++quits; });
    auto composer = ComposerWindow::openComposer();
    // Nothing edited: no lock.
    testsupport::spinUntil([] { return false; }, 1200);
    EXPECT_TRUE(fake.requests.isEmpty());

    composer->setTo("bob@example.org");
    composer->setSubject("Unfinished");
    ASSERT_TRUE(testsupport::spinUntil([&] { return fake.lockHeld(); }, 5000));
    // Two fields were edited, yet one lock covers both.
    ASSERT_EQ(fake.requests.size(), 1);
    EXPECT_TRUE(fake.requests[0].startsWith("shutdown|Pellwin|"));
    EXPECT_TRUE(fake.requests[0].endsWith("|delay"));

    powerOff();
    ASSERT_TRUE(testsupport::spinUntil([&] { return quits == 1; }, 5000));
    // Checked without waiting again: the lock must already be free once the quit callback has been
    // seen.
    EXPECT_FALSE(fake.lockHeld());
    // The streamed part is evaluated only if the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(presenter->messages.empty()) << presenter->messages.front();
    EXPECT_TRUE(Composer::openComposers().empty());
    std::string drafts = home.path() + "/Mailboxes/Drafts.mbox/mbox";
    ASSERT_TRUE(std::filesystem::exists(drafts));
    EXPECT_NE(testsupport::readFile(drafts).find("Subject: Unfinished"), std::string::npos);
}

TEST_F(SessionEndWatcherTest, TheLockGoesWhenTheMessageIsSavedByHand)
{
    SessionEndWatcher watcher([] {});
    auto composer = ComposerWindow::openComposer();
    composer->setSubject("Draft");
    ASSERT_TRUE(testsupport::spinUntil([&] { return fake.lockHeld(); }, 5000));
    ASSERT_TRUE(composer->saveMessage());
    EXPECT_TRUE(testsupport::spinUntil([&] { return !fake.lockHeld(); }, 5000));
    // Still the one request from the edit: saving must not ask for another lock.
    EXPECT_EQ(fake.requests.size(), 1);
}

} // namespace

#include "SessionEndWatcherTest.moc"
