#include "foundation/PDHTTPClient.h"

#include "foundation/PDSocketTransport.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::size_t kMaximumHeaderBlock = 32 * 1024;

std::string lowered(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool isNumericAddress(const std::string& host)
{
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Reads from the connection into a buffer, each read bounded by the time-out.
class Reader {
public:
    Reader(PDTransport& transport, long timeout) : transport_(transport), timeout_(timeout) {}

    // More bytes appended to buffer; false at the end of the stream or on a failure.
    bool fill(std::string* error)
    {
        for (;;) {
            switch (transport_.waitForData(timeout_)) {
            case PDTransport::Wait::TimedOut:
                *error = "The server did not answer in time.";
                return false;
            case PDTransport::Wait::Failed:
                *error = transport_.error();
                return false;
            case PDTransport::Wait::Readable:
                break;
            }
            char chunk[8192];
            long n = transport_.receive(chunk, sizeof chunk);
            if (n == PDTransport::kNothingYet)
                continue;
            if (n < 0) {
                *error = transport_.error();
                return false;
            }
            if (n == 0) {
                ended_ = true;
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }
    bool ended() const { return ended_; }

    std::string buffer;

private:
    PDTransport& transport_;
    long timeout_;
    bool ended_ = false;
};

struct Head {
    int status = 0;
    std::optional<std::size_t> contentLength;
    bool chunked = false;
    std::string location;
};

std::optional<Head> parseHead(std::string_view block, std::string* error)
{
    Head head;
    std::size_t lineEnd = block.find("\r\n");
    std::string_view statusLine = block.substr(0, lineEnd);
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(statusLine[9])) ||
        !std::isdigit(static_cast<unsigned char>(statusLine[10])) ||
        !std::isdigit(static_cast<unsigned char>(statusLine[11]))) {
        *error = "The server's answer is not HTTP.";
        return std::nullopt;
    }
    head.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
    while (lineEnd != std::string_view::npos) {
        std::size_t start = lineEnd + 2;
        lineEnd = block.find("\r\n", start);
        std::string_view line = block.substr(start, lineEnd == std::string_view::npos ? block.npos : lineEnd - start);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name = lowered(trimmed(line.substr(0, colon)));
        std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            if (value.empty() || value.size() > 12 ||
                !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })) {
                *error = "The server's answer has a malformed length.";
                return std::nullopt;
            }
            head.contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
        } else if (name == "transfer-encoding") {
            head.chunked = lowered(value).find("chunked") != std::string::npos;
        } else if (name == "location") {
            head.location = value;
        }
    }
    return head;
}

// The body after the header block; false (with the reason) when it is malformed, too
// long or cut short.
bool readBody(Reader& reader, const Head& head, std::size_t maximum, std::string* body, std::string* error)
{
    const std::string tooLong = "The server's answer is too long.";
    if (head.chunked) {
        std::size_t pos = 0;
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = reader.buffer.find("\r\n", pos)) == std::string::npos) {
                if (reader.buffer.size() - pos > 1024) {
                    *error = "The server's answer has a malformed chunk.";
                    return false;
                }
                if (!reader.fill(error))
                    return reader.ended() ? (*error = "The server's answer was cut short.", false) : false;
            }
            std::string sizeText(reader.buffer, pos, lineEnd - pos);
            sizeText = sizeText.substr(0, sizeText.find(';'));
            std::string_view digits = trimmed(sizeText);
            if (digits.empty() || digits.size() > 8 ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); })) {
                *error = "The server's answer has a malformed chunk.";
                return false;
            }
            const std::size_t size = std::strtoul(std::string(digits).c_str(), nullptr, 16);
            pos = lineEnd + 2;
            if (size == 0)
                return true;
            if (size > maximum || body->size() + size > maximum) {
                *error = tooLong;
                return false;
            }
            while (reader.buffer.size() < pos + size + 2)
                if (!reader.fill(error))
                    return reader.ended() ? (*error = "The server's answer was cut short.", false) : false;
            body->append(reader.buffer, pos, size);
            pos += size + 2;
        }
    }
    if (head.contentLength) {
        if (*head.contentLength > maximum) {
            *error = tooLong;
            return false;
        }
        while (reader.buffer.size() < *head.contentLength)
            if (!reader.fill(error))
                return reader.ended() ? (*error = "The server's answer was cut short.", false) : false;
        *body = reader.buffer.substr(0, *head.contentLength);
        return true;
    }
    // Up to the end of the stream.
    for (;;) {
        if (reader.buffer.size() > maximum) {
            *error = tooLong;
            return false;
        }
        if (!reader.fill(error)) {
            if (!reader.ended())
                return false;
            *body = reader.buffer;
            return true;
        }
    }
}

std::optional<PDHTTPClient::Response> getOnce(const PDHTTPClient::URL& url, const PDHTTPClient::Limits& limits,
                                              std::string* location, std::string* error)
{
    PDSocketTransport transport;
    transport.setSendTimeout(limits.timeoutMicroseconds);
    const bool numeric = isNumericAddress(url.host);
    if (!transport.connect(url.host, url.port, numeric)) {
        *error = transport.error();
        return std::nullopt;
    }
    if (url.secure && !transport.startTLS(url.host, limits.timeoutMicroseconds)) {
        *error = transport.error();
        return std::nullopt;
    }
    std::string hostField = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const int standard = url.secure ? 443 : 80;
    if (url.port != standard)
        hostField += ":" + std::to_string(url.port);
    std::string request = "GET " + url.target + " HTTP/1.1\r\nHost: " + hostField +
                          "\r\nAccept: text/xml, application/xml\r\nConnection: close\r\n"
                          "User-Agent: Pellwin/" PELLWIN_VERSION_STRING "\r\n\r\n";
    if (!transport.send(request)) {
        *error = transport.error();
        return std::nullopt;
    }

    Reader reader(transport, limits.timeoutMicroseconds);
    std::size_t headEnd;
    while ((headEnd = reader.buffer.find("\r\n\r\n")) == std::string::npos) {
        if (reader.buffer.size() > kMaximumHeaderBlock) {
            *error = "The server's answer has too long a header.";
            return std::nullopt;
        }
        if (!reader.fill(error)) {
            if (reader.ended())
                *error = "The server closed the connection without an answer.";
            return std::nullopt;
        }
    }
    auto head = parseHead(std::string_view(reader.buffer).substr(0, headEnd), error);
    if (!head)
        return std::nullopt;
    reader.buffer.erase(0, headEnd + 4);
    PDHTTPClient::Response response;
    response.status = head->status;
    *location = head->location;
    if (head->status >= 300 && head->status < 400)
        return response;
    if (!readBody(reader, *head, limits.maximumBody, &response.body, error))
        return std::nullopt;
    return response;
}

} // namespace

bool PDHTTPClient::isHostName(const std::string& text)
{
    if (text.empty() || text.size() > 253 + 1)
        return false;
    if (isNumericAddress(text))
        return true;
    std::string_view name = text;
    if (name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t labelLength = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '.') {
            if (labelLength == 0 || labelLength > 63 || name[i - 1] == '-' || name[i - labelLength] == '-')
                return false;
            labelLength = 0;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!std::isalnum(c) && c != '-')
            return false;
        ++labelLength;
    }
    return true;
}

std::optional<PDHTTPClient::URL> PDHTTPClient::parseURL(const std::string& text)
{
    URL url;
    std::string_view rest = text;
    if (rest.substr(0, 7) == "http://") {
        rest.remove_prefix(7);
    } else if (rest.substr(0, 8) == "https://") {
        url.secure = true;
        rest.remove_prefix(8);
    } else {
        return std::nullopt;
    }
    std::size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (url.target.front() == '?')
        url.target.insert(0, "/");
    for (char c : url.target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
            return std::nullopt;
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        url.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return std::nullopt;
            portText = authority.substr(close + 2);
        }
        if (url.host.find(':') == std::string::npos)
            return std::nullopt;
    } else {
        std::size_t colon = authority.rfind(':');
        url.host = authority.substr(0, colon);
        if (colon != std::string_view::npos)
            portText = authority.substr(colon + 1);
    }
    if (!isHostName(url.host))
        return std::nullopt;
    url.port = url.secure ? 443 : 80;
    if (!portText.empty()) {
        if (portText.size() > 5 ||
            !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
            return std::nullopt;
        url.port = std::atoi(std::string(portText).c_str());
        if (url.port < 1 || url.port > 65535)
            return std::nullopt;
    }
    return url;
}

std::string PDHTTPClient::encodeQueryValue(const std::string& text)
{
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::optional<PDHTTPClient::Response> PDHTTPClient::get(const std::string& url, std::string* error,
                                                        const Limits& limits)
{
    std::string scratch;
    if (!error)
        error = &scratch;
    std::string current = url;
    auto parsed = parseURL(current);
    if (!parsed) {
        *error = "The address " + current + " is not an HTTP address.";
        return std::nullopt;
    }
    for (int redirects = 0;; ++redirects) {
        std::string location;
        auto response = getOnce(*parsed, limits, &location, error);
        if (!response)
            return std::nullopt;
        response->url = current;
        if (response->status < 300 || response->status >= 400 || location.empty())
            return response;
        if (redirects >= limits.maximumRedirects) {
            *error = "The server redirected too often.";
            return std::nullopt;
        }
        if (location.front() == '/' && (location.size() < 2 || location[1] != '/')) {
            std::string origin = std::string(parsed->secure ? "https://" : "http://") +
                                 (parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host) +
                                 ":" + std::to_string(parsed->port);
            location = origin + location;
        }
        auto next = parseURL(location);
        if (!next) {
            *error = "The server redirected to an address that is not HTTP.";
            return std::nullopt;
        }
        if (parsed->secure && !next->secure) {
            *error = "The server redirected from HTTPS to plain HTTP.";
            return std::nullopt;
        }
        current = location;
        parsed = next;
    }
}

std::optional<PDHTTPClient::Response> PDHTTPClient::get(const std::string& url, std::string* error)
{
    return get(url, error, Limits());
}
