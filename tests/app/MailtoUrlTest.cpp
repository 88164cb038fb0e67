/*
 * Checks how mailto: links and command lines become a request to open a compose window. Tables of
 * links go through MailtoUrl::parse and are compared field by field, and the cleaning of header
 * values and bodies is tested directly on ComposeRequest. The command-line tests go through a
 * fixture whose helper parses the arguments and hands them to WindowRequest::fromCommandLine, with
 * the scratch home as the directory for relative file names. A refused request comes back empty,
 * with its reason left in the fixture's error string.
 */
#include "app/ComposeRequest.h"
#include "app/MailtoUrl.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// One link and the fields expected from it. An empty string is an expectation as well: that field
// must stay empty.
struct MailtoCase {
    const char* url;
    const char* to;
    const char* cc;
    const char* bcc;
    const char* subject;
    const char* body;
};

TEST(MailtoUrlTest, FieldsAreDecodedAndKeptToTheirPlace)
{
    // The same %0D%0A ends up differently by field: a single space in an address or subject, a
    // single line feed in a body.
    const MailtoCase cases[] = {
        {"mailto:jane@example.org", "jane@example.org", "", "", "", ""},
        {"MAILTO:jane@example.org?SUBJECT=Hi", "jane@example.org", "", "", "Hi", ""},
        {"mailto:jane@example.org?subject=Hi", "jane@example.org", "", "", "Hi", ""},
        // Several addresses, in the path and in to= fields.
        {"mailto:a@example.org,b@example.org?to=c@example.org", "a@example.org, b@example.org, c@example.org", "", "", "",
         ""},
        {"mailto:?to=a@example.org&cc=b@example.org,c@example.org&bcc=d@example.org", "a@example.org",
         "b@example.org, c@example.org", "d@example.org", "", ""},
        // Percent-decoding; "+" is a plus sign, not a space.
        {"mailto:a%2Bb@example.org?subject=caf%C3%A9%20%26%20more+x", "a+b@example.org", "", "", "caf\xC3\xA9 & more+x",
         ""},
        {"mailto:a@example.org?body=line%20one%0D%0Aline%20two", "a@example.org", "", "", "", "line one\nline two"},
        // Line breaks in a header value are never kept: they would start a new header line.
        {"mailto:a@example.org?subject=Hi%0D%0ABcc:%20evil@example.org", "a@example.org", "", "", "Hi Bcc: evil@example.org",
         ""},
        {"mailto:a@example.org%0D%0ABcc:evil@example.org", "a@example.org Bcc:evil@example.org", "", "", "", ""},
        {"mailto:a@example.org?cc=b@example.org%0ASubject:x", "a@example.org", "b@example.org Subject:x", "", "", ""},
        // Other fields are left out; attachments are never taken.
        {"mailto:a@example.org?attach=/etc/passwd&attachment=%2Fhome&from=x@example.org&in-reply-to=%3Cid%3E",
         "a@example.org", "", "", "", ""},
        // A broken escape stays as typed; the first subject counts; a fragment is dropped.
        {"mailto:a@example.org?subject=100%&subject=second#frag", "a@example.org", "", "", "100%", ""},
        {"mailto:a@example.org?subject=%ZZ%4", "a@example.org", "", "", "%ZZ%4", ""},
        // Bytes that are not UTF-8 read as ISO-8859-1.
        {"mailto:a@example.org?subject=%E9t%E9", "a@example.org", "", "", "\xC3\xA9t\xC3\xA9", ""},
        {"mailto:", "", "", "", "", ""},
        {"mailto:?&&=x&subject", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = MailtoUrl::parse(c.url);
        // An ASSERT inside the loop ends the whole test, so the rows after a link that fails to
        // parse are not tried.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->request.to, c.to);
        EXPECT_EQ(parsed->request.cc, c.cc);
        EXPECT_EQ(parsed->request.bcc, c.bcc);
        EXPECT_EQ(parsed->request.subject, c.subject);
        EXPECT_EQ(parsed->request.body, c.body);
        // Holds for each row, also for the one whose link carries attach= and attachment= fields.
        EXPECT_TRUE(parsed->request.attachments.empty());
    }
}

TEST(MailtoUrlTest, IgnoredFieldsAreNamedAndOtherSchemesRefused)
{
    auto parsed = MailtoUrl::parse("mailto:a@example.org?Attach=x&subject=s&X-Mailer=y");
    ASSERT_TRUE(parsed);
    // Ignored names are reported in lower case and in the order of the link; subject is used, so
    // it is not among them.
    EXPECT_EQ(parsed->ignored, (std::vector<std::string>{"attach", "x-mailer"}));
    // The scheme has to open the text: a "mailto:" further inside an http link does not count.
    EXPECT_FALSE(MailtoUrl::parse("http://example.org/?mailto:a@example.org"));
    EXPECT_FALSE(MailtoUrl::parse("mailt:a@example.org"));
}

TEST(ComposeRequestTest, HeaderValuesKeepToOneLineAndBodiesToLineFeeds)
{
    // Each run of blanks and control characters becomes one space, and those at the ends go. The
    // literal is split after \x01 because c is a hex digit and would otherwise be read as part of
    // the escape.
    EXPECT_EQ(ComposeRequest::headerValue("  a\r\n\tb\x01" "c\x7f "), "a b c");
    EXPECT_EQ(ComposeRequest::headerValue("\r\n"), "");
    // The length is given because the text holds a zero byte. Ten takes in the nine characters
    // written and the literal's own terminator, so two zero bytes have to be dropped here.
    EXPECT_EQ(ComposeRequest::bodyText(std::string("a\r\nb\rc\n\0d", 10)), "a\nb\nc\nd");
    // The values fill to, cc, bcc, subject, body and attachments in that order. A line break in to
    // or subject becomes a space, while the body keeps its break as one line feed.
    ComposeRequest raw{"x@example.org\r\nBcc: y@example.org", "", "", "S\nT", "b\r\n", {}};
    ComposeRequest clean = raw.normalized();
    EXPECT_EQ(clean.to, "x@example.org Bcc: y@example.org");
    EXPECT_EQ(clean.subject, "S T");
    EXPECT_EQ(clean.body, "b\n");
}

class ComposeCommandLineTest : public ::testing::Test {
protected:
    // Either step can refuse: a parse error is copied into error here, while fromCommandLine
    // writes its own reason there.
    std::optional<WindowRequest> request(const std::vector<std::string>& args)
    {
        CommandLine line = CommandLine::parse(args);
        if (!line.error.empty()) {
            error = line.error;
            return std::nullopt;
        }
        return WindowRequest::fromCommandLine(line, home.path(), &error);
    }
    testsupport::ScratchHome home;
    std::string error;
};

TEST_F(ComposeCommandLineTest, ComposeOptionsFillTheRequest)
{
    testsupport::writeFile(home.path() + "/body.txt", "Hello\r\nthere\n");
    testsupport::writeFile(home.path() + "/a.txt", "a");
    // Both spellings of the option, "--to X" and "--to=X", are mixed on purpose: repeated
    // recipients are joined with a comma and a space.
    auto made = request({"compose", "--to", "a@example.org", "--to=b@example.org", "--cc", "c@example.org", "--bcc",
                         "d@example.org", "--subject", "Hi\nthere", "--body-file", "body.txt", "--attach", "a.txt",
                         "--attach", home.path() + "/a.txt"});
    ASSERT_TRUE(made) << error;
    EXPECT_EQ(made->kind, WindowRequest::Kind::Compose);
    EXPECT_EQ(made->compose.to, "a@example.org, b@example.org");
    EXPECT_EQ(made->compose.cc, "c@example.org");
    EXPECT_EQ(made->compose.bcc, "d@example.org");
    EXPECT_EQ(made->compose.subject, "Hi there");
    EXPECT_EQ(made->compose.body, "Hello\nthere\n");
    // The relative a.txt is resolved against the home directory, and the same file named twice
    // stays in the list twice.
    EXPECT_EQ(made->compose.attachments, (std::vector<std::string>{home.path() + "/a.txt", home.path() + "/a.txt"}));
}

TEST_F(ComposeCommandLineTest, WindowRequestsOfEachKind)
{
    auto shown = request({});
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->kind, WindowRequest::Kind::Show);
    EXPECT_FALSE(shown->autolaunched);
    auto autolaunched = request({"gui", "--autolaunch"});
    ASSERT_TRUE(autolaunched);
    EXPECT_TRUE(autolaunched->autolaunched);
    // A bare link needs no command word before it, and its attach field is dropped here just as in
    // the parser tests.
    auto link = request({"mailto:jane@example.org?subject=Hi&attach=%2Fetc%2Fpasswd"});
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(link->kind, WindowRequest::Kind::Compose);
    EXPECT_EQ(link->compose.to, "jane@example.org");
    EXPECT_EQ(link->compose.subject, "Hi");
    EXPECT_TRUE(link->compose.attachments.empty());
}

TEST_F(ComposeCommandLineTest, UnusableRequestsSayWhy)
{
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const Case cases[] = {
        {{"compose", "--attach", "missing.txt"}, "cannot attach missing.txt: no such file or directory"},
        {{"compose", "--attach", ""}, "cannot attach : no such file or directory"},
        {{"compose", "--body-file", "missing.txt"}, "cannot read missing.txt: No such file or directory"},
        {{"compose", "--from", "x"}, "unknown option --from for \"compose\""},
        {{"compose", "extra"}, "wrong number of arguments for \"compose\""},
        {{"mailto:a@example.org", "mailto:b@example.org"}, "wrong number of arguments for \"mailto\""},
        {{"mailto", "http://example.org"}, "not a mailto: URL: http://example.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The string is shared by the fixture, so without clearing it a case that set no error
        // could be compared with the text of the one before.
        error.clear();
        EXPECT_FALSE(request(c.args));
        // The whole message is compared, so a change of wording or of a capital letter in it fails
        // here.
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(ComposeCommandLineTest, AnOversizedBodyFileIsRefused)
{
    std::string path = home.path() + "/big.txt";
    // 16 * 1024 * 1024 + 1 is 16,777,217 bytes, one more than 16 MiB. The content is plain text,
    // so the size is what gets it refused.
    testsupport::writeFile(path, std::string(16 * 1024 * 1024 + 1, 'x'));
    EXPECT_FALSE(request({"compose", "--body-file", path}));
    EXPECT_NE(error.find("is larger than"), std::string::npos);
}

} // namespace
