/*
 * Checks, byte for byte, what the string helpers and the Base64 coder return for given input. Most
 * tests are tables: a row holds the input with its expected results, and a loop passes the input
 * to the helper and compares, naming the row on failure. All text is handled as bytes, so the
 * separators U+2028 and U+2029 appear as three-byte UTF-8 sequences and letters outside ASCII are
 * plain bytes. The tests share only these two constants and the line-collecting helper, so they
 * can run in any order.
 */
#include "foundation/PDDataExtensions.h"
#include "foundation/PDException.h"
#include "foundation/PDStringExtensions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::string LS = "\xE2\x80\xA8"; // U+2028 LINE SEPARATOR
const std::string PS = "\xE2\x80\xA9"; // U+2029 PARAGRAPH SEPARATOR

// Drains the enumerator until it returns no value, then asks once more to check that a finished
// enumerator stays finished. The loop tests whether a line is present, not whether it has text.
std::vector<std::string> allLines(const std::string& text)
{
    std::vector<std::string> lines;
    auto lineEnumerator = PDString::lineEnumerator(text);
    while (auto line = lineEnumerator.nextObject())
        lines.push_back(*line);
    EXPECT_FALSE(lineEnumerator.nextObject());
    return lines;
}

TEST(PDString, LineEnumeratorSplitsAfterLineFeedsOnly)
{
    using Lines = std::vector<std::string>;
    EXPECT_EQ(allLines("a\nb"), (Lines{"a\n", "b"}));
    EXPECT_EQ(allLines("a\n"), (Lines{"a\n"}));
    EXPECT_EQ(allLines(""), Lines{});
    // A carriage return alone does not end a line, so "b\rc\n" stays in one piece, while the
    // second of two line feeds forms a line of its own. A final line feed adds no empty line after
    // it.
    EXPECT_EQ(allLines("a\r\nb\rc\n\n"), (Lines{"a\r\n", "b\rc\n", "\n"}));
}

TEST(PDString, NewlineTrimming)
{
    struct Row {
        std::string in, withoutTermination, withoutPrefix;
    };
    // The two helpers are not symmetrical. Termination removal takes off one "\n" or one "\r\n",
    // so "text\n\n" keeps a line feed and a lone "\r" stays. Prefix removal takes the whole
    // leading run, U+2028 and U+2029 included, but stops at a space, which is why " \ntext" is
    // unchanged.
    const Row rows[] = {
        {"text\r\n", "text", "text\r\n"},
        {"text\n", "text", "text\n"},
        {"text\r", "text\r", "text\r"},
        {"text\n\n", "text\n", "text\n\n"},
        {"\r\n\n" + LS + PS + "text", "\r\n\n" + LS + PS + "text", "text"},
        {" \ntext", " \ntext", " \ntext"},
        {"", "", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PDString::stringWithoutNewlineTermination(row.in), row.withoutTermination) << row.in;
        EXPECT_EQ(PDString::stringWithoutNewlinePrefix(row.in), row.withoutPrefix) << row.in;
    }
}

TEST(PDString, WhitespaceIsExactlySixCharacters)
{
    struct Row {
        std::string in;
        bool prefix, suffix;
        std::string withoutPrefix, withoutSuffix;
    };
    // The six are space, tab, CR, LF, U+2028 and U+2029. Vertical tab, form feed and the no-break
    // space do not count. A string of blanks only has both a prefix and a suffix, and either
    // removal empties it; the empty string has neither.
    const Row rows[] = {
        {" \t\r\nx y\n\t ", true, true, "x y\n\t ", " \t\r\nx y"},
        {LS + "x" + PS, true, true, "x" + PS, LS + "x"},
        {"\vx\f", false, false, "\vx\f", "\vx\f"},          // vertical tab, form feed
        {"\xC2\xA0x\xC2\xA0", false, false, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"}, // NBSP
        {"x", false, false, "x", "x"},
        {"", false, false, "", ""},
        {"   ", true, true, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(PDString::hasWhitespacePrefix(row.in), row.prefix);
        EXPECT_EQ(PDString::hasWhitespaceSuffix(row.in), row.suffix);
        EXPECT_EQ(PDString::stringWithoutWhitespacePrefix(row.in), row.withoutPrefix);
        EXPECT_EQ(PDString::stringWithoutWhitespaceSuffix(row.in), row.withoutSuffix);
    }
}

TEST(PDString, CaseFoldingIsAsciiOnly)
{
    struct Row {
        std::string_view a, b;
        int order;
    };
    // The order is compared for equality, so the result must be exactly -1, 0 or 1 and not just
    // carry the right sign. Folding goes to lower case: '[' is 0x5B and 'a' is 0x61, giving -1,
    // whereas folding to upper case would compare 0x5B with 0x41 and turn the order round.
    const Row rows[] = {
        {"Subject:", "subject:", 0},  {"abc", "abd", -1},       {"abd", "ABC", 1},
        {"ab", "abc", -1},            {"abc", "ab", 1},         {"", "", 0},
        {"\xC4", "\xE4", -1},         // Latin-1 letters are bytes, not folded
        {"[", "a", -1},               // '[' sorts below 'a' once 'A'-'Z' are folded
    };
    for (const Row& row : rows)
        EXPECT_EQ(PDString::compareIgnoringCase(row.a, row.b), row.order) << row.a << " " << row.b;
    EXPECT_TRUE(PDString::hasPrefixIgnoringCase("CONTENT-type: text", "Content-Type:"));
    EXPECT_FALSE(PDString::hasPrefixIgnoringCase("Cont", "Content"));
    EXPECT_EQ(PDString::lowercaseString("MiXeD \xC4"), "mixed \xC4");
}

TEST(PDString, TrimmingViews)
{
    EXPECT_EQ(PDString::stripLeadingWhitespace("\xE2\x80\xA8 \tx y "), "x y ");
    EXPECT_EQ(PDString::stripTrailingWhitespace(" x y\r\n\xE2\x80\xA9"), " x y");
    // Unlike stringWithoutNewlineTermination, this takes off the whole run of line ending
    // characters: all three go from "value\r\n\n". A space before them stays.
    EXPECT_EQ(PDString::stripTrailingLineEnding("value\r\n\n"), "value");
    EXPECT_EQ(PDString::stripTrailingLineEnding("value \n"), "value ");
    // An index equal to the size is allowed and gives 0. In the next check only two of the
    // separator's three bytes are left, so the lookup has to compare the remaining length before
    // it matches.
    EXPECT_EQ(PDString::whitespaceLengthAt("ab", 2), 0u);
    EXPECT_EQ(PDString::whitespaceLengthAt("a\xE2\x80", 1), 0u) << "a cut separator is no whitespace";
}

TEST(PDString, WhitespaceRemovalRespectsQuotesAndEscapes)
{
    const std::string text = "a \"b c\" d\\ e";
    struct Row {
        const char* name;
        std::string in;
        bool ignoringEscapes, ignoringQuotes;
        std::string want;
    };
    // A true flag switches a protection off. With both on, the space inside the quotes and the one
    // after the backslash survive, and the other two go. In the escaped quote row the \" does not
    // close the stretch, so the space before b stays, and only the one after the real closing
    // quote is removed.
    const Row rows[] = {
        {"both protections", text, false, false, "a\"b c\"d\\ e"},
        {"escapes only", text, false, true, "a\"bc\"d\\ e"},
        {"quotes only", text, true, false, "a\"b c\"d\\e"},
        {"neither", text, true, true, "a\"bc\"d\\e"},
        {"escaped quote keeps the stretch open", "\"a\\\" b\" c", false, false, "\"a\\\" b\"c"},
        {"separators go too", "a" + LS + "b" + PS + "\tc", true, true, "abc"},
        {"nothing to remove", "abc", false, false, "abc"},
        {"empty", "", false, false, ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PDString::stringWithoutWhitespace(row.in, row.ignoringEscapes, row.ignoringQuotes),
                  row.want)
            << row.name;
    // Leaving out the last flag gives the "escapes only" result and leaving out both gives
    // "neither", so both flags default to true: plain calls remove every whitespace character.
    EXPECT_EQ(PDString::stringWithoutWhitespace(text, false), "a\"bc\"d\\ e");
    EXPECT_EQ(PDString::stringWithoutWhitespace(text), "a\"bc\"d\\e");
}

TEST(PDString, ReplacingNeverSearchesAReplacementAgain)
{
    struct Row {
        std::string in, target, replacement;
        unsigned options;
        std::string want;
        bool replaced;
    };
    // The search goes on behind the inserted text. With "." replaced by "..", searching the
    // replacement again would find a new match each time and never finish. An empty target matches
    // nothing and reports false, leaving the text as it was.
    const Row rows[] = {
        {"a.b.c", ".", "..", 0, "a..b..c", true},
        {"aaa", "a", "aa", 0, "aaaaaa", true},
        {"abab", "ab", "", 0, "", true},
        {"Re: RE: re: x", "re: ", "", PDCaseInsensitiveSearch, "x", true},
        {"Re: RE: x", "re: ", "", PDLiteralSearch, "Re: RE: x", false},
        {"xyz", "", "q", 0, "xyz", false},
        {"", "a", "b", 0, "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in + " / " + row.target);
        std::string text = row.in;
        EXPECT_EQ(PDString::replaceInstancesOfString(text, row.target, row.options, row.replacement),
                  row.replaced);
        EXPECT_EQ(text, row.want);
        EXPECT_EQ(PDString::stringByReplacingInstancesOfString(row.in, row.target, row.options,
                                                               row.replacement),
                  row.want);
    }

    std::string text = "a-b-c-d";
    // The range is a start and a length: 2 and 3 cover "b-c", so only the hyphen at index 3
    // changes. The same call then finds "b+c" in the range and returns false, although hyphens
    // remain outside it.
    EXPECT_TRUE(PDString::replaceInstancesOfString(text, "-", 2, 3, 0, "+"));
    EXPECT_EQ(text, "a-b+c-d");
    EXPECT_FALSE(PDString::replaceInstancesOfString(text, "-", 2, 3, 0, "+"));
    EXPECT_EQ(PDString::stringByReplacingInstancesOfString("a\r\nb", "\r\n", "\n"), "a\nb");
    try {
        // Start 5 plus length 9 is 14, past the end of the seven characters, so the call must
        // throw and not shorten the range.
        PDString::replaceInstancesOfString(text, "-", 5, 9, 0, "+");
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSRangeException);
    }
}

TEST(PDString, QuotingLeavesADanglingPrefixAfterAFinalLineFeed)
{
    struct Row {
        std::string in, prefix, want;
    };
    // The prefix goes in at the start and after every line feed, whether or not text follows. So
    // the empty string becomes the prefix alone, and a final line feed leaves a prefix at the end.
    const Row rows[] = {
        {"one\ntwo\n", "> ", "> one\n> two\n> "},
        {"one\ntwo", "> ", "> one\n> two"},
        {"", "> ", "> "},
        {"a\n\nb", "| ", "| a\n| \n| b"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PDString::quotedStringWithQuotePrefix(row.in, row.prefix), row.want) << row.in;
        std::string text = row.in;
        PDString::quoteWithQuotePrefix(text, row.prefix);
        EXPECT_EQ(text, row.want);
    }
    EXPECT_EQ(PDString::quotedString("x\n"), "> x\n> ");
    std::string text = "a\nb";
    PDString::quote(text);
    EXPECT_EQ(text, "> a\n> b");

    std::string partial = "Hi\nquoted\nhere\nBye";
    // "quoted\n" is 7 bytes and "here\n" is 5, so the 12 bytes from index 3 end with a line feed.
    // The prefix due after it lands before "Bye", which lies outside the range.
    PDString::quoteRange(partial, 3, 12, ">");
    EXPECT_EQ(partial, "Hi\n>quoted\n>here\n>Bye");
}

TEST(PDString, SeparatedPathComponents)
{
    // The "~" row is expected to expand to this directory, so the object has to live until the
    // loop is done.
    testsupport::ScratchHome home;
    using Parts = std::vector<std::string>;
    struct Row {
        std::string path;
        Parts want;
    };
    // Slash and backslash both separate, and runs of them count as one. A leading separator
    // becomes a component of its own, in the form it was written. "." disappears and ".." takes
    // the component before it away, so "a/./b/../c/" leaves a and c.
    const Row rows[] = {
        {"/usr/spool/mail", {"/", "usr", "spool", "mail"}},
        {"a//b", {"a", "b"}},
        {"a/./b/../c/", {"a", "c"}},
        {"Folder\\Inbox\\\\mbox", {"Folder", "Inbox", "mbox"}},
        {"\\share\\box", {"\\", "share", "box"}},
        {"~/Mailboxes", {"/", "Mailboxes"}},
        {"mbox", {"mbox"}},
        {"", {}},
    };
    for (const Row& row : rows) {
        Parts want = row.want;
        if (row.path.starts_with("~")) {
            // The home path is known only at run time, so the value in the table is replaced by
            // the components of the scratch home plus the last name.
            want = PDString::separatedPathComponents(home.path());
            want.push_back("Mailboxes");
        }
        EXPECT_EQ(PDString::separatedPathComponents(row.path), want) << row.path;
    }
    EXPECT_EQ(PDString::pathSeparatorCharacterSet(), "\\/");
}

// RFC 1321, appendix A.5.
TEST(PDString, MD5MatchesTheReferenceVectors)
{
    struct Row {
        std::string in, digest;
    };
    // Digests are 32 lower-case hex digits. The 62-character row has no room for MD5's padding in
    // its first 64-byte block, and the 80-character row fills more than one block with data.
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // The APOP example of RFC 1939: time stamp followed by the secret.
        {"<1896.697170952@dbc.mtview.ca.us>tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PDString::stringWithMD5Encoding(row.in), row.digest) << row.in;
}

// RFC 4648, section 10, with this encoder's line feeds.
TEST(PDData, Base64ReferenceVectorsAndLineBreaks)
{
    struct Row {
        std::string data, encoded;
    };
    // A line feed follows padding, but not a whole group on a short line: "foo" gives "Zm9v" with
    // nothing after it. The last row passes its length because the string would otherwise end at
    // the leading zero byte.
    const Row rows[] = {
        {"", ""},
        {"f", "Zg==\n"},
        {"fo", "Zm8=\n"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg==\n"},
        {"fooba", "Zm9vYmE=\n"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\xff\x10", 3), "AP8Q"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PDData::encodedBase64Value(row.data), row.encoded) << row.data;
        EXPECT_EQ(PDData::decodedBase64Value(row.encoded), row.data) << row.encoded;
    }

    std::string bytes(200, '\0');
    // Multiplying by 7, modulo 256, gives 200 different byte values, so a lost or swapped byte
    // shows up in the round trip.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    struct Size {
        std::size_t length;
        std::size_t chars;
        bool finalLineFeed;
        std::size_t lineFeeds;
    };
    // 57 bytes make 19 groups of four, which is 76 characters, a full line. The chars column
    // leaves line feeds out: 58 bytes give 76 + 4 = 80 characters and two line feeds, one for the
    // full line and one after the padded group.
    const Size sizes[] = {
        {57, 76, true, 1},   // one full line
        {3, 4, false, 0},    // a whole group, not a whole line
        {1, 4, true, 1},     // padded
        {60, 80, false, 1},  // a line and a whole group
        {58, 80, true, 2},   // a line and a padded group
        {114, 152, true, 2}, // two full lines
    };
    for (const Size& s : sizes) {
        SCOPED_TRACE(s.length);
        std::string encoded = PDData::encodedBase64Value(bytes.substr(0, s.length));
        EXPECT_EQ(encoded.size() - s.lineFeeds, s.chars);
        EXPECT_EQ(std::count(encoded.begin(), encoded.end(), '\n'),
                  static_cast<std::ptrdiff_t>(s.lineFeeds));
        EXPECT_EQ(encoded.ends_with('\n'), s.finalLineFeed);
        if (s.length >= 57) {
            EXPECT_EQ(encoded.find('\n'), 76u);
        }
        EXPECT_EQ(PDData::decodedBase64Value(encoded), bytes.substr(0, s.length));
    }
}

TEST(PDData, Base64DecodingSkipsLineBreaksAndStrayCharactersAndStopsAtPadding)
{
    struct Row {
        std::string encoded, data;
    };
    // Decoding ends at the first "=", so the group behind it in "Zm8=Zm9v" is dropped. A tail
    // without padding still yields its whole bytes: two characters carry 12 bits and give one
    // byte, while a single "Z" has only 6 bits and gives none.
    const Row rows[] = {
        {"Zm9v\r\nYmFy\r\n", "foobar"},
        {"Zm 9v\tYm*Fy", "foobar"},
        {"Zm8=Zm9v", "fo"},
        {"Zm9vYg", "foob"}, // unpadded tail
        {"Z", ""},
        {"", ""},
    };
    for (const Row& row : rows)
        EXPECT_EQ(PDData::decodedBase64Value(row.encoded), row.data) << row.encoded;
}

TEST(PDData, Base64StrayBytesAreCountedWhereverTheyStand)
{
    struct Row {
        std::string encoded, data;
        std::size_t stray;
    };
    // Whitespace, here including vertical tab and form feed, and "=" are not counted as stray.
    // Counting goes on after the padding although decoding has stopped: in "Zm8=\n\x80-_=" the
    // bytes \x80, "-" and "_" make 3.
    const Row rows[] = {
        {"Zm9v\r\nYmFy\r\n \t\v\f", "foobar", 0},
        {"Zm 9v\tYm*Fy", "foobar", 1},
        {"Zm8=Zm9v", "fo", 0},
        {"Zm8=\n\x80-_=", "fo", 3},
        {"Z\xffm%9v", "foo", 2},
        {"QUJ DREVGR0g", "ABCDEFGH", 0},
        {"QUJDREVG\nR0hJ*SktM", "ABCDEFGHIJKL", 1},
    };
    for (const Row& row : rows) {
        // Starting at 99 shows that the decoder sets the count itself, also when it is 0, and does
        // not add to what the caller passed in.
        std::size_t stray = 99;
        EXPECT_EQ(PDData::decodedBase64Value(row.encoded, &stray), row.data) << row.encoded;
        EXPECT_EQ(stray, row.stray) << row.encoded;
    }
}

} // namespace
