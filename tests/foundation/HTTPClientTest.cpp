// The HTTP client against a local server: plain answers, chunked bodies, redirects and the
// limits on what a server may send; and the checks on URLs and host names.
#include "foundation/PDHTTPClient.h"
#include "support/DiscoveryServers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HTTPClientTest : public ::testing::Test {
protected:
    // One server serves the whole suite, so a file put up by one test is still there for the next;
    // a test that needs certain contents serves them itself first.
    static void SetUpTestSuite() { server = new testsupport::HTTPStubServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    static testsupport::HTTPStubServer* server;
};

testsupport::HTTPStubServer* HTTPClientTest::server = nullptr;

TEST_F(HTTPClientTest, GetsBodiesWholeWithAndWithoutChunks)
{
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    server->serve("doc.xml", text);
    // The same bytes are expected however they travel, and the query string does not change which
    // file is served.
    for (const char* path : {"/doc.xml", "/chunked/doc.xml", "/doc.xml?emailaddress=a%40b"}) {
        SCOPED_TRACE(path);
        std::string error;
        auto response = PDHTTPClient::get(server->baseURL() + path, &error);
        ASSERT_TRUE(response) << error;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, text);
    }
    auto missing = PDHTTPClient::get(server->baseURL() + "/none.xml");
    // A 404 is still an answer: get() returns a response and leaves it to the caller to look at
    // the status.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HTTPClientTest, FollowsRedirectsUpToTheLimit)
{
    server->serve("target.xml", "<x/>");
    std::string error;
    auto followed = PDHTTPClient::get(server->baseURL() + "/redirect/2/target.xml", &error);
    ASSERT_TRUE(followed) << error;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "<x/>");
    // The response carries the address it finally came from, not the one asked for.
    EXPECT_EQ(followed->url, server->baseURL() + "/target.xml");

    // Two redirects are followed with the default limits; a third is one too many and gives no
    // response at all.
    EXPECT_FALSE(PDHTTPClient::get(server->baseURL() + "/redirect/3/target.xml", &error));
    EXPECT_EQ(error, "The server redirected too often.");
}

TEST_F(HTTPClientTest, RefusesABodyBeyondTheLimit)
{
    PDHTTPClient::Limits limits;
    // The body at this address has no end, so the limit must stop the transfer while it runs; a
    // check after the last byte would never be reached.
    limits.maximumBody = 100000;
    std::string error;
    EXPECT_FALSE(PDHTTPClient::get(server->baseURL() + "/endless", &error, limits));
    EXPECT_EQ(error, "The server's answer is too long.");

    server->serve("big.xml", std::string(4000, 'x'));
    // 4000 bytes against 1000, once plain and once chunked, as the limit must hold for both.
    limits.maximumBody = 1000;
    for (const char* path : {"/big.xml", "/chunked/big.xml"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(PDHTTPClient::get(server->baseURL() + path, &error, limits));
        EXPECT_EQ(error, "The server's answer is too long.");
    }
}

TEST_F(HTTPClientTest, HTTPSChecksTheCertificateAndKeepsToHTTPS)
{
    testsupport::trustTestAuthority();
    testsupport::HTTPStubServer good(testsupport::CertificateKind::Good);
    good.serve("doc.xml", "<sealed/>");
    std::string error;
    auto response = PDHTTPClient::get(good.baseURL() + "/doc.xml", &error);
    ASSERT_TRUE(response) << error;
    EXPECT_EQ(response->body, "<sealed/>");

    // The plain server does have this file, so the refusal comes from the change of scheme and not
    // from a missing document.
    server->serve("doc.xml", "<open/>");
    EXPECT_FALSE(PDHTTPClient::get(good.baseURL() + "/location?" + server->baseURL() + "/doc.xml", &error));
    EXPECT_EQ(error, "The server redirected from HTTPS to plain HTTP.");

    for (auto kind : {testsupport::CertificateKind::WrongName, testsupport::CertificateKind::UnknownAuthority}) {
        SCOPED_TRACE(testsupport::certificateKindName(kind));
        testsupport::HTTPStubServer bad(kind);
        bad.serve("doc.xml", "<x/>");
        // Cleared so that the text checked below belongs to this certificate and is not left from
        // an earlier failure.
        error.clear();
        EXPECT_FALSE(PDHTTPClient::get(bad.baseURL() + "/doc.xml", &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(HTTPClientURLTest, TakesOnlyPlainHTTPAddresses)
{
    struct Case {
        const char* text;
        bool valid;
        bool secure;
        const char* host;
        int port;
        const char* target;
    };
    const Case cases[] = {
        {"http://example.org", true, false, "example.org", 80, "/"},
        {"https://autoconfig.example.org/mail/config-v1.1.xml?emailaddress=a%40b", true, true,
         "autoconfig.example.org", 443, "/mail/config-v1.1.xml?emailaddress=a%40b"},
        {"http://127.0.0.1:8080/x", true, false, "127.0.0.1", 8080, "/x"},
        {"http://[::1]:81/", true, false, "::1", 81, "/"},
        {"http://example.org?q", true, false, "example.org", 80, "/?q"},
        {"ftp://example.org/", false, false, "", 0, ""},
        {"http://exa mple.org/", false, false, "", 0, ""},
        {"http://example.org/a b", false, false, "", 0, ""},
        {"http://example.org/a\r\nHost: evil", false, false, "", 0, ""},
        {"http://example.org:0/", false, false, "", 0, ""},
        {"http://example.org:65536/", false, false, "", 0, ""},
        {"http://example.org:8x/", false, false, "", 0, ""},
        {"http://user@example.org/", false, false, "", 0, ""},
        {"http:///x", false, false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = PDHTTPClient::parseURL(c.text);
        ASSERT_EQ(url.has_value(), c.valid);
        // Refused rows carry filler in the remaining fields, and there is no parsed URL to compare
        // them with.
        if (!url)
            continue;
        EXPECT_EQ(url->secure, c.secure);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->target, c.target);
    }
}

TEST(HTTPClientURLTest, HostNamesAreDNSNamesOrAddresses)
{
    for (const char* good : {"example.org", "mail-1.example.org.", "a", "127.0.0.1", "::1", "xn--bcher-kva.example"})
        EXPECT_TRUE(PDHTTPClient::isHostName(good)) << good;
    // A DNS label may have at most 63 characters, so 64 is the shortest that is too long.
    const std::string longLabel(64, 'a');
    for (const std::string& bad : {std::string(""), std::string("exa mple.org"), std::string("mail.example.org\r\n"),
                                  std::string("-mail.example.org"), std::string("mail-.example.org"),
                                  std::string("a..b"), std::string("."), longLabel + ".org",
                                  std::string("mail_1.example.org"), std::string("host;rm -rf")})
        EXPECT_FALSE(PDHTTPClient::isHostName(bad)) << bad;
}

} // namespace
