/*
 * Checks opening attachments, saving one and saving several, against real files in a scratch home
 * directory. The fixture writes a small store of files and installs a presenter that records
 * alerts instead of showing them, so a test sees both what reached the disk and what the user
 * would have been told. Each test builds attachments with file(), passes them to AttachmentActions
 * and compares return values, file contents and alerts. Alerts pile up within one test, so the
 * expected counts depend on the order of the calls.
 */
#include "ui/AttachmentActions.h"

#include "foundation/ErrorHandler.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class RecordingPresenter : public AlertPresenter {
public:
    // Answers with the default button at once, so code that raises an alert carries on without a
    // user. The button titles are dropped because no test here looks at them.
    int runAlert(const std::string& title, const std::string& message, const std::string&, const std::string&,
                 const std::string&) override
    {
        alerts.push_back({title, message});
        return DefaultReturn;
    }
    std::vector<std::pair<std::string, std::string>> alerts;
};

class AttachmentActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The error handler is shared by the whole process, so TearDown takes the presenter out
        // again; otherwise a later test would report into this one's list.
        ErrorHandler::mainHandler().setPresenter(presenter);
        store = home.path() + "/store";
        fs::create_directories(store + "/pictures");
        testsupport::writeFile(store + "/pictures/a.png", "png bytes");
        // The length 6 is needed because the text holds a zero byte: without it the string would
        // end after the four characters of %PDF.
        testsupport::writeFile(store + "/report.pdf", std::string("%PDF\0\xFF", 6));
        testsupport::writeFile(store + "/notes.txt", "old notes\n");
    }
    void TearDown() override { ErrorHandler::mainHandler().setPresenter(nullptr); }

    static MessageTextAttachmentPtr file(const std::string& name, const std::string& path,
                                         PDTextAttachment::IconKind kind = PDTextAttachment::IconKind::File)
    {
        return std::make_shared<MessageTextAttachment>(name, path, kind);
    }

    testsupport::ScratchHome home;
    std::string store;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
};

TEST_F(AttachmentActionsTest, OpeningThatNothingTakesIsAnAlertNamingTheFile)
{
    std::vector<std::string> asked;
    auto refusing = [&](const std::string& path) {
        asked.push_back(path);
        return false;
    };
    EXPECT_FALSE(AttachmentActions::open(*file("report.pdf", store + "/report.pdf"), refusing));
    EXPECT_EQ(asked, std::vector<std::string>{store + "/report.pdf"});
    // With an empty path there is nothing to hand over: the opener is not called, so asked stays
    // at one entry, but the user still gets an alert.
    EXPECT_FALSE(AttachmentActions::open(*file("lost.bin", ""), refusing));
    EXPECT_EQ(asked.size(), 1u);
    AttachmentActions::linkNotOpened("gopher://example.org/1");
    ASSERT_EQ(presenter->alerts.size(), 3u);
    for (const auto& [title, message] : presenter->alerts)
        EXPECT_EQ(title, "Open");
    EXPECT_NE(presenter->alerts[0].second.find("report.pdf"), std::string::npos);
    EXPECT_NE(presenter->alerts[1].second.find("lost.bin"), std::string::npos);
    EXPECT_NE(presenter->alerts[2].second.find("gopher://example.org/1"), std::string::npos);

    // An opener that returns true ends the matter: the result is true and the count stays at the
    // three alerts from above.
    EXPECT_TRUE(AttachmentActions::open(*file("report.pdf", store + "/report.pdf"), [](const std::string&) { return true; }));
    EXPECT_EQ(presenter->alerts.size(), 3u);
}

TEST_F(AttachmentActionsTest, SaveAsCopiesTheFileOrFolderOverWhatIsThere)
{
    std::string target = home.path() + "/Documents";
    fs::create_directories(target);
    testsupport::writeFile(target + "/mine.pdf", "to be replaced");
    EXPECT_TRUE(AttachmentActions::saveAs(*file("report.pdf", store + "/report.pdf"), target + "/mine.pdf"));
    EXPECT_EQ(testsupport::readFile(target + "/mine.pdf"), std::string("%PDF\0\xFF", 6));
    EXPECT_TRUE(AttachmentActions::saveAs(*file("pictures", store + "/pictures", PDTextAttachment::IconKind::Folder),
                                          target + "/pics"));
    EXPECT_EQ(testsupport::readFile(target + "/pics/a.png"), "png bytes");

    // A file that is gone from the store is written from the part's bytes.
    auto kept = file("kept.txt", store + "/gone.txt");
    // The path names a file that does not exist, so the bytes can only come from the body of this
    // message.
    kept->setMessage(std::make_shared<Message>(Header::create(), SimpleBody::bodyWithData("kept bytes")));
    EXPECT_TRUE(AttachmentActions::saveAs(*kept, target + "/kept.txt"));
    EXPECT_EQ(testsupport::readFile(target + "/kept.txt"), "kept bytes");
    EXPECT_TRUE(presenter->alerts.empty());

    // The parent folder is missing and saveAs does not make it: the call returns false and raises
    // the first alert of this test.
    EXPECT_FALSE(AttachmentActions::saveAs(*file("report.pdf", store + "/report.pdf"), home.path() + "/no/such/x.pdf"));
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].first, "Save");
    EXPECT_NE(presenter->alerts[0].second.find("report.pdf"), std::string::npos);
}

TEST_F(AttachmentActionsTest, SaveAllPutsEachInTheFolderWithoutOverwriting)
{
    std::string folder = home.path() + "/Saved";
    fs::create_directories(folder);
    testsupport::writeFile(folder + "/notes.txt", "the user's own\n");
    // Two attachments compete for a name the user already has. The first becomes notes-1.txt;
    // "../notes.txt" is cut to its last component, which keeps it inside the folder, and as
    // notes.txt and notes-1.txt are both taken by then it becomes notes-2.txt.
    auto written = AttachmentActions::saveAll({file("report.pdf", store + "/report.pdf"), file("notes.txt", store + "/notes.txt"),
                                               file("../notes.txt", store + "/notes.txt"),
                                               file("pictures", store + "/pictures", PDTextAttachment::IconKind::Folder),
                                               file("lost.bin", store + "/lost.bin")},
                                              folder);
    // The result lists the paths really written, in the order given. lost.bin has neither a file
    // nor a message to fall back on, so it is left out and reported, without undoing the others.
    EXPECT_EQ(written, (std::vector<std::string>{folder + "/report.pdf", folder + "/notes-1.txt", folder + "/notes-2.txt",
                                                 folder + "/pictures"}));
    EXPECT_EQ(testsupport::readFile(folder + "/notes.txt"), "the user's own\n");
    EXPECT_EQ(testsupport::readFile(folder + "/notes-2.txt"), "old notes\n");
    EXPECT_EQ(testsupport::readFile(folder + "/pictures/a.png"), "png bytes");
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0].first, "Save");
    EXPECT_NE(presenter->alerts[0].second.find("lost.bin"), std::string::npos);
}

} // namespace
