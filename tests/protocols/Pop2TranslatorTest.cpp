// The POP2 translator against the test POP2 server: retrieval with ACKD and ACKS, the
// count from HELO, refused logins, messages cut off or announced with a wrong length.
#include "protocols/Pop2Translator.h"

#include "TranslatorFixture.h"
#include "support/Pop2Server.h"

#include <algorithm>

namespace {

using testsupport::Pop2Server;
using translatortest::TranslatorFixture;

// Runs the POP2 translator against a test server and compares three views of a session: the mbox
// file, the commands the server received and the messages it still holds. The fixture's
// translatorFor writes the defaults, builds the host and attaches a recording observer, and the
// tests then retrieve with that same host. Acknowledgement and deletion are separate steps: ACKD
// marks a message, and the mail goes at QUIT. The fault tests therefore look for a missing QUIT as
// well as for untouched mail.
const std::string kFirst = "From: bob@example.org\nSubject: one\n\nfirst line\nFromage is cheese\n";
// The line starting with a dot must come through unchanged: POP2 delimits a message by its
// announced length, so there is no dot stuffing to undo.
const std::string kSecond = "From: carol@example.org\nSubject: two\n\nsecond\n.dot stays\n";

class Pop2TranslatorTest : public TranslatorFixture {
protected:
    // The defaults are written, and the protocol name set on the host, before translatorForHost
    // runs, because that call picks the translator from the host. A further call replaces host_
    // and observer_, so a test reads them after its latest call.
    std::shared_ptr<ProtocolTranslator> translatorFor(const Pop2Server& server, bool deleting,
                                                      const std::string& user = "alice",
                                                      const std::string& password = "alice-secret")
    {
        set(PDDefaults::POP2, std::to_string(server.port()));
        set(PDDefaults::TimeoutMilliseconds, "1000");
        set(PDDefaults::TimeoutRetries, "1");
        host_ = makeHost(server.port(), user, password);
        host_->setProtocol("POP2");
        host_->setRetrieveAll(true);
        host_->setDeleteAfterReceipt(deleting);
        auto translator = ProtocolTranslator::translatorForHost(host_);
        observer_ = std::make_shared<translatortest::RecordingObserver>();
        translator->setObserver(observer_);
        return translator;
    }

    static bool sent(const Pop2Server& server, const std::string& line)
    {
        auto lines = server.received();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    HostObjectPtr host_;
    std::shared_ptr<translatortest::RecordingObserver> observer_;
};

TEST_F(Pop2TranslatorTest, RegisteredForPop2)
{
    Pop2Server server({});
    auto translator = translatorFor(server, false);
    EXPECT_NE(std::dynamic_pointer_cast<Pop2Translator>(translator), nullptr);
    EXPECT_EQ(translator->protocol(), "POP2");
}

TEST_F(Pop2TranslatorTest, AcknowledgesWithDeletionOrWithout)
{
    // Both passes deliver to one path, so the file is removed first; mail left from the first pass
    // could otherwise satisfy the checks of the second.
    for (bool deleting : {true, false}) {
        SCOPED_TRACE(deleting ? "ACKD" : "ACKS");
        ::unlink(destination().c_str());
        Pop2Server server({kFirst, kSecond});
        auto translator = translatorFor(server, deleting);
        std::vector<int> indices;
        EXPECT_EQ(translator->retrieveMailFrom(host_, &indices), 2);
        EXPECT_EQ(indices, (std::vector<int>{1, 2}));
        std::string mbox = destinationText();
        EXPECT_EQ(separatorCount(mbox), 2u) << mbox;
        // Fromage gets the > mark because the body line begins with From, which an mbox reader
        // could take for a separator.
        EXPECT_NE(mbox.find("Subject: one\n\nfirst line\n>Fromage is cheese\n"), std::string::npos) << mbox;
        EXPECT_NE(mbox.find("Subject: two\n\nsecond\n.dot stays\n"), std::string::npos) << mbox;
        EXPECT_EQ(mbox.find('\r'), std::string::npos);
        const char* ack = deleting ? "ACKD" : "ACKS";
        auto lines = server.received();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(ack)), 2);
        EXPECT_TRUE(sent(server, "HELO alice alice-secret"));
        EXPECT_EQ(server.messages().size(), deleting ? 0u : 2u);
        EXPECT_EQ(server.quits(), 1);
        // errors.front() is evaluated just when the check fails, that is when the list has an
        // entry, since the streamed part of a gtest assertion runs on failure only.
        EXPECT_TRUE(observer_->errors.empty()) << observer_->errors.front();
    }
}

TEST_F(Pop2TranslatorTest, AnEmptyFolderReadsNothing)
{
    Pop2Server server({});
    auto translator = translatorFor(server, true);
    EXPECT_EQ(translator->retrieveMailFrom(host_), 0);
    EXPECT_EQ(translator->numberOfMessages(), 0);
    auto lines = server.received();
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("READ"); }));
}

TEST_F(Pop2TranslatorTest, FaultsKeepTheMailOnTheServer)
{
    struct Case {
        const char* name;
        Pop2Server::Options options;
        int delivered;        // messages that reach the destination
        const char* logged;   // in the observer's errors or criticals
    };
    Pop2Server::Options wrongPassword;
    wrongPassword.password = "other";
    // Message 1 is whole before the cut in message 2, so this is the one case that delivers
    // something.
    Pop2Server::Options cut;
    cut.cutMessage = 2;
    cut.cutAfterBytes = 30;
    Pop2Server::Options tooShort;
    tooShort.misannouncedMessage = 1;
    tooShort.lengthError = -3;
    Pop2Server::Options tooLong;
    tooLong.misannouncedMessage = 1;
    tooLong.lengthError = 40;
    Pop2Server::Options endsEarly; // announced length ends on a line boundary inside the body
    endsEarly.misannouncedMessage = 1;
    // The last body line is 17 characters plus CR LF, so the error is -19 and the announced end
    // falls right after "first line". The cast comes before the minus because size() is unsigned.
    endsEarly.lengthError = -static_cast<long>(std::string("Fromage is cheese\r\n").size());
    const Case cases[] = {
        {"wrong password", wrongPassword, 0, "wrong user name or password"},
        {"closed in a message", cut, 1, "127.0.0.1"},
        {"announced too short", tooShort, 0, "is not the"},
        {"announced too long", tooLong, 0, "127.0.0.1"},
        {"ends on a line before the real end", endsEarly, 0, "Problem fetching message 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(destination().c_str());
        Pop2Server server({kFirst, kSecond}, c.options);
        auto translator = translatorFor(server, true);
        int got = translator->retrieveMailFrom(host_);
        EXPECT_EQ(got, c.delivered);
        if (c.delivered == 0) {
            EXPECT_EQ(destinationText(), "");
        }
        // A fault may be reported as an error or as a critical; the table fixes the text, not the
        // level.
        EXPECT_TRUE(observer_->anyContains(observer_->errors, c.logged) ||
                    observer_->anyContains(observer_->criticals, c.logged));
        // No QUIT after a fault, so nothing acknowledged was deleted.
        EXPECT_EQ(server.quits(), 0);
        EXPECT_EQ(server.messages().size(), 2u);
    }
}

TEST_F(Pop2TranslatorTest, MailThatCannotBeDeliveredIsNotDeletedByItsAcknowledgement)
{
    Pop2Server server({kFirst, kSecond});
    auto translator = translatorFor(server, true);
    // The directory does not exist, so the fault is local: the transfer succeeds and storing
    // fails.
    translator->setMailDestination(home_.path() + "/no/such/directory");
    observer_->answers = {AlertPresenter::AlternateReturn, AlertPresenter::AlternateReturn};
    EXPECT_EQ(translator->retrieveMailFrom(host_), 0);
    // ACKD went out for both, but without QUIT the server deletes nothing.
    auto lines = server.received();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("ACKD")), 2);
    EXPECT_EQ(server.quits(), 0);
    EXPECT_EQ(server.messages().size(), 2u);
}

TEST_F(Pop2TranslatorTest, NamesAndPasswordsThatWouldSplitHeloAreRefused)
{
    // HELO carries name and password as fields parted by white space, so a space or tab in either
    // would shift the fields. The check must come before sending, hence no HELO at all.
    const std::pair<const char*, const char*> cases[] = {
        {"al ice", "alice-secret"}, {"alice", "two words"}, {"alice", "tab\there"}, {" alice", "x"},
    };
    for (const auto& [user, password] : cases) {
        SCOPED_TRACE(user + std::string("/") + password);
        Pop2Server server({kFirst});
        auto translator = translatorFor(server, true, user, password);
        EXPECT_EQ(translator->retrieveMailFrom(host_), 0);
        auto lines = server.received();
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("HELO"); }));
        EXPECT_EQ(server.messages().size(), 1u);
    }
}

TEST_F(Pop2TranslatorTest, ListingIsNotSupported)
{
    Pop2Server server({kFirst});
    auto translator = translatorFor(server, false);
    EXPECT_TRUE(translator->retrieveHeadersFrom(host_).empty());
    EXPECT_TRUE(observer_->anyContains(observer_->criticals, "listing of messages is not supported"));
    // Progress reaches 1000, its end value, even though nothing was listed.
    EXPECT_EQ(observer_->current, 1000u);
}

} // namespace
