/*
 * Checks how addresses are found in text, replaced by link buttons and opened. Text passes through
 * findURLs or urlify; a button made there holds on to its Urlifier, and launching it goes either
 * to the mailto handler or to the opener of the default PDHTMLManager. These two hooks and the
 * user defaults are shared by the whole process, so the fixture resets them around each test. The
 * last test installs no opener and lets the default one start a real child process, using a script
 * placed first on PATH.
 */
#include "support/LogCapture.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"
#include "mime/Urlifier.h"

#include "foundation/PDThread.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <thread>

namespace {

class URLDetection : public ::testing::Test {
protected:
    URLDetection()
    {
        // The defaults are reset before the Urlifier is made, because it reads its font from them
        // on construction. The scratch home, being a member, already exists at this point.
        PDUserDefaults::resetStandardUserDefaults();
        // Held by a shared_ptr because the buttons refer to their filter through a weak_ptr.
        urlifier = std::make_shared<Urlifier>();
    }
    ~URLDetection() override
    {
        // Tests install lambdas that refer to their own local variables. Those are gone when the
        // fixture is destroyed, so the hooks must not stay behind for the next test.
        Urlifier::setMailtoHandler(nullptr);
        PDHTMLManager::defaultManager().setOpener(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
    }

    // The addresses found, as texts.
    std::vector<std::string> urlsIn(const std::string& text) const
    {
        std::vector<std::string> urls;
        // Ranges count bytes of the text, which is why substr can take them as they are.
        for (const PDTextRange& range : urlifier->findURLs(text))
            urls.push_back(text.substr(range.location, range.length));
        return urls;
    }

    testsupport::ScratchHome home;
    std::shared_ptr<Urlifier> urlifier;
};

TEST_F(URLDetection, FindsTheAddressesOfEachScheme)
{
    using Urls = std::vector<std::string>;
    struct Case {
        const char* text;
        Urls urls;
    };
    // A closing bracket is dropped when it was opened before the address, as in "(see ...)", and
    // kept when its partner lies inside, as in "Thing_(sense)". Schemes are matched in lower case
    // only, and a scheme with nothing usable behind it is no address.
    const Case cases[] = {
        {"see http://example.org/a/b.html for more", {"http://example.org/a/b.html"}},
        {"secure: https://example.org/?q=1&r=%20", {"https://example.org/?q=1&r=%20"}},
        {"ftp://ftp.example.org:21/pub/file.tar.gz", {"ftp://ftp.example.org:21/pub/file.tar.gz"}},
        {"telnet://host.example.org gopher://g.example.org archie://a.example.org",
         {"telnet://host.example.org", "gopher://g.example.org", "archie://a.example.org"}},
        {"write to mailto:first.last+tag@example.org today", {"mailto:first.last+tag@example.org"}},
        {"two http://a.example/x and http://b.example/y on one line",
         {"http://a.example/x", "http://b.example/y"}},
        // Sentence punctuation after an address is not part of it.
        {"Go to http://example.org/page.", {"http://example.org/page"}},
        {"(see http://example.org/a)", {"http://example.org/a"}},
        {"http://en.example.org/wiki/Thing_(sense)", {"http://en.example.org/wiki/Thing_(sense)"}},
        {"\"http://example.org/q\", she said", {"http://example.org/q"}},
        {"mailto:someone@example.org.", {"mailto:someone@example.org"}},
        // Found from the end: an address glued to the next one is cut where that begins.
        {"ftp://x.example/http://y.example", {"ftp://x.example/", "http://y.example"}},
        // Non-ASCII text around an address is not part of it.
        {"\xC2\xAB" "http://example.org/\xC2\xBB", {"http://example.org/"}},
        {"no address here, only http:/broken and mailto: and HTTP://UPPER.CASE", {}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(urlsIn(c.text), c.urls) << c.text;
}

TEST_F(URLDetection, ButtonsReplaceTheAddressesInPlace)
{
    PDTextAttributes bold;
    bold.bold = true;
    PDRichText text("Two: ");
    text.append("http://a.example/x and mailto:b@example.org", bold);
    text.append(" end.");
    urlifier->urlify(text);

    auto placed = text.attachments();
    ASSERT_EQ(placed.size(), 2u);
    // Casting to a reference throws if the attachment is no URLCell, so the test fails here and
    // doesn't go on with a null pointer.
    const auto& first = dynamic_cast<const URLCell&>(*placed[0].attachment);
    const auto& second = dynamic_cast<const URLCell&>(*placed[1].attachment);
    EXPECT_EQ(first.url(), "http://a.example/x");
    EXPECT_EQ(second.url(), "mailto:b@example.org");
    EXPECT_EQ(placed[0].position, 5u);
    // The first address has shrunk to one attachment character, so the second button stands behind
    // "Two: ", that character and " and ".
    EXPECT_EQ(placed[1].position, 5u + PDAttachmentCharacter.size() + 5u);
    EXPECT_EQ(first.target(), urlifier);
    EXPECT_EQ(first.iconKind(), PDTextAttachment::IconKind::Link);

    const PDTextAttributes& button = text.attributesAt(placed[0].position);
    // The button takes the URL font but keeps the other attributes of the text it replaces, here
    // bold.
    EXPECT_EQ(button.font, (PDFont{"Helvetica", 12}));
    EXPECT_EQ(button.link, "http://a.example/x");
    EXPECT_TRUE(button.bold);
    EXPECT_TRUE(text.attributesAt(placed[0].position + PDAttachmentCharacter.size()).bold);
    // plainText() puts each address back where its button stands, so nothing is lost by the
    // replacement.
    EXPECT_EQ(text.plainText(), "Two: http://a.example/x and mailto:b@example.org end.");

    // Addresses already behind buttons are not found again.
    PDRichText again = text;
    urlifier->urlify(again);
    EXPECT_EQ(again, text);
}

TEST_F(URLDetection, OnlyTheMessageBeingShownIsScanned)
{
    EXPECT_EQ(urlifier->priority(), 15000);
    EXPECT_EQ(urlifier->className(), "Urlifier");

    auto nested = std::make_shared<Message>();
    PDRichText text("http://example.org/");
    // Without the PDTopLevelMessage mark in its user info, the message counts as nested and the
    // text is left alone.
    urlifier->filterIncomingUsingMessage(nested, text);
    EXPECT_TRUE(text.attachments().empty());

    auto shown = std::make_shared<Message>();
    // The mark alone makes the difference: the same text is filtered again and now gets its
    // button.
    shown->userInfo()[PDTopLevelMessage] = true;
    urlifier->filterIncomingUsingMessage(shown, text);
    EXPECT_EQ(text.attachments().size(), 1u);
}

TEST_F(URLDetection, TheURLFontDefaultIsReadWhenTheFilterIsMade)
{
    EXPECT_EQ(PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::URLFont),
              "Helvetica 12.0");
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("Times 14.0"), PDDefaults::URLFont);
    // Needs a new Urlifier, since the fixture's was made before the default changed.
    EXPECT_EQ(Urlifier().urlFont(), (PDFont{"Times", 14}));
}

TEST_F(URLDetection, LaunchingSendsMailtoToTheComposerAndTheRestToTheBrowser)
{
    std::vector<std::string> composed, opened;
    // The handler receives the bare address without "mailto:", while the opener below receives the
    // whole URL.
    Urlifier::setMailtoHandler([&](const std::string& address) { composed.push_back(address); });
    PDHTMLManager::defaultManager().setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });

    PDRichText text("mailto:someone@example.org or https://example.org/x");
    urlifier->urlify(text);
    // Each launch goes through the button to the Urlifier it was made by, which picks the hook by
    // scheme.
    for (const auto& placed : text.attachments())
        EXPECT_TRUE(dynamic_cast<const URLCell&>(*placed.attachment).launch());
    EXPECT_EQ(composed, std::vector<std::string>{"someone@example.org"});
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/x"});

    // A button whose filter is gone does nothing.
    URLCell orphan("http://example.org/", std::weak_ptr<Urlifier>());
    // The weak pointer is empty, so there is no filter to ask and launch() reports failure.
    EXPECT_FALSE(orphan.launch());
    // Without a composer a mail-to address goes nowhere.
    Urlifier::setMailtoHandler(nullptr);
    EXPECT_FALSE(urlifier->urlLaunch(URLCell("mailto:x@example.org", urlifier)));
}

TEST_F(URLDetection, OpenURLRefusesWhatIsNoAddressAndLogsFailures)
{
    testsupport::LogCapture log;
    std::vector<std::string> opened;
    // Captured by reference, so changing it later turns the same opener into a failing one.
    bool succeed = true;
    PDHTMLManager::defaultManager().setOpener([&](const std::string& url) {
        opened.push_back(url);
        return succeed;
    });
    PDHTMLManager& manager = PDHTMLManager::defaultManager();
    EXPECT_FALSE(manager.openURL(""));
    // A leading dash could be taken for an option by the command that opens the address.
    EXPECT_FALSE(manager.openURL("--help"));
    EXPECT_FALSE(manager.openURL("http://example.org/\nX-Injected: 1"));
    // The three were turned away before the opener was called, not by it.
    EXPECT_TRUE(opened.empty());

    EXPECT_TRUE(manager.openURL("http://example.org/"));
    succeed = false;
    EXPECT_FALSE(manager.openURL("http://example.org/down"));
    // One record for four failed calls: only the opener's failure is logged, the refusals are not.
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].criticality, "Error");
    EXPECT_NE(log.records()[0].message.find("Unable to open URL: http://example.org/down"),
              std::string::npos);
}

TEST_F(URLDetection, LongTextsWithManyAddresses)
{
    std::string body;
    for (int i = 0; i < 5000; ++i)
        body += "line " + std::to_string(i) + " http://host" + std::to_string(i) + ".example/p\n";
    PDRichText text(body);
    urlifier->urlify(text);
    EXPECT_EQ(text.attachments().size(), 5000u);
    // Each replacement changes the length of the text, so one wrong offset among the 5000 would
    // show up here.
    EXPECT_EQ(text.plainText(), body);
}

// The default opener's child is reaped by a worker the process owns: one that ends is
// reaped, and quitting ends the wait for one that keeps running at once, leaving it be.
TEST_F(URLDetection, TheOpenerIsReapedByAWorkerThatQuittingJoins)
{
    PDThread::recordMainThread();
    struct Case {
        const char* name;
        // The second case uses exec, so the sleeping program keeps the process id the shell wrote
        // down, and the checks and the kill below reach it.
        const char* run; // after the opener notes its process id
        bool keepsRunning;
    };
    const Case cases[] = {
        {"ends at once", "exit 0", false},
        {"keeps running", "exec sleep 30", true},
    };
    const std::string bin = home.path() + "/bin";
    const std::string pidFile = home.path() + "/opener.pid";
    std::filesystem::create_directory(bin);
    // Copied into a string, since the pointer from getenv may not survive the setenv that follows.
    const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the second case would find the first one's file and test the wrong process.
        std::filesystem::remove(pidFile);
        // The id is written under another name and then moved, so once the file exists it is
        // complete and can't be read half written.
        testsupport::writeFile(bin + "/xdg-open", "#!/bin/sh\necho $$ > \"" + pidFile + ".new\"\nmv \"" + pidFile +
                                                      ".new\" \"" + pidFile + "\"\n" + c.run + "\n");
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        ASSERT_TRUE(PDHTMLManager::defaultManager().openURL("http://example.org/"));
        // One deadline covers both waits, for the file here and for the reaping below.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!std::filesystem::exists(pidFile) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(std::filesystem::exists(pidFile));
        const pid_t pid = std::stoi(testsupport::readFile(pidFile));
        if (c.keepsRunning) {
            EXPECT_GE(PDThread::workerCount(), 1u);
            const auto before = std::chrono::steady_clock::now();
            PDThread::stopAndJoinWorkers();
            // The child sleeps for 30 seconds, so joining within 2 shows that the worker gave up
            // its wait.
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
            EXPECT_EQ(PDThread::workerCount(), 0u);
            // Signal 0 sends nothing and only asks whether the process exists. It is still the
            // test's own child, so the test ends and collects it next.
            EXPECT_EQ(::kill(pid, 0), 0) << "the opener was ended";
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        } else {
            // Reaped by the worker: no zombie is left for the test to collect.
            while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A zombie would still answer the probe, so failing with ESRCH means the child has
            // been collected.
            EXPECT_EQ(::kill(pid, 0), -1);
            EXPECT_EQ(errno, ESRCH);
            // Leaves no worker over, so the count in the next case can only come from its own
            // opener.
            PDThread::stopAndJoinWorkers();
        }
    }
    ::setenv("PATH", savedPath.c_str(), 1);
}

} // namespace
