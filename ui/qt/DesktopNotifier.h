// Tells the desktop of new mail: one notice a fetch cycle ("PDMailFetched"), through the
// Notify method of org.freedesktop.Notifications on the session bus. Nothing is sent when
// notices are turned off (NewMailNotifications), when there is no bus, or when no
// notification server runs or can be started on it.
#pragma once

#include "foundation/PDNotification.h"
#include "ui/NewMailNotice.h"

#include <QDBusConnection>
#include <QObject>

class PDDefaultsHandler;

class DesktopNotifier : public QObject {
public:
    explicit DesktopNotifier(const QDBusConnection& connection = QDBusConnection::sessionBus(),
                             PDDefaultsHandler* handler = nullptr, QObject* parent = nullptr);
    ~DesktopNotifier() override;

    // Whether a notification server is there to take a notice.
    bool serverAvailable() const;
    // Sends the notice; false when nothing was sent.
    bool send(const NewMailNotice& notice);

private:
    void mailFetched(const PDNotification& notification);

    QDBusConnection connection_;
    PDDefaultsHandler* handler_;
    PDObserverToken observer_;
};
