#include "storage/MailboxScanner.h"

#include "foundation/PDFileDescriptor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_literals;

namespace {

// What a scan found, as plain values.
struct Tables {
    std::vector<uint64_t> messageOffsets;
    std::vector<uint64_t> bodyOffsets;
    std::vector<std::string> headers;
    std::vector<uint32_t> sizes;
    bool operator==(const Tables&) const = default;
};

Tables scanned(const std::string& path, unsigned parts)
{
    auto fd = PDFileDescriptor::openFile(path, O_RDONLY);
    auto result = MailboxScanner::scan(fd.get(), path, parts);
    EXPECT_FALSE(result.error);
    Tables tables{result.messageOffsets, result.bodyOffsets, {}, {}};
    for (size_t i = 0; i < result.headers.size(); ++i) {
        EXPECT_EQ(result.headers[i]->index(), i);
        tables.headers.emplace_back(result.headers[i]->header().text());
        tables.sizes.push_back(result.headers[i]->size());
    }
    return tables;
}

// The rule read line by line: every line starting with "From " begins a message, whose
// header runs to its first empty line or the next message.
Tables expected(std::string_view text)
{
    Tables tables;
    bool inHeader = false;
    size_t start = 0;
    auto closeHeader = [&](uint64_t bodyOffset) {
        tables.bodyOffsets.push_back(bodyOffset);
        inHeader = false;
    };
    while (start < text.size()) {
        size_t newline = text.find('\n', start);
        size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(start, end - start);
        if (line.starts_with("From ")) {
            if (inHeader)
                closeHeader(start);
            tables.messageOffsets.push_back(start);
            tables.headers.emplace_back();
            inHeader = true;
        } else if (inHeader && (line == "\n" || line == "\r\n")) {
            closeHeader(end);
        }
        if (inHeader) {
            tables.headers.back() += line;
            if (!line.ends_with('\n'))
                tables.headers.back() += '\n';
        }
        start = end;
    }
    if (inHeader)
        closeHeader(text.size());
    tables.messageOffsets.push_back(text.size());
    for (size_t i = 0; i + 1 < tables.messageOffsets.size(); ++i)
        tables.sizes.push_back(static_cast<uint32_t>(tables.messageOffsets[i + 1] - tables.messageOffsets[i]));
    return tables;
}

TEST(MailboxScanner, AnyNumberOfPartsReadsTheSameMessages)
{
    // Part boundaries fall in every kind of place: inside separators, headers running into
    // the next message, lines longer than a read block, CR LF and NUL bytes.
    std::string text = "text before any message\nFrom nobody\n";
    text.insert(0, "preamble From not a separator\n");
    for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(i);
        text += "From sender" + n + "@example.org Thu Dec 31 10:00:00 2026\n"
                "Subject: message " + n + "\n"
                "Received: from a\n\tby b\n";
        switch (i % 5) {
        case 0:
            text += "\nbody " + n + "\n>From escaped\n\n\nFrom in the body starts one\n";
            break;
        case 1:
            text += "X-Crlf: yes\r\n\r\nbody\r\nFrom \r\n";
            break;
        case 2:
            break; // the next separator ends the header
        case 3:
            text += "\n" + std::string(1500000, 'x') + "\nshort\n";
            break;
        case 4:
            text += "X-Long: " + std::string(1200000, 'h') + "\n\nnul\0byte\n"s;
            break;
        }
    }
    text += "From last Thu Dec 31 10:00:00 2026\nSubject: no final line feed\n\nend";
    testsupport::ScratchHome home;
    std::string path = home.path() + "/mbox";
    testsupport::writeFile(path, text);

    Tables whole = scanned(path, 1);
    EXPECT_EQ(whole, expected(text));
    for (unsigned parts : {2u, 3u, 7u, 16u, 61u, 500u, 4096u}) {
        SCOPED_TRACE(parts);
        EXPECT_EQ(scanned(path, parts), whole);
    }
}

TEST(MailboxScanner, SmallAndEmptyFilesInManyParts)
{
    testsupport::ScratchHome home;
    std::string path = home.path() + "/mbox";
    for (std::string text : {"", "From a\n", "From", "x\nFrom a\n\nFrom b\nFrom c\n\n"}) {
        SCOPED_TRACE(text);
        testsupport::writeFile(path, text);
        for (unsigned parts : {1u, 2u, 5u, 100u})
            EXPECT_EQ(scanned(path, parts), expected(text));
    }
}

TEST(MailboxScanner, ReadErrorIsReturnedWithNothingRead)
{
    testsupport::ScratchHome home;
    auto fd = PDFileDescriptor::openFile(home.path(), O_RDONLY | O_DIRECTORY);
    auto result = MailboxScanner::scan(fd.get(), home.path(), 1);
    EXPECT_TRUE(result.error);
    EXPECT_TRUE(result.headers.empty());
    EXPECT_EQ(result.messageOffsets, std::vector<uint64_t>{0});
}

} // namespace

namespace {

// A message whose body holds unquoted "From " lines, with a Content-Length of length.
std::string mboxcl2Message(const std::string& name, const std::string& body, const std::string& length)
{
    return "From " + name + "@example.org Thu Dec 31 10:00:00 2026\nSubject: " + name + "\nContent-Length: " +
           length + "\n\n" + body;
}

} // namespace

// mboxcl2: a Content-Length that ends the body at the end of the file, or on an empty line
// before the next separator or the end, is trusted over the "From " lines inside the body;
// any other is ignored and the file is read by its separator lines, whatever the parts.
TEST(MailboxScanner, ContentLengthIsTrustedWhereItLandsOnAMessageEnd)
{
    std::string body = "Hello\nFrom here on the text is quoted by nobody\nbye\n";
    std::string big;
    for (int i = 0; i < 3000; ++i)
        big += "From line " + std::to_string(i) + " of a long body\n";
    const std::string length = std::to_string(body.size());
    const std::string next = "From next@example.org Thu Dec 31 10:00:00 2026\nSubject: next\n\nnext body\n";
    struct Case {
        const char* name;
        std::string text;
        size_t messages; // when 0: as many as the separator lines say
    } cases[] = {
        {"before the next message", mboxcl2Message("a", body, length) + "\n" + next, 2},
        {"at the end of the file", mboxcl2Message("a", body, length), 1},
        {"on an empty last line", mboxcl2Message("a", body, length) + "\n", 1},
        {"a long body in many parts", mboxcl2Message("a", big, std::to_string(big.size())) + "\n" + next +
                                          mboxcl2Message("c", big, std::to_string(big.size())), 3},
        {"length too short", mboxcl2Message("a", body, std::to_string(body.size() - 3)) + "\n" + next, 0},
        {"length runs into the next message", mboxcl2Message("a", body, std::to_string(body.size() + 1)) + next, 0},
        {"length past the end", mboxcl2Message("a", body, "100000") + "\n" + next, 0},
        {"no number", mboxcl2Message("a", body, length + "x") + "\n" + next, 0},
    };
    testsupport::ScratchHome home;
    std::string path = home.path() + "/mbox";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::writeFile(path, c.text);
        Tables whole = scanned(path, 1);
        if (c.messages == 0) {
            EXPECT_EQ(whole, expected(c.text));
        } else {
            ASSERT_EQ(whole.headers.size(), c.messages);
            EXPECT_EQ(whole.messageOffsets.back(), c.text.size());
            // Each message found begins with its own header.
            for (size_t i = 0; i < c.messages; ++i)
                EXPECT_NE(whole.headers[i].find("Subject: "), std::string::npos) << whole.headers[i];
        }
        for (unsigned parts : {2u, 3u, 7u, 64u})
            EXPECT_EQ(scanned(path, parts), whole) << parts << " parts";
    }
}
