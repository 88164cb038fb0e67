/*
 * Speaks POP3 over the port handler: login by APOP or USER and PASS, then listing, retrieval and
 * deletion by message number. Single-line replies come through command(), and multi-line ones are
 * then read with nextReplyLine until the terminator. Commands may be sent ahead of their replies,
 * so the code depends on reading replies in exactly the order sent; where that order is lost, the
 * connection is closed. What a session learns, such as capabilities, unique ids and whether TOP
 * replies state sizes, is kept in members that beginSession clears.
 */
#include "protocols/PopTranslator.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDLog.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDRegex.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDUserDefaults.h"
#include "model/Header.h"
#include "protocols/HostObject.h"
#include "protocols/UniqueIdStore.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The RFC 1939 time stamp is a msg-id: servers put base64 ("+", "/", "=") in it too.
constexpr const char* kTimestampExpression = "<[^<> ]\\+@[^<> ]\\+>";

bool isLine(std::string_view line, std::string_view text)
{
    // Servers end lines with CR LF; a bare LF is taken the same way.
    return line == std::string(text) + "\r\n" || line == std::string(text) + "\n";
}

bool isBlankLine(std::string_view line)
{
    return isLine(line, "");
}

bool isTerminator(std::string_view line)
{
    // Must be tested on the raw line, before stripDot: a text line consisting of one dot arrives
    // as "..\r\n" and would look like the end once stripped.
    return line.starts_with(".\r\n") || line == ".\n";
}

// A header line as the mbox file keeps it: LF line end.
std::string unixLine(std::string line)
{
    // Only the CR is erased, so "Subject: x\r\n" becomes "Subject: x\n"; a line that already ends
    // in a bare LF is unchanged.
    if (line.ends_with("\r\n"))
        line.erase(line.size() - 2, 1);
    return line;
}

// The decimal number at the first digit of a reply; none when it has no digit.
std::optional<long> firstNumber(std::string_view reply)
{
    auto digit = reply.find_first_of("0123456789");
    if (digit == std::string_view::npos)
        return std::nullopt;
    long value = 0;
    for (auto i = digit; i < reply.size() && std::isdigit(static_cast<unsigned char>(reply[i])); ++i) {
        value = value * 10 + (reply[i] - '0');
        // Larger numbers are capped, not refused, so that callers can cast the result to int: "+OK
        // 3 1200" gives 3, and ten nines give 0x7fffffff.
        if (value > 0x7fffffff)
            return 0x7fffffff;
    }
    return value;
}

} // namespace

std::string PopTranslator::protocolName()
{
    return PDDefaults::POP3;
}

int PopTranslator::protocolPort()
{
    static std::once_flag registered;
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // The default must be registered before it is read below; call_once does this once even when
    // several threads ask.
    std::call_once(registered, [&defaults] {
        defaults.registerDefaults({{PDDefaults::POP3, PDPlist("110")}});
    });
    return static_cast<int>(defaults.integerForKey(PDDefaults::POP3));
}

ProtocolTranslator::TranslatorClass PopTranslator::translatorClass()
{
    return {protocolName(), &PopTranslator::protocolPort,
            [] { return std::make_shared<PopTranslator>(); }};
}

bool PopTranslator::isAcceptable(std::string_view reply)
{
    return reply.starts_with("+OK");
}

std::string PopTranslator::stripDot(std::string_view line)
{
    if (line.starts_with('.'))
        line.remove_prefix(1);
    return std::string(line);
}

char* PopTranslator::stripDotFromCString(char* line)
{
    PD_REQUIRE(line);
    // The length moved is that of the whole string, which shifts the remaining characters and the
    // terminating NUL along with them.
    if (line[0] == '.')
        std::memmove(line, line + 1, std::strlen(line));
    return line;
}

// Forgets everything that belongs to one connection. A stale usingAPOP_ would make passwordLogin
// skip PASS, and stale ids or a stale plan would refer to message numbers of another session.
void PopTranslator::beginSession()
{
    usingAPOP_ = false;
    topRepliesCarrySizes_ = true;
    uniqueIds_.reset();
    capabilities_.reset();
    plan_.clear();
    planSent_ = 0;
    inFlight_.clear();
}

// Announces the order of the coming retrievals. Nothing is sent yet: takeSentAhead sends from the
// plan as messages are asked for. With fewer than two messages, or without pipelining, the plan
// stays empty and commands go out one by one.
void PopTranslator::willRetrieve(const std::vector<int>& indices)
{
    plan_.clear();
    planSent_ = 0;
    inFlight_.clear();
    if (indices.size() >= 2 && canPipeline())
        plan_ = indices;
}

// Tops up the commands in flight and tells whether those for index are already sent, so that the
// caller need only read. For a plan of 1 to 10, the first call sends 1 to 8 and takes 1; the call
// for 2 sends 9. A false result means the caller has to send its own commands.
bool PopTranslator::takeSentAhead(int index)
{
    // Enough ahead to keep the server busy, little enough that its replies wait in the
    // socket buffers rather than block it.
    constexpr std::size_t kAhead = 8;
    if (plan_.empty())
        return false;
    PDPortHandler& port = portHandler();
    std::string batch;
    while (planSent_ < plan_.size() && inFlight_.size() < kAhead) {
        const int next = plan_[planSent_++];
        // TOP goes before RETR for the same message, so its reply arrives first and the header can
        // decide whether the text is wanted.
        if (!retrieveReadMessages())
            batch += PDFormat("TOP %d 0\r\n", next);
        batch += PDFormat("RETR %d\r\n", next);
        inFlight_.push_back(next);
    }
    if (!batch.empty() && (!port.isLoggedIn() || !port.sendString(batch))) {
        reportConnectionError();
        port.closePort();
    }
    if (inFlight_.empty() || inFlight_.front() != index) {
        // Asked out of the planned order: the replies could not be matched any more.
        plan_.clear();
        // Replies still on their way would be read as answers to later commands, so the connection
        // is closed. When nothing is in flight, as after a finished plan, it can stay open.
        if (!inFlight_.empty()) {
            inFlight_.clear();
            port.closePort();
        }
        return false;
    }
    inFlight_.pop_front();
    return true;
}

const std::set<std::string>& PopTranslator::capabilities()
{
    if (capabilities_)
        return *capabilities_;
    // The set is created before asking, so a refused or failed CAPA leaves an empty set and is not
    // repeated in this session.
    capabilities_.emplace();
    auto reply = command("CAPA\r\n");
    if (!reply || !isAcceptable(*reply))
        return *capabilities_;
    std::string line;
    while (nextReplyLine(line) == ReplyLine::Text) {
        // Only the first word is kept, in upper case, so a line such as "sasl PLAIN" is stored as
        // "SASL" and its parameters are dropped.
        std::string word = line.substr(0, line.find_first_of(" \r\n"));
        for (char& c : word)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        capabilities_->insert(word);
    }
    return *capabilities_;
}

// Reads and drops one multi-line reply whose command was already sent. A refusal is a single line,
// so there is nothing more to read after it.
void PopTranslator::discardReply()
{
    auto reply = portHandler().nextString();
    if (!reply || !isAcceptable(*reply))
        return;
    std::string line;
    while (nextReplyLine(line) == ReplyLine::Text) {
    }
}

// Asks with CAPA, then STLS, and starts encryption only after the server accepted STLS. The
// capability list is read here directly instead of through capabilities(), so an answer given
// before encryption is not kept for the encrypted session.
bool PopTranslator::startTLS()
{
    PDPortHandler& port = portHandler();
    // A server that does not know CAPA may still know STLS; one that lists its
    // capabilities without it does not.
    auto reply = command("CAPA\r\n");
    if (!reply) {
        setError("%@", port.error());
        return false;
    }
    bool offered = !isAcceptable(*reply);
    if (!offered) {
        for (auto line = port.nextString();; line = port.nextString()) {
            if (!line) {
                setError("%@", port.error());
                return false;
            }
            // The list is read to its end even after STLS was found; otherwise its remaining lines
            // would be taken for the reply to STLS.
            if (isTerminator(*line))
                break;
            std::string word = stripDot(*line);
            word = word.substr(0, word.find_first_of(" \r\n"));
            if (PDString::compareIgnoringCase(word, "STLS") == 0)
                offered = true;
        }
    }
    if (!offered) {
        setError("%@", "The server does not offer STARTTLS (STLS), so the connection cannot be encrypted; "
                       "nothing was sent.");
        return false;
    }
    reply = command("STLS\r\n");
    if (!reply) {
        setError("%@", port.error());
        return false;
    }
    if (!isAcceptable(*reply)) {
        // This stores the server's text without its status word, and error() in the next call puts
        // that text into the longer message.
        setServerError(*reply);
        setError("The server refused STARTTLS (STLS): %@", error());
        return false;
    }
    if (!port.startTLS()) {
        setError("%@", port.error());
        return false;
    }
    return true;
}

std::optional<int> PopTranslator::uniqueIdCount()
{
    // Nothing until uniqueIdAtIndex has been called in this session, since that call is what
    // creates the store.
    if (!uniqueIds_)
        return std::nullopt;
    return uniqueIds_->highest();
}

// The first call fetches the whole UIDL listing and later calls only look it up. The store is
// created before the command, so after a failure or refusal it stays empty and the server is not
// asked again in this session.
std::optional<std::string> PopTranslator::uniqueIdAtIndex(int index)
{
    if (!uniqueIds_) {
        uniqueIds_.emplace();
        auto reply = command("UIDL\r\n");
        if (!reply) {
            reportConnectionError();
            return std::nullopt;
        }
        if (!isAcceptable(*reply))
            return std::nullopt; // no UIDL here: the numbers are all there is
        std::string line;
        ReplyLine kind;
        while ((kind = nextReplyLine(line)) == ReplyLine::Text) {
            char* end = nullptr;
            // "3 abc\r\n" gives number 3, with end at the blank before "abc", which becomes the id
            // once trimmed. A line without a leading number gives 0 and is skipped by the range
            // check.
            long number = std::strtol(line.c_str(), &end, 10);
            std::string id = PDString::stringWithoutWhitespaceSuffix(PDString::stringWithoutWhitespacePrefix(end));
            if (number >= 1 && number <= 0x7fffffff)
                uniqueIds_->set(static_cast<int>(number), id);
        }
        if (kind == ReplyLine::Lost) {
            // Half a listing would make messages look new or different: use none of it.
            uniqueIds_->clear();
            return std::nullopt;
        }
    }
    if (auto found = uniqueIds_->find(index))
        return std::string(*found);
    return std::nullopt;
}

void PopTranslator::reportConnectionError()
{
    observer().logError(PDFormat("%@: %@", hostName(), portHandler().error()));
}

void PopTranslator::setServerError(const std::string& reply)
{
    // Drops the five characters of "-ERR ", so "-ERR locked\r\n" leaves "locked". A reply of five
    // characters or fewer leaves an empty text.
    std::string text = reply.size() > 5 ? reply.substr(5) : std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    setError("%@", text);
}

// Gives the next line of a multi-line reply with its leading dot removed and its line end kept. At
// the end or on a loss, text keeps its former value, so callers must look at the result first. A
// loss is already logged here.
PopTranslator::ReplyLine PopTranslator::nextReplyLine(std::string& text)
{
    auto line = portHandler().nextString();
    if (!line) {
        reportConnectionError();
        return ReplyLine::Lost;
    }
    if (isTerminator(*line))
        return ReplyLine::End;
    text = stripDot(*line);
    return ReplyLine::Text;
}

// Sends one command and reads the reply line; nothing when either failed.
std::optional<std::string> PopTranslator::command(const std::string& text)
{
    PDPortHandler& port = portHandler();
    // Never reconnect behind the session's back: a closed connection stays closed.
    if (!port.isLoggedIn() || !port.sendString(text))
        return std::nullopt;
    return port.nextString();
}

// --- Login.

// Sends one login command; when it fails or is refused, the connection's or the server's
// text is kept with setError.
bool PopTranslator::loginCommand(const std::string& text)
{
    auto reply = command(text);
    if (!reply) {
        setError("%@", portHandler().error());
        return false;
    }
    if (!isAcceptable(*reply)) {
        setServerError(*reply);
        return false;
    }
    return true;
}

// Gives the greeting's time stamp, angle brackets included, because the digest is computed over
// the brackets as well. Nothing when the host is not set to use APOP or the greeting holds no time
// stamp.
std::optional<std::string> PopTranslator::digestPrefix()
{
    const HostObjectPtr& host = contextHost();
    if (!host || !host->usesAPOP())
        return std::nullopt;
    const std::string& greeting = connectResponse();
    PDExpressionMatch match =
        PDRegularExpressionManager::findExpression(kTimestampExpression, std::string_view(greeting));
    if (!match.found()) {
        PD_LOG_ERROR(PDLogError,
                     PDFormat("Server (%@) does not support APOP authorization", host->host()));
        return std::nullopt;
    }
    return greeting.substr(static_cast<std::size_t>(match.start),
                           static_cast<std::size_t>(match.end - match.start));
}

bool PopTranslator::APOPUserLoginWithDigestPrefix(const std::optional<std::string>& prefix)
{
    if (!prefix)
        return false;
    const HostObjectPtr& host = contextHost();
    // The password goes only into the digest, directly after the time stamp and without a
    // separator, and is not itself sent.
    std::string digest = PDString::stringWithMD5Encoding(*prefix + host->password());
    if (!loginCommand(PDFormat("APOP %@ %@\r\n", host->username(), digest)))
        return false;
    usingAPOP_ = true;
    return true;
}

bool PopTranslator::userLogin()
{
    std::optional<std::string> prefix = digestPrefix();
    // Cleared before the attempt, because passwordLogin takes a true value to mean that the login
    // is complete.
    usingAPOP_ = false;
    bool viaAPOP = false;
    if (prefix) {
        viaAPOP = APOPUserLoginWithDigestPrefix(prefix);
        // The setting matters only after an APOP attempt that failed. When it is on, the login
        // goes on with USER on the same connection, and PASS follows in passwordLogin.
        if (!viaAPOP &&
            !PDUserDefaults::standardUserDefaults().boolForKey(PDDefaults::ContinueAfterFailedAPOP))
            return false;
    }
    if (!viaAPOP && !loginCommand(PDFormat("USER %@\r\n", contextHost()->username())))
        return false;
    observer().setProgress(50);
    return true;
}

bool PopTranslator::passwordLogin()
{
    if (usingAPOP_)
        return true;
    // The order of the two tests matters: the refusal is checked first, so PASS is not sent when a
    // clear-text password is ruled out.
    if (refusesClearTextPassword() || !loginCommand(PDFormat("PASS %@\r\n", contextHost()->password()))) {
        portHandler().closePort();
        return false;
    }
    observer().setProgress(100);
    return true;
}

bool PopTranslator::logOut()
{
    if (!portHandler().isLoggedIn())
        return true;
    // The server carries out the deletions marked by DELE only on QUIT, which is why its reply is
    // read and checked here.
    auto reply = command("QUIT\r\n");
    if (reply && isAcceptable(*reply))
        return true;
    reportConnectionError();
    portHandler().closePort();
    return false;
}

// --- Messages.

int PopTranslator::numberOfMessages()
{
    auto reply = command("STAT\r\n");
    if (!reply) {
        reportConnectionError();
        return 0;
    }
    if (!isAcceptable(*reply)) {
        observer().logError(
            PDFormat(PDLocalizedString("%@: Couldn't determine the number of messages."), hostName()));
        return 0;
    }
    // "+OK 3 1200" gives 3, the message count that STAT puts first; a reply without digits counts
    // as 0.
    return static_cast<int>(firstNumber(*reply).value_or(0));
}

// Works in two ways. When read messages are wanted too, RETR alone is used and the header is
// collected from its text. Otherwise the TOP header comes first and a message marked as read is
// skipped. In both, the RETR may have been sent before this call, and its reply must then be
// consumed whatever the outcome.
bool PopTranslator::retrieveMessageAtIndex(int index)
{
    HeaderPtr collecting;
    HeaderPtr listed;
    bool sentRetrieve = false;
    if (retrieveReadMessages()) {
        collecting = std::make_shared<Header>();
        collecting->setNotifiesObservers(false);
        sentRetrieve = takeSentAhead(index);
    } else {
        // Sent with the TOP when the server takes commands ahead: most messages fetched
        // are unread, and a read one's text is dropped.
        const bool planned = takeSentAhead(index);
        const bool ahead = planned || canPipeline();
        // A planned message has both commands under way, so no text is passed and only the replies
        // are read. Otherwise TOP goes out here, with RETR in the same send when pipelining is
        // possible and alone when it is not.
        HeaderPtr header = planned ? headerAtIndex(index, std::nullopt)
                                   : headerAtIndex(index, ahead ? PDFormat("RETR %d\r\n", index) : std::string());
        if (!header || header->isRead()) {
            // RETR was already sent for a message that is not wanted, so its reply has to be read
            // away before the next command's reply can be recognized.
            if (ahead && portHandler().isLoggedIn())
                discardReply();
            return false;
        }
        listed = header;
        sentRetrieve = ahead;
    }

    PDPortHandler& port = portHandler();
    if (!sentRetrieve && (!port.isLoggedIn() || !port.sendStringWithFormat("RETR %d\r\n", index))) {
        reportConnectionError();
        return false;
    }
    auto reply = port.nextString();
    if (!reply) {
        reportConnectionError();
        return false;
    }
    if (!isAcceptable(*reply)) {
        setServerError(*reply);
        observer().logError(PDFormat("%@: %@", hostName(), error()));
        return false;
    }

    // The message's own header lines, up to the blank line (or an early terminator); then
    // the body until the terminator. The header is stored as it came, never rewritten.
    std::string line, received;
    ReplyLine read = nextReplyLine(line);
    // received keeps the lines with their own line ends for writing, while collecting gets them
    // with LF for the parsed header.
    for (; read == ReplyLine::Text && !isBlankLine(line); read = nextReplyLine(line)) {
        received += line;
        if (collecting)
            collecting->addOther(unixLine(line));
    }
    if (read == ReplyLine::Lost)
        return false;
    if (collecting) {
        collecting->setNotifiesObservers(true);
        correctHeader(collecting);
    }
    writeHeaderAsReceived(collecting ? collecting : listed, received);

    // The loop starts with the line that ended the header, so the blank separator is written
    // first. After an early terminator it does not run at all.
    for (; read == ReplyLine::Text; read = nextReplyLine(line)) {
        if (line.starts_with("From "))
            writeLine(">"); // never a separator line inside a message
        writeLine(line);
    }
    // A connection lost in the body gives false even though part of the message has been written.
    return read == ReplyLine::End;
}

HeaderPtr PopTranslator::mailHeaderAtIndex(int index)
{
    return headerAtIndex(index, std::string());
}

// Reads one TOP reply into a header. What alongside holds selects the case: nothing means TOP was
// already sent and only the reply is read, an empty string sends TOP alone, and other text is sent
// right after TOP. In that last case the caller must read the second reply itself.
HeaderPtr PopTranslator::headerAtIndex(int index, const std::optional<std::string>& alongside)
{
    HeaderPtr header = std::make_shared<Header>();
    header->setNotifiesObservers(false);
    auto reply = alongside ? command(PDFormat("TOP %d 0\r\n", index) + *alongside)
                           : (portHandler().isLoggedIn() ? portHandler().nextString() : std::nullopt);
    if (!reply) {
        reportConnectionError();
        return nullptr;
    }
    if (!isAcceptable(*reply)) {
        setServerError(*reply);
        return nullptr;
    }

    std::uint32_t size = 0;
    // "+OK 2310 octets" gives a size of 2310. The first reply with no number, or with 0, ends the
    // attempt for later headers as well, and retrieveHeadersFrom then gets the sizes from LIST.
    if (topRepliesCarrySizes_) {
        std::optional<long> stated = firstNumber(*reply);
        if (!stated || *stated == 0)
            topRepliesCarrySizes_ = false;
        else
            size = static_cast<std::uint32_t>(*stated);
    }
    header->setSize(size);

    std::string line;
    while (nextReplyLine(line) == ReplyLine::Text)
        header->addOther(unixLine(line));

    // Progress moves by one per header only outside a retrieval.
    if (!isRetrieving()) {
        SessionObserver& progress = observer();
        progress.setProgress(progress.progress() + 1);
        progress.synchronizeProgress();
    }
    correctHeader(header);
    header->setNotifiesObservers(true);
    return header;
}

// A lost reply leaves it unknown whether the message was marked, so the connection is closed; a
// refusal is definite and leaves the session usable.
bool PopTranslator::deleteMessageAtIndex(int index)
{
    auto reply = command(PDFormat("DELE %d\r\n", index));
    if (!reply) {
        reportConnectionError();
        portHandler().closePort();
        return false;
    }
    if (!isAcceptable(*reply)) {
        observer().logError(
            PDFormat(PDLocalizedString("%@: Couldn't delete message %d."), hostName(), index));
        return false;
    }
    return true;
}

// Sends the DELE commands in batches and reads as many replies as were sent. After a refusal no
// further batch goes out, but the rest of that batch is already with the server and may still be
// accepted. failedIndex, when given, receives the first message that failed.
bool PopTranslator::deleteMessagesAtIndices(const std::vector<int>& indices, int* failedIndex)
{
    if (indices.size() < 2 || !canPipeline())
        return ProtocolTranslator::deleteMessagesAtIndices(indices, failedIndex);
    // Batches keep what waits in the server's input small.
    constexpr std::size_t kBatch = 64;
    PDPortHandler& port = portHandler();
    bool refused = false;
    for (std::size_t start = 0; start < indices.size() && !refused; start += kBatch) {
        const std::size_t end = std::min(indices.size(), start + kBatch);
        std::string batch;
        for (std::size_t i = start; i < end; ++i)
            batch += PDFormat("DELE %d\r\n", indices[i]);
        if (!port.isLoggedIn() || !port.sendString(batch)) {
            reportConnectionError();
            port.closePort();
            if (failedIndex)
                *failedIndex = indices[start];
            return false;
        }
        // Every reply is read, also after a refusal, to stay in step with the server.
        for (std::size_t i = start; i < end; ++i) {
            auto reply = port.nextString();
            if (!reply) {
                reportConnectionError();
                port.closePort();
                // An earlier refusal in this batch has already set failedIndex, and a later loss
                // must not overwrite it.
                if (failedIndex && !refused)
                    *failedIndex = indices[i];
                return false;
            }
            if (!isAcceptable(*reply) && !refused) {
                refused = true;
                if (failedIndex)
                    *failedIndex = indices[i];
                observer().logError(
                    PDFormat(PDLocalizedString("%@: Couldn't delete message %d."), hostName(), indices[i]));
            }
        }
        // The batches share 800 steps by size: for 100 messages the first 64 add 512 and the other
        // 36 add 288.
        observer().setProgress(observer().progress() + static_cast<unsigned>((end - start) * 800 / indices.size()));
    }
    return !refused;
}

std::vector<HeaderPtr> PopTranslator::retrieveHeadersFrom(const HostObjectPtr& host)
{
    auto listed = listingSession(host, [this](int n, std::vector<HeaderPtr>& headers) {
        for (int i = 1; i <= n; ++i) {
            HeaderPtr header = mailHeaderAtIndex(i);
            // Stopping at the first failure leaves no gaps, so message n is at position n - 1,
            // which the LIST lines below rely on.
            if (!header)
                break;
            headers.push_back(std::move(header));
        }
        if (topRepliesCarrySizes_ || n <= 0)
            return;
        auto reply = command("LIST\r\n");
        if (!reply) {
            reportConnectionError();
        } else if (!isAcceptable(*reply)) {
            setServerError(*reply);
        } else {
            std::string line;
            while (nextReplyLine(line) == ReplyLine::Text) {
                char* end = nullptr;
                long number = std::strtol(line.c_str(), &end, 10);
                long size = std::strtol(end, nullptr, 10);
                // "2 1500" sets the size of headers[1] to 1500. Numbers past the last header read
                // are ignored.
                if (number >= 1 && static_cast<std::size_t>(number) <= headers.size() && size >= 0)
                    headers[static_cast<std::size_t>(number - 1)]->setSize(static_cast<std::uint32_t>(size));
            }
        }
    });
    // Lets the next listing try the sizes in TOP replies again.
    topRepliesCarrySizes_ = true;
    return listed;
}
