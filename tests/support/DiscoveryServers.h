// Stand-ins for the network that server discovery asks: an HTTP server serving a
// directory of files, and a DNS server answering from a zone text. Both listen on
// 127.0.0.1 with a port of their own, in a temporary directory, and are ended by their PID.
#pragma once

#include "support/TestCertificates.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

class HTTPStubServer {
public:
    // HTTPS with the certificate when one is given. Throws std::runtime_error when it does
    // not start.
    explicit HTTPStubServer(std::optional<CertificateKind> certificate = std::nullopt);
    ~HTTPStubServer();
    HTTPStubServer(const HTTPStubServer&) = delete;
    HTTPStubServer& operator=(const HTTPStubServer&) = delete;

    // Puts a file to serve at path ("mail/config-v1.1.xml").
    void serve(const std::string& path, const std::string& contents);
    unsigned short port() const { return port_; }
    // "http://127.0.0.1:PORT", or https
    std::string baseURL() const;
    // The paths (with queries) asked for so far, in order.
    std::vector<std::string> requests() const;

private:
    std::string dir_;
    bool secure_ = false;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

class DNSStubServer {
public:
    // zone: lines of "NAME TYPE DATA" ("_imaps._tcp.example.test SRV 0 1 993 mail.example.test").
    explicit DNSStubServer(const std::string& zone);
    ~DNSStubServer();
    DNSStubServer(const DNSStubServer&) = delete;
    DNSStubServer& operator=(const DNSStubServer&) = delete;

    // "127.0.0.1:PORT", for the DiscoveryNameServer setting.
    std::string address() const;
    // "name type" for every question asked so far.
    std::vector<std::string> queries() const;

private:
    std::string dir_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

} // namespace testsupport
