#include "ui/qt/SessionEndWatcher.h"

#include "ui/Composer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QGuiApplication>
#include <QSessionManager>

#include <algorithm>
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
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, &SessionEndWatcher::commitData, Qt::DirectConnection);
    connect(&poll_, &QTimer::timeout, this, [this] { guard_.composersEdited(anyComposerEdited()); });
    poll_.start(1000);
}

SessionEndWatcher::~SessionEndWatcher()
{
    releaseLock();
}

bool SessionEndWatcher::takeLock()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(Login, LoginPath, LoginManager, "Inhibit");
    call << QStringLiteral("shutdown") << QStringLiteral("Pellwin") << QStringLiteral("Unsaved messages are saved as drafts")
         << QStringLiteral("delay");
    QDBusMessage reply = bus.call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    auto descriptor = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().first());
    if (!descriptor.isValid())
        return false;
    // The lock lasts as long as a copy of the descriptor stays open.
    lock_ = ::dup(descriptor.fileDescriptor());
    return lock_ >= 0;
}

void SessionEndWatcher::releaseLock()
{
    if (lock_ >= 0) {
        ::close(lock_);
        lock_ = -1;
    }
}

void SessionEndWatcher::prepareForShutdown(bool starting)
{
    if (starting)
        guard_.powerOffStarting();
}

void SessionEndWatcher::commitData(QSessionManager& manager)
{
    bool mayAsk = manager.allowsInteraction();
    if (!guard_.sessionEnding(mayAsk))
        manager.cancel();
    if (mayAsk)
        manager.release();
}
