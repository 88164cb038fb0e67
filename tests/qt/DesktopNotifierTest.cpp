// Notices of new mail on a private session bus of the test's own, with a stand-in
// notification server that records the calls it gets.
#include "ui/qt/DesktopNotifier.h"

#include "app/MailFetcher.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "qt/QtTestSupport.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>

// Runs the notifier against a real dbus-daemon, so each notice travels as a D-Bus message from the
// client connection through the daemon to the fake server, which records it. The fixture starts
// the daemon, then opens both connections to it under different names. A test chooses whether the
// notification service exists by calling startServer, and then either posts a fetch notification
// or calls send directly. Messages to the fake arrive through the Qt event loop, so tests must
// spin before they look at the recorded calls.
extern char** environ;

namespace {

// A dbus-daemon of the test's own, ended by its PID.
class PrivateBus {
public:
    explicit PrivateBus(const std::string& dir)
    {
        const std::string config = dir + "/bus.conf";
        const std::string output = dir + "/bus.address";
        // The policy lets any client own any name and send to any destination, which the fake
        // server needs to claim its service name and the notifier needs to call it. With tmpdir
        // the daemon picks the socket name itself, so the address must be read back from its
        // output.
        testsupport::writeFile(config, "<busconfig><type>session</type><listen>unix:tmpdir=" + dir +
                                           "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                           "<allow own=\"*\"/></policy></busconfig>\n");
        // With --nofork the daemon stays the direct child, so pid_ is the process that the
        // destructor signals and waits for.
        std::vector<std::string> args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"};
        // These pointers refer to the strings in args, so args must stay unchanged until the
        // spawn; the list must end in a null pointer.
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Descriptor 1 is the one named by --print-address=1, so the address lands in this file.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (dir + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
            throw std::runtime_error("cannot start dbus-daemon");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limit) {
            std::ifstream in(output);
            // good() is false when getline stopped at the end of the file instead of at a newline,
            // so a half-written address is not accepted and the loop tries again.
            if (std::getline(in, address_) && !address_.empty() && in.good())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("dbus-daemon gave no address");
    }
    ~PrivateBus()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    QString address() const { return QString::fromStdString(address_); }

private:
    pid_t pid_ = -1;
    std::string address_;
};

class FakeNotificationServer : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.member() == "Notify")
            calls.push_back(message.arguments());
        // Every call gets the unsigned id 7 as its reply, though only Notify is recorded.
        connection.send(message.createReply(QVariant::fromValue(7u)));
        return true;
    }
    std::vector<QList<QVariant>> calls;
};

// Keeps handling events for at least the given time; a single processEvents would return before a
// message still on its way had arrived.
void spin(int milliseconds)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < limit) {
        QApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class DesktopNotifierTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_ = testsupport::ensureApplication();
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        bus.emplace(home.path());
        server = QDBusConnection::connectToBus(bus->address(), "pellwin-test-notification-server");
        client = QDBusConnection::connectToBus(bus->address(), "pellwin-test-notifier");
        ASSERT_TRUE(server.isConnected());
        ASSERT_TRUE(client.isConnected());
    }
    // Members are destroyed in reverse order after this, so the connection objects go before the
    // daemon is stopped, and the daemon before the directory that holds its socket.
    void TearDown() override
    {
        QDBusConnection::disconnectFromBus("pellwin-test-notification-server");
        QDBusConnection::disconnectFromBus("pellwin-test-notifier");
        PDUserDefaults::resetStandardUserDefaults();
    }
    void startServer()
    {
        // The object is registered before the name is claimed, so a caller that finds the service
        // also finds the object.
        ASSERT_TRUE(server.registerVirtualObject("/org/freedesktop/Notifications", &fake));
        ASSERT_TRUE(server.registerService("org.freedesktop.Notifications"));
    }
    static void fetched(unsigned count, std::vector<std::string> senders)
    {
        PDNotificationCenter::defaultCenter().postNotificationName(
            PDMailFetched, nullptr, {{PDMessageCount, count}, {PDMessageSenders, std::move(senders)}});
    }
    // The count is the total since the test began, not the number of new calls. It allows 1000
    // rounds of at least 10 ms, about ten seconds, and returns early once enough calls are in;
    // extra calls also pass.
    bool waitForCalls(size_t count)
    {
        for (int i = 0; i < 1000 && fake.calls.size() < count; ++i)
            spin(10);
        return fake.calls.size() >= count;
    }

    std::unique_ptr<QApplication> app_;
    testsupport::ScratchHome home;
    std::optional<PrivateBus> bus;
    // Placeholders until SetUp assigns the real connections, as QDBusConnection has no default
    // constructor.
    QDBusConnection server{QString()};
    QDBusConnection client{QString()};
    FakeNotificationServer fake;
    PDDefaultsHandler handler;
};

TEST_F(DesktopNotifierTest, OneNoticeACycleWithTheCountAndTheSenders)
{
    startServer();
    DesktopNotifier notifier(client, &handler);
    fetched(3, {"=?utf-8?q?Zo=C3=AB?= <zoe@example.org>", "Bob <bob@example.net>"});
    ASSERT_TRUE(waitForCalls(1));
    // This reference is good only until the next recorded call, which may reallocate the vector;
    // the second half therefore indexes fake.calls afresh.
    const auto& args = fake.calls.front();
    ASSERT_EQ(args.size(), 8);
    EXPECT_EQ(args[0].toString(), "Pellwin");
    EXPECT_EQ(args[1].toUInt(), 0u);
    EXPECT_EQ(args[3].toString(), "3 new messages");
    // Three messages with two senders listed leave 3 - 2 = 1 for "and 1 more". The encoded name is
    // decoded and the addresses are dropped.
    EXPECT_EQ(args[4].toString(), QString::fromUtf8("From Zoë, Bob and 1 more"));
    EXPECT_EQ(args[7].toInt(), -1);

    fetched(1, {"Bob <bob@example.net>"});
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(fake.calls[1][3].toString(), "1 new message");
}

TEST_F(DesktopNotifierTest, NothingIsSentWhenTurnedOffOrNothingCame)
{
    // With the server running, silence can't be put down to a missing service.
    startServer();
    DesktopNotifier notifier(client, &handler);
    handler.setDefaultBOOL("NewMailNotifications", false);
    fetched(2, {"Bob <bob@example.net>"});
    // Turned on again so that the zero count alone must hold back the second notice.
    handler.setDefaultBOOL("NewMailNotifications", true);
    fetched(0, {});
    // Absence can't be waited for, so a wrongly sent notice gets 300 ms to arrive.
    spin(300);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(DesktopNotifierTest, NothingIsSentWithoutAServerOrABus)
{
    // The bus is up, but startServer was not called, so nobody owns the notification service name.
    DesktopNotifier withoutServer(client, &handler);
    EXPECT_FALSE(withoutServer.serverAvailable());
    EXPECT_FALSE(withoutServer.send({"1 new message", ""}));

    // No socket exists at this path, so the notifier is given a connection that never opened,
    // which is a different case from a bus without the service.
    QDBusConnection nowhere = QDBusConnection::connectToBus(
        QString::fromStdString("unix:path=" + home.path() + "/no-bus"), "pellwin-test-nowhere");
    DesktopNotifier withoutBus(nowhere, &handler);
    EXPECT_FALSE(withoutBus.send({"1 new message", ""}));
    QDBusConnection::disconnectFromBus("pellwin-test-nowhere");
}

} // namespace
