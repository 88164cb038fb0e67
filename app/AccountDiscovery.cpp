/*
 * Looks for the incoming and outgoing mail servers that belong to an address, working from its
 * domain. discover() validates the domain, then runs the autoconfig, SRV and usual-name steps in
 * turn, and merge() fills each direction from the first step that has servers for it. In the
 * autoconfig step XMLReader turns a fetched body into a flat list of events, from which
 * parseAutoconfig() picks the servers. In the DNS steps each look-up builds its own Resolver, so
 * look-ups share nothing but the configuration, which they only read. The cancel flag is read
 * between look-ups, not during one.
 */
#include "app/AccountDiscovery.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDHTTPClient.h"
#include "foundation/PDLog.h"
#include "foundation/PDStringExtensions.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string_view>

namespace {

constexpr const char* ClassName = "AccountDiscovery";

// A null pointer means that the caller cannot cancel, so it reads as not cancelled.
bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load();
}

// A port number of 1 to 65535 in decimal; 0 otherwise.
int portFromText(std::string_view text)
{
    // Five digits at most keep the number within 99999, so atoi cannot overflow. Signs and blanks
    // fail the digit test, so "+993" gives 0, and 65536 passes here but is turned into 0 by the
    // range test below.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
        return 0;
    int port = std::atoi(std::string(text).c_str());
    return port >= 1 && port <= 65535 ? port : 0;
}

bool safeUsername(const std::string& name)
{
    // The length 3 is passed because the literal holds a NUL, at which a plain C string would end.
    // A name with CR, LF or NUL is refused; an empty name passes.
    return name.size() <= 255 && name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string withoutFinalDot(std::string host)
{
    // One dot is removed, so "imap.example.org." becomes "imap.example.org". A lone "." is kept,
    // since it is the DNS root and would otherwise turn into an empty string.
    if (host.size() > 1 && host.back() == '.')
        host.pop_back();
    return host;
}

// --- A small XML reader: enough for the autoconfig document, bounded in depth and size.

struct XMLEvent {
    enum Kind { Start, End, Text } kind;
    std::string name; // local name, for Start and End
    std::map<std::string, std::string> attributes;
    std::string text;
};

// Walks the text once. The helpers share pos_: each starts there and leaves it behind what it
// took. As pos_ is not set back, a reader serves for one read(). xml_ is only a view, so the text
// must outlive the reader, but the events own their strings and may outlive both.
class XMLReader {
public:
    static constexpr int kMaximumDepth = 32;
    static constexpr std::size_t kMaximumEvents = 20000;

    explicit XMLReader(std::string_view xml) : xml_(xml) {}

    // Every event of the document, or nothing when it is malformed or too big.
    std::optional<std::vector<XMLEvent>> read()
    {
        std::vector<XMLEvent> events;
        // Full names, prefix included, of the elements still open, while the events carry only the
        // local name. An end tag must repeat the prefix: <a:x></x> is refused.
        std::vector<std::string> open;
        while (pos_ < xml_.size()) {
            // A round adds two events at most, the start and end of an empty element, so testing
            // once a round is enough to bound the list.
            if (events.size() > kMaximumEvents)
                return std::nullopt;
            if (xml_[pos_] != '<') {
                std::size_t next = xml_.find('<', pos_);
                std::string_view raw = xml_.substr(pos_, next == std::string_view::npos ? xml_.npos : next - pos_);
                pos_ += raw.size();
                // Decoded even outside the root element, where the text is then dropped, so a bad
                // reference there still refuses the document.
                auto text = decode(raw);
                if (!text)
                    return std::nullopt;
                if (!open.empty())
                    events.push_back({XMLEvent::Text, {}, {}, *text});
                continue;
            }
            std::string_view rest = xml_.substr(pos_);
            // The order of these tests matters: comments and CDATA sections also begin with "<!"
            // and must be recognised before the general "<!" branch.
            if (rest.substr(0, 4) == "<!--") {
                if (!skipPast("-->"))
                    return std::nullopt;
            } else if (rest.substr(0, 9) == "<![CDATA[") {
                std::size_t end = xml_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos || open.empty())
                    return std::nullopt;
                // CDATA is taken literally, without decode(). It becomes an event of its own, so
                // "a<![CDATA[b]]>c" gives three Text events that the consumer has to join.
                events.push_back({XMLEvent::Text, {}, {}, std::string(xml_.substr(pos_ + 9, end - pos_ - 9))});
                pos_ = end + 3;
            } else if (rest.substr(0, 2) == "<?") {
                if (!skipPast("?>"))
                    return std::nullopt;
            } else if (rest.substr(0, 2) == "<!") {
                // A document type without an internal subset; entity definitions are refused.
                std::size_t end = xml_.find('>', pos_);
                if (end == std::string_view::npos || xml_.substr(pos_, end - pos_).find('[') != std::string_view::npos)
                    return std::nullopt;
                pos_ = end + 1;
            } else if (rest.substr(0, 2) == "</") {
                pos_ += 2;
                std::string name = readName();
                skipBlanks();
                if (name.empty() || !expect('>') || open.empty() || open.back() != name)
                    return std::nullopt;
                open.pop_back();
                events.push_back({XMLEvent::End, localName(name), {}, {}});
            } else {
                ++pos_;
                XMLEvent start{XMLEvent::Start, {}, {}, {}};
                std::string name = readName();
                if (name.empty())
                    return std::nullopt;
                start.name = localName(name);
                bool empty = false;
                for (;;) {
                    skipBlanks();
                    if (pos_ >= xml_.size())
                        return std::nullopt;
                    if (xml_[pos_] == '>') {
                        ++pos_;
                        break;
                    }
                    // pos_ is known to be below the size here, so substr cannot throw. A '/'
                    // without '>' falls through to readName(), which returns an empty name, and
                    // the document is refused.
                    if (xml_.substr(pos_, 2) == "/>") {
                        pos_ += 2;
                        empty = true;
                        break;
                    }
                    std::string attribute = readName();
                    skipBlanks();
                    if (attribute.empty() || !expect('='))
                        return std::nullopt;
                    skipBlanks();
                    if (pos_ >= xml_.size() || (xml_[pos_] != '"' && xml_[pos_] != '\''))
                        return std::nullopt;
                    // The value runs to the same quote character that opened it, so the other kind
                    // may stand inside.
                    char quote = xml_[pos_++];
                    std::size_t end = xml_.find(quote, pos_);
                    if (end == std::string_view::npos)
                        return std::nullopt;
                    auto value = decode(xml_.substr(pos_, end - pos_));
                    if (!value)
                        return std::nullopt;
                    // The prefix is cut off here too, and a repeated name keeps its last value.
                    start.attributes[localName(attribute)] = *value;
                    pos_ = end + 1;
                }
                events.push_back(start);
                // An empty element yields both events, so a consumer that counts depth needs no
                // special case. It is never put on open and does not count towards kMaximumDepth.
                if (empty) {
                    events.push_back({XMLEvent::End, start.name, {}, {}});
                } else {
                    if (open.size() >= kMaximumDepth)
                        return std::nullopt;
                    open.push_back(name);
                }
            }
        }
        // Elements left open mean a truncated document, which is refused whole rather than used in
        // part.
        if (!open.empty())
            return std::nullopt;
        return events;
    }

private:
    static std::string localName(const std::string& name)
    {
        std::size_t colon = name.find(':');
        return colon == std::string::npos ? name : name.substr(colon + 1);
    }
    // Text with its five named and numeric character references replaced.
    static std::optional<std::string> decode(std::string_view raw)
    {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            std::size_t semi = raw.find(';', i);
            // In the longest form without leading zeros, "&#x10FFFF;", the semicolon stands 9
            // places after the '&', so 10 leaves room for one more digit. The limit also keeps
            // strtoul far from overflow. A bare '&' without a semicolon is refused.
            if (semi == std::string_view::npos || semi - i > 10)
                return std::nullopt;
            std::string_view entity = raw.substr(i + 1, semi - i - 1);
            static const std::map<std::string_view, char> named = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            if (auto it = named.find(entity); it != named.end()) {
                out += it->second;
            } else if (entity.size() > 1 && entity[0] == '#') {
                // For "&#x41;" the entity is "#x41", digits is "41" and c becomes 65, the letter
                // A; "&#65;" gives the same in base 10.
                bool hex = entity[1] == 'x' || entity[1] == 'X';
                std::string digits(entity.substr(hex ? 2 : 1));
                if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [hex](unsigned char c) {
                        return hex ? std::isxdigit(c) : std::isdigit(c);
                    }))
                    return std::nullopt;
                unsigned long c = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
                // Surrogates and numbers above 0x10FFFF have no valid UTF-8 form, and XML does not
                // allow the character zero.
                if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                    return std::nullopt;
                PDString::appendUTF8(out, static_cast<char32_t>(c));
            } else {
                return std::nullopt;
            }
            // The loop's ++i then steps over the semicolon. Replaced text is not read again, so
            // "&amp;lt;" ends as "&lt;" and not as "<".
            i = semi;
        }
        return out;
    }
    bool skipPast(std::string_view end)
    {
        std::size_t found = xml_.find(end, pos_);
        if (found == std::string_view::npos)
            return false;
        pos_ = found + end.size();
        return true;
    }
    void skipBlanks()
    {
        while (pos_ < xml_.size() && std::isspace(static_cast<unsigned char>(xml_[pos_])))
            ++pos_;
    }
    bool expect(char c)
    {
        if (pos_ >= xml_.size() || xml_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }
    std::string readName()
    {
        std::size_t start = pos_;
        while (pos_ < xml_.size()) {
            unsigned char c = static_cast<unsigned char>(xml_[pos_]);
            // Bytes from 0x80 up count as part of a name, which lets UTF-8 letters through without
            // decoding them. When nothing matches, the result is empty, and the callers take that
            // as malformed.
            if (!std::isalnum(c) && c != '_' && c != '-' && c != '.' && c != ':' && c < 0x80)
                break;
            ++pos_;
        }
        return std::string(xml_.substr(start, pos_ - start));
    }

    std::string_view xml_;
    std::size_t pos_ = 0;
};

std::string substituted(std::string text, const std::string& address)
{
    std::size_t at = address.rfind('@');
    const std::map<std::string, std::string> values = {
        {"%EMAILADDRESS%", address},
        {"%EMAILLOCALPART%", address.substr(0, at)},
        {"%EMAILDOMAIN%", at == std::string::npos ? std::string() : address.substr(at + 1)},
    };
    for (const auto& [placeholder, value] : values) {
        std::size_t pos = 0;
        while ((pos = text.find(placeholder, pos)) != std::string::npos) {
            text.replace(pos, placeholder.size(), value);
            // The search goes on behind the inserted value. Otherwise a value that contains its
            // own placeholder would be replaced without end.
            pos += value.size();
        }
    }
    return text;
}

// --- The resolver.

class Resolver {
public:
    // Sets up a resolver state private to this object, so threads do not meet in a shared one. If
    // the set-up fails with no name server given, or the given one is malformed, usable_ is false
    // and query() finds nothing.
    Resolver(const std::string& nameServer, long timeoutMicroseconds)
    {
        std::memset(&state_, 0, sizeof state_);
        if (res_ninit(&state_) != 0 && nameServer.empty())
            return;
        usable_ = true;
        // Each question is asked at most twice, a few seconds each, so that a silent name
        // server cannot hold up the search for long.
        state_.retrans = std::clamp(static_cast<int>(timeoutMicroseconds / 1000000), 1, 3);
        // With the default timeout, 8000000 / 1000000 gives 8, which the clamp cuts to 3 seconds
        // for retrans; a timeout below one second gives 0 and is raised to 1.
        state_.retry = 2;
        if (nameServer.empty())
            return;
        std::size_t colon = nameServer.rfind(':');
        sockaddr_in address{};
        address.sin_family = AF_INET;
        int port = colon == std::string::npos ? 53 : portFromText(nameServer.substr(colon + 1));
        if (port == 0 || inet_pton(AF_INET, nameServer.substr(0, colon).c_str(), &address.sin_addr) != 1) {
            PD_LOG_ERROR(ClassName, "The name server setting \"" + nameServer + "\" is not address:port; no DNS look-ups");
            usable_ = false;
            return;
        }
        address.sin_port = htons(static_cast<uint16_t>(port));
        // Overwrites the first server that the system's settings supplied, and the count of 1
        // hides the others, so only the configured server is asked.
        state_.nsaddr_list[0] = address;
        state_.nscount = 1;
    }
    ~Resolver() { res_nclose(&state_); }
    // A copy would hold the same sockets, and both destructors would close them.
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The answer records of the type for the name; empty when there are none.
    std::vector<ns_rr> query(const std::string& name, int type, std::vector<unsigned char>* answer)
    {
        // The records and message_ point into *answer, so the caller must keep that buffer alive
        // and unchanged for as long as it reads them.
        std::vector<ns_rr> records;
        if (!usable_)
            return records;
        answer->assign(8192, 0);
        int length = res_nquery(&state_, name.c_str(), ns_c_in, type, answer->data(), static_cast<int>(answer->size()));
        if (length <= 0)
            return records;
        // The resolver can report a reply longer than the buffer; taking the smaller size limits
        // parsing to the bytes that are there. The resize has to come before ns_initparse, which
        // keeps pointers into the buffer.
        answer->resize(static_cast<std::size_t>(std::min<int>(length, static_cast<int>(answer->size()))));
        ns_msg message;
        if (ns_initparse(answer->data(), static_cast<int>(answer->size()), &message) != 0)
            return records;
        for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
            ns_rr record;
            // An answer can also hold other types, such as the CNAME records that led to the final
            // name; those are skipped.
            if (ns_parserr(&message, ns_s_an, i, &record) == 0 && ns_rr_type(record) == type)
                records.push_back(record);
        }
        // Kept because dn_expand needs the bounds of the whole reply. It is set only after a
        // successful parse, so use it only beside the records of the latest query.
        message_ = message;
        return records;
    }
    const ns_msg& lastMessage() const { return message_; }

private:
    struct __res_state state_;
    ns_msg message_{};
    bool usable_ = false;
};

struct Service {
    // Ends with a dot so that the domain can follow directly: "_imaps._tcp." and "example.org"
    // make the name to query.
    const char* prefix;
    const char* protocol;
    PDConnectionSecurity security;
    bool incoming;
};

// The order of the rows is the order of preference, as fromServiceRecords() appends in it: IMAP
// before POP3, and for each protocol TLS from the start before STARTTLS.
const Service kServices[] = {
    {"_imaps._tcp.", "IMAP4", PDConnectionSecurity::TLS, true},
    {"_imap._tcp.", "IMAP4", PDConnectionSecurity::STARTTLS, true},
    {"_pop3s._tcp.", "POP3", PDConnectionSecurity::TLS, true},
    {"_pop3._tcp.", "POP3", PDConnectionSecurity::STARTTLS, true},
    {"_submissions._tcp.", "SMTP", PDConnectionSecurity::TLS, false},
    {"_submission._tcp.", "SMTP", PDConnectionSecurity::STARTTLS, false},
};

// Takes the first servers found for each direction; true when both are known.
bool merge(AccountDiscovery::Result& into, AccountDiscovery::Result step, const char* method)
{
    // A direction that is already filled is not replaced. The method follows the incoming servers:
    // if autoconfig gave only outgoing ones, it is "autoconfig" until SRV supplies incoming ones,
    // and then becomes "SRV".
    if (into.incoming.empty() && !step.incoming.empty()) {
        into.incoming = std::move(step.incoming);
        into.method = method;
    }
    if (into.outgoing.empty() && !step.outgoing.empty()) {
        into.outgoing = std::move(step.outgoing);
        if (into.method.empty())
            into.method = method;
    }
    return !into.incoming.empty() && !into.outgoing.empty();
}

} // namespace

AccountDiscovery::Config AccountDiscovery::Config::fromDefaults(const PDDefaultsHandler& handler)
{
    // An unset setting becomes an empty string, which fromAutoconfig() and Resolver read as a wish
    // for the default. The timeout keeps its initial value of 8 seconds.
    Config config;
    config.autoconfigURL = handler.defaultValue(PDDiscoveryAutoconfigURL).value_or("");
    config.nameServer = handler.defaultValue(PDDiscoveryNameServer).value_or("");
    return config;
}

std::optional<std::string> AccountDiscovery::domainOf(const std::string& address)
{
    std::size_t at = address.rfind('@');
    // Refuses a missing '@', an empty local part and an empty domain. The last '@' divides the
    // address, since a quoted local part may contain one itself.
    if (at == std::string::npos || at == 0 || at + 1 >= address.size())
        return std::nullopt;
    std::string domain = address.substr(at + 1);
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
    domain = withoutFinalDot(domain);
    if (!PDHTTPClient::isHostName(domain) || domain.find('.') == std::string::npos)
        return std::nullopt;
    unsigned char buffer[16];
    // Dotted IPv4 text is refused because the later steps put labels such as "imap." before the
    // domain, which makes no sense for a numeric address.
    if (inet_pton(AF_INET, domain.c_str(), buffer) == 1)
        return std::nullopt;
    return domain;
}

AccountDiscovery::Result AccountDiscovery::parseAutoconfig(const std::string& xml, const std::string& address)
{
    Result result;
    auto events = XMLReader(xml).read();
    if (!events)
        return result;
    std::optional<Server> server;
    bool outgoing = false;
    bool known = false;
    // Counts the open elements; serverDepth is the value at the current server element. With
    // clientConfig at 1, emailProvider at 2 and incomingServer at 3, only elements at 4 are its
    // fields, and text nested deeper is ignored.
    int depth = 0;
    int serverDepth = 0;
    std::string field;
    std::map<std::string, std::string> values;
    for (const auto& event : *events) {
        switch (event.kind) {
        case XMLEvent::Start:
            ++depth;
            if (!server && (event.name == "incomingServer" || event.name == "outgoingServer")) {
                server.emplace();
                values.clear();
                serverDepth = depth;
                outgoing = event.name == "outgoingServer";
                auto type = event.attributes.find("type");
                std::string kind = type == event.attributes.end() ? "" : type->second;
                // An entry of unknown type is still opened, so that its fields are consumed under
                // it; it is dropped, with a warning, at its end tag.
                known = true;
                if (!outgoing && kind == "imap")
                    server->protocol = "IMAP4";
                else if (!outgoing && kind == "pop3")
                    server->protocol = "POP3";
                else if (outgoing && kind == "smtp")
                    server->protocol = "SMTP";
                else
                    known = false;
            } else if (server && depth == serverDepth + 1) {
                field = event.name;
                // Clearing lets a repeated field keep its last value instead of joining both.
                values[field].clear();
            }
            break;
        case XMLEvent::Text:
            // A field can arrive in several Text events, split by comments or CDATA, hence the
            // appending. Once it has reached 1024 bytes, further pieces are ignored.
            if (server && depth == serverDepth + 1 && values[field].size() < 1024)
                values[field] += event.text;
            break;
        case XMLEvent::End:
            // Compared before depth is lowered, while the end tag is still at the depth its start
            // tag recorded.
            if (server && depth == serverDepth) {
                // A field that never appeared reads as empty. An empty port gives 0 and an empty
                // socketType gives no security value, and either one drops the entry.
                auto trimmedValue = [&](const char* key) {
                    std::string text = values[key];
                    std::size_t first = text.find_first_not_of(" \t\r\n");
                    std::size_t last = text.find_last_not_of(" \t\r\n");
                    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
                };
                server->host = withoutFinalDot(substituted(trimmedValue("hostname"), address));
                server->port = portFromText(trimmedValue("port"));
                server->username = substituted(trimmedValue("username"), address);
                std::string socketType = trimmedValue("socketType");
                std::optional<PDConnectionSecurity> security;
                if (socketType == "SSL")
                    security = PDConnectionSecurity::TLS;
                else if (socketType == "STARTTLS")
                    security = PDConnectionSecurity::STARTTLS;
                else if (socketType == "plain")
                    security = PDConnectionSecurity::None;
                // These checks follow the substitution, so that text brought in from the address
                // is tested as well.
                if (known && security && server->port != 0 && PDHTTPClient::isHostName(server->host) &&
                    safeUsername(server->username)) {
                    server->security = *security;
                    (outgoing ? result.outgoing : result.incoming).push_back(*server);
                } else {
                    PD_LOG_WARNING(ClassName, "An autoconfig server entry was left out: it is of an unknown type or "
                                            "holds an invalid host, port, security or user name");
                }
                server.reset();
            }
            --depth;
            break;
        }
    }
    return result;
}

std::vector<AccountDiscovery::ServiceRecord> AccountDiscovery::orderServiceRecords(std::vector<ServiceRecord> records)
{
    for (const auto& record : records)
        if (record.target == "." || record.target.empty())
            return {};
    // Records of (priority, weight) (10, 5), (10, 20), (0, 1) come out as (0, 1), (10, 20), (10,
    // 5). Equal pairs stay in the order of the answer, and weight decides by plain sorting, not by
    // a random draw.
    std::stable_sort(records.begin(), records.end(), [](const ServiceRecord& a, const ServiceRecord& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    return records;
}

AccountDiscovery::Result AccountDiscovery::discover(const std::string& address, const std::atomic<bool>* cancel) const
{
    Result result;
    auto domain = domainOf(address);
    if (!domain)
        return result;
    // The step runs to its end and is merged before the flag is read, so a cancelled search still
    // returns what it has found so far.
    if (merge(result, fromAutoconfig(address, *domain, cancel), "autoconfig") || cancelled(cancel))
        return result;
    if (merge(result, fromServiceRecords(address, *domain, cancel), "SRV") || cancelled(cancel))
        return result;
    merge(result, fromUsualNames(address, *domain, cancel), "usual names");
    return result;
}

AccountDiscovery::Result AccountDiscovery::fromAutoconfig(const std::string& address, const std::string& domain,
                                                          const std::atomic<bool>* cancel) const
{
    const std::string query = "/mail/config-v1.1.xml?emailaddress=" + PDHTTPClient::encodeQueryValue(address);
    const std::string wellKnown = "/.well-known/autoconfig/mail/config-v1.1.xml";
    std::vector<std::string> urls;
    if (!config_.autoconfigURL.empty()) {
        // Both paths begin with a slash, so those at the end of the base are removed to avoid "//"
        // where they join.
        std::string base = config_.autoconfigURL;
        while (!base.empty() && base.back() == '/')
            base.pop_back();
        urls = {base + query, base + wellKnown};
    } else {
        urls = {"https://autoconfig." + domain + query, "http://autoconfig." + domain + query,
                "https://" + domain + wellKnown};
    }
    PDHTTPClient::Limits limits;
    limits.timeoutMicroseconds = config_.timeoutMicroseconds;
    for (const auto& url : urls) {
        if (cancelled(cancel))
            break;
        std::string error;
        auto response = PDHTTPClient::get(url, &error, limits);
        if (!response || response->status != 200)
            continue;
        Result found = parseAutoconfig(response->body, address);
        // One server in either direction ends the loop. A direction still missing is then left to
        // the SRV step, not to the remaining URLs.
        if (found.found())
            return found;
    }
    return {};
}

std::vector<AccountDiscovery::ServiceRecord> AccountDiscovery::lookUpServiceRecords(const std::string& name) const
{
    // The resolver and the buffer must both last through the loop, because each record and
    // lastMessage() point into answer.
    Resolver resolver(config_.nameServer, config_.timeoutMicroseconds);
    std::vector<unsigned char> answer;
    std::vector<ServiceRecord> records;
    for (const auto& record : resolver.query(name, ns_t_srv, &answer)) {
        // Priority, weight and port take two bytes each and the target at least one, so anything
        // shorter than 7 bytes cannot be read as an SRV record.
        if (ns_rr_rdlen(record) < 7)
            continue;
        const unsigned char* data = ns_rr_rdata(record);
        ServiceRecord srv;
        // The numbers are in network byte order: the bytes 00 0A 00 05 03 E1 give priority 10,
        // weight 5 and port 993.
        srv.priority = ns_get16(data);
        srv.weight = ns_get16(data + 2);
        srv.port = ns_get16(data + 4);
        char target[NS_MAXDNAME];
        const ns_msg& message = resolver.lastMessage();
        // The target may be compressed, with pointers to names elsewhere in the reply, so
        // dn_expand gets the whole message and not just this record.
        if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
            continue;
        // The root name expands to an empty string here; written as "." it is what
        // orderServiceRecords() takes to mean that the service is not offered.
        srv.target = target[0] ? target : ".";
        records.push_back(srv);
    }
    return records;
}

bool AccountDiscovery::nameExists(const std::string& name) const
{
    Resolver resolver(config_.nameServer, config_.timeoutMicroseconds);
    std::vector<unsigned char> answer;
    // The AAAA question is asked only when there is no A record. Both can use one buffer, because
    // the records are merely tested for emptiness.
    return !resolver.query(name, ns_t_a, &answer).empty() || !resolver.query(name, ns_t_aaaa, &answer).empty();
}

AccountDiscovery::Result AccountDiscovery::fromServiceRecords(const std::string& address, const std::string& domain,
                                                              const std::atomic<bool>* cancel) const
{
    Result result;
    for (const auto& service : kServices) {
        if (cancelled(cancel))
            break;
        // Priorities are compared within one service only, so an _imaps server stays ahead of an
        // _imap server whatever their numbers. The user name is the full address, as SRV records
        // carry none.
        for (const auto& record : orderServiceRecords(lookUpServiceRecords(service.prefix + domain))) {
            Server server{service.protocol, withoutFinalDot(record.target), record.port, service.security, address};
            // The port comes from 16 bits and cannot exceed 65535, so only zero has to be
            // excluded.
            if (record.port < 1 || !PDHTTPClient::isHostName(server.host))
                continue;
            (service.incoming ? result.incoming : result.outgoing).push_back(server);
        }
    }
    return result;
}

AccountDiscovery::Result AccountDiscovery::fromUsualNames(const std::string& address, const std::string& domain,
                                                          const std::atomic<bool>* cancel) const
{
    Result result;
    // IMAP4 stands before POP3, so it is the first incoming server when both names exist.
    const Server usual[] = {
        {"IMAP4", "imap." + domain, 993, PDConnectionSecurity::TLS, address},
        {"POP3", "pop." + domain, 995, PDConnectionSecurity::TLS, address},
        {"SMTP", "smtp." + domain, 465, PDConnectionSecurity::TLS, address},
    };
    for (const auto& server : usual) {
        if (cancelled(cancel))
            break;
        // Only the name is looked up and no connection is made: a hit shows that the host exists,
        // not that it serves this port.
        if (nameExists(server.host))
            (server.protocol == "SMTP" ? result.outgoing : result.incoming).push_back(server);
    }
    return result;
}
