// Reads settings and stages changes to them for the preferences windows.
//
// A staged change is what default() returns for its key until it is written
// (writeDefault, writeDefaults) or removed. Staging the value the key has without the
// user's own setting (its registered or shipped default) removes the user's setting
// instead, so the key follows the default again. Changes are written to the persistent
// domain named programName(), "Pellwin" unless told otherwise.
//
// The handler reads and writes the shared PDUserDefaults store. Its own staging list is
// guarded, but it is meant for the main thread.
#pragma once

#include "foundation/PDPlist.h"
#include "foundation/PDUserDefaults.h"

#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class PDDefaultsHandler {
public:
    using Pair = std::pair<std::string, std::string>;
    using Color = PDUserDefaults::Color;
    using Font = PDUserDefaults::Font;

    // The shared handler.
    static PDDefaultsHandler& mainHandler();

    // The value of key in the user defaults (no staging); with an application, the value
    // in that application's persistent domain. Nothing when absent or not a string.
    static std::optional<std::string> userDefault(const std::string& key);
    static std::optional<std::string> userDefault(const std::string& key,
                                                  const std::string& application);

    PDDefaultsHandler();
    // Registers the pairs (up to the first empty key) with registerDefaults; owner names
    // the persistent domain changes go to ("Pellwin" when not given).
    explicit PDDefaultsHandler(const std::vector<Pair>& defaults);
    explicit PDDefaultsHandler(std::initializer_list<Pair> defaults);
    PDDefaultsHandler(const std::vector<Pair>& defaults, const std::string& owner);
    PDDefaultsHandler(const PDDefaultsHandler&) = delete;
    PDDefaultsHandler& operator=(const PDDefaultsHandler&) = delete;
    // Adds registrations; staged changes stay. An owner replaces programName.
    void initWithDefaults(const std::vector<Pair>& defaults);
    void initWithDefaults(const std::vector<Pair>& defaults, const std::string& owner);

    // The staged value when there is one, otherwise the user defaults' value.
    std::optional<PDPlist> defaultObject(const std::string& key) const;
    // The same when it is a string; nothing otherwise.
    std::optional<std::string> defaultValue(const std::string& key) const;
    // YES for "YES" or "ON" in any case, or "1".
    bool defaultBOOL(const std::string& key) const;
    // The value read as a number; 0 when absent or not a number.
    long defaultInt(const std::string& key) const;
    double defaultFloat(const std::string& key) const;
    std::optional<Color> defaultColor(const std::string& key) const;
    std::optional<Font> defaultFont(const std::string& key) const;

    // False when there is no value.
    bool defaultIsEqual(const std::string& key, const std::string& text,
                        bool caseSensitive = true) const;
    bool defaultBOOLIsEqual(const std::string& key, bool value) const;
    bool defaultIntIsEqual(const std::string& key, long value) const;   // text "%d"
    bool defaultFloatIsEqual(const std::string& key, double value) const; // text "%.6f"

    void setDefault(const std::string& key, const PDPlist& value);
    void setDefaultBOOL(const std::string& key, bool value);
    void setDefaultInt(const std::string& key, long value);
    void setDefaultFloat(const std::string& key, double value);
    void setDefaultColor(const std::string& key, const Color& value);
    void setDefaultFont(const std::string& key, const Font& value);

    // Drops the staged change and the user's own value.
    void removeDefault(const std::string& key);
    // Writes one staged change and drops it from the staging list.
    void writeDefault(const std::string& key);
    // Writes every staged change in one write of the persistent domain.
    void writeDefaults();
    bool hasStagedChanges() const;

    std::string programName() const;
    void setProgramName(const std::string& name);

    // Text forms shared by the setters and the comparisons, in the C locale.
    static std::string intText(long value);
    static std::string floatText(double value);

private:
    // The value key has without the user's own setting in programName's domain.
    std::optional<PDPlist> underlyingDefault(const std::string& key) const;

    mutable std::recursive_mutex lock_;
    std::map<std::string, PDPlist> modifiedDefaultList_;
    std::string programName_ = PDProgramDomain;
};
