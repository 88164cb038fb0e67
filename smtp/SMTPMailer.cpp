#include "smtp/SMTPMailer.h"

#include "foundation/PDDataExtensions.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDHost.h"
#include "foundation/PDLog.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "model/PDAddress.h"
#include "smtp/MailFromAddress.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// A reply longer than this is taken as a broken server, not read to its end.
constexpr int kMaxReplyLines = 1000;

struct ClassState {
    std::mutex mutex;
    PDSMTPMailer::AddressExpander expander;
};

ClassState& classState()
{
    static ClassState* state = new ClassState;
    return *state;
}

// The first line of an owner-only file; the settings never hold the password itself.
std::string readPasswordFile(const std::string& path, std::string* error)
{
    PDFileDescriptor::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        *error = PDFormat("Unable to read the SMTP password file %@: %s", path, std::strerror(errno));
        return {};
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        *error = PDFormat("The SMTP password file %@ must be a file of yours that only you can read (chmod 600)", path);
        return {};
    }
    std::string text;
    char buffer[512];
    while (text.size() < 4096) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A password cut short would only be refused by the server, or worse, sent.
            *error = PDFormat("Unable to read the SMTP password file %@: %s", path, std::strerror(errno));
            return {};
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text.substr(0, text.find_first_of("\r\n"));
}

std::string trimmed(std::string_view text)
{
    return PDString::stringWithoutWhitespaceSuffix(PDString::stringWithoutWhitespacePrefix(text));
}

std::string withoutLineEnd(std::string_view text)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    if (text.ends_with('\r'))
        text.remove_suffix(1);
    return std::string(text);
}

bool holdsLineBreak(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Why a message with a line break inside the value of field was not sent.
std::string lineBreakRefusal(std::string_view field)
{
    return PDFormat("The %@ field holds a line break; the message was not sent.", field);
}

// A header value as read: without its final line end.
std::string fieldText(const std::optional<std::string>& value)
{
    return value ? trimmed(withoutLineEnd(*value)) : std::string();
}

std::string joined(const std::vector<std::string>& pieces)
{
    std::string out;
    for (const std::string& piece : pieces) {
        if (piece.empty())
            continue;
        if (!out.empty())
            out += ", ";
        out += piece;
    }
    return out;
}

std::string upperCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The names the mailer field gives by the platform's operating-system code.
const char* operatingSystemNameForCode(int code)
{
    switch (code) {
    case 1: return "Windows NT";
    case 2: return "Windows '95";
    case 3: return "Solaris";
    case 4: return "HP-UX";
    case 5: return "Mach";
    case 6: return "SunOS";
    case 7: return "OSF-1";
    default: return "Unknown";
    }
}

// Linux has no code of its own in that list.
constexpr int kOperatingSystemCode = 0;

// The hardware this runs on, as uname(2) names it ("x86_64", "aarch64").
std::string machineName()
{
    struct utsname names {};
    if (::uname(&names) != 0 || !names.machine[0])
        return "unknown";
    return names.machine;
}

// The address that goes between the angle brackets of MAIL FROM or RCPT TO: the simple
// form of a parsable address, else the text itself without brackets. Nothing when the text
// could break the command.
std::optional<std::string> envelopeAddress(std::string_view text)
{
    if (holdsLineBreak(text))
        return std::nullopt;
    std::string address = trimmed(text);
    if (address.empty() || address == "<>")
        return std::string();
    try {
        if (auto parsed = PDAddress::initWithAddress(address))
            if (auto simple = parsed->simpleDescription())
                return *simple;
    } catch (const PDException&) {
        // Not RFC 822 text: judged as it stands below.
    }
    if (address.size() >= 2 && address.front() == '<' && address.back() == '>')
        address = address.substr(1, address.size() - 2);
    for (unsigned char c : address)
        if (c <= ' ' || c == '<' || c == '>' || c == 0x7f)
            return std::nullopt;
    return address;
}

} // namespace

// Class operations.

void PDSMTPMailer::setAddressExpander(AddressExpander expander)
{
    ClassState& state = classState();
    std::lock_guard lock(state.mutex);
    state.expander = std::move(expander);
}

int PDSMTPMailer::SMTPPort()
{
    classState();
    const long port = PDUserDefaults::standardUserDefaults().integerForKey(PDDefaults::SMTPPort);
    return port > 0 && port <= 65535 ? static_cast<int>(port) : 0;
}

int PDSMTPMailer::standardPort(PDConnectionSecurity security)
{
    switch (security) {
    case PDConnectionSecurity::TLS: return 465;
    case PDConnectionSecurity::STARTTLS: return 587;
    case PDConnectionSecurity::None: return 25;
    }
    return 25;
}

PDConnectionSecurity PDSMTPMailer::SMTPSecurity(const std::string& mailhost)
{
    if (auto text = PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::SMTPSecurity))
        if (auto security = PDSecurity::fromName(trimmed(*text)))
            return *security;
    return PDSecurity::isThisMachine(mailhost) ? PDConnectionSecurity::None : PDConnectionSecurity::STARTTLS;
}

void PDSMTPMailer::setSMTPPort(int port)
{
    classState();
    PDUserDefaults::standardUserDefaults().setInteger(port, PDDefaults::SMTPPort);
}

std::string PDSMTPMailer::currentUserEmailAddress() { return ::currentUserEmailAddress(); }

std::vector<PDAddress> PDSMTPMailer::recipientsWithString(std::string_view text)
{
    std::vector<PDAddress> recipients;
    for (PDAddress& address : PDAddress::addressesWithString(text))
        if (std::find(recipients.begin(), recipients.end(), address) == recipients.end())
            recipients.push_back(std::move(address));
    return recipients;
}

bool PDSMTPMailer::isAcceptable(const std::optional<std::string>& reply)
{
    return reply && !reply->empty() && ((*reply)[0] == '2' || (*reply)[0] == '3');
}

std::string PDSMTPMailer::mailerField()
{
    return PDFormat("X-Mailer: Pellwin %@ (%@; %@)", PELLWIN_VERSION_STRING,
                    operatingSystemNameForCode(kOperatingSystemCode), machineName());
}

std::optional<std::string> PDSMTPMailer::unsafeHeaderField(const Header& header)
{
    for (std::string_view line : header) {
        if (holdsLineBreak(PDString::stringWithoutNewlineTermination(line))) {
            auto key = Header::keyForString(line);
            return key ? trimmed(key->substr(0, key->size() - 1))
                       : std::string("(unnamed)");
        }
    }
    if (header.bcc() && holdsLineBreak(withoutLineEnd(*header.bcc())))
        return std::string("Bcc");
    return std::nullopt;
}

std::string PDSMTPMailer::createRFCBodyWithString(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    bool atLineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            atLineStart = true;
        } else if (c == '\n') {
            out += "\r\n";
            atLineStart = true;
        } else {
            if (c == '.' && atLineStart)
                out += '.';
            out += c;
            atLineStart = false;
        }
    }
    return out;
}

std::string PDSMTPMailer::createHeaderFromSender(std::string_view sender, std::string_view recipient,
                                                 std::string_view subject)
{
    std::string header = PDFormat("From: %@\r\nTo: %@\r\n", sender, recipient);
    header += subject.empty() ? std::string("\r\n") : PDFormat("Subject: %@\r\n\r\n", subject);
    return header;
}

std::string PDSMTPMailer::createBodyFromSender(std::string_view sender, std::string_view recipient,
                                               std::string_view subject, std::string_view text)
{
    return createHeaderFromSender(sender, recipient, subject) + createRFCBodyWithString(text);
}

// Instances.

PDSMTPMailer::PDSMTPMailer()
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    user_ = defaults.stringForKey(PDDefaults::SMTPUser).value_or("");
    if (auto file = defaults.stringForKey(PDDefaults::SMTPPasswordFile); file && !file->empty())
        password_ = readPasswordFile(PDSystem::standardizePath(*file), &passwordError_);
}

void PDSMTPMailer::setMailhost(const std::string& host)
{
    mailhost_ = host;
    connection_.setHost(host);
}

int PDSMTPMailer::port() const
{
    if (port_)
        return *port_;
    const int configured = SMTPPort();
    return configured ? configured : standardPort(security());
}

PDConnectionSecurity PDSMTPMailer::security() const
{
    return security_ ? *security_ : SMTPSecurity(mailhost_);
}

void PDSMTPMailer::setLogin(const std::string& user, const std::string& password)
{
    user_ = user;
    password_ = password;
}

// Replies and commands.

std::optional<PDSMTPMailer::Reply> PDSMTPMailer::readReply()
{
    Reply reply;
    bool wellFormed = true;
    for (int count = 0;; ++count) {
        std::optional<std::string> line = connection_.nextString();
        if (!line)
            return std::nullopt;
        reply.text += *line;
        const bool coded = line->size() >= 3 && std::isdigit(static_cast<unsigned char>((*line)[0]))
                           && std::isdigit(static_cast<unsigned char>((*line)[1]))
                           && std::isdigit(static_cast<unsigned char>((*line)[2]));
        const int code = coded ? std::stoi(line->substr(0, 3)) : 0;
        if (count == 0)
            reply.code = code;
        else if (code != reply.code)
            wellFormed = false;
        const bool continues = coded && line->size() > 3 && (*line)[3] == '-';
        if (!continues)
            break;
        if (count + 1 >= kMaxReplyLines) {
            wellFormed = false;
            break;
        }
    }
    if (!wellFormed)
        reply.code = 0;
    return reply;
}

bool PDSMTPMailer::failWithConnectionError()
{
    const std::string& reason = connection_.error();
    error_ = PDFormat("%@: %@", mailhost_,
                      reason.empty() ? std::string("The server closed the connection.") : reason);
    return false;
}

bool PDSMTPMailer::failWithReply(const Reply& reply)
{
    error_ = PDFormat("%@: %@", mailhost_, reply.text);
    return false;
}

bool PDSMTPMailer::command(const std::string& line, std::string_view acceptedClasses, Reply* reply)
{
    if (!connection_.sendString(line + "\r\n"))
        return failWithConnectionError();
    std::optional<Reply> answer = readReply();
    if (!answer)
        return failWithConnectionError();
    if (reply)
        *reply = *answer;
    const char replyClass = answer->code ? static_cast<char>('0' + answer->code / 100) : '\0';
    if (!replyClass || acceptedClasses.find(replyClass) == std::string_view::npos)
        return failWithReply(*answer);
    return true;
}

bool PDSMTPMailer::abandon()
{
    const std::string failure = error_;
    disconnect();
    error_ = failure;
    return false;
}

// Transport steps.

bool PDSMTPMailer::connect()
{
    extensions_.clear();
    const PDConnectionSecurity protection = security();
    connection_.setSecurity(protection == PDConnectionSecurity::TLS ? PDConnectionSecurity::TLS
                                                                    : PDConnectionSecurity::None);
    connection_.setPort(port());
    if (!connection_.openPort())
        return failWithConnectionError();
    std::optional<Reply> greeting = readReply();
    if (!greeting)
        return failWithConnectionError();
    if (greeting->code / 100 != 2)
        return failWithReply(*greeting);
    if (!greet())
        return false;
    if (protection == PDConnectionSecurity::STARTTLS && !(startTLS() && greet()))
        return false;
    return authenticate();
}

bool PDSMTPMailer::startTLS()
{
    if (std::find(extensions_.begin(), extensions_.end(), "STARTTLS") == extensions_.end()) {
        setErrorWithFormat("%@: %@", mailhost_,
                           "The server does not offer STARTTLS, so the connection cannot be encrypted; "
                           "nothing was sent.");
        return false;
    }
    if (!command("STARTTLS", "2"))
        return false;
    if (!connection_.startTLS())
        return failWithConnectionError();
    // What the server said before the handshake no longer counts.
    extensions_.clear();
    return true;
}

bool PDSMTPMailer::greet()
{
    // A real name always: servers refuse a bare HELO.
    const std::string name = PDHost::currentHost().name();
    Reply reply;
    if (command("EHLO " + name, "2", &reply)) {
        std::istringstream lines(reply.text);
        std::string line;
        for (bool first = true; std::getline(lines, line); first = false) {
            if (first || line.size() < 4)
                continue;
            std::string keyword = trimmed(line.substr(4));
            if (!keyword.empty())
                extensions_.push_back(upperCase(keyword));
        }
        return true;
    }
    // Only a server that does not know EHLO gets HELO; a temporary refusal stands.
    if (reply.code / 100 != 5)
        return false;
    return command("HELO " + name, "2");
}

bool PDSMTPMailer::authenticate()
{
    if (user_.empty())
        return true;
    if (!passwordError_.empty()) {
        setError(passwordError_);
        return false;
    }
    std::vector<std::string> mechanisms;
    bool offered = false;
    for (const std::string& extension : extensions_) {
        if (!extension.starts_with("AUTH") || extension.size() == 4
            || (extension[4] != ' ' && extension[4] != '='))
            continue;
        offered = true;
        std::istringstream words(extension.substr(5));
        for (std::string word; words >> word;)
            mechanisms.push_back(word);
    }
    // A relay that asks for no login (after HELO, or without AUTH) is used as it is.
    if (!offered)
        return true;
    if (!connection_.isEncrypted() && !connection_.isLoopback()) {
        setErrorWithFormat("%@: %@", mailhost_,
                           "The password is not sent over an unencrypted connection to another machine; "
                           "choose TLS or STARTTLS for SMTP.");
        return false;
    }
    auto offers = [&](const char* name) {
        return std::find(mechanisms.begin(), mechanisms.end(), name) != mechanisms.end();
    };
    if (offers("PLAIN"))
        return command("AUTH PLAIN " + PDData::encodedBase64Text(std::string(1, '\0') + user_ + '\0' + password_), "2");
    if (offers("LOGIN"))
        return command("AUTH LOGIN", "3") && command(PDData::encodedBase64Text(user_), "3")
               && command(PDData::encodedBase64Text(password_), "2");
    std::string offeredNames;
    for (const std::string& mechanism : mechanisms)
        offeredNames += (offeredNames.empty() ? "" : " ") + mechanism;
    setErrorWithFormat("%@: %@", mailhost_,
                       PDFormat("The server offers no supported login method (%@).", offeredNames));
    return false;
}

bool PDSMTPMailer::sendEnvelopeCommand(std::string_view verb, std::string_view address, bool allowEmpty)
{
    std::optional<std::string> envelope = envelopeAddress(address);
    if (!envelope || (envelope->empty() && !allowEmpty)) {
        setErrorWithFormat("%@: %@", mailhost_,
                           PDFormat("Invalid address \"%@\".", withoutLineEnd(address)));
        return false;
    }
    return command(PDFormat("%@:<%@>", verb, *envelope), "2");
}

bool PDSMTPMailer::sendFrom(std::string_view address)
{
    // An empty sender is the null reverse path "<>".
    return sendEnvelopeCommand("MAIL FROM", address, true);
}

bool PDSMTPMailer::sendTo(std::string_view address)
{
    return sendEnvelopeCommand("RCPT TO", address, false);
}

bool PDSMTPMailer::sendBody(const std::string& text)
{
    // Anything but "go ahead" would make the text read as commands.
    if (!command("DATA", "3"))
        return false;
    const bool endsWithLine = text.empty() || text.ends_with("\r\n");
    if (!connection_.sendString(text + (endsWithLine ? ".\r\n" : "\r\n.\r\n")))
        return failWithConnectionError();
    std::optional<Reply> answer = readReply();
    if (!answer)
        return failWithConnectionError();
    if (answer->code / 100 != 2)
        return failWithReply(*answer);
    return true;
}

bool PDSMTPMailer::disconnect()
{
    if (!connection_.isLoggedIn())
        return true;
    const bool sent = connection_.sendString("QUIT\r\n");
    if (!sent)
        failWithConnectionError();
    connection_.closePort();
    return sent;
}

bool PDSMTPMailer::finishDelivery()
{
    // The server has taken the message: reporting a failure now would have it sent twice.
    const std::string before = error_;
    if (!disconnect()) {
        PD_LOG_WARNING("PDSMTPMailer", PDFormat("The message was sent, but QUIT failed: %@", error_));
        error_ = before;
    }
    return true;
}

// Recipients.

bool PDSMTPMailer::sendToRecipientsWithString(std::string_view text)
{
    for (const PDAddress& recipient : recipientsWithString(text)) {
        std::optional<std::string> address = recipient.simpleDescription();
        if (address && !sendTo(*address))
            return false;
    }
    return true;
}

bool PDSMTPMailer::sendToRecipientsWithHeader(Header& header)
{
    const std::string to = fieldText(header.to());
    const std::string cc = fieldText(header.cc());
    // Bcc as the composer keeps it, or as a field line of a header read from text.
    const std::string bcc = joined({fieldText(header.bcc()), fieldText(header.substringForKey("Bcc:"))});

    header.removeKey("X-Mailer:");
    header.prependOther(mailerField());

    AddressExpander expander;
    {
        ClassState& state = classState();
        std::lock_guard lock(state.mutex);
        expander = state.expander;
    }
    auto expand = [&](const std::string& field) {
        return joined(expander ? expander(field) : PDAddress::addressStringsWithString(field));
    };
    const bool rewrite = PDUserDefaults::standardUserDefaults().boolForKey(PDDefaults::ExpandAliases);

    using Setter = void (Header::*)(const Header::Value&);
    const std::pair<const std::string&, Setter> fields[] = {
        {to, &Header::setTo}, {cc, &Header::setCC}, {bcc, &Header::setBCC}};
    for (const auto& [field, set] : fields) {
        // An empty field names nobody.
        if (field.empty())
            continue;
        const std::string addresses = expand(field);
        if (rewrite)
            (header.*set)(addresses);
        if (!sendToRecipientsWithString(addresses))
            return false;
    }
    return true;
}

// Whole deliveries.

bool PDSMTPMailer::sendMessage(const Message& message)
{
    const std::shared_ptr<Header>& header = message.header();
    if (!header) {
        error_ = "The message has no header.";
        return false;
    }
    if (auto field = unsafeHeaderField(*header)) {
        error_ = lineBreakRefusal(*field);
        return false;
    }
    // A body that cannot be read must not go out as an empty message.
    std::string bodyText;
    if (const std::shared_ptr<Body>& body = message.body()) {
        std::optional<std::string> text = body->stringValue();
        const auto* lazy = dynamic_cast<const LazyCachedBody*>(body.get());
        if (!text && lazy && lazy->size() > 0) {
            error_ = PDFormat("Unable to read the message text from %@.", lazy->path().value_or(""));
            return false;
        }
        bodyText = text.value_or("");
    }
    try {
        if (!connect())
            return abandon();
        const std::string fromField = fieldText(header->from());
        std::optional<PDAddress> from = PDAddress::initWithAddress(fromField);
        if (!from || !from->simpleDescription())
            PDException::raise(NSInternalInconsistencyException,
                               PDFormat("Unable to parse the from address: %@", fromField));
        if (!sendFrom(*from->simpleDescription()))
            return abandon();
        if (!sendToRecipientsWithHeader(*header))
            return abandon();

        // What goes on the wire: no mailbox separator line, no Bcc line.
        std::shared_ptr<Header> wire = header->copy();
        wire->removeKey("From ");
        wire->removeKey("Bcc:");
        if (auto field = unsafeHeaderField(*wire)) {
            error_ = lineBreakRefusal(*field);
            return abandon();
        }
        if (!sendBody(createRFCBodyWithString(wire->transmissionString() + bodyText)))
            return abandon();
        return finishDelivery();
    } catch (const PDException& exception) {
        disconnect();
        error_ = exception.reason();
        return false;
    } catch (const std::exception& exception) {
        disconnect();
        error_ = exception.what();
        return false;
    }
}

bool PDSMTPMailer::sendMailTo(std::string_view recipient, std::string_view subject,
                              std::string_view text)
{
    return sendMailTo(recipient, currentUserEmailAddress(), subject, text);
}

bool PDSMTPMailer::sendMailTo(std::string_view recipient, std::string_view from,
                              std::string_view subject, std::string_view text)
{
    for (auto [name, value] : {std::pair{"From", from}, {"To", recipient}, {"Subject", subject}}) {
        if (holdsLineBreak(value)) {
            error_ = lineBreakRefusal(name);
            return false;
        }
    }
    if (!connect() || !sendFrom(from) || !sendTo(recipient))
        return abandon();
    std::string body;
    try {
        body = createBodyFromSender(from, recipient, subject, text);
    } catch (const std::exception& exception) {
        error_ = exception.what();
        return abandon();
    }
    if (!sendBody(body))
        return abandon();
    return finishDelivery();
}
