/*
 * Finds misspelt words in UTF-8 text with Hunspell and suggests replacements. The process-wide
 * checker is made on first use: the language comes from the locale variables, and the first folder
 * holding a matching .aff and .dic pair supplies the dictionary. Text is cut into words whose
 * ranges are byte offsets, and each word is converted to the dictionary's encoding before Hunspell
 * sees it; suggestions are converted back. Words the user adds go both into the live dictionary
 * and into a file that is read again when a checker is constructed.
 */
#include "ui/SpellChecker.h"

#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "foundation/PDDefaultsHandler.h"

#include <hunspell.h>

#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

constexpr const char* ClassName = "SpellChecker";

bool fileExists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Text from one encoding to another; nullopt when it does not convert.
std::optional<std::string> convert(std::string_view text, const std::string& from, const std::string& to)
{
    iconv_t cd = ::iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
    // Four output bytes for each input byte, plus a little; should that still be too small, iconv
    // fails and the result is nullopt rather than a shortened word.
    std::string out(text.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t inLeft = text.size();
    char* outAt = out.data();
    std::size_t outLeft = out.size();
    std::size_t result = ::iconv(cd, &in, &inLeft, &outAt, &outLeft);
    ::iconv_close(cd);
    if (result == static_cast<std::size_t>(-1))
        return std::nullopt;
    // Cuts off the unused tail. The two UTF-8 bytes of "é" going to ISO-8859-1 get a 16-byte
    // buffer, 15 bytes stay unused and the result is one byte long.
    out.resize(out.size() - outLeft);
    return out;
}

// The code point starting at i (advancing i); U+FFFD for a byte that starts none.
char32_t nextCodePoint(std::string_view text, std::size_t& i)
{
    // The caller must pass i below text.size(), since the first byte is read unchecked. Every path
    // moves i forward by at least one, which is what lets the loops in words() end.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char first = byte(i);
    int length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is treated like a bad lead byte: one byte is
    // consumed and decoding resumes at the next.
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask strips the length bits from the lead byte. For C3 A9 the length is 2, C3 & 1F gives
    // 3, and (3 << 6) | 29 gives E9, "é".
    char32_t value = length == 1 ? first : first & (0x7F >> length);
    for (int k = 1; k < length; ++k)
        value = (value << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
    i += static_cast<std::size_t>(length);
    return value;
}

// Letters of the scripts a dictionary spells; punctuation, symbols and blanks are not.
bool isLetter(char32_t c)
{
    if (c < 0x80)
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (c < 0xC0 || c == 0xD7 || c == 0xF7 || c == 0xFFFD || c == 0xFFFC)
        return false;
    // Beyond Latin-1 everything outside these punctuation and symbol blocks counts as a letter,
    // including combining accents, so a decomposed "é" does not split its word.
    return !(c >= 0x2000 && c <= 0x2BFF) && !(c >= 0x3000 && c <= 0x303F) && !(c >= 0xFE30 && c <= 0xFE6F);
}

// U+2019 is the typographic apostrophe. It lies in a block isLetter rejects, so words() has to
// test for it separately.
bool isApostrophe(char32_t c) { return c == '\'' || c == 0x2019; }

bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }

struct Word {
    PDTextRange range;
    bool hasDigit = false;
};

// The words of the text: letters and digits, with apostrophes between letters.
std::vector<Word> words(std::string_view text)
{
    std::vector<Word> found;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        char32_t c = nextCodePoint(text, i);
        if (!isLetter(c) && !isDigit(c))
            continue;
        Word word{{start, 0}, isDigit(c)};
        std::size_t end = i;
        while (end < text.size()) {
            std::size_t at = end;
            char32_t next = nextCodePoint(text, at);
            if (isLetter(next) || isDigit(next)) {
                word.hasDigit = word.hasDigit || isDigit(next);
                end = at;
                continue;
            }
            // An apostrophe joins only when a letter follows: "don't" is one word of 5 bytes,
            // while "dogs'" ends after the "s". The lookahead uses its own index, so a failed test
            // leaves end before the apostrophe.
            std::size_t after = at;
            if (isApostrophe(next) && at < text.size() && isLetter(nextCodePoint(text, after))) {
                end = after;
                continue;
            }
            break;
        }
        word.range.length = end - start;
        found.push_back(word);
        i = end;
    }
    return found;
}

// made records that a lookup took place, not that it succeeded; checker stays null when no
// dictionary was found.
struct Shared {
    std::shared_ptr<SpellChecker> checker;
    bool made = false;
    std::vector<std::string> folders = SpellChecker::defaultFolders();
};

Shared& shared()
{
    static Shared state;
    return state;
}

} // namespace

std::vector<std::string> SpellChecker::defaultFolders()
{
    return {"/usr/share/hunspell", "/usr/share/myspell"};
}

std::string SpellChecker::defaultPersonalPath()
{
    return PDSystem::applicationSupportDirectory() + "/Words";
}

std::string SpellChecker::languageOf(std::string_view locale)
{
    // "en_US.UTF-8" and "en_US@euro" both give "en_US"; without a separator the whole string is
    // kept. "C.UTF-8" is cut to "C" and so gives no language.
    std::size_t end = locale.find_first_of(".@");
    std::string_view language = locale.substr(0, end);
    if (language == "C" || language == "POSIX")
        return {};
    return std::string(language);
}

std::string SpellChecker::languageFromLocale()
{
    // The first variable that is set and not empty decides alone: with LC_ALL=C the result is
    // empty even if LANG names a language.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = std::getenv(name); value && *value)
            return languageOf(value);
    return {};
}

bool SpellChecker::isEnabled()
{
    const PDDefaultsHandler& defaults = PDDefaultsHandler::mainHandler();
    // A setting that was never stored counts as on.
    return !defaults.defaultValue(PDCheckSpellingKey) || defaults.defaultBOOL(PDCheckSpellingKey);
}

std::unique_ptr<SpellChecker> SpellChecker::forLanguage(const std::string& language,
                                                        const std::vector<std::string>& folders,
                                                        std::string personalPath)
{
    // A language is a name, never a path.
    if (language.empty() || language.find_first_of("/\\") != std::string::npos || language[0] == '.')
        return nullptr;
    for (const std::string& folder : folders) {
        std::string base = folder + "/" + language;
        // Both files must be in the same folder; otherwise the next folder is tried, so the order
        // of folders is their priority.
        if (!fileExists(base + ".aff") || !fileExists(base + ".dic"))
            continue;
        Hunhandle* handle = Hunspell_create((base + ".aff").c_str(), (base + ".dic").c_str());
        if (!handle)
            continue;
        return std::unique_ptr<SpellChecker>(new SpellChecker(handle, language, std::move(personalPath)));
    }
    return nullptr;
}

std::shared_ptr<SpellChecker> SpellChecker::shared()
{
    // The leading :: reaches the file's own function; a plain shared() here would call this member
    // again.
    Shared& state = ::shared();
    if (!state.made) {
        // Set before the lookup so that a missing dictionary is searched for and logged once, not
        // at every call.
        state.made = true;
        std::string language = languageFromLocale();
        if (language.empty())
            language = "en_US";
        state.checker = forLanguage(language, state.folders);
        if (!state.checker)
            PD_LOG_WARNING(ClassName, PDFormat("No spelling dictionary for %@; the text is not checked.", language));
    }
    return state.checker;
}

void SpellChecker::resetShared(std::vector<std::string> folders)
{
    Shared& state = ::shared();
    // Callers still holding the old checker keep it alive; the next shared() call looks again in
    // the new folders.
    state.checker.reset();
    state.made = false;
    state.folders = std::move(folders);
}

SpellChecker::SpellChecker(Hunhandle* handle, std::string language, std::string personalPath)
    : handle_(handle), language_(std::move(language)), personalPath_(std::move(personalPath))
{
    const char* encoding = Hunspell_get_dic_encoding(handle_);
    std::string name = encoding ? encoding : "";
    // encoding_ stays empty for UTF-8, which toDictionary and fromDictionary take to mean no
    // conversion. It must be settled before the personal words below are loaded, as they pass
    // through toDictionary.
    if (name != "UTF-8" && name != "utf-8" && !name.empty())
        encoding_ = name;
    std::ifstream personal(personalPath_);
    for (std::string line; std::getline(personal, line);)
        if (!line.empty())
            Hunspell_add(handle_, toDictionary(line).c_str());
}

SpellChecker::~SpellChecker()
{
    Hunspell_destroy(handle_);
}

std::string SpellChecker::toDictionary(std::string_view word) const
{
    if (encoding_.empty())
        return std::string(word);
    return convert(word, "UTF-8", encoding_).value_or(std::string());
}

std::string SpellChecker::fromDictionary(std::string_view word) const
{
    if (encoding_.empty())
        return std::string(word);
    return convert(word, encoding_, "UTF-8").value_or(std::string());
}

bool SpellChecker::isCorrect(std::string_view word) const
{
    std::string converted = toDictionary(word);
    // A word the dictionary's encoding cannot hold is none of its words.
    return !converted.empty() && Hunspell_spell(handle_, converted.c_str()) != 0;
}

std::vector<std::string> SpellChecker::suggestions(std::string_view word) const
{
    std::string converted = toDictionary(word);
    if (converted.empty())
        return {};
    char** list = nullptr;
    int count = Hunspell_suggest(handle_, &list, converted.c_str());
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        if (std::string back = fromDictionary(list[i]); !back.empty())
            result.push_back(std::move(back));
    // The list belongs to Hunspell and must be given back through its own call; result holds
    // converted copies, so it outlives the list.
    if (list)
        Hunspell_free_list(handle_, &list, count);
    return result;
}

bool SpellChecker::addToPersonalDictionary(const std::string& word)
{
    // The file holds one word per line, so a word with a line break would be read back as two.
    if (word.empty() || word.find_first_of("\r\n") != std::string::npos)
        return false;
    // Added to the live dictionary first: the word is known to this checker even when saving it
    // fails and false is returned.
    Hunspell_add(handle_, toDictionary(word).c_str());
    std::size_t slash = personalPath_.rfind('/');
    try {
        if (slash != std::string::npos && slash > 0)
            PDSystem::createDirectories(personalPath_.substr(0, slash), 0700);
    } catch (const std::exception&) {
        return false;
    }
    std::ofstream out(personalPath_, std::ios::app);
    out << word << '\n';
    // Writes are buffered, so a full disk may only show once the data is flushed; testing the
    // stream earlier could miss it.
    out.flush();
    if (!out) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to add \"%@\" to %@", word, personalPath_));
        return false;
    }
    return true;
}

std::vector<PDTextRange> SpellChecker::misspelledRanges(std::string_view text) const
{
    std::vector<PDTextRange> misspelt;
    // Words with a digit, such as "mp3", are passed over without asking the dictionary.
    for (const Word& word : words(text))
        if (!word.hasDigit && !isCorrect(text.substr(word.range.location, word.range.length)))
            misspelt.push_back(word.range);
    return misspelt;
}

PDTextRange SpellChecker::wordAt(std::string_view text, std::size_t offset)
{
    // The end is inclusive, so a caret just behind a word still finds it: in "cat dog" offset 3
    // gives "cat" and 4 gives "dog". Words are at least one byte apart, so two never match the
    // same offset.
    for (const Word& word : words(text))
        if (offset >= word.range.location && offset <= word.range.end() && !word.hasDigit)
            return word.range;
    return {offset, 0};
}
