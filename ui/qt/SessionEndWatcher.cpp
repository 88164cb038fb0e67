/*
 * Watches for the end of the session and passes what it learns to guard_, which is given callbacks
 * to take or release a shutdown lock, ask the composers whether they can terminate, and quit. News
 * arrives by a one-second poll for edited composers, the login manager's PrepareForShutdown signal
 * and the session manager's commit request. The lock is a descriptor in lock_, obtained
 * asynchronously.
 */
#include "ui/qt/SessionEndWatcher.h"

#include "ui/Composer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QSessionManager>

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const Login = "org.freedesktop.login1";
const char* const LoginPath = "/org/freedesktop/login1";
const char* const LoginManager = "org.freedesktop.login1.Manager";

bool anyComposerEdited()
{
    auto open = Composer::openComposers();
    return std::any_of(open.begin(), open.end(), [](const auto& composer) { return composer->isEdited(); });
}

} // namespace

SessionEndWatcher::SessionEndWatcher(std::function<void()> quit, QObject* parent)
    : QObject(parent),
      guard_({[this] { return takeLock(); }, [this] { releaseLock(); },
              [](bool force) { return Composer::composeWindowsAllCleanAndCanTerminate(force); }, std::move(quit)})
{
    QDBusConnection::systemBus().connect(Login, LoginPath, LoginManager, "PrepareForShutdown", this,
                                         SLOT(prepareForShutdown(bool)));
    // Connected directly because the session manager must have its answer before the signal
    // returns.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, &SessionEndWatcher::commitData, Qt::DirectConnection);
    connect(&poll_, &QTimer::timeout, this, [this] { guard_.composersEdited(anyComposerEdited()); });
    poll_.start(1000);
}

SessionEndWatcher::~SessionEndWatcher()
{
    releaseLock();
}

// Asked without waiting: a blocking call would stop the windows, and the answer may come
// from this very process in a test.
bool SessionEndWatcher::takeLock()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    // After one failed request noLogin_ stops further attempts.
    if (noLogin_ || !bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(Login, LoginPath, LoginManager, "Inhibit");
    // A delay lock only postpones the shutdown for a limited time; it cannot prevent it.
    call << QStringLiteral("shutdown") << QStringLiteral("Pellwin") << QStringLiteral("Unsaved messages are saved as drafts")
         << QStringLiteral("delay");
    // Lets a late answer see whether releaseLock() came first; the descriptor is then dropped with
    // the reply.
    wanted_ = true;
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        if (reply.isError()) {
            noLogin_ = true;
            return;
        }
        // The lock lasts while a copy of the descriptor stays open; the reply's own copy
        // closes with it.
        if (wanted_ && lock_ < 0 && reply.value().isValid())
            lock_ = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0);
    });
    // True means the lock was asked for, not that it is held.
    return true;
}

void SessionEndWatcher::releaseLock()
{
    wanted_ = false;
    // A negative lock_ means no lock, so a second call does no harm.
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

void SessionEndWatcher::prepareForShutdown(bool starting)
{
    // The signal comes again with false when the shutdown is over or called off.
    if (starting)
        guard_.powerOffStarting();
}

void SessionEndWatcher::commitData(QSessionManager& manager)
{
    bool mayAsk = manager.allowsInteraction();
    if (!guard_.sessionEnding(mayAsk))
        manager.cancel();
    // Other programs wait for their turn to interact until this one gives it back.
    if (mayAsk)
        manager.release();
}
