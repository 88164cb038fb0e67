// A small HTTP/1.1 client for GET requests over a PDSocketTransport: plain HTTP, or HTTPS
// with the server's certificate verified. Everything a server sends is bounded: the
// header block, the body (maximumBody) and the redirects followed (maximumRedirects).
// A redirect from HTTPS to plain HTTP is refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

class PDHTTPClient {
public:
    struct Limits {
        std::size_t maximumBody = 256 * 1024;
        int maximumRedirects = 3;
        // For the connection, the handshake and every read.
        long timeoutMicroseconds = 8L * 1000 * 1000;
    };
    struct Response {
        int status = 0;
        std::string body;
        std::string url; // where the answer came from, after redirects
    };
    struct URL {
        bool secure = false;
        std::string host;
        int port = 0;
        std::string target; // "/path?query"
    };

    // "http://host[:port]/path" or "https://..."; nothing for any other form, a host that
    // is not a plain name or address, or a port out of range.
    static std::optional<URL> parseURL(const std::string& text);
    // A DNS name (letters, digits, hyphens and dots, labels of 1 to 63 characters, 253 at
    // most, a final dot allowed) or an IPv4 or IPv6 address.
    static bool isHostName(const std::string& text);
    // Percent-encodes every byte but unreserved ones, for a query value.
    static std::string encodeQueryValue(const std::string& text);

    // The answer to a GET of url (any status, redirects followed); nothing, with the reason
    // in *error, when no well-formed answer came.
    static std::optional<Response> get(const std::string& url, std::string* error, const Limits& limits);
    static std::optional<Response> get(const std::string& url, std::string* error = nullptr);
};
