#include "foundation/PDException.h"
#include "foundation/PDLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace {

using testsupport::readFile;
using testsupport::ScratchHome;
using testsupport::writeFile;

// Records received by the destination classes "Capture" and "Other".
std::vector<std::pair<std::string, std::string>>& received()
{
    static std::vector<std::pair<std::string, std::string>> list;
    return list;
}

// Standard error sent to a file for the life of the object.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        restore();
        std::fclose(file_);
    }
    std::string text()
    {
        restore();
        std::string out;
        std::rewind(file_);
        char buffer[512];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0)
            out.append(buffer, n);
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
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
            PDLogCenter::registerDestinationClass(n, [n](const PDLog& record) {
                received().emplace_back(n, record.message());
            });
        }
    }
    void TearDown() override { PDLogCenter::setDefaultCenter(nullptr); }

    static std::vector<std::string> namesReceived()
    {
        std::vector<std::string> names;
        for (const auto& entry : received())
            names.push_back(entry.first);
        return names;
    }
};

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
    PDLogCenter::setDefaultCenter(center);

    int line = __LINE__ + 1;
    PD_LOG_ERROR("HostController", "Class Foo not found in executable image");
    PD_LOG_WARNING(PDFoundationClassification, "careful");
    PD_LOG_CRITICAL(PDFoundationClassification, "signal 11");
    ASSERT_EQ(received().size(), 3u);
    EXPECT_EQ(received()[0].second,
              PDFormat("*** Error: LogTest.cpp:%d: Class Foo not found in executable image", line));
    EXPECT_EQ(received()[1].second, PDFormat("Warning: LogTest.cpp:%d: careful", line + 1));
    EXPECT_EQ(received()[2].second, PDFormat("*** Critical: LogTest.cpp:%d: signal 11", line + 2));
}

TEST_F(LogTest, DefaultDestinationWritesTheMessageAloneToStandardError)
{
    auto center = std::make_shared<PDLogCenter>();
    center->addDestination(PDLogDestinationDefault);
    StderrCapture capture;
    center->distributeLog(PDLog(PDLogError, "Mailer", "*** Error: Mailer.cpp:10: 100% failed"));
    EXPECT_EQ(capture.text(), "*** Error: Mailer.cpp:10: 100% failed\n");
}

TEST_F(LogTest, KeyDictionariesMatchWhenEveryKeyIsPresentWithAnEqualValue)
{
    const PDLogKeys record = {{"PDLogCriticality", "Error"}, {"PDLogClassification", "PDFoundation"}};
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
    EXPECT_EQ(received().size(), 1u);
    EXPECT_FALSE(center.isLoggingEnabledForKeys({{"PDLogClassification", "PDFoundation"},
                                                 {"PDLogCriticality", "Warning"}}));
    EXPECT_TRUE(center.isLoggingEnabledForKeys({{"PDLogClassification", "Mailer"}}));

    // An empty disabled dictionary suppresses everything.
    center.setLoggingEnabled(false, {});
    center.distributeLog(record("Error", "Mailer"));
    EXPECT_EQ(received().size(), 1u);
    center.setLoggingEnabled(true, {});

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

    center.removeDestination("Other", errors);
    EXPECT_EQ(center.logDestinations(), (std::vector<std::string>{"Capture", "Capture", "Other", "Capture"}));

    center.removeDestination("Capture");
    EXPECT_EQ(center.logDestinations(), (std::vector<std::string>{"Other"}));
    EXPECT_EQ(center.loggingCriteria(), (std::vector<PDLogKeys>{{}}));
}

class LogDirectivesTest : public LogTest {
protected:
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
    auto center = PDLogCenter::initWithContentsOfFile(directives(R"({
        PDLogDestinations = (Capture, Other);
        PDLogCriteria = ({}, {PDLogCriticality = Critical;});
        PDDisabledLogs = ({PDLogClassification = Noisy;});
    })"));
    ASSERT_TRUE(center);
    EXPECT_TRUE(center->isLoggingEnabled());
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"Capture", "Other"}));
    center->distributeLog(record("Critical", "Mailer"));
    center->distributeLog(record("Critical", "Noisy"));
    EXPECT_EQ(namesReceived(), (std::vector<std::string>{"Capture", "Other"}));

    auto off = PDLogCenter::initWithContentsOfFile(directives("{ PDLogsEnabled = NO; }"));
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->isLoggingEnabled());
}

TEST_F(LogDirectivesTest, DescriptionReadsBackAsTheSameState)
{
    PDLogCenter center;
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
    EXPECT_EQ(copy->description(), center.description());
}

TEST_F(LogDirectivesTest, UnreadableOrInconsistentDirectivesAreReported)
{
    std::string error;
    EXPECT_FALSE(PDLogCenter::initWithContentsOfFile(home_.path() + "/absent", &error));
    std::string broken = directives("{ PDLogDestinations = (Capture; }", "Broken.directives");
    EXPECT_FALSE(PDLogCenter::initWithContentsOfFile(broken, &error));
    EXPECT_NE(error.find("Broken.directives"), std::string::npos) << error;
    EXPECT_FALSE(PDLogCenter::initWithContentsOfFile(directives("(Capture)"), &error));

    try {
        PDLogCenter::initWithContentsOfFile(
            directives("{ PDLogDestinations = (Capture, Other); PDLogCriteria = ({}); }"));
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Number of logging destinations does not match the number of "
                              "criteria entries.  Each destination must have a logging criteria.");
    }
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
    center->distributeLog(record("Error", "Mailer"));
    std::string text = capture.text();
    EXPECT_EQ(received().size(), 2u);
    const std::string report = "Cannot find log destination class: NoSuchDestination";
    size_t at = text.find(report);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(report, at + 1), std::string::npos) << text;
    EXPECT_EQ(text.rfind("*** Error: PDLog.cpp:", at), 0u) << text;
}

class DefaultCenterTest : public LogDirectivesTest {
protected:
    void SetUp() override
    {
        LogDirectivesTest::SetUp();
        const char* old = std::getenv("PELLWIN_RESOURCES");
        if (old)
            savedResources_ = old;
        hadResources_ = old != nullptr;
        ::setenv("PELLWIN_RESOURCES", home_.path().c_str(), 1);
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
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"Capture", "PDLogDestinationDefault"}));
    EXPECT_EQ(center->loggingCriteria(), (std::vector<PDLogKeys>{{}, {}}));
    EXPECT_EQ(PDLogCenter::defaultCenter(), center);

    PDLogCenter::setDefaultCenter(nullptr);
    directives(R"({ PDLogDestinations = (PDLogDestinationDefault);
                    PDLogCriteria = ({PDLogCriticality = Critical;}); })");
    center = PDLogCenter::defaultCenter();
    EXPECT_EQ(center->logDestinations(), (std::vector<std::string>{"PDLogDestinationDefault"}));
    EXPECT_EQ(center->loggingCriteria(), (std::vector<PDLogKeys>{{{"PDLogCriticality", "Critical"}}}));
}

TEST_F(DefaultCenterTest, MalformedResourceFallsBackToThePlainCentre)
{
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
        EXPECT_NE(text.find("Unable to use the logging directives " + home_.path() +
                            "/Logging.directives"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.reported), std::string::npos) << text;
    }
}

} // namespace
