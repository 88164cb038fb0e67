// Rich-mail documents and POP2 through the built program: a document sent with
// "pellwin send --type NeXTmail" through the SMTP server into Dovecot, fetched back into
// Active (where it is unpacked beside the mailbox), and shown with its text and files;
// and POP2 accounts fetched from the test POP2 server.
#include "app/NeXTmail.h"
#include "foundation/PDRichText.h"
#include "foundation/PDSystem.h"
#include "mime/PDFileWrapper.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "protocols/HostLoader.h"
#include "support/MailServers.h"
#include "support/Pop2Server.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using testsupport::runPellwin;
using testsupport::shellQuote;

// A failed ASSERT_TRUE leaves this helper only; the calling test continues, with the failure
// recorded.
void saveHosts(const HostList& hosts)
{
    HostLoader loader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName);
    ASSERT_TRUE(loader.saveHosts(hosts));
}

// No port is set on the account, since the test servers' ports are known only at run time; the
// tests pass them to fetch as -POP3 or -POP2 arguments.
HostObjectPtr account(const std::string& protocol, bool deleting)
{
    auto host = std::make_shared<HostObject>();
    host->setHost("127.0.0.1");
    host->setUsername("alice");
    host->setPassword("alice-secret");
    host->setProtocol(protocol);
    host->setDeleteAfterReceipt(deleting);
    host->setRetrieveAll(true);
    return host;
}

TEST(NeXTmailRoundTripTest, SentFetchedAndShownWithTextAndFilesIntact)
{
    testsupport::ScratchHome home;
    testsupport::DovecotServer dovecot;
    // Declared after dovecot, to which it holds a pointer: locals are destroyed in reverse order,
    // so dovecot outlives it.
    testsupport::SmtpServer smtp{&dovecot};

    std::string binary;
    // A repeatable pattern in which each byte value occurs, zero and line breaks included. The
    // second term shifts it every 257 bytes: at i = 257 the sum is 3341 + 1 = 3342, which gives
    // 14. A lost or repeated block would therefore show in the comparison.
    for (int i = 0; i < 70000; ++i)
        binary += static_cast<char>((i * 13 + i / 257) & 0xFF);
    const std::string dir = home.path() + "/files";
    fs::create_directories(dir);
    testsupport::writeFile(dir + "/data.bin", binary);
    // Mixed line ends and a missing final newline reveal a step that treats the attachment as
    // text.
    testsupport::writeFile(dir + "/notes.txt", "one\r\ntwo\nno end");
    // Braces and backslashes are syntax in RTF, so they survive only if they are escaped when the
    // document is written and restored when it is read.
    testsupport::writeFile(dir + "/body.txt", "Dear Bob,\n\ncaf\xc3\xa9 and {braces} and \\ backslash.\n");

    auto sent = runPellwin("send --type NeXTmail --to alice@localhost --subject " + shellQuote("Figures: Q4") +
                           " --attach " + shellQuote(dir + "/data.bin") + " --attach " + shellQuote(dir + "/notes.txt") +
                           " -MailHost 127.0.0.1 -SMTPPort " + std::to_string(smtp.port()) +
                           " -MailFrom jane@example.org < " + shellQuote(dir + "/body.txt"));
    ASSERT_EQ(sent.status, 0) << sent.output << smtp.log();
    auto received = smtp.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].data.find("Next-Attachment: .tar."), std::string::npos) << received[0].data;
    // The number between ".tar." and the name differs from run to run, so the field is checked in
    // two parts. In the name, the colon and the space of "Figures: Q4" each became an underscore.
    EXPECT_NE(received[0].data.find(".Figures__Q4.attach, 0, 1/1, 0, 0"), std::string::npos);

    saveHosts({account("POP3", true)});
    auto fetched = runPellwin("fetch -POP3 " + std::to_string(dovecot.pop3Port()));
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    const std::string active = home.path() + "/Mailboxes/Active.mbox";
    std::string mbox = testsupport::readFile(active + "/mbox");
    // Retrieval swaps the header: the packed document's Next-Attachment gives way to a
    // Next-Reference naming the unpacked directory.
    EXPECT_NE(mbox.find("Next-Reference: "), std::string::npos) << mbox;
    EXPECT_EQ(mbox.find("Next-Attachment: "), std::string::npos) << mbox;

    const std::string saved = home.path() + "/saved";
    auto shown = runPellwin("show Active 1 --attachments " + shellQuote(saved));
    ASSERT_EQ(shown.status, 0) << shown.output;
    EXPECT_NE(shown.output.find("Dear Bob,\n\ncaf\xc3\xa9 and {braces} and \\ backslash.\n"), std::string::npos)
        << shown.output;
    EXPECT_EQ(testsupport::readFile(saved + "/data.bin"), binary);
    EXPECT_EQ(testsupport::readFile(saved + "/notes.txt"), "one\r\ntwo\nno end");
}

TEST(NeXTmailRoundTripTest, DrainedFromASpoolTheDocumentStaysBesideActive)
{
    testsupport::ScratchHome home;
    PDRichText text("From the spool\n");
    text.appendAttachment(std::make_shared<PDFileAttachment>(PDFileWrapper::regularFile("a.txt", "contents\n")));
    auto message = Message::messageWithString("From: bob@example.org\nSubject: Spooled\n\n");
    NeXTmail::encodeMessage(*message, text);
    const std::string spool = home.path() + "/spool";
    // The "From " line is written by hand, as a spool needs one before each message. Nothing is
    // put between header and body, so description() has to end with the blank line itself.
    testsupport::writeFile(spool, "From bob@example.org Thu Dec 31 10:00:00 2026\n" + message->header()->description() +
                                      message->body()->stringValue().value());

    // The setting takes a parenthesised list of paths, here with one entry.
    auto fetched = runPellwin("fetch -AdditionalBerkleyMailSources " + shellQuote("(" + spool + ")"));
    ASSERT_EQ(fetched.status, 0) << fetched.output;
    // A drained spool is left as an empty file, so the next fetch does not deliver the message
    // again.
    EXPECT_EQ(testsupport::readFile(spool), "");
    std::string document;
    // The directory's name is not known in advance, so it is found as the directory lying beside
    // the mbox file.
    for (const auto& item : fs::directory_iterator(home.path() + "/Mailboxes/Active.mbox"))
        if (item.is_directory())
            document = item.path().string();
    // Stops here when no directory was found, since the path below would otherwise start at the
    // root.
    ASSERT_FALSE(document.empty());
    EXPECT_EQ(testsupport::readFile(document + "/a.txt"), "contents\n");
    auto shown = runPellwin("show Active 1");
    EXPECT_NE(shown.output.find("From the spool\n"), std::string::npos) << shown.output;
}

TEST(Pop2FetchTest, EveryMessageReachesActiveAndIsAcknowledgedAsTheAccountSays)
{
    // Home and server are made anew in each round, so the second fetch meets neither mail nor an
    // account from the first.
    for (bool deleting : {true, false}) {
        SCOPED_TRACE(deleting ? "deleting" : "keeping");
        testsupport::ScratchHome home;
        testsupport::Pop2Server server({"From: bob@example.org\nSubject: one\n\nfirst\n",
                                        "From: carol@example.org\nSubject: two\n\nsecond\n"});
        saveHosts({account("POP2", deleting)});
        auto fetched = runPellwin("fetch -POP2 " + std::to_string(server.port()));
        ASSERT_EQ(fetched.status, 0) << fetched.output;
        EXPECT_EQ(fetched.output.find("No ProtocolTranslator found"), std::string::npos) << fetched.output;
        std::string mbox = testsupport::readFile(home.path() + "/Mailboxes/Active.mbox/mbox");
        EXPECT_NE(mbox.find("Subject: one\n\nfirst\n"), std::string::npos) << mbox;
        EXPECT_NE(mbox.find("Subject: two\n\nsecond\n"), std::string::npos) << mbox;
        auto lines = server.received();
        // In POP2 the client answers each message it has read: ACKD lets the server delete it,
        // ACKS has it kept. Two messages call for two such lines.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(deleting ? "ACKD" : "ACKS")), 2);
        EXPECT_EQ(server.messages().size(), deleting ? 0u : 2u);
    }
}

} // namespace
