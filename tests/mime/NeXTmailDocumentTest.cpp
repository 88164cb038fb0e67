// Document directories as the viewer reads them: where the text is, which files become
// attachments, and names that would lead out of the directory.
#include "mime/NeXTmailDocument.h"

#include "model/AttachmentRegistry.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

using testsupport::writeFile;

// Pairs the name an attachment shows with the last component of its file's path, so the scratch
// directory doesn't matter. An empty second string means an attachment without a file; "?" means
// one that is no MessageTextAttachment and so can't have a path.
std::vector<std::pair<std::string, std::string>> attachmentsOf(const PDRichText& text)
{
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& placed : text.attachments()) {
        auto attachment = std::dynamic_pointer_cast<MessageTextAttachment>(placed.attachment);
        found.emplace_back(placed.attachment->fileName(), attachment ? fs::path(attachment->path()).filename().string() : "?");
    }
    return found;
}

TEST(NeXTmailDocumentTest, FindsTheTextWhereDocumentsKeepIt)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path in the directory, contents
        // Empty when the directory has nothing to show as text and readDocument should return no
        // document.
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"index.rtf", {{"index.rtf", "{\\rtf1 indexed}"}}, "indexed"},
        {"TXT.rtf", {{"TXT.rtf", "{\\rtf1 typed}"}}, "typed"},
        {"one directory down", {{"Doc.attach/index.rtf", "{\\rtf1 inside}"}}, "inside"},
        {"one plain text file", {{"notes.txt", "just text\n"}}, "just text\n"},
        {"nothing readable", {{"picture.tiff", "II*"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, so the files of one case can't be found by the next.
        testsupport::ScratchHome home;
        const std::string directory = home.path() + "/received";
        for (const auto& [path, contents] : c.files) {
            // Makes the document directory itself too, or "Doc.attach" below it where the case's
            // path has one.
            fs::create_directories(fs::path(directory + "/" + path).parent_path());
            writeFile(directory + "/" + path, contents);
        }
        auto document = NeXTmailDocument::readDocument(directory);
        // Stops the test on a mismatch, since the text is dereferenced below whenever there is a
        // document.
        ASSERT_EQ(document.has_value(), c.text.has_value());
        if (document) {
            EXPECT_EQ(document->string(), *c.text);
        }
    }
}

TEST(NeXTmailDocumentTest, FilesBecomeAttachmentsOnlyInsideTheDirectory)
{
    testsupport::ScratchHome home;
    const std::string directory = home.path() + "/Doc.attach";
    fs::create_directories(directory);
    // The file really exists where "../secret" leads, so an empty path in the result means the
    // name was refused, not that nothing was found.
    writeFile(home.path() + "/secret", "outside");
    // Three markers, each followed by its placeholder character. extra.pdf is left out on purpose
    // to show what happens to a file the text doesn't name.
    writeFile(directory + "/index.rtf",
              "{\\rtf1 a{{\\NeXTGraphic chart.tiff \\width0 \\height0}\\'ac}b"
              "{{\\NeXTGraphic ../secret \\width0 \\height0}\\'ac}c{{\\NeXTGraphic link \\width0 \\height0}\\'ac}}");
    writeFile(directory + "/chart.tiff", "II*");
    writeFile(directory + "/extra.pdf", "%PDF");
    // The name stays inside the directory but the target lies outside, so checking the name alone
    // would not be enough.
    fs::create_symlink(home.path() + "/secret", directory + "/link");

    auto document = NeXTmailDocument::readDocument(directory);
    ASSERT_TRUE(document);
    // Named files in order, unnamed ones at the end; a name leading out or a link has no file.
    EXPECT_EQ(attachmentsOf(*document), (std::vector<std::pair<std::string, std::string>>{
                                            {"chart.tiff", "chart.tiff"}, {"../secret", ""}, {"link", ""},
                                            {"extra.pdf", "extra.pdf"}}));
}

TEST(NeXTmailDocumentTest, WrittenDocumentsReadBackWithTheirFiles)
{
    testsupport::ScratchHome home;
    PDRichText text("two files: ");
    // A plain PDTextAttachment has a name but no file. It must keep its place in the text and read
    // back with an empty path.
    text.appendAttachment(std::make_shared<PDTextAttachment>("lost.txt", PDTextAttachment::IconKind::File));
    const std::string source = home.path() + "/kept.bin";
    // The length is given because the contents begin with a zero byte, where a plain literal would
    // end.
    writeFile(source, std::string("\x00\x01", 2));
    text.appendAttachment(std::make_shared<MessageTextAttachment>("kept.bin", source));
    text.appendAttachment(std::make_shared<MessageTextAttachment>("kept.bin", source));
    const std::string directory = home.path() + "/out";
    // The directory is made before writeDocument is called on it.
    fs::create_directories(directory);
    NeXTmailDocument::writeDocument(text, directory);
    EXPECT_TRUE(fs::exists(directory + "/TXT.rtf"));
    auto back = NeXTmailDocument::readDocument(directory);
    ASSERT_TRUE(back);
    // Two files of one name are kept apart.
    EXPECT_EQ(attachmentsOf(*back), (std::vector<std::pair<std::string, std::string>>{
                                        {"lost.txt", ""}, {"kept.bin", "kept.bin"}, {"kept-1.bin", "kept-1.bin"}}));
    // The second copy has the full contents under its new name, and the text refers to it by that
    // name, as the list above shows.
    EXPECT_EQ(testsupport::readFile(directory + "/kept-1.bin"), std::string("\x00\x01", 2));
}

} // namespace
