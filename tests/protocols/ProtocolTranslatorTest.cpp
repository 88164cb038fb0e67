// The session and file machinery of the translator core, driven by a translator whose
// protocol primitives are scripted in the test; the server only greets.
#include "protocols/ProtocolTranslator.h"

#include "TranslatorFixture.h"
#include "foundation/PDException.h"
#include "foundation/PDGauge.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDSystem.h"
#include "model/Header.h"
#include "support/ScriptedServer.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/wait.h>

namespace {

using testsupport::ScriptedServer;
using testsupport::ServerScript;
using translatortest::RecordingObserver;
using translatortest::TranslatorFixture;

// Each message is a text written whole, or a text written and then refused (a message
// that broke off half-way). With fullDisk the spool goes to /dev/full.
class FakeTranslator : public ProtocolTranslator {
public:
    struct Message {
        std::string text;
        // Defaulted so that {"text"} is a complete message and {"text", false} one that breaks
        // off.
        bool completes = true;
    };

    // The login and logout steps succeed without any exchange, which is why a server script with a
    // greeting alone is enough for a whole session.
    std::string protocol() const override { return "FAKE"; }
    bool userLogin() override { return true; }
    bool passwordLogin() override { return true; }
    bool logOut() override { return true; }
    int numberOfMessages() override { return static_cast<int>(messages.size()); }
    // Indices count from 1, as in POP3. The whole message is written before the result is
    // returned, so a false leaves a header and text in the spool that the core has to take back
    // out.
    bool retrieveMessageAtIndex(int index) override
    {
        // Read before anything is written, so the list holds the progress at the start of each
        // message.
        gaugeSeen.push_back(observer().progress());
        const Message& message = messages.at(static_cast<size_t>(index - 1));
        writeHeader(std::make_shared<Header>(Header::Lines{"From: someone@example.org\n",
                                                           "Subject: " + std::to_string(index) + "\n"}));
        // Ends the header with a CRLF, as a line from a network would, so the tests can check that
        // no carriage return reaches the mailbox.
        writeLine("\r\n");
        writeLine(message.text);
        return message.completes;
    }

    std::vector<Message> messages;
    std::vector<unsigned> gaugeSeen;
    bool fullDisk = false;

protected:
    std::unique_ptr<SpoolWriter> createSpool(const std::string& path) override
    {
        if (!fullDisk)
            return ProtocolTranslator::createSpool(path);
        // On Linux this device opens normally and fails each write with ENOSPC, so the fault shows
        // up while writing or flushing and not when the spool is created.
        PDFileDescriptor::Descriptor fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        return std::make_unique<SpoolWriter>(std::move(fd), "/dev/full");
    }
};

class ProtocolTranslatorTest : public TranslatorFixture {
protected:
    void SetUp() override
    {
        TranslatorFixture::SetUp();
        // An entry gives the protocol name, a function for the standard port and a factory. Port
        // 4242 only has to differ from the scripted server's, as fakeFor replaces it.
        ProtocolTranslator::registerTranslatorClass(
            {"FAKE", [] { return 4242; }, [] { return std::make_shared<FakeTranslator>(); }});
    }

    // A greeting for every session the test opens.
    std::unique_ptr<ScriptedServer> greetingServer(int sessions = 1)
    {
        // One copy of the script per connection, so a test that runs two retrievals has to ask for
        // two sessions.
        std::vector<ServerScript> scripts(static_cast<size_t>(sessions), ServerScript().send("+OK hello"));
        return std::make_unique<ScriptedServer>(scripts);
    }

    // Call serverHost first, since this uses the port remembered there. translatorForHost sets the
    // host's port to the registered 4242, so the real port has to be put back after that call; set
    // earlier, it would be lost and the session would connect to the wrong place.
    std::shared_ptr<FakeTranslator> fakeFor(const HostObjectPtr& host)
    {
        host->setProtocol("FAKE");
        auto translator = std::dynamic_pointer_cast<FakeTranslator>(ProtocolTranslator::translatorForHost(host));
        EXPECT_TRUE(translator);
        host->setPort(port_);
        return translator;
    }

    // Remembers the port for fakeFor as well as building the host with it.
    HostObjectPtr serverHost(unsigned short port)
    {
        port_ = port;
        return makeHost(port);
    }

    int port_ = 0;
};

TEST_F(ProtocolTranslatorTest, RegistryPicksByProtocolAndSetsTheStandardPort)
{
    auto host = makeHost(0);
    // A wrong value on purpose, to show that the lookup overwrites whatever port the host had.
    host->setPort(7);
    auto translator = ProtocolTranslator::translatorForHost(host);
    EXPECT_EQ(translator->protocol(), "POP3");
    EXPECT_EQ(host->port(), 0); // the POP3 default the fixture set for port 0
    set(PDDefaults::POP3, "1110");
    // A second lookup picks up the changed default, so the standard port is read at each call and
    // not kept from the first.
    ProtocolTranslator::translatorForHost(host);
    EXPECT_EQ(host->port(), 1110);

    host->setProtocol("SMOKE");
    try {
        ProtocolTranslator::translatorForHost(host);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "No ProtocolTranslator found for protocol: SMOKE");
    }
}

TEST_F(ProtocolTranslatorTest, ConfigurationFollowsTheHostAndTheDefaults)
{
    auto host = makeHost(110);
    host->setDeleteAfterReceipt(true);
    host->setRetrieveAll(true);
    auto translator = ProtocolTranslator::translatorForHost(host);
    EXPECT_EQ(translator->mailDestination(), destination());
    EXPECT_TRUE(translator->deleteMessages());
    EXPECT_TRUE(translator->retrieveReadMessages());
    EXPECT_EQ(translator->contextHost(), host);
    // The temporary spool lives in the private temporary directory.
    EXPECT_EQ(translator->tempMailFile().rfind(PDSystem::temporaryDirectory() + "/.", 0), 0u);

    translator->setMailDestination("|procmail");
    EXPECT_EQ(translator->mailDestination(), "|procmail");
    // The later setter wins: a spool file path replaces even a piped destination.
    translator->setSpoolFile(home_.path() + "/cache/all_messages");
    EXPECT_EQ(translator->mailDestination(), home_.path() + "/cache/all_messages");
}

TEST_F(ProtocolTranslatorTest, DeliversWholeMessagesAndMovesTheGauge)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    translator->messages = {{"one\r\n"}, {"two \xff bytes\r\n"}, {"three\n"}};

    std::vector<int> indices;
    EXPECT_EQ(translator->retrieveMailFrom(host, &indices), 3);
    EXPECT_EQ(indices, (std::vector<int>{1, 2, 3}));
    // Retrieval takes the first 800 of the gauge's 1000 and delivery the rest. The step is divided
    // first and truncated, 800 / 3 = 266, so the third message starts at 2 * 266 = 532, not at
    // 533.
    EXPECT_EQ(translator->gaugeSeen, (std::vector<unsigned>{0, 266, 532}));
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);

    std::string mbox = destinationText();
    EXPECT_EQ(separatorCount(mbox), 3u);
    EXPECT_NE(mbox.find("From someone@example.org "), std::string::npos);
    EXPECT_NE(mbox.find("\n\ntwo \xff bytes\n"), std::string::npos);
    EXPECT_EQ(mbox.find('\r'), std::string::npos);
    // A finished session leaves neither the temporary spool nor a lock on it or on the
    // destination.
    EXPECT_FALSE(exists(translator->tempMailFile()));
    EXPECT_FALSE(exists(translator->tempMailFile() + ".lock"));
    EXPECT_FALSE(exists(destination() + ".lock"));
}

TEST_F(ProtocolTranslatorTest, AMessageThatBreaksOffLeavesNothingBehind)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    // The second text has no line end and is refused after it was written. If the spool were not
    // cut back to where that message began, its separator and header would stay and the third
    // message would run on from "half a mess".
    translator->messages = {{"first\n"}, {"half a mess", false}, {"third\n"}};

    std::vector<int> indices;
    EXPECT_EQ(translator->retrieveMailFrom(host, &indices), 2);
    // The third message keeps its server number 3 although it is the second one stored.
    EXPECT_EQ(indices, (std::vector<int>{1, 3}));
    std::string mbox = destinationText();
    EXPECT_EQ(separatorCount(mbox), 2u);
    EXPECT_EQ(mbox.find("half"), std::string::npos);
    EXPECT_EQ(mbox.find("Subject: 2"), std::string::npos);
}

TEST_F(ProtocolTranslatorTest, ASessionWithEveryMessageSkippedLeavesTheDestinationAlone)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    translator->messages = {{"a", false}, {"b", false}};

    EXPECT_EQ(translator->retrieveMailFrom(host), 0);
    // With nothing to deliver the destination is not even created, so no empty mailbox appears.
    EXPECT_FALSE(exists(destination()));
    EXPECT_FALSE(exists(translator->tempMailFile()));
}

TEST_F(ProtocolTranslatorTest, ListedRetrievalTakesTheListAndRefusesIndicesBeyondTheCount)
{
    // Two sessions, because the refused list below also connects: the count it is checked against
    // is known only once the server has been reached.
    auto server = greetingServer(2);
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    translator->messages = {{"first\n"}, {"second\n"}};

    EXPECT_EQ(translator->retrieveMail({2}, host), 1);
    EXPECT_EQ(destinationText().find("first"), std::string::npos);
    EXPECT_NE(destinationText().find("second"), std::string::npos);

    try {
        translator->retrieveMail({1, 3}, host);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSRangeException);
        EXPECT_EQ(e.reason(), "Index (3) beyond number of messages (2)");
    }
    // From here on the checks cover the clean-up after the exception: the gauge is run to its end,
    // reading of already read messages is off, the session is logged out and the spool's lock is
    // released.
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);
    EXPECT_FALSE(translator->retrieveReadMessages());
    EXPECT_FALSE(translator->portHandler().isLoggedIn());
    EXPECT_FALSE(PDLockFile::lockWithPath(translator->tempMailFile())->hasLock());
}

TEST_F(ProtocolTranslatorTest, ASpoolThatCannotBeWrittenDeliversNothing)
{
    struct Case {
        const char* name;
        std::string second;
    };
    // Small messages meet the full disk when the spool is finished, a large one while it
    // is written.
    const std::vector<Case> cases = {{"at the last flush", "short\n"},
                                     {"in a message", std::string(100000, 'z') + "\n"}};
    const std::string earlier = "From earlier Tue Dec 22 10:15:03 1998\n\nalready here\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The presenter outlives the loop round, so text from the first case could otherwise
        // satisfy the second.
        presenter_->shown.clear();
        auto server = greetingServer();
        auto host = serverHost(server->port());
        auto translator = fakeFor(host);
        // Has to be set before the retrieval, which calls createSpool.
        translator->fullDisk = true;
        translator->messages = {{"first\n"}, {c.second}};
        // Mail already in the destination must survive a failed session byte for byte.
        testsupport::writeFile(destination(), earlier);

        // Starts with a stray 7 to show that a failed retrieval empties the caller's list. A
        // leftover number could be passed on to deleteMail and remove a message that was never
        // stored.
        std::vector<int> indices{7};
        EXPECT_EQ(translator->retrieveMailFrom(host, &indices), 0);
        EXPECT_TRUE(indices.empty());
        EXPECT_EQ(destinationText(), earlier);
        EXPECT_TRUE(presenter_->anyContains(std::strerror(ENOSPC)));
        EXPECT_TRUE(presenter_->anyContains("the messages stay on the server"));
        EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);
        EXPECT_FALSE(translator->portHandler().isLoggedIn());
        EXPECT_FALSE(exists(translator->tempMailFile() + ".lock"));
        EXPECT_FALSE(exists(destination() + ".lock"));
    }
}

TEST_F(ProtocolTranslatorTest, ProgressAndQuestionsGoToTheSessionsObserver)
{
    auto server = greetingServer(2);
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    auto observer = std::make_shared<RecordingObserver>();
    translator->setObserver(observer);
    translator->messages = {{"one\n"}, {"two\n"}};
    testsupport::writeFile(destination() + ".lock", "elsewhere,someone,1\n");
    // AlternateReturn answers no to the question about the locked destination, so the messages go
    // to a save file.
    observer->answers = {AlertPresenter::AlternateReturn};
    // An arbitrary reading that must still be there after the session, which shows that progress
    // went to the observer and not to the shared gauge.
    PDGauge::sharedGauge().setCurrentValue(123);

    EXPECT_EQ(translator->retrieveMailFrom(host), 0);
    // Two messages give steps of 800 / 2 = 400. The 800 looked for below is the point where both
    // are spooled and delivery begins.
    EXPECT_EQ(translator->gaugeSeen, (std::vector<unsigned>{0, 400}));
    ASSERT_FALSE(observer->values.empty());
    EXPECT_EQ(observer->values.front(), 0u);
    // The gauge reaches its end even though the destination was refused and the retrieval returned
    // 0.
    EXPECT_EQ(observer->values.back(), 1000u);
    EXPECT_NE(std::find(observer->values.begin(), observer->values.end(), 800u), observer->values.end());
    ASSERT_EQ(observer->questions.size(), 1u);
    EXPECT_NE(observer->questions[0].find("is locked by another process"), std::string::npos);
    EXPECT_TRUE(RecordingObserver::anyContains(observer->criticals, "has saved the downloaded messages in"));
    EXPECT_TRUE(presenter_->shown.empty());
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 123u);

    // Without an observer of its own the session shows itself in the program's windows.
    translator->setObserver(nullptr);
    ::unlink((destination() + ".lock").c_str());
    // The fake still lists the same two messages, and with the lock removed they are now
    // delivered.
    EXPECT_EQ(translator->retrieveMailFrom(host), 2);
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);
    EXPECT_EQ(observer->values.back(), 1000u);
    EXPECT_EQ(observer->questions.size(), 1u);
}

TEST_F(ProtocolTranslatorTest, ALockedDestinationAnsweredNoGoesToASaveFile)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    translator->messages = {{"keep me\n"}};

    // Another mail program holds the destination.
    testsupport::writeFile(destination() + ".lock", "elsewhere,someone,1\n");
    presenter_->answers = {AlertPresenter::AlternateReturn};

    std::vector<int> indices;
    EXPECT_EQ(translator->retrieveMailFrom(host, &indices), 0) << "not delivered";
    // The list stays empty although the text is safe in the save file, so a caller that deletes
    // what was retrieved leaves the server's copies in place.
    EXPECT_TRUE(indices.empty());
    EXPECT_FALSE(exists(destination()));
    ASSERT_TRUE(presenter_->anyContains("is locked by another process"));

    std::string saved;
    std::string directory = PDSystem::temporaryDirectory();
    DIR* dir = ::opendir(directory.c_str());
    ASSERT_TRUE(dir);
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // The full name of the save file is not known in advance, so the directory is searched by
        // prefix and suffix. The path found must then match the one named in the alert.
        if (name.starts_with("Pellwin.") && name.ends_with(".save"))
            saved = directory + "/" + name;
    }
    ::closedir(dir);
    ASSERT_FALSE(saved.empty());
    EXPECT_NE(testsupport::readFile(saved).find("keep me"), std::string::npos);
    EXPECT_TRUE(presenter_->anyContains("has saved the downloaded messages in " + saved));
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    // Only the owner may read or write the saved mail.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ProtocolTranslatorTest, AForcedLockOnTheDestinationDelivers)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    translator->messages = {{"forced\n"}};
    testsupport::writeFile(destination() + ".lock", "elsewhere,someone,1\n");
    // OtherReturn takes the lock by force. The foreign lock file is then treated as the session's
    // own and removed at the end.
    presenter_->answers = {AlertPresenter::OtherReturn};

    EXPECT_EQ(translator->retrieveMailFrom(host), 1);
    EXPECT_NE(destinationText().find("forced"), std::string::npos);
    EXPECT_FALSE(exists(destination() + ".lock"));
}

TEST_F(ProtocolTranslatorTest, AnUnwritableDestinationKeepsTheMessagesOffTheRetrievedList)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    // A directory cannot be opened for writing by anyone, so the test also holds when run as root,
    // where permission bits would not stop the open.
    std::string directory = home_.path() + "/a-directory";
    ::mkdir(directory.c_str(), 0700);
    translator->setSpoolFile(directory);
    translator->messages = {{"x\n"}};

    std::vector<int> indices;
    EXPECT_EQ(translator->retrieveMailFrom(host, &indices), 0);
    EXPECT_TRUE(indices.empty());
    EXPECT_TRUE(presenter_->anyContains("Unable to open mail destination."));
}

TEST_F(ProtocolTranslatorTest, PipedDestinationsAreRefused)
{
    auto server = greetingServer();
    auto host = serverHost(server->port());
    auto translator = fakeFor(host);
    translator->setMailDestination("|deliver");
    translator->messages = {{"x\n"}};
    // The exception reaches the caller instead of becoming an alert and a count of 0, and the
    // gauge is still run to its end on the way out.
    EXPECT_THROW(translator->retrieveMailFrom(host), PDException);
    EXPECT_EQ(PDGauge::sharedGauge().currentValue(), 1000u);
}

TEST_F(ProtocolTranslatorTest, FromLineComesFromTheHeader)
{
    ProtocolTranslator translator;
    auto dated = std::make_shared<Header>(Header::Lines{
        "From: \"Ann Example\" <ann@example.org>\n", "Date: Tue, 22 Dec 1998 10:15:03 +0000\n"});
    // The display name is dropped, the date is rewritten in the ctime layout, and the result
    // carries its own line end but not the leading "From ".
    EXPECT_EQ(translator.mailFromWithHeader(dated), "ann@example.org Tue Dec 22 10:15:03 1998\n");

    auto anonymous = std::make_shared<Header>(Header::Lines{"Subject: hi\n"});
    // With no sender in the header the program's name takes its place. The header has no date
    // either, so the rest of the line is left unchecked.
    EXPECT_TRUE(translator.mailFromWithHeader(anonymous).starts_with("Pellwin "));

    // Stores the same line in the header itself, where mailFrom had to be asked of the translator
    // before.
    translator.correctHeader(dated);
    ASSERT_TRUE(dated->mailFrom());
    EXPECT_EQ(*dated->mailFrom(), "ann@example.org Tue Dec 22 10:15:03 1998\n");
}

// The temporary mail files of runs that ended without removing them are removed when a
// retrieval begins; those of live processes and other names stay.
TEST_F(ProtocolTranslatorTest, TemporaryFilesOfEndedRunsAreRemoved)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child ends with _exit so that it runs none of the test program's exit handlers and
    // flushes none of its copied output buffers.
    if (child == 0)
        ::_exit(0);
    // The child must be reaped as well as ended: until then its process id still exists and would
    // look alive. Afterwards the number names a process that is gone.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::string directory = PDSystem::temporaryDirectory();
    const std::string prefix = directory + "/." + PDSystem::loginName() + ".Pellwin.";
    const std::string dead = prefix + std::to_string(child);
    // The parent of the test program supplies an id that is in use and is not the test's own.
    const std::string live = prefix + std::to_string(::getppid());
    // Carries the ended process's id but another login name, so only the name can be what spares
    // it.
    const std::string other = directory + "/.someone-else.Pellwin." + std::to_string(child);
    for (const std::string& path : {dead, dead + ".lock", live, other})
        testsupport::writeFile(path, "From x\n");
    FakeTranslator translator;
    // Opening the temporary file is the step that clears the old ones away, so no server or
    // session is needed here.
    ASSERT_TRUE(translator.openTempFile());
    translator.closeTempFile();
    EXPECT_FALSE(exists(dead));
    EXPECT_FALSE(exists(dead + ".lock"));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(exists(other));
}

} // namespace
