// Messages made by other mail programs (Python's email package, mpack, mutt), decoded and
// compared with what those programs were given: the text of each text part, in order, and
// every attached file byte for byte. tests/data/mime/corpus/generate.py made them. The
// "damaged-", "charset-", "qp-" and "bounce-" cases are small copies of damage found in
// real mail: parameters broken off their field, HTML without its empty line, UTF-7 under
// its long name, "=" that starts no escape, a forwarded message without any header.
#include "foundation/PDStringExtensions.h"
#include "DecodingEnvironment.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"
#include "model/Message.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using testsupport::readFile;

const std::string corpusDirectory = std::string(PELLWIN_TEST_DATA) + "/mime/corpus";

struct Expected {
    std::vector<std::string> texts;
    // (md5, name) per attached file, in message order.
    std::vector<std::pair<std::string, std::string>> attachments;
};

// "text <byte count>\n<bytes>\n" and "attachment <md5> <name>\n" records.
Expected readExpected(const std::string& path)
{
    std::string contents = readFile(path);
    Expected expected;
    std::size_t at = 0;
    while (at < contents.size()) {
        std::size_t lineEnd = contents.find('\n', at);
        std::string line = contents.substr(at, lineEnd - at);
        at = lineEnd + 1;
        if (line.rfind("text ", 0) == 0) {
            std::size_t length = std::stoul(line.substr(5));
            expected.texts.push_back(contents.substr(at, length));
            at += length + 1;
        } else if (line.rfind("attachment ", 0) == 0) {
            expected.attachments.emplace_back(line.substr(11, 32), line.substr(44));
        } else {
            ADD_FAILURE() << path << ": unreadable line: " << line;
            break;
        }
    }
    return expected;
}

std::vector<std::string> corpusNames()
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(corpusDirectory))
        if (entry.path().extension() == ".eml")
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Line ends as the reader sees them: a text part's CRLFs are shown as line feeds.
std::string withLineFeeds(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

class Corpus : public ::testing::TestWithParam<std::string>, protected DecodingEnvironment {};

TEST_P(Corpus, DecodesToTheTextAndFilesItWasMadeFrom)
{
    const std::string base = corpusDirectory + "/" + GetParam();
    Expected expected = readExpected(base + ".expected");
    auto message = Message::messageWithString(readFile(base + ".eml"));
    message->userInfo()[PDTopLevelMessage] = true;

    auto decoded = MIME::decodedMessage(message, true);
    std::string text = withLineFeeds(decoded.text.plainText());

    // Each text part appears whole and in order.
    std::size_t from = 0;
    for (const auto& part : expected.texts) {
        std::size_t found = text.find(part, from);
        ASSERT_NE(found, std::string::npos) << "missing text part:\n" << part << "\nin:\n" << text;
        from = found + part.size();
    }

    // Every attachment is shown where it stands and saved byte for byte.
    ASSERT_EQ(decoded.attachments.size(), expected.attachments.size()) << text;
    for (std::size_t i = 0; i < expected.attachments.size(); ++i) {
        const auto& attachment = decoded.attachments[i];
        const auto& [md5, name] = expected.attachments[i];
        EXPECT_EQ(attachment->preferredFileName(), name);
        EXPECT_NE(text.find("[Attachment: " + name + "]"), std::string::npos) << text;
        ASSERT_TRUE(fs::is_regular_file(attachment->path())) << attachment->path();
        EXPECT_EQ(PDString::stringWithMD5Encoding(readFile(attachment->path())), md5) << name;
    }

    // Nothing is left over but attachment markers, the separator before a forwarded
    // message and that message's header: no encoded text, no HTML, no MIME headers.
    EXPECT_EQ(text.find("Content-Transfer-Encoding"), std::string::npos) << text;
    EXPECT_EQ(text.find("<html>"), std::string::npos) << text;
    EXPECT_EQ(text.find("=3D"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Messages, Corpus, ::testing::ValuesIn(corpusNames()),
                         [](const auto& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
