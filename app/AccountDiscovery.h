// Finds the mail servers of an address from its domain, in three steps, stopping as soon as
// an incoming and an outgoing server are known:
//   1. the autoconfig XML document, at autoconfig.DOMAIN and at the domain's well-known
//      path (or under the DiscoveryAutoconfigURL setting instead);
//   2. the SRV records of RFC 6186 (_imaps, _imap, _pop3s, _pop3, _submissions,
//      _submission), asked of the system's resolver or of DiscoveryNameServer
//      ("127.0.0.1:5353");
//   3. the usual names imap., pop. and smtp. with their TLS ports, when the name exists.
// Whatever the network answers is outside input: host names, ports, security values and
// user names are checked before they are kept, and a server that fails a check is dropped.
//
// Blocking; safe on any thread.
#pragma once

#include "foundation/PDConnectionSecurity.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

class PDDefaultsHandler;

inline constexpr const char* PDDiscoveryAutoconfigURL = "DiscoveryAutoconfigURL";
inline constexpr const char* PDDiscoveryNameServer = "DiscoveryNameServer";

class AccountDiscovery {
public:
    struct Server {
        std::string protocol; // "IMAP4", "POP3" or "SMTP"
        std::string host;
        int port = 0;
        PDConnectionSecurity security = PDConnectionSecurity::TLS;
        std::string username;
        bool operator==(const Server&) const = default;
    };
    struct Result {
        // Best first.
        std::vector<Server> incoming;
        std::vector<Server> outgoing;
        // How the first incoming server was found: "autoconfig", "SRV" or "usual names";
        // empty when nothing was.
        std::string method;
        bool found() const { return !incoming.empty() || !outgoing.empty(); }
    };
    struct Config {
        std::string autoconfigURL; // a base URL replacing the domain's own
        std::string nameServer;    // "address:port"; empty: the system's resolver
        long timeoutMicroseconds = 8L * 1000 * 1000;
        // From the DiscoveryAutoconfigURL and DiscoveryNameServer settings.
        static Config fromDefaults(const PDDefaultsHandler& handler);
    };

    explicit AccountDiscovery(Config config) : config_(std::move(config)) {}

    // The servers for the address; an address without a valid domain finds nothing.
    // Setting *cancel stops between look-ups.
    Result discover(const std::string& address, const std::atomic<bool>* cancel = nullptr) const;

    // The domain of "local@domain" when it is a valid DNS name; nothing otherwise.
    static std::optional<std::string> domainOf(const std::string& address);

    // The servers of an autoconfig document, placeholders replaced for the address; those
    // of unknown types or failing a check are left out. Raises nothing: a malformed
    // document gives nothing.
    static Result parseAutoconfig(const std::string& xml, const std::string& address);

    // One SRV answer record.
    struct ServiceRecord {
        int priority = 0;
        int weight = 0;
        int port = 0;
        std::string target;
    };
    // Records in the order they are tried: lowest priority first, then heavier weight; a
    // target of "." (the service is not offered) ends the list empty.
    static std::vector<ServiceRecord> orderServiceRecords(std::vector<ServiceRecord> records);

private:
    Result fromAutoconfig(const std::string& address, const std::string& domain, const std::atomic<bool>* cancel) const;
    Result fromServiceRecords(const std::string& address, const std::string& domain, const std::atomic<bool>* cancel) const;
    Result fromUsualNames(const std::string& address, const std::string& domain, const std::atomic<bool>* cancel) const;
    std::vector<ServiceRecord> lookUpServiceRecords(const std::string& name) const;
    bool nameExists(const std::string& name) const;

    Config config_;
};
