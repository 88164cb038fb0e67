/*
 * Speaks the IMAP dialogue for one account: log in, select a mailbox, fetch, mark, delete and log
 * out. command sends a tagged request and awaitReply reads up to that tag's reply, while
 * noteUntagged folds what the server says in between into sequence_, messages_ and capabilities_.
 * numberOfMessages has to run before messages are used, as it fills indexUids_, which turns the
 * core's message numbers into UIDs. Retrieval sends FETCH commands ahead in batches; tags that
 * nobody waits for are kept in outstanding_ so that their replies are recognized. A broken
 * dialogue ends in lose, which closes the port.
 */
#include "protocols/Imap4Translator.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDUserDefaults.h"
#include "model/Header.h"
#include "protocols/HostObject.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

using ImapSyntax::Value;

namespace {

// A literal kept in memory (a header, a mailbox name) is never larger than this; a
// message's body goes to the spool piece by piece, whatever its size.
constexpr std::uint64_t kMostKeptLiteral = 64u << 20;
// Sequence sets are cut into commands of about this length.
constexpr std::size_t kMostSetLength = 4000;

// Takes off one LF and then one CR, so a line ended by CR LF, by LF alone or not at all gives the
// same text.
std::string withoutLineEnd(std::string line)
{
    if (line.ends_with('\n'))
        line.pop_back();
    if (line.ends_with('\r'))
        line.pop_back();
    return line;
}

std::string upper(std::string text)
{
    // The cast to unsigned char is needed: toupper is undefined for negative values, which bytes
    // above 127 are where char is signed.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool endsWithIgnoringCase(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() &&
           PDString::compareIgnoringCase(text.substr(text.size() - suffix.size()), suffix) == 0;
}

// The first word of text and what follows its blank.
std::pair<std::string_view, std::string_view> splitWord(std::string_view text)
{
    // "OK done" gives "OK" and "done"; without a blank the whole text is the word and the rest is
    // empty. Both parts are views into text, which must outlive them.
    auto blank = text.find(' ');
    if (blank == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, blank), text.substr(blank + 1)};
}

// Accepts plain digits only. The limit of ten digits keeps the 64-bit sum from overflowing, and
// the last check holds the value to 32 bits: 4294967295 passes, 4294967296 does not.
std::optional<std::uint32_t> number(std::string_view text)
{
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffu)
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The value after the attribute named name in a FETCH list.
const Value* fetchItem(const Value& attributes, std::string_view name)
{
    // Names and values alternate, hence the step of two; the bound leaves out a last name that has
    // no value after it.
    for (std::size_t i = 0; i + 1 < attributes.items.size(); i += 2)
        if (attributes.items[i].isAtom(name))
            return &attributes.items[i + 1];
    return nullptr;
}

// The sets of the ascending UIDs, each short enough for one command.
std::vector<std::string> sequenceSets(const std::vector<std::uint32_t>& uids)
{
    std::vector<std::string> sets;
    std::vector<std::uint32_t> part;
    std::size_t length = 0;
    for (std::uint32_t uid : uids) {
        part.push_back(uid);
        // Eleven is the widest UID, ten digits, with its comma. A set is closed at 364 UIDs: 363 *
        // 11 = 3993 is still below 4000, 364 * 11 = 4004 is not.
        length += 11;
        if (length >= kMostSetLength) {
            sets.push_back(ImapSyntax::sequenceSet(part));
            part.clear();
            length = 0;
        }
    }
    if (!part.empty())
        sets.push_back(ImapSyntax::sequenceSet(part));
    return sets;
}

// The CR LF form of a message's text.
std::string withNetworkLineEnds(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An LF that already follows a CR is left alone, so "a\nb\r\n" becomes "a\r\nb\r\n" and
        // converting twice changes nothing more.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// Writes the literal of one message into the spool as it arrives: its header as received
// after the core's separator, then its lines with "From " lines escaped and CR LF made LF.
class MessageWriter {
public:
    explicit MessageWriter(ProtocolTranslator& translator) : translator_(translator)
    {
        // Observers stay quiet while the header lines come in one by one; writeHeader switches
        // them on again.
        header_->setNotifiesObservers(false);
    }

    // Pieces may break anywhere, even between CR and LF. Lines complete within a piece go to line
    // without being copied; a tail waits in partial_ for the next piece. "ab" and then "c\nd" give
    // the line "abc\n" and leave "d" waiting.
    void feed(std::string_view piece)
    {
        for (;;) {
            auto end = piece.find('\n');
            if (end == std::string_view::npos) {
                partial_.append(piece);
                return;
            }
            if (partial_.empty()) {
                line(piece.substr(0, end + 1));
            } else {
                partial_.append(piece.substr(0, end + 1));
                line(partial_);
                partial_.clear();
            }
            piece.remove_prefix(end + 1);
        }
    }

    // The spool takes whole lines: a last line without its end gets one.
    void finish()
    {
        if (!partial_.empty()) {
            partial_ += '\n';
            std::string last;
            // Moved out first, so that partial_ is already empty while line works on a view of the
            // text.
            last.swap(partial_);
            line(last);
        }
        // Without an empty line after it the header has not been written yet.
        if (inHeader_)
            writeHeader();
    }

private:
    // Needs a line that ends in LF, which feed and finish see to, because the line end is cut off
    // by length alone. The first empty line ends the header; from then on lines go straight to the
    // spool.
    void line(std::string_view text)
    {
        if (inHeader_) {
            if (text == "\r\n" || text == "\n") {
                writeHeader();
                translator_.writeLine("\n");
            } else {
                received_.append(text);
                std::string stored(text.ends_with("\r\n") ? text.substr(0, text.size() - 2) : text.substr(0, text.size() - 1));
                header_->addOther(stored + "\n");
            }
            return;
        }
        if (text.starts_with("From "))
            translator_.writeLine(">"); // never a separator line inside a message
        translator_.writeLine(text);
    }

    // correctHeader runs before the header is handed over, so its changes are in header_, while
    // received_ still has the lines just as the server sent them.
    void writeHeader()
    {
        inHeader_ = false;
        header_->setNotifiesObservers(true);
        translator_.correctHeader(header_);
        translator_.writeHeaderAsReceived(header_, received_);
        received_.clear();
    }

    ProtocolTranslator& translator_;
    HeaderPtr header_ = std::make_shared<Header>();
    bool inHeader_ = true;
    std::string partial_;
    std::string received_;
};

} // namespace

// --- The dialogue.

std::string ImapTranslator::currentAction() const
{
    char tag[16];
    // Only shows the next tag: whoever uses it must raise counter_ afterwards, or two commands
    // would share it. A counter of 1 gives "A000001".
    std::snprintf(tag, sizeof tag, "A%06u", counter_);
    return tag;
}

// Puts back what belongs to one connection, so that tags, positions and marks of the last one
// cannot be mistaken for this one's. The retrieval members are left alone on purpose of their use:
// a deletion session needs the UIDs that the retrieval session before it numbered.
void ImapTranslator::beginSession()
{
    counter_ = 1;
    greetingTaken_ = false;
    preauthenticated_ = false;
    lostReported_ = false;
    outOfStep_ = false;
    capabilities_.reset();
    byeText_.clear();
    loggingOut_ = false;
    outstanding_.clear();
    plan_.clear();
    planSent_ = 0;
    inFlight_.clear();
    bytesAhead_ = 0;
    early_.clear();
    selected_ = false;
    uidValidity_ = 0;
    sequence_.clear();
    indexUids_.clear();
    messages_.clear();
    pendingSeen_.clear();
    pendingExpunge_.clear();
}

// Treats the greeting like any untagged reply, so a capability list or a BYE in it counts.
// startTLS and userLogin both call this; the flag keeps the second call from noting the greeting
// again, which would bring back the capabilities that startTLS has thrown away.
void ImapTranslator::takeGreeting()
{
    if (greetingTaken_)
        return;
    greetingTaken_ = true;
    Response greeting{withoutLineEnd(connectResponse()), {}};
    if (greeting.text.starts_with("* PREAUTH"))
        preauthenticated_ = true;
    noteUntagged(greeting);
}

// Acts on the bracketed code at the start of a reply text. "[UIDVALIDITY 42] ok" splits into the
// code and the argument "42". Other codes and a bracket that is never closed are passed over, as
// they are no error.
void ImapTranslator::noteResponseCode(std::string_view text)
{
    if (!text.starts_with('['))
        return;
    auto close = text.find(']');
    if (close == std::string_view::npos)
        return;
    auto [code, argument] = splitWord(text.substr(1, close - 1));
    if (PDString::compareIgnoringCase(code, "ALERT") == 0) {
        std::string alert = PDString::stringWithoutWhitespacePrefix(std::string(text.substr(close + 1)));
        observer().logError(PDFormat("%@: %@", hostName(), alert));
    } else if (PDString::compareIgnoringCase(code, "CAPABILITY") == 0) {
        noteCapabilities(argument);
    } else if (PDString::compareIgnoringCase(code, "UIDVALIDITY") == 0) {
        uidValidity_ = number(argument).value_or(0);
    }
}

void ImapTranslator::noteCapabilities(std::string_view words)
{
    // Starts from an empty set: a new list replaces the old one, so a capability that the server
    // no longer names is gone.
    capabilities_.emplace();
    while (!words.empty()) {
        auto [word, next] = splitWord(words);
        if (!word.empty())
            capabilities_->insert(upper(std::string(word)));
        words = next;
    }
}

// Files the data of one FETCH reply under its UID. The position only leads to the UID, which comes
// from this reply or from an earlier one for the same position; while neither has given it, the
// data are dropped. Attributes that the reply leaves out keep their old value in messages_.
void ImapTranslator::noteFetch(std::size_t position, const Value& attributes)
{
    if (position == 0)
        return;
    if (position > sequence_.size())
        sequence_.resize(position, 0);
    if (const Value* uid = fetchItem(attributes, "UID"))
        if (auto value = number(uid->text))
            sequence_[position - 1] = *value;
    std::uint32_t uid = sequence_[position - 1];
    if (uid == 0)
        return;
    MessageInfo& info = messages_[uid];
    if (const Value* flags = fetchItem(attributes, "FLAGS")) {
        // A FLAGS list is the message's complete set, so one without \Seen makes the message
        // unread again.
        info.seen = false;
        for (const Value& flag : flags->items)
            info.seen = info.seen || flag.isAtom("\\Seen");
    }
    if (const Value* size = fetchItem(attributes, "RFC822.SIZE"))
        info.size = number(size->text).value_or(0);
}

// Keeps sequence_, the UID at each position with 0 for unknown, in step with the server. EXISTS
// sets its length; EXPUNGE takes a position out and moves the later ones down. With UIDs 4, 7 and
// 9, "* 2 EXPUNGE" leaves 4 and 9, and position 2 now means UID 9. indexUids_ is not touched, so
// the core's numbers keep their meaning.
void ImapTranslator::noteUntagged(const Response& response)
{
    std::string_view text = response.text;
    if (!text.starts_with("* "))
        return;
    auto [first, rest] = splitWord(text.substr(2));
    if (auto position = number(first)) {
        auto [kind, data] = splitWord(rest);
        if (PDString::compareIgnoringCase(kind, "EXISTS") == 0) {
            sequence_.resize(*position, 0);
        } else if (PDString::compareIgnoringCase(kind, "EXPUNGE") == 0) {
            if (*position >= 1 && *position <= sequence_.size())
                sequence_.erase(sequence_.begin() + (*position - 1));
        } else if (PDString::compareIgnoringCase(kind, "FETCH") == 0) {
            auto values = ImapSyntax::parseValues(data, response.literals);
            // Only a flag, as this method cannot end the dialogue; awaitReply looks at it after an
            // untagged reply and closes the connection.
            if (!values || values->size() != 1 || values->front().kind != Value::Kind::List)
                outOfStep_ = true;
            else
                noteFetch(*position, values->front());
        }
        return;
    }
    if (PDString::compareIgnoringCase(first, "CAPABILITY") == 0) {
        noteCapabilities(rest);
    } else if (PDString::compareIgnoringCase(first, "BYE") == 0) {
        noteResponseCode(rest);
        // A text that is not empty is also the sign that a BYE came, so a bare BYE needs a text of
        // its own.
        byeText_ = rest.empty() ? std::string("The server ended the session.") : std::string(rest);
    } else if (PDString::compareIgnoringCase(first, "OK") == 0 || PDString::compareIgnoringCase(first, "NO") == 0 ||
               PDString::compareIgnoringCase(first, "BAD") == 0 || PDString::compareIgnoringCase(first, "PREAUTH") == 0) {
        noteResponseCode(rest);
    }
}

// Reads one response, which spans several lines when it holds literals: after a line ending in
// "{5}" come five raw bytes and then the rest of the line. That rest is joined on, so "* 3 FETCH
// (UID 7 BODY[] {5}" and ")" become one text with the size still in it. route may supply a sink
// that takes the bytes as they arrive; otherwise they are kept in literals. Without a value,
// *lostReason says why, and the position in the stream can no longer be relied on.
std::optional<ImapTranslator::Response> ImapTranslator::readResponse(const LiteralRoute& route, std::string* lostReason)
{
    PDPortHandler& port = portHandler();
    // When the server has said goodbye, its words explain the closed connection better than the
    // port's error.
    auto lost = [&]() -> std::optional<Response> {
        *lostReason = byeText_.empty() ? port.error() : byeText_;
        return std::nullopt;
    };
    auto line = port.nextString();
    if (!line)
        return lost();
    Response response{withoutLineEnd(std::move(*line)), {}};
    while (auto size = ImapSyntax::literalSizeAtEnd(response.text)) {
        LiteralSink sink = route ? route(response.text, *size) : LiteralSink();
        if (sink) {
            if (!port.nextBytes(static_cast<std::size_t>(*size), sink))
                return lost();
            // An empty entry holds the place, so that later literals still match their order in
            // the text.
            response.literals.emplace_back();
        } else {
            if (*size > kMostKeptLiteral) {
                *lostReason = "The server sent a literal too large to keep.";
                return std::nullopt;
            }
            auto bytes = port.nextBytes(static_cast<std::size_t>(*size));
            if (!bytes)
                return lost();
            response.literals.push_back(std::move(*bytes));
        }
        line = port.nextString();
        if (!line)
            return lost();
        response.text += withoutLineEnd(std::move(*line));
    }
    return response;
}

// The single way out when the dialogue cannot go on. It sets the error and closes the port, so
// callers that see Status::Lost need not set an error, and later commands stop at the check for an
// open port. What was sent ahead is forgotten, as no reply to it can come any more.
ImapTranslator::Outcome ImapTranslator::lose(const std::string& reason)
{
    setError("%@", reason.empty() ? std::string("The connection to the server was lost.") : reason);
    portHandler().closePort();
    plan_.clear();
    inFlight_.clear();
    early_.clear();
    outstanding_.clear();
    return {Status::Lost, error()};
}

// After a lost connection the steps that follow fail too; the flag lets the user hear of it once a
// session.
void ImapTranslator::reportLost(const Outcome& outcome)
{
    if (lostReported_)
        return;
    lostReported_ = true;
    observer().logError(PDFormat("%@: %@", hostName(), outcome.text));
}

// Turns the waiting \Seen marks into command text and empties the list, so the caller has to send
// the text or the marks are lost. The tags go into outstanding_, which lets sendArguments and
// awaitReply accept their replies while they wait for another command.
std::string ImapTranslator::takePendingSeen()
{
    std::string commands;
    if (pendingSeen_.empty())
        return commands;
    // sequenceSets expects ascending UIDs, while the marks were added in the order of retrieval.
    std::sort(pendingSeen_.begin(), pendingSeen_.end());
    for (const std::string& set : sequenceSets(pendingSeen_)) {
        std::string tag = currentAction();
        ++counter_;
        // Sent ahead of the next command; its reply is read with that command's.
        commands += tag + " UID STORE " + set + " +FLAGS.SILENT (\\Seen)\r\n";
        outstanding_.insert(tag);
    }
    pendingSeen_.clear();
    return commands;
}

bool ImapTranslator::sendPendingSeen()
{
    std::string commands = takePendingSeen();
    return commands.empty() || portHandler().sendString(commands);
}

// Sends the command and stops at each literal for the server's consent. A five-byte text goes out
// as a line ending in "{5}"; only after a "+" follow the bytes. Untagged replies and replies to
// outstanding tags may come first and are dealt with on the way. True does not always mean that
// the whole command went out: a refusal before the literal is put into refusal_, where awaitReply
// finds it.
bool ImapTranslator::sendArguments(const std::string& tag, const std::vector<Argument>& arguments,
                                   std::string* lostReason)
{
    PDPortHandler& port = portHandler();
    std::string text = tag;
    for (const Argument& argument : arguments) {
        text += ' ';
        std::optional<std::string> inLine;
        if (!argument.isString)
            inLine = argument.text;
        else if (!argument.isLiteral)
            inLine = ImapSyntax::quoted(argument.text);
        if (inLine) {
            text += *inLine;
            continue;
        }
        // A synchronizing literal: the server says "+" before its bytes go.
        text += "{" + std::to_string(argument.text.size()) + "}\r\n";
        if (!port.sendString(text)) {
            *lostReason = port.error();
            return false;
        }
        // What follows the literal still belongs to the same command, so the next piece starts
        // without a tag.
        text.clear();
        for (;;) {
            auto response = readResponse({}, lostReason);
            if (!response)
                return false;
            if (response->text.starts_with("+"))
                break;
            if (response->text.starts_with("* ")) {
                noteUntagged(*response);
                if (!byeText_.empty()) {
                    *lostReason = byeText_;
                    return false;
                }
                continue;
            }
            auto [word, rest] = splitWord(response->text);
            if (word == tag) {
                // Refused before the literal: the reply is the command's.
                refusal_ = std::string(rest);
                return true;
            }
            if (!outstanding_.erase(std::string(word))) {
                *lostReason = "The server's reply is out of step with the dialogue.";
                return false;
            }
        }
        if (!port.sendData(argument.text)) {
            *lostReason = port.error();
            return false;
        }
    }
    // The command needs its own line end even when its last argument was a literal, as the
    // literal's bytes do not count as one.
    if (!port.sendString(text + "\r\n")) {
        *lostReason = port.error();
        return false;
    }
    return true;
}

// Runs one command up to its reply. The order matters: commands sent ahead are given up first,
// then the \Seen marks go out, and only then is the tag taken, since the marks use up tags too.
// refusal_ is cleared so that awaitReply cannot take an older refusal for this command's.
ImapTranslator::Outcome ImapTranslator::command(const std::vector<Argument>& arguments, const UntaggedHandler& untagged,
                                                const LiteralRoute& route)
{
    PDPortHandler& port = portHandler();
    if (!port.isLoggedIn())
        return {Status::Lost, error().empty() ? std::string("The connection to the server is closed.") : error()};
    // Anything but the planned FETCH in turn puts the commands sent ahead out of use.
    if (!inFlight_.empty())
        dropAhead();
    std::string reason;
    if (!sendPendingSeen())
        return lose(port.error());
    std::string tag = currentAction();
    ++counter_;
    refusal_.reset();
    if (!sendArguments(tag, arguments, &reason))
        return lose(reason);
    return awaitReply(tag, untagged, route);
}

// Reads until the reply with this tag comes. An untagged reply is noted first and then passed to
// untagged, so a handler finds messages_ up to date; it may stem from an earlier command, so
// handlers have to check the UID. A reply to an outstanding tag is taken off the list, and of its
// result only a response code is used. Any other tag, or a stray "+", means that the two sides
// disagree on where they are, and the connection is closed.
ImapTranslator::Outcome ImapTranslator::awaitReply(const std::string& tag, const UntaggedHandler& untagged,
                                                   const LiteralRoute& route)
{
    auto finish = [&](std::string_view reply) -> Outcome {
        auto [status, text] = splitWord(reply);
        noteResponseCode(text);
        Status kind = PDString::compareIgnoringCase(status, "OK") == 0   ? Status::Ok
                      : PDString::compareIgnoringCase(status, "NO") == 0 ? Status::No
                                                                          : Status::Bad;
        // A reply that is only a status word has no text, so the word itself serves as the
        // message.
        return {kind, std::string(text.empty() ? reply : text)};
    };
    // The server has already answered this tag while a literal was waiting; reading on would wait
    // for a reply that does not come.
    if (refusal_) {
        std::string reply = std::move(*refusal_);
        refusal_.reset();
        return finish(reply);
    }

    std::string reason;
    for (;;) {
        auto response = readResponse(route, &reason);
        if (!response)
            return lose(reason);
        const std::string& text = response->text;
        if (text.starts_with("* ")) {
            noteUntagged(*response);
            if (outOfStep_)
                return lose("The server's reply is out of step with the dialogue.");
            // A server answers LOGOUT with BYE before the tagged OK, so during the logout it is no
            // loss.
            if (!byeText_.empty() && !loggingOut_)
                return lose(byeText_);
            if (untagged)
                untagged(*response);
            continue;
        }
        auto [word, rest] = splitWord(text);
        if (word == tag)
            return finish(rest);
        if (outstanding_.erase(std::string(word))) {
            noteResponseCode(splitWord(rest).second);
            continue;
        }
        return lose("The server's reply is out of step with the dialogue.");
    }
}

bool ImapTranslator::hasCapability(const std::string& name)
{
    if (!capabilities_) {
        // Asked only while no list is known. The answer comes in through noteUntagged and not
        // through the outcome; if none came, an empty set is stored so that the question is not
        // repeated for each name.
        command({raw("CAPABILITY")});
        if (!capabilities_)
            capabilities_.emplace();
    }
    return capabilities_->count(upper(name)) != 0;
}

// --- Login and logout.

bool ImapTranslator::startTLS()
{
    takeGreeting();
    if (!byeText_.empty()) {
        setError("%@", byeText_);
        return false;
    }
    if (!hasCapability("STARTTLS")) {
        // With the port closed the real reason has already been set by lose and must not be
        // replaced by this one.
        if (portHandler().isLoggedIn())
            setError("%@", "The server does not offer STARTTLS, so the connection cannot be encrypted; nothing "
                           "was sent.");
        return false;
    }
    Outcome outcome = command({raw("STARTTLS")});
    if (outcome.status == Status::Lost)
        return false;
    if (!outcome.ok()) {
        setError("The server refused STARTTLS: %@", outcome.text);
        return false;
    }
    if (!portHandler().startTLS()) {
        setError("%@", portHandler().error());
        return false;
    }
    // What the server said in clear text may have been forged on the way.
    capabilities_.reset();
    return true;
}

bool ImapTranslator::userLogin()
{
    // IMAP sends the user name and the password in one LOGIN command, so this step only takes the
    // greeting and passwordLogin does the rest.
    takeGreeting();
    if (!byeText_.empty()) {
        setError("%@", byeText_);
        return false;
    }
    observer().setProgress(25);
    return true;
}

bool ImapTranslator::passwordLogin()
{
    // After a PREAUTH greeting the session is already logged in, and LOGIN is not allowed there.
    if (preauthenticated_)
        return true;
    // This check and the next come before LOGIN, because the password would already have been sent
    // by the time the server refused it.
    if (refusesClearTextPassword()) {
        portHandler().closePort();
        return false;
    }
    if (hasCapability("LOGINDISABLED")) {
        setError("%@", "The server takes no password over this connection (LOGINDISABLED); choose TLS or STARTTLS "
                       "for the account.");
        portHandler().closePort();
        return false;
    }
    // The capabilities change with the login; the reply may give them anew.
    capabilities_.reset();
    const HostObjectPtr& host = contextHost();
    Outcome outcome = command({raw("LOGIN"), string(host->username()), string(host->password())});
    if (!outcome.ok()) {
        if (outcome.status != Status::Lost)
            setError("%@", outcome.text);
        portHandler().closePort();
        return false;
    }
    observer().setProgress(50);
    return true;
}

bool ImapTranslator::logOut()
{
    if (!portHandler().isLoggedIn())
        return true;
    observer().setProgress(975);
    bool expunged = true;
    // The methods that delete by index only mark their messages; the removal happens here. It
    // needs the selected mailbox, since UIDs mean nothing outside it.
    if (selected_ && !pendingExpunge_.empty()) {
        std::vector<std::uint32_t> uids;
        // The swap empties the list before the expunge, so a second logOut cannot repeat it.
        uids.swap(pendingExpunge_);
        std::sort(uids.begin(), uids.end());
        expunged = deleteAndExpunge(uids);
    }
    loggingOut_ = true;
    Outcome outcome = command({raw("LOGOUT")});
    loggingOut_ = false;
    portHandler().closePort();
    if (!outcome.ok()) {
        if (outcome.status != Status::Lost)
            setError("%@", outcome.text);
        return false;
    }
    observer().setProgress(1000);
    // The logout went well, but a refused expunge still makes the result false.
    return expunged;
}

// --- Messages.

int ImapTranslator::numberOfMessages()
{
    // Selects the mailbox and numbers its messages. The EXISTS reply to SELECT sizes sequence_ and
    // the FETCH replies fill in the UIDs, both through noteUntagged. With UIDs 4, 7 and 9, the
    // copy in indexUids_ makes index 2 mean UID 7 for the rest of the session, even when an
    // expunge moves the positions. 0 is returned for an empty mailbox and for a failure alike;
    // selected_ tells them apart.
    selected_ = false;
    uidValidity_ = 0;
    sequence_.clear();
    indexUids_.clear();
    messages_.clear();
    pendingExpunge_.clear();

    Outcome outcome = command({raw("SELECT"), mailboxName(mailboxToSelect())});
    // In an empty mailbox there is no message for 1:* to name, so nothing is fetched.
    if (outcome.ok() && !sequence_.empty())
        outcome = command({raw("FETCH"), raw("1:*"), raw("(UID FLAGS RFC822.SIZE)")});
    if (outcome.status == Status::Lost) {
        reportLost(outcome);
        return 0;
    }
    if (!outcome.ok()) {
        observer().logError(selectFailure());
        return 0;
    }
    selected_ = true;
    indexUids_ = sequence_;
    // Kept beyond this session, so that a later deletion session can turn the numbers of this
    // retrieval into the same UIDs.
    if (!sessionIsDeletion_) {
        retrievalKnown_ = true;
        retrievalValidity_ = uidValidity_;
        retrievalUids_ = indexUids_;
    }
    return static_cast<int>(indexUids_.size());
}

// Indices start at 1. A stored 0 is a message whose UID was not given, and it is treated like an
// index out of range.
std::optional<std::uint32_t> ImapTranslator::uidOfIndex(int index) const
{
    if (index < 1 || static_cast<std::size_t>(index) > indexUids_.size() || indexUids_[index - 1] == 0)
        return std::nullopt;
    return indexUids_[index - 1];
}

// The id joins the mailbox's UIDVALIDITY and the UID, such as "42/7", because a UID alone may name
// another message once the validity has changed. Without a stated validity there is no id.
std::optional<std::string> ImapTranslator::uniqueIdAtIndex(int index)
{
    // The core's deletion asks before any count.
    if (!selected_ && portHandler().isLoggedIn())
        numberOfMessages();
    std::optional<std::uint32_t> uid;
    // The binary search relies on indexUids_ being in ascending order, which holds because IMAP
    // gives later positions higher UIDs.
    if (sessionIsDeletion_ && retrievalKnown_) {
        // By the numbers of the retrieval, while that message is still there.
        if (retrievalValidity_ == uidValidity_ && index >= 1 && static_cast<std::size_t>(index) <= retrievalUids_.size() &&
            std::binary_search(indexUids_.begin(), indexUids_.end(), retrievalUids_[index - 1]))
            uid = retrievalUids_[index - 1];
    } else {
        uid = uidOfIndex(index);
    }
    if (!uid || uidValidity_ == 0)
        return std::nullopt;
    return std::to_string(uidValidity_) + "/" + std::to_string(*uid);
}

// Plans the messages that takeSentAhead will fetch, in the order in which the core is to ask for
// them. Read messages are left out unless they are wanted; one whose state is unknown is planned.
// Nothing is sent yet.
void ImapTranslator::willRetrieve(const std::vector<int>& indices)
{
    dropAhead();
    for (int index : indices) {
        auto uid = uidOfIndex(index);
        if (!uid)
            continue;
        auto info = messages_.find(*uid);
        if (retrieveReadMessages() || info == messages_.end() || !info->second.seen)
            plan_.push_back(index);
    }
    // A single message gains nothing from being sent ahead; retrieveMessageAtIndex then fetches it
    // with a command of its own.
    if (plan_.size() < 2)
        plan_.clear();
}

// Gives the tag of the FETCH already sent for index, after sending the next batch if one is due.
// No value means that index is not next in the plan or that the connection broke; the caller tells
// these apart by whether the port is still open.
std::optional<std::string> ImapTranslator::takeSentAhead(int index)
{
    // Enough ahead that the server never waits for the client, sent in batches once half
    // have been read; the \Seen marks of the messages stored since go in front, in one
    // command, as a command for each costs the server more than the message. Bodies that
    // come before their turn wait in memory, so the stated sizes in flight are bounded
    // too; a larger message goes alone.
    constexpr std::size_t kAhead = 64;
    constexpr std::uint64_t kMostBytesAhead = 8u << 20;
    bool next = inFlight_.empty() ? planSent_ < plan_.size() && plan_[planSent_] == index
                                  : inFlight_.front().index == index;
    if (!next)
        return std::nullopt;
    std::string batch;
    // Each call takes one command out of flight. From a full 64 it goes down to 32, and then up to
    // 32 more are sent in one go.
    if (inFlight_.size() <= kAhead / 2 && planSent_ < plan_.size()) {
        batch = takePendingSeen();
        while (planSent_ < plan_.size() && inFlight_.size() < kAhead) {
            int following = plan_[planSent_];
            std::uint32_t uid = *uidOfIndex(following);
            std::uint64_t size = messages_[uid].size;
            // Two messages of 3 MiB go out together; a third would make 9 MiB, above the limit of
            // 8, and waits. With nothing in flight the limit is not applied, or a message of 20
            // MiB would never be sent.
            if (!inFlight_.empty() && bytesAhead_ + size > kMostBytesAhead)
                break;
            ++planSent_;
            bytesAhead_ += size;
            std::string tag = currentAction();
            ++counter_;
            batch += tag + " UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])\r\n";
            inFlight_.push_back({following, uid, tag});
        }
    }
    PDPortHandler& port = portHandler();
    if (!batch.empty() && !port.sendString(batch)) {
        lose(port.error());
        return std::nullopt;
    }
    if (inFlight_.empty() || inFlight_.front().index != index) {
        dropAhead();
        return std::nullopt;
    }
    std::string tag = std::move(inFlight_.front().tag);
    // A FETCH reply may have changed the stored size since it was added, so min keeps the unsigned
    // sum from wrapping below 0.
    bytesAhead_ -= std::min(bytesAhead_, static_cast<std::uint64_t>(messages_[inFlight_.front().uid].size));
    inFlight_.pop_front();
    return tag;
}

// Gives up the plan, although the server will still answer what was sent. Moving the tags to
// outstanding_ lets those replies be passed over instead of looking like a broken dialogue. Bodies
// that came early are thrown away, so their messages need a new FETCH when they are asked for.
void ImapTranslator::dropAhead()
{
    for (const Ahead& ahead : inFlight_)
        outstanding_.insert(ahead.tag);
    inFlight_.clear();
    plan_.clear();
    planSent_ = 0;
    bytesAhead_ = 0;
    early_.clear();
}

// Gives a sink for a body that arrives before its turn. There is none for a message not in flight
// or one whose body is already here; readResponse then keeps the literal in the response, which is
// soon dropped. The sink writes through a reference into early_, so the entry must stay until the
// literal has been read.
ImapTranslator::LiteralSink ImapTranslator::earlyBody(std::uint32_t uid)
{
    bool inFlight = std::any_of(inFlight_.begin(), inFlight_.end(), [uid](const Ahead& a) { return a.uid == uid; });
    if (!inFlight || early_.count(uid))
        return {};
    std::string& body = early_[uid];
    return [&body](std::string_view piece) { body.append(piece); };
}

// Tells whose body is about to come while the response is still incomplete. From "* 3 FETCH (UID 7
// BODY[] {5}" it goes through the pairs of name and value and returns 7; if UID is not among them,
// position 3 is looked up in sequence_. 0 means unknown. before must start with "* ", which the
// caller checks.
std::uint32_t ImapTranslator::fetchedUid(std::string_view before) const
{
    auto [position, rest] = splitWord(before.substr(2));
    auto [kind, items] = splitWord(rest);
    if (PDString::compareIgnoringCase(kind, "FETCH") != 0)
        return 0;
    if (items.starts_with('('))
        items.remove_prefix(1);
    while (!items.empty()) {
        auto [name, next] = splitWord(items);
        auto [value, after] = splitWord(next);
        if (PDString::compareIgnoringCase(name, "UID") == 0)
            return number(value).value_or(0);
        // Only atoms and numbers come before the literal of BODY[].
        items = after;
    }
    auto n = number(position);
    return n && *n >= 1 && *n <= sequence_.size() ? sequence_[*n - 1] : 0;
}

// Puts one message into the spool. Its FETCH is either one sent ahead, whose reply is only
// awaited, or a command of its own. The body comes from early_ or is streamed to the writer
// through route. Success needs both an OK and a body, because a server answers OK even when the
// UID no longer exists.
bool ImapTranslator::retrieveMessageAtIndex(int index)
{
    auto uid = uidOfIndex(index);
    if (!portHandler().isLoggedIn())
        return false; // the session was lost, and that was told
    if (!uid) {
        observer().logError(PDFormat(PDLocalizedString("%@: Problem fetching message %d."), hostName(), index));
        return false;
    }
    std::optional<std::string> ahead = takeSentAhead(index);
    if (!portHandler().isLoggedIn()) {
        reportLost({Status::Lost, error()});
        return false;
    }
    MessageInfo& info = messages_[*uid];
    // One read since the plan was made is still read off the connection, then passed over.
    bool passOver = !retrieveReadMessages() && info.seen;
    if (passOver && !ahead)
        return false;
    // Copied now, because a FLAGS reply during the fetch may change info.
    bool wasSeen = info.seen;

    // BODY.PEEK[] leaves the flags alone; \Seen is set only once the message is in the
    // spool (with a later command: the next batch sent ahead, or whatever follows the
    // retrieval), so a message that failed is not marked read.
    MessageWriter writer(*this);
    bool gotBody = false;
    if (auto early = early_.find(*uid); ahead && early != early_.end()) {
        writer.feed(early->second);
        early_.erase(early);
        gotBody = true;
    }
    // Only BODY[] literals are routed. A body with another UID goes to earlyBody, since the server
    // may answer the commands sent ahead in a different order.
    LiteralRoute route = [&](const std::string& before, std::uint64_t size) -> LiteralSink {
        if (!before.starts_with("* ") || !endsWithIgnoringCase(before, "BODY[] {" + std::to_string(size) + "}"))
            return {};
        std::uint32_t fetched = fetchedUid(before);
        if (fetched != *uid || gotBody)
            return earlyBody(fetched);
        gotBody = true;
        return [&writer](std::string_view piece) { writer.feed(piece); };
    };
    Outcome outcome = ahead ? awaitReply(*ahead, {}, route)
                            : command({raw("UID FETCH"), raw(std::to_string(*uid)), raw("(BODY.PEEK[])")}, {}, route);
    if (outcome.status == Status::Lost) {
        reportLost(outcome);
        return false;
    }
    if (passOver)
        return false;
    if (!outcome.ok() || !gotBody) {
        observer().logError(PDFormat(PDLocalizedString("%@: Problem fetching message %d."), hostName(), index));
        return false;
    }
    writer.finish();
    if (!wasSeen)
        pendingSeen_.push_back(*uid);
    // Noted without waiting for the server: the store is sent later, and its .SILENT form asks for
    // no FLAGS reply that would bring the change back.
    messages_[*uid].seen = true;
    return true;
}

// Takes the lines up to the first empty one, with or without a CR before the LF, and also a last
// line without an LF. Observers are switched on only after the size, the read state and the
// corrections are in, so they do not see a half-built header.
HeaderPtr ImapTranslator::headerFromText(const std::string& text, const MessageInfo& info) const
{
    auto header = std::make_shared<Header>();
    header->setNotifiesObservers(false);
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.ends_with('\r'))
            line.pop_back();
        if (line.empty())
            break;
        header->addOther(line + "\n");
    }
    header->setSize(info.size);
    header->setRead(info.seen);
    correctHeader(header);
    header->setNotifiesObservers(true);
    return header;
}

HeaderPtr ImapTranslator::mailHeaderAtIndex(int index)
{
    auto uid = uidOfIndex(index);
    if (!portHandler().isLoggedIn())
        return nullptr;
    auto problem = [&]() -> HeaderPtr {
        observer().logError(
            PDFormat(PDLocalizedString("%@: Problem retrieving header for message %d."), hostName(), index));
        return nullptr;
    };
    if (!uid)
        return problem();
    std::optional<std::string> text;
    // FETCH data for other messages may come in during this command, so the UID decides whether
    // the text is taken.
    auto collect = [&](const Response& response) {
        if (auto fetched = fetchedHeader(response); fetched && fetched->first == *uid)
            text = std::move(fetched->second);
    };
    Outcome outcome = command({raw("UID FETCH"), raw(std::to_string(*uid)), raw("(FLAGS RFC822.SIZE BODY.PEEK[HEADER])")},
                              collect);
    if (outcome.status == Status::Lost) {
        reportLost(outcome);
        return nullptr;
    }
    if (!outcome.ok() || !text)
        return problem();
    // messages_ already has the flags and the size from this same reply, because awaitReply notes
    // a response before it passes it to collect.
    HeaderPtr header = headerFromText(*text, messages_[*uid]);
    if (!isRetrieving()) {
        SessionObserver& progress = observer();
        progress.setProgress(progress.progress() + 1);
        progress.synchronizeProgress();
    }
    return header;
}

// Takes the UID and the header text out of one FETCH reply. A reply of another kind, or one that
// lacks either, gives nothing, so handlers can pass on untagged replies without sorting them
// first. The text must start with "* ", as the first two characters are skipped unseen.
std::optional<std::pair<std::uint32_t, std::string>> ImapTranslator::fetchedHeader(const Response& response)
{
    auto [first, rest] = splitWord(std::string_view(response.text).substr(2));
    auto [kind, data] = splitWord(rest);
    if (PDString::compareIgnoringCase(kind, "FETCH") != 0)
        return std::nullopt;
    auto values = ImapSyntax::parseValues(data, response.literals);
    const Value* uid = values ? fetchItem(values->front(), "UID") : nullptr;
    const Value* body = values ? fetchItem(values->front(), "BODY[HEADER]") : nullptr;
    if (!uid || !body || !number(uid->text))
        return std::nullopt;
    return std::pair{*number(uid->text), body->text};
}

std::vector<HeaderPtr> ImapTranslator::retrieveHeadersFrom(const HostObjectPtr& host)
{
    return listingSession(host, [this](int n, std::vector<HeaderPtr>& headers) {
        if (n < 1)
            return;
        SessionObserver& progress = observer();
        // One command for all of them.
        std::unordered_map<std::uint32_t, std::string> texts;
        // Gathered by UID first, so the order in which the replies arrive does not matter; the
        // loop below puts the headers into message order.
        auto collect = [&](const Response& response) {
            if (auto fetched = fetchedHeader(response))
                texts[fetched->first] = std::move(fetched->second);
        };
        Outcome outcome =
            command({raw("FETCH"), raw("1:*"), raw("(UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])")}, collect);
        if (outcome.status == Status::Lost)
            reportLost(outcome);
        for (std::uint32_t uid : indexUids_) {
            auto found = texts.find(uid);
            // Stopping at the first gap keeps a header's place in the list equal to its message
            // number. If the third of five is missing, only the first two are listed.
            if (found == texts.end())
                break;
            headers.push_back(headerFromText(found->second, messages_[uid]));
            progress.setProgress(progress.progress() + 1);
        }
        progress.synchronizeProgress();
    });
}

// --- Deleting.

std::optional<std::vector<std::uint32_t>> ImapTranslator::uidsForDeletion(const std::vector<int>& numbers, int* failed)
{
    // The numbers become UIDs all together or not at all. In a deletion session they are read in
    // the numbering of the retrieval and not in that of the new SELECT, because messages may have
    // come or gone in between.
    bool fromRetrieval = retrievalKnown_ && sessionIsDeletion_;
    if (fromRetrieval && retrievalValidity_ != uidValidity_) {
        if (failed && !numbers.empty())
            *failed = numbers.front();
        observer().logError(PDFormat("%@: the mailbox's UIDVALIDITY changed since its messages were retrieved (%u, now "
                                     "%u): its messages may be others now, so none were deleted.",
                                     hostName(), retrievalValidity_, uidValidity_));
        return std::nullopt;
    }
    const std::vector<std::uint32_t>& uids = fromRetrieval ? retrievalUids_ : indexUids_;
    std::vector<std::uint32_t> chosen;
    for (int n : numbers) {
        if (n < 1 || static_cast<std::size_t>(n) > uids.size() || uids[n - 1] == 0) {
            if (failed)
                *failed = n;
            observer().logError(PDFormat(PDLocalizedString("%@: Couldn't delete message %d."), hostName(), n));
            return std::nullopt;
        }
        chosen.push_back(uids[n - 1]);
    }
    // sequenceSets needs ascending order, and a message named twice is stored once. Numbers 3, 1,
    // 3 over UIDs 4, 7, 9 give 9, 4, 9 and end as 4, 9.
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    return chosen;
}

// Marks the messages and then removes them; a refused mark ends the method before anything is
// expunged. uids must not be empty, because the plain EXPUNGE below would be sent all the same;
// both callers check for that.
bool ImapTranslator::deleteAndExpunge(const std::vector<std::uint32_t>& uids)
{
    auto refused = [&](const Outcome& outcome) {
        if (outcome.status == Status::Lost)
            reportLost(outcome);
        else
            observer().logError(PDFormat("%@: %@", hostName(), outcome.text));
        return false;
    };
    std::vector<std::string> sets = sequenceSets(uids);
    for (const std::string& set : sets) {
        Outcome outcome = command({raw("UID STORE"), raw(set), raw("+FLAGS.SILENT (\\Deleted)")});
        if (!outcome.ok())
            return refused(outcome);
    }
    // UID EXPUNGE removes only the messages named, while EXPUNGE removes whatever is marked
    // \Deleted in the mailbox.
    if (hasCapability("UIDPLUS")) {
        for (const std::string& set : sets) {
            Outcome outcome = command({raw("UID EXPUNGE"), raw(set)});
            if (!outcome.ok())
                return refused(outcome);
        }
    } else {
        Outcome outcome = command({raw("EXPUNGE")});
        if (!outcome.ok())
            return refused(outcome);
    }
    return true;
}

// Only marks the message and remembers its UID; logOut expunges them together. A false result
// leaves pendingExpunge_ without this message.
bool ImapTranslator::deleteMessageAtIndex(int index)
{
    SessionObserver& progress = observer();
    unsigned count = static_cast<unsigned>(indexUids_.size());
    // Index 2 of 4 gives 850 + 2 * 25 = 900. With more than 100 messages the whole-number division
    // gives 0 and the progress stays at 850; the test of count avoids a division by 0.
    progress.setProgress(850 + static_cast<unsigned>(index) * (count ? 100 / count : 0));
    if (!portHandler().isLoggedIn())
        return false;
    // The core's deletion asks for no count first.
    if (!selected_ && (numberOfMessages(), !selected_))
        return false;
    auto uids = uidsForDeletion({index}, nullptr);
    if (!uids)
        return false;
    Outcome outcome = command({raw("UID STORE"), raw(std::to_string(uids->front())), raw("+FLAGS.SILENT (\\Deleted)")});
    if (outcome.status == Status::Lost) {
        reportLost(outcome);
        return false;
    }
    if (!outcome.ok()) {
        observer().logError(PDFormat(PDLocalizedString("%@: Couldn't delete message %d."), hostName(), index));
        return false;
    }
    pendingExpunge_.push_back(uids->front());
    return true;
}

// Marks many messages without waiting for each reply: up to 16 stores are in flight, and after 8
// replies more are sent, so 20 messages go out as 16 and then 4. Fewer than two messages, or a
// closed port, are left to the base class. At the first failure no further stores are added, the
// replies still due are read, and *failedIndex gets the number of the message that failed.
bool ImapTranslator::deleteMessagesAtIndices(const std::vector<int>& indices, int* failedIndex)
{
    constexpr std::size_t kAhead = 16;
    if (indices.size() < 2 || !portHandler().isLoggedIn())
        return ProtocolTranslator::deleteMessagesAtIndices(indices, failedIndex);
    if (!selected_ && (numberOfMessages(), !selected_)) {
        if (failedIndex)
            *failedIndex = indices.front();
        return false;
    }
    SessionObserver& progress = observer();
    unsigned count = static_cast<unsigned>(indexUids_.size());
    // The UID STORE commands in flight, as the FETCH commands of a retrieval are.
    std::deque<Ahead> inFlight;
    std::size_t sent = 0;
    std::optional<int> failed;
    bool lost = false;
    std::vector<std::uint32_t> unmark;
    while (!lost && (sent < indices.size() || !inFlight.empty())) {
        std::string batch = failed ? std::string() : takePendingSeen();
        while (!failed && sent < indices.size() && inFlight.size() < kAhead) {
            int index = indices[sent];
            auto uid = uidsForDeletion({index}, nullptr);
            if (!uid) {
                failed = index;
                break;
            }
            ++sent;
            std::string tag = currentAction();
            ++counter_;
            batch += tag + " UID STORE " + std::to_string(uid->front()) + " +FLAGS.SILENT (\\Deleted)\r\n";
            inFlight.push_back({index, uid->front(), tag});
        }
        if (!batch.empty() && !portHandler().sendString(batch)) {
            if (!failed)
                failed = inFlight.empty() ? indices[std::min(sent, indices.size() - 1)] : inFlight.front().index;
            reportLost(lose(portHandler().error()));
            lost = true;
            break;
        }
        // Read half the window, then send more.
        for (std::size_t read = 0; !inFlight.empty() && (failed || sent == indices.size() || read < kAhead / 2);
             ++read) {
            Ahead store = std::move(inFlight.front());
            inFlight.pop_front();
            // The oldest comes first: the tags of this window are not in outstanding_, so while a
            // later one was awaited, the reply to an earlier one would look like a broken
            // dialogue.
            Outcome outcome = awaitReply(store.tag);
            if (outcome.status == Status::Lost) {
                if (!failed)
                    failed = store.index;
                reportLost(outcome);
                lost = true;
                break;
            }
            if (!outcome.ok()) {
                if (!failed) {
                    observer().logError(
                        PDFormat(PDLocalizedString("%@: Couldn't delete message %d."), hostName(), store.index));
                    failed = store.index;
                }
                continue;
            }
            // This store succeeded, but a failure is already known. The mark has to come off
            // again, because a plain EXPUNGE at logout would remove the message even though it is
            // not in pendingExpunge_.
            if (failed) {
                unmark.push_back(store.uid);
                continue;
            }
            pendingExpunge_.push_back(store.uid);
            progress.setProgress(850 + static_cast<unsigned>(store.index) * (count ? 100 / count : 0));
        }
    }
    if (!failed)
        return true;
    if (failedIndex)
        *failedIndex = *failed;
    if (!lost && !unmark.empty()) {
        std::sort(unmark.begin(), unmark.end());
        // A refused store does not stop the loop, so the other sets still get their marks taken
        // off; only a lost connection does.
        for (const std::string& set : sequenceSets(unmark)) {
            Outcome outcome = command({raw("UID STORE"), raw(set), raw("-FLAGS.SILENT (\\Deleted)")});
            if (outcome.status == Status::Lost) {
                reportLost(outcome);
                break;
            }
        }
    }
    return false;
}

bool ImapTranslator::deleteMail(const std::vector<int>& indices, const HostObjectPtr& host, int* failedIndex)
{
    // Held for the core's whole deletion, because uniqueIdAtIndex and uidsForDeletion ask
    // sessionIsDeletion_ at each message and not just at login.
    DeletionSession scope(*this);
    return ProtocolTranslator::deleteMail(indices, host, failedIndex);
}

// --- Whole sessions.

bool ImapTranslator::beginWholeSession()
{
    observer().setProgress(0);
    observer().synchronizeProgress();
    // Cleared first, so that the check for an empty error below shows whether login gave a reason
    // of its own.
    setError("%@", "");
    if (!contextHost()) {
        setError("%@", "No account to connect to.");
        return false;
    }
    if (!login(contextHost())) {
        if (error().empty())
            setError("%@", portHandler().error());
        // A start that fails is also ended here, so callers return at once and must not call
        // endWholeSession themselves.
        endWholeSession();
        return false;
    }
    return true;
}

void ImapTranslator::endWholeSession()
{
    // logOut may set an error of its own. The one from the command before it is what the caller
    // has to see, so it is put back afterwards.
    std::string kept = error();
    // An exception from the logout must not hide the result of the command; the port is closed
    // below either way.
    try {
        logOut();
    } catch (...) {
    }
    portHandler().closePort();
    if (!kept.empty())
        setError("%@", kept);
    observer().setProgressMaximum(1000);
    observer().setProgress(1000);
    observer().synchronizeProgress();
}

// --- IMAP4.

std::string Imap4Translator::protocolName()
{
    return PDDefaults::IMAP4;
}

int Imap4Translator::protocolPort()
{
    static std::once_flag registered;
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // Registered once and before the first read, so that integerForKey has a value to find.
    std::call_once(registered, [&defaults] { defaults.registerDefaults({{PDDefaults::IMAP4, PDPlist("143")}}); });
    return static_cast<int>(defaults.integerForKey(PDDefaults::IMAP4));
}

ProtocolTranslator::TranslatorClass Imap4Translator::translatorClass()
{
    return {protocolName(), &Imap4Translator::protocolPort, [] { return std::make_shared<Imap4Translator>(); }};
}

std::string Imap4Translator::selectFailure() const
{
    return PDFormat(PDLocalizedString("%@: Unable to select mailbox %@"), hostName(), mailbox_);
}

// Deletes in sets within one session instead of message by message: log in, select, turn the
// numbers into UIDs, then mark and expunge. No indices, or deletion switched off, counts as
// success without a connection. On an exception the session is closed and the progress finished
// before it is passed on.
bool Imap4Translator::deleteMail(const std::vector<int>& indices, const HostObjectPtr& host, int* failedIndex)
{
    PD_REQUIRE(host);
    if (indices.empty() || !deleteMessages())
        return true;
    DeletionSession scope(*this);
    SessionObserver& progress = observer();
    progress.setProgress(0);
    bool deleted = false;
    try {
        if (login(host)) {
            // The first number stands for the failure unless uidsForDeletion names another, since
            // a refused store or expunge concerns a whole set and not one message.
            int failed = indices.front();
            numberOfMessages();
            if (isSelected()) {
                if (auto uids = uidsForDeletion(indices, &failed)) {
                    progress.setProgress(500);
                    // deleteAndExpunge must not be given an empty list, so that case is settled
                    // here.
                    deleted = uids->empty() || deleteAndExpunge(*uids);
                }
            }
            if (!deleted && failedIndex)
                *failedIndex = failed;
        }
        logOut();
        portHandler().closePort();
    } catch (...) {
        // The inner try keeps an exception from the logout from taking the place of the one being
        // handled, which is rethrown below.
        try {
            logOut();
        } catch (...) {
        }
        portHandler().closePort();
        progress.setProgress(1000);
        throw;
    }
    progress.setProgress(1000);
    return deleted;
}

// No value means failure, with the reason in error(); an empty list means that the server named no
// mailbox. The error is set before endWholeSession, which keeps it through the logout.
std::optional<std::vector<ImapSyntax::ListEntry>> Imap4Translator::mailboxesAtPath(const std::string& reference,
                                                                                   const std::string& pattern)
{
    if (!beginWholeSession())
        return std::nullopt;
    observer().setProgress(200);
    std::vector<ImapSyntax::ListEntry> entries;
    auto collect = [&](const Response& response) {
        std::optional<std::string> literal;
        // A server may send a mailbox name as a literal, whose bytes are not in the response text
        // and have to be passed along.
        if (!response.literals.empty())
            literal = response.literals.front();
        if (auto entry = ImapSyntax::parseListReply(response.text, literal)) {
            entries.push_back(std::move(*entry));
            // The first entry gives 400, and from the thirteenth on the progress stays at 1000.
            observer().setProgress(std::min(1000u, 350 + 50 * static_cast<unsigned>(entries.size())));
        }
    };
    Outcome outcome = command({raw("LIST"), mailboxName(reference), mailboxName(pattern)}, collect);
    if (!outcome.ok()) {
        if (outcome.status != Status::Lost)
            setError("%@", outcome.text);
        endWholeSession();
        return std::nullopt;
    }
    endWholeSession();
    return entries;
}

// Runs one command in a session of its own. verb is sent as it stands and so has to be a plain
// command word, while the name goes through mailboxName. The result is that of the command,
// whatever the logout brings.
bool Imap4Translator::simpleMailboxCommand(const char* verb, const std::string& name)
{
    if (!beginWholeSession())
        return false;
    observer().setProgress(500);
    Outcome outcome = command({raw(verb), mailboxName(name)});
    if (!outcome.ok() && outcome.status != Status::Lost)
        setError("%@", outcome.text);
    endWholeSession();
    return outcome.ok();
}

bool Imap4Translator::createMailbox(const std::string& name)
{
    return simpleMailboxCommand("CREATE", name);
}

bool Imap4Translator::deleteMailbox(const std::string& name)
{
    return simpleMailboxCommand("DELETE", name);
}

bool Imap4Translator::appendMessage(const std::string& text, const std::string& mailbox)
{
    if (!beginWholeSession())
        return false;
    observer().setProgress(250);
    // A literal is used because a message holds line breaks, which a quoted string cannot. The
    // line ends are converted first, as the announced size has to count the added CRs: "a\nb" has
    // 3 bytes but goes out as 4.
    Outcome outcome = command({raw("APPEND"), mailboxName(mailbox), raw("()"), literal(withNetworkLineEnds(text))});
    if (!outcome.ok() && outcome.status != Status::Lost)
        setError("%@", outcome.text);
    endWholeSession();
    return outcome.ok();
}
