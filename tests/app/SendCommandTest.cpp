// "pellwin send": command-line checks and deliveries to a real SMTP server, and one message
// end to end: sent with "pellwin send" into Dovecot, fetched back with "pellwin fetch" over
// POP3, and taken apart by Python's email package.
#include "app/SendCommand.h"

#include "app/CommandLine.h"
#include "app/FilterController.h"
#include "app/OutboundJanitor.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostLoader.h"
#include "storage/Mailbox.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using testsupport::runCommand;
using testsupport::runPellwin;
using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::shellQuote;
using testsupport::SmtpServer;
using Options = std::map<std::string, std::vector<std::string>>;

// Plain substring search. The tests below match fragments of headers and error text, so
// surrounding wording may change without breaking them.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Runs the command inside the test process through runSendCommand, against a real SMTP server. The
// defaults, the mailbox path and the filter list are process-wide, so SetUp sets all three for
// each test and TearDown puts them back.
class SendCommandTest : public ::testing::Test {
protected:
    // Runs after the members are constructed, which is why server.port() can be stored here. A
    // test that needs another relay, sender or mailbox path overrides the value later, and only
    // for itself.
    void SetUp() override
    {
        PDThread::recordMainThread();
        // Comes first so that nothing set by an earlier test in this process shines through the
        // values stored below.
        PDUserDefaults::resetStandardUserDefaults();
        auto& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setObject(PDPlist("Jane <jane@example.org>"), PDDefaults::MailFrom);
        defaults.setObject(PDPlist("127.0.0.1"), PDDefaults::MailHost);
        defaults.setInteger(server.port(), PDDefaults::SMTPPort);
        defaults.setInteger(10000, PDDefaults::TimeoutMilliseconds);
        defaults.setInteger(1000, PDDefaults::TimeoutRetries);
        // Must agree with the path outgoing() reads. With a different directory there, every check
        // for a missing copy would pass without proving anything.
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        // Puts one known filter in place of whatever list was active, so the tests do not depend
        // on it. TearDown's resetFilterList undoes this.
        FilterController::setFilterList({std::make_shared<OutboundJanitor>()});
    }
    // Runs while home and server still exist, since members are destroyed after TearDown. The next
    // test in the process therefore never starts with a mailbox path into this test's home.
    void TearDown() override
    {
        FilterController::resetFilterList();
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // The status and what the command wrote on standard error.
    std::pair<int, std::string> send(const Options& options, const std::string& text)
    {
        std::istringstream in(text);
        // The capture has to start before the command runs and is ended by GetCapturedStderr
        // below. GoogleTest allows only one stderr capture at a time, so send cannot be nested
        // inside another capture.
        testing::internal::CaptureStderr();
        int status = runSendCommand(options, in);
        return {status, testing::internal::GetCapturedStderr()};
    }

    // Gives the raw text of the Outgoing mailbox. A file that does not exist yields an empty
    // string, so comparing with "" accepts both a mailbox never created and one without messages.
    std::string outgoing()
    {
        std::string path = home.path() + "/Mailboxes/Outgoing.mbox/mbox";
        return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
    }

    // Members are built in the order they stand here and destroyed in reverse, so the scratch home
    // is there before the server starts and until it is gone.
    testsupport::ScratchHome home;
    SmtpServer server;
};

// Covers option errors and an unreadable attachment. Faults in the options themselves give the
// usage status, while a well-formed request for a file that is not there gives the failure status.
TEST_F(SendCommandTest, WrongCommandLinesSendNothing)
{
    struct Case {
        const char* name;
        Options options;
        int status;
        const char* error;
    };
    // A recipient of one space counts as none. The two injected values would each start a header
    // line of their own if they were copied into the message; one uses CR LF and the other a bare
    // LF, and both must be refused.
    const Case cases[] = {
        {"no recipient", {{"--subject", {"s"}}}, PellwinExitUsage, "a recipient is needed"},
        {"blank recipient", {{"--to", {" "}}}, PellwinExitUsage, "a recipient is needed"},
        {"unknown type", {{"--to", {"bob@example.net"}}, {"--type", {"Telex"}}}, PellwinExitUsage,
         "unknown mail type \"Telex\" (one of MIME, NeXTmail, Plain)"},
        {"injected subject", {{"--to", {"bob@example.net"}}, {"--subject", {"hi\r\nBcc: evil@example.com"}}},
         PellwinExitUsage, "the Subject field holds a line break"},
        {"injected cc", {{"--to", {"bob@example.net"}}, {"--cc", {"a@example.net\nX-Evil: 1"}}}, PellwinExitUsage,
         "the Cc field holds a line break"},
        {"missing file", {{"--to", {"bob@example.net"}}, {"--attach", {"/no/such/file"}}}, PellwinExitFailure,
         "cannot attach /no/such/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The body is the same valid text each time, so a refusal can only come from the options.
        auto [status, error] = send(c.options, "text\n");
        EXPECT_EQ(status, c.status);
        EXPECT_TRUE(error.starts_with("pellwin: send: ")) << error;
        EXPECT_TRUE(contains(error, c.error)) << error;
    }
    // Checked once after the loop: the server and the mailbox are shared by all the cases, so a
    // single message let through by one of them would show here.
    EXPECT_TRUE(server.receivedMessages().empty());
    EXPECT_EQ(outgoing(), "");
}

// Follows one message to three places: the envelope recipients, the data on the wire and the copy
// on disk. The Bcc address may appear only in the first.
TEST_F(SendCommandTest, SendsToEveryRecipientAndKeepsACopy)
{
    auto [status, error] = send({{"--to", {"bob@example.net", "Carol <carol@example.net>"}},
                                 {"--cc", {"dave@example.net"}},
                                 {"--bcc", {"hidden@example.net"}},
                                 {"--subject", {"Plans"}},
                                 {"--type", {"Plain"}}},
                                "Noon.\r\nFrom the office\n");
    ASSERT_EQ(status, 0) << error << server.log();
    EXPECT_EQ(error, "");
    auto received = server.receivedMessages();
    // Fatal on purpose, since received[0] below would be out of range if nothing had arrived.
    ASSERT_EQ(received.size(), 1u);
    auto rcpt = received[0].rcptTo;
    std::sort(rcpt.begin(), rcpt.end());
    EXPECT_EQ(rcpt, (std::vector<std::string>{"bob@example.net", "carol@example.net", "dave@example.net",
                                              "hidden@example.net"}));
    const std::string& data = received[0].data;
    EXPECT_TRUE(contains(data, "\r\nTo: bob@example.net, Carol <carol@example.net>\r\n")) << data;
    EXPECT_TRUE(contains(data, "\r\nCc: dave@example.net\r\n")) << data;
    EXPECT_FALSE(contains(data, "hidden")) << data;
    // The input mixes "Noon.\r\n" with a line ending in a bare "\n". On the wire both end in CR
    // LF, the line beginning with "From " has gained a ">", and the blank line before shows that
    // nothing precedes the text.
    EXPECT_TRUE(data.ends_with("\r\n\r\nNoon.\r\n>From the office\r\n")) << data;

    std::string copy = outgoing();
    EXPECT_TRUE(copy.starts_with("From ")) << copy;
    // The copy on disk ends its lines with a bare LF, unlike the CR LF of the data checked above.
    EXPECT_TRUE(contains(copy, "Subject: Plans\n")) << copy;
    EXPECT_FALSE(contains(copy, "hidden")) << copy;
}

TEST_F(SendCommandTest, FailedDeliveryExitsWithTheMailersError)
{
    // Only the port differs from SetUp, so the failure comes from the connection and not from the
    // sender or the recipient.
    PDUserDefaults::standardUserDefaults().setInteger(testsupport::freeLocalPort(), PDDefaults::SMTPPort);
    auto [status, error] = send({{"--to", {"bob@example.net"}}}, "text\n");
    EXPECT_EQ(status, PellwinExitFailure);
    // The leading "\n" requires at least one earlier line on standard error before the command's
    // own. What follows the host is left open.
    EXPECT_TRUE(contains(error, "\npellwin: send: Unable to deliver message: 127.0.0.1: ")) << error;
    EXPECT_EQ(outgoing(), "");
}

// Each case must give its reason twice, first in the log and then as the last line of the output,
// and must leave neither a delivered message nor a copy.
TEST_F(SendCommandTest, RefusedDeliveriesLogExitWithTheReasonAndKeepNoCopy)
{
    // A dialogue played step by step. After the 550 the client is still expected to send QUIT, so
    // dropping the connection at the refusal would fail the script.
    const ServerScript refusesTheRecipient = ServerScript()
        .send("220 relay").expect("EHLO ").send("250 relay").expect("MAIL FROM:").send("250 ok")
        .expect("RCPT TO:<bob@example.net>").send("550 no such user").expect("QUIT");
    // Greets and accepts EHLO but never answers it, so the client has to give up by itself.
    const ServerScript saysNothing = ServerScript().send("220 relay").expect("EHLO ").silence(2000);
    struct Case {
        const char* name;
        const char* mailFrom;
        const ServerScript* relay; // null: the real server
        const char* reason;
    };
    // The From with two addresses is tried against the real server, where a message sent in spite
    // of it would show up in receivedMessages.
    const Case cases[] = {
        {"unparsable From", "a@x, b@y", nullptr, "Unable to parse the from address: a@x, b@y"},
        {"recipient refused", nullptr, &refusesTheRecipient, "127.0.0.1: 550 no such user\r\n"},
        {"relay does not answer", nullptr, &saysNothing, "127.0.0.1: Connection timed out."},
    };
    auto& defaults = PDUserDefaults::standardUserDefaults();
    // Down from the 1000 of SetUp, for the relay that never answers.
    defaults.setInteger(20, PDDefaults::TimeoutRetries);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ScriptedServer> relay;
        if (c.relay) {
            relay = std::make_unique<ScriptedServer>(*c.relay);
            defaults.setInteger(relay->port(), PDDefaults::SMTPPort);
        } else {
            defaults.setInteger(server.port(), PDDefaults::SMTPPort);
        }
        // Set in every round, because the unparsable sender of the first case would otherwise stay
        // in the defaults and spoil the later ones.
        defaults.setObject(PDPlist(c.mailFrom ? c.mailFrom : "Jane <jane@example.org>"), PDDefaults::MailFrom);
        auto [status, error] = send({{"--to", {"bob@example.net"}}}, "text\n");
        EXPECT_EQ(status, PellwinExitFailure);
        EXPECT_TRUE(contains(error, std::string("Unable to send message: ") + c.reason)) << error;
        // The refused recipient's reason already ends in CR LF, since the server's reply is quoted
        // whole, and one more "\n" follows it.
        EXPECT_TRUE(error.ends_with(std::string("pellwin: send: Unable to deliver message: ") + c.reason + "\n"))
            << error;
        if (relay) {
            // Waits for the script to finish before asking for its verdict. An empty failure text
            // means that the client kept to the dialogue.
            ASSERT_TRUE(relay->waitUntilDone());
            EXPECT_EQ(relay->failure(), "");
        }
    }
    EXPECT_TRUE(server.receivedMessages().empty());
    EXPECT_EQ(outgoing(), "");
}

TEST_F(SendCommandTest, SentMessageWithoutACopyIsNotReportedAsSuccess)
{
    // No directory can be created under /proc, not even by root, so keeping the copy fails
    // wherever the test runs while delivery is unaffected.
    Mailbox::setMailboxPath("/proc/pellwin-no-such-place");
    auto [status, error] = send({{"--to", {"bob@example.net"}}}, "text\n");
    EXPECT_EQ(status, PellwinExitFailure);
    // The message did go out although the status says failure. The error text must say so, or a
    // user might send it a second time.
    EXPECT_EQ(server.receivedMessages().size(), 1u);
    EXPECT_TRUE(contains(error, "Unable to create outgoing mailbox\n")) << error;
    EXPECT_TRUE(error.ends_with("pellwin: send: the message was sent, but no copy was kept: "
                                "Unable to create outgoing mailbox\n"))
        << error;
}

// End to end through the built program.

class SendEndToEndTest : public ::testing::Test {
protected:
    testsupport::ScratchHome home;
    testsupport::DovecotServer dovecot;
    // Takes a pointer to dovecot, so it has to be declared after it: dovecot is then built first
    // and destroyed last.
    SmtpServer smtp{&dovecot};
};

// The sent message must survive both protocols and both programs' handling byte for byte, so the
// inputs are chosen to break on any careless conversion.
TEST_F(SendEndToEndTest, NonASCIIMessageWithTwoAttachmentsArrivesIntactOverPOP3)
{
    // The literal is split after \x9f because the "e" that follows is a hex digit and would be
    // read as part of the escape. The same split recurs below.
    const std::string subject = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln \xe2\x80\x94 \xe2\x82\xac 5";
    // Holds characters within Latin-1, characters beyond it, a line with a leading dot, which SMTP
    // must escape, and a line starting with "From ", which mbox files must.
    const std::string text = "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9" "e (Latin-1)\n"
                             "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xe2\x82\xac \xce\xb1\xce\xb2\xce\xb3 (UTF-8)\n"
                             ".a line with a leading dot\n"
                             "From the start of a line\n";
    std::string binary;
    // Multiplying by 7 runs through all byte values, and i / 251 shifts the pattern by one every
    // 251 bytes so that it does not simply repeat. NUL comes at i = 0, LF at 38 (266 & 0xFF = 10)
    // and CR at 75 (525 & 0xFF = 13).
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>((i * 7 + i / 251) & 0xFF);
    const std::string dir = home.path() + "/files";
    std::filesystem::create_directories(dir);
    testsupport::writeFile(dir + "/data.bin", binary);
    // A name with a space and a non-ASCII letter, and content with mixed line ends and no final
    // newline: normalizing the lines would change the bytes.
    testsupport::writeFile(dir + "/Notiz \xc3\xbc" "ber.txt", "one\r\ntwo\nno end");
    testsupport::writeFile(dir + "/body.txt", text);

    // The program is a separate process, so its settings travel as arguments instead of through
    // the defaults object of this one.
    const std::string settings = " -MailHost 127.0.0.1 -SMTPPort " + std::to_string(smtp.port()) +
                                 " -MailFrom " + shellQuote("\"Jane Doe\" <jane@example.org>");
    auto sent = runPellwin("send --to alice@localhost --subject " + shellQuote(subject) + " --attach " +
                           shellQuote(dir + "/data.bin") + " --attach " + shellQuote(dir + "/Notiz \xc3\xbc" "ber.txt") +
                           settings + " < " + shellQuote(dir + "/body.txt"));
    ASSERT_EQ(sent.status, 0) << sent.output << smtp.log();
    ASSERT_EQ(dovecot.messageCount("alice"), 1u) << smtp.log();

    HostObjectPtr account = std::make_shared<HostObject>();
    account->setHost(dovecot.host());
    account->setUsername("alice");
    account->setPassword("alice-secret");
    account->setProtocol("POP3");
    // Makes the fetch remove the message from the server, which the count of 0 after it confirms.
    account->setDeleteAfterReceipt(true);
    // Stores the account in the hosts file under the application support directory, where the
    // program started next looks it up.
    HostLoader loader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
    ASSERT_TRUE(loader.saveHosts({account}));
    auto fetched = runPellwin("fetch -POP3 " + std::to_string(dovecot.pop3Port()));
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    EXPECT_EQ(dovecot.messageCount("alice"), 0u);

    // Python takes the fetched message apart: every part without defects, the subject and
    // the text decoded, each attachment's bytes compared with its file.
    const std::string script = R"PY(
import email, email.policy, mailbox, sys
box = mailbox.mbox(sys.argv[1], create=False)
assert len(box) == 1, len(box)
msg = email.message_from_bytes(box.get_bytes(0), policy=email.policy.default)
problems = []
for part in msg.walk():
    if part.defects:
        problems.append("defects in %s: %r" % (part.get_content_type(), part.defects))
if msg['Subject'] != sys.argv[3]:
    problems.append("subject %r" % msg['Subject'])
if msg['Bcc'] is not None:
    problems.append("Bcc present")
texts = [p for p in msg.walk() if p.get_content_type() == 'text/plain']
if not texts or not texts[0].get_content().startswith(open(sys.argv[4], encoding='utf-8').read()):
    problems.append("text %r" % (texts[0].get_content() if texts else None))
files = {p.get_filename(): p.get_payload(decode=True) for p in msg.walk() if p.get_filename()}
for name in ('data.bin', 'Notiz \u00fcber.txt'):
    want = open(sys.argv[2] + '/' + name, 'rb').read()
    if files.get(name) != want:
        problems.append("attachment %r: %r bytes of %d" % (name, len(files.get(name) or b''), len(want)))
print("\n".join(problems) if problems else "intact")
)PY";
    testsupport::writeFile(home.path() + "/check.py", script);
    // The arguments in order are the fetched mailbox, the folder with the original files, the
    // expected subject and the file with the expected text.
    auto check = runCommand("/usr/bin/python3 " + shellQuote(home.path() + "/check.py") + " " +
                            shellQuote(home.path() + "/Mailboxes/Active.mbox/mbox") + " " + shellQuote(dir) + " " +
                            shellQuote(subject) + " " + shellQuote(dir + "/body.txt"));
    EXPECT_EQ(check.output, "intact\n") << testsupport::readFile(home.path() + "/Mailboxes/Active.mbox/mbox");
}

} // namespace

namespace {

// The pellwin program itself: personal groups are expanded, and each send's copy lands in
// Outgoing, which lists every one of them.
TEST(SendProgramTest, ExpandsPersonalGroupsAndKeepsEveryCopy)
{
    testsupport::ScratchHome home;
    SmtpServer server;
    // Read only after home is constructed. The variable must be set by then, as building a
    // std::string from a null pointer is undefined.
    std::string resources = std::string(std::getenv("XDG_DATA_HOME")) + "/Pellwin";
    std::filesystem::create_directories(resources);
    testsupport::writeFile(resources + "/.mailalias", "team: alice@example.net, Bob <bob@example.net>\n");
    testsupport::writeFile(home.path() + "/text", "Hello.\n");
    // Ends with the input redirection, so it has to come last on each command line below.
    const std::string settings = " -MailHost 127.0.0.1 -SMTPPort " + std::to_string(server.port()) +
                                 " -MailFrom jane@example.org < " + shellQuote(home.path() + "/text");
    for (const char* subject : {"first", "second", "third"}) {
        auto sent = runPellwin(std::string("send --to team --cc carol@example.net --subject ") + subject + settings);
        ASSERT_EQ(sent.status, 0) << sent.output << server.log();
    }
    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 3u);
    auto rcpt = received[0].rcptTo;
    std::sort(rcpt.begin(), rcpt.end());
    EXPECT_EQ(rcpt, (std::vector<std::string>{"alice@example.net", "bob@example.net", "carol@example.net"}));

    auto list = runPellwin("list Outgoing");
    EXPECT_EQ(list.status, 0) << list.output;
    // The tabs on both sides make the subject match as a whole column of the listing.
    for (const char* subject : {"first", "second", "third"})
        EXPECT_TRUE(contains(list.output, std::string("\t") + subject + "\t")) << list.output;
    EXPECT_TRUE(contains(list.output, "3 messages")) << list.output;
}

} // namespace
