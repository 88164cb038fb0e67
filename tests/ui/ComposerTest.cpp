/*
 * Exercises composing mail from the first field to the closed window: replies, quoting, forwards,
 * completion, the outgoing message, delivery, drafts and quitting. A test puts a message or text
 * into FakeSource, sets defaults, opens a composer through the fixture and drives it as the window
 * would; alerts land in ScriptedPresenter, which also supplies the answers. Settings, filters,
 * mail types, clock, completer and open composers are process-wide, so SetUp and TearDown keep one
 * test from reaching into the next. Delivery tests add a local SMTP server and read back what it
 * received and the mailbox files on disk.
 */
#include "ui/Composer.h"

#include "app/FilterController.h"
#include "app/NeXTmail.h"
#include "app/OutboundJanitor.h"
#include "foundation/ErrorHandler.h"
#include "support/LogCapture.h"
#include "foundation/PDDataExtensions.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "mime/PDFileWrapper.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/MIMECharset.h"
#include "model/PDAddress.h"
#include "storage/Mailbox.h"
#include "support/MailServers.h"
#include "support/ScriptedServer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <regex>

namespace {

using testsupport::ScriptedServer;
using testsupport::ServerScript;
using testsupport::SmtpServer;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Records each alert and answers from a queue (the default button once it is empty).
class ScriptedPresenter : public AlertPresenter {
public:
    // Filled by position in runAlert, so the fields must stay in the order of its parameters.
    struct Alert {
        std::string title, message, defaultButton, alternateButton, otherButton;
    };
    int runAlert(const std::string& title, const std::string& message, const std::string& defaultButton,
                 const std::string& alternateButton, const std::string& otherButton) override
    {
        alerts.push_back({title, message, defaultButton, alternateButton, otherButton});
        if (answers.empty())
            return DefaultReturn;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<Alert> alerts;
    // Consumed from the front, one for each alert. A test that expects two questions in a row has
    // to queue both answers before the call that asks them.
    std::deque<int> answers;
};

// The viewer a composer is opened from.
class FakeSource : public ComposerSource {
public:
    MessagePtr selectedMessage() override { return selected; }
    PDRichText selectedText() override { return selection; }
    PDRichText textForInclusion(const MessagePtr&) override { return inclusion; }
    PDRichText displayedText(const MessagePtr&) override { return displayed; }

    // Null until a test calls select() or assigns it, which stands for a viewer without a single
    // selected message.
    MessagePtr selected;
    // When this is not empty it is quoted in place of inclusion, so tests of whole-message quoting
    // leave it alone.
    PDRichText selection;
    PDRichText inclusion;
    PDRichText displayed;
};

class ComposerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        // Resetting comes first: it would throw away the values set below.
        PDUserDefaults::resetStandardUserDefaults();
        auto& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setObject(PDPlist("Jane Doe <jane@example.org>"), PDDefaults::MailFrom);
        defaults.setObject(PDPlist("127.0.0.1"), PDDefaults::MailHost);
        defaults.setInteger(10000, PDDefaults::TimeoutMilliseconds);
        defaults.setInteger(1000, PDDefaults::TimeoutRetries);
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        // Only the janitor is installed here, so nothing can encode attachments or non-ASCII
        // names. Tests that need this replace the list with one that also holds MIME or NeXTmail.
        FilterController::setFilterList({std::make_shared<OutboundJanitor>()});
        // The order matters: changeMailType() steps through this table and wraps at its end. The
        // flag in the last place goes with rich text; Plain, which has it off, loses bold and
        // similar attributes.
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        Composer::setClock([] { return std::time_t(1798713000); });
        source = std::make_shared<FakeSource>();
    }
    void TearDown() override
    {
        // Composers stay on a process-wide list until their window closes. Closing them here lets
        // the next test count open composers from zero, even after a failed assertion left one
        // open.
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        ErrorHandler::mainHandler().setPresenter(nullptr);
        FilterController::resetFilterList();
        Composer::setClock(nullptr);
        Composer::setAddressCompleter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    // For string settings only; booleans and numbers go through setBool and setInteger directly.
    void setDefault(const char* key, const std::string& value)
    {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(value), key);
    }

    // The mail type is passed on through the defaults, so it has to be set before the composer is
    // made. It also stays set for later composers of the same test until the next call.
    std::shared_ptr<Composer> composer(const std::string& mailType = "MIME")
    {
        setDefault(PDDefaults::OutboundMailType, mailType);
        return Composer::composerWithSource(source);
    }

    // The body is a filler. Quoted and forwarded text comes from the inclusion, selection and
    // displayed fields of the source, not from this message.
    void select(const std::string& headerText)
    {
        source->selected = std::make_shared<Message>(Header::headerWithString(headerText),
                                                     SimpleBody::bodyWithString("body\n"));
    }

    // Reads the mbox file itself rather than asking the mailbox classes. A missing file gives an
    // empty string, so a comparison with "" holds both when the mailbox was not made and when it
    // has no messages.
    std::string mailbox(const std::string& name)
    {
        std::string path = home.path() + "/Mailboxes/" + name + ".mbox/mbox";
        return std::filesystem::exists(path) ? testsupport::readFile(path) : std::string();
    }

    testsupport::ScratchHome home;
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::shared_ptr<FakeSource> source;
};

// Replies.

TEST_F(ComposerTest, RepliesAnswerTheRightPeopleUnderARepliedSubject)
{
    // One row for each way of choosing recipients. A blank Reply-To counts as absent and the reply
    // goes to From; a subject that already starts with "Re: " gets no second one; replying to all
    // puts the old Cc before the old To, so "Cc: a" and "To: b" give "a, b".
    struct Case {
        const char* name;
        const char* header;
        bool all;
        const char* subject;
        const char* to;
        const char* cc;
    };
    const Case cases[] = {
        {"from", "From: Bob <bob@example.net>\nSubject: Lunch\n", false, "Re: Lunch", "Bob <bob@example.net>", ""},
        {"empty reply-to", "From: bob@example.net\nReply-To:  \nSubject: Lunch\n", false, "Re: Lunch",
         "bob@example.net", ""},
        {"reply-to", "From: bob@example.net\nReply-To: list@example.net\nSubject: Lunch\n", false, "Re: Lunch",
         "list@example.net", ""},
        {"already a reply", "From: bob@example.net\nSubject: Re: Lunch\n", false, "Re: Lunch", "bob@example.net",
         ""},
        {"encoded words", "From: bob@example.net\nSubject: =?UTF-8?Q?Caf=C3=A9?=\n", false, "Re: Café",
         "bob@example.net", ""},
        {"all, cc and to", "From: bob@example.net\nTo: b\nCc: a\nSubject: x\n", true, "Re: x", "bob@example.net",
         "a, b"},
        {"all, to only", "From: bob@example.net\nTo: b\nSubject: x\n", true, "Re: x", "bob@example.net", "b"},
        {"all, neither", "From: bob@example.net\nSubject: x\n", true, "Re: x", "bob@example.net", ""},
        // Names as the person reads them: encoded words decoded, quoted again where a
        // character of the name is special in an address.
        {"encoded name", "From: =?utf-8?b?SsO2cmcgTcO8bGxlcg==?= <jm@example.org>\nSubject: x\n", false, "Re: x",
         "J\xC3\xB6rg M\xC3\xBCller <jm@example.org>", ""},
        {"encoded reply-to with a comma", "From: a@b\nReply-To: =?ISO-8859-1?Q?M=FCller=2C_J?= <j@x.org>\nSubject: x\n",
         false, "Re: x", "\"M\xC3\xBCller, J\" <j@x.org>", ""},
        {"all, encoded cc and to",
         "From: a@b\nTo: =?utf-8?q?Ren=C3=A9?= <rene@x.org>, ann@x.org\nCc: \"=?utf-8?q?Zo=C3=AB?=\" <zoe@x.org>\n"
         "Subject: x\n",
         true, "Re: x", "a@b", "Zo\xC3\xAB <zoe@x.org>, Ren\xC3\xA9 <rene@x.org>, ann@x.org"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        select(c.header);
        auto reply = composer();
        // Shows that a reply replaces the Cc field instead of adding to it: the rows that expect
        // an empty Cc would fail if this address stayed.
        reply->setCc("stale@example.org");
        if (c.all)
            reply->replyAllMessage();
        else
            reply->replyMessage();
        EXPECT_EQ(reply->subject(), c.subject);
        EXPECT_EQ(reply->to(), c.to);
        EXPECT_EQ(reply->cc(), c.cc);
        EXPECT_EQ(reply->title(), std::string("Compose - ") + c.subject);
        // The composer would otherwise stay on the open list for the rest of the loop.
        reply->windowWillClose();
    }
}

// The composer holds names decoded, as the user reads them, and message() encodes them through the
// MIME filter. Encoding an already encoded name would change the To value, so it is compared whole
// with the form the sender used.
TEST_F(ComposerTest, NamesInAddressFieldsAreEncodedOnceOnTheWayOut)
{
    FilterController::setFilterList({std::make_shared<OutboundJanitor>(), std::make_shared<MIME>()});
    select("From: =?utf-8?b?SsO2cmcgTcO8bGxlcg==?= <jm@example.org>\nSubject: x\n");
    auto reply = composer();
    reply->replyMessage();
    reply->setCc("\"M\xC3\xBCller, J\" <j@x.org>, Zo\xC3\xAB <zoe@x.org>, ann@x.org");
    auto sent = reply->message()->header();
    EXPECT_EQ(sent->to(), "=?utf-8?B?SsO2cmcgTcO8bGxlcg==?= <jm@example.org>\n");
    std::string cc = sent->cc().value_or("");
    EXPECT_EQ(cc.find_first_of("\x80\xFF"), std::string::npos) << cc;
    // The quotes around "Müller, J" are gone because the comma travels inside the encoded word.
    // That is why splitting the raw field below yields three addresses and not four.
    EXPECT_EQ(decodeHeaderWords(cc), "M\xC3\xBCller, J <j@x.org>, Zo\xC3\xAB <zoe@x.org>, ann@x.org\n") << cc;
    auto addresses = PDAddress::addressesWithString(cc);
    ASSERT_EQ(addresses.size(), 3u) << cc;
    EXPECT_EQ(decodeHeaderWords(addresses[0].fullName().value_or("")), "M\xC3\xBCller, J");
}

TEST_F(ComposerTest, ReplyRemembersTheAnsweredMessageId)
{
    select("From: bob@example.net\nSubject: Lunch\nMessage-ID: <1@example.net>\n");
    auto reply = composer();
    reply->replyMessage();
    EXPECT_EQ(reply->replyMessageId(), "<1@example.net>");
    // Header values read back from an outgoing header end with their newline, while
    // replyMessageId() gives the bare id.
    EXPECT_EQ(reply->header()->inReplyTo(), "<1@example.net>\n");
}

// The source has no selected message here. Setting a subject first makes it visible if one of the
// calls went on and overwrote it.
TEST_F(ComposerTest, WithoutASingleSelectedMessageRepliesDoNothing)
{
    auto reply = composer();
    reply->setSubject("Mine");
    reply->replyAllIncludingMessage();
    reply->forwardMessage();
    reply->includeMessage();
    EXPECT_EQ(reply->subject(), "Mine");
    EXPECT_EQ(reply->to(), "");
    EXPECT_TRUE(reply->text().empty());
}

// Quoting.

TEST_F(ComposerTest, QuoteHeaderFillsFieldTokens)
{
    auto header = Header::headerWithString("From:   Bob <bob@example.net>\nSubject: Lunch\n\n");
    EXPECT_EQ(Composer::quoteHeader("$(From) wrote about $(Subject):\\n", *header),
              "Bob <bob@example.net> wrote about Lunch:\n");
    auto anonymous = Header::headerWithString("Subject: Lunch\n\n");
    // A field the header lacks becomes "?", and a real newline in the template is kept. In the
    // next check a token without its closing parenthesis is copied as it stands.
    EXPECT_EQ(Composer::quoteHeader("On $(Date), $(From) wrote:\n", *anonymous), "On ?, ? wrote:\n");
    EXPECT_EQ(Composer::quoteHeader("no tokens, $(unclosed", *anonymous), "no tokens, $(unclosed");
}

TEST_F(ComposerTest, ReplyIncludingQuotesEveryLineUnderTheQuoteHeader)
{
    setDefault(PDDefaults::QuoteHeader, "$(From) wrote:\\n");
    setDefault(PDDefaults::QuotePrefix, "| ");
    select("From: bob@example.net\nSubject: Lunch\n");
    source->inclusion = PDRichText("line one\n\nline three\n");
    auto reply = composer();
    reply->replyIncludingMessage();
    // The empty second line gets the prefix too, which keeps the quote in one block, but the
    // newline at the end does not start a further "| " line.
    EXPECT_EQ(reply->text().string(), "bob@example.net wrote:\n| line one\n| \n| line three\n");
    EXPECT_EQ(reply->selection(), (PDTextRange{0, 0}));
    // Text put in by the composer is not an edit by the user, so closing this window would ask
    // nothing.
    EXPECT_FALSE(reply->isEdited());

    // The user's selection in the viewer is quoted instead of the whole message.
    source->selection = PDRichText("just this");
    auto partial = composer();
    partial->includeMessage();
    // The quote header is used for a partial quote as well, and no newline is added after the last
    // line. includeMessage() takes the subject over without "Re: ", unlike the replies.
    EXPECT_EQ(partial->text().string(), "bob@example.net wrote:\n| just this");
    EXPECT_EQ(partial->subject(), "Lunch");
}

// The empty quote header leaves out the introducing line, and the prefix is the default "> ". A
// newline is added when the quoted text has none, so the cursor lands on a line of its own: "> no
// newline\n" is 13 bytes and the selection is {13, 0}.
TEST_F(ComposerTest, QuotingWithTheCursorAtTheEndEndsTheTextWithANewline)
{
    setDefault(PDDefaults::QuoteHeader, "");
    PDUserDefaults::standardUserDefaults().setBool(true, PDDefaults::QuoteCursorPositionAtEnd);
    select("From: bob@example.net\nSubject: Lunch\n");
    source->inclusion = PDRichText("no newline");
    auto reply = composer();
    reply->replyIncludingMessage();
    EXPECT_EQ(reply->text().string(), "> no newline\n");
    EXPECT_EQ(reply->selection(), (PDTextRange{reply->text().length(), 0}));
}

// In a plain composer the attachment between "see" and "here" turns into one blank, giving "see
// here". The quoted runs also lose their bold and take the Courier font of the Plain type.
TEST_F(ComposerTest, PlainComposerQuotesAttachmentsAsBlanksInTheFixedWidthFont)
{
    setDefault(PDDefaults::QuoteHeader, "");
    select("From: bob@example.net\nSubject: Lunch\n");
    PDTextAttributes bold;
    bold.bold = true;
    source->inclusion = PDRichText("see", bold);
    source->inclusion.appendAttachment(std::make_shared<PDTextAttachment>("a.pdf", PDTextAttachment::IconKind::File));
    source->inclusion.append("here\n");
    auto reply = composer("Plain");
    reply->includeMessage();
    EXPECT_EQ(reply->text().string(), "> see here\n");
    for (const auto& run : reply->text().runs()) {
        EXPECT_FALSE(run.attributes.bold);
        EXPECT_EQ(run.attributes.font, (PDFont{"Courier", 12.0}));
    }
}

// Forwards.

TEST_F(ComposerTest, ForwardPutsTheShownMessageBelowTheFixedText)
{
    select("From: bob@example.net\nSubject: Minutes\n");
    source->displayed = PDRichText("From: bob@example.net\n\nThe minutes.\n");
    auto forward = composer();
    forward->forwardMessage();
    EXPECT_EQ(forward->text().string(),
              "\n\nBegin forwarded message:\n\nFrom: bob@example.net\n\nThe minutes.\n");
    // The cursor stays before the two leading newlines, which leave room to write above the
    // forwarded message.
    EXPECT_EQ(forward->selection(), (PDTextRange{0, 0}));
    EXPECT_EQ(forward->subject(), "Minutes");

    auto titled = composer();
    // A subject typed before forwarding wins; only the empty one above was filled from the
    // message.
    titled->setSubject("Fwd: see below");
    titled->forwardMessage();
    EXPECT_EQ(titled->subject(), "Fwd: see below");
}

TEST_F(ComposerTest, ForwardSendsTheAttachmentsAsFilesOfTheNewMessage)
{
    FilterController::setFilterList({std::make_shared<OutboundJanitor>(), std::make_shared<MIME>()});
    const char bytes[] = "%PDF-1.4\n\x00\x01\xFF binary\n";
    // The bytes hold a zero, so the length is taken from the array. Subtracting one drops just the
    // terminator the compiler adds to the literal.
    const std::string pdf(bytes, sizeof bytes - 1);
    auto original = Message::messageWithString(
        "From: bob@example.net\nSubject: =?utf-8?q?Bericht_f=C3=BCr_Mai?=\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=b\n\n"
        "--b\nContent-Type: text/plain\n\nSee the report.\n"
        "--b\nContent-Type: application/pdf; name=report.pdf\nContent-Disposition: attachment; filename=report.pdf\n"
        "Content-Transfer-Encoding: base64\n\n" +
        PDData::encodedBase64Text(pdf) + "\n--b--\n");
    source->selected = original;
    // Decodes the message as a viewer would, so the displayed text carries a real attachment. The
    // check after it guards the test's own setup: without that attachment the rest would prove
    // nothing.
    source->displayed = MIME::decodedMessage(original).text;
    ASSERT_EQ(source->displayed.attachments().size(), 1u);

    for (const char* type : {"MIME", "Plain"}) {
        SCOPED_TRACE(type);
        auto forward = composer(type);
        forward->forwardMessage();
        EXPECT_EQ(forward->mailType(), "MIME"); // a plain composer makes room for the file
        EXPECT_EQ(forward->subject(), "Bericht f\xC3\xBCr Mai");
        // The file has to survive as an attachment and not as a line of text that merely describes
        // it.
        EXPECT_FALSE(contains(forward->text().plainText(), "[Attachment")) << forward->text().plainText();
        ASSERT_EQ(forward->text().attachments().size(), 1u);

        auto sent = forward->message();
        ASSERT_TRUE(contains(sent->header()->contentType().value_or(""), "multipart/")) << sent->body()->stringValue().value_or("");
        // The sent message is decoded again, so the PDF has gone through base64 twice by the time
        // its bytes are compared with the original.
        auto decoded = MIME::decodedMessage(sent);
        EXPECT_TRUE(contains(decoded.text.string(), "See the report.")) << decoded.text.string();
        ASSERT_EQ(decoded.attachments.size(), 1u) << sent->body()->stringValue().value_or("");
        EXPECT_TRUE(contains(sent->body()->stringValue().value_or(""), "filename=\"report.pdf\""));
        ASSERT_TRUE(decoded.attachments[0]->message());
        EXPECT_EQ(decoded.attachments[0]->message()->body()->dataValue(), pdf);
        forward->windowWillClose();
    }
}

// Fields, buttons and completion.

TEST_F(ComposerTest, AddingAddressesJoinsThemWithCommas)
{
    // The first address goes in bare; ", " is added only when the field already holds something.
    auto c = composer();
    c->addToTo("a@example.org");
    c->addToTo("b@example.org");
    c->addToCc("c@example.org");
    EXPECT_EQ(c->to(), "a@example.org, b@example.org");
    EXPECT_EQ(c->cc(), "c@example.org");
}

TEST_F(ComposerTest, MailTypeButtonFollowsTheTable)
{
    EXPECT_EQ(composer("Plain")->mailType(), "Plain");
    // A type that is not in the table falls back to MIME. From there two changes go to Plain and
    // back again, as the table has two rows, and the font follows each change.
    auto c = composer("Unknown");
    EXPECT_EQ(c->mailType(), "MIME");
    EXPECT_TRUE(c->allowsRichText());
    EXPECT_EQ(c->textFont(), (PDFont{"Helvetica", 12.0}));
    c->changeMailType();
    EXPECT_EQ(c->mailType(), "Plain");
    EXPECT_EQ(c->mailTypeIcon(), "mailTypePlain");
    EXPECT_EQ(c->textFont(), (PDFont{"Courier", 12.0}));
    c->changeMailType();
    EXPECT_EQ(c->mailType(), "MIME");
}

TEST_F(ComposerTest, ANeXTmailComposerKeepsItsFilesAndSendsADocument)
{
    // NeXTmail is added between the two usual types for this test only; SetUp puts the usual table
    // back for the next one.
    Composer::setMailTypesAndIcons(
        {{"MIME", "mailTypeMIME", true}, {"NeXTmail", "mailTypeNeXTmail", true}, {"Plain", "mailTypePlain", false}});
    FilterController::setFilterList({std::make_shared<NeXTmail>(), std::make_shared<OutboundJanitor>()});
    auto c = composer("NeXTmail");
    ASSERT_EQ(c->mailType(), "NeXTmail");
    std::string file = home.path() + "/plan.txt";
    testsupport::writeFile(file, "the plan\n");
    // "Here it is: " is 12 bytes long, so the selection {12, 0} places the file after the text.
    c->userEditedText(PDRichText("Here it is: "), {12, 0});
    ASSERT_TRUE(c->attachFile(file));
    // NeXTmail can carry files itself, so attaching one does not switch the type to MIME, as
    // forwarding a file from a plain composer does.
    EXPECT_EQ(c->mailType(), "NeXTmail");
    auto message = c->message();
    ASSERT_TRUE(message->header()->nextAttachment());
    EXPECT_NE(message->header()->nextAttachment()->find(".attach, 0, 1/1, 0, 0"), std::string::npos);
    // The body is uuencoded: its first line is "begin", the file mode and the name of the packed
    // document.
    EXPECT_TRUE(message->body()->stringValue().value_or("").starts_with("begin 644 .tar."));
}

TEST_F(ComposerTest, ShippedCompositionDirectivesHoldMIME)
{
    // Reads the resource the program ships with, not the table from SetUp. MIME has to be its
    // first entry, with the same icon and flag that the tests use.
    auto path = PDSystem::pathForResource("Composition", "directives");
    ASSERT_TRUE(path);
    auto table = OutgoingMail::readMailTypes(*path);
    ASSERT_TRUE(table);
    ASSERT_FALSE(table->empty());
    EXPECT_EQ(table->front(), (Composer::MailType{"MIME", "mailTypeMIME", true}));
}

// The same bold text goes into both kinds of composer. Plain strips the attribute while taking the
// edit, so the text it holds already looks like what will be sent, and the deliver icon shows
// which kind it is.
TEST_F(ComposerTest, PlainComposerTakesRichAttributesOffUserEdits)
{
    auto c = composer("Plain");
    PDTextAttributes bold;
    bold.bold = true;
    c->userEditedText(PDRichText("shout", bold), {5, 0});
    EXPECT_TRUE(c->isEdited());
    EXPECT_FALSE(c->text().attributesAt(0).bold);
    EXPECT_EQ(c->deliverIcon(), "deliver");

    auto rich = composer("MIME");
    rich->userEditedText(PDRichText("shout", bold), {5, 0});
    EXPECT_TRUE(rich->text().attributesAt(0).bold);
    EXPECT_EQ(rich->deliverIcon(), "deliverRTF");
}

TEST_F(ComposerTest, ButtonsToggleTheirToolTips)
{
    auto c = composer();
    EXPECT_FALSE(c->isReadReceiptRequested());
    EXPECT_EQ(c->readReceiptToolTip(), "No Read Receipt");
    c->readReceiptToggled();
    EXPECT_EQ(c->readReceiptToolTip(), "Request Read Receipt");
    // The choice travels with the message in its user info. The cast throws if the entry is
    // anything but a bool, so the stored type is checked too.
    EXPECT_EQ(std::any_cast<bool>(c->message()->userInfo().at("PDReadReceipt")), true);
    EXPECT_EQ(c->replyToolTip(), "Reply");
    c->replyMethodToggled();
    EXPECT_EQ(c->replyToolTip(), "Reply All");
}

TEST_F(ComposerTest, CompletionOffersEachCandidateInTurn)
{
    std::string asked;
    Composer::setAddressCompleter([&](const std::string& typed) {
        asked = typed;
        return std::vector<std::string>{"Bob Smith <bob@example.org>", "Jim Bobson <jim@example.org>"};
    });
    auto c = composer();
    auto first = c->complete(Composer::Field::To, "alice@example.org, bob", std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(asked, "bob");
    // The typed letters keep their case, so "Bob Smith" is shown as "bob Smith". The insertion
    // point stays behind the typed part at 22, and the 24 bytes added after it are the marked
    // suffix.
    EXPECT_EQ(first->text, "alice@example.org, bob Smith <bob@example.org>");
    EXPECT_EQ(first->markedPrefix, (PDTextRange{19, 0}));
    EXPECT_EQ(first->insertionPoint, 22u);
    EXPECT_EQ(first->markedSuffix, (PDTextRange{22, 24}));

    auto second = c->complete(Composer::Field::To, "alice@example.org, bob", 22);
    ASSERT_TRUE(second);
    // This candidate matches in the middle, so text is added on both sides: "Jim " is the marked
    // prefix of 4 bytes at 19, and the rest follows the typed "bob".
    EXPECT_EQ(second->text, "alice@example.org, Jim bobson <jim@example.org>");
    EXPECT_EQ(second->markedPrefix, (PDTextRange{19, 4}));
    // The third request runs past the last candidate and starts over with the first.
    auto wrapped = c->complete(Composer::Field::To, "alice@example.org, bob", 22);
    EXPECT_EQ(wrapped->text, first->text);
    c->endCompletion();
    // Ending the completion keeps the candidate shown last as the text of the field.
    EXPECT_EQ(c->to(), first->text);

    Composer::setAddressCompleter([](const std::string&) { return std::vector<std::string>{}; });
    EXPECT_FALSE(c->complete(Composer::Field::Cc, "nobody", std::nullopt));
    EXPECT_FALSE(c->complete(Composer::Field::Cc, "", std::nullopt));
}

TEST_F(ComposerTest, CompletingTheShownCompletionReplacesItInsteadOfAddingToIt)
{
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::string typed;
        std::size_t point;
        std::vector<std::string> shown; // each request in turn
    };
    const Case cases[] = {
        {"one candidate", {"Bob Builder <bob@example.net>"}, "Bo", 2,
         {"Bob Builder <bob@example.net>", "Bob Builder <bob@example.net>", "Bob Builder <bob@example.net>"}},
        {"text after the point", {"Bob Builder <bob@example.net>"}, "ann@x, Bo, carl@x", 9,
         {"ann@x, Bob Builder <bob@example.net>, carl@x", "ann@x, Bob Builder <bob@example.net>, carl@x"}},
        {"two candidates", {"Bob Builder <bob@example.net>", "Jim Bobson <jim@example.org>"}, "bo", 2,
         {"bob Builder <bob@example.net>", "Jim bobson <jim@example.org>", "bob Builder <bob@example.net>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Composer::setAddressCompleter([&](const std::string&) { return c.candidates; });
        auto composerWindow = composer();
        std::string field = c.typed;
        std::size_t point = c.point;
        for (const auto& expected : c.shown) {
            auto completion = composerWindow->complete(Composer::Field::To, field, point);
            ASSERT_TRUE(completion);
            EXPECT_EQ(completion->text, expected);
            EXPECT_EQ(composerWindow->to(), expected);
            // The window hands back what it shows, with the point before the marked suffix.
            field = completion->text;
            point = completion->insertionPoint;
        }
        composerWindow->endCompletion();
        EXPECT_EQ(composerWindow->to(), c.shown.back());
        composerWindow->windowWillClose();
    }
}

// The outgoing message.

TEST_F(ComposerTest, HeaderCarriesTheFieldsAndSettings)
{
    setDefault(PDDefaults::MailReplyTo, "replies@example.org");
    auto c = composer();
    c->setTo("bob@example.net");
    c->setSubject("Plans");
    c->setBcc("hidden@example.net");
    c->addExtraKey("X-Extra: one");
    auto header = c->header();
    EXPECT_EQ(header->from(), "Jane Doe <jane@example.org>\n");
    EXPECT_EQ(header->to(), "bob@example.net\n");
    EXPECT_EQ(header->subject(), "Plans\n");
    EXPECT_EQ(header->replyTo(), "replies@example.org\n");
    // An empty Cc field gives no header line at all, not an empty one.
    EXPECT_FALSE(header->cc());
    EXPECT_TRUE(header->messageID());
    // The hidden recipients can be read from the header for the envelope, but description(), the
    // text that goes out, leaves them out. The value has no newline, unlike the fields above.
    EXPECT_EQ(header->bcc(), "hidden@example.net");
    std::string text = header->description();
    EXPECT_FALSE(contains(text, "hidden")) << text;
    EXPECT_TRUE(text.ends_with("X-Extra: one\n\n")) << text;
    // Only the shape of the date is compared, as the zone offset may differ between machines. The
    // pattern has to match the whole value, its closing newline included.
    EXPECT_TRUE(std::regex_match(*header->date(),
                                 std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\n)")))
        << *header->date();
}

TEST_F(ComposerTest, PlainTextGoesOutIn8BitWithFromLinesProtected)
{
    auto c = composer("Plain");
    c->userEditedText(PDRichText("caf\xc3\xa9 \xe2\x82\xac\nFrom here\n"), {});
    auto message = c->message();
    // Plain text goes out as Latin-1: é becomes the single byte 0xE9, and the euro sign, which
    // that set lacks, becomes "?". The line starting with "From " gets a ">" so that an mbox
    // reader does not take it for the start of a new message.
    EXPECT_EQ(message->body()->dataValue(), "caf\xe9 ?\n>From here\n");
    EXPECT_EQ(std::any_cast<std::string>(message->userInfo().at("PDMessageFormat")), "Plain");
    EXPECT_FALSE(message->userInfo().count("PDRichText"));

    // A file that no encoder takes is refused rather than dropped.
    PDRichText withFile("see");
    withFile.appendAttachment(std::make_shared<PDTextAttachment>("a.pdf", PDTextAttachment::IconKind::File));
    c->userEditedText(withFile, {});
    // The filter list holds only the janitor here, so no filter can encode the file and message()
    // throws.
    EXPECT_THROW(c->message(), PDException);
}

TEST_F(ComposerTest, AnAttachmentReplacesTheSelectionWithoutJoiningItsLink)
{
    auto c = composer();
    PDTextAttributes link;
    link.link = "https://example.net/";
    link.bold = true;
    PDRichText text("see ");
    text.append("this page", link);
    // "see " and "this " take 9 bytes, so the selection {9, 4} covers the word "page" inside the
    // link.
    c->userEditedText(text, {9, 4});
    // Cleared so that the final check shows the insertion itself marking the window as edited.
    c->setEdited(false);
    auto file = std::make_shared<PDTextAttachment>("a.pdf", PDTextAttachment::IconKind::File);
    ASSERT_TRUE(c->insertAttachment(file));

    ASSERT_EQ(c->text().string(), "see this " + std::string(PDAttachmentCharacter));
    const PDTextAttributes& placed = c->text().attributesAt(9);
    EXPECT_EQ(placed.attachment, file);
    // The attachment takes on the bold of the text it replaces but not its link, otherwise a click
    // on the file would lead to the page.
    EXPECT_TRUE(placed.link.empty());
    EXPECT_TRUE(placed.bold);
    // The attachment character is three bytes long in UTF-8, so the cursor moves from 9 to 12.
    EXPECT_EQ(c->selection(), (PDTextRange{12, 0}));
    EXPECT_TRUE(c->isEdited());
}

TEST_F(ComposerTest, Latin1ConversionOfUTF8)
{
    // Two-byte sequences up to U+00FF become one byte, with 0xFF as the highest; U+0100 is the
    // first that does not fit. A character outside the range gives one "?" however many bytes it
    // has, and so do a stray byte and a sequence cut off at the end.
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xc3\xbf", "\xe9\xff"},
        {"\xc4\x80", "?"},
        {"\xf0\x9f\x98\x80!", "?!"},
        {"bad \xff byte", "bad ? byte"},
        {"cut \xc3", "cut ?"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(OutgoingMail::latin1FromUTF8(in), out) << in;
}

// Delivery, archive and drafts.

class ComposerDeliveryTest : public ComposerTest {
protected:
    void SetUp() override
    {
        // The base has to run first because it resets the defaults, which would lose the port set
        // below.
        ComposerTest::SetUp();
        PDUserDefaults::standardUserDefaults().setInteger(server.port(), PDDefaults::SMTPPort);
    }
    // Built with the fixture, before SetUp runs, so its port is known by then.
    SmtpServer server;
};

TEST_F(ComposerDeliveryTest, DeliverySendsArchivesAndCloses)
{
    auto c = composer();
    c->setTo("bob@example.net");
    c->setCc("carol@example.net");
    c->setBcc("hidden@example.net");
    c->setSubject("Plans");
    c->userEditedText(PDRichText("See you at noon.\n"), {});
    MessagePtr announced;
    // Bound to this composer as the sender. The notification carries the message, which the test
    // keeps to show that observers get hold of it.
    auto token = PDNotificationCenter::defaultCenter().addObserver(
        PDComposerWillDeliver, c.get(), [&](const PDNotification& n) {
            announced = std::any_cast<MessagePtr>(n.userInfo().at(PDComposerMessage));
        });

    ASSERT_TRUE(c->deliver()) << (presenter->alerts.empty() ? "" : presenter->alerts[0].message) << server.log();
    ASSERT_TRUE(announced);
    EXPECT_FALSE(c->isEdited());
    EXPECT_TRUE(Composer::openComposers().empty());

    auto received = server.receivedMessages();
    ASSERT_EQ(received.size(), 1u);
    // Sorted since the order of recipients is not part of what is checked. The Bcc address has to
    // be in the envelope here and absent from the data below.
    auto rcpt = received[0].rcptTo;
    std::sort(rcpt.begin(), rcpt.end());
    EXPECT_EQ(rcpt, (std::vector<std::string>{"bob@example.net", "carol@example.net", "hidden@example.net"}));
    EXPECT_EQ(received[0].mailFrom, "jane@example.org");
    EXPECT_FALSE(contains(received[0].data, "hidden")) << received[0].data;
    EXPECT_TRUE(contains(received[0].data, "\r\nSubject: Plans\r\n")) << received[0].data;
    // On the wire lines end in CRLF; the archived copy further down has plain newlines.
    EXPECT_TRUE(received[0].data.ends_with("\r\n\r\nSee you at noon.\r\n")) << received[0].data;

    std::string archived = mailbox("Outgoing");
    // "From " opens an entry in an mbox file. The copy is stored as already read, and like the
    // sent data it does not name the hidden recipient.
    EXPECT_TRUE(archived.starts_with("From ")) << archived;
    EXPECT_TRUE(contains(archived, "Subject: Plans\n")) << archived;
    EXPECT_TRUE(contains(archived, "Status: R")) << archived;
    EXPECT_TRUE(archived.ends_with("\n\nSee you at noon.\n")) << archived;
    EXPECT_FALSE(contains(archived, "hidden")) << archived;
}

TEST_F(ComposerDeliveryTest, WithoutArchivingNoCopyIsKept)
{
    // Archiving is on unless this is turned off: the test above gets its copy without setting
    // anything.
    PDUserDefaults::standardUserDefaults().setBool(false, PDDefaults::ArchiveOutboundMail);
    auto c = composer();
    c->setTo("bob@example.net");
    ASSERT_TRUE(c->deliver());
    EXPECT_EQ(server.receivedMessages().size(), 1u);
    EXPECT_EQ(mailbox("Outgoing"), "");
}

TEST_F(ComposerDeliveryTest, RefusedDeliveriesSendNothingAndKeepTheWindow)
{
    struct Case {
        const char* name;
        const char* to;
        const char* subject;
        const char* alert;
    };
    // A line break in a field would start a header line of its own, such as a further Bcc. Both
    // rows with one are refused with the field named in the alert, and a To of blanks counts as no
    // recipient.
    const Case cases[] = {
        {"no recipient", "  ", "s", "You must specify a recipient in the \"To:\" field."},
        {"injected recipient", "bob@example.net\r\nBcc: evil@example.com", "s",
         "Unable to deliver message: The To field holds a line break; header fields are one line each."},
        {"injected subject", "bob@example.net", "Hi\nBcc: evil@example.com",
         "Unable to deliver message: The Subject field holds a line break; header fields are one line each."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        presenter->alerts.clear();
        // The local variable hides the fixture method of the same name, hence the call through
        // this.
        auto composer = this->composer();
        composer->setTo(c.to);
        composer->setSubject(c.subject);
        EXPECT_FALSE(composer->deliver());
        ASSERT_EQ(presenter->alerts.size(), 1u);
        EXPECT_EQ(presenter->alerts[0].title, "Deliver");
        EXPECT_EQ(presenter->alerts[0].message, c.alert);
        // A refusal leaves the edited mark on, so closing the window would still offer to save the
        // text.
        EXPECT_TRUE(composer->isEdited());
        composer->windowWillClose();
    }
    // The refusals come before anything is handed to the server, and no copy is archived either.
    EXPECT_TRUE(server.receivedMessages().empty());
    EXPECT_EQ(mailbox("Outgoing"), "");
}

TEST_F(ComposerDeliveryTest, FailedDeliveryShowsTheMailersError)
{
    // A free port has no listener, so connecting fails. Only the start of the alert is compared,
    // as the text after the host comes from the failed connection.
    PDUserDefaults::standardUserDefaults().setInteger(testsupport::freeLocalPort(), PDDefaults::SMTPPort);
    auto c = composer();
    c->setTo("bob@example.net");
    EXPECT_FALSE(c->deliver());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_TRUE(presenter->alerts[0].message.starts_with("Unable to deliver message: 127.0.0.1: "))
        << presenter->alerts[0].message;
    EXPECT_TRUE(c->isEdited());
    EXPECT_EQ(Composer::openComposers().size(), 1u);
    EXPECT_EQ(mailbox("Outgoing"), "");
}

TEST_F(ComposerDeliveryTest, FailedDeliveriesAlertLogAndKeepTheWindowWithItsText)
{
    // Relays that stop the delivery part way; the real server above takes the rest.
    const ServerScript refusesTheRecipient = ServerScript()
        .send("220 relay").expect("EHLO ").send("250 relay").expect("MAIL FROM:").send("250 ok")
        .expect("RCPT TO:<bob@example.net>").send("550 no such user").expect("QUIT");
    // Greets and takes the EHLO, then sends nothing more, so the client has to give up by its own
    // time limit.
    const ServerScript saysNothing = ServerScript().send("220 relay").expect("EHLO ").silence(2000);
    struct Case {
        const char* name;
        const char* mailFrom;
        const ServerScript* relay; // null: the real server
        const char* reason;
    };
    const Case cases[] = {
        {"unparsable From", "a@x, b@y", nullptr, "Unable to parse the from address: a@x, b@y"},
        {"recipient refused", nullptr, &refusesTheRecipient, "127.0.0.1: 550 no such user\r\n"},
        {"relay does not answer", nullptr, &saysNothing, "127.0.0.1: Connection timed out."},
    };
    auto& defaults = PDUserDefaults::standardUserDefaults();
    // Lowered from the 1000 of SetUp so that the row with the silent relay ends soon.
    defaults.setInteger(20, PDDefaults::TimeoutRetries);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        presenter->alerts.clear();
        // Made anew for each row, so the single record expected below belongs to this delivery.
        testsupport::LogCapture log;
        std::unique_ptr<ScriptedServer> relay;
        if (c.relay) {
            relay = std::make_unique<ScriptedServer>(*c.relay);
            defaults.setInteger(relay->port(), PDDefaults::SMTPPort);
        } else {
            defaults.setInteger(server.port(), PDDefaults::SMTPPort);
        }
        // Set in each row, even to the usual sender; otherwise the bad address of the first row
        // would carry over.
        setDefault(PDDefaults::MailFrom, c.mailFrom ? c.mailFrom : "Jane Doe <jane@example.org>");

        auto composer = this->composer();
        composer->setTo("bob@example.net");
        composer->setSubject("Plans");
        composer->userEditedText(PDRichText("See you at noon.\n"), {});
        EXPECT_FALSE(composer->deliver());

        ASSERT_EQ(presenter->alerts.size(), 1u);
        EXPECT_EQ(presenter->alerts[0].title, "Deliver");
        EXPECT_EQ(presenter->alerts[0].message, std::string("Unable to deliver message: ") + c.reason);
        auto records = log.records();
        // One failure gives one alert and one log record. They share the reason but not the words
        // before it: "deliver" for the user, "send" in the log.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].criticality, "Error");
        EXPECT_TRUE(contains(records[0].message, std::string("Unable to send message: ") + c.reason))
            << records[0].message;
        EXPECT_TRUE(composer->isEdited());
        EXPECT_EQ(composer->text().string(), "See you at noon.\n");
        EXPECT_EQ(composer->to(), "bob@example.net");
        EXPECT_EQ(Composer::openComposers().size(), 1u);
        if (relay) {
            // The relay may still be working through its script when deliver() returns, so its
            // outcome is read only after it is done. An empty failure means the client said what
            // the script expects, including QUIT after the refusal.
            ASSERT_TRUE(relay->waitUntilDone());
            EXPECT_EQ(relay->failure(), "");
        }
        composer->windowWillClose();
    }
    EXPECT_TRUE(server.receivedMessages().empty());
    EXPECT_EQ(mailbox("Outgoing"), "");
}

TEST_F(ComposerTest, DraftsAreSavedAndLeaveTheWindowUnedited)
{
    auto c = composer();
    c->setTo("bob@example.net");
    c->setSubject("Later");
    c->userEditedText(PDRichText("half written\n"), {});
    ASSERT_TRUE(c->saveMessage());
    EXPECT_FALSE(c->isEdited());
    std::string drafts = mailbox("Drafts");
    // As in the archive, the entry starts with the mbox separator line and the body ends the file
    // unchanged.
    EXPECT_TRUE(drafts.starts_with("From ")) << drafts;
    EXPECT_TRUE(contains(drafts, "Subject: Later\n")) << drafts;
    EXPECT_TRUE(drafts.ends_with("\n\nhalf written\n")) << drafts;
}

TEST_F(ComposerTest, ASavedDraftOpensAgainAsSavedAndSavingReplacesIt)
{
    // The MIME filter is needed for both directions: to store the attached file in the draft and
    // to get it back when the draft is opened.
    FilterController::setFilterList({std::make_shared<OutboundJanitor>(), std::make_shared<MIME>()});
    std::string path = home.path() + "/figures.csv";
    testsupport::writeFile(path, "quarter,total\nQ1,12\n");
    auto first = composer();
    first->setTo("Bob Stone <bob@example.net>");
    first->setCc("carol@example.net");
    first->setSubject("Pl\xC3\xA4ne f\xC3\xBCr Mai");
    // "half written\n" is 13 bytes, so the file is attached after that line, and "more" is added
    // behind it later.
    first->userEditedText(PDRichText("half written\n"), {13, 0});
    ASSERT_TRUE(first->attachFile(path));
    ASSERT_TRUE(first->saveMessage());
    // A second save from the same window replaces the first copy.
    PDRichText longer = first->text();
    longer.append("more\n");
    first->userEditedText(longer, {});
    ASSERT_TRUE(first->saveMessage());
    auto drafts = BerkleyMailbox::draftsMailbox()->repository();
    // Saving twice must not leave two drafts; the composer remembers which stored message is its
    // own.
    ASSERT_EQ(drafts->numberOfMessages(), 1u) << mailbox("Drafts");
    EXPECT_TRUE(Composer::isDraftsRepository(drafts));
    EXPECT_FALSE(Composer::isDraftsRepository(Mailbox::createMailboxNamed("Notes")->repository()));
    // Closed before the draft is opened again, so the lookup by draft below can only find the new
    // composer.
    first->windowWillClose();

    auto draft = drafts->messageAtIndex(0);
    // A draft brings its own text and fields, so no viewer is needed as source.
    auto again = Composer::composerWithSource(nullptr);
    again->editDraft(draft);
    EXPECT_EQ(again->to(), "Bob Stone <bob@example.net>");
    EXPECT_EQ(again->cc(), "carol@example.net");
    EXPECT_EQ(again->subject(), "Pl\xC3\xA4ne f\xC3\xBCr Mai");
    // Filling the window from the draft is not an edit, so closing it right away would ask
    // nothing.
    EXPECT_FALSE(again->isEdited());
    EXPECT_EQ(Composer::composerForDraft(draft), again);
    auto placed = again->text().attachments();
    ASSERT_EQ(placed.size(), 1u) << again->text().plainText();
    auto file = std::dynamic_pointer_cast<PDFileAttachment>(placed[0].attachment);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->fileWrapper()->contents, "quarter,total\nQ1,12\n");
    // The name can be in either field after decoding; the preferred one counts only when the other
    // is empty.
    EXPECT_EQ(file->fileWrapper()->filename.empty() ? file->fileWrapper()->preferredFilename
                                                    : file->fileWrapper()->filename,
              "figures.csv");
    std::string text = again->text().string();
    // The attachment comes back between the two pieces of text, where it was placed, and not at
    // the end.
    EXPECT_EQ(text, "half written\n" + std::string(PDAttachmentCharacter) + "more\n");

    // Saved again, it is still one draft, now with the new text.
    PDRichText finished = again->text();
    finished.append("done\n");
    again->userEditedText(finished, {});
    ASSERT_TRUE(again->saveMessage());
    ASSERT_EQ(drafts->numberOfMessages(), 1u) << mailbox("Drafts");
    EXPECT_TRUE(contains(mailbox("Drafts"), "done")) << mailbox("Drafts");
    // Saving leaves the window open, unlike delivering.
    EXPECT_EQ(Composer::openComposers().size(), 1u);
}

TEST_F(ComposerTest, DraftsMailboxThatCannotBeMadeIsReported)
{
    testsupport::LogCapture log;
    // Linux does not let ordinary directories be made under /proc, not even by root, so creating
    // the mailbox fails whoever runs the test.
    Mailbox::setMailboxPath("/proc/pellwin-no-such-place");
    auto c = composer();
    c->setSubject("Later");
    c->userEditedText(PDRichText("half written\n"), {});
    EXPECT_FALSE(c->saveMessage());
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].title, "Save");
    EXPECT_EQ(presenter->alerts[0].message, "Unable to create drafts mailbox");
    // The specified record, after the mailbox layer's own about the cause.
    auto records = log.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().criticality, "Error");
    EXPECT_TRUE(records.back().message.ends_with(": Unable to create drafts mailbox")) << records.back().message;
    // The failed save keeps both the text and the edited mark, so nothing is lost and closing
    // would ask again.
    EXPECT_TRUE(c->isEdited());
    EXPECT_EQ(c->text().string(), "half written\n");
    EXPECT_EQ(Composer::openComposers().size(), 1u);
}

// Closing and quitting.

TEST_F(ComposerTest, ClosingAnEditedWindowOffersADraft)
{
    struct Case {
        const char* name;
        const char* subject;
        int answer;
        bool closes;
        bool saved;
        const char* question;
    };
    // The rows cover the three buttons. Setting even an empty subject counts as an edit, so the
    // last two rows are asked as well, with the wording for an untitled draft.
    const Case cases[] = {
        {"save", "Plans", AlertPresenter::DefaultReturn, true, true, "Save draft entitled \"Plans\"?"},
        {"don't save", "", AlertPresenter::AlternateReturn, true, false, "Save untitled draft?"},
        {"cancel", "", AlertPresenter::OtherReturn, false, false, "Save untitled draft?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row leaves a draft behind, which would make the later rows look as if they had
        // saved one.
        std::filesystem::remove_all(home.path() + "/Mailboxes/Drafts.mbox");
        presenter->alerts.clear();
        presenter->answers = {c.answer};
        auto composer = this->composer();
        composer->setSubject(c.subject);
        EXPECT_EQ(composer->performClose(), c.closes);
        ASSERT_EQ(presenter->alerts.size(), 1u);
        EXPECT_EQ(presenter->alerts[0].title, "Close");
        EXPECT_EQ(presenter->alerts[0].message, c.question);
        EXPECT_EQ(presenter->alerts[0].defaultButton, "Save");
        EXPECT_EQ(presenter->alerts[0].alternateButton, "Don't save");
        EXPECT_EQ(presenter->alerts[0].otherButton, "Cancel");
        EXPECT_EQ(mailbox("Drafts").empty(), !c.saved);
        EXPECT_EQ(Composer::openComposers().empty(), c.closes);
        // Needed for the cancelled row, whose composer is still open and would spoil the count of
        // the next.
        composer->windowWillClose();
    }

    auto clean = composer();
    presenter->alerts.clear();
    // A window without edits closes at once and raises no alert.
    EXPECT_TRUE(clean->performClose());
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(ComposerTest, QuitCheckAsksOnlyForEditedWindows)
{
    auto clean = composer();
    EXPECT_TRUE(Composer::composeWindowsAllCleanAndCanTerminate());
    EXPECT_TRUE(presenter->alerts.empty());

    auto edited = composer();
    edited->setSubject("Plans");
    // In the quit question the third button cancels, the second quits without looking at the
    // windows, and the default one reviews them.
    presenter->answers = {AlertPresenter::OtherReturn};
    EXPECT_FALSE(Composer::composeWindowsAllCleanAndCanTerminate());
    EXPECT_EQ(presenter->alerts.back().message, "You have unsaved messages.");

    presenter->answers = {AlertPresenter::AlternateReturn};
    EXPECT_TRUE(Composer::composeWindowsAllCleanAndCanTerminate());
    // Quitting without review only gives permission to terminate; it closes no window, so both are
    // still there for the next step.
    EXPECT_EQ(Composer::openComposers().size(), 2u);

    // Review: the edited window is asked first; cancelling its close keeps the program.
    presenter->alerts.clear();
    // The first answer goes to the quit question and the second to the close panel of the edited
    // window. Two alerts in all show that the clean window was not asked.
    presenter->answers = {AlertPresenter::DefaultReturn, AlertPresenter::OtherReturn};
    EXPECT_FALSE(Composer::composeWindowsAllCleanAndCanTerminate());
    ASSERT_EQ(presenter->alerts.size(), 2u);
    EXPECT_EQ(presenter->alerts[1].message, "Save draft entitled \"Plans\"?");

    // Review again, not saving: every window closes.
    presenter->answers = {AlertPresenter::DefaultReturn, AlertPresenter::AlternateReturn};
    EXPECT_TRUE(Composer::composeWindowsAllCleanAndCanTerminate());
    EXPECT_TRUE(Composer::openComposers().empty());
    EXPECT_EQ(mailbox("Drafts"), "");
}

} // namespace
