// Rich-mail documents: packing on sending and unpacking on retrieval with the real tar and
// compress programs, the display of the document, the checks that keep an archive inside
// its new directory, and the directory following its message on deletion and transfer.
#include "app/NeXTmail.h"
#include "app/NeXTmailArchive.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDRichText.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIMEEncoder.h"
#include "mime/PDFileWrapper.h"
#include "mime/PDUUCoder.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "storage/BerkleyMessageRepository.h"
#include "support/LogCapture.h"
#include "support/MemoryRepository.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;
using testsupport::shellQuote;

// The length is explicit because the first byte is zero, which would otherwise end the string at
// once. The 14 bytes also include values that are not valid UTF-8 and a CR LF pair, which a text
// conversion would alter.
const std::string kBinary = std::string("\x00\x01\xff\xfe binary\r\n\x80", 14);

// The header ends with its blank line and the body is empty, ready for encodeMessage to fill.
MessagePtr outgoing(const std::string& subject)
{
    return Message::messageWithString("From: alice@example.org\nTo: bob@example.org\nSubject: " + subject + "\n\n");
}

// Directory iteration has no defined order, so the names are sorted before tests compare them with
// a fixed list.
std::vector<std::string> entriesOf(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(directory))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a scratch mailbox directory, a repository on its mbox file and the paths of the
// real archive programs. Tests usually build a message with packed() or craftedMessage(), pass it
// to filter_ with destination_, then look at its header and at what lies in mailboxDirectory_.
class NeXTmailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mailboxDirectory_ = home_.path() + "/Mailboxes/Active.mbox";
        fs::create_directories(mailboxDirectory_);
        set(PDDefaults::GnutarPath, "/bin/tar");
        set(PDDefaults::CompressPath, "/usr/bin/compress");
        set(PDDefaults::UncompressPath, "/usr/bin/uncompress.real");
        destination_ = BerkleyMessageRepository::repositoryWithPath(mailboxDirectory_ + "/mbox");
    }
    void TearDown() override
    {
        // The defaults are shared by the whole process, so each key set through set() is removed
        // again, or its value would reach the next test.
        for (const auto& key : keys_)
            PDUserDefaults::standardUserDefaults().removeObjectForKey(key);
    }
    // Records the key for TearDown. A test may set a key that SetUp has set already; it is then
    // listed twice and simply removed twice.
    void set(const std::string& key, const std::string& value)
    {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(value), key);
        keys_.push_back(key);
    }

    // A bold run comes first and the attachment sits in the middle of the text, so a round trip
    // shows whether styles, text and the attachment all survive.
    PDRichText documentText()
    {
        PDRichText text;
        PDTextAttributes bold;
        bold.bold = true;
        bold.font = {"Helvetica", 14};
        text.append("Quarterly report\n", bold);
        text.append("See the figures: ");
        text.appendAttachment(std::make_shared<PDFileAttachment>(PDFileWrapper::regularFile("figures.bin", kBinary)));
        text.append("\nThanks.\n");
        return text;
    }

    // A packed message, as it arrives.
    MessagePtr packed(const std::string& subject, const PDRichText& text)
    {
        auto message = outgoing(subject);
        NeXTmail::encodeMessage(*message, text);
        // Writing the message out and parsing it again gives one that holds only what its text
        // carries, as mail from a server would, without state left over from packing.
        return Message::messageWithString(message->header()->description() + message->body()->stringValue().value());
    }

    // A received message whose body is the uuencoded, compressed archive made by the
    // Python script (which writes "archive.tar" in the current directory).
    MessagePtr craftedMessage(const std::string& script)
    {
        std::string work = home_.path() + "/craft";
        // The directory is shared by successive calls within a test, so what the last script left
        // there is cleared first.
        fs::remove_all(work);
        fs::create_directories(work);
        // Members are written through tarfile, which takes names and types as given. Links,
        // devices and names leading elsewhere thus need not exist on disk, and a device entry
        // needs no special rights. Only regular files are handed their data.
        auto run = testsupport::runCommand("cd " + shellQuote(work) + " && /usr/bin/python3 -c " + shellQuote(
            "import tarfile, io\n"
            "t = tarfile.open('archive.tar', 'w', format=tarfile.GNU_FORMAT)\n"
            "def add(name, data=b'x', **kw):\n"
            "    i = tarfile.TarInfo(name); i.size = len(data)\n"
            "    for k, v in kw.items(): setattr(i, k, v)\n"
            "    t.addfile(i, io.BytesIO(data) if i.isreg() else None)\n" + script + "\nt.close()\n") +
            " && /usr/bin/compress -f archive.tar 2>&1");
        EXPECT_EQ(run.status, 0) << run.output;
        // compress replaces archive.tar with archive.tar.Z, so that is the file to read.
        return messageWithBody(readFile(work + "/archive.tar.Z"));
    }

    // Wraps compressed bytes as a received message. The name on the uuencode line is fixed, while
    // the header field can be replaced to test how it is parsed.
    static MessagePtr messageWithBody(const std::string& compressed, const std::string& field = ".tar.1.Doc.attach, 0, 1/1, 0, 0")
    {
        std::string body = PDUUCoder::uuencodeData(compressed, ".tar.1.Doc.attach", 0644);
        return Message::messageWithString("From: bob@example.org\nSubject: Doc\nNext-Attachment: " + field + "\n\n" +
                                          body);
    }

    testsupport::ScratchHome home_;
    std::string mailboxDirectory_;
    std::shared_ptr<BerkleyMessageRepository> destination_;
    std::vector<std::string> keys_;
    NeXTmail filter_;
};

TEST_F(NeXTmailTest, AttachmentNamesComeFromTheSubject)
{
    // Characters other than letters and digits become underscores, counted by character and not by
    // byte: the two-byte \xC3\xA9 gives one and the space after it another, hence "Caf__menu". The
    // long subject is cut to 20 characters, and the six characters of "../../" become six
    // underscores, so no path is left in the name.
    const std::pair<const char*, const char*> cases[] = {
        {"", "NeXTmail"},
        {"Report", "Report"},
        {"!!!", "___"},
        {"A long subject with more than twenty characters", "A_long_subject_with_"},
        {"Caf\xC3\xA9 menu", "Caf__menu"},
        {"../../etc", "______etc"},
    };
    for (const auto& [subject, name] : cases)
        EXPECT_EQ(NeXTmail::underscoredAttachmentName(subject), name) << subject;
}

TEST_F(NeXTmailTest, APackedMessageIsUnpackedBesideTheMailboxAndShown)
{
    PDRichText text = documentText();
    auto message = packed("Report: Q4", text);
    auto field = message->header()->nextAttachment();
    ASSERT_TRUE(field);
    // Packing runs in this process, so its own process id is the number expected in the name. The
    // value read back still ends with its line feed.
    EXPECT_EQ(*field, ".tar." + std::to_string(::getpid()) + ".Report__Q4.attach, 0, 1/1, 0, 0\n");
    EXPECT_TRUE(message->body()->stringValue()->starts_with("begin 644 .tar."));

    auto received = filter_.filterIncomingMessage(message, nullptr, destination_);
    // The message is changed in place and returned: it is the same object, with its header and
    // body rewritten.
    ASSERT_EQ(received, message);
    EXPECT_FALSE(message->header()->nextAttachment());
    // The directory takes the field's name without the leading ".tar.".
    std::string directoryName = std::to_string(::getpid()) + ".Report__Q4.attach";
    EXPECT_EQ(message->header()->nextReference().value_or(""), directoryName + ", , 1/1\n");
    EXPECT_EQ(message->body()->stringValue().value_or("?"), "");
    std::string directory = mailboxDirectory_ + "/" + directoryName;
    // The document's directory must be the only entry, so no archive or temporary file may stay
    // beside the mailbox.
    EXPECT_EQ(entriesOf(mailboxDirectory_), (std::vector<std::string>{directoryName}));
    EXPECT_EQ(entriesOf(directory), (std::vector<std::string>{"figures.bin", "index.rtf"}));
    EXPECT_EQ(readFile(directory + "/figures.bin"), kBinary);

    PDRichText shown;
    // The body is empty by now, so what is shown has to come from the directory named in the
    // header.
    filter_.filterIncomingUsingMessage(message, shown);
    EXPECT_EQ(shown.string(), text.string());
    EXPECT_TRUE(shown.attributesAt(0).bold);
    ASSERT_EQ(shown.attachments().size(), 1u);
    // The attachment shown refers to a file in the unpacked directory, so its bytes can be
    // compared through its path.
    auto attachment = std::dynamic_pointer_cast<MessageTextAttachment>(shown.attachments()[0].attachment);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->fileName(), "figures.bin");
    EXPECT_EQ(readFile(attachment->path()), kBinary);
}

TEST_F(NeXTmailTest, AnExistingDirectoryIsNeverReused)
{
    auto message = packed("Doc", documentText());
    std::string name = std::to_string(::getpid()) + ".Doc.attach";
    // Takes the expected name beforehand, with a file of the same name as the document's own, so
    // that an overwrite would be noticed.
    fs::create_directories(mailboxDirectory_ + "/" + name);
    std::ofstream(mailboxDirectory_ + "/" + name + "/index.rtf") << "someone else's";
    filter_.filterIncomingMessage(message, nullptr, destination_);
    std::string reference = message->header()->nextReference().value_or("");
    // With the plain name taken, the process id and a counter starting at 1 are added to it.
    EXPECT_TRUE(reference.starts_with(name + "-" + std::to_string(::getpid()) + "-1, , 1/1")) << reference;
    EXPECT_EQ(readFile(mailboxDirectory_ + "/" + name + "/index.rtf"), "someone else's");

    // Whatever the field says, the directory is named as a document.
    auto other = packed("Doc", documentText());
    // A directory called 1.Inbox.mbox would look like a mailbox, so ".attach" is added when the
    // name does not end with it.
    other->header()->setNextAttachment(".tar.1.Inbox.mbox, 0, 1/1, 0, 0");
    filter_.filterIncomingMessage(other, nullptr, destination_);
    EXPECT_EQ(other->header()->nextReference().value_or(""), "1.Inbox.mbox.attach, , 1/1\n");
}

TEST_F(NeXTmailTest, UnsafeOrBrokenArchivesLeaveTheMessageUnchanged)
{
    struct Case {
        const char* name;
        std::string script;       // Python adding members to t
        std::string reason;       // in the logged error
        std::vector<std::pair<std::string, std::string>> settings;
    };
    // The limits are lowered so that small archives exceed them: six files against a limit of 5,
    // and 3 MiB of zero bytes against a size limit of 1. The zeros shrink to very little under
    // compression, so the size shows only in what is unpacked.
    const Case cases[] = {
        {"an absolute name", "add('/tmp/evil')", "absolute name", {}},
        {"a name leading out", "add('Doc.attach/../../evil')", "leads out of its directory", {}},
        {"a symbolic link", "add('Doc.attach/link', type=tarfile.SYMTYPE, linkname='/etc/passwd')", "a link", {}},
        {"a hard link", "add('Doc.attach/hard', type=tarfile.LNKTYPE, linkname='/etc/passwd')", "a link", {}},
        {"a device", "add('Doc.attach/dev', type=tarfile.CHRTYPE, devmajor=1, devminor=3)", "device", {}},
        {"a set-id file", "add('Doc.attach/run', mode=0o4755)", "set-id", {}},
        {"too many files", "for i in range(6): add('Doc.attach/f%d' % i)", "NeXTmailMaximumEntries",
         {{"NeXTmailMaximumEntries", "5"}}},
        {"too big", "add('Doc.attach/big', b'\\0' * (3 * 1024 * 1024))", "NeXTmailMaximumUnpackedSize",
         {{"NeXTmailMaximumUnpackedSize", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& [key, value] : c.settings)
            set(key, value);
        auto message = craftedMessage(c.script);
        // Header and body are kept as one text, so a change to either during the failed attempt is
        // found.
        std::string before = message->header()->description() + message->body()->stringValue().value();
        testsupport::LogCapture log;
        filter_.filterIncomingMessage(message, nullptr, destination_);
        EXPECT_EQ(message->header()->description() + message->body()->stringValue().value(), before);
        // A refused archive must leave no directory behind, not even a partly filled one; the next
        // case relies on this too, as it uses the same mailbox directory.
        EXPECT_TRUE(entriesOf(mailboxDirectory_).empty());
        // One record for each refusal, carrying both the general message and the reason.
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_NE(log.records()[0].message.find("Failed to decode NeXT mail message"), std::string::npos);
        EXPECT_NE(log.records()[0].message.find(c.reason), std::string::npos) << log.records()[0].message;
        EXPECT_FALSE(fs::exists("/tmp/evil"));
        // Removed at once and not only in TearDown, so that a limit set for this case cannot be
        // the reason the next one fails.
        for (const auto& setting : c.settings)
            PDUserDefaults::standardUserDefaults().removeObjectForKey(setting.first);
    }
}

TEST_F(NeXTmailTest, BadInputIsLoggedAndKept)
{
    std::string compress = home_.path() + "/plain";
    // The stream is a temporary: it is closed at the end of the statement, so the text is on disk
    // before compress runs.
    std::ofstream(compress) << "not a tar, just words\n";
    ASSERT_EQ(testsupport::run({"/usr/bin/compress", "-f", compress}), 0);
    // Compressed correctly, but the content is no archive: uncompressing succeeds and the failure
    // comes only when the tar is read.
    const std::string notATar = readFile(compress + ".Z");
    struct Case {
        const char* name;
        MessagePtr message;
        std::string reason;
    };
    // Each case gets one step further than the one before: the header field, the uuencoded body,
    // the decompression, and last the archive itself. The corrupt file starts with the two bytes
    // that mark compress data, so that it reaches the decompressor.
    const Case cases[] = {
        {"a field without commas", messageWithBody(notATar, ".tar.1.Doc.attach"), "Malformed NeXT attachment line"},
        {"a body that is not uuencoded",
         Message::messageWithString("Subject: x\nNext-Attachment: .tar.1.x.attach, 0, 1/1, 0, 0\n\nhello\n"),
         "not a uuencoded attachment"},
        {"a corrupt compressed file", messageWithBody("\x1f\x9d garbage that is no LZW"), "Unable to uncompress"},
        {"a tar that is not a tar", messageWithBody(notATar), "not a tar archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string before = c.message->header()->description() + c.message->body()->stringValue().value();
        testsupport::LogCapture log;
        filter_.filterIncomingMessage(c.message, nullptr, destination_);
        EXPECT_EQ(c.message->header()->description() + c.message->body()->stringValue().value(), before);
        EXPECT_TRUE(entriesOf(mailboxDirectory_).empty());
        // More than one record is accepted here, unlike for refused archives; the reason is looked
        // for in the last one.
        ASSERT_FALSE(log.records().empty());
        EXPECT_NE(log.records().back().message.find(c.reason), std::string::npos) << log.records().back().message;
        // Shown as the text it is.
        PDRichText shown("raw text");
        // Without an unpacked document the text passed in is left as it was.
        filter_.filterIncomingUsingMessage(c.message, shown);
        EXPECT_EQ(shown.string(), "raw text");
    }
}

TEST_F(NeXTmailTest, AFailingDecompressorIsReportedWithTheFile)
{
    set(PDDefaults::UncompressPath, "/bin/false");
    // Packing needs only tar and compress, so it still works with the decompressor replaced.
    auto message = packed("Doc", documentText());
    testsupport::LogCapture log;
    filter_.filterIncomingMessage(message, nullptr, destination_);
    ASSERT_FALSE(log.records().empty());
    const std::string text = log.records().back().message;
    EXPECT_NE(text.find("Unable to uncompress attachment document: "), std::string::npos) << text;
    EXPECT_NE(text.find("archive.Z"), std::string::npos) << text;
    // /bin/false prints nothing and exits with 1, so the status is all it gives the log to report.
    EXPECT_NE(text.find("exit status 1"), std::string::npos) << text;
    // The field stays, so the message still carries its packed document and nothing is lost by the
    // failure.
    EXPECT_TRUE(message->header()->nextAttachment());
}

TEST_F(NeXTmailTest, SendingAFileNamedIndexRtfIsRefused)
{
    PDRichText text("x");
    // index.rtf is the file that holds the document's own text, so an attachment of that name
    // would collide with it in the archive.
    text.appendAttachment(std::make_shared<PDFileAttachment>(PDFileWrapper::regularFile("index.rtf", "{\\rtf1 }")));
    auto message = outgoing("x");
    try {
        NeXTmail::encodeMessage(*message, text);
        // Reached only if encodeMessage did not throw.
        FAIL() << "packed";
    } catch (const PDException& e) {
        EXPECT_NE(e.reason().find("You are sending a file named index.rtf."), std::string::npos);
    }
    // The refusal has to come before the message is touched, or a half-packed header would be left
    // on it.
    EXPECT_FALSE(message->header()->nextAttachment());
}

TEST_F(NeXTmailTest, OnlyRichNeXTmailIsPackedOnSending)
{
    // Packing needs both the NeXTmail format and rich text: a plain NeXTmail message and a rich
    // MIME one each miss one condition and stay unpacked.
    for (auto [format, rich, packs] : {std::tuple{"NeXTmail", true, true}, std::tuple{"NeXTmail", false, false},
                                        std::tuple{"MIME", true, false}}) {
        auto message = outgoing("x");
        message->userInfo()[PDMessageFormat] = std::string(format);
        message->userInfo()[PDRichTextKey] = rich;
        PDRichText text("hello");
        filter_.filterOutgoingUsingMessage(message, text);
        EXPECT_EQ(message->header()->nextAttachment().has_value(), packs) << format << rich;
    }
}

TEST_F(NeXTmailTest, TheDirectoryFollowsDeletionAndTransfer)
{
    auto message = packed("Doc", documentText());
    filter_.filterIncomingMessage(message, nullptr, destination_);
    // The filter has already unpacked the document into this mailbox's directory, so appending
    // keeps that directory under its name.
    destination_->appendMessages({message});
    std::string name = std::to_string(::getpid()) + ".Doc.attach";
    ASSERT_TRUE(fs::is_directory(mailboxDirectory_ + "/" + name));

    std::string otherDirectory = home_.path() + "/Mailboxes/Kept.mbox";
    fs::create_directories(otherDirectory);
    auto other = BerkleyMessageRepository::repositoryWithPath(otherDirectory + "/mbox");
    // A new repository on the same file reads the message back from disk, so the transfer depends
    // only on what was stored.
    auto source = BerkleyMessageRepository::repositoryWithPath(mailboxDirectory_ + "/mbox");
    ASSERT_EQ(source->numberOfMessages(), 1u);
    ASSERT_TRUE(other->transferMessagesAtIndices({0}, source));
    // The transferred document gets a directory of its own with "-1" after the name, although the
    // plain name is free in this mailbox.
    EXPECT_EQ(entriesOf(otherDirectory), (std::vector<std::string>{name + "-1", "mbox"}));
    EXPECT_EQ(readFile(otherDirectory + "/" + name + "-1/figures.bin"), kBinary);
    auto copied = BerkleyMessageRepository::repositoryWithPath(otherDirectory + "/mbox");
    ASSERT_EQ(copied->numberOfMessages(), 1u);
    // Reread from disk to show that the stored header was changed to the new directory name. With
    // the old name, the copy would point to a directory that is not there.
    EXPECT_EQ(copied->messageAtIndex(0)->header()->nextReference().value_or(""), name + "-1, , 1/1\n");
    PDRichText shown;
    filter_.filterIncomingUsingMessage(copied->messageAtIndex(0), shown);
    EXPECT_EQ(shown.attachments().size(), 1u);

    // The source's own directory goes with the source's message, the copy with its own.
    ASSERT_TRUE(source->deleteMessagesAtIndices({0}));
    EXPECT_FALSE(fs::exists(mailboxDirectory_ + "/" + name));
    EXPECT_TRUE(fs::exists(otherDirectory + "/" + name + "-1/figures.bin"));
    ASSERT_TRUE(copied->deleteMessagesAtIndices({0}));
    EXPECT_FALSE(fs::exists(otherDirectory + "/" + name + "-1"));
}

} // namespace

namespace {

TEST_F(NeXTmailTest, AppendingToAnotherMailboxCopiesOrUnpacksTheDocument)
{
    std::string otherDirectory = home_.path() + "/Mailboxes/Copies.mbox";
    fs::create_directories(otherDirectory);
    auto other = BerkleyMessageRepository::repositoryWithPath(otherDirectory + "/mbox");
    std::string name = std::to_string(::getpid()) + ".Doc.attach";

    // Unpacked into Active, then copied: the copy gets a directory of its own.
    auto message = packed("Doc", documentText());
    filter_.filterIncomingMessage(message, nullptr, destination_);
    destination_->appendMessages({message});
    // The same message object now names a directory in Active, so this append has to copy that
    // directory and leave the original in place.
    other->appendMessages({message});
    EXPECT_TRUE(fs::is_directory(mailboxDirectory_ + "/" + name));
    EXPECT_EQ(readFile(otherDirectory + "/" + name + "-1/figures.bin"), kBinary);
    auto copied = BerkleyMessageRepository::repositoryWithPath(otherDirectory + "/mbox");
    EXPECT_EQ(copied->messageAtIndex(0)->header()->nextReference().value_or(""), name + "-1, , 1/1\n");

    // Appended as it arrived: unpacked there.
    other->appendMessages({packed("Doc", documentText())});
    // The plain name is still free here, because the earlier copy took the one ending in "-1";
    // both documents lie side by side.
    EXPECT_TRUE(fs::is_directory(otherDirectory + "/" + name));
    copied = BerkleyMessageRepository::repositoryWithPath(otherDirectory + "/mbox");
    ASSERT_EQ(copied->numberOfMessages(), 2u);
    EXPECT_EQ(copied->messageAtIndex(1)->header()->nextReference().value_or(""), name + ", , 1/1\n");
}

} // namespace

namespace {

TEST_F(NeXTmailTest, AReferenceNeverLeadsOutOfTheMailboxDirectory)
{
    std::string sibling = home_.path() + "/Mailboxes/Kept.mbox";
    fs::create_directories(sibling);
    std::ofstream(sibling + "/mbox") << "";
    // These lead to a neighbouring mailbox, the parent directory, the mailbox directory itself, an
    // absolute path, and upwards after a harmless first part.
    for (const char* reference : {"../Kept.mbox", "..", ".", "/tmp", "Kept.mbox/../.."}) {
        SCOPED_TRACE(reference);
        // Appended without passing the filter, so the reference reaches the mbox file and the
        // check made when it is read back is what counts.
        destination_->appendMessages({Message::messageWithString(
            std::string("From: bob@example.org\nSubject: x\nNext-Reference: ") + reference + ", , 1/1\n\n")});
        auto reread = BerkleyMessageRepository::repositoryWithPath(mailboxDirectory_ + "/mbox");
        EXPECT_EQ(NeXTmail::attachmentPathWithMessage(*reread->messageAtIndex(0)), "");
        // Deleting a message also deletes the directory it refers to, so a reference that was
        // believed here would take the neighbouring mailbox or this one with it. The two checks
        // below look for exactly that.
        ASSERT_TRUE(reread->deleteMessagesAtIndices({0}));
        EXPECT_TRUE(fs::exists(sibling + "/mbox"));
        EXPECT_TRUE(fs::exists(mailboxDirectory_));
    }

    // A reference that arrives with the mail is never taken for one of ours.
    fs::create_directories(mailboxDirectory_ + "/7.Other.attach");
    // The directory named here exists and belongs to another message. If the field were kept, this
    // message would show that document and remove it when deleted, so the filter drops the field.
    auto forged = Message::messageWithString("From: eve@example.org\nSubject: x\nNext-Reference: 7.Other.attach, , 1/1\n\n");
    filter_.filterIncomingMessage(forged, nullptr, destination_);
    EXPECT_FALSE(forged->header()->nextReference());
}

} // namespace

namespace {

TEST_F(NeXTmailTest, TransferredToAServerTheDocumentIsPackedAgain)
{
    auto message = packed("Doc", documentText());
    filter_.filterIncomingMessage(message, nullptr, destination_);
    destination_->appendMessages({message});
    auto source = BerkleyMessageRepository::repositoryWithPath(mailboxDirectory_ + "/mbox");
    // This repository keeps its messages in memory and has no directory to unpack into, so the
    // document has to travel inside the message.
    auto server = std::make_shared<testsupport::MemoryRepository>("server", 0, false);
    ASSERT_TRUE(server->transferMessagesAtIndices({0}, source));
    ASSERT_EQ(server->stored.size(), 1u);
    auto sent = server->stored[0];
    // A reference means something only beside the local mailbox, so the stored message must carry
    // the packed document in its place.
    EXPECT_FALSE(sent->header()->nextReference());
    ASSERT_TRUE(sent->header()->nextAttachment());

    // What the server holds unpacks to the same document.
    std::string elsewhere = home_.path() + "/Mailboxes/Elsewhere.mbox";
    fs::create_directories(elsewhere);
    // Parsed again from text, so the document is rebuilt only from what the server would hand
    // back.
    auto again = Message::messageWithString(sent->header()->description() + sent->body()->stringValue().value());
    // Called directly and not through the filter, decodeMessage returns the path of the directory
    // it made, which the checks below look into.
    std::string directory = NeXTmail::decodeMessage(*again, *again->header()->nextAttachment(), elsewhere, true);
    EXPECT_EQ(readFile(directory + "/figures.bin"), kBinary);
    EXPECT_TRUE(fs::exists(directory + "/index.rtf"));
}

} // namespace
