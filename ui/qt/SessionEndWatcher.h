// The session-end guard on this desktop: the login manager's delay lock on power-off
// (org.freedesktop.login1 on the system bus) and its PrepareForShutdown signal, and Qt's
// session-end request where there is no login manager. The compose windows' edited marks
// are looked at once a second.
#pragma once

#include "ui/DesktopSession.h"

#include <QObject>
#include <QTimer>

#include <functional>

class QSessionManager;

class SessionEndWatcher : public QObject {
    Q_OBJECT
public:
    // quit ends the program once the quit check has passed.
    explicit SessionEndWatcher(std::function<void()> quit, QObject* parent = nullptr);
    ~SessionEndWatcher() override;

    DesktopSession::SessionEndGuard& guard() { return guard_; }

private Q_SLOTS:
    void prepareForShutdown(bool starting);

private:
    bool takeLock();
    void releaseLock();
    void commitData(QSessionManager& manager);

    DesktopSession::SessionEndGuard guard_;
    QTimer poll_;
    int lock_ = -1;
    // A lock is asked for and not given back; false once the login manager did not answer.
    bool wanted_ = false;
    bool noLogin_ = false;
};
