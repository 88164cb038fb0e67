/*
 * Turns a count of new messages and their raw From fields into the summary and body of a desktop
 * notice. Each field is reduced to a one-line sender name, repeated names are merged, and the
 * messages not covered by the named senders are given as a number. Markup is escaped once, on the
 * finished sentence, so names stay plain text while they are compared.
 */
#include "ui/NewMailNotice.h"

#include "foundation/PDDefaultsHandler.h"
#include "model/MIMECharset.h"
#include "model/PDAddress.h"

#include <algorithm>

namespace {

std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
    std::size_t first = text.find_first_not_of(' ');
    std::size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string escapedMarkup(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace

std::string NewMailNotice::senderName(const std::string& fromField)
{
    try {
        auto addresses = PDAddress::addressesWithString(fromField);
        if (!addresses.empty()) {
            const PDAddress& first = addresses.front();
            // A name made only of blanks is passed over, so the address is shown instead.
            if (first.fullName() && !oneLine(*first.fullName()).empty())
                return oneLine(decodeHeaderWords(PDAddress::unquotedName(*first.fullName())));
            if (auto simple = first.simpleDescription())
                return oneLine(*simple);
        }
    } catch (const std::exception&) {
        // A field that does not parse is shown as written.
    }
    return oneLine(decodeHeaderWords(fromField));
}

std::optional<NewMailNotice> NewMailNotice::make(unsigned count, const std::vector<std::string>& fromFields)
{
    if (count == 0)
        return std::nullopt;
    NewMailNotice notice;
    notice.summary = count == 1 ? "1 new message" : std::to_string(count) + " new messages";
    std::vector<std::string> names;
    // Repeats and empty names take no place, so a later sender can still be among those named.
    for (const auto& field : fromFields) {
        if (names.size() == kSendersNamed)
            break;
        std::string name = senderName(field);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    if (names.empty())
        return notice;
    // Messages beyond those of the senders named, whoever sent them.
    std::size_t messagesOfNamed = 0;
    // Counts messages, not senders. With a count of 5 and fields from Ann, Bob and Ann, the names
    // are Ann and Bob, three messages are theirs and rest is 2: "From Ann, Bob and 2 more".
    for (std::size_t i = 0; i < std::min<std::size_t>(fromFields.size(), count); ++i)
        if (std::find(names.begin(), names.end(), senderName(fromFields[i])) != names.end())
            ++messagesOfNamed;
    const std::size_t rest = count - std::min<std::size_t>(count, messagesOfNamed);
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            list += i + 1 == names.size() && rest == 0 ? " and " : ", ";
        list += names[i];
    }
    if (rest > 0)
        list += " and " + std::to_string(rest) + " more";
    notice.body = escapedMarkup("From " + list);
    return notice;
}

bool NewMailNotice::enabled(const PDDefaultsHandler& handler)
{
    // Absence is tested first so that an unset setting means on.
    if (!handler.defaultValue(PDNewMailNotifications))
        return true;
    return handler.defaultBOOL(PDNewMailNotifications);
}
