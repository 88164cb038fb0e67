/*
 * Tests the spell checker against small dictionaries written into a scratch home, so that the
 * results do not hang on what the machine has installed. The fixture puts a language xx_YY in one
 * folder, and the tests hand that folder to forLanguage or resetShared. Locale variables and the
 * shared checker belong to the whole process, so ScopedVariable puts the variables back and
 * TearDown resets the checker after each test.
 */
#include "ui/SpellChecker.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDUserDefaults.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

// A dictionary of a few words in the given encoding, as language in folder.
void writeDictionary(const std::string& folder, const std::string& language, const std::string& encoding,
                     const std::vector<std::string>& words)
{
    testsupport::writeFile(folder + "/" + language + ".aff",
                           "SET " + encoding + "\nTRY esiarntolcdugmphbyfvkwz'\n");
    std::string dic = std::to_string(words.size()) + "\n";
    for (const std::string& word : words)
        dic += word + "\n";
    testsupport::writeFile(folder + "/" + language + ".dic", dic);
}

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; string
    // literals do.
    ScopedVariable(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        if (const char* old = std::getenv(name))
            saved_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedVariable()
    {
        // A variable that was unset is removed again, because an empty value is not the same as
        // none.
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class SpellCheckerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = home.path() + "/dictionaries";
        std::filesystem::create_directories(folder);
        writeDictionary(folder, "xx_YY", "UTF-8", {"hello", "world", "help", "it's", "caf\xC3\xA9"});
    }
    void TearDown() override { SpellChecker::resetShared(); }

    testsupport::ScratchHome home;
    std::string folder;
};

TEST_F(SpellCheckerTest, TheLanguageComesFromTheLocale)
{
    // The encoding after a dot and the modifier after an at sign are dropped, and C or POSIX
    // counts as no language.
    const std::pair<const char*, const char*> cases[] = {
        {"en_US.UTF-8", "en_US"}, {"de_DE@euro", "de_DE"}, {"pt_BR", "pt_BR"},
        {"C", ""},                {"C.UTF-8", ""},         {"POSIX", ""},
        {"", ""},
    };
    for (const auto& [locale, language] : cases)
        EXPECT_EQ(SpellChecker::languageOf(locale), language) << locale;

    // An empty LC_ALL counts as unset, so the search goes on to LC_MESSAGES, which wins over LANG.
    ScopedVariable all("LC_ALL", "");
    ScopedVariable messages("LC_MESSAGES", "fr_FR.UTF-8");
    ScopedVariable lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(SpellChecker::languageFromLocale(), "fr_FR");
}

TEST_F(SpellCheckerTest, MisspeltWordsAndTheirSuggestions)
{
    auto checker = SpellChecker::forLanguage("xx_YY", {home.path() + "/none", folder});
    ASSERT_TRUE(checker);
    // Digits, punctuation, apostrophes and letters outside ASCII.
    std::string text = "Hello wrold, it's 42nd caf\xC3\xA9\xE2\x80\x94help 'world' zzyzx";
    // Hello passes although the list has only hello, 42nd is skipped for its digits, and the
    // quotes around world are not part of the word.
    auto ranges = checker->misspelledRanges(text);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(text.substr(ranges[0].location, ranges[0].length), "wrold");
    // Ranges count bytes: a two-byte letter and a three-byte dash come before zzyzx, so character
    // offsets would cut out the wrong text.
    EXPECT_EQ(text.substr(ranges[1].location, ranges[1].length), "zzyzx");

    auto suggestions = checker->suggestions("wrold");
    ASSERT_FALSE(suggestions.empty());
    EXPECT_EQ(suggestions.front(), "world");

    // The word wrold fills bytes 6 to 10, so 8 is inside it and 11 is the comma behind it. Byte 18
    // is the 4 of 42nd.
    EXPECT_EQ(SpellChecker::wordAt(text, 8), (PDTextRange{6, 5}));
    EXPECT_EQ(SpellChecker::wordAt(text, 11), (PDTextRange{6, 5})) << "just after the word";
    EXPECT_EQ(SpellChecker::wordAt(text, 18).length, 0u) << "a word with digits";
}

TEST_F(SpellCheckerTest, ADictionaryInAnEightBitEncodingChecksUtf8Words)
{
    // The list holds single bytes, E9 and EF, while the calls below pass two-byte UTF-8 letters;
    // they match only if the checker converts.
    writeDictionary(folder, "ll_LL", "ISO8859-1", {"caf\xE9", "na\xEFve"});
    auto checker = SpellChecker::forLanguage("ll_LL", {folder});
    ASSERT_TRUE(checker);
    EXPECT_TRUE(checker->isCorrect("caf\xC3\xA9"));
    EXPECT_FALSE(checker->isCorrect("cafe\xCC\x81x"));
    EXPECT_TRUE(checker->misspelledRanges("na\xC3\xAFve caf\xC3\xA9").empty());
    auto suggestions = checker->suggestions("caff\xC3\xA9");
    ASSERT_FALSE(suggestions.empty());
    EXPECT_EQ(suggestions.front(), "caf\xC3\xA9");
    // A word the encoding cannot hold is simply wrong.
    EXPECT_FALSE(checker->isCorrect("\xE6\x97\xA5"));
}

TEST_F(SpellCheckerTest, AddedWordsAreKeptInThePersonalList)
{
    std::string personal = home.path() + "/.local/share/Pellwin/Words";
    EXPECT_EQ(SpellChecker::defaultPersonalPath(), personal);
    {
        // This checker is gone at the end of the block, so the later one can know zork only from
        // the file.
        auto checker = SpellChecker::forLanguage("xx_YY", {folder});
        ASSERT_TRUE(checker);
        EXPECT_FALSE(checker->isCorrect("zork"));
        EXPECT_TRUE(checker->addToPersonalDictionary("zork"));
        EXPECT_TRUE(checker->isCorrect("zork"));
        // The list has one word to a line, so a word with a line break is refused and the file
        // keeps zork alone.
        EXPECT_FALSE(checker->addToPersonalDictionary("two\nlines"));
    }
    EXPECT_EQ(testsupport::readFile(personal), "zork\n");
    auto again = SpellChecker::forLanguage("xx_YY", {folder});
    EXPECT_TRUE(again->isCorrect("zork"));
}

TEST_F(SpellCheckerTest, NoDictionaryMeansNoCheckerAndOneLogRecord)
{
    // Joined to the folder, the second name would lead back to the existing dictionary, so it has
    // to be refused for its form.
    for (const char* language : {"zz_ZZ", "../dictionaries/xx_YY", "", ".hidden"})
        EXPECT_FALSE(SpellChecker::forLanguage(language, {folder})) << language;

    testsupport::LogCapture log;
    ScopedVariable all("LC_ALL", "zz_ZZ.UTF-8");
    SpellChecker::resetShared({folder});
    EXPECT_EQ(SpellChecker::shared(), nullptr);
    // The failed lookup is remembered until resetShared, so asking again adds no second record.
    EXPECT_EQ(SpellChecker::shared(), nullptr);
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_NE(log.records()[0].message.find("No spelling dictionary for zz_ZZ; the text is not checked."),
              std::string::npos)
        << log.records()[0].message;

    // Destroyed before the first LC_ALL object, so zz_ZZ comes back first and then the value from
    // before the test.
    ScopedVariable found("LC_ALL", "xx_YY.UTF-8");
    SpellChecker::resetShared({folder});
    ASSERT_NE(SpellChecker::shared(), nullptr);
    EXPECT_EQ(SpellChecker::shared()->language(), "xx_YY");
}

TEST_F(SpellCheckerTest, ThePreferenceTurnsCheckingOff)
{
    PDUserDefaults::resetStandardUserDefaults();
    EXPECT_TRUE(SpellChecker::isEnabled()) << "on unless turned off";
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("NO"), PDCheckSpellingKey);
    EXPECT_FALSE(SpellChecker::isEnabled());
    PDUserDefaults::standardUserDefaults().setObject(PDPlist("YES"), PDCheckSpellingKey);
    EXPECT_TRUE(SpellChecker::isEnabled());
    PDUserDefaults::resetStandardUserDefaults();
}

} // namespace
