// The part tree and the streaming decoders, on bytes alone.
#include "mime/MIMEParser.h"
#include "mime/MIMEStreamDecoder.h"
#include "mime/PDUUCoder.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

// The result is a view into bytes, so the string behind it must outlive it. Offsets in a part
// count from the start of the whole input, not from the parent part, so nested parts are looked up
// the same way.
std::string_view bodyOf(std::string_view bytes, const MIMEPart& part)
{
    return bytes.substr(part.bodyOffset, part.bodyLength);
}

TEST(MimeParser, PartsPreambleAndEpilogueLieWhereTheBytesAre)
{
    const std::string bytes = "Subject: s\n"
                              "Content-Type: multipart/mixed;\n boundary=\"AB\"\n"
                              "\n"
                              "preamble\n"
                              "--ab\n"                                  // any letter case
                              "Content-Type: text/plain\n\nfirst\n"
                              "--AB  \r\n"                              // blanks after it
                              "Content-Type: message/rfc822\n\n\n"
                              "Subject: inner\n\ninner body\n"
                              "--ABC\n"                                 // a longer boundary: text
                              "--AB--\n"
                              "epilogue\n";
    MIMEPart root = MIMEParser::parseMessage(bytes);
    EXPECT_EQ(root.contentType(), "multipart/mixed");
    // The folded line is joined by dropping the line break and keeping the blank after it.
    EXPECT_EQ(root.field("content-type"), "multipart/mixed; boundary=\"AB\"");
    // The boundary keeps the case it was declared in, though the delimiter "--ab" has already
    // opened the first part.
    EXPECT_EQ(root.boundary, "AB");
    EXPECT_TRUE(root.closed);
    EXPECT_EQ(bytes.substr(root.preambleOffset, root.preambleLength), "preamble\n");
    EXPECT_EQ(bytes.substr(root.epilogueOffset, root.epilogueLength), "epilogue\n");
    ASSERT_EQ(root.children.size(), 2u);

    const MIMEPart& first = root.children[0];
    // The header's length takes in the empty line that ends it, so the body starts right behind
    // it.
    EXPECT_EQ(bytes.substr(first.headerOffset, first.headerLength), "Content-Type: text/plain\n\n");
    // The line break before a delimiter belongs to the delimiter: the source has "first\n", the
    // body only "first".
    EXPECT_EQ(bodyOf(bytes, first), "first");

    const MIMEPart& forwarded = root.children[1];
    EXPECT_EQ(forwarded.contentType(), "message/rfc822");
    ASSERT_EQ(forwarded.children.size(), 1u);
    const MIMEPart& inner = forwarded.children[0];
    EXPECT_EQ(inner.field("Subject"), "inner");
    // "--ABC" begins like the delimiter but goes on with a letter, so it stays in the body. The
    // line break after it goes to the closing "--AB--".
    EXPECT_EQ(bodyOf(bytes, inner), "inner body\n--ABC");
    // An extra empty line stands between the outer header and the inner message. It must be
    // skipped, or the inner message would begin with an empty header and have no Subject.
    EXPECT_EQ(inner.headerOffset, bytes.find("Subject: inner"));
}

// A stretch of a file, read a few bytes at a time, gives the tree its bytes in memory give.
TEST(MimeParser, AFileReadInPiecesGivesTheSameTree)
{
    std::string message = "Content-Type: multipart/mixed; boundary=b\n\npre\n";
    // Bodies grow from 0 to 203 bytes in steps of 7, so delimiters fall at changing places within
    // the read pieces. The "--bx" lines look like delimiters until their last letter is read.
    for (int i = 0; i < 30; ++i)
        message += "--b\r\nContent-Type: text/plain\r\n\r\n" + std::string(i * 7, 'x') + "\n--bx\n";
    message += "--b\nContent-Type: message/rfc822\n\n\r\nSubject: in\n\nbody\n--b--   \nafter\n";
    testsupport::ScratchHome home;
    const std::string path = home.path() + "/mbox";
    testsupport::writeFile(path, "From x\n" + message + "From y\n");
    MIMEPart inMemory = MIMEParser::parseMessage(message);
    // Thirty text parts and the forwarded message. Without this check, two equally wrong trees
    // could still compare equal.
    ASSERT_EQ(inMemory.children.size(), 31u);
    // The small sizes cut through line ends and delimiters; the last is larger than the whole
    // file, so one read can hold it all.
    for (size_t piece : {1u, 2u, 5u, 64u, 1u << 20}) {
        SCOPED_TRACE(piece);
        MIMEParserSettings settings;
        settings.readPiece = piece;
        // "From x\n" is 7 bytes, so the stretch starts behind it and ends before "From y".
        // Equality with the tree from memory also means that offsets count from the start of the
        // stretch, not of the file.
        MIMEFileBytes file(path, 7, message.size());
        EXPECT_TRUE(MIMEParser::parseMessage(file, settings) == inMemory);
    }
}

TEST(MimeParser, HeaderLinesThatAreNoFields)
{
    // Lines that are no fields are counted in skipped only when the header holds a field as well.
    // "Message removed" alone gives 0 and 0 and is all body, while the two html lines after a
    // Content-Type give 2 and leave the body empty.
    struct Case {
        const char* name;
        std::string part;
        size_t fields;
        size_t skipped;
        const char* body;
    } cases[] = {
        {"skipped, header kept", "Content-Type: text/html\n<html>\n</html>\n", 1, 2, ""},
        {"folded back onto a field ending in ;", "Content-Type: application/zip;\nname=\"f.zip\"\n\ndata", 1, 0, "data"},
        {"no field at all: all body", "Message removed\n", 0, 0, "Message removed\n"},
        {"an empty header", "\nbody\n", 0, 0, "body\n"},
        {"continuation after a skipped line is skipped too", "A: 1\nnot a field\n more\n\nb", 1, 2, "b"},
        {"no empty line", "A: 1\nB: 2\n", 2, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MIMEPart part = MIMEParser::parsePart(c.part, 0, c.part.size());
        EXPECT_EQ(part.fields.size(), c.fields);
        EXPECT_EQ(part.skippedLines.size(), c.skipped);
        EXPECT_EQ(bodyOf(c.part, part), c.body);
    }
    // The second line has no leading blank, yet it is joined because the field before it ends in
    // ";". One space is put in at the joint.
    std::string zip = "Content-Type: application/zip;\nname=\"f.zip\"\n\n";
    EXPECT_EQ(MIMEParser::parsePart(zip, 0, zip.size()).field("Content-Type"), "application/zip; name=\"f.zip\"");
}

TEST(MimeParser, LimitsStopTheTreeWithoutLosingBytes)
{
    // Nesting: below the limit, a part's body stands unparsed.
    std::string nested = "Content-Type: text/plain\n\ninnermost\n";
    // Wraps from the inside out, giving ten message/rfc822 layers around the text part.
    for (int i = 0; i < 10; ++i)
        nested = "Content-Type: message/rfc822\n\n" + nested;
    MIMEParserSettings settings;
    settings.maximumDepth = 3;
    MIMEPart root = MIMEParser::parseMessage(nested, settings);
    const MIMEPart* at = &root;
    int depth = 0;
    while (!at->children.empty())
        at = &at->children[0], ++depth;
    // The root is at depth 0, so the limit of 3 leaves four layers parsed. The fourth holds the
    // other six and the text as plain body bytes.
    EXPECT_EQ(depth, 3);
    EXPECT_NE(bodyOf(nested, *at).find("innermost"), std::string_view::npos);

    // Parts: the count is over the whole tree.
    std::string many = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < 50; ++i)
        many += "--b\n\npart\n";
    many += "--b--\n";
    // Starts again from the defaults, so that the depth limit above doesn't act here too.
    settings = {};
    settings.maximumParts = 20;
    root = MIMEParser::parseMessage(many, settings);
    // All 20 are children, so the root itself doesn't count towards the limit.
    EXPECT_EQ(root.children.size(), 20u);
    EXPECT_TRUE(root.partsDropped);

    // Header size: the lines after the limit are body.
    std::string longHeader = "A: " + std::string(100, 'a') + "\nB: b\n\nbody";
    settings = {};
    settings.maximumHeaderSize = 50;
    MIMEPart part = MIMEParser::parsePart(longHeader, 0, longHeader.size(), settings);
    EXPECT_TRUE(part.headerTruncated);
    // The first line alone is over 100 bytes against a limit of 50, so no line fits and the body
    // begins at the very start.
    EXPECT_EQ(part.bodyOffset, 0u);
}

// Every decoder gives the same bytes however its input is cut: whole, at each position,
// and byte by byte.
TEST(MimeStreamDecoders, PiecesOfAnySizeDecodeAlike)
{
    using Make = std::function<std::unique_ptr<MIMEStreamDecoder>()>;
    // Both helpers return a maker instead of a decoder, so the table holds no decoder state and
    // each case builds its own.
    auto transfer = [](const char* encoding) -> Make { return [=] { return makeTransferDecoder(encoding); }; };
    auto charset = [](const char* name) -> Make { return [=] { return std::make_unique<MIMECharsetDecoder>(name); }; };
    struct Case {
        const char* name;
        Make make;
        std::string input;
        std::string output;
        // Faults counted while decoding goes on. In "aGV*sb!G8=" the two stray characters are
        // passed over and counted. In "a=4Gb =od= x=" three "=" signs stay as text and give 3,
        // while the one that ends the input is dropped.
        size_t damage;
    } cases[] = {
        {"base64", transfer("base64"), "aGVsbG8g\r\nd29y bGQ=\nignored", "hello world", 0},
        {"base64 without padding", transfer("Base64"), "aGVsbG8", "hello", 0},
        {"base64 with stray characters", transfer("base64"), "aGV*sb!G8=", "hello", 2},
        {"quoted-printable", transfer("quoted-printable"), "caf=C3=A9 =\r\nsoft =  \nbreaks", "caf\xC3\xA9 soft breaks", 0},
        {"quoted-printable kept as it stands", transfer("quoted-printable"), "a=4Gb =od= x=", "a=4Gb =od= x", 3},
        {"uuencode", transfer("x-uuencode"), "junk\n" + PDUUCoder::uuencodeData("hello, world\n", "dir/h.txt", 0600),
         "hello, world\n", 0},
        {"identity", transfer("8bit"), "as\x80it\nis", "as\x80it\nis", 0},
        {"utf-8", charset("utf-8"), "caf\xC3\xA9 \xE2\x82\xAC \xFF", "caf\xC3\xA9 \xE2\x82\xAC \xEF\xBF\xBD", 1},
        {"utf-16 without a mark", charset("utf-16"), std::string("\x00h\x00i\x20\xAC", 6), "hi\xE2\x82\xAC", 0},
        {"iso-2022-jp", charset("iso-2022-jp"), "\x1B$B$3\x1B(B!", "\xE3\x81\x93!", 0},
        {"no charset: UTF-8 where valid, else ISO-8859-1", charset(""), "caf\xE9 \xC3\xA9", "caf\xC3\xA9 \xC3\xA9", 1},
        {"latin-1", charset("ISO-8859-1"), "caf\xE9", "caf\xC3\xA9", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoder = c.make();
        EXPECT_EQ(decoder->decodeAll(c.input), c.output);
        EXPECT_EQ(decoder->damage(), c.damage);
        // The cut runs up to and including the size, so an empty first piece and an empty last
        // piece are tried as well.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            std::string out;
            // One decoder serves all the cuts, so init() has to clear what the run before left
            // behind.
            decoder->init();
            decoder->more(std::string_view(c.input).substr(0, cut), out);
            decoder->more(std::string_view(c.input).substr(cut), out);
            // Input may end in the middle of a unit: "aGVsbG8" leaves three characters after
            // "hel", and only finish() can know that no fourth will come.
            decoder->finish(out);
            EXPECT_EQ(out, c.output) << "cut at " << cut;
        }
        std::string out;
        decoder->init();
        // The view covers only the loop variable, so a decoder has to copy what it needs before
        // more() returns.
        for (char ch : c.input)
            decoder->more(std::string_view(&ch, 1), out);
        decoder->finish(out);
        EXPECT_EQ(out, c.output) << "byte by byte";
    }
    MIMEUUDecoder uu;
    uu.decodeAll(PDUUCoder::uuencodeData("x", "dir/h.txt", 0600));
    // The directory given to the encoder does not come back with the name.
    EXPECT_EQ(uu.name(), "h.txt");
    EXPECT_EQ(uu.mode(), 0600u);
    EXPECT_TRUE(uu.sawEnd());
}

} // namespace
