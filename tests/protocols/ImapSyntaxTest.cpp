// IMAP arguments, LIST replies, modified UTF-7 and response values, as tables.
#include "protocols/ImapSyntax.h"

#include <gtest/gtest.h>

namespace {

using namespace ImapSyntax;

// Checks the IMAP text helpers as plain functions, with no server or connection. Three of the
// tests walk a table: a row holds an input and the expected result, and the row's text goes into
// the failure trace. Input that must be refused shows as an empty optional, in the table or in a
// loop of bad strings. Literals travel apart from their line, so the parsers get a line with {n}
// markers together with the bytes those announced.
TEST(ImapSyntaxTest, QuotedGivesAtomsStringsOrAskForALiteral)
{
    // No wire value means quoting cannot carry the text: line breaks, NUL and bytes above ASCII.
    // NIL is quoted although it is made of atom characters, since bare it would read as the null
    // value.
    struct Row {
        std::string text;
        std::optional<std::string> wire;
    } rows[] = {
        {"alice", "alice"},
        {"", "\"\""},
        {"NIL", "\"NIL\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"50%*", "\"50%*\""},
        {"a(b)", "\"a(b)\""},
        {"line\r\nbreak", std::nullopt},
        {std::string("nul\0", 4), std::nullopt},
        {"Entw\xc3\xbcrfe", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ImapSyntax::quoted(row.text), row.wire);
    }
}

TEST(ImapSyntaxTest, ListRepliesParseAsImap)
{
    // name keeps the wire spelling and displayName the decoded one, so Entw&APw-rfe differs
    // between them. The {13} row counts 4 + 2 + 7 bytes, line break included.
    struct Row {
        std::string line;
        std::optional<std::string> literal;
        std::vector<std::string> attributes;
        std::string delimiter, name, displayName;
    } rows[] = {
        {"* LIST (\\HasNoChildren) \".\" INBOX", {}, {"\\HasNoChildren"}, ".", "INBOX", "INBOX"},
        {"* LIST (\\Noselect \\HasChildren) \"/\" \"My Folder/Sub Folder\"", {}, {"\\Noselect", "\\HasChildren"},
         "/", "My Folder/Sub Folder", "My Folder/Sub Folder"},
        {"* LIST () NIL \"flat\"", {}, {}, "", "flat", "flat"},
        {"* LIST () \"\\\\\" \"a\\\\b\"", {}, {}, "\\", "a\\b", "a\\b"},
        {"* LIST (\\Marked) \"/\" {13}", "line\r\nbreak!!", {"\\Marked"}, "/", "line\r\nbreak!!", "line\r\nbreak!!"},
        {"* LIST () \".\" \"Entw&APw-rfe\"", {}, {}, ".", "Entw&APw-rfe", "Entw\xc3\xbcrfe"},
        {"* lsub () \"/\" Archive/2024", {}, {}, "/", "Archive/2024", "Archive/2024"},
        {"* LIST () \"/\" Quoted (\"CHILDINFO\" (\"SUBSCRIBED\"))", {}, {}, "/", "Quoted", "Quoted"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        auto entry = parseListReply(row.line, row.literal);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->attributes, row.attributes);
        EXPECT_EQ(entry->delimiter, row.delimiter);
        EXPECT_EQ(entry->name, row.name);
        EXPECT_EQ(entry->displayName, row.displayName);
    }
    EXPECT_TRUE(parseListReply("* LIST (\\HasChildren) \"/\" x")->hasAttribute("\\haschildren"));

    for (std::string bad : {"* OK LIST", "* LIST \"/\" INBOX", "* LIST () \"/\"", "* LIST () \"/\" \"open",
                            "* LIST (\\X \"/\" y", "* LIST () \"/\" {4}", "A1 LIST () \"/\" x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseListReply(bad));
    }
}

TEST(ImapSyntaxTest, ModifiedUtf7BothWays)
{
    // The u umlaut is U+00FC; its 16 bits split into 000000 001111 110000, which is APw. The emoji
    // needs the surrogate pair D83D DCE7 and gives 2D3c5w. A comma replaces the slash of ordinary
    // Base64, because slash is a common hierarchy delimiter.
    struct Row {
        std::string utf8, wire;
    } rows[] = {
        {"INBOX", "INBOX"},
        {"&", "&-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Entw\xc3\xbcrfe", "Entw&APw-rfe"},
        {"~peter/mail/\xe5\x8f\xb0\xe5\x8c\x97/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
         "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"\xf0\x9f\x93\xa7 mail", "&2D3c5w- mail"},
        {"tab\there", "tab&AAk-here"},
        {"", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.utf8);
        EXPECT_EQ(encodeMailboxName(row.utf8), row.wire);
        EXPECT_EQ(decodeMailboxName(row.wire), row.utf8);
    }
    // &APx- leaves a non-zero padding bit, &2D0- is the lone high surrogate D83D and &3CE- the
    // lone low one DC21. Raw eight-bit text and raw tabs must arrive encoded, so they fail too.
    for (std::string bad : {"&", "&APw", "&A?w-", "&APx-", "&2D0-", "&3CE-", "Entw\xc3\xbcrfe", "a\tb"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decodeMailboxName(bad));
    }
}

TEST(ImapSyntaxTest, ResponseValuesAndLiterals)
{
    auto values = parseValues("(UID 7 FLAGS (\\Seen $Junk) BODY[HEADER.FIELDS (FROM TO)] {5} X \"q\\\"s\" NIL)",
                              {"hello"});
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 1u);
    const Value& list = values->front();
    ASSERT_EQ(list.kind, Value::Kind::List);
    ASSERT_EQ(list.items.size(), 9u);
    EXPECT_TRUE(list.items[0].isAtom("uid"));
    EXPECT_EQ(list.items[3].items.size(), 2u);
    // Space and parentheses inside the brackets belong to the atom; splitting there would shift
    // the later indices.
    EXPECT_EQ(list.items[4].text, "BODY[HEADER.FIELDS (FROM TO)]");
    EXPECT_EQ(list.items[5].text, "hello");
    EXPECT_EQ(list.items[7].text, "q\"s");
    EXPECT_EQ(list.items[8].kind, Value::Kind::Nil);

    // Out of step: unbalanced, a literal without its bytes, text after the list.
    EXPECT_FALSE(parseValues("(UID 7", {}));
    EXPECT_FALSE(parseValues("(BODY[] {5})", {}));
    EXPECT_FALSE(parseValues("(UID 7))", {}));
    // Nesting as deep as body structures go is read; a server's endless nesting is refused
    // instead of overflowing the stack.
    EXPECT_TRUE(parseValues(std::string(100, '(') + std::string(100, ')'), {}));
    EXPECT_FALSE(parseValues(std::string(200000, '(') + std::string(200000, ')'), {}));

    EXPECT_EQ(literalSizeAtEnd("* 1 FETCH (BODY[] {1234}"), 1234u);
    EXPECT_FALSE(literalSizeAtEnd("* OK {x}"));
    EXPECT_FALSE(literalSizeAtEnd("* OK {}"));
    // Runs shrink to first:last and a lone number stays bare: 5 has no neighbour, while 7 and 8
    // become 7:8.
    EXPECT_EQ(sequenceSet({1, 2, 3, 5, 7, 8}), "1:3,5,7:8");
}

} // namespace
