// The preferences window's logic, toolkit-free: the settings a user sets to send and read
// mail, grouped in panels, and the header-detail panel (hidden fields and their styles).
//
// Every change is staged in the defaults handler at once, so the display filters show it
// while the window is open; save() checks the staged values and commits them, revert()
// drops them and puts back what the user had before, even for keys that staging a
// default value had already cleared from the user's settings.
//
// The SMTP password is never a setting: SMTPPasswordFile names a file of the user's that
// only the user may read, and save() refuses any other.
//
// Main thread only.
#pragma once

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDPlist.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Reading: "YES" draws the message text in FixedWidthFont; otherwise it is drawn in the
// proportional MessageFont (the system's own when unset).
inline constexpr const char* PDMessageTextFixedWidth = "MessageTextFixedWidth";
inline constexpr const char* PDMessageFont = "MessageFont";
// Posted when staging or reverting changes what a setting reads; the user info's
// PDPreferenceKey names the key (std::string). Open windows follow their settings by it.
inline constexpr const char* PDPreferenceDidChange = "PDPreferenceDidChange";
inline constexpr const char* PDPreferenceKey = "PDPreferenceKey";

class Preferences {
public:
    enum class Kind {
        Text,          // one line
        MultilineText, // may hold line feeds (QuoteHeader)
        Boolean,       // "YES" / "NO"
        Number,        // decimal text
        Choice,        // one of choices
        File,          // a path
        Font,          // "Name 12.0"
        Color,         // "r g b a"
    };
    struct Field {
        std::string key;
        std::string title;
        Kind kind;
        std::vector<std::string> choices; // Choice only
    };
    struct Panel {
        std::string title;
        std::vector<Field> fields;
    };

    // The panels in window order; the last is "Header Detail".
    static std::vector<Panel> panels();
    static std::optional<Field> field(const std::string& key);
    // The mail types a composer may start with: the names of the composer's table
    // (OutgoingMail::mailTypes), "MIME" alone without the "Composition" directives.
    static std::vector<std::string> mailTypes();

    explicit Preferences(PDDefaultsHandler& handler = PDDefaultsHandler::mainHandler());
    Preferences(const Preferences&) = delete;
    Preferences& operator=(const Preferences&) = delete;

    // Called after every change of what the window shows.
    void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }
    // Called by save() with the new timed-retrieval period in seconds (0: off) when
    // TimedMailRetrieval or TimeScale changed; rearmFetchTimer by default.
    void setTimedRetrievalHandler(std::function<void(double seconds)> handler) { retrieval_ = std::move(handler); }
    // Re-arms (or stops) the default fetcher's repeating fetch for that period.
    static void rearmFetchTimer(double seconds);

    // Current values, staged or stored. Absent keys read as their readers take them:
    // SendReadReceipt "Always", TimedMailRetrieval "0", CheckSpelling "YES", SMTPSecurity
    // "None" when the SMTP server is this machine and "STARTTLS" otherwise, others ""
    // (SMTPPort: the standard port of the SMTP security). SMTPSecurity is given in the form of its choices.
    std::string value(const std::string& key) const;
    // What an empty field stands for: the standard port of the SMTP security for
    // SMTPPort; "" for other keys.
    std::string placeholder(const std::string& key) const;
    // NewMailNotifications is on when absent.
    bool boolValue(const std::string& key) const;
    std::optional<PDDefaultsHandler::Color> colorValue(const std::string& key) const;
    std::optional<PDDefaultsHandler::Font> fontValue(const std::string& key) const;

    // Staging.
    void setValue(const std::string& key, const std::string& value);
    void setBoolValue(const std::string& key, bool value);
    void setColorValue(const std::string& key, const PDDefaultsHandler::Color& value);
    void setFontValue(const std::string& key, const PDDefaultsHandler::Font& value);

    // Header detail: the hidden field keys ("Received:"), sorted without regard to case.
    std::vector<std::string> hiddenHeaders() const;
    // Takes the text up to its first colon or blank and hides that field; false when the
    // text names no field or the field is already hidden.
    bool addHiddenHeader(const std::string& text);
    void removeHiddenHeader(const std::string& key);

    bool hasChanges() const;
    // What save() would refuse, one sentence per problem; empty when all is well.
    std::vector<std::string> problems() const;
    // Commits everything when problems() is empty; otherwise, or when the hidden-field
    // list cannot be written, false with the reasons in *error and nothing committed.
    bool save(std::string* error = nullptr);
    // Drops every staged change and restores the user's settings as they were.
    void revert();

private:
    std::string smtpSecurityValue() const;
    void stage(const std::string& key, const PDPlist& value);
    void takeSnapshot();
    void changed();
    void announce(const std::string& key);
    double retrievalPeriod() const;

    PDDefaultsHandler& handler_;
    std::function<void()> changed_;
    std::function<void(double)> retrieval_;
    // The user's own settings when the window last saved or reverted.
    PDPlist::Dictionary snapshot_;
    std::set<std::string> touched_;
    std::map<std::string, std::string> hidden_;
    bool hiddenChanged_ = false;
    double savedPeriod_ = 0;
};
