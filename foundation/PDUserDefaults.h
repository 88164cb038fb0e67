// The per-user defaults store: every setting of the program as a key and a property-list
// value, found by searching domains in order:
//
//   "NSArgumentDomain"      -Key value pairs from the command line (values are read as
//                           property-list text, so "(a, b)" is an array)
//   "Pellwin"               the program's persistent domain, saved in the XDG config dir
//   "NSGlobalDomain"        the user's global persistent domain
//   "PDRegistrationDomain"  the shipped "Defaults" directives resource
//   "NSRegistrationDomain"  what components register with registerDefaults()
//
// Every operation takes the store's recursive lock, so any thread may use it. Booleans
// are stored as "YES" or "NO", numbers as decimal text.
#pragma once

#include "foundation/PDPlist.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* NSArgumentDomain = "NSArgumentDomain";
inline constexpr const char* NSGlobalDomain = "NSGlobalDomain";
inline constexpr const char* NSRegistrationDomain = "NSRegistrationDomain";
inline constexpr const char* PDRegistrationDomain = "PDRegistrationDomain";
inline constexpr const char* PDProgramDomain = "Pellwin";

class PDUserDefaults {
public:
    // The shared store. On its first request the search list gets "PDRegistrationDomain"
    // before its last entry and that domain is filled from the "Defaults" resource.
    static PDUserDefaults& standardUserDefaults();
    // Forgets the shared store so the next request builds it anew (tests, re-reading).
    static void resetStandardUserDefaults();
    // The "-Key value" pairs of a command line become the argument domain; the other
    // arguments are returned in order.
    static std::vector<std::string> setArguments(const std::vector<std::string>& args);

    // $(HOME) $(USERNAME) $(FULLNAME) $(HOST) $(OPENSTEPROOT) $(TEMP) expansion and the
    // per-system section ("LinuxDefaults") of a defaults resource.
    static PDPlist expandDefaults(const PDPlist& dictionary);

    // Reads a "Defaults" directives file, expands it and adds its entries to
    // "PDRegistrationDomain" (entries of other keys stay). False, and nothing added, when
    // the file is missing or is not a dictionary.
    bool registerResourceDefaults(const std::string& path);

    std::optional<PDPlist> objectForKey(const std::string& key) const;
    void setObject(const PDPlist& value, const std::string& key);
    void removeObjectForKey(const std::string& key);
    std::optional<std::string> stringForKey(const std::string& key) const;
    std::optional<PDPlist::Array> arrayForKey(const std::string& key) const;
    std::optional<PDPlist::Dictionary> dictionaryForKey(const std::string& key) const;
    std::optional<std::string> dataForKey(const std::string& key) const;
    std::optional<std::vector<std::string>> stringArrayForKey(const std::string& key) const;
    long integerForKey(const std::string& key) const;
    double floatForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    void setInteger(long value, const std::string& key);
    void setFloat(double value, const std::string& key);
    void setBool(bool value, const std::string& key);

    std::vector<std::string> searchList() const;
    void setSearchList(const std::vector<std::string>& list);
    void registerDefaults(const PDPlist::Dictionary& defaults);
    PDPlist::Dictionary dictionaryRepresentation() const;

    std::vector<std::string> volatileDomainNames() const;
    std::optional<PDPlist::Dictionary> volatileDomainForName(const std::string& name) const;
    void setVolatileDomain(const PDPlist::Dictionary& domain, const std::string& name);
    void removeVolatileDomainForName(const std::string& name);
    std::vector<std::string> persistentDomainNames() const;
    std::optional<PDPlist::Dictionary> persistentDomainForName(const std::string& name) const;
    void setPersistentDomain(const PDPlist::Dictionary& domain, const std::string& name);
    void removePersistentDomainForName(const std::string& name);
    // Persistent domains live in $XDG_CONFIG_HOME/Pellwin/<name>.plist. Every change is
    // written through at once; synchronize() retries writes that failed and is false
    // while one still fails. A file that does not read as a dictionary is moved aside to
    // "<file>.damaged" (with a warning) and its domain starts empty.
    bool synchronize();

    // Colour and font text forms ("%.6f %.6f %.6f %.6f", "%@ %.1f").
    struct Color {
        double red = 0, green = 0, blue = 0, alpha = 1;
        bool operator==(const Color&) const = default;
    };
    struct Font {
        std::string name;
        double size = 0;
        bool operator==(const Font&) const = default;
    };
    // Numbers in texts as the typed getters read them, in the C locale: the leading
    // decimal number, 0 when there is none ("12abc" is 12, "abc" is 0).
    static long integerValue(const std::string& text);
    static double floatValue(const std::string& text);

    static std::string colorText(const Color& color);
    static std::optional<Color> colorFromText(const std::string& text);
    static std::string fontText(const Font& font);
    static std::optional<Font> fontFromText(const std::string& text);
    std::optional<Color> colorForKey(const std::string& key) const;
    void setColor(const Color& color, const std::string& key);
    std::optional<Font> fontForKey(const std::string& key) const;
    void setFont(const Font& font, const std::string& key);

    PDUserDefaults();
    ~PDUserDefaults();

private:
    struct State;
    mutable std::recursive_mutex lock_;
    std::unique_ptr<State> state_;
    // Warnings found while the shared store was being built, logged once it is in place.
    std::vector<std::string> pendingWarnings_;
};
