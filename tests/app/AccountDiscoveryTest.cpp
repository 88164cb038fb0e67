// Server discovery: the autoconfig document and its checks, SRV ordering, and the three
// steps against a local HTTP server and a stub DNS server.
#include "app/AccountDiscovery.h"
#include "support/DiscoveryServers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using Server = AccountDiscovery::Server;
using Security = PDConnectionSecurity;

const char* kAutoconfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- provider settings -->
<clientConfig version="1.1">
  <emailProvider id="example.test">
    <domain>example.test</domain>
    <incomingServer type="imap">
      <hostname>imap.example.test</hostname>
      <port>993</port>
      <socketType>SSL</socketType>
      <username>%EMAILADDRESS%</username>
      <authentication>password-cleartext</authentication>
    </incomingServer>
    <incomingServer type="pop3">
      <hostname>pop.%EMAILDOMAIN%</hostname>
      <port>110</port>
      <socketType>STARTTLS</socketType>
      <username>%EMAILLOCALPART%</username>
    </incomingServer>
    <outgoingServer type="smtp">
      <hostname>smtp.example.test</hostname>
      <port>587</port>
      <socketType>STARTTLS</socketType>
      <username><![CDATA[%EMAILLOCALPART%]]></username>
    </outgoingServer>
  </emailProvider>
</clientConfig>
)";

// The arguments go into the XML without escaping, so a caller can pass a character reference such
// as &#10; and have the parser decode it into a real line feed.
std::string server(const std::string& type, const std::string& host, const std::string& port,
                   const std::string& socketType, const std::string& username = "%EMAILADDRESS%")
{
    // Only smtp gives an outgoing element. Any other type, even an unknown one such as exchange,
    // becomes an incoming server, which lets a test offer the parser a type it must refuse.
    const bool outgoing = type == "smtp";
    const std::string element = outgoing ? "outgoingServer" : "incomingServer";
    return "<" + element + " type=\"" + type + "\"><hostname>" + host + "</hostname><port>" + port +
           "</port><socketType>" + socketType + "</socketType><username>" + username + "</username></" + element + ">";
}

std::string document(const std::string& servers)
{
    return "<clientConfig><emailProvider>" + servers + "</emailProvider></clientConfig>";
}

// The expected vectors also fix the order, which is that of the document, and the protocol names
// imap, pop3 and smtp turn into. The POP3 and SMTP entries carry no authentication element and
// must be accepted all the same.
TEST(AccountDiscoveryParseTest, ReadsServersWithPlaceholdersReplaced)
{
    auto result = AccountDiscovery::parseAutoconfig(kAutoconfig, "zoe.m@example.test");
    EXPECT_EQ(result.incoming, (std::vector<Server>{
                                   {"IMAP4", "imap.example.test", 993, Security::TLS, "zoe.m@example.test"},
                                   {"POP3", "pop.example.test", 110, Security::STARTTLS, "zoe.m"},
                               }));
    EXPECT_EQ(result.outgoing,
              (std::vector<Server>{{"SMTP", "smtp.example.test", 587, Security::STARTTLS, "zoe.m"}}));
}

TEST(AccountDiscoveryParseTest, LeavesOutEntriesThatFailAChecks)
{
    const std::string good = server("imap", "imap.example.test", "143", "plain");
    // Each entry breaks one rule: a space or a decoded line break in the host, a port outside 1 to
    // 65535 or with trailing letters, an unknown socket type, a line feed in the username, an
    // unknown server type, an empty host.
    const std::string bad[] = {
        server("imap", "imap example.test", "993", "SSL"),
        server("imap", "imap.example.test&#13;&#10;x", "993", "SSL"),
        server("imap", "imap.example.test", "70000", "SSL"),
        server("imap", "imap.example.test", "0", "SSL"),
        server("imap", "imap.example.test", "99x", "SSL"),
        server("imap", "imap.example.test", "993", "TLS-maybe"),
        server("imap", "imap.example.test", "993", "SSL", "me&#10;DELE 1"),
        server("exchange", "ews.example.test", "443", "SSL"),
        server("smtp", "", "465", "SSL"),
    };
    for (const auto& entry : bad) {
        SCOPED_TRACE(entry);
        // The bad entry stands before the good one, so the parser has to drop that entry alone and
        // read on. A parser that stopped at the first refusal would return no incoming server
        // here.
        auto result = AccountDiscovery::parseAutoconfig(document(entry + good), "a@example.test");
        EXPECT_TRUE(result.outgoing.empty());
        // This has to be an ASSERT: with an empty vector the index on the next line would be out
        // of range.
        ASSERT_EQ(result.incoming.size(), 1u);
        EXPECT_EQ(result.incoming[0], (Server{"IMAP4", "imap.example.test", 143, Security::None, "a@example.test"}));
    }
}

TEST(AccountDiscoveryParseTest, MalformedDocumentsGiveNothing)
{
    // This valid server is put into every document below except the last two. A parser that
    // returned what it had read before or after the damage would therefore report something found,
    // and the test would notice.
    const std::string good = server("imap", "imap.example.test", "993", "SSL");
    std::string deep = good;
    for (int i = 0; i < 40; ++i)
        deep = "<a>" + deep + "</a>";
    const std::string documents[] = {
        "<clientConfig>" + good,                                          // never closed
        document(good) + "</extra>",                                      // closes what is not open
        "<clientConfig><a></b>" + good + "</clientConfig>",               // mismatched
        "<!DOCTYPE c [<!ENTITY x \"imap.evil\">]>" + document(good),      // entity definitions
        document("<incomingServer type=\"imap\"><hostname>&x;</hostname></incomingServer>" + good),
        document("<incomingServer type=imap>" + good),                    // unquoted attribute
        deep,
        "",
        "not xml at all",
    };
    for (const auto& text : documents) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(AccountDiscovery::parseAutoconfig(text, "a@example.test").found());
    }
}

TEST(AccountDiscoveryParseTest, OrdersServiceRecordsByPriorityThenWeight)
{
    using R = AccountDiscovery::ServiceRecord;
    // The lowest priority comes first, and within one priority the highest weight. Both records of
    // priority 10 precede c.test at 20, and a.test with weight 50 goes ahead of b.test with 5
    // although it is listed later. The order is fixed, not drawn at random by weight.
    auto ordered = AccountDiscovery::orderServiceRecords(
        {{20, 0, 993, "c.test"}, {10, 5, 993, "b.test"}, {10, 50, 993, "a.test"}, {30, 0, 993, "d.test"}});
    std::vector<std::string> targets;
    for (const auto& r : ordered)
        targets.push_back(r.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"a.test", "b.test", "c.test", "d.test"}));
    // A target of a single dot is how SRV says that the service is not offered, so the record is
    // dropped instead of being treated as a host.
    EXPECT_TRUE(AccountDiscovery::orderServiceRecords({R{0, 0, 0, "."}}).empty());
}

TEST(AccountDiscoveryParseTest, TakesTheDomainOfAnAddress)
{
    EXPECT_EQ(AccountDiscovery::domainOf("zoe@Example.TEST"), "example.test");
    // The last at sign separates the domain, so a@b is the local part here. The trailing root dot
    // is removed, and the line above shows that letters are lowered.
    EXPECT_EQ(AccountDiscovery::domainOf("a@b@mail.example.test."), "mail.example.test");
    // A domain needs a dot, which rules out localhost, and must not be a numeric address. White
    // space and line ends are refused, not trimmed.
    for (const char* bad : {"zoe", "zoe@", "@example.test", "zoe@localhost", "zoe@127.0.0.1", "zoe@exa mple.test",
                            "zoe@example.test\r\n"})
        EXPECT_FALSE(AccountDiscovery::domainOf(bad)) << bad;
}

class AccountDiscoveryNetworkTest : public ::testing::Test {
protected:
    // Points both lookups at local stubs, so a test neither depends on nor reaches outside
    // servers. The DNS stub comes from the test, since each needs its own records, and has to stay
    // alive while discover() runs.
    AccountDiscovery discovery(const testsupport::DNSStubServer& dns)
    {
        AccountDiscovery::Config config;
        config.autoconfigURL = http.baseURL();
        config.nameServer = dns.address();
        config.timeoutMicroseconds = 2L * 1000 * 1000;
        return AccountDiscovery(config);
    }
    testsupport::HTTPStubServer http;
};

TEST_F(AccountDiscoveryNetworkTest, AutoconfigComesFirstAndGetsTheAddress)
{
    // This record would give a usable answer. That the result is still autoconfig, with no DNS
    // query logged at the end, shows that a found document ends the search.
    testsupport::DNSStubServer dns("_imaps._tcp.example.test SRV 0 1 993 srv.example.test\n");
    for (const char* path : {"mail/config-v1.1.xml", ".well-known/autoconfig/mail/config-v1.1.xml"}) {
        SCOPED_TRACE(path);
        // A new server for each round offers just one of the two paths. In the second round the
        // first request finds nothing and discovery must go on to the well-known path, which is
        // why front() is the same in both rounds.
        testsupport::HTTPStubServer fresh;
        fresh.serve(path, kAutoconfig);
        AccountDiscovery::Config config;
        config.autoconfigURL = fresh.baseURL() + "/";
        config.nameServer = dns.address();
        auto result = AccountDiscovery(config).discover("zoe+x@example.test");
        EXPECT_EQ(result.method, "autoconfig");
        ASSERT_EQ(result.incoming.size(), 2u);
        EXPECT_EQ(result.incoming[0].host, "imap.example.test");
        EXPECT_EQ(result.incoming[0].username, "zoe+x@example.test");
        ASSERT_EQ(result.outgoing.size(), 1u);
        // The plus sign must be sent as %2B, because a bare plus in a query is commonly read as a
        // space.
        EXPECT_EQ(fresh.requests().front(), "/mail/config-v1.1.xml?emailaddress=zoe%2Bx%40example.test");
    }
    EXPECT_TRUE(dns.queries().empty());
}

TEST_F(AccountDiscoveryNetworkTest, ServiceRecordsWhenThereIsNoDocument)
{
    // No IMAP over TLS here ("."), so plain IMAP with STARTTLS comes first.
    testsupport::DNSStubServer dns("_imaps._tcp.example.test SRV 0 0 0 .\n"
                                   "_imap._tcp.example.test SRV 10 1 143 imap2.example.test.\n"
                                   "_imap._tcp.example.test SRV 0 1 1143 imap1.example.test.\n"
                                   "_pop3s._tcp.example.test SRV 0 1 995 pop.example.test.\n"
                                   "_submission._tcp.example.test SRV 0 1 587 bad_name.example.test.\n"
                                   "_submission._tcp.example.test SRV 5 1 587 smtp.example.test.\n");
    // The document is well formed but lists no servers, which must count as no answer and lead on
    // to the SRV records.
    http.serve("mail/config-v1.1.xml", "<clientConfig></clientConfig>");
    auto result = discovery(dns).discover("zoe@example.test");
    EXPECT_EQ(result.method, "SRV");
    // imap1 has priority 0 and so precedes imap2 with 10, against the order of the records. The
    // final dots of the targets are gone.
    EXPECT_EQ(result.incoming, (std::vector<Server>{
                                   {"IMAP4", "imap1.example.test", 1143, Security::STARTTLS, "zoe@example.test"},
                                   {"IMAP4", "imap2.example.test", 143, Security::STARTTLS, "zoe@example.test"},
                                   {"POP3", "pop.example.test", 995, Security::TLS, "zoe@example.test"},
                               }));
    // bad_name.example.test has the better priority, but its underscore makes it unfit as a host
    // name, so the record with priority 5 is used.
    EXPECT_EQ(result.outgoing,
              (std::vector<Server>{{"SMTP", "smtp.example.test", 587, Security::STARTTLS, "zoe@example.test"}}));
}

TEST_F(AccountDiscoveryNetworkTest, UsualNamesWhenTheyExistAndNothingOtherwise)
{
    // There are no SRV records and the HTTP stub serves no document, so only the last step can
    // succeed. No POP3 name resolves, hence the single incoming server.
    testsupport::DNSStubServer dns("imap.example.test A 127.0.0.1\n"
                                   "smtp.example.test A 127.0.0.1\n"
                                   "smtp.other.test A 127.0.0.1\n");
    auto result = discovery(dns).discover("zoe@example.test");
    EXPECT_EQ(result.method, "usual names");
    EXPECT_EQ(result.incoming,
              (std::vector<Server>{{"IMAP4", "imap.example.test", 993, Security::TLS, "zoe@example.test"}}));
    EXPECT_EQ(result.outgoing,
              (std::vector<Server>{{"SMTP", "smtp.example.test", 465, Security::TLS, "zoe@example.test"}}));

    auto nothing = discovery(dns).discover("zoe@nowhere.test");
    EXPECT_FALSE(nothing.found());
    EXPECT_TRUE(nothing.method.empty());
    auto queries = dns.queries();
    // Shows that the failed search did ask for SRV records before giving up; 33 is the DNS type
    // number of SRV. The log covers both searches, and the domain in the name tells them apart.
    EXPECT_NE(std::find(queries.begin(), queries.end(), "_submissions._tcp.nowhere.test 33"), queries.end());
}

} // namespace
