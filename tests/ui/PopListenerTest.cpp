/*
 * Checks the requests other programs can make of the mail program: compose, mail documents or a
 * selection, address a message, and retrieve mail. A request answers with an empty string when it
 * is accepted and with a reason when it is refused, and accepted work shows up as an open
 * composer. The listener and the list of open composers are shared by the whole process, so the
 * fixture closes the windows and takes its scheduler and presenter away after a test.
 */
#include "ui/PopListener.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"
#include "model/Header.h"
#include "ui/Composer.h"

#include <gtest/gtest.h>

namespace {

// Answers an alert at once with the default button, so a test never waits for a click, and keeps
// the message text.
class CountingPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&, const std::string&,
                 const std::string&) override
    {
        messages.push_back(message);
        return DefaultReturn;
    }
    std::vector<std::string> messages;
};

class PopListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("Jane Doe <jane@example.org>"), PDDefaults::MailFrom);
        PDUserDefaults::standardUserDefaults().setObject(PDPlist("MIME"), PDDefaults::OutboundMailType);
        Mailbox::setMailboxPath(home.path() + "/Mailboxes");
        ErrorHandler::mainHandler().setPresenter(presenter);
        Composer::setMailTypesAndIcons({{"MIME", "mailTypeMIME", true}, {"Plain", "mailTypePlain", false}});
        // Each file holds its own name as its content.
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            testsupport::writeFile(home.path() + "/" + name, name);
    }
    void TearDown() override
    {
        // Composers outlive the test that opened them, and one left open would make only() return
        // null in the next test.
        for (const auto& open : Composer::openComposers())
            open->windowWillClose();
        // The listener is shared, and a scheduler set by a test refers to that test's local
        // variables, so it must not stay behind.
        listener.setScheduler(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        Mailbox::setMailboxPath("");
        PDUserDefaults::resetStandardUserDefaults();
    }

    std::string file(const char* name) const { return home.path() + "/" + name; }
    // Gives null for no window as well as for several, so a check of the result also proves that
    // exactly one is open.
    std::shared_ptr<Composer> only() const
    {
        auto open = Composer::openComposers();
        return open.size() == 1 ? open.front() : nullptr;
    }
    static std::vector<std::string> attachedNames(const PDRichText& text)
    {
        std::vector<std::string> names;
        for (const auto& placed : text.attachments())
            names.push_back(placed.attachment->fileName());
        return names;
    }

    testsupport::ScratchHome home;
    std::shared_ptr<CountingPresenter> presenter = std::make_shared<CountingPresenter>();
    PopListener& listener = PopListener::defaultListener();
};

TEST_F(PopListenerTest, ComposeFillsOneWindowAndKeepsHeaderValuesToOneLine)
{
    EXPECT_EQ(listener.composeMessage("a@example.org\r\nBcc: spy@example.org", "Hi\r\nX-Evil: 1", "c@example.org", "",
                                      "Dear A,\r\nhello.\r\n"),
              "");
    auto composer = only();
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->to(), "a@example.org Bcc: spy@example.org");
    EXPECT_EQ(composer->subject(), "Hi X-Evil: 1");
    EXPECT_EQ(composer->cc(), "c@example.org");
    EXPECT_EQ(composer->bcc(), "");
    EXPECT_EQ(composer->text().string(), "Dear A,\nhello.\n");
    auto header = composer->header();
    ASSERT_TRUE(header);
    EXPECT_FALSE(header->stringForKey("X-Evil"));
    EXPECT_FALSE(header->stringForKey("Bcc"));
    // stringForKey gives the whole field, with its name and closing newline, not just the value.
    EXPECT_EQ(header->stringForKey("Subject").value_or(""), "Subject: Hi X-Evil: 1\n");
}

TEST_F(PopListenerTest, ASubjectAloneGivesEmptyRecipients)
{
    EXPECT_EQ(listener.composeMessage("", "Only a subject", "", "", ""), "");
    auto composer = only();
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->to(), "");
    EXPECT_EQ(composer->cc(), "");
    EXPECT_EQ(composer->subject(), "Only a subject");
    EXPECT_EQ(composer->title().find("Only a subject") != std::string::npos, true);
}

TEST_F(PopListenerTest, DocumentsEndTheTextInTheGivenOrder)
{
    // The names are deliberately out of alphabetical order, so sorting them would fail the check.
    EXPECT_EQ(listener.mailDocuments({file("b.txt"), file("a.txt"), file("c.txt")}), "");
    auto composer = only();
    ASSERT_TRUE(composer);
    EXPECT_EQ(attachedNames(composer->text()), (std::vector<std::string>{"b.txt", "a.txt", "c.txt"}));
    EXPECT_EQ(listener.composeMessage({"x@example.org", "", "", "Files", "See these:\n", {file("c.txt"), file("a.txt")}}), "");
    auto open = Composer::openComposers();
    ASSERT_EQ(open.size(), 2u);
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text comes before the attachments.
    EXPECT_EQ(open[1]->text().plainText().rfind("See these:\n", 0), 0u);
    EXPECT_EQ(attachedNames(open[1]->text()), (std::vector<std::string>{"c.txt", "a.txt"}));
}

TEST_F(PopListenerTest, UnusableRequestsAreRefusedWithoutAWindow)
{
    // One bad document refuses the whole request, even when the one before it exists. The
    // oversized texts are one byte over the limit, the smallest size that must be refused.
    struct Case {
        const char* name;
        std::function<std::string()> call;
        const char* reason;
    };
    const Case cases[] = {
        {"too many documents",
         [&] { return listener.mailDocuments(std::vector<std::string>(10000, file("a.txt"))); },
         "10000 documents are too many to mail at once; the most is 1000"},
        {"a missing document", [&] { return listener.mailDocuments({file("a.txt"), file("gone.txt")}); },
         "no such file or directory"},
        {"a relative path", [&] { return listener.mailDocuments({"a.txt"}); }, "a.txt is not an absolute path"},
        {"a missing attachment",
         [&] { return listener.composeMessage({"x@example.org", "", "", "", "", {file("gone.txt")}}); },
         "no such file or directory"},
        {"an oversized body",
         [&] { return listener.composeMessage("", "", "", "", std::string(PopListener::MaximumTextBytes + 1, 'x')); },
         "the text is larger than"},
        {"an oversized selection",
         [&] { return listener.mailSelection(std::string(PopListener::MaximumTextBytes + 1, 'x')); },
         "the selection is larger than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason = c.call();
        // Only a part of the reason is compared, since a reason can carry more than the words
        // listed, such as the limit after "larger than".
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_TRUE(Composer::openComposers().empty());
    }
    // No documents at all is nothing to do.
    EXPECT_EQ(listener.mailDocuments({}), "");
    EXPECT_TRUE(Composer::openComposers().empty());
}

TEST_F(PopListenerTest, SelectionsStartTheTextRichWhenOffered)
{
    PDTextAttributes bold;
    bold.bold = true;
    PDRichText rich("Bold words", bold);
    EXPECT_EQ(listener.mailSelection("Bold words", rich), "");
    auto composer = only();
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->text().string(), "Bold words");
    EXPECT_TRUE(composer->text().attributesAt(0).bold);
    EXPECT_TRUE(composer->isEdited());
    // The first window is closed so that only() can find the second one.
    composer->windowWillClose();

    // A megabyte of plain text goes in whole.
    std::string big(1024 * 1024, 'y');
    EXPECT_EQ(listener.mailSelection(big), "");
    composer = only();
    ASSERT_TRUE(composer);
    // Comparing sizes shows that none of the 1048576 bytes were cut off.
    EXPECT_EQ(composer->text().string().size(), big.size());
}

TEST_F(PopListenerTest, MailToAddressesTheWindow)
{
    EXPECT_EQ(listener.mailTo("jane@example.org\r\nCc: x@example.org"), "");
    auto composer = only();
    ASSERT_TRUE(composer);
    EXPECT_EQ(composer->to(), "jane@example.org Cc: x@example.org");
}

// With a scheduler set, the empty answer means accepted and not yet done: no window is open and
// nothing is retrieved until the two tasks are run.
TEST_F(PopListenerTest, AcceptedWorkWaitsForTheScheduler)
{
    std::vector<PopListener::Task> tasks;
    listener.setScheduler([&](PopListener::Task task) { tasks.push_back(std::move(task)); });
    int retrieved = 0;
    listener.setRetriever([&] { ++retrieved; });
    EXPECT_EQ(listener.mailTo("jane@example.org"), "");
    EXPECT_EQ(listener.retrieveMail(), "");
    EXPECT_TRUE(Composer::openComposers().empty());
    EXPECT_EQ(retrieved, 0);
    ASSERT_EQ(tasks.size(), 2u);
    for (auto& task : tasks)
        task();
    EXPECT_EQ(Composer::openComposers().size(), 1u);
    EXPECT_EQ(retrieved, 1);
    // The retriever refers to a local variable and TearDown does not clear it, so it has to be
    // cleared here, before the test returns.
    listener.setRetriever(nullptr);
}

} // namespace
