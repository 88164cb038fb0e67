// Spell checking through Hunspell: a dictionary for a language ("en_US" is en_US.aff and
// en_US.dic in a dictionary folder), the user's personal word list beside it, the misspelt
// words of a text and suggestions for one. Toolkit-free; the compose window's highlighter
// draws what it finds. Main thread only.
#pragma once

#include "foundation/PDRichText.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The preference: "NO" turns spell checking as you type off; absent means on.
inline constexpr const char* PDCheckSpellingKey = "CheckSpelling";

struct Hunhandle;

class SpellChecker {
public:
    // The dictionary folders Debian's packages install into.
    static std::vector<std::string> defaultFolders();
    // $XDG_DATA_HOME/Pellwin/Words: one word a line.
    static std::string defaultPersonalPath();
    // The language a locale name gives: "en_US.UTF-8@euro" is "en_US"; "C", "POSIX" and
    // "" give "". The locale is the first set of LC_ALL, LC_MESSAGES and LANG.
    static std::string languageOf(std::string_view locale);
    static std::string languageFromLocale();
    static bool isEnabled();

    // The checker for the language with the dictionary found first in the folders, the
    // personal words added; null when no folder has that dictionary.
    static std::unique_ptr<SpellChecker> forLanguage(const std::string& language,
                                                     const std::vector<std::string>& folders = defaultFolders(),
                                                     std::string personalPath = defaultPersonalPath());
    // One checker for every compose window, for the locale's language, made on first use;
    // null when there is no dictionary, which is logged once.
    static std::shared_ptr<SpellChecker> shared();
    // Forgets the shared checker (tests change the locale and folders).
    static void resetShared(std::vector<std::string> folders = defaultFolders());

    ~SpellChecker();
    SpellChecker(const SpellChecker&) = delete;
    SpellChecker& operator=(const SpellChecker&) = delete;

    const std::string& language() const { return language_; }
    // Words are UTF-8.
    bool isCorrect(std::string_view word) const;
    std::vector<std::string> suggestions(std::string_view word) const;
    // Accepts the word from now on and appends it to the personal word list; false when
    // the list cannot be written (the word is still accepted for this session).
    bool addToPersonalDictionary(const std::string& word);

    // The byte ranges of the words of the text (letters, with apostrophes inside) that
    // are misspelt; words with digits are left alone.
    std::vector<PDTextRange> misspelledRanges(std::string_view text) const;
    // The word around a byte offset; empty when the offset is in no word.
    static PDTextRange wordAt(std::string_view text, std::size_t offset);

private:
    SpellChecker(Hunhandle* handle, std::string language, std::string personalPath);
    std::string toDictionary(std::string_view word) const;
    std::string fromDictionary(std::string_view word) const;

    Hunhandle* handle_;
    std::string language_;
    std::string personalPath_;
    std::string encoding_; // the dictionary's, as iconv names it; empty for UTF-8
};
