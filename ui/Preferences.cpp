/*
 * Holds the settings a user edits, as a table of panels and fields, and carries edits through
 * staging, checking, saving or reverting. A staged value goes into the defaults handler at once
 * and is announced, so observers see it before it is saved; touched_ remembers its key and
 * snapshot_ what the user's own domain held before. Hidden headers are edited in a private copy,
 * hidden_, which reaches HeaderDetail on save. save() writes nothing while problems() finds
 * anything, then takes a new snapshot, which becomes the state a later revert() returns to.
 */
#include "ui/Preferences.h"

#include "app/Controller.h"
#include "app/MailFetcher.h"
#include "app/OutgoingMail.h"
#include "foundation/PDConnectionSecurity.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDNotification.h"
#include "foundation/PDSystem.h"
#include "mime/HeaderDetail.h"
#include "model/PDAddress.h"
#include "ui/SpellChecker.h"
#include "ui/NewMailNotice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace D = PDDefaults;

namespace {

using Kind = Preferences::Kind;

bool caseLess(const std::string& a, const std::string& b)
{
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// At most nine digits, so the largest number is 999999999 and std::stol cannot overflow on a text
// that passed. Signs, blanks and the empty text fail.
bool allDigits(const std::string& text)
{
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Fields whose empty text stands for a value the program works out.
bool emptyMeansStandard(const std::string& key)
{
    return key == D::SMTPPort;
}

bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// Why the password file cannot be used; nothing when it is a file of the user's that no
// one else may read.
std::optional<std::string> passwordFileProblem(const std::string& setting)
{
    std::string path = PDSystem::standardizePath(setting);
    struct stat info {};
    // lstat looks at the path itself, so a symbolic link is refused below as not being a regular
    // file, even when its target would do.
    if (::lstat(path.c_str(), &info) != 0)
        return PDFormat("The SMTP password file %@ cannot be read: %s.", path, std::strerror(errno));
    // 077 masks the rights of group and others: 0600 leaves 0 and passes, 0640 leaves 040 and is
    // refused.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
        return PDFormat("The SMTP password file %@ must be a file of yours that only you can read (chmod 600).", path);
    return std::nullopt;
}

// With single the text must parse as one address that also has a simple description; otherwise one
// address in the list is enough. An exception from the parser counts as a no.
bool parsesAsAddresses(const std::string& text, bool single)
{
    try {
        if (single) {
            auto address = PDAddress::initWithAddress(text);
            return address && address->simpleDescription();
        }
        return !PDAddress::addressesWithString(text).empty();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Builds the table anew on each call. field() and problems() both walk it, so a field added here
// is found and checked without further code. The choices are the stored texts themselves and
// problems() compares them exactly, so changing one makes a value already stored under the old
// text invalid.
std::vector<Preferences::Panel> Preferences::panels()
{
    const std::vector<std::string> receipts = {"Never", "Ask", "Always"};
    const std::vector<std::string> sorting = {"Number", "Date", "From", "Subject", "DisplayFrom", "Size"};
    return {
        {"Sending",
         {
             {D::MailFrom, "From address", Kind::Text, {}},
             {D::MailReplyTo, "Reply-To address", Kind::Text, {}},
             {D::MailHost, "SMTP server", Kind::Text, {}},
             {D::SMTPSecurity, "SMTP security", Kind::Choice, {"TLS", "STARTTLS", "None"}},
             {D::SMTPPort, "SMTP port", Kind::Number, {}},
             {D::SMTPUser, "SMTP user name", Kind::Text, {}},
             {D::SMTPPasswordFile, "SMTP password file", Kind::File, {}},
             {D::OutboundMailType, "New messages are", Kind::Choice, mailTypes()},
             {D::RequestReadReceipt, "Ask for read receipts", Kind::Boolean, {}},
             {D::ArchiveOutboundMail, "Keep a copy of sent mail", Kind::Boolean, {}},
             {D::ExpandAliases, "Expand personal aliases", Kind::Boolean, {}},
         }},
        {"Composing",
         {
             {D::QuotePrefix, "Quote prefix", Kind::Text, {}},
             {D::QuoteHeader, "Text before quotations", Kind::MultilineText, {}},
             {D::QuoteCursorPositionAtEnd, "Cursor after the quotation", Kind::Boolean, {}},
             {D::FixedWidthFont, "Plain text font", Kind::Font, {}},
             {D::RichTextFont, "Rich text font", Kind::Font, {}},
             {PDCheckSpellingKey, "Check spelling while typing", Kind::Boolean, {}},
         }},
        {"Reading",
         {
             {D::SendReadReceipt, "Answer read receipts", Kind::Choice, receipts},
             {PDMessageFont, "Message font", Kind::Font, {}},
             {PDMessageTextFixedWidth, "Message text in the plain text font", Kind::Boolean, {}},
             {D::MessageForegroundColor, "Text colour", Kind::Color, {}},
             {D::MessageBackgroundColor, "Background colour", Kind::Color, {}},
             {D::DisplayDeletedMessages, "List deleted messages", Kind::Boolean, {}},
             {D::MessageSortingMethod, "Sort messages by", Kind::Choice, sorting},
         }},
        {"Retrieval",
         {
             {D::TimedMailRetrieval, "Minutes between retrievals (0: never)", Kind::Number, {}},
             {D::RetrieveOnStartup, "Retrieve mail at start", Kind::Boolean, {}},
             {PDNewMailNotifications, "Desktop notice of new mail", Kind::Boolean, {}},
         }},
        {"Header Detail",
         {
             {D::HeaderDetailPlaceHeaderAbove, "Header above the text", Kind::Boolean, {}},
             {D::HeaderDetailBold, "Field names in bold", Kind::Boolean, {}},
             {D::HeaderDetailUnderlined, "Field names underlined", Kind::Boolean, {}},
             {D::HeaderDetailColorized, "Field names in colour", Kind::Boolean, {}},
             {D::HeaderDetailTitleColor, "Field name colour", Kind::Color, {}},
             {D::HeaderFont, "Header font", Kind::Font, {}},
         }},
    };
}

// Returns a copy, since the panels searched are temporaries that end with the loop.
std::optional<Preferences::Field> Preferences::field(const std::string& key)
{
    for (const auto& panel : panels())
        for (const auto& field : panel.fields)
            if (field.key == key)
                return field;
    return std::nullopt;
}

std::vector<std::string> Preferences::mailTypes()
{
    return OutgoingMail::mailTypes();
}

// The standard value of retrieval_, which save() calls when the period has changed. Zero or less
// stops the repeating fetch.
void Preferences::rearmFetchTimer(double seconds)
{
    auto fetcher = MailFetcher::defaultFetcher();
    if (seconds > 0)
        fetcher->fetchWithTimeInterval(seconds);
    else
        fetcher->cancelRepeatingFetch();
}

Preferences::Preferences(PDDefaultsHandler& handler) : handler_(handler), retrieval_(&Preferences::rearmFetchTimer)
{
    // The keys that their components register on first use, so that staging a default
    // value is recognised as such.
    HeaderDetail registration;
    // A working copy: additions and removals stay in it until save() hands it to HeaderDetail.
    hidden_ = HeaderDetail::disabledHeaderKeys();
    takeSnapshot();
}

// Records the user's own stored values, not the effective ones, so that revert() can tell a key
// that was set from one that was absent and fell back to a default. It must run when nothing is
// staged, or staged values would become the state to return to.
void Preferences::takeSnapshot()
{
    snapshot_ = PDUserDefaults::standardUserDefaults()
                    .persistentDomainForName(handler_.programName())
                    .value_or(PDPlist::Dictionary{});
    savedPeriod_ = retrievalPeriod();
}

double Preferences::retrievalPeriod() const
{
    return Controller::fetchInterval(handler_.defaultInt(D::TimedMailRetrieval), handler_.defaultInt(D::TimeScale));
}

void Preferences::changed()
{
    if (changed_)
        changed_();
}

void Preferences::announce(const std::string& key)
{
    PDNotificationCenter::defaultCenter().postNotificationName(PDPreferenceDidChange, this,
                                                               {{PDPreferenceKey, key}});
}

std::string Preferences::value(const std::string& key) const
{
    // The security setting comes first because its fallback is no fixed text but depends on the
    // server.
    if (key == D::SMTPSecurity)
        return smtpSecurityValue();
    if (auto value = handler_.defaultValue(key))
        return *value;
    // What the readers of these keys fall back to.
    if (key == D::SendReadReceipt)
        return "Always";
    if (key == D::TimedMailRetrieval)
        return "0";
    if (key == PDCheckSpellingKey)
        return "YES";
    return "";
}

std::string Preferences::smtpSecurityValue() const
{
    std::optional<std::string> stored = handler_.defaultValue(D::SMTPSecurity);
    if (stored) {
        // A name that is recognised is returned in its standard spelling, so that it matches a
        // choice of the panel. An unknown one is passed on as stored, which lets problems() report
        // it instead of hiding it behind a default.
        auto security = PDSecurity::fromName(*stored);
        return security ? PDSecurity::name(*security) : *stored;
    }
    // Worked out on each call, so while nothing is stored the answer follows the host being
    // edited: "None" for this machine, else "STARTTLS".
    return PDSecurity::isThisMachine(value(D::MailHost)) ? "None" : "STARTTLS";
}

// The port that stands for an empty port field. It follows the effective security, stored or
// worked out; a name that is not recognised is treated as STARTTLS and gives 587.
std::string Preferences::placeholder(const std::string& key) const
{
    if (key != D::SMTPPort)
        return "";
    switch (PDSecurity::fromName(value(D::SMTPSecurity)).value_or(PDConnectionSecurity::STARTTLS)) {
    case PDConnectionSecurity::TLS: return "465";
    case PDConnectionSecurity::STARTTLS: return "587";
    case PDConnectionSecurity::None: return "25";
    }
    return "";
}

bool Preferences::boolValue(const std::string& key) const
{
    // Unset means on here, in step with the "YES" that value() gives for the same key.
    if (key == PDCheckSpellingKey && !handler_.defaultValue(key))
        return true;
    if (key == PDNewMailNotifications)
        return NewMailNotice::enabled(handler_);
    return handler_.defaultBOOL(key);
}

std::optional<PDDefaultsHandler::Color> Preferences::colorValue(const std::string& key) const
{
    return handler_.defaultColor(key);
}

std::optional<PDDefaultsHandler::Font> Preferences::fontValue(const std::string& key) const
{
    return handler_.defaultFont(key);
}

// The one way by which the setters for text, switches, colours and fonts change a setting. A value
// equal to the current one is dropped, so it neither marks a change nor notifies. Going from A to
// B and back to A does leave the key touched, and hasChanges() stays true until a save or revert.
void Preferences::stage(const std::string& key, const PDPlist& value)
{
    std::optional<PDPlist> before = handler_.defaultObject(key);
    if (before && *before == value)
        return;
    touched_.insert(key);
    // The handler gets the value before the announcement, so an observer that reads the setting in
    // reply finds the new one.
    handler_.setDefault(key, value);
    announce(key);
    changed();
}

void Preferences::setValue(const std::string& key, const std::string& value)
{
    stage(key, PDPlist(value));
}

void Preferences::setBoolValue(const std::string& key, bool value)
{
    // Stored as text like the other settings, so that value() can return it.
    stage(key, PDPlist(value ? "YES" : "NO"));
}

void Preferences::setColorValue(const std::string& key, const PDDefaultsHandler::Color& value)
{
    stage(key, PDPlist(PDUserDefaults::colorText(value)));
}

void Preferences::setFontValue(const std::string& key, const PDDefaultsHandler::Font& value)
{
    stage(key, PDPlist(PDUserDefaults::fontText(value)));
}

// Drops the entry names, which serve just to tell entries apart, and sorts the keys ignoring case.
std::vector<std::string> Preferences::hiddenHeaders() const
{
    std::vector<std::string> keys;
    for (const auto& [name, key] : hidden_)
        keys.push_back(key);
    std::sort(keys.begin(), keys.end(), caseLess);
    return keys;
}

// Takes a field name with or without what follows it: " X-Foo: bar" gives the name "X-Foo" and the
// key "X-Foo:". Returns false, changing nothing, for blank text, a name with characters outside
// printable ASCII or a header that is already hidden.
bool Preferences::addHiddenHeader(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos)
        return false;
    // Without a colon or blank behind the name the length is huge, and substr cuts it to the end
    // of the text. Text that starts with a colon gives an empty name, refused below.
    std::string name = text.substr(start, text.find_first_of(": \t\r\n", start) - start);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c > 32 && c < 127; }))
        return false;
    std::string key = name + ":";
    if (HeaderDetail::isKeyDisabled(key, hidden_))
        return false;
    // The entry's name only has to be unique; the key is what the filter reads.
    std::string entry = name;
    // If "X-Foo" is taken as an entry name, "X-Foo2" is tried, then "X-Foo3", until one is free;
    // assigning to a taken name would replace another header.
    for (int n = 2; hidden_.count(entry); ++n)
        entry = PDFormat("%@%d", name, n);
    hidden_[entry] = key;
    hiddenChanged_ = true;
    changed();
    return true;
}

// Compares keys, not entry names, so key needs its colon. Several entries may hold the same key,
// so the loop goes on after a match.
void Preferences::removeHiddenHeader(const std::string& key)
{
    bool removed = false;
    for (auto it = hidden_.begin(); it != hidden_.end();) {
        if (::strcasecmp(it->second.c_str(), key.c_str()) == 0) {
            // erase returns the next entry; advancing the erased iterator instead would be
            // undefined.
            it = hidden_.erase(it);
            removed = true;
        } else {
            ++it;
        }
    }
    if (removed) {
        hiddenChanged_ = true;
        changed();
    }
}

bool Preferences::hasChanges() const
{
    return !touched_.empty() || hiddenChanged_;
}

// Checks the effective value of each field in the table, touched or not, so a bad value that was
// stored earlier also blocks saving. The table checks the form of a value by its kind; the checks
// after the loop look at what certain settings mean.
std::vector<std::string> Preferences::problems() const
{
    std::vector<std::string> found;
    auto title = [](const Field& field) { return PDLocalizedString(field.title, ""); };
    for (const auto& panel : panels()) {
        for (const auto& field : panel.fields) {
            std::string text = value(field.key);
            switch (field.kind) {
            case Kind::Text:
            case Kind::File:
                if (holdsLineBreak(text))
                    found.push_back(PDFormat("The setting \"%@\" cannot hold a line break.", title(field)));
                break;
            case Kind::Number:
                // An empty text passes just for the port, where placeholder() tells which number
                // applies.
                if (!allDigits(text) && !(text.empty() && emptyMeansStandard(field.key)))
                    found.push_back(PDFormat("The setting \"%@\" must be a whole number.", title(field)));
                break;
            case Kind::Choice:
                if (std::find(field.choices.begin(), field.choices.end(), text) == field.choices.end())
                    found.push_back(PDFormat("\"%@\" is not a choice of the setting \"%@\".", text, title(field)));
                break;
            case Kind::Font:
                // Unset, the message font is the system's own.
                if (text.empty() && field.key == PDMessageFont)
                    break;
                if (auto font = fontValue(field.key); !font || font->name.empty() || font->size <= 0)
                    found.push_back(PDFormat("The setting \"%@\" names no font.", title(field)));
                break;
            case Kind::MultilineText:
            case Kind::Boolean:
            case Kind::Color:
                break;
            }
        }
    }

    std::string from = value(D::MailFrom);
    // A line break was already reported by the table check above, so it is left out here to avoid
    // a second message on the same setting. Unlike Reply-To, the From address is checked even when
    // empty.
    if (!holdsLineBreak(from) && !parsesAsAddresses(from, true))
        found.push_back(PDFormat("The From address \"%@\" is not a mail address.", from));
    std::string replyTo = value(D::MailReplyTo);
    if (!replyTo.empty() && !holdsLineBreak(replyTo) && !parsesAsAddresses(replyTo, false))
        found.push_back(PDFormat("The Reply-To address \"%@\" is not a mail address.", replyTo));
    std::string host = value(D::MailHost);
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos)
        found.push_back("The SMTP server must be a host name without blanks.");
    std::string port = value(D::SMTPPort);
    // allDigits comes first because std::stol throws on text without a number. "0" and "70000" are
    // refused here; an empty port is skipped.
    if (allDigits(port) && (std::stol(port) < 1 || std::stol(port) > 65535))
        found.push_back(PDFormat("The SMTP port %@ is not between 1 and 65535.", port));
    std::string passwordFile = value(D::SMTPPasswordFile);
    if (!passwordFile.empty() && !holdsLineBreak(passwordFile))
        if (auto problem = passwordFileProblem(passwordFile))
            found.push_back(*problem);
    return found;
}

// Nothing is written unless all checks pass. The hidden headers go first because their saving can
// report a failure, and returning then leaves the staged defaults unwritten and still marked as
// changes. On failure *error holds the reasons, one per line; on success it is left untouched.
bool Preferences::save(std::string* error)
{
    std::vector<std::string> found = problems();
    if (!found.empty()) {
        if (error) {
            error->clear();
            for (const auto& problem : found)
                *error += (error->empty() ? "" : "\n") + problem;
        }
        return false;
    }
    if (hiddenChanged_) {
        std::map<std::string, std::string> previous = HeaderDetail::disabledHeaderKeys();
        HeaderDetail::setDisabledHeaderKeys(hidden_);
        std::string failure;
        if (!HeaderDetail::saveDisabledHeaderKeys(&failure)) {
            // HeaderDetail gets its former keys back, while hidden_ and hiddenChanged_ keep the
            // edit, so the user can try again or revert.
            HeaderDetail::setDisabledHeaderKeys(previous);
            if (error)
                *error = failure;
            return false;
        }
        hidden_ = HeaderDetail::disabledHeaderKeys();
        hiddenChanged_ = false;
    }
    handler_.writeDefaults();
    touched_.clear();
    // takeSnapshot() overwrites savedPeriod_, so the old period has to be kept before it runs. The
    // snapshot itself must follow writeDefaults() to hold what was saved.
    double before = savedPeriod_;
    takeSnapshot();
    // An unchanged period leaves the timer alone, so saving some other setting does not start its
    // interval afresh.
    if (savedPeriod_ != before && retrieval_)
        retrieval_(savedPeriod_);
    changed();
    return true;
}

// Undoes staged settings in two steps: it removes them from the handler, then puts the touched
// keys of the user's domain back to what snapshot_ holds. Keys that were not touched keep their
// present values, even if they changed since the snapshot.
void Preferences::revert()
{
    if (!touched_.empty()) {
        for (const auto& key : touched_)
            handler_.removeDefault(key);
        // Staging a default value clears the user's own one at once; put those back.
        PDUserDefaults& store = PDUserDefaults::standardUserDefaults();
        std::string program = handler_.programName();
        PDPlist::Dictionary domain = store.persistentDomainForName(program).value_or(PDPlist::Dictionary{});
        PDPlist::Dictionary restored = domain;
        // With a stored prefix "> " changed to "| ", the snapshot puts "> " back. A key the
        // snapshot lacks is erased, so its default applies again rather than an empty value.
        for (const auto& key : touched_) {
            if (auto old = snapshot_.find(key); old != snapshot_.end())
                restored[key] = old->second;
            else
                restored.erase(key);
        }
        if (restored != domain)
            store.setPersistentDomain(restored, program);
        std::set<std::string> reverted;
        // touched_ is emptied before the announcements, and the loop runs over the local set. An
        // observer that stages a setting in reply then adds to touched_ without disturbing the
        // loop, and its change is not lost. The values are already restored, so observers read the
        // old ones.
        reverted.swap(touched_);
        for (const auto& key : reverted)
            announce(key);
    }
    // HeaderDetail never received the unsaved edits, so reading its keys again is enough to drop
    // them.
    hidden_ = HeaderDetail::disabledHeaderKeys();
    hiddenChanged_ = false;
    changed();
}
