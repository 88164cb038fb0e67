/*
 * Checks the account records of HostObject and the file in which HostLoader keeps them. A record
 * is a property list with a version: 2, 3 and 4 can be read, and saving writes version 4. Loading
 * and saving report problems through the main ErrorHandler, so the fixture installs a presenter
 * that records alerts for the tests to count. Each test works in a scratch home directory, which
 * keeps the real account file out of reach.
 */
#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"
#include "support/LogCapture.h"
#include "protocols/HostLoader.h"
#include "protocols/HostObject.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using testsupport::readFile;
using testsupport::writeFile;

// Answers each alert at once with the default button and keeps its message text, so no test waits
// for a user. The lock lets alerts arrive from any thread while a test reads the list.
class RecordingPresenter : public AlertPresenter {
public:
    int runAlert(const std::string&, const std::string& message, const std::string&,
                 const std::string&, const std::string&) override
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        return DefaultReturn;
    }
    std::vector<std::string> messages() const
    {
        // Returns a copy made under the lock, so the caller can go through it while further alerts
        // arrive.
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

unsigned modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Keeps the set-user, set-group and sticky bits as well as the permissions, so a stray one
    // makes a comparison fail.
    return info.st_mode & 07777;
}

// A record in the archived form, with every field of the given version.
PDPlist record(int version, PDPlist::Dictionary changes = {})
{
    // Numbers and flags are stored as strings.
    PDPlist::Dictionary fields{{"Version", std::to_string(version)},
                               {"Host", "pop.example.org"},
                               {"Username", "jane"},
                               {"Port", "110"},
                               {"DeleteAfterReceipt", "1"},
                               {"PasswordLength", "6"},
                               {"RetrieveAll", "1"}};
    // Version 2 has the password in plain text and no Enabled, UsesAPOP or Reserved fields. The
    // other versions have those fields and the password in base64, and from version 4 on the
    // protocol and the user dictionary are added.
    if (version == 2) {
        fields["Password"] = "secret";
    } else {
        fields.insert({{"Enabled", "0"}, {"UsesAPOP", "1"}, {"Reserved", "7"},
                       {"Password", "c2VjcmV0"}});
    }
    if (version >= 4) {
        fields["Protocol"] = "IMAP4";
        fields["UserInfo"] = PDPlist::dictionary({{"Folder", "INBOX"}});
    }
    // The changes go in last, so a test can override any field, the password included.
    for (auto& [key, value] : changes)
        fields[key] = value;
    return PDPlist(fields);
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Done before the presenter is installed, so that this thread is known as the main one
        // when an alert is raised.
        PDThread::recordMainThread();
        ErrorHandler::mainHandler().setPresenter(presenter);
    }
    // The main handler outlives the test, so the presenter is taken out again here.
    void TearDown() override { ErrorHandler::mainHandler().setPresenter(nullptr); }

    testsupport::ScratchHome home;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

// A new account is switched on, while the other three flags start off and the text fields start
// empty, not absent.
TEST_F(HostTest, NewAccountDefaults)
{
    HostObject host;
    EXPECT_EQ(host.host(), "");
    EXPECT_EQ(host.username(), "");
    EXPECT_EQ(host.password(), "");
    EXPECT_EQ(host.protocol(), "");
    EXPECT_EQ(host.port(), 0);
    EXPECT_TRUE(host.enabled());
    EXPECT_FALSE(host.retrieveAll());
    EXPECT_FALSE(host.deleteAfterReceipt());
    EXPECT_FALSE(host.usesAPOP());
    EXPECT_TRUE(host.userInfo().empty());
}

// Base64 turns three bytes into four characters and pads the remainder: one byte gives two
// characters and "==", two give three and "=". The 100 bytes make 33 full groups and one byte
// over, 136 characters in all. The length kept is that of the password, not of its encoded form.
TEST_F(HostTest, PasswordKeepsItsLengthAndBase64Form)
{
    struct Case {
        std::string password;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"s", "cw=="},
        {"se", "c2U="},
        {"secret", "c2VjcmV0"},
        {"\xe9t\xe9\xff", "6XTp/w=="},
        {std::string(100, 'x'), [] {
             std::string encoded;
             for (int i = 0; i < 33; ++i)
                 encoded += "eHh4";
             return encoded + "eA==";
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        HostObject host;
        ASSERT_TRUE(host.setPassword(c.password));
        EXPECT_EQ(host.passwordLength(), int32_t(c.password.size()));
        EXPECT_EQ(host.encodedPassword(), c.encoded);
        EXPECT_EQ(host.password(), c.password);
    }
}

TEST_F(HostTest, LineBreaksInUserNameOrPasswordAreRefused)
{
    // The explicit length of 5 keeps the NUL inside the last string; without it the string would
    // end after "ja".
    const std::string bad[] = {"jane\r\nDELE 1", "jane\n", "\rjane", std::string("ja\0ne", 5)};
    HostObject host;
    ASSERT_TRUE(host.setUsername("jane"));
    ASSERT_TRUE(host.setPassword("secret"));
    // Mail protocols send these values on a command line, where a line break would start a new
    // command. A refused value leaves the earlier one in place, and the error text names the field
    // concerned.
    for (const std::string& text : bad) {
        std::string error;
        EXPECT_FALSE(host.setUsername(text, &error));
        EXPECT_NE(error.find("user name"), std::string::npos) << error;
        error.clear();
        EXPECT_FALSE(host.setPassword(text, &error));
        EXPECT_NE(error.find("password"), std::string::npos) << error;
    }
    EXPECT_EQ(host.username(), "jane");
    EXPECT_EQ(host.password(), "secret");
}

TEST_F(HostTest, UserInfoWithNothingKeepsTheDictionary)
{
    HostObject host;
    host.setUserInfo(PDPlist::Dictionary{{"Folder", "INBOX"}});
    // Passing no dictionary means no change; it does not clear the one already set.
    host.setUserInfo(std::nullopt);
    EXPECT_EQ(host.userInfo(), (PDPlist::Dictionary{{"Folder", "INBOX"}}));
}

TEST_F(HostTest, DescriptionNeverShowsThePassword)
{
    HostObject host;
    host.setHost("pop.example.org");
    host.setUsername("jane");
    host.setPassword("hunter2");
    host.setProtocol("POP3");
    std::string text = PDFormat("%@", host);
    EXPECT_NE(text.find("jane@pop.example.org"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // The encoded form must not appear either, since base64 is easily turned back into the
    // password.
    EXPECT_EQ(text.find(host.encodedPassword()), std::string::npos) << text;
}

// The protocol comes from the record itself at this version, so port 995 is ignored and port()
// stays 0. A current record is read without a log entry.
TEST_F(HostTest, VersionFourRecordReadsEveryFieldAndDropsThePort)
{
    testsupport::LogCapture log;
    HostObjectPtr host = HostObject::initWithCoder(record(4, {{"Port", "995"}}));
    EXPECT_EQ(host->host(), "pop.example.org");
    EXPECT_EQ(host->username(), "jane");
    EXPECT_EQ(host->password(), "secret");
    EXPECT_EQ(host->protocol(), "IMAP4");
    EXPECT_EQ(host->port(), 0);
    EXPECT_FALSE(host->enabled());
    EXPECT_TRUE(host->retrieveAll());
    EXPECT_TRUE(host->deleteAfterReceipt());
    EXPECT_TRUE(host->usesAPOP());
    EXPECT_EQ(host->userInfo(), (PDPlist::Dictionary{{"Folder", "INBOX"}}));
    EXPECT_TRUE(log.records().empty());
}

// Versions 2 and 3 have no protocol field. Port 143 gives IMAP2 and 109 gives POP2, while 110 and
// 0 give POP3.
TEST_F(HostTest, OutdatedRecordsTakeTheirProtocolFromThePort)
{
    struct Case {
        int version;
        const char* port;
        const char* protocol;
    } cases[] = {
        {2, "143", "IMAP2"}, {2, "109", "POP2"}, {2, "110", "POP3"},
        {3, "143", "IMAP2"}, {3, "109", "POP2"}, {3, "0", "POP3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " port " << c.port);
        // A new capture for each case, so exactly one warning is expected every time.
        testsupport::LogCapture log;
        HostObjectPtr host = HostObject::initWithCoder(record(c.version, {{"Port", c.port}}));
        EXPECT_EQ(host->protocol(), c.protocol);
        EXPECT_EQ(host->port(), std::stoi(c.port)); // kept in memory
        EXPECT_EQ(host->password(), "secret");
        EXPECT_TRUE(host->userInfo().empty());
        // A version 2 record has no Enabled field and the account counts as switched on; the
        // version 3 record says "0".
        EXPECT_EQ(host->enabled(), c.version == 2);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].criticality, "Warning");
        EXPECT_NE(log.records()[0].message.find(
                      PDFormat("Unarchiving outdated version %d of HostObject", c.version)),
                  std::string::npos);
    }
}

// The PasswordLength of 6 in the record has no say here: the 45 characters are cut to 40, and a
// NUL ends the password earlier, after "abc".
TEST_F(HostTest, VersionTwoPasswordIsCutAtFortyCharactersOrItsNul)
{
    std::string longPassword(45, 'p');
    HostObjectPtr cut = HostObject::initWithCoder(record(2, {{"Password", longPassword}}));
    EXPECT_EQ(cut->password(), std::string(40, 'p'));
    EXPECT_EQ(cut->passwordLength(), 40);

    HostObjectPtr nul =
        HostObject::initWithCoder(record(2, {{"Password", std::string("abc\0def", 7)}}));
    EXPECT_EQ(nul->password(), "abc");
}

TEST_F(HostTest, UnusableRecordsRaise)
{
    struct Case {
        const char* name;
        PDPlist record;
    } cases[] = {
        {"version 1", record(1)},
        {"version 5", record(5)},
        {"version 0", record(0)},
        {"not a dictionary", PDPlist("host")},
        {"missing host", [] {
             // Erases a key from a complete record, so the missing host is the one thing wrong
             // with it.
             PDPlist r = record(4);
             r.dictionaryValue().erase("Host");
             return r;
         }()},
        {"bad number", record(4, {{"Port", "11O"}})},
        {"negative password length", record(4, {{"PasswordLength", "-1"}})},
        {"password shorter than its length", record(4, {{"PasswordLength", "9"}})},
        {"password not base64", record(4, {{"Password", "c2V*cmV0"}})},
        {"line break in user name", record(4, {{"Username", "jane\r\nQUIT"}})},
        {"line break in password", record(4, {{"Password", "YQpi"}, {"PasswordLength", "3"}})},
    };
    // A record is refused as a whole: no account with some of its fields filled in comes back. The
    // length is checked against the decoded bytes, so 9 fails for the six of "secret". The case
    // with a line break in the password gives the matching length 3, so that it fails for the
    // break and not for the length.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(HostObject::initWithCoder(c.record), PDException);
    }
    try {
        HostObject::initWithCoder(record(5));
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Unsupported version (5) of HostObject");
    }
}

// Between them the two accounts have every flag both on and off. The first password contains a
// byte outside ASCII, a blank, an equals sign and a format directive, which must all survive
// quoting and encoding. Port 1110 is there to show that saving drops it.
HostList twoHosts()
{
    auto a = std::make_shared<HostObject>();
    a->setHost("pop.example.org");
    a->setUsername("jane");
    a->setPassword("p\xe4ss word=%s");
    a->setProtocol("POP3");
    a->setPort(1110);
    a->setDeleteAfterReceipt(true);
    a->setUsesAPOP(true);
    auto b = std::make_shared<HostObject>();
    b->setHost("imap.example.org");
    b->setUsername("j.doe@example.org");
    b->setProtocol("IMAP4");
    b->setEnabled(false);
    b->setRetrieveAll(true);
    b->setUserInfo(PDPlist::Dictionary{{"Mailboxes", PDPlist::array({"INBOX", "Sent"})}});
    return {a, b};
}

TEST_F(HostTest, SavedHostsReadBackInOrderFromAPrivateFile)
{
    HostLoader loader;
    EXPECT_EQ(loader.path(), PDSystem::applicationSupportDirectory() + "/PellwinRemoteHosts");
    HostList saved = twoHosts();
    ASSERT_TRUE(loader.saveHosts(saved));
    // The file holds passwords, so it is open to its owner alone, and so is the directory around
    // it.
    EXPECT_EQ(modeOf(loader.path()), 0600u);
    EXPECT_EQ(modeOf(PDSystem::applicationSupportDirectory()), 0700u);
    // Finds the password if it were written in plain text; the file has its base64 form.
    EXPECT_EQ(readFile(loader.path()).find("p\xe4ss"), std::string::npos);

    // A second loader on the same path makes sure the list comes from the file and not from the
    // first loader.
    std::optional<HostList> loaded = HostLoader(loader.path()).loadHosts();
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const HostObject& was = *saved[i];
        const HostObject& is = *(*loaded)[i];
        EXPECT_EQ(is.host(), was.host());
        EXPECT_EQ(is.username(), was.username());
        EXPECT_EQ(is.password(), was.password());
        EXPECT_EQ(is.protocol(), was.protocol());
        // The port is not restored, although the first account was saved with 1110.
        EXPECT_EQ(is.port(), 0);
        EXPECT_EQ(is.enabled(), was.enabled());
        EXPECT_EQ(is.retrieveAll(), was.retrieveAll());
        EXPECT_EQ(is.deleteAfterReceipt(), was.deleteAfterReceipt());
        EXPECT_EQ(is.usesAPOP(), was.usesAPOP());
        EXPECT_EQ(is.userInfo(), was.userInfo());
    }
    EXPECT_TRUE(presenter->messages().empty());
}

// The protocol was worked out from port 143 when the old record was read. It is now stored by
// name, so nothing is lost when the port comes back as 0.
TEST_F(HostTest, OutdatedRecordIsWrittenAsVersionFour)
{
    HostObjectPtr old = HostObject::initWithCoder(record(2, {{"Port", "143"}}));
    HostLoader loader;
    ASSERT_TRUE(loader.saveHosts({old}));
    PDPlist root = PDPropertyList::readFile(loader.path());
    EXPECT_EQ(root.find("Hosts")->arrayValue().at(0).find("Version")->string(), "4");
    std::optional<HostList> loaded = loader.loadHosts();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at(0)->protocol(), "IMAP2");
    EXPECT_EQ(loaded->at(0)->port(), 0);
}

TEST_F(HostTest, MissingFileGivesNothingQuietly)
{
    // No file is the normal state before the first save, so there is no list and no alert, unlike
    // for a file that can't be read.
    EXPECT_FALSE(HostLoader().loadHosts());
    EXPECT_TRUE(presenter->messages().empty());
}

TEST_F(HostTest, DamagedFileIsKeptAsideAndReported)
{
    std::string good = PDPropertyList::write(HostLoader::archive(twoHosts()));
    PDPlist badRecord = HostLoader::archive(twoHosts());
    // The first record stays good; a single record of an unknown version is enough to refuse the
    // whole file.
    badRecord["Hosts"].arrayValue().at(1)["Version"] = "9";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"not a property list", "{ Version = 1; Hosts = ("},
        {"binary garbage", std::string("\x00\xff\x13garbage", 10)},
        {"an array", "(a, b)"},
        {"no version", "{ Hosts = (); }"},
        {"a later file version", "{ Version = 2; Hosts = (); }"},
        {"hosts not a list", "{ Version = 1; Hosts = x; }"},
        {"one record of an unsupported version", PDPropertyList::write(badRecord)},
        {"truncated", good.substr(0, good.size() / 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new presenter for each case, so one message means one alert for this file.
        auto fresh = std::make_shared<RecordingPresenter>();
        ErrorHandler::mainHandler().setPresenter(fresh);
        HostLoader loader;
        writeFile(loader.path(), c.text);

        // The file is moved aside before anything new can be saved over it, and the alert names
        // both the old and the new path so the user can find it. The bytes are kept as they were.
        EXPECT_FALSE(loader.loadHosts());
        ASSERT_EQ(fresh->messages().size(), 1u);
        std::string message = fresh->messages()[0];
        EXPECT_EQ(message.rfind("ERROR: There was a problem loading your hosts: ", 0), 0u)
            << message;
        EXPECT_NE(message.find(loader.path()), std::string::npos) << message;
        EXPECT_NE(message.find(loader.path() + ".damaged"), std::string::npos) << message;
        EXPECT_FALSE(PDSystem::fileExists(loader.path()));
        EXPECT_EQ(readFile(loader.path() + ".damaged"), c.text);

        // A fresh list can be saved; the damaged copy stays as it was.
        EXPECT_TRUE(loader.saveHosts(twoHosts()));
        EXPECT_EQ(readFile(loader.path() + ".damaged"), c.text);
        // Clears the way for the next case, whose copy would otherwise get a numbered name.
        std::remove((loader.path() + ".damaged").c_str());
    }
}

// An existing copy is never overwritten: when ".damaged" is taken, the next file gets
// ".damaged.1", and both contents stay available.
TEST_F(HostTest, ASecondDamagedFileDoesNotReplaceTheFirst)
{
    HostLoader loader;
    writeFile(loader.path(), "first (");
    EXPECT_FALSE(loader.loadHosts());
    writeFile(loader.path(), "second (");
    EXPECT_FALSE(loader.loadHosts());
    EXPECT_EQ(readFile(loader.path() + ".damaged"), "first (");
    EXPECT_EQ(readFile(loader.path() + ".damaged.1"), "second (");
}

TEST_F(HostTest, SaveFailureIsReportedAndTheListIsKept)
{
    // An ordinary file stands where the loader needs a directory, so the save fails whatever
    // rights the user running the test has.
    std::string blocker = home.path() + "/not-a-directory";
    writeFile(blocker, "");
    HostLoader loader(blocker + "/PellwinRemoteHosts");
    HostList hosts = twoHosts();
    EXPECT_FALSE(loader.saveHosts(hosts));
    ASSERT_EQ(presenter->messages().size(), 1u);
    EXPECT_EQ(presenter->messages()[0].rfind("ERROR: There was a problem saving your hosts: ", 0),
              0u)
        << presenter->messages()[0];
    // The caller's list is untouched by the failure, so the save can be tried again.
    EXPECT_EQ(hosts.size(), 2u);
    EXPECT_EQ(hosts[0]->password(), "p\xe4ss word=%s");
}

} // namespace
