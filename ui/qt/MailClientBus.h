// PopListener on the D-Bus session bus: the object "/MailClientInterface" with the
// interface "org.pellwin.MailClientInterface" under the name "org.pellwin.Pellwin", and the
// single-instance start that goes with it. The owner of the name is the one running
// Pellwin of the user; a later start hands its request to it and ends.
#pragma once

#include "app/ComposeRequest.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QStringList>

class PopListener;

namespace MailClientBus {

inline constexpr const char* ServiceName = "org.pellwin.Pellwin";
inline constexpr const char* ObjectPath = "/MailClientInterface";
inline constexpr const char* InterfaceName = "org.pellwin.MailClientInterface";
// The error a request gets when it is refused, and while the program is quitting.
inline constexpr const char* RefusedError = "org.pellwin.Pellwin.Error.Refused";
inline constexpr const char* QuittingError = "org.pellwin.Pellwin.Error.Quitting";

} // namespace MailClientBus

// The bus methods; each forwards to the listener and answers its refusal as an error.
class MailClientAdaptor : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.pellwin.MailClientInterface")
public:
    explicit MailClientAdaptor(PopListener& listener, QObject* parent = nullptr);

    // Once the program is quitting every call is answered with QuittingError, so that a
    // new start waits for the name instead of handing its request to a program that ends.
    void setQuitting(bool quitting) { quitting_ = quitting; }

public Q_SLOTS:
    Q_SCRIPTABLE void ComposeMessage(const QString& to, const QString& subject, const QString& cc, const QString& bcc,
                                     const QString& body);
    Q_SCRIPTABLE void ComposeMessageWithAttachments(const QString& to, const QString& subject, const QString& cc,
                                                    const QString& bcc, const QString& body, const QStringList& files);
    Q_SCRIPTABLE void MailDocuments(const QStringList& paths);
    // html may be empty; when given it is the selection's rich form.
    Q_SCRIPTABLE void MailSelection(const QString& plain, const QString& html);
    Q_SCRIPTABLE void MailTo(const QString& address);
    Q_SCRIPTABLE void RetrieveMail();
    Q_SCRIPTABLE void Activate();

private:
    // True, with the error sent, once the program is quitting.
    bool refusedWhileQuitting();
    // The listener's refusal, when there is one, as the call's error.
    void answer(const std::string& refusal);

    PopListener& listener_;
    bool quitting_ = false;
};

// The name on the bus, for the life of the program.
class MailClientInstance {
public:
    enum class Start {
        // This program holds the name (or there is no bus) and serves the request itself.
        Primary,
        // The running program took the request.
        HandedOff,
        // The running program refused it, or could not be reached in time.
        Failed,
    };

    MailClientInstance(QDBusConnection connection, MailClientAdaptor& adaptor);
    ~MailClientInstance();

    // Takes the name, or hands the request to its owner. An owner that is quitting, or goes
    // away meanwhile, is waited for until the name is free, at most timeoutMs in all.
    Start start(const WindowRequest& request, QString* error, int timeoutMs = 20000);
    // Gives the name up and refuses further calls (the program is quitting).
    void release();
    bool holdsName() const { return holdsName_; }

    // One request to the owner of the name; the bus error name and text on failure.
    static bool handOff(QDBusConnection connection, const WindowRequest& request, QString* errorName,
                        QString* errorText, int timeoutMs);

private:
    QDBusConnection connection_;
    MailClientAdaptor& adaptor_;
    bool registered_ = false;
    bool holdsName_ = false;
};
