/*
 * Turns mail-fetched notifications into desktop notices. The constructor registers an observer
 * whose callback reads the preference, unpacks the count and senders, and lets NewMailNotice
 * decide whether there is anything to show. A resulting notice goes to send(), which asks the bus
 * for a server first and then queues one Notify call without waiting for the answer.
 */
#include "ui/qt/DesktopNotifier.h"

#include "app/MailFetcher.h"
#include "foundation/PDDefaultsHandler.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";

} // namespace

// A null handler selects the main defaults handler. The pointer is not owned, so the handler must
// outlive this object.
DesktopNotifier::DesktopNotifier(const QDBusConnection& connection, PDDefaultsHandler* handler, QObject* parent)
    : QObject(parent), connection_(connection), handler_(handler ? handler : &PDDefaultsHandler::mainHandler())
{
    observer_ = PDNotificationCenter::defaultCenter().addObserver(
        PDMailFetched, nullptr, [this](const PDNotification& notification) { mailFetched(notification); });
}

DesktopNotifier::~DesktopNotifier() = default;

bool DesktopNotifier::serverAvailable() const
{
    if (!connection_.isConnected() || !connection_.interface())
        return false;
    if (connection_.interface()->isServiceRegistered(kService).value())
        return true;
    // A server the bus starts on the first call.
    QDBusReply<QStringList> activatable =
        connection_.interface()->call(QStringLiteral("ListActivatableNames"));
    return activatable.isValid() && activatable.value().contains(kService);
}

bool DesktopNotifier::send(const NewMailNotice& notice)
{
    if (!serverAvailable())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    // Notify expects these D-Bus types in this order: the unsigned 0 asks for a new notice rather
    // than replacing an old one, the empty list offers no actions, and -1 leaves the display time
    // to the server.
    call << QStringLiteral("Pellwin") << 0u << QStringLiteral("mail-unread")
         << QString::fromStdString(notice.summary) << QString::fromStdString(notice.body) << QStringList() << hints
         << -1;
    // The answer (the notice's id) is not needed; the call must not hold up the window.
    return connection_.send(call);
}

void DesktopNotifier::mailFetched(const PDNotification& notification)
{
    if (!NewMailNotice::enabled(*handler_))
        return;
    const auto& info = notification.userInfo();
    unsigned count = 0;
    std::vector<std::string> senders;
    // The pointer form of any_cast gives null for another type, so a count stored as int 3 instead
    // of unsigned would leave count at 0.
    if (auto it = info.find(PDMessageCount); it != info.end())
        if (auto value = std::any_cast<unsigned>(&it->second))
            count = *value;
    if (auto it = info.find(PDMessageSenders); it != info.end())
        if (auto value = std::any_cast<std::vector<std::string>>(&it->second))
            senders = *value;
    if (auto notice = NewMailNotice::make(count, senders))
        send(*notice);
}
