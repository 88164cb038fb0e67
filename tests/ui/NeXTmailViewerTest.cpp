// A rich-mail document as the viewer shows it through the display chain:
// read back from the mailbox it was unpacked beside, its text and its files as attachments
// the viewer can open and save.
#include "app/FilterController.h"
#include "app/NeXTmail.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "mime/PDFileWrapper.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"
#include "ui/AttachmentActions.h"
#include "ui/RepositoryViewer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(NeXTmailViewerTest, TheDocumentIsShownWithItsFilesAsAttachments)
{
    testsupport::ScratchHome home;
    // The filter list is shared by the whole process, so it is set here to just the two formats
    // and reset at the end of the test.
    FilterController::setFilterList({std::make_shared<NeXTmail>(), std::make_shared<MIME>()});

    const std::string directory = home.path() + "/Mailboxes/Active.mbox";
    std::filesystem::create_directories(directory);
    auto mailbox = BerkleyMessageRepository::repositoryWithPath(directory + "/mbox");

    PDRichText text("Minutes of the meeting\n");
    text.appendAttachment(std::make_shared<PDFileAttachment>(PDFileWrapper::regularFile("minutes.txt", "1. coffee\n")));
    auto sent = Message::messageWithString("From: bob@example.org\nSubject: Minutes\n\n");
    NeXTmail::encodeMessage(*sent, text);
    // The message is rebuilt from its header and body text, so the filter has only what would
    // travel as mail to work from, not the rich text object made above.
    auto arriving = Message::messageWithString(sent->header()->description() + sent->body()->stringValue().value());
    // The filter is given the mailbox because the document's files are unpacked beside it. The
    // message it returns, not the arriving one, is what gets stored.
    auto stored = FilterController::filterIncomingMessage(arriving, nullptr, mailbox);
    ASSERT_TRUE(stored);
    mailbox->appendMessages({stored});

    // The mailbox is asked for again by path, and the display chain starts from its first message,
    // so the text and the file must both be found through what was stored.
    auto reread = BerkleyMessageRepository::repositoryWithPath(directory + "/mbox");
    auto shown = RepositoryViewer::richBodyWithMessage(reread->messageAtIndex(0));
    EXPECT_NE(shown.string().find("Minutes of the meeting\n"), std::string::npos) << shown.plainText();
    auto attachments = AttachmentActions::attachments(shown);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(attachments[0]->fileName(), "minutes.txt");
    std::string saved = home.path() + "/saved.txt";
    ASSERT_TRUE(AttachmentActions::saveAs(*attachments[0], saved));
    EXPECT_EQ(testsupport::readFile(saved), "1. coffee\n");
    std::string opened;
    // The opener stands in for launching a program: it keeps the path it is given and reports
    // success. The file at that path must hold the attachment's bytes, just as the saved copy
    // does.
    EXPECT_TRUE(AttachmentActions::open(*attachments[0], [&](const std::string& path) {
        opened = path;
        return true;
    }));
    EXPECT_EQ(testsupport::readFile(opened), "1. coffee\n");

    FilterController::resetFilterList();
}

} // namespace
