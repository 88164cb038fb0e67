/*
 * Runs log records through the logging centre and connection text through the transaction log. A
 * centre drops a record if it is switched off or a disabled dictionary matches; otherwise the
 * record goes, in list order, to the destinations whose criteria match, and the test destinations
 * append to one shared list that the tests read back. The fixtures build on each other, adding
 * user defaults with scratch directives, then a resource directory for the default centre. These
 * settings are shared by the process, so the fixtures reset them. The last part checks how secrets
 * are masked and how the log file is written.
 */
#include "foundation/PDException.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDTransactionLog.h"
#include "foundation/PDUserDefaults.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::ScratchHome;
using testsupport::writeFile;

// Records received by the destination classes "Capture" and "Other".
std::vector<std::pair<std::string, std::string>>& received()
{
    // The list has no lock of its own, so the test with many threads registers a destination with
    // an atomic counter instead.
    static std::vector<std::pair<std::string, std::string>> list;
    return list;
}

// Standard error sent to a file for the life of the object.
class StderrCapture {
public:
    // Works on the file descriptor and not on the stream, so whatever the process writes to
    // standard error is caught, by whichever call.
    StderrCapture()
    {
        // Text still buffered from before belongs to the real standard error and must leave before
        // the switch.
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        // Puts standard error back even when a test leaves early without asking for the text.
        restore();
        std::fclose(file_);
    }
    std::string text()
    {
        // Asking for the text ends the capture: the switch back flushes what is still buffered
        // into the file, and later output goes to the real standard error again.
        restore();
        std::string out;
        // The redirected descriptor shares its file position with this stream, so after the writes
        // the position is at the end.
        std::rewind(file_);
        char buffer[512];
        size_t n;
        // Appends by byte count, which keeps NUL bytes; the tests for text with a NUL rely on
        // that.
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        // saved_ doubles as the flag for a running capture, so text() followed by the destructor
        // restores only once.
        if (saved_ >= 0) {
            // Flushed before the descriptor is switched back, or buffered text would miss the file
            // and reach the real standard error.
            std::fflush(stderr);
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        received().clear();
        for (const char* name : {"Capture", "Other"}) {
            std::string n = name;
            // The name is captured by value because the registered function outlives this loop.
            PDLogCenter::registerDestinationClass(n, [n](const PDLog& record) {
                received().emplace_back(n, record.message());
            });
        }
    }
    // Drops the default centre, so a centre that one test installed does not receive the records
    // of the next.
    void TearDown() override { PDLogCenter::setDefaultCenter(nullptr); }

    static std::vector<std::string> namesReceived()
    {
        std::vector<std::string> names;
        for (const auto& entry : received())
            names.push_back(entry.first);
        return names;
    }
};

// The message is fixed because routing looks only at criticality and classification.
PDLog record(const std::string& criticality, const std::string& classification)
{
    return PDLog(criticality, classification, "text");
}

TEST_F(LogTest, RecordsCarryCriticalityAndClassification)
{
    PDLog log = PDLog::logWithCriticality(PDLogError, "HostController", "%@ of %d", "one", 2);
    EXPECT_EQ(log.message(), "one of 2");
    EXPECT_EQ(log.criticality(), "Error");
    EXPECT_EQ(log.classification(), "HostController");
    // The two entries are the criticality and the classification. They live in the same dictionary
    // as a caller's own additions, so setClassification() shows up under "PDLogClassification"
    // below.
    EXPECT_EQ(log.userInfo().size(), 2u);
    log.setClassification(PDFoundationClassification);
    log.userInfo()["Extra"] = "1";
    log.setMessageWithFormat("%s!", "done");
    EXPECT_EQ(log.userInfo().at("PDLogClassification"), "PDFoundation");
    EXPECT_EQ(log.message(), "done!");
}

TEST_F(LogTest, MacrosFormatTextsWithSourceUnitAndLine)
{
    auto center = std::make_shared<PDLogCenter>();
    center->addDestination("Capture");
    // The macros take no centre as an argument; they send to the default one.
    PDLogCenter::setDefaultCenter(center);

    // The three macros must stay on consecutive source lines right below this one, since the
    // expected texts count on from here with line + 1 and line + 2.
    int line = __LINE__ + 1;
    PD_LOG_ERROR("HostController", "Class Foo not found in executable image");
    PD_LOG_WARNING(PDFoundationClassification, "careful");
    PD_LOG_CRITICAL(PDFoundationClassification, "signal 11");
    ASSERT_EQ(received().size(), 3u);
    EXPECT_EQ(received()[0].second,
              PDFormat("*** Error: LogTest.cpp:%d: Class Foo not found in executable image", line));
    // A warning has no leading "*** ", unlike an error or a critical record.
    EXPECT_EQ(received()[1].second, PDFormat("Warning: LogTest.cpp:%d: careful", line + 1));
    EXPECT_EQ(received()[2].second, PDFormat("*** Critical: LogTest.cpp:%d: signal 11", line + 2));
}

TEST_F(LogTest, DefaultDestinationWritesTheMessageAloneToStandardError)
{
    auto center = std::make_shared<PDLogCenter>();
    center->addDestination(PDLogDestinationDefault);
    StderrCapture capture;
    // The message holds a bare "%", which shows that finished text is not run through formatting a
    // second time. The destination adds just the newline.
    center->distributeLog(PDLog(PDLogError, "Mailer", "*** Error: Mailer.cpp:10: 100% failed"));
    EXPECT_EQ(capture.text(), "*** Error: Mailer.cpp:10: 100% failed\n");
}

TEST_F(LogTest, TextWithANulByteReachesStandardErrorWhole)
{
    // The length is given because the constructor would otherwise stop at the NUL: 6 bytes of
    // "before", the NUL and 5 of "after" make 12.
    const std::string text("before\0after", 12);
    auto center = std::make_shared<PDLogCenter>();
    center->addDestination(PDLogDestinationDefault);
    PDLogCenter::setDefaultCenter(center);
    StderrCapture capture;
    center->distributeLog(PDLog(PDLogError, "Mailer", text));
    // Has to stand directly above the macro, whose source line it predicts.
    int line = __LINE__ + 1;
    PD_LOG_WARNING("Mailer", text);
    EXPECT_EQ(capture.text(), text + "\n" + PDFormat("Warning: LogTest.cpp:%d: ", line) + text + "\n");
}

TEST_F(LogTest, KeyDictionariesMatchWhenEveryKeyIsPresentWithAnEqualValue)
{
    const PDLogKeys record = {{"PDLogCriticality", "Error"}, {"PDLogClassification", "PDFoundation"}};
    // The test runs one way: what keys asks for must be found in against, while further entries in
    // against do not matter. Hence an empty keys matches everything, and a non-empty one never
    // matches an empty dictionary. Values are compared with regard to case.
    struct Case {
        PDLogKeys keys;
        PDLogKeys against;
        bool matches;
    } cases[] = {
        {{}, record, true},
        {{}, {}, true},
        {{{"PDLogCriticality", "Error"}}, record, true},
        {record, record, true},
        {{{"PDLogCriticality", "Warning"}}, record, false},
        {{{"PDLogCriticality", "Error"}, {"Extra", "1"}}, record, false},
        {{{"PDLogCriticality", "error"}}, record, false},
        {{{"PDLogCriticality", "Error"}}, {}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDLogCenter::keysMatch(c.keys, c.against), c.matches)
            << PDFormat("%lu keys", c.keys.size());
}

TEST_F(LogTest, DistributionFollowsCriteriaInListOrder)
{
    PDLogCenter center;
    // This entry is skipped for an Error record, which therefore reaches Capture and then the last
    // entry. A Critical record from Mailer meets all three, and "Other" gets it twice: entries are
    // served one by one, not merged by name.
    center.addDestination("Other", {{"PDLogCriticality", "Critical"}});
    center.addDestination("Capture");
    center.addDestination("Other", {{"PDLogClassification", "Mailer"}});

    center.distributeLog(record("Error", "Mailer"));
    EXPECT_EQ(namesReceived(), (std::vector<std::string>{"Capture", "Other"}));
    received().clear();
    center.distributeLog(record("Critical", "Mailer"));
    EXPECT_EQ(namesReceived(), (std::vector<std::string>{"Other", "Capture", "Other"}));
    received().clear();

    PDLogCenter narrow;
    narrow.addDestination("Capture", {{"PDLogCriticality", "Critical"}});
    narrow.distributeLog(record("Warning", "Mailer"));
    EXPECT_TRUE(received().empty());
}

TEST_F(LogTest, DisabledDictionariesAndTheMasterSwitchSuppressRecords)
{
    PDLogCenter center;
    center.addDestination("Capture");
    center.setLoggingEnabled(false, {{"PDLogClassification", "PDFoundation"}});
    center.distributeLog(record("Error", "PDFoundation"));
    center.distributeLog(record("Error", "Mailer"));
    // Just the Mailer record arrived. A disabled dictionary works like a criterion, so naming the
    // classification alone suppresses that classification at every criticality, as the next check
    // shows with an additional key.
    EXPECT_EQ(received().size(), 1u);
    EXPECT_FALSE(center.isLoggingEnabledForKeys({{"PDLogClassification", "PDFoundation"},
                                                 {"PDLogCriticality", "Warning"}}));
    EXPECT_TRUE(center.isLoggingEnabledForKeys({{"PDLogClassification", "Mailer"}}));

    // An empty disabled dictionary suppresses everything.
    center.setLoggingEnabled(false, {});
    center.distributeLog(record("Error", "Mailer"));
    EXPECT_EQ(received().size(), 1u);
    // Enabling takes back exactly the dictionary given, here the empty one; the entry for
    // PDFoundation stays.
    center.setLoggingEnabled(true, {});

    // Without keys the call turns the master switch, which is separate from the list of disabled
    // dictionaries.
    center.setLoggingEnabled(false);
    EXPECT_FALSE(center.isLoggingEnabled());
    center.distributeLog(record("Error", "Mailer"));
    EXPECT_EQ(received().size(), 1u);
    center.setLoggingEnabled(true);
    center.distributeLog(record("Error", "Mailer"));
    EXPECT_EQ(received().size(), 2u);
}

TEST_F(LogTest, DisablingTwiceKeepsOneEntryAndEnablingOnceRemovesIt)
{
    PDLogCenter center;
    const PDLogKeys keys = {{"PDLogCriticality", "Warning"}};
    center.setLoggingEnabled(false, keys);
    center.setLoggingEnabled(false, keys);
    EXPECT_EQ(center.disabledDictionaries().size(), 1u);
    center.setLoggingEnabled(true, keys);
    EXPECT_TRUE(center.disabledDictionaries().empty());
    // Enabling keys that are not disabled changes nothing and is no error.
    center.setLoggingEnabled(true, keys);
    EXPECT_TRUE(center.disabledDictionaries().empty());
}

TEST_F(LogTest, RemovingADestinationRemovesEveryEntryWithItsCriteria)
{
    PDLogCenter center;
    const PDLogKeys errors = {{"PDLogCriticality", "Error"}};
    center.addDestination("Capture");
    center.addDestination("Other", errors);
    center.addDestination("Capture", errors);
    center.addDestination("Other");
    center.addDestination("Capture", {{"PDLogClassification", "Mailer"}});

    // With criteria given, only an entry with the same name and equal criteria goes; the "Other"
    // without criteria stays.
    center.removeDestination("Other", errors);
    EXPECT_EQ(center.logDestinations(), (std::vector<std::string>{"Capture", "Capture", "Other", "Capture"}));

    // Without criteria the name alone decides, so all three "Capture" entries go, including the
    // two that have criteria.
    center.removeDestination("Capture");
    EXPECT_EQ(center.logDestinations(), (std::vector<std::string>{"Other"}));
    EXPECT_EQ(center.loggingCriteria(), (std::vector<PDLogKeys>{{}}));
}

// Directives go through the user defaults: each test gets a fresh store in a scratch home.
class LogDirectivesTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        // Makes the next use of the user defaults start from a new store, now that the scratch
        // home exists.
        PDUserDefaults::resetStandardUserDefaults();
    }
    void TearDown() override
    {
        // Done while the scratch home still exists; it goes away only with the fixture object,
        // after TearDown().
        PDUserDefaults::resetStandardUserDefaults();
        LogTest::TearDown();
    }
    // The default name is the one under which the default centre looks for its directives. A
    // second call with the same name replaces the earlier text.
    std::string directives(const std::string& text, const std::string& name = "Logging.directives")
    {
        std::string path = home_.path() + "/" + name;
        writeFile(path, text);
        return path;
    }
    ScratchHome home_;
};

TEST_F(LogDirectivesTest, ReadsDirectivesFromAFile)
{
    // The two lists run in parallel: the first criteria entry belongs to the first destination and
    // so on. Here Capture takes everything and Other only critical records.
    auto center = PDLogCenter::initWithContentsOfFile(directives(R"({
        PDLogDestinations = (Capture, Other);
        PDLogCriteria = ({}, {PDLogCriticality = Critical;});
        PDDisabledLogs = ({PDLogClassification = Noisy;});
    })"));
    ASSERT_TRUE(center);
    EXPECT_TRUE(center->isLoggingEnabled());
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"Capture", "Other"}));
    center->distributeLog(record("Critical", "Mailer"));
    // Matches the criteria of both destinations but is disabled by its classification, so the list
    // below still shows one delivery to each.
    center->distributeLog(record("Critical", "Noisy"));
    EXPECT_EQ(namesReceived(), (std::vector<std::string>{"Capture", "Other"}));

    auto off = PDLogCenter::initWithContentsOfFile(directives("{ PDLogsEnabled = NO; }"));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->isLoggingEnabled());
}

TEST_F(LogDirectivesTest, TheUsersDefaultsWinOverTheFileKeyByKey)
{
    std::string path = directives(R"({
        PDLogsEnabled = YES;
        PDLogDestinations = (Capture);
        PDLogCriteria = ({});
        PDDisabledLogs = ({PDLogClassification = Noisy;});
    })");
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // Only this key is overridden; the destinations still come from the file.
    defaults.setObject(PDPlist("NO"), "PDLogsEnabled");
    auto center = PDLogCenter::initWithContentsOfFile(path);
    ASSERT_TRUE(center);
    EXPECT_FALSE(center->isLoggingEnabled());
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"Capture"}));

    defaults.removeObjectForKey("PDLogsEnabled");
    // An empty array in the user defaults still counts as a value and hides the file's list; only
    // a removed key lets the file through.
    defaults.setObject(PDPlist::array(), "PDDisabledLogs");
    center = PDLogCenter::initWithContentsOfFile(path);
    EXPECT_TRUE(center->isLoggingEnabled());
    EXPECT_TRUE(center->disabledDictionaries().empty());

    // A later file that leaves keys out does not inherit the earlier file's values.
    defaults.removeObjectForKey("PDDisabledLogs");
    center = PDLogCenter::initWithContentsOfFile(directives("{ }", "Other.directives"));
    EXPECT_TRUE(center->logDestinations().empty());
    EXPECT_TRUE(center->disabledDictionaries().empty());
}

TEST_F(LogDirectivesTest, DescriptionReadsBackAsTheSameState)
{
    PDLogCenter center;
    // Blanks, a semicolon and quotes mean something in the directives' syntax, so this value reads
    // back only if description() quotes and escapes it.
    center.addDestination("Capture", {{"PDLogCriticality", "Error"}, {"Extra", "a b; \"c\""}});
    center.addDestination("Other");
    center.setLoggingEnabled(false, {{"PDLogClassification", "PDFoundation"}});
    center.setLoggingEnabled(false);

    auto copy = PDLogCenter::initWithContentsOfFile(directives(center.description()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->logDestinations(), center.logDestinations());
    EXPECT_EQ(copy->loggingCriteria(), center.loggingCriteria());
    EXPECT_EQ(copy->disabledDictionaries(), center.disabledDictionaries());
    EXPECT_FALSE(copy->isLoggingEnabled());
    // Comparing the texts as well shows that writing, reading and writing again changes nothing.
    EXPECT_EQ(copy->description(), center.description());
}

TEST_F(LogDirectivesTest, UnreadableOrInconsistentDirectivesAreReported)
{
    std::string error;
    EXPECT_FALSE(PDLogCenter::initWithContentsOfFile(home_.path() + "/absent", &error));
    // The list lacks its closing parenthesis, so the text cannot be parsed, and the error must
    // name the file concerned.
    std::string broken = directives("{ PDLogDestinations = (Capture; }", "Broken.directives");
    EXPECT_FALSE(PDLogCenter::initWithContentsOfFile(broken, &error));
    EXPECT_NE(error.find("Broken.directives"), std::string::npos) << error;
    // This text parses, but its top level is a list where a dictionary is needed.
    EXPECT_FALSE(PDLogCenter::initWithContentsOfFile(directives("(Capture)"), &error));

    // Text that cannot be read gives a null centre and an error, whereas readable directives that
    // contradict themselves throw. A caller has to handle both.
    try {
        PDLogCenter::initWithContentsOfFile(
            directives("{ PDLogDestinations = (Capture, Other); PDLogCriteria = ({}); }"));
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Number of logging destinations does not match the number of "
                              "criteria entries.  Each destination must have a logging criteria.");
    }
    // The counts agree here, but the criteria entry is a string and not a dictionary.
    EXPECT_THROW(PDLogCenter::initWithContentsOfFile(
                     directives("{ PDLogDestinations = (Capture); PDLogCriteria = (Error); }")),
                 PDException);
}

TEST_F(LogDirectivesTest, UnknownDestinationIsReportedOnceAndTheOthersStillWork)
{
    StderrCapture capture;
    auto center = PDLogCenter::initWithContentsOfFile(directives(R"({
        PDLogDestinations = (NoSuchDestination, Capture);
        PDLogCriteria = ({}, {});
    })"));
    ASSERT_TRUE(center);
    center->distributeLog(record("Error", "Mailer"));
    // The second record meets the unknown name again; Capture gets this one too, but the report
    // must not be repeated.
    center->distributeLog(record("Error", "Mailer"));
    std::string text = capture.text();
    EXPECT_EQ(received().size(), 2u);
    const std::string report = "Cannot find log destination class: NoSuchDestination";
    size_t at = text.find(report);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching on from one past the first find shows that there is no second report.
    EXPECT_EQ(text.find(report, at + 1), std::string::npos) << text;
    // rfind() looks backwards from the report, so 0 means that the output opens with this prefix
    // and that the report itself is written as an error record.
    EXPECT_EQ(text.rfind("*** Error: PDLog.cpp:", at), 0u) << text;
}

class DefaultCenterTest : public LogDirectivesTest {
protected:
    void SetUp() override
    {
        LogDirectivesTest::SetUp();
        const char* old = std::getenv("PELLWIN_RESOURCES");
        // Copied at once, because the setenv() below may invalidate the pointer from getenv().
        if (old)
            savedResources_ = old;
        // Kept apart from the value, so that TearDown() can tell a variable that was unset from
        // one that was empty.
        hadResources_ = old != nullptr;
        ::setenv("PELLWIN_RESOURCES", home_.path().c_str(), 1);
        // Forces the next defaultCenter() to read the directives from the scratch directory and
        // not to return a centre built earlier.
        PDLogCenter::setDefaultCenter(nullptr);
    }
    void TearDown() override
    {
        if (hadResources_)
            ::setenv("PELLWIN_RESOURCES", savedResources_.c_str(), 1);
        else
            ::unsetenv("PELLWIN_RESOURCES");
        LogDirectivesTest::TearDown();
    }
    std::string savedResources_;
    bool hadResources_ = false;
};

TEST_F(DefaultCenterTest, AddsTheBuiltInDestinationUnlessTheDirectivesNameIt)
{
    directives("{ PDLogDestinations = (Capture); PDLogCriteria = ({}); }");
    auto center = PDLogCenter::defaultCenter();
    // The built-in destination is added at the end with empty criteria, so it takes every record
    // the centre lets through.
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"Capture", "PDLogDestinationDefault"}));
    EXPECT_EQ(center->loggingCriteria(), (std::vector<PDLogKeys>{{}, {}}));
    // The centre is built once and then returned again, until it is set to null as below.
    EXPECT_EQ(PDLogCenter::defaultCenter(), center);

    PDLogCenter::setDefaultCenter(nullptr);
    // Named in the directives, the built-in destination is not added a second time and keeps the
    // narrower criteria given there.
    directives(R"({ PDLogDestinations = (PDLogDestinationDefault);
                    PDLogCriteria = ({PDLogCriticality = Critical;}); })");
    center = PDLogCenter::defaultCenter();
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"PDLogDestinationDefault"}));
    EXPECT_EQ(center->loggingCriteria(), (std::vector<PDLogKeys>{{{"PDLogCriticality", "Critical"}}}));
}

TEST_F(DefaultCenterTest, MalformedResourceFallsBackToThePlainCentre)
{
    // One case for each way of failing: the first text cannot be parsed, the second makes the
    // reader throw. Neither may escape from defaultCenter(), since a program without a working log
    // could not even report the mistake.
    struct Case {
        const char* text;
        const char* reported;
    } cases[] = {
        {"{ PDLogDestinations = (Capture; }", "Logging.directives"},
        {"{ PDLogDestinations = (Capture, Other); PDLogCriteria = ({}); }",
         "Number of logging destinations does not match"},
    };
    for (const Case& c : cases) {
        PDLogCenter::setDefaultCenter(nullptr);
        directives(c.text);
        StderrCapture capture;
        auto center = PDLogCenter::defaultCenter();
        std::string text = capture.text();
        EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"PDLogDestinationDefault"}));
        EXPECT_TRUE(center->isLoggingEnabled());
        // The report must give the full path as well as the reason, which is checked below.
        EXPECT_NE(text.find("Unable to use the logging directives " + home_.path() +
                            "/Logging.directives"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.reported), std::string::npos) << text;
    }
}

TEST_F(LogTest, RecordsFromManyThreadsAllArrive)
{
    std::atomic<int> count{0};
    // The function holds a reference to the local counter, so it is unregistered below before the
    // counter goes away.
    PDLogCenter::registerDestinationClass("Counter", [&count](const PDLog&) { ++count; });
    PDLogCenter center;
    center.addDestination("Counter");
    center.addDestination("Counter", {{"PDLogCriticality", "Error"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&center] {
            // Odd values of i give "Error", which makes 125 of the 250 records in each thread.
            for (int i = 0; i < 250; ++i)
                center.distributeLog(record(i % 2 ? "Error" : "Warning", "Worker"));
        });
    for (std::thread& thread : threads)
        thread.join();
    PDLogCenter::unregisterDestinationClass("Counter");
    // The entry without criteria counts 4 times 250, or 1000, and the one for errors 4 times 125,
    // or 500.
    EXPECT_EQ(count.load(), 1500);
}

// ---------------------------------------------------------------------------------------
// Transaction log

using Direction = PDTransactionLog::Direction;
constexpr Direction S = Direction::Sent;
constexpr Direction R = Direction::Received;

// Each step is one write or one read, which need not be a whole line.
struct Step {
    Direction direction;
    std::string text;
    std::string logged;  // for sent text; received text is logged as it stands
};

struct MaskCase {
    const char* name;
    std::vector<Step> steps;
};

TEST(PDTransactionLog, MasksTheSecretsOfEachDialogue)
{
    // A secret becomes eight asterisks whatever its length, so the log does not give the length
    // away. A command without its argument stays as it is. The same word can differ by protocol:
    // HELO with two arguments carries a password, with one it does not. Where the server asks for
    // more, after a literal or a challenge, the client's whole next line is masked, until a final
    // reply such as 235, +OK or a tagged OK ends the exchange.
    const MaskCase cases[] = {
        {"pop3 user and pass",
         {{S, "USER bob\r\n", "USER bob\r\n"},
          {S, "PASS s3cret word\r\n", "PASS ********\r\n"},
          {S, "pass s3cret\r\n", "pass ********\r\n"},
          {S, "PASS\r\n", "PASS\r\n"}}},
        {"apop digest",
         {{S, "APOP bob c4c9334bac560ecc979e58001b3e22fb\r\n", "APOP bob ********\r\n"}}},
        {"pop2 helo carries the password, smtp helo does not",
         {{S, "HELO bob secret\r\n", "HELO bob ********\r\n"},
          {S, "HELO client.example.org\r\n", "HELO client.example.org\r\n"}}},
        {"several lines in one write",
         {{S, "USER bob\r\nPASS x\r\nSTAT\r\n", "USER bob\r\nPASS ********\r\nSTAT\r\n"}}},
        {"imap login atoms and quoted strings",
         {{S, "a001 LOGIN bob secret\r\n", "a001 LOGIN bob ********\r\n"},
          {S, "a002 login \"b o\\\"b\" \"pa ss\"\r\n", "a002 login \"b o\\\"b\" ********\r\n"},
          {S, "a003 FETCH 1 (BODY[])\r\n", "a003 FETCH 1 (BODY[])\r\n"}}},
        {"imap login with literals",
         {{S, "a1 LOGIN {3}\r\n", "a1 LOGIN {3}\r\n"},
          {R, "+ go ahead\r\n", ""},
          {S, "bob {6}\r\n", "********\r\n"},
          {R, "+\r\n", ""},
          {S, "secret\r\n", "********\r\n"},
          {R, "a1 OK LOGIN completed\r\n", ""},
          {S, "a2 SELECT INBOX\r\n", "a2 SELECT INBOX\r\n"}}},
        {"imap authenticate",
         {{S, "a1 AUTHENTICATE PLAIN\r\n", "a1 AUTHENTICATE PLAIN\r\n"},
          {R, "+ \r\n", ""},
          {S, "AGJvYgBzZWNyZXQ=\r\n", "********\r\n"},
          {R, "a1 OK done\r\n", ""},
          {S, "a2 LIST \"\" *\r\n", "a2 LIST \"\" *\r\n"},
          {S, "a3 AUTHENTICATE PLAIN AGJvYgBzZWNyZXQ=\r\n", "a3 AUTHENTICATE PLAIN ********\r\n"}}},
        {"smtp auth login after 334 challenges",
         {{S, "EHLO client\r\n", "EHLO client\r\n"},
          {R, "250-host\r\n250 AUTH LOGIN PLAIN\r\n", ""},
          {S, "AUTH LOGIN\r\n", "AUTH LOGIN\r\n"},
          {R, "334 VXNlcm5hbWU6\r\n", ""},
          {S, "Ym9i\r\n", "********\r\n"},
          {R, "334 UGFzc3dvcmQ6\r\n", ""},
          {S, "c2VjcmV0\r\n", "********\r\n"},
          {R, "235 2.7.0 Authentication successful\r\n", ""},
          {S, "MAIL FROM:<bob@example.org>\r\n", "MAIL FROM:<bob@example.org>\r\n"}}},
        {"smtp auth plain with an initial response",
         {{S, "AUTH PLAIN AGJvYgBzZWNyZXQ=\r\n", "AUTH PLAIN ********\r\n"},
          {R, "235 ok\r\n", ""},
          {S, "QUIT\r\n", "QUIT\r\n"}}},
        {"pop3 auth ends at +OK",
         {{S, "AUTH CRAM-MD5\r\n", "AUTH CRAM-MD5\r\n"},
          {R, "+ PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2U+\r\n", ""},
          {S, "Ym9iIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZl\r\n", "********\r\n"},
          {R, "+OK maildrop locked\r\n", ""},
          {S, "STAT\r\n", "STAT\r\n"}}},
        {"lines split across writes",
         {{S, "PA", "PA"},
          {S, "SS sec", "SS ********"},
          {S, "ret\r\n", "\r\n"},
          {S, "AUTH LOGIN\r\n", "AUTH LOGIN\r\n"},
          {R, "33", ""},
          {R, "4 VXNlcm5hbWU6\r\n", ""},
          {S, "Ym9", "********"},
          {S, "i\r\n", "\r\n"},
          {R, "2", ""},
          {R, "35 ok\r\n", ""},
          {S, "NOOP\r\n", "NOOP\r\n"}}},
    };
    for (const MaskCase& c : cases) {
        // One state for each dialogue, carried from step to step. With "PA" and then "SS sec",
        // only the remembered start shows that a password begins; the rest, "ret", is then dropped
        // without a second row of asterisks.
        PDTransactionLog::MaskState state;
        for (const Step& step : c.steps) {
            // Received text comes back unchanged but must still pass through here, because the
            // replies move the state on. Without the 334 reply the next sent line would not be
            // known as an answer to it.
            std::string logged = PDTransactionLog::maskSecrets(step.text, state, step.direction);
            EXPECT_EQ(logged, step.direction == S ? step.logged : step.text)
                << c.name << ": " << step.text;
        }
    }
}

class TransactionLogFileTest : public ::testing::Test {
protected:
    // An empty path selects the default file in the per-user temporary directory.
    void SetUp() override { PDTransactionLog::setPath(""); }
    void TearDown() override
    {
        // Path and switch are static, so what a test leaves set would reach the tests after it.
        PDTransactionLog::setPath("");
        PDTransactionLog::setEnabled(false);
    }
    ScratchHome home_;
};

TEST_F(TransactionLogFileTest, AppendsMaskedTextToAPrivateFileInThePerUserTemporaryDirectory)
{
    PDTransactionLog::setEnabled(true);
    std::string path = PDTransactionLog::path();
    EXPECT_EQ(path, PDSystem::temporaryDirectory() + "/Pellwin.log");
    // The file exists already and is made readable by others just below; logging has to keep its
    // contents and still narrow the mode to 0600.
    writeFile(path, "earlier run\n");
    ::chmod(path.c_str(), 0644);

    PDTransactionLog::MaskState state;
    PDTransactionLog::logReceived("+OK ready\r\n", state);
    PDTransactionLog::logSent("USER bob\r\n", state);
    PDTransactionLog::logSent("PASS secret\r\n", state);
    EXPECT_EQ(readFile(path), "earlier run\n+OK ready\r\nUSER bob\r\nPASS ********\r\n");

    struct stat info;
    // Asserted, because info holds nothing usable if stat() fails.
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(PDSystem::temporaryDirectory().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ::unlink(path.c_str());
    // With the old file removed, this call creates the file anew, so the mode checked next comes
    // from creation and not from narrowing.
    EXPECT_TRUE(PDTransactionLog::appendToFile(path, "new\n"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TransactionLogFileTest, SwitchedOffNothingIsCreated)
{
    PDTransactionLog::setEnabled(false);
    PDTransactionLog::MaskState state;
    PDTransactionLog::logSent("NOOP\r\n", state);
    EXPECT_FALSE(PDSystem::fileExists(PDSystem::systemTemporaryDirectory() + "/pellwin-" +
                                      std::to_string(::geteuid()) + "/Pellwin.log"));
}

TEST_F(TransactionLogFileTest, ASymbolicLinkAtThePathIsRefused)
{
    std::string target = home_.path() + "/target";
    writeFile(target, "keep\n");
    std::string path = PDSystem::temporaryDirectory() + "/Pellwin.log";
    // The link leads to an existing file that could be written, so the refusal is due to the link
    // itself; the target must keep its text to the end of the test.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    std::string error;
    EXPECT_FALSE(PDTransactionLog::appendToFile(path, "PASS ********\r\n", &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

    // Through the switch the text falls back to standard error, already masked.
    PDTransactionLog::setEnabled(true);
    PDTransactionLog::MaskState state;
    StderrCapture capture;
    PDTransactionLog::logSent("PASS secret\r\n", state);
    std::string text = capture.text();
    EXPECT_NE(text.find("PASS ********\r\n"), std::string::npos) << text;
    // Masking comes before the choice of where to write, so the fallback does not show the
    // password either.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(readFile(target), "keep\n");
}

TEST_F(TransactionLogFileTest, TextFallingBackToStandardErrorKeepsItsNulBytes)
{
    // A directory cannot be appended to, so the text goes to standard error.
    PDTransactionLog::setPath(home_.path());
    PDTransactionLog::setEnabled(true);
    PDTransactionLog::MaskState state;
    // 10 bytes up to the NUL, the NUL itself, 5 of "after" and CR LF make 18.
    const std::string text("+OK before\0after\r\n", 18);
    StderrCapture capture;
    PDTransactionLog::logReceived(text, state);
    std::string written = capture.text();
    EXPECT_NE(written.find(text), std::string::npos) << written;
}

TEST_F(TransactionLogFileTest, WritesFromManyThreadsStayWhole)
{
    PDTransactionLog::setEnabled(true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread has its own state, as each connection would; the file is what they
            // share.
            PDTransactionLog::MaskState state;
            // Each thread writes its own letter, so a block of 202 bytes, 200 letters and CR LF,
            // shows who wrote it.
            std::string line = std::string(200, static_cast<char>('a' + t)) + "\r\n";
            for (int i = 0; i < 100; ++i)
                PDTransactionLog::logSent(line, state);
        });
    for (std::thread& thread : threads)
        thread.join();
    std::string contents = readFile(PDTransactionLog::path());
    ASSERT_EQ(contents.size(), 4u * 100u * 202u);
    // Every block must repeat its first letter to the end. The order of the threads is left open,
    // but two writes mixed into each other would fail.
    for (size_t at = 0; at < contents.size(); at += 202)
        EXPECT_EQ(contents.substr(at, 202), std::string(200, contents[at]) + "\r\n");
}

} // namespace
