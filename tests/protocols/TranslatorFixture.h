// What the translator suites share: a scratch home with a spool directory, quick lock and
// connection timing, an alert presenter that records what the user would see and answers
// questions from a list, and a session observer that does the same for one translator.
#pragma once

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"
#include "protocols/HostObject.h"
#include "protocols/SessionObserver.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace translatortest {

// A header a rewriter would change: folds of every kind, a long unfolded line, a field
// without a space after its colon and a signature over the lines as they stand.
inline const std::string kOddlyFoldedHeader =
    "DKIM-Signature: v=1; a=rsa-sha256; c=simple/simple; d=example.org; s=sel;\n"
    " h=From:To:Subject:Date; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;\n"
    "\tb=dzdVyOfAKCdLXdJOc9G2q8LoXSlEniSbav+yuU4zGeeruD00lszZVoG4ZHRNiYzR\n"
    " \t KFbpXrOFUDF0p8=\n"
    "From: Bob <bob@example.org>\n"
    "To:   alice@example.org ,\n"
    "      carol@example.org\n"
    "Subject: a subject that is rather long and runs on past the seventy-eighth column without a fold\n"
    "X-Odd:no space after the colon\n"
    "X-Folded:\n"
    "\tvalue on the next line only\n"
    "Date: Tue, 22 Dec 1998 10:15:03 +0000\n";

// Runs no panel: runAlert returns at once, so code that stops to ask the user can be driven from a
// test. The message is kept and the other texts are ignored.
class RecordingPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&,
                 const std::string&, const std::string&) override
    {
        shown.push_back(message);
        // Without a queued answer the default button is taken, so a test queues answers just up to
        // the last question whose choice matters. They are used front first: with two queued, the
        // third alert gets DefaultReturn.
        if (answers.empty())
            return DefaultReturn;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    bool anyContains(const std::string& text) const
    {
        for (const auto& message : shown)
            if (message.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Messages in the order they came, those answered by default included.
    std::vector<std::string> shown;
    std::deque<int> answers;
};

// A session observer that keeps everything it is told and answers questions from a list.
class RecordingObserver : public SessionObserver {
public:
    void setProgress(unsigned value) override
    {
        // A value past the maximum is cut to it before it is recorded: 1500 with a maximum of 1000
        // goes into values as 1000.
        current = std::min(value, maximum);
        values.push_back(current);
    }
    unsigned progress() const override { return current; }
    // A lower maximum takes effect at the next setProgress; the current value is not cut back
    // here.
    void setProgressMaximum(unsigned value) override { maximum = value; }
    unsigned progressMaximum() const override { return maximum; }
    void synchronizeProgress() override {}
    void logError(const std::string& text) override { errors.push_back(text); }
    void logCritical(const std::string& text) override { criticals.push_back(text); }
    int requestResponse(const std::string&, const std::string&, const std::string& message,
                        const std::string&, const std::string&, const std::string&) override
    {
        // Recorded before an answer is looked for, so a question that falls back to the default
        // still shows up in the list.
        questions.push_back(message);
        if (answers.empty())
            return AlertPresenter::DefaultReturn;
        int answer = answers.front();
        answers.pop_front();
        return answer;
    }

    // Takes the list as an argument so that one search serves errors, criticals and questions
    // alike.
    static bool anyContains(const std::vector<std::string>& texts, const std::string& text)
    {
        for (const auto& message : texts)
            if (message.find(text) != std::string::npos)
                return true;
        return false;
    }

    unsigned current = 0;
    unsigned maximum = 1000;
    std::vector<unsigned> values;
    std::vector<std::string> errors, criticals, questions;
    std::deque<int> answers;
};

// The settings and the error handler used here belong to the whole process, so whatever SetUp
// installs TearDown takes out again. Tests that need further settings should go through set(),
// which keeps that promise for them.
class TranslatorFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        spoolDirectory_ = home_.path() + "/spool";
        ::mkdir(spoolDirectory_.c_str(), 0700);
        set(PDDefaults::MailDirectory, spoolDirectory_);
        set(PDDefaults::SpoolUsername, "alice");
        set(PDDefaults::LockFileTimeout, "1000");
        set(PDDefaults::LockFileRetries, "2");
        set(PDDefaults::WarnOnError, "YES");
        presenter_ = std::make_shared<RecordingPresenter>();
        ErrorHandler::mainHandler().setPresenter(presenter_);
    }

    void TearDown() override
    {
        // The handler outlives the test, so the presenter is detached here and later alerts are
        // not recorded into a finished test's list.
        ErrorHandler::mainHandler().setPresenter(nullptr);
        for (const auto& key : keys_)
            PDUserDefaults::standardUserDefaults().removeObjectForKey(key);
    }

    // Notes the key so that TearDown can remove it. A value put straight into the standard
    // defaults would stay there for the next test.
    void set(const std::string& key, const std::string& value)
    {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(value), key);
        keys_.push_back(key);
    }

    // The port goes into the defaults and not onto the host, so a test has one POP3 port at a
    // time: a second call with another port replaces the first.
    HostObjectPtr makeHost(unsigned short port, const std::string& user = "alice",
                           const std::string& password = "alice-secret")
    {
        set(PDDefaults::POP3, std::to_string(port));
        auto host = std::make_shared<HostObject>();
        host->setHost("127.0.0.1");
        host->setUsername(user);
        host->setPassword(password);
        host->setProtocol("POP3");
        return host;
    }

    // Follows the SpoolUsername set in SetUp, not the user given to makeHost; a host for another
    // user does not change this path.
    std::string destination() const { return spoolDirectory_ + "/alice"; }
    // A missing file reads as an empty string, so a test that must tell the two apart has to ask
    // exists() as well.
    std::string destinationText() const
    {
        struct stat st {};
        return ::stat(destination().c_str(), &st) == 0 ? testsupport::readFile(destination())
                                                        : std::string();
    }
    static bool exists(const std::string& path)
    {
        // lstat does not follow links, so a symbolic link counts as existing even when its target
        // is gone.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    // Message separators at the start of a line.
    static size_t separatorCount(const std::string& mbox)
    {
        // The first separator has no line break before it and is counted apart. "From a\n\nFrom
        // b\n" gives 1 here and 1 in the loop, 2 in all; a "From:" header does not match, for want
        // of the blank.
        size_t count = mbox.starts_with("From ") ? 1 : 0;
        for (size_t at = mbox.find("\nFrom "); at != std::string::npos; at = mbox.find("\nFrom ", at + 1))
            ++count;
        return count;
    }

    testsupport::ScratchHome home_;
    std::string spoolDirectory_;
    std::shared_ptr<RecordingPresenter> presenter_;
    std::vector<std::string> keys_;
};

} // namespace translatortest
