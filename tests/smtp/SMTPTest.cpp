// The SMTP mailer: its text builders, a real SMTP server receiving whole messages, and
// scripted relays for refusals, multi-line replies, logins and dropped connections.
#include "smtp/SMTPMailer.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDTransactionLog.h"
#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "model/PDAddress.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/ScriptedTransport.h"
#include "support/TestCertificates.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::SmtpServer;

// Shared ground for the mailer tests: fresh settings with bounded waits, a scratch home directory,
// and helpers that make a message and point a mailer at a port on this machine.
class SMTPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh store loses what classes registered, so the waits are set here: at most
        // about ten seconds for any reply.
        PDUserDefaults::resetStandardUserDefaults();
        PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setInteger(10000, PDDefaults::TimeoutMilliseconds);
        defaults.setInteger(1000, PDDefaults::TimeoutRetries);
    }
    void TearDown() override
    {
        // The expander is static and so shared by every mailer; one left set would change the
        // recipients of later tests.
        PDSMTPMailer::setAddressExpander(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
    }

    static void aimAt(PDSMTPMailer& mailer, unsigned short port)
    {
        mailer.setMailhost("127.0.0.1");
        mailer.setPort(port);
        // Set outright so that the scripted dialogues run in clear text whatever the defaults say.
        mailer.setSecurity(PDConnectionSecurity::None);
    }

    // The header is parsed from text, while the body is taken as given, so tests control its line
    // ends byte by byte.
    static MessagePtr message(const std::string& headerText, const std::string& body)
    {
        return std::make_shared<Message>(Header::headerWithString(headerText),
                                         SimpleBody::bodyWithString(body));
    }

    testsupport::ScratchHome home;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Text builders and reply tests, no connection.

TEST_F(SMTPTest, RFCBodyStuffsDotsAndEndsLinesWithOneCRLF)
{
    // Two rules meet here: every line end becomes one CR LF, and a dot that starts a line is
    // doubled, so no line of text can be taken for the lone dot that ends the message. In
    // "x\r\n.\r\ny" the middle line becomes "..". A CR without LF is not a line end, so it stays
    // and the dot after it is not doubled. No line end is added to a last line that lacks one.
    struct Case {
        const char* name;
        std::string text;
        std::string wire;
    } cases[] = {
        {"empty", "", ""},
        {"line feeds", "a\nb\n", "a\r\nb\r\n"},
        {"CR LF kept single", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"mixed ends", "a\r\nb\nc", "a\r\nb\r\nc"},
        {"dot at start", ".hidden\n", "..hidden\r\n"},
        {"dot after CR LF", "x\r\n.\r\ny", "x\r\n..\r\ny"},
        {"dot inside line", "a.b. c\n", "a.b. c\r\n"},
        {"two dots", "..\n", "...\r\n"},
        {"bare CR stays", "a\rb\n", "a\rb\r\n"},
        {"dot after bare CR", "a\r.b", "a\r.b"},
        {"eight-bit bytes", "caf\xe9\n", "caf\xe9\r\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDSMTPMailer::createRFCBodyWithString(c.text), c.wire) << c.name;
}

TEST_F(SMTPTest, SimpleMessageText)
{
    // The dot rule applies to the body, giving "..x", and the text keeps its missing final line
    // end.
    EXPECT_EQ(PDSMTPMailer::createBodyFromSender("a@x", "b@y", "Hi", ".x\nend"),
              "From: a@x\r\nTo: b@y\r\nSubject: Hi\r\n\r\n..x\r\nend");
    // With an empty subject the whole Subject line is left out, not sent blank.
    EXPECT_EQ(PDSMTPMailer::createBodyFromSender("a@x", "b@y", "", "t\n"),
              "From: a@x\r\nTo: b@y\r\n\r\nt\r\n");
}

TEST_F(SMTPTest, ReplyAcceptance)
{
    // A reply counts as accepted when its code starts with 2 or 3. No reply, an empty one, and one
    // without a code all count as refusals.
    struct Case {
        std::optional<std::string> reply;
        bool acceptable;
    } cases[] = {
        {std::nullopt, false}, {"", false},           {"250 OK\r\n", true},
        {"354 go\r\n", true},  {"451 later\r\n", false}, {"550 no\r\n", false},
        {"hello\r\n", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDSMTPMailer::isAcceptable(c.reply), c.acceptable) << c.reply.value_or("(none)");
}

TEST_F(SMTPTest, RecipientsAreDistinctAddresses)
{
    // The first two entries differ in form but hold the same address, so one is kept. Order is
    // preserved, and a bare local name is a valid recipient.
    auto recipients = PDSMTPMailer::recipientsWithString(
        "jane@example.org, Jane Doe <jane@example.org>, bob@example.net, bob");
    std::vector<std::string> simple;
    for (const PDAddress& a : recipients)
        simple.push_back(a.simpleDescription().value_or("?"));
    EXPECT_EQ(simple, (std::vector<std::string>{"jane@example.org", "bob@example.net", "bob"}));
    EXPECT_TRUE(PDSMTPMailer::recipientsWithString("").empty());
    // An unclosed bracket throws rather than giving a guessed address.
    EXPECT_THROW(PDSMTPMailer::recipientsWithString("<jane@example.org"), PDException);
}

TEST_F(SMTPTest, HeaderFieldsWithLineBreaksAreFound)
{
    // The To field is folded over two lines here. That is a legal continuation, so a header parsed
    // from such text must not be reported.
    auto clean = Header::headerWithString("From: a@x\nTo: b@y,\n  c@z\nSubject: s\r\n\n");
    EXPECT_EQ(PDSMTPMailer::unsafeHeaderField(*clean), std::nullopt);

    // Each check changes its own copy, so just one field is bad at a time and the name returned
    // must be that field's.
    auto to = clean->copy();
    to->setTo("b@y\r\nBcc: spy@evil.example");
    EXPECT_EQ(PDSMTPMailer::unsafeHeaderField(*to), "To");

    auto subject = clean->copy();
    subject->setSubject("Hello\nX-Injected: yes");
    EXPECT_EQ(PDSMTPMailer::unsafeHeaderField(*subject), "Subject");

    auto bcc = clean->copy();
    // Bcc is checked as well: it is not sent as a header field, but its addresses still go into
    // RCPT commands.
    bcc->setBCC("d@w\nRCPT TO:<x@y>\n");
    EXPECT_EQ(PDSMTPMailer::unsafeHeaderField(*bcc), "Bcc");
}

// Unset, the port follows the security, and the security follows the mail host.
TEST_F(SMTPTest, PortAndSecuritySettings)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    struct Row {
        const char* mailhost;
        const char* security; // nullptr: unset
        const char* port;     // nullptr: unset
        PDConnectionSecurity expectedSecurity;
        int expectedPort;
    } rows[] = {
        {"mail.example.org", nullptr, nullptr, PDConnectionSecurity::STARTTLS, 587},
        {"localhost", nullptr, nullptr, PDConnectionSecurity::None, 25},
        {"127.0.0.1", nullptr, nullptr, PDConnectionSecurity::None, 25},
        {"::1", nullptr, nullptr, PDConnectionSecurity::None, 25},
        {"mail.example.org", "tls", nullptr, PDConnectionSecurity::TLS, 465},
        {"mail.example.org", "None", "2525", PDConnectionSecurity::None, 2525},
        {"localhost", "STARTTLS", "none", PDConnectionSecurity::STARTTLS, 587},
        {"mail.example.org", "sometimes", nullptr, PDConnectionSecurity::STARTTLS, 587},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.mailhost) + " " + (row.security ? row.security : "-") + " " +
                     (row.port ? row.port : "-"));
        // Both keys are cleared first, so a row with nullptr really sees them unset and not the
        // previous row's values.
        defaults.removeObjectForKey(PDDefaults::SMTPSecurity);
        defaults.removeObjectForKey(PDDefaults::SMTPPort);
        if (row.security)
            defaults.setObject(PDPlist(row.security), PDDefaults::SMTPSecurity);
        if (row.port)
            defaults.setObject(PDPlist(row.port), PDDefaults::SMTPPort);
        PDSMTPMailer mailer;
        // The host has to be set before security() is read, as the fallback depends on it.
        mailer.setMailhost(row.mailhost);
        EXPECT_EQ(mailer.security(), row.expectedSecurity);
        EXPECT_EQ(mailer.port(), row.expectedPort);
    }
    PDSMTPMailer::setSMTPPort(2526);
    EXPECT_EQ(PDSMTPMailer::SMTPPort(), 2526);
}

TEST_F(SMTPTest, MailerField)
{
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    // The machine name comes from uname, so the expected text is built at run time.
    EXPECT_EQ(PDSMTPMailer::mailerField(), std::string("X-Mailer: Pellwin 2.0.122b (Unknown; ") + names.machine + ")");
}

TEST_F(SMTPTest, InjectedFieldsAreRefusedBeforeConnecting)
{
    PDSMTPMailer mailer;
    // Nothing listens here: a refusal must come before any connection attempt.
    aimAt(mailer, testsupport::freeLocalPort());

    // The line break is put in with setTo after parsing. In the text itself it would simply start
    // another header field, and To would hold none.
    auto msg = message("From: a@x\nSubject: s\n\n", "body\n");
    msg->header()->setTo("b@y\nBcc: spy@evil.example");
    EXPECT_FALSE(mailer.sendMessage(*msg));
    EXPECT_TRUE(contains(mailer.error(), "To field holds a line break")) << mailer.error();

    // The simple entry point makes its header from plain strings, so subject and recipient need
    // the same check there.
    EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "Hi\r\nBcc: spy@evil.example", "t"));
    EXPECT_TRUE(contains(mailer.error(), "Subject field holds a line break")) << mailer.error();
    EXPECT_FALSE(mailer.sendMailTo("b@y\r\nRCPT TO:<spy@evil.example>", "a@x", "s", "t"));
    EXPECT_TRUE(contains(mailer.error(), "To field")) << mailer.error();
}

TEST_F(SMTPTest, UnreadableBodyIsNotSentEmpty)
{
    PDSMTPMailer mailer;
    aimAt(mailer, testsupport::freeLocalPort());
    // The body is read when needed from a path that does not exist. Sending has to fail with a
    // message about the text; going ahead would deliver an empty message.
    Message msg(Header::headerWithString("From: a@x\nTo: b@y\n\n"),
                LazyCachedBody::bodyWithPath(home.path() + "/gone.mbox", 0, 120));
    EXPECT_FALSE(mailer.sendMessage(msg));
    EXPECT_TRUE(contains(mailer.error(), "Unable to read the message text")) << mailer.error();
}

TEST_F(SMTPTest, RefusedConnectionIsReported)
{
    PDSMTPMailer mailer;
    aimAt(mailer, testsupport::freeLocalPort());
    EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "t"));
    EXPECT_TRUE(mailer.error().starts_with("127.0.0.1: ")) << mailer.error();
    // The reason after the host comes from the system, so the test asks just that there is one.
    EXPECT_GT(mailer.error().size(), std::string("127.0.0.1: ").size());
}

// A real SMTP server.

class SMTPServerTest : public SMTPTest {
protected:
    // A member of the fixture, so each test gets its own server with no messages from another.
    SmtpServer server;
};

TEST_F(SMTPServerTest, MessageArrivesIntactWithItsEnvelope)
{
    // Mixes CR LF with bare LF, dots in every position that matters, bytes above 127 in two
    // encodings, and a last line without an end.
    const std::string body = "First line\r\n"
                             ".leading dot\n"
                             "..two dots\n"
                             ".\n"
                             "a dot. inside\n"
                             "8-bit: caf\xe9 \xc3\xa9t\xc3\xa9\n"
                             "last line without end";
    auto msg = message("From: Jane Doe <jane@example.org>\n"
                       "To: bob@example.net, Bob <bob@example.net>, carol@example.net\n"
                       "Cc: dave@example.net\n"
                       "Subject: Report\n\n",
                       body);
    // Set apart from the header text; the address must reach the envelope and nothing else.
    msg->header()->setBCC("secret@example.com");

    PDSMTPMailer mailer;
    aimAt(mailer, server.port());
    ASSERT_TRUE(mailer.sendMessage(*msg)) << mailer.error() << server.log();

    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].mailFrom, "jane@example.org");
    std::vector<std::string> rcpt = received[0].rcptTo;
    // Sorted so that the test does not depend on the order of the RCPT commands. The address given
    // twice in To appears once.
    std::sort(rcpt.begin(), rcpt.end());
    EXPECT_EQ(rcpt, (std::vector<std::string>{"bob@example.net", "carol@example.net",
                                              "dave@example.net", "secret@example.com"}));

    const std::string& data = received[0].data;
    // The mailer field is put ahead of the message's own fields.
    EXPECT_TRUE(data.starts_with("X-Mailer: Pellwin 2.0.122b")) << data;
    // The blank line must follow Subject directly, which shows that nothing was added after the
    // last field.
    EXPECT_TRUE(contains(data, "\r\nSubject: Report\r\n\r\n")) << data;
    EXPECT_FALSE(contains(data, "secret@example.com")) << data;
    EXPECT_FALSE(contains(data, "Bcc")) << data;
    // Would appear if a line already ending in CR LF were given a second CR.
    EXPECT_FALSE(contains(data, "\r\r")) << data;
    // The server has removed the doubled dots, so these are the lines as written, with uniform
    // ends and the missing last one added.
    const std::string wireBody = "First line\r\n"
                                 ".leading dot\r\n"
                                 "..two dots\r\n"
                                 ".\r\n"
                                 "a dot. inside\r\n"
                                 "8-bit: caf\xe9 \xc3\xa9t\xc3\xa9\r\n"
                                 "last line without end\r\n";
    // The blank line in front ties the body to the end of the header, so extra text between them
    // would fail.
    EXPECT_TRUE(data.ends_with("\r\n\r\n" + wireBody)) << data;
}

TEST_F(SMTPServerTest, BccFieldLineIsNotTransmitted)
{
    // A header read from text may hold Bcc as an ordinary line.
    auto msg = message("From: jane@example.org\nTo: bob@example.net\n"
                       "Bcc: hidden@example.com\nSubject: s\n\n",
                       "text\n");
    PDSMTPMailer mailer;
    aimAt(mailer, server.port());
    ASSERT_TRUE(mailer.sendMessage(*msg)) << mailer.error();
    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    // The address read from the Bcc line still receives the message, though the line itself is
    // left out of what is sent.
    EXPECT_NE(std::find(received[0].rcptTo.begin(), received[0].rcptTo.end(), "hidden@example.com"),
              received[0].rcptTo.end());
    EXPECT_FALSE(contains(received[0].data, "hidden@example.com")) << received[0].data;
}

TEST_F(SMTPServerTest, ResendingKeepsOneMailerField)
{
    // The same message object is sent twice through two mailers, so a field left in its header by
    // the first send would show up in the second.
    auto msg = message("From: jane@example.org\nTo: bob@example.net\n\n", "text\n");
    for (int i = 0; i < 2; ++i) {
        PDSMTPMailer mailer;
        aimAt(mailer, server.port());
        ASSERT_TRUE(mailer.sendMessage(*msg)) << mailer.error();
    }
    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 2u);
    const std::string& data = received[1].data;
    // First and last position agree unless the field is repeated.
    EXPECT_EQ(data.find("X-Mailer:"), data.rfind("X-Mailer:")) << data;
}

TEST_F(SMTPServerTest, SimpleEntryPoint)
{
    PDSMTPMailer mailer;
    aimAt(mailer, server.port());
    ASSERT_TRUE(mailer.sendMailTo("Bob <bob@example.net>", "Jane <jane@example.org>", "Note",
                                  "one\r\n.two\r\nthree"))
        << mailer.error();
    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    // Display names stay in the header fields, while the envelope holds bare addresses.
    EXPECT_EQ(received[0].mailFrom, "jane@example.org");
    EXPECT_EQ(received[0].rcptTo, (std::vector<std::string>{"bob@example.net"}));
    // The line starting with a dot arrives as written: doubled by the mailer, restored by the
    // server.
    EXPECT_EQ(received[0].data, "From: Jane <jane@example.org>\r\nTo: Bob <bob@example.net>\r\n"
                                "Subject: Note\r\n\r\none\r\n.two\r\nthree\r\n");
}

TEST_F(SMTPServerTest, AliasesExpandThroughTheAddressBook)
{
    // Called with the text of a field. Anything but "team" goes through the ordinary address
    // parser, so other fields keep their addresses.
    PDSMTPMailer::setAddressExpander([](const std::string& field) {
        if (field == "team")
            return std::vector<std::string>{"ann@example.org", "ben@example.org"};
        return PDAddress::addressStringsWithString(field);
    });
    // Expansion is tied to this setting, so setting the expander is not the whole setup.
    PDUserDefaults::standardUserDefaults().setBool(true, PDDefaults::ExpandAliases);
    auto msg = message("From: jane@example.org\nTo: team\n\n", "text\n");
    PDSMTPMailer mailer;
    aimAt(mailer, server.port());
    ASSERT_TRUE(mailer.sendMessage(*msg)) << mailer.error();
    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    std::vector<std::string> rcpt = received[0].rcptTo;
    std::sort(rcpt.begin(), rcpt.end());
    EXPECT_EQ(rcpt, (std::vector<std::string>{"ann@example.org", "ben@example.org"}));
    // The To field is rewritten as well, so recipients see the addresses and not the alias.
    EXPECT_TRUE(contains(received[0].data, "To: ann@example.org, ben@example.org\r\n"))
        << received[0].data;
}

TEST_F(SMTPServerTest, UnparsableFromIsReported)
{
    // Two senders cannot form one MAIL FROM address. The error has no host prefix, unlike those
    // that come from the dialogue, and the server gets no message.
    auto msg = message("From: a@x, b@y\nTo: bob@example.net\n\n", "text\n");
    PDSMTPMailer mailer;
    aimAt(mailer, server.port());
    EXPECT_FALSE(mailer.sendMessage(*msg));
    EXPECT_EQ(mailer.error(), "Unable to parse the from address: a@x, b@y");
    EXPECT_TRUE(server.receivedMessages().empty());
}

// Scripted relays.

// The dialogue of sendMailTo("b@y", "a@x", "s", "body") up to QUIT; the reply at step
// `refuseAt` (0 greeting ... 5 end of data) is replaced by `refusal`, after which only
// QUIT is expected.
ServerScript simpleDialogue(int refuseAt = -1, const std::string& refusal = "")
{
    // Indexed by step. Commands start at step 1, as the relay speaks first, which is why
    // commands[step - 1] pairs with replies[step].
    const char* replies[] = {"220 relay ready", "250 relay", "250 sender ok",
                             "250 recipient ok", "354 go ahead", "250 queued"};
    const char* commands[] = {"EHLO ", "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA"};
    ServerScript script;
    for (int step = 0; step < 6; ++step) {
        if (step >= 1 && step <= 4)
            script.expect(commands[step - 1]);
        // Step 5 has no command: the client sends the header, a blank line, the body and the
        // closing dot before a reply is due.
        if (step == 5)
            for (const char* line : {"From: a@x", "To: b@y", "Subject: s", "", "body", "."})
                script.expect(line);
        // With the default of -1 no step matches and the dialogue runs to the end. The refusal is
        // sent raw because it brings its own line ends and may span several lines.
        if (step == refuseAt) {
            script.sendRaw(refusal);
            break;
        }
        script.send(replies[step]);
    }
    // Reached after a refusal too: the client is expected to leave with QUIT instead of just
    // hanging up.
    script.expect("QUIT");
    return script;
}

TEST_F(SMTPTest, RefusalAtEachStepFailsWithTheReply)
{
    // Covers temporary and permanent codes at each step. "250 ok" to DATA is a refusal even though
    // 250 is acceptable elsewhere, as the text may follow just a 354. A reply with no code fails
    // as well.
    struct Case {
        const char* name;
        int step;
        std::string reply;
    } cases[] = {
        {"greeting busy", 0, "421 too busy\r\n"},
        {"greeting refused", 0, "554 go away\r\n"},
        {"EHLO temporary", 1, "421 shutting down\r\n"},
        {"MAIL temporary", 2, "451 try later\r\n"},
        {"MAIL refused", 2, "550 sender rejected\r\n"},
        {"RCPT temporary", 3, "450 mailbox busy\r\n"},
        {"RCPT refused", 3, "550 no such user\r\n"},
        {"DATA temporary", 4, "451 not now\r\n"},
        {"DATA refused", 4, "554 no valid recipients\r\n"},
        {"DATA not a go-ahead", 4, "250 ok\r\n"},
        {"end of data temporary", 5, "452 disk full\r\n"},
        {"end of data refused", 5, "552 too big\r\n"},
        {"multi-line refusal", 3, "550-no such user\r\n550 see the manual\r\n"},
        {"reply without a code", 2, "whatever\r\n"},
    };
    for (const Case& c : cases) {
        ScriptedServer relay(simpleDialogue(c.step, c.reply));
        PDSMTPMailer mailer;
        aimAt(mailer, relay.port());
        EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body")) << c.name;
        // The reply is reported whole, with all its lines and line ends, behind the host.
        EXPECT_EQ(mailer.error(), "127.0.0.1: " + c.reply) << c.name;
        // The relay must have finished before its failure and the lines it received are looked at.
        ASSERT_TRUE(relay.waitUntilDone()) << c.name;
        EXPECT_EQ(relay.failure(), "") << c.name;
        EXPECT_EQ(relay.received().back(), "QUIT") << c.name;
    }
}

TEST_F(SMTPTest, WholeDialogueOnTheWire)
{
    ScriptedServer relay(simpleDialogue());
    PDSMTPMailer mailer;
    aimAt(mailer, relay.port());
    ASSERT_TRUE(mailer.sendMailTo("b@y", "a@x", "s", "body")) << mailer.error();
    ASSERT_TRUE(relay.waitUntilDone());
    EXPECT_EQ(relay.failure(), "");
    auto lines = relay.received();
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[1], "MAIL FROM:<a@x>");
    EXPECT_EQ(lines[2], "RCPT TO:<b@y>");
    EXPECT_EQ(lines[9], ".");
    EXPECT_EQ(lines[10], "QUIT");
}

TEST_F(SMTPTest, MultiLineRepliesAreReadWhole)
{
    ServerScript script;
    // A hyphen after the code means that more lines follow; a space marks the last. Stopping at
    // the first line would leave the rest to be taken as the answer to the next command, and every
    // later step would be one reply behind.
    script.send("220-relay.example ESMTP")
        .send("220 welcome")
        .expect("EHLO ")
        .send("250-relay.example")
        .send("250-SIZE 1000000")
        .send("250-8BITMIME")
        .send("250 HELP")
        .expect("MAIL FROM:<a@x>")
        .send("250-sender")
        .send("250 ok")
        .expect("RCPT TO:<b@y>")
        .send("250 ok")
        .expect("DATA")
        .send("354 go")
        .expect("From:").expect("To:").expect("Subject:").expect("").expect("body").expect(".")
        .send("250-queued")
        .send("250 as 42")
        .expect("QUIT");
    ScriptedServer relay(script);
    PDSMTPMailer mailer;
    aimAt(mailer, relay.port());
    ASSERT_TRUE(mailer.sendMailTo("b@y", "a@x", "s", "body")) << mailer.error();
    // The first line of the EHLO reply names the relay and is not an extension; the others are
    // kept without their codes.
    EXPECT_EQ(mailer.extensions(), (std::vector<std::string>{"SIZE 1000000", "8BITMIME", "HELP"}));
    ASSERT_TRUE(relay.waitUntilDone());
    EXPECT_EQ(relay.failure(), "");
}

TEST_F(SMTPTest, HeloWhenEhloIsUnknown)
{
    ServerScript script;
    // A 500 to EHLO makes the client try HELO on the same connection. The refusal at RCPT merely
    // ends the dialogue early.
    script.send("220 old relay")
        .expect("EHLO ")
        .send("500 command unrecognized")
        .expect("HELO ")
        .send("250 hello")
        .expect("MAIL FROM:<a@x>")
        .send("250 ok")
        .expect("RCPT TO:<b@y>")
        .send("550 no")
        .expect("QUIT");
    ScriptedServer relay(script);
    PDSMTPMailer mailer;
    aimAt(mailer, relay.port());
    // A login is set, but HELO brings no list of extensions. The script therefore expects MAIL
    // straight after it, with no AUTH in between.
    mailer.setLogin("joe", "secret");
    EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body"));
    EXPECT_EQ(mailer.error(), "127.0.0.1: 550 no\r\n");
    EXPECT_TRUE(mailer.extensions().empty());
    ASSERT_TRUE(relay.waitUntilDone());
    EXPECT_EQ(relay.failure(), "");
    // The HELO carries this host's name.
    EXPECT_GT(relay.received()[1].size(), std::string("HELO ").size());
}

// A relay that offers `offer` in its EHLO reply and then runs `login`, ending at QUIT.
ServerScript loginDialogue(const std::string& offer, const std::vector<std::pair<std::string, std::string>>& login,
                           bool proceeds)
{
    ServerScript script;
    // The offer is the last line of the reply, hence the space after 250.
    script.send("220 relay").expect("EHLO ").send("250-relay").send("250 " + offer);
    for (const auto& [expected, reply] : login)
        script.expect(expected).send(reply);
    // The sender is refused on purpose: "550 stop here" in the error shows that the client got
    // past the login, without scripting a whole delivery.
    if (proceeds)
        script.expect("MAIL FROM:<a@x>").send("550 stop here");
    script.expect("QUIT");
    return script;
}

TEST_F(SMTPTest, LoginMethods)
{
    // "\0joe\0secret" and "joe", "secret" in base64.
    struct Case {
        const char* name;
        std::string offer;
        // Pairs of what the client must send and what the relay answers, in order. An empty list
        // means that no AUTH command is expected.
        std::vector<std::pair<std::string, std::string>> login;
        bool proceeds;
        // The full error text; since every send fails, it is what tells a login that worked from
        // one that did not.
        std::string error;
    } cases[] = {
        {"plain preferred", "AUTH LOGIN PLAIN", {{"AUTH PLAIN AGpvZQBzZWNyZXQ=", "235 ok"}}, true,
         "127.0.0.1: 550 stop here\r\n"},
        {"login", "AUTH LOGIN",
         {{"AUTH LOGIN", "334 VXNlcm5hbWU6"}, {"am9l", "334 UGFzc3dvcmQ6"}, {"c2VjcmV0", "235 ok"}},
         true, "127.0.0.1: 550 stop here\r\n"},
        {"old form", "AUTH=PLAIN", {{"AUTH PLAIN AGpvZQBzZWNyZXQ=", "235 ok"}}, true,
         "127.0.0.1: 550 stop here\r\n"},
        {"wrong password", "AUTH PLAIN", {{"AUTH PLAIN ", "535 5.7.8 credentials invalid"}}, false,
         "127.0.0.1: 535 5.7.8 credentials invalid\r\n"},
        {"no login offered", "8BITMIME", {}, true, "127.0.0.1: 550 stop here\r\n"},
        {"unsupported method", "AUTH CRAM-MD5", {}, false,
         "127.0.0.1: The server offers no supported login method (CRAM-MD5)."},
    };
    // The transcript is switched on for all cases, so each login method gets a chance to leave its
    // password in it.
    const std::string log = home.path() + "/transcript.log";
    PDTransactionLog::setPath(log);
    PDTransactionLog::setEnabled(true);
    for (const Case& c : cases) {
        ScriptedServer relay(loginDialogue(c.offer, c.login, c.proceeds));
        PDSMTPMailer mailer;
        aimAt(mailer, relay.port());
        mailer.setLogin("joe", "secret");
        EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body")) << c.name;
        EXPECT_EQ(mailer.error(), c.error) << c.name;
        ASSERT_TRUE(relay.waitUntilDone()) << c.name;
        EXPECT_EQ(relay.failure(), "") << c.name;
    }
    // Switched off before the file is read, and the path cleared, so later tests write no
    // transcript.
    PDTransactionLog::setEnabled(false);
    PDTransactionLog::setPath("");
    const std::string transcript = testsupport::readFile(log);
    // Proves that the logins were logged at all; without it the checks below would pass on an
    // empty file.
    EXPECT_TRUE(contains(transcript, "AUTH LOGIN")) << transcript;
    // Looks for the password itself and for both encoded forms in which the dialogues send it.
    for (const char* secret : {"secret", "c2VjcmV0", "AGpvZQBzZWNyZXQ="})
        EXPECT_FALSE(contains(transcript, secret)) << secret << "\n" << transcript;
}

TEST_F(SMTPTest, LoginFromTheDefaults)
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    defaults.setObject(PDPlist("joe"), PDDefaults::SMTPUser);
    std::string passwordFile = home.path() + "/smtp-password";
    // The file ends in a line feed, yet the login expected at the end is encoded without one, so
    // the line end must be dropped on reading.
    testsupport::writeFile(passwordFile, "secret\n");
    defaults.setObject(PDPlist(passwordFile), PDDefaults::SMTPPasswordFile);

    // A password file others can read is not used: no login is tried and the send fails.
    ::chmod(passwordFile.c_str(), 0644);
    {
        // The relay offers a login, but the script goes straight from the EHLO reply to QUIT, so
        // any AUTH or MAIL would count as a failure.
        ScriptedServer refused(loginDialogue("AUTH PLAIN", {}, false));
        PDSMTPMailer mailer;
        aimAt(mailer, refused.port());
        EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body"));
        EXPECT_NE(mailer.error().find("only you can read"), std::string::npos) << mailer.error();
        ASSERT_TRUE(refused.waitUntilDone());
        EXPECT_EQ(refused.failure(), "");
    }
    // So is one that cannot be read to its end: the memory of this process is a file of
    // ours that only we can read, and reading it at offset 0 fails.
    defaults.setObject(PDPlist("/proc/self/mem"), PDDefaults::SMTPPasswordFile);
    {
        ScriptedServer refused(loginDialogue("AUTH PLAIN", {}, false));
        PDSMTPMailer mailer;
        aimAt(mailer, refused.port());
        EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body"));
        // The system's reason is part of the message, which sets a failed read apart from an empty
        // password.
        EXPECT_EQ(mailer.error(), "Unable to read the SMTP password file /proc/self/mem: Input/output error");
        ASSERT_TRUE(refused.waitUntilDone());
        EXPECT_EQ(refused.failure(), "");
    }
    // Back to the first file, now readable by its owner alone: the same contents that were refused
    // before must give a working login.
    defaults.setObject(PDPlist(passwordFile), PDDefaults::SMTPPasswordFile);
    ::chmod(passwordFile.c_str(), 0600);
    ScriptedServer relay(loginDialogue("AUTH PLAIN", {{"AUTH PLAIN AGpvZQBzZWNyZXQ=", "235 ok"}}, true));
    PDSMTPMailer mailer;
    aimAt(mailer, relay.port());
    EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body"));
    EXPECT_EQ(mailer.error(), "127.0.0.1: 550 stop here\r\n");
    ASSERT_TRUE(relay.waitUntilDone());
    EXPECT_EQ(relay.failure(), "");
}

TEST_F(SMTPTest, DroppedConnectionFailsTheStep)
{
    // The connection ends at a different point in each case. "Inside a reply" stops after "250 HE"
    // with no line end, so the half line must not pass for the final one.
    struct Case {
        const char* name;
        ServerScript script;
    } cases[] = {
        {"before the greeting", ServerScript().close()},
        {"after EHLO", ServerScript().send("220 relay").expect("EHLO ").close()},
        {"inside a reply", ServerScript().send("220 relay").expect("EHLO ").sendRaw("250-relay\r\n250 HE").close()},
        {"after RCPT",
         ServerScript().send("220 relay").expect("EHLO ").send("250 relay").expect("MAIL").send("250 ok")
             .expect("RCPT").close()},
        {"during the message",
         ServerScript().send("220 relay").expect("EHLO ").send("250 relay").expect("MAIL").send("250 ok")
             .expect("RCPT").send("250 ok").expect("DATA").send("354 go").expect("From:").close()},
    };
    for (Case& c : cases) {
        ScriptedServer relay(c.script);
        PDSMTPMailer mailer;
        aimAt(mailer, relay.port());
        EXPECT_FALSE(mailer.sendMailTo("b@y", "a@x", "s", "body")) << c.name;
        EXPECT_TRUE(mailer.error().starts_with("127.0.0.1: ")) << c.name << ": " << mailer.error();
        // The wording depends on how the connection ended, so just the host and some reason are
        // required.
        EXPECT_GT(mailer.error().size(), std::string("127.0.0.1: ").size()) << c.name;
        // A mailer whose connection was lost must not believe that its session is still open.
        EXPECT_FALSE(mailer.connection().isLoggedIn()) << c.name;
        ASSERT_TRUE(relay.waitUntilDone()) << c.name;
    }
}

// The relay answers DATA and the end of the message at once and hangs up, so the text the
// client sends meets a closed connection and the QUIT after it a reset one. The message was
// taken all the same: reporting a failure would have it sent twice.
TEST_F(SMTPTest, DeliveryStandsWhenQuitFails)
{
    // Both ways of sending are run, as each has to treat a failed QUIT after an accepted message
    // as a success.
    struct Case {
        const char* name;
        std::function<bool(PDSMTPMailer&)> send;
    } cases[] = {
        {"sendMailTo", [](PDSMTPMailer& m) { return m.sendMailTo("b@y", "a@x", "s", "body"); }},
        {"sendMessage", [](PDSMTPMailer& m) { return m.sendMessage(*message("From: a@x\nTo: b@y\n\n", "body\n")); }},
    };
    for (const Case& c : cases) {
        // Both replies go out in one piece before the text has been sent, so the acceptance is
        // already on its way when the relay closes.
        ScriptedServer relay(ServerScript().send("220 relay").expect("EHLO ").send("250 relay")
                                 .expect("MAIL").send("250 ok").expect("RCPT").send("250 ok")
                                 .expect("DATA").sendRaw("354 go\r\n250 queued\r\n").close());
        PDSMTPMailer mailer;
        aimAt(mailer, relay.port());
        EXPECT_TRUE(c.send(mailer)) << c.name << ": " << mailer.error();
        // The trouble with QUIT must not leave an error behind either, or a caller looking at
        // error() would report a failure.
        EXPECT_EQ(mailer.error(), "") << c.name;
        EXPECT_FALSE(mailer.connection().isLoggedIn()) << c.name;
        ASSERT_TRUE(relay.waitUntilDone()) << c.name;
        EXPECT_EQ(relay.failure(), "") << c.name;
    }
}

TEST_F(SMTPTest, SilentRelayTimesOutAndIsLeft)
{
    // The fixture's 1000 retries allow about ten seconds; 20 bring that down to about a fifth of a
    // second, so the client gives up while the relay is still silent.
    PDUserDefaults::standardUserDefaults().setInteger(20, PDDefaults::TimeoutRetries);
    ScriptedServer relay(ServerScript().send("220 relay").expect("EHLO ").silence(2000));
    PDSMTPMailer mailer;
    aimAt(mailer, relay.port());
    auto msg = message("From: a@x\nTo: b@y\n\n", "text\n");
    EXPECT_FALSE(mailer.sendMessage(*msg));
    EXPECT_EQ(mailer.error(), "127.0.0.1: Connection timed out.");
    EXPECT_FALSE(mailer.connection().isLoggedIn());
    ASSERT_TRUE(relay.waitUntilDone());
    EXPECT_EQ(relay.failure(), "");
}

TEST_F(SMTPTest, EnvelopeAddressForms)
{
    // The sender may come bare, in brackets, or with a name and spaces around it; each form gives
    // the same command. An empty sender is valid and becomes "<>", the null return path used for
    // delivery reports.
    struct Case {
        const char* given;
        std::string command;
    } cases[] = {
        {"a@x", "MAIL FROM:<a@x>"},
        {"<a@x>", "MAIL FROM:<a@x>"},
        {"  Jane Doe <a@x> ", "MAIL FROM:<a@x>"},
        {"", "MAIL FROM:<>"},
    };
    for (const Case& c : cases) {
        ServerScript script;
        script.send("220 relay").expect("EHLO ").send("250 relay").expect(c.command).send("250 ok").expect("QUIT");
        ScriptedServer relay(script);
        PDSMTPMailer mailer;
        aimAt(mailer, relay.port());
        // The steps are called one by one here, in the order the protocol needs: connect, sender,
        // recipients, disconnect.
        ASSERT_TRUE(mailer.connect()) << mailer.error();
        EXPECT_TRUE(mailer.sendFrom(c.given)) << c.given << ": " << mailer.error();
        // Unlike the sender, a recipient may not be empty, nor hold a space or a stray bracket.
        // These are turned down before anything is sent: the script has QUIT straight after MAIL,
        // so a RCPT on the wire would make the relay report a failure.
        EXPECT_FALSE(mailer.sendTo("")) << c.given;
        EXPECT_FALSE(mailer.sendTo("a b@x>")) << c.given;
        EXPECT_TRUE(mailer.disconnect());
        ASSERT_TRUE(relay.waitUntilDone());
        EXPECT_EQ(relay.failure(), "") << c.given;
        EXPECT_EQ(relay.received()[1], c.command);
    }
}

} // namespace

namespace {

// A relay on another machine, reached through a scripted transport.
struct RemoteRelay {
    // Declared before the mailer, so this reference to the script is released after the mailer is
    // gone.
    std::shared_ptr<testsupport::TransportScript> script = std::make_shared<testsupport::TransportScript>();
    PDSMTPMailer mailer;

    explicit RemoteRelay(PDConnectionSecurity security)
    {
        // Not a name for this machine, so the stricter rules for remote hosts apply, though no
        // network is used.
        mailer.setMailhost("mail.example.org");
        mailer.setSecurity(security);
        mailer.setLogin("joe", "secret");
        // Must be set before connect(), which is what opens the transport.
        mailer.connection().setTransportFactory(script->factory());
    }
};

} // namespace

// STARTTLS comes before the login and the EHLO is asked again over TLS; a server that does
// not offer it, or TLS that fails, ends the session before anything else is said.
TEST_F(SMTPTest, StartTLSIsNeverPassedOver)
{
    {
        RemoteRelay relay(PDConnectionSecurity::STARTTLS);
        // The relay offers AUTH before TLS as well, yet the script wants STARTTLS first and the
        // login after the second EHLO. What was offered in clear text must not be relied on.
        relay.script->send("220 relay").expect("EHLO").send("250-relay").send("250-STARTTLS").send("250 AUTH PLAIN")
            .expect("STARTTLS").send("220 go ahead").startTLS()
            .expect("EHLO").send("250-relay").send("250 AUTH PLAIN")
            .expect("AUTH PLAIN").send("235 ok").expect("MAIL FROM:<a@b.example>").send("250 ok")
            .expect("QUIT").send("221 bye");
        EXPECT_TRUE(relay.mailer.connect()) << relay.mailer.error();
        EXPECT_TRUE(relay.mailer.sendFrom("a@b.example"));
        relay.mailer.disconnect();
        EXPECT_EQ(relay.script->failure(), "");
        // The name handed to TLS is the mail host, the one its certificate has to match.
        EXPECT_EQ(relay.script->tlsNames(), std::vector<std::string>{"mail.example.org"});
        EXPECT_EQ(relay.mailer.connection().port(), 587);
    }
    {
        RemoteRelay relay(PDConnectionSecurity::STARTTLS);
        // AUTH is offered without STARTTLS. The client must give up instead of going on in clear
        // text.
        relay.script->send("220 relay").expect("EHLO").send("250-relay").send("250 AUTH PLAIN").expect("QUIT");
        EXPECT_FALSE(relay.mailer.connect());
        EXPECT_EQ(relay.mailer.error(), "mail.example.org: The server does not offer STARTTLS, so the connection "
                                        "cannot be encrypted; nothing was sent.");
        // Just the EHLO was recorded, so neither login nor sender was sent.
        EXPECT_EQ(relay.script->received().size(), 1u);
    }
    {
        RemoteRelay relay(PDConnectionSecurity::STARTTLS);
        relay.script->send("220 relay").expect("EHLO").send("250-relay").send("250 STARTTLS")
            .expect("STARTTLS").send("220 go ahead").startTLS("The server's certificate was refused: it has expired.");
        EXPECT_FALSE(relay.mailer.connect());
        EXPECT_EQ(relay.mailer.error(), "mail.example.org: The server's certificate was refused: it has expired.");
        // EHLO and STARTTLS, then nothing: after failed TLS there is no falling back to the open
        // connection.
        EXPECT_EQ(relay.script->received().size(), 2u);
    }
}

// Whatever the setting, the password goes to another machine only encrypted.
TEST_F(SMTPTest, NoPasswordInClearTextToAnotherMachine)
{
    RemoteRelay relay(PDConnectionSecurity::None);
    // Both login methods are offered and a login is set, so nothing but the lack of encryption
    // keeps the client from trying one.
    relay.script->send("220 relay").expect("EHLO").send("250-relay").send("250 AUTH PLAIN LOGIN").expect("QUIT");
    EXPECT_FALSE(relay.mailer.connect());
    EXPECT_EQ(relay.mailer.error(), "mail.example.org: The password is not sent over an unencrypted connection to "
                                    "another machine; choose TLS or STARTTLS for SMTP.");
    // Checks each recorded line, so an AUTH sent at any point would be caught.
    for (const std::string& line : relay.script->received())
        EXPECT_EQ(line.find("AUTH"), std::string::npos) << line;
    EXPECT_EQ(relay.mailer.connection().port(), 25);

    RemoteRelay tls(PDConnectionSecurity::TLS);
    // Here TLS starts before the greeting, so the same kind of login is allowed. That one space
    // differs from STARTTLS, where the first EHLO is in clear text.
    tls.script->startTLS().send("220 relay").expect("EHLO").send("250-relay").send("250 AUTH LOGIN")
        .expect("AUTH LOGIN").send("334 VXNlcm5hbWU6").expect("am9l").send("334 UGFzc3dvcmQ6").expect("c2VjcmV0")
        .send("235 ok");
    EXPECT_TRUE(tls.mailer.connect()) << tls.mailer.error();
    EXPECT_EQ(tls.mailer.connection().port(), 465);
    EXPECT_EQ(tls.script->failure(), "");
}

// Against the real server: STARTTLS and TLS on connect with AUTH, verified against the
// suite's authority; a certificate that does not verify sends nothing.
TEST_F(SMTPTest, SecureDeliveriesToARealServer)
{
    // Needed before the first delivery; otherwise the good certificates would be refused too, as
    // their issuer is unknown to the system.
    testsupport::trustTestAuthority();
    using Security = SmtpServer::Security;
    using testsupport::CertificateKind;
    struct Row {
        const char* what;
        Security server;
        CertificateKind certificate;
        PDConnectionSecurity client;
        std::string error; // empty: delivered
    } rows[] = {
        {"STARTTLS required, with AUTH", Security::StartTlsRequired, CertificateKind::Good,
         PDConnectionSecurity::STARTTLS, ""},
        {"TLS on connect, with AUTH", Security::TlsOnConnect, CertificateKind::Good, PDConnectionSecurity::TLS, ""},
        {"expired certificate", Security::StartTlsOffered, CertificateKind::Expired, PDConnectionSecurity::STARTTLS,
         "127.0.0.1: The server's certificate was refused: it has expired."},
        {"another host's certificate", Security::TlsOnConnect, CertificateKind::WrongName, PDConnectionSecurity::TLS,
         "127.0.0.1: The server's certificate was refused: it is for another host name."},
        {"plain server where TLS was due", Security::Plain, CertificateKind::Good, PDConnectionSecurity::TLS,
         "127.0.0.1: The server does not speak TLS here"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SmtpServer::Options options;
        options.security = row.server;
        options.certificate = row.certificate;
        options.auth = true;
        // The server insists on a login, so a delivered message also proves that AUTH worked.
        options.authRequired = true;
        SmtpServer server(options);
        PDSMTPMailer mailer;
        mailer.setMailhost("127.0.0.1");
        // The server picks its own port, so the usual 465 and 587 do not apply.
        mailer.setPort(server.port());
        mailer.setSecurity(row.client);
        mailer.setLogin(SmtpServer::kAuthLogin, SmtpServer::kAuthPassword);
        const bool sent = mailer.sendMessage(*message("From: a@example.org\nTo: b@example.org\nSubject: s\n", "sealed\n"));
        auto received = server.receivedMessages();
        if (row.error.empty()) {
            EXPECT_TRUE(sent) << mailer.error();
            ASSERT_EQ(received.size(), 1u);
            // Asks the server's side whether the message came over TLS and under which login,
            // instead of trusting the client's settings.
            EXPECT_TRUE(received[0].tls);
            EXPECT_EQ(received[0].authLogin, SmtpServer::kAuthLogin);
        } else {
            EXPECT_FALSE(sent);
            // Compares just the beginning, as the last row gives the start of a longer message.
            EXPECT_TRUE(mailer.error().starts_with(row.error)) << mailer.error();
            // A failed send must also leave nothing on the server, neither in clear text nor over
            // a connection that was not verified.
            EXPECT_TRUE(received.empty());
        }
    }
}
