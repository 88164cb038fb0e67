/*
 * Exercises the property list parser and writer on text, then on files. Reading is checked value
 * by value, writing by parsing the output again and comparing it with the original tree, and
 * malformed text by the source name and line in the exception. The file tests cover the mode,
 * errors that name the path, and what a failed write leaves behind.
 */
#include "foundation/PDException.h"
#include "foundation/PDPropertyList.h"
#include "support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

TEST(PDPropertyList, ReadsTheOpenStepTextForm)
{
    // The raw string passes the escapes to the parser undecoded: \101 is octal for A, and \U00e9
    // becomes the two UTF-8 bytes c3 a9. The comma after {} adds no fifth element, and the last
    // entry may omit its semicolon.
    PDPlist p = PDPropertyList::parse(R"(
        // a comment
        {
            PDLogsEnabled = YES;
            "Quoted key" = "line\none \"two\" \101\U00e9";
            List = ( a, "b c", /* inline */ (nested), {} , );
            Blob = <0fbd 7777>;
            Last = end
        })");
    ASSERT_TRUE(p.isDictionary());
    EXPECT_EQ(p.find("PDLogsEnabled")->string(), "YES");
    EXPECT_EQ(p.find("Quoted key")->string(), "line\none \"two\" A\xc3\xa9");
    const auto& list = p.find("List")->arrayValue();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].string(), "b c");
    EXPECT_EQ(list[2].arrayValue()[0].string(), "nested");
    EXPECT_TRUE(list[3].isDictionary());
    EXPECT_EQ(p.find("Blob")->dataBytes(), std::string("\x0f\xbd\x77\x77"));
    EXPECT_EQ(p.find("Last")->string(), "end");
    EXPECT_EQ(p.find("absent"), nullptr);
}

TEST(PDPropertyList, WritesWhatItReads)
{
    // Holds values that would read back differently if left unquoted or badly escaped. The data
    // starts with a zero byte, so its length of 2 is given explicitly.
    PDPlist original = PDPlist::dictionary({
        {"plain", "abc"},
        {"needs quotes", "a b;\t\"q\"\\ \x01 \xc3\xa9"},
        {"empty", ""},
        {"//looks like a comment", "/*also*/"},
        {"slashes", "//server/share"},
        {"array", PDPlist::array({"x", PDPlist::array(), PDPlist::dictionary()})},
        {"data", PDPlistData{std::string("\0\xff", 2)}},
    });
    for (bool pretty : {true, false}) {
        std::string text = PDPropertyList::write(original, pretty);
        EXPECT_EQ(PDPropertyList::parse(text), original) << text;
    }
    EXPECT_EQ(PDPropertyList::write(PDPlist("abc"), false), "abc");
    EXPECT_EQ(PDPropertyList::write(PDPlist(""), false), "\"\"");
}

TEST(PDPropertyList, MalformedTextNamesSourceAndLine)
{
    struct Row {
        const char* text;
        const char* reasonStart;
    };
    const Row rows[] = {
        {"{\n a = b\n c = d; }", "Defaults:3: ';' was expected after the value of \"a\""},
        {"{ a = b;\n\n", "Defaults:3: unterminated dictionary"},
        {"(a, b\n c)", "Defaults:2: ',' or ')' was expected"},
        {"\n\"open", "Defaults:2: unterminated quoted string"},
        {"<abc>", "Defaults:1: data holds an odd number"},
        {"<zz>", "Defaults:1: 'z' is not a hexadecimal digit"},
        {"{ = b; }", "Defaults:1: unexpected '='"},
        {"a b", "Defaults:1: unexpected 'b' after the value"},
        {"", "Defaults:1: no value"},
        {"/* never closed", "Defaults:1: unterminated comment"},
    };
    for (const auto& row : rows) {
        try {
            PDPropertyList::parse(row.text, "Defaults");
            ADD_FAILURE() << "parsed: " << row.text;
        } catch (const PDException& e) {
            EXPECT_EQ(e.name(), NSParseErrorException);
            EXPECT_TRUE(e.reason().starts_with(row.reasonStart)) << e.reason();
        }
    }
}

TEST(PDPropertyList, DeepNestingIsRefusedNotACrash)
{
    // Unbounded recursion, one level per parenthesis, would exhaust the stack, which no catch can
    // handle.
    std::string text(100000, '(');
    EXPECT_THROW(PDPropertyList::parse(text), PDException);
}

TEST(PDPropertyList, FilesAreWrittenWholeWithTheirMode)
{
    testsupport::ScratchHome home;
    std::string path = home.path() + "/hosts";
    PDPlist value = PDPlist::array({"one", "two"});
    PDPropertyList::writeFile(path, value, 0600);
    EXPECT_EQ(PDPropertyList::readFile(path), value);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string error;
    // This variant reports a missing or malformed file through its result and the error text
    // instead of throwing.
    EXPECT_FALSE(PDPropertyList::readFileIfValid(home.path() + "/absent", &error));
    EXPECT_NE(error.find("absent"), std::string::npos);
    testsupport::writeFile(path, "{ broken");
    EXPECT_FALSE(PDPropertyList::readFileIfValid(path, &error));
    EXPECT_NE(error.find(path + ":1:"), std::string::npos) << error;
}

TEST(PDPropertyList, AFailedWriteLeavesNoTemporary)
{
    testsupport::ScratchHome home;
    // A directory with an entry cannot be renamed over.
    std::string path = home.path() + "/settings";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    testsupport::writeFile(path + "/entry", "x");
    EXPECT_THROW(PDPropertyList::writeFile(path, PDPlist("value"), 0600), PDException);
    for (const auto& entry : std::filesystem::directory_iterator(home.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
            << entry.path();
}

} // namespace
