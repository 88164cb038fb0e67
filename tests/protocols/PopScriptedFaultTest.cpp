// The POP3 translator against scripted servers, for what a real server will not do on
// request: greetings without a time stamp, refusals, replies without sizes, connections
// lost in a message, silence, giant lines.
#include "protocols/PopTranslator.h"

#include "TranslatorFixture.h"
#include "foundation/PDException.h"
#include "foundation/PDGauge.h"
#include "foundation/PDPortHandler.h"
#include "model/Header.h"
#include "support/ScriptedServer.h"

#include <algorithm>
#include <functional>

namespace {

using testsupport::ScriptedServer;
using testsupport::ServerScript;
using translatortest::RecordingObserver;
using translatortest::TranslatorFixture;

// Plays fixed server scripts to the POP3 translator and checks what it stores, reports and sends
// back. A script is an ordered list of expected commands and replies, so it also pins down the
// order in which the client speaks. loggedIn supplies the USER and PASS opening, and sendMessage
// appends one message to a script. Tests call waitUntilDone before reading failure(), because the
// server may still be playing its part when the client returns. Without an observer, reports land
// in presenter_; one test sets an observer and checks that presenter_ stays empty.
ServerScript loggedIn(const std::string& greeting = "+OK ready")
{
    return ServerScript()
        .send(greeting)
        .expect("USER alice")
        .send("+OK")
        .expect("PASS alice-secret")
        .send("+OK");
}

// One message on the wire: header, blank line, body lines, terminator.
ServerScript& sendMessage(ServerScript& script, const std::string& subject,
                          const std::vector<std::string>& body)
{
    // Lines go out as given, with no dot stuffing, so a caller wanting a body line that begins
    // with a dot must double it itself. The script is changed in place and the same object
    // returned.
    script.send("+OK message follows").send("From: bob@example.org").send("Subject: " + subject).send("");
    for (const auto& line : body)
        script.send(line);
    return script.send(".");
}

class PopScriptedFaultTest : public TranslatorFixture {
protected:
    std::shared_ptr<PopTranslator> translatorFor(const ScriptedServer& server)
    {
        host_ = makeHost(server.port());
        host_->setRetrieveAll(true);
        return std::dynamic_pointer_cast<PopTranslator>(ProtocolTranslator::translatorForHost(host_));
    }

    bool sent(const ScriptedServer& server, const std::string& prefix) const
    {
        auto lines = server.received();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.starts_with(prefix); });
    }

    HostObjectPtr host_;
};

TEST_F(PopScriptedFaultTest, AGreetingWithoutTimeStampFallsBackToUserAndPass)
{
    // APOP needs the greeting's time stamp as input for its digest. Without one the host's APOP
    // setting cannot be followed, so the script expects USER as the first command.
    ScriptedServer server(loggedIn("+OK no stamp here").expect("STAT").send("+OK 0 0").expect("QUIT").send("+OK"));
    auto pop = translatorFor(server);
    host_->setUsesAPOP(true);
    EXPECT_EQ(pop->retrieveMailFrom(host_), 0);
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
    EXPECT_FALSE(sent(server, "APOP"));
    EXPECT_FALSE(pop->usingAPOP());
}

TEST_F(PopScriptedFaultTest, LoginRefusalsAreShownWithTheServersText)
{
    struct Case {
        const char* name;
        ServerScript script;
        bool apop;
        bool continueAfterFailedAPOP;
        bool loggedIn;
        const char* shown;
        const char* neverSent;
    };
    const std::string stamp = "+OK ready <1896.697170952@dbc.mtview.ca.us>";
    // The two APOP rows differ in ContinueAfterFailedAPOP: when off, the refusal ends the login
    // and USER must not follow; when on, the same refusal leads to USER and PASS.
    std::vector<Case> cases = {
        {"user refused", ServerScript().send("+OK ready").expect("USER").send("-ERR no such user"),
         false, false, false, "127.0.0.1: no such user", "PASS"},
        {"password refused",
         ServerScript().send("+OK ready").expect("USER").send("+OK").expect("PASS").send("-ERR wrong password"),
         false, false, false, "127.0.0.1: wrong password", "QUIT"},
        {"apop refused", ServerScript().send(stamp).expect("APOP alice ").send("-ERR denied"),
         true, false, false, "127.0.0.1: denied", "USER"},
        {"apop refused, user and pass follow",
         ServerScript().send(stamp).expect("APOP alice ").send("-ERR denied").expect("USER alice")
             .send("+OK").expect("PASS alice-secret").send("+OK"),
         true, true, true, nullptr, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reports pile up in the presenter, so a row starts from an empty list; otherwise an
        // earlier refusal could satisfy a later check.
        presenter_->shown.clear();
        set(PDDefaults::ContinueAfterFailedAPOP, c.continueAfterFailedAPOP ? "YES" : "NO");
        ScriptedServer server(c.script);
        auto pop = translatorFor(server);
        host_->setUsesAPOP(c.apop);
        EXPECT_EQ(pop->login(host_), c.loggedIn);
        // login alone leaves the connection open after success, so the port is closed here to let
        // the server finish.
        pop->portHandler().closePort();
        ASSERT_TRUE(server.waitUntilDone());
        if (c.shown) {
            EXPECT_TRUE(presenter_->anyContains(c.shown));
        }
        if (c.neverSent) {
            EXPECT_FALSE(sent(server, c.neverSent));
        }
        EXPECT_FALSE(presenter_->anyContains("alice-secret"));
    }
}

TEST_F(PopScriptedFaultTest, APOPSendsTheDigestOfStampAndPassword)
{
    // RFC 1939's example digest for this stamp and the secret "tanstaaf".
    ScriptedServer server(ServerScript()
                              .send("+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>")
                              .expect("APOP mrose c4c9334bac560ecc979e58001b3e22fb")
                              .send("+OK maildrop has 0 messages"));
    // The digest is the MD5 of the stamp, angle brackets included, followed directly by the
    // secret, so user and password must be those of the example instead of the fixture's usual
    // ones.
    host_ = makeHost(server.port(), "mrose", "tanstaaf");
    host_->setUsesAPOP(true);
    auto pop = ProtocolTranslator::translatorForHost(host_);
    EXPECT_TRUE(pop->login(host_));
    pop->portHandler().closePort();
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
}

TEST_F(PopScriptedFaultTest, RefusedCountAndRetrievalDeliverNothing)
{
    {
        ScriptedServer server(loggedIn().expect("STAT").send("-ERR busy").expect("QUIT").send("+OK"));
        // translatorFor assigns host_, and the argument reads it afterwards: since C++17 the
        // object expression of a call is evaluated before its arguments. Under older rules host_
        // could still be empty here.
        EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_), 0);
        EXPECT_TRUE(presenter_->anyContains("127.0.0.1: Couldn't determine the number of messages."));
    }
    {
        ScriptedServer server(loggedIn().expect("STAT").send("+OK 1 100").expect("RETR 1")
                                  .send("-ERR no such message").expect("QUIT").send("+OK"));
        std::vector<int> indices;
        auto pop = translatorFor(server);
        EXPECT_EQ(pop->retrieveMailFrom(host_, &indices), 0);
        EXPECT_TRUE(indices.empty());
        EXPECT_EQ(pop->error(), "no such message");
        EXPECT_TRUE(presenter_->anyContains("127.0.0.1: no such message"));
        ASSERT_TRUE(server.waitUntilDone());
        EXPECT_EQ(server.failure(), "");
    }
    EXPECT_FALSE(exists(destination()));
}

TEST_F(PopScriptedFaultTest, WireDotsAndSeparatorLookalikesAreUndone)
{
    ServerScript script = loggedIn().expect("STAT").send("+OK 1 100").expect("RETR 1");
    // Two different rules meet here. The wire loses one leading dot, so ..x gives .x and .y gives
    // y; the mbox side turns From me into >From me. Bare From, with nothing after it, stays as it
    // is.
    sendMessage(script, "dots", {"..x", ".y", "From me", "From", "plain"});
    script.expect("QUIT").send("+OK");
    ScriptedServer server(script);
    EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_), 1);
    EXPECT_NE(destinationText().find("\n\n.x\ny\n>From me\nFrom\nplain\n"), std::string::npos)
        << destinationText();
}

TEST_F(PopScriptedFaultTest, RetrHeaderLinesAreUnstuffedLikeTheBody)
{
    // With retrieve-all on, the header written is the one RETR gives.
    ServerScript script = loggedIn().expect("STAT").send("+OK 1 100").expect("RETR 1");
    // Unstuffing removes one dot, not all: ..X-Stuffed keeps one and .X-Lone loses its only one.
    // The lines before the blank one need this as much as the body.
    script.send("+OK message follows").send("From: bob@example.org").send("Subject: dots")
        .send("..X-Stuffed: a dot of its own").send(".X-Lone: a dot from the wire")
        .send("").send("..body").send(".");
    script.expect("QUIT").send("+OK");
    ScriptedServer server(script);
    EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_), 1);
    std::string mbox = destinationText();
    EXPECT_NE(mbox.find("\nSubject: dots\n.X-Stuffed: a dot of its own\nX-Lone: a dot from the wire\n\n.body\n"),
              std::string::npos)
        << mbox;
    EXPECT_EQ(mbox.find(".."), std::string::npos) << mbox;
}

TEST_F(PopScriptedFaultTest, AConnectionLostInAMessageKeepsOnlyTheWholeOnes)
{
    // With two messages the translator asks CAPA before the first RETR, to learn whether commands
    // may be sent ahead. The -ERR answer means RETR 2 waits until message 1 is complete.
    ServerScript script = loggedIn().expect("STAT").send("+OK 2 200").expect("CAPA").send("-ERR").expect("RETR 1");
    sendMessage(script, "whole", {"all of it"});
    script.expect("RETR 2").send("+OK").send("Subject: cut").send("").send("first half").sendRaw("of a li").close();
    ScriptedServer server(script);

    std::vector<int> indices;
    EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_, &indices), 1);
    EXPECT_EQ(indices, std::vector<int>{1});
    std::string mbox = destinationText();
    // The header of message 2 had arrived in full, yet neither its separator nor its subject may
    // remain: a message is kept whole or not at all.
    EXPECT_EQ(separatorCount(mbox), 1u);
    EXPECT_NE(mbox.find("all of it\n"), std::string::npos);
    EXPECT_EQ(mbox.find("cut"), std::string::npos);
    EXPECT_EQ(mbox.find("half"), std::string::npos);
}

TEST_F(PopScriptedFaultTest, SilenceEndsTheMessageAtTheTimeOut)
{
    set(PDDefaults::TimeoutMilliseconds, "1000"); // 1 ms per wait
    set(PDDefaults::TimeoutRetries, "20");
    // The script goes quiet with the connection open and no closing dot, so it is the time-out
    // that must end the wait. The defaults above make that about twenty waits of 1 ms, far shorter
    // than the silence.
    ScriptedServer server(loggedIn().expect("STAT").send("+OK 1 100").expect("RETR 1")
                              .send("+OK").send("Subject: slow").send("").send("a line").silence(3000));
    std::vector<int> indices;
    EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_, &indices), 0);
    EXPECT_TRUE(indices.empty());
    EXPECT_TRUE(presenter_->anyContains("127.0.0.1: Connection timed out."));
    EXPECT_FALSE(exists(destination()));
}

// A line up to the limit arrives whole; a longer one ends the session with nothing stored.
TEST_F(PopScriptedFaultTest, ALineUpToTheLimitArrivesWholeAndALongerOneStoresNothing)
{
    const size_t limit = 1024 * 1024;
    for (size_t length : {limit, limit + 1}) {
        SCOPED_TRACE(length);
        ::unlink(destination().c_str());
        ServerScript script = loggedIn().expect("STAT").send("+OK 1 1048700").expect("RETR 1");
        script.send("+OK").send("Subject: big").send("").sendLong(length, 'y').send(".");
        // QUIT is scripted for the accepted line only, as the translator gives the session up
        // after the longer one.
        if (length == limit)
            script.expect("QUIT").send("+OK");
        ScriptedServer server(script);
        if (length == limit) {
            EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_), 1);
            EXPECT_NE(destinationText().find("\n\n" + std::string(length, 'y') + "\n"), std::string::npos);
        } else {
            EXPECT_EQ(translatorFor(server)->retrieveMailFrom(host_), 0);
            EXPECT_FALSE(exists(destination()));
        }
    }
}

TEST_F(PopScriptedFaultTest, TopRepliesWithoutSizesAreCompletedFromList)
{
    ServerScript script = loggedIn().expect("STAT").send("+OK 2 300");
    for (int i = 1; i <= 2; ++i)
        script.expect("TOP " + std::to_string(i) + " 0").send("+OK").send("Subject: s" + std::to_string(i)).send("").send(".");
    // LIST comes once, after both TOP replies, and its number pairs are index and size: 1 120 sets
    // the first header's size to 120.
    script.expect("LIST").send("+OK 2 messages").send("1 120").send("2 180").send(".").expect("QUIT").send("+OK");
    ScriptedServer server(script);

    auto pop = translatorFor(server);
    auto headers = pop->retrieveHeadersFrom(host_);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers[0]->size(), 120u);
    EXPECT_EQ(headers[1]->size(), 180u);
    EXPECT_TRUE(pop->sizeFlag());
    ASSERT_TRUE(server.waitUntilDone());
    EXPECT_EQ(server.failure(), "");
}

TEST_F(PopScriptedFaultTest, WhatOneServerTaughtStaysWithItsSession)
{
    // The script is taken by value and the lambda's return type is deduced as a plain
    // ServerScript, so the chained calls change a copy and the result does not refer to the dead
    // parameter.
    auto top = [](ServerScript script, const std::string& reply) {
        return script.expect("TOP 1 0").send(reply).send("Subject: s").send("").send(".");
    };
    // The first server states no size in its TOP replies, the other does; the first is
    // asked again in a new session, where it does.
    ScriptedServer quiet({top(loggedIn(), "+OK"), top(loggedIn(), "+OK 90 octets")});
    ScriptedServer sized(top(loggedIn(), "+OK 120 octets"));
    HostObjectPtr quietHost = makeHost(quiet.port());
    auto first = std::dynamic_pointer_cast<PopTranslator>(ProtocolTranslator::translatorForHost(quietHost));
    HostObjectPtr sizedHost = makeHost(sized.port());
    auto second = std::dynamic_pointer_cast<PopTranslator>(ProtocolTranslator::translatorForHost(sizedHost));
    ASSERT_TRUE(first && second);

    // Both sessions are open at once, so a flag shared between translators would show: first turns
    // its own off before second reads a header.
    ASSERT_TRUE(first->login(quietHost));
    ASSERT_TRUE(second->login(sizedHost));
    HeaderPtr unsized = first->mailHeaderAtIndex(1);
    ASSERT_TRUE(unsized);
    // Size 0 stands for not stated; mailHeaderAtIndex leaves it so and does not ask LIST, unlike
    // retrieveHeadersFrom in the test above.
    EXPECT_EQ(unsized->size(), 0u);
    EXPECT_FALSE(first->sizeFlag());
    HeaderPtr stated = second->mailHeaderAtIndex(1);
    ASSERT_TRUE(stated);
    EXPECT_EQ(stated->size(), 120u);
    EXPECT_TRUE(second->sizeFlag());
    second->portHandler().closePort();

    first->portHandler().closePort();
    ASSERT_TRUE(first->login(quietHost));
    // Login must set the flag back before a TOP is sent; otherwise the lesson from the old session
    // would carry into the new one, which does state sizes.
    EXPECT_TRUE(first->sizeFlag());
    HeaderPtr again = first->mailHeaderAtIndex(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 90u);
    first->portHandler().closePort();
    ASSERT_TRUE(quiet.waitUntilDone());
    ASSERT_TRUE(sized.waitUntilDone());
    EXPECT_EQ(quiet.failure(), "");
    EXPECT_EQ(sized.failure(), "");
}

TEST_F(PopScriptedFaultTest, ARefusedLoginAndItsProgressReachTheSessionsObserver)
{
    // progress lists the reported values in order. A refusal at USER goes from 0 straight to 1000;
    // an accepted USER adds 50 before PASS is refused. critical picks the observer list in which
    // the server's text must appear.
    struct Case {
        const char* name;
        ServerScript script;
        std::vector<unsigned> progress;
        bool critical;
    };
    std::vector<Case> cases = {
        {"user refused", ServerScript().send("+OK ready").expect("USER").send("-ERR no such user"),
         {0, 1000}, false},
        {"password refused",
         ServerScript().send("+OK ready").expect("USER").send("+OK").expect("PASS").send("-ERR wrong password"),
         {0, 50, 1000}, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.script);
        auto pop = translatorFor(server);
        auto observer = std::make_shared<RecordingObserver>();
        pop->setObserver(observer);
        // 123 is a mark put on the shared gauge. It must survive, since a session with its own
        // observer reports there and not to the shared gauge or the presenter.
        PDGauge::sharedGauge().setCurrentValue(123);

        EXPECT_EQ(pop->retrieveMailFrom(host_), 0);
        ASSERT_TRUE(server.waitUntilDone());
        EXPECT_EQ(observer->values, c.progress);
        const auto& told = c.critical ? observer->criticals : observer->errors;
        EXPECT_TRUE(RecordingObserver::anyContains(told, c.critical ? "127.0.0.1: wrong password"
                                                                    : "127.0.0.1: no such user"));
        EXPECT_TRUE(presenter_->shown.empty());
        EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 123u);
    }
}

// Without PIPELINING the RETR waits for the TOP; with it, it goes along and its reply is
// dropped for a read message.
TEST_F(PopScriptedFaultTest, ReadMessagesAreNotStored)
{
    for (bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining);
        ServerScript script = loggedIn().expect("STAT").send("+OK 1 100").expect("CAPA");
        if (pipelining)
            script.send("+OK").send("PIPELINING").send(".");
        else
            script.send("-ERR");
        // Retrieve-all is off in this test, so the translator needs the Status header from TOP to
        // tell whether message 1 has been read; the R in Status: RO says it has.
        script.expect("TOP 1 0");
        if (pipelining)
            script.expect("RETR 1");
        script.send("+OK 100 octets").send("Subject: old").send("Status: RO").send("").send(".");
        // RETR has already been sent when the Status line arrives, so the translator has to read
        // its reply to the closing dot. Left unread, it would be taken for the answer to QUIT.
        if (pipelining)
            sendMessage(script, "old", {"already read"});
        script.expect("QUIT").send("+OK");
        ScriptedServer server(script);
        auto pop = translatorFor(server);
        host_->setRetrieveAll(false);
        pop->setRetrieveReadMessages(false);
        EXPECT_EQ(pop->retrieveMailFrom(host_), 0);
        ASSERT_TRUE(server.waitUntilDone());
        EXPECT_EQ(server.failure(), "");
        EXPECT_EQ(sent(server, "RETR"), pipelining);
        EXPECT_FALSE(exists(destination()));
    }
}

TEST(PopTranslatorText, StrippingDots)
{
    EXPECT_EQ(PopTranslator::stripDot("..x\r\n"), ".x\r\n");
    EXPECT_EQ(PopTranslator::stripDot(".x\r\n"), "x\r\n");
    EXPECT_EQ(PopTranslator::stripDot("x"), "x");
    char line[] = "..two";
    EXPECT_STREQ(PopTranslator::stripDotFromCString(line), ".two");
    EXPECT_THROW(PopTranslator::stripDotFromCString(nullptr), PDException);
    EXPECT_TRUE(PopTranslator::isAcceptable("+OK fine\r\n"));
    // The mark counts at the start of the reply alone; +OK further on does not turn an error into
    // success.
    EXPECT_FALSE(PopTranslator::isAcceptable("-ERR +OK\r\n"));
}

} // namespace
