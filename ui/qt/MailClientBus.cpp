#include "ui/qt/MailClientBus.h"

#include "foundation/ErrorHandler.h"
#include "ui/PopListener.h"
#include "ui/qt/RichTextDocument.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QThread>
#include <QUrl>

namespace {

std::string text(const QString& value)
{
    return value.toStdString();
}

std::vector<std::string> texts(const QStringList& values)
{
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(values.size()));
    for (const auto& value : values)
        out.push_back(value.toStdString());
    return out;
}

QStringList strings(const std::vector<std::string>& values)
{
    QStringList out;
    for (const auto& value : values)
        out << QString::fromStdString(value);
    return out;
}

// A selection's HTML read without loading anything it names: an image or style sheet
// given by path or URL is left out rather than read from the user's disk or the network.
class SealedDocument : public QTextDocument {
protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

} // namespace

MailClientAdaptor::MailClientAdaptor(PopListener& listener, QObject* parent) : QObject(parent), listener_(listener) {}

bool MailClientAdaptor::refusedWhileQuitting()
{
    if (quitting_)
        sendErrorReply(MailClientBus::QuittingError, QStringLiteral("Pellwin is quitting"));
    return quitting_;
}

void MailClientAdaptor::answer(const std::string& refusal)
{
    if (!refusal.empty())
        sendErrorReply(MailClientBus::RefusedError, QString::fromStdString(refusal));
}

void MailClientAdaptor::ComposeMessage(const QString& to, const QString& subject, const QString& cc,
                                       const QString& bcc, const QString& body)
{
    ComposeMessageWithAttachments(to, subject, cc, bcc, body, {});
}

void MailClientAdaptor::ComposeMessageWithAttachments(const QString& to, const QString& subject, const QString& cc,
                                                      const QString& bcc, const QString& body,
                                                      const QStringList& files)
{
    if (!refusedWhileQuitting())
        answer(listener_.composeMessage(ComposeRequest{text(to), text(cc), text(bcc), text(subject), text(body), texts(files)}));
}

void MailClientAdaptor::MailDocuments(const QStringList& paths)
{
    if (!refusedWhileQuitting())
        answer(listener_.mailDocuments(texts(paths)));
}

void MailClientAdaptor::MailSelection(const QString& plain, const QString& html)
{
    if (refusedWhileQuitting())
        return;
    std::optional<PDRichText> rich;
    if (!html.isEmpty()) {
        if (static_cast<std::size_t>(html.size()) > PopListener::MaximumTextBytes) {
            answer("the selection is too large");
            return;
        }
        SealedDocument document;
        document.setHtml(html);
        rich = RichTextDocument::richText(document);
    }
    answer(listener_.mailSelection(text(plain), rich));
}

void MailClientAdaptor::MailTo(const QString& address)
{
    if (!refusedWhileQuitting())
        answer(listener_.mailTo(text(address)));
}

void MailClientAdaptor::RetrieveMail()
{
    if (!refusedWhileQuitting())
        answer(listener_.retrieveMail());
}

void MailClientAdaptor::Activate()
{
    if (!refusedWhileQuitting())
        answer(listener_.activate());
}

MailClientInstance::MailClientInstance(QDBusConnection connection, MailClientAdaptor& adaptor)
    : connection_(std::move(connection)), adaptor_(adaptor)
{
}

MailClientInstance::~MailClientInstance()
{
    release();
}

bool MailClientInstance::handOff(QDBusConnection connection, const WindowRequest& request, QString* errorName,
                                 QString* errorText, int timeoutMs)
{
    QDBusMessage call;
    auto method = [&](const char* name) {
        return QDBusMessage::createMethodCall(MailClientBus::ServiceName, MailClientBus::ObjectPath,
                                              MailClientBus::InterfaceName, name);
    };
    if (request.kind == WindowRequest::Kind::Show) {
        // A login that finds Pellwin running leaves its windows as they are.
        if (request.autolaunched)
            return true;
        call = method("Activate");
    } else {
        const ComposeRequest& c = request.compose;
        call = method("ComposeMessageWithAttachments");
        call << QString::fromStdString(c.to) << QString::fromStdString(c.subject) << QString::fromStdString(c.cc)
             << QString::fromStdString(c.bcc) << QString::fromStdString(c.body) << strings(c.attachments);
    }
    QDBusMessage reply = connection.call(call, QDBus::Block, timeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return true;
    *errorName = reply.errorName();
    *errorText = reply.errorMessage();
    return false;
}

MailClientInstance::Start MailClientInstance::start(const WindowRequest& request, QString* error, int timeoutMs)
{
    if (!connection_.isConnected()) {
        ErrorHandler::mainHandler().logWarning(
            "No session bus: other programs cannot reach Pellwin, and a second start runs a second copy");
        return Start::Primary;
    }
    if (!registered_)
        registered_ = connection_.registerObject(MailClientBus::ObjectPath, &adaptor_,
                                                 QDBusConnection::ExportScriptableSlots);
    QDeadlineTimer deadline(timeoutMs);
    while (true) {
        QDBusReply<QDBusConnectionInterface::RegisterServiceReply> claimed = connection_.interface()->registerService(
            MailClientBus::ServiceName, QDBusConnectionInterface::DontQueueService,
            QDBusConnectionInterface::DontAllowReplacement);
        if (!claimed.isValid()) {
            *error = QStringLiteral("cannot take the name %1 on the session bus: %2")
                         .arg(MailClientBus::ServiceName, claimed.error().message());
            return Start::Failed;
        }
        if (claimed.value() == QDBusConnectionInterface::ServiceRegistered) {
            holdsName_ = true;
            return Start::Primary;
        }
        QString name;
        QString text;
        int left = static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1));
        if (handOff(connection_, request, &name, &text, left))
            return Start::HandedOff;
        // Only an owner that is quitting or gone is waited for: one that is merely slow may
        // still serve the request, and asking again would open a second window.
        bool ownerGone = name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
                         name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
                         (name == QLatin1String("org.freedesktop.DBus.Error.NoReply") &&
                          !connection_.interface()->isServiceRegistered(MailClientBus::ServiceName).value());
        if (name != MailClientBus::QuittingError && !ownerGone) {
            *error = QStringLiteral("the running Pellwin did not take the request: %1").arg(text);
            return Start::Failed;
        }
        if (deadline.hasExpired()) {
            *error = QStringLiteral("the running Pellwin is still quitting; try again");
            return Start::Failed;
        }
        QThread::msleep(100);
    }
}

void MailClientInstance::release()
{
    adaptor_.setQuitting(true);
    if (holdsName_) {
        connection_.interface()->unregisterService(MailClientBus::ServiceName);
        holdsName_ = false;
    }
    if (registered_) {
        connection_.unregisterObject(MailClientBus::ObjectPath);
        registered_ = false;
    }
}
