/*
 * Logs in to a POP2 server and fetches messages one at a time, passing them on through the
 * inherited write methods. userLogin only builds the HELO line; passwordLogin completes and sends
 * it, then stores the message count that retrieveMessageAtIndex uses to scale progress. A
 * retrieval is a fixed exchange of READ, RETR and an acknowledgement, and it counts raw bytes,
 * since the announced length is the only mark of where a message ends. A lost connection or a byte
 * count that does not fit closes the session instead of going on with it.
 */
#include "protocols/Pop2Translator.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDUserDefaults.h"
#include "model/Header.h"
#include "protocols/HostObject.h"

#include <cctype>
#include <mutex>

namespace {

bool holdsSeparator(const std::string& text)
{
    return text.find_first_of(" \t\r\n") != std::string::npos;
}

std::string withoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

std::string Pop2Translator::protocolName()
{
    return PDDefaults::POP2;
}

int Pop2Translator::protocolPort()
{
    static std::once_flag registered;
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // Registration has to come before the read below, and call_once keeps it to a single
    // registration when several threads ask for the port.
    std::call_once(registered, [&defaults] { defaults.registerDefaults({{PDDefaults::POP2, PDPlist("109")}}); });
    return static_cast<int>(defaults.integerForKey(PDDefaults::POP2));
}

ProtocolTranslator::TranslatorClass Pop2Translator::translatorClass()
{
    return {protocolName(), &Pop2Translator::protocolPort, [] { return std::make_shared<Pop2Translator>(); }};
}

bool Pop2Translator::isAcceptable(std::string_view reply)
{
    // An empty reply passes this test too; where a number is required, replyNumber then turns it
    // down with -1.
    return !reply.starts_with('-');
}

// Reads digits from the second character up to the first non-digit: "=1234\r\n" gives 1234, "= 12"
// gives -1. A value above 0x7fffffff also gives -1, which keeps the callers' casts to int in
// range.
long Pop2Translator::replyNumber(std::string_view reply)
{
    if (reply.size() < 2 || !std::isdigit(static_cast<unsigned char>(reply[1])))
        return -1;
    long value = 0;
    for (std::size_t i = 1; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])); ++i) {
        value = value * 10 + (reply[i] - '0');
        if (value > 0x7fffffff)
            return -1;
    }
    return value;
}

void Pop2Translator::reportConnectionError()
{
    observer().logError(PDFormat("%@: %@", hostName(), portHandler().error()));
}

void Pop2Translator::dropSession()
{
    portHandler().closePort();
}

bool Pop2Translator::userLogin()
{
    const HostObjectPtr& host = contextHost();
    if (holdsSeparator(host->username()) || holdsSeparator(host->password())) {
        setError("The user name or password contains a blank or a line break, which POP2 cannot send; "
                 "nothing was sent.");
        return false;
    }
    // The line stays without password and line end until passwordLogin adds them, so loginString()
    // never exposes the password.
    loginString_ = PDFormat("HELO %@", host->username());
    observer().setProgress(50);
    return true;
}

bool Pop2Translator::passwordLogin()
{
    PDPortHandler& port = portHandler();
    if (refusesClearTextPassword()) {
        port.closePort();
        return false;
    }
    std::optional<std::string> reply;
    // The reply stays empty when the session is closed, the send fails or no line arrives, so the
    // one check below covers all three.
    if (port.isLoggedIn() && port.sendString(PDFormat("%@ %@\r\n", loginString_, contextHost()->password())))
        reply = port.nextString();
    if (!reply) {
        setError("%@", port.error());
        port.closePort();
        return false;
    }
    if (!isAcceptable(*reply)) {
        // The refused reply begins with "-", so it has at least one character and substr(1) cannot
        // throw.
        setError("%@", withoutLineEnd(reply->substr(1)));
        port.closePort();
        return false;
    }
    observer().setProgress(100);
    // An accepted reply without a usable number still logs in, with a count of 0.
    long count = replyNumber(*reply);
    count_ = count < 0 ? 0 : static_cast<int>(count);
    return true;
}

bool Pop2Translator::logOut()
{
    PDPortHandler& port = portHandler();
    if (!port.isLoggedIn())
        return true;
    // The answer to QUIT is not read; success here means only that the command was sent.
    if (!port.sendString("QUIT\r\n")) {
        setError("%@: %@", hostName(), port.error());
        return false;
    }
    return true;
}

std::vector<HeaderPtr> Pop2Translator::retrieveHeadersFrom(const HostObjectPtr& host)
{
    observer().logCritical(
        PDFormat(PDLocalizedString("%@: listing of messages is not supported on this host."), host->host()));
    observer().setProgress(1000);
    return {};
}

bool Pop2Translator::retrieveMessageAtIndex(int index)
{
    PDPortHandler& port = portHandler();
    // The check avoids a division by zero. With 3 messages the step is 300, so message 1 reports
    // 400 and message 3 reports 1000; above 900 messages the step is 0 and progress stays at 100.
    if (count_ > 0) {
        observer().setProgress(static_cast<unsigned>(index * (900 / count_) + 100));
        observer().synchronizeProgress();
    }
    auto lost = [&] {
        reportConnectionError();
        dropSession();
        return false;
    };
    if (!port.isLoggedIn() || !port.sendString(PDFormat("READ %d\r\n", index)))
        return lost();
    auto reply = port.nextString();
    if (!reply)
        return lost();
    if (!isAcceptable(*reply))
        return false;
    const long length = reply->starts_with('=') ? replyNumber(*reply) : -1;
    if (length < 0) {
        observer().logError(PDFormat(PDLocalizedString("%@: Problem fetching message %d."), hostName(), index));
        return false;
    }
    // There is nothing to fetch, so RETR is not sent and the connection stays open.
    if (length == 0)
        return false;
    if (!port.sendString("RETR\r\n"))
        return lost();

    auto header = std::make_shared<Header>();
    header->setNotifiesObservers(false);
    long received = 0;
    std::optional<std::string> line;
    while (received < length) {
        line = port.nextString();
        if (!line)
            return lost();
        // The size is counted with its line end and before any rewriting, because the announced
        // length refers to the bytes as sent.
        received += static_cast<long>(line->size());
        if (*line == "\r\n" || *line == "\n")
            break;
        std::string headerLine = *line;
        if (headerLine.ends_with("\r\n"))
            headerLine.erase(headerLine.size() - 2, 1);
        header->addOther(headerLine);
    }
    header->setNotifiesObservers(true);
    writeHeader(header);
    // A message that reached its length without a blank line has no body, and no separator is
    // written for it.
    if (line && (*line == "\r\n" || *line == "\n"))
        writeLine("\n");
    while (received < length) {
        line = port.nextString();
        if (!line)
            return lost();
        received += static_cast<long>(line->size());
        // The ">" keeps a body line from being taken for the start of a new message in the mailbox
        // file; it is not counted in received.
        if (line->starts_with("From"))
            writeLineWithFormat(">%@", *line);
        else
            writeLine(*line);
    }
    if (received != length) {
        // The last line ran past the announced length: where this message ends and the
        // next reply begins is unknown. NACK keeps the message; the session is over.
        observer().logError(PDFormat("%@: message %d is not the %d bytes the server announced; it stays on "
                                     "the server.",
                                     hostName(), index, static_cast<int>(length)));
        port.sendString("NACK\r\n");
        dropSession();
        return false;
    }
    // Sent only after the whole message was written, so a deletion is never requested for a
    // message that was cut short.
    if (!port.sendString(deleteMessages() ? "ACKD\r\n" : "ACKS\r\n"))
        return lost();
    auto acknowledged = port.nextString();
    if (!acknowledged)
        return lost();
    if (!acknowledged->starts_with('=')) {
        // An acknowledgement is answered with the next message's length; anything else
        // means the message was longer than announced.
        observer().logError(PDFormat(PDLocalizedString("%@: Problem fetching message %d."), hostName(), index));
        dropSession();
        return false;
    }
    return true;
}
