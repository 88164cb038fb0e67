// Read receipts: the request added to outgoing mail, the receiving side's one-time offer
// on display, the SendReadReceipt answers, and receipts delivered to a real SMTP server.
#include "app/ReadReceipt.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDRichText.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "support/MailServers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::SmtpServer;

class AnsweringPresenter : public AlertPresenter {
public:
    int runAlert(const std::string& title, const std::string& message, const std::string& defaultButton,
                 const std::string& alternateButton, const std::string&) override
    {
        std::lock_guard lock(mutex);
        alerts.push_back({title, message, defaultButton, alternateButton});
        return answer;
    }
    struct Alert {
        std::string title, message, yes, no;
    };
    std::mutex mutex;
    std::vector<Alert> alerts;
    int answer = DefaultReturn;
};

// Counts the offers the display hook schedules, then lets the real one run.
class CountingReceipt : public ReadReceipt {
public:
    bool sendReadReceipt(const MessagePtr& message) override
    {
        offered.push_back(message);
        bool sent = ReadReceipt::sendReadReceipt(message);
        results.push_back(sent);
        return sent;
    }
    std::vector<MessagePtr> offered;
    std::vector<bool> results;
};

class ReadReceiptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new SmtpServer(); }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }

    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        auto& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setObject(PDPlist("127.0.0.1"), PDDefaults::MailHost);
        defaults.setInteger(server->port(), PDDefaults::SMTPPort);
        defaults.setObject(PDPlist("reader@example.org"), PDDefaults::MailFrom);
        defaults.setInteger(10000, PDDefaults::TimeoutMilliseconds);
        defaults.setInteger(1000, PDDefaults::TimeoutRetries);
        ErrorHandler::mainHandler().setPresenter(presenter);
        before = server->receivedMessages().size();
    }
    void TearDown() override
    {
        ErrorHandler::mainHandler().setPresenter(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
    }

    static void setAnswerPolicy(const std::optional<std::string>& policy)
    {
        auto& defaults = PDUserDefaults::standardUserDefaults();
        if (policy)
            defaults.setObject(PDPlist(*policy), PDDefaults::SendReadReceipt);
        else
            defaults.removeObjectForKey(PDDefaults::SendReadReceipt);
    }

    static MessagePtr requesting(const std::string& extra = "Subject: Lunch\n", bool topLevel = true)
    {
        auto message = std::make_shared<Message>(
            Header::headerWithString("From: Ann Sender <ann@example.org>\n"
                                     "To: reader@example.org\n"
                                     "Date: Mon, 3 Mar 2025 10:00:00 +0000\n" +
                                     extra + ReadReceipt::requestLine()),
            SimpleBody::bodyWithString("Are you coming?\n"));
        if (topLevel)
            message->userInfo()[PDTopLevelMessage] = std::string("YES");
        return message;
    }

    // Waits (up to a generous limit) for the server to hold `count` new messages.
    std::vector<SmtpServer::Received> awaitDelivered(size_t count)
    {
        for (int i = 0; i < 1000 && server->receivedMessages().size() < before + count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto all = server->receivedMessages();
        return {all.begin() + static_cast<long>(std::min(before, all.size())), all.end()};
    }

    // Runs the main loop until the scheduled offers have fired.
    static void turnMainLoop()
    {
        PDRunLoop::mainRunLoop().runUntil([] { return PDRunLoop::mainRunLoop().timerCount() == 0; }, 5);
    }

    testsupport::ScratchHome home;
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
    size_t before = 0;
    static SmtpServer* server;
};

SmtpServer* ReadReceiptTest::server = nullptr;

TEST_F(ReadReceiptTest, OutgoingMessagesCarryTheRequestOnlyWhenAsked)
{
    struct Case {
        const char* name;
        std::optional<std::any> flag;
        bool requested;
    };
    const Case cases[] = {
        {"true", std::any(true), true},
        {"YES text", std::any(std::string("YES")), true},
        {"false", std::any(false), false},
        {"absent", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto message = std::make_shared<Message>(Header::headerWithString("From: me@example.org\nSubject: Hi\n"),
                                                 SimpleBody::bodyWithString("text\n"));
        if (c.flag)
            message->userInfo()[PDReadReceipt] = *c.flag;
        PDRichText text("text\n");
        ReadReceipt().filterOutgoingUsingMessage(message, text);
        std::string expected = "Received: by NeXT.Mailer (Pellwin." PELLWIN_VERSION_STRING ".RR)\n";
        EXPECT_EQ(message->header()->stringForKey("Received:").has_value(), c.requested);
        if (c.requested) {
            EXPECT_EQ(message->header()->header().back(), expected);
            // What this program sends, it recognises as a request when it comes back.
            EXPECT_TRUE(message->header()->isReadReceipt());
        }
    }
}

TEST_F(ReadReceiptTest, ShowingTheMessageClearsTheRequestAndOffersOnce)
{
    setAnswerPolicy("Never");
    auto receipt = std::make_shared<CountingReceipt>();
    MessagePtr message = requesting();
    PDRichText text("Are you coming?\n");

    receipt->filterIncomingUsingMessage(message, text);
    // Cleared at once, before the offer runs.
    EXPECT_FALSE(message->header()->isReadReceipt());
    EXPECT_TRUE(receipt->offered.empty());
    turnMainLoop();
    ASSERT_EQ(receipt->offered.size(), 1u);
    EXPECT_EQ(receipt->offered.front(), message);
    EXPECT_EQ(receipt->results, std::vector<bool>{false}); // "Never": nothing goes out

    receipt->filterIncomingUsingMessage(message, text);
    turnMainLoop();
    EXPECT_EQ(receipt->offered.size(), 1u);
    EXPECT_TRUE(presenter->alerts.empty());
    EXPECT_EQ(text.string(), "Are you coming?\n");
}

TEST_F(ReadReceiptTest, NestedMessagesAndReadMessagesNeverTrigger)
{
    auto receipt = std::make_shared<CountingReceipt>();
    MessagePtr nested = requesting("Subject: Inner\n", false);
    MessagePtr alreadyRead = requesting("Subject: Old\nStatus: RO\n");
    PDRichText text;

    receipt->filterIncomingUsingMessage(nested, text);
    receipt->filterIncomingUsingMessage(alreadyRead, text);
    turnMainLoop();
    EXPECT_TRUE(receipt->offered.empty());
    // The nested part keeps its request for whoever shows it on its own.
    EXPECT_TRUE(nested->header()->isReadReceipt());
}

TEST_F(ReadReceiptTest, SendReadReceiptFollowsTheSetting)
{
    struct Case {
        const char* name;
        std::optional<std::string> policy;
        int answer;
        bool asks;
        bool sends;
    };
    const Case cases[] = {
        {"Never", "Never", AlertPresenter::DefaultReturn, false, false},
        {"Ask, answered No", "Ask", AlertPresenter::AlternateReturn, true, false},
        {"Ask, answered Yes", "Ask", AlertPresenter::DefaultReturn, true, true},
        {"Always", "Always", AlertPresenter::DefaultReturn, false, true},
        {"absent", std::nullopt, AlertPresenter::DefaultReturn, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setAnswerPolicy(c.policy);
        presenter->alerts.clear();
        presenter->answer = c.answer;
        before = server->receivedMessages().size();
        auto receipt = std::make_shared<ReadReceipt>();

        EXPECT_EQ(receipt->sendReadReceipt(requesting()), c.sends);
        ASSERT_EQ(presenter->alerts.size(), c.asks ? 1u : 0u);
        if (c.asks) {
            EXPECT_EQ(presenter->alerts[0].title, "Read Receipt");
            EXPECT_EQ(presenter->alerts[0].message,
                      "Ann Sender has requested a read receipt of this message.   Do you want to send one?");
            EXPECT_EQ(presenter->alerts[0].yes, "Yes");
            EXPECT_EQ(presenter->alerts[0].no, "No");
        }
        if (c.sends) {
            auto delivered = awaitDelivered(1);
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0].rcptTo, std::vector<std::string>{"ann@example.org"});
            EXPECT_EQ(delivered[0].mailFrom, "reader@example.org");
        }
    }
}

TEST_F(ReadReceiptTest, ReceiptTextWithAndWithoutSubject)
{
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("Reader <replies@example.org>"), PDDefaults::MailReplyTo);
    ReadReceipt receipt;

    std::string error;
    ASSERT_TRUE(receipt.constructAndSendReadReceiptUsingHeader(*requesting()->header(), &error)) << error;
    ASSERT_TRUE(receipt.constructAndSendReadReceiptUsingHeader(*requesting("")->header(), &error)) << error;
    auto delivered = awaitDelivered(2);
    ASSERT_EQ(delivered.size(), 2u);

    const std::string& withSubject = delivered[0].data;
    EXPECT_NE(withSubject.find("From: reader@example.org\r\n"), std::string::npos) << withSubject;
    EXPECT_NE(withSubject.find("To: Ann Sender <ann@example.org>\r\n"), std::string::npos);
    EXPECT_NE(withSubject.find("Subject: Read Receipt\r\n"), std::string::npos);
    EXPECT_NE(withSubject.find("Reply-To: Reader <replies@example.org>\r\n"), std::string::npos);
    EXPECT_NE(withSubject.find("\r\n\r\nYour message regarding \"Lunch\" of Mon, 3 Mar 2025 10:00:00 +0000 was read on "),
              std::string::npos)
        << withSubject;

    const std::string& without = delivered[1].data;
    EXPECT_NE(without.find("\r\n\r\nYour message of Mon, 3 Mar 2025 10:00:00 +0000 was read on "), std::string::npos)
        << without;
    EXPECT_EQ(without.find("regarding"), std::string::npos);
}

TEST_F(ReadReceiptTest, BuildingAndDeliveryFailuresAreReportedToTheCaller)
{
    ReadReceipt receipt;
    std::string error;
    // No sender to answer: nothing is built.
    auto anonymous = Header::headerWithString("Subject: Who?\n");
    EXPECT_EQ(receipt.receiptForHeader(*anonymous), nullptr);
    EXPECT_FALSE(receipt.constructAndSendReadReceiptUsingHeader(*anonymous, &error));

    // Nothing listens: the mailer's failure comes back, nothing is raised.
    PDUserDefaults::standardUserDefaults().setInteger(testsupport::freeLocalPort(), PDDefaults::SMTPPort);
    error.clear();
    EXPECT_FALSE(receipt.constructAndSendReadReceiptUsingHeader(*requesting()->header(), &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(ReadReceiptTest, HeaderDateUsesEnglishNamesAndFourDigitYears)
{
    // The suites run with TZ=UTC.
    EXPECT_EQ(ReadReceipt::headerDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(ReadReceipt::headerDate(1741168496), "Wed, 05 Mar 2025 09:54:56 +0000");
}

} // namespace
