/*
 * Turns message headers into the ordered rows and text of a list. Sorting first works out a key
 * for each header, sorts positions against those keys and only then rearranges the header
 * pointers. Row building reads one header at a time, flattens and decodes its text, and hands
 * dates and sizes to the formatters also declared for callers. Nothing is kept between calls, so
 * the results depend on the arguments, the headers' current state and, for dates, the clock and
 * local time zone.
 */
#include "storage/MessageListing.h"

#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"
#include "model/Header.h"
#include "model/HeaderStringExtensions.h"
#include "model/MIMECharset.h"

#include <algorithm>
#include <ctime>
#include <iterator>
#include <numeric>

namespace MessageListing {

namespace {

// An absent value stays absent instead of becoming an empty string, because compareTexts() sorts
// the two differently.
std::optional<std::string> decodedText(const std::optional<std::string>& text)
{
    if (!text)
        return text;
    return decodeHeaderWords(*text);
}

struct OrderNameEntry {
    Order order;
    const char* name;
};

// Both lookups, name to order and order to name, walk this one table, so a new Order needs a row
// here or orderName() reports it as "Number".
constexpr OrderNameEntry orderNames[] = {
    {Order::Number, "Number"},   {Order::Date, "Date"},       {Order::From, "From"},
    {Order::DisplayFrom, "DisplayFrom"}, {Order::Subject, "Subject"}, {Order::Size, "Size"},
};

// The sort keys of one header, worked out once: parsing a date or folding case per
// comparison would make sorting a large mailbox slow. The text is kept folded.
struct Key {
    // Left empty for an undated header, which compareDates() places before every dated one.
    std::optional<std::time_t> date;
    std::optional<std::string> text;
    std::uint32_t size = 0;
};

// Negative, zero or positive as a sorts before, level with or after b. With only one date present,
// the undated side is the smaller; two undated keys are equal.
int compareDates(const Key& a, const Key& b)
{
    if (!a.date || !b.date)
        return a.date ? 1 : (b.date ? -1 : 0);
    return *a.date < *b.date ? -1 : (*a.date > *b.date ? 1 : 0);
}

// Compares the already folded text byte by byte, and falls back to the date only when both texts
// are present and equal. An absent text sorts before an empty one.
int compareTexts(const Key& a, const Key& b)
{
    if (!a.text || !b.text)
        return a.text ? 1 : (b.text ? -1 : 0);
    int order = a.text->compare(*b.text);
    return order != 0 ? (order < 0 ? -1 : 1) : compareDates(a, b);
}

// The signs are reversed against the other comparisons so that larger messages come first: sizes
// 900 and 200 give -1. Equal sizes fall back to oldest first.
int compareSizes(const Key& a, const Key& b)
{
    if (a.size != b.size)
        return a.size > b.size ? -1 : 1;
    return compareDates(a, b);
}

} // namespace

// The match is exact, including case: "date" gives no order, "Date" does.
std::optional<Order> orderNamed(std::string_view name)
{
    for (const auto& entry : orderNames)
        if (name == entry.name)
            return entry.order;
    return std::nullopt;
}

const char* orderName(Order order)
{
    for (const auto& entry : orderNames)
        if (entry.order == order)
            return entry.name;
    return "Number";
}

Order orderForMethod(std::string_view method)
{
    return orderNamed(method).value_or(Order::Number);
}

// Sorts indices instead of pointers, so element k of the result tells which header belongs in row
// k. For sizes 10, 30, 20 and Order::Size the result is 1, 2, 0. Except for Order::Number, every
// pointer must be non-null, because each header is read for its key.
std::vector<size_t> sortedPositions(const std::vector<std::shared_ptr<Header>>& headers, Order order)
{
    std::vector<size_t> positions(headers.size());
    std::iota(positions.begin(), positions.end(), size_t{0});
    // Repository order is the identity list, so no header is touched and no key is built.
    if (order == Order::Number)
        return positions;
    std::vector<Key> keys(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        const Header& header = *headers[i];
        keys[i].date = header.calendarDate();
        keys[i].size = header.size();
        // Only the three text orders fill in the text; Date and Size compare without it.
        switch (order) {
        case Order::From: keys[i].text = header.from(); break;
        case Order::DisplayFrom: keys[i].text = decodedText(header.displayFrom()); break;
        case Order::Subject: keys[i].text = decodedText(header.subjectWithoutResponse()); break;
        default: break;
        }
        // The same order as comparing without regard to case, folded once.
        if (keys[i].text)
            keys[i].text = PDString::lowercaseString(*keys[i].text);
    }
    int (*compare)(const Key&, const Key&) = order == Order::Date   ? compareDates
                                             : order == Order::Size ? compareSizes
                                                                    : compareTexts;
    // The predicate must be true only for strictly smaller keys; accepting equal ones would break
    // the ordering the sort requires and its stability.
    std::stable_sort(positions.begin(), positions.end(),
                     [&](size_t a, size_t b) { return compare(keys[a], keys[b]) < 0; });
    return positions;
}

std::vector<std::shared_ptr<Header>> sortedHeaders(std::vector<std::shared_ptr<Header>> headers,
                                                   Order order)
{
    std::vector<std::shared_ptr<Header>> result;
    result.reserve(headers.size());
    // The positions are computed once, before the first move, and each occurs exactly once, so no
    // pointer is taken after it has been moved from.
    for (size_t position : sortedPositions(headers, order))
        result.push_back(std::move(headers[position]));
    return result;
}

std::string singleLine(std::string_view value)
{
    std::string text;
    text.reserve(value.size());
    for (char c : value) {
        // A break is dropped at the start or after a space, so a folded "a\r\n\tb" becomes "a b"
        // with one space. Ordinary spaces are copied unchanged, even in runs.
        if (c == '\r' || c == '\n' || c == '\t') {
            if (!text.empty() && text.back() != ' ')
                text += ' ';
        } else {
            text += c;
        }
    }
    return std::string(PDString::stripTrailingWhitespace(
        PDString::stripLeadingWhitespace(text)));
}

// A single pass over the characters with three states: inside quotes, inside angle brackets, and
// plain text. Plain and quoted text collects in current, bracketed text in address, and a comma in
// plain text ends an entry. Thus "\"Doe, Jo\" <jo@x>, <al@y>" gives "Doe, Jo, al@y": the quoted
// comma does not split, and the second entry has no name, so its address stands in.
std::string displayNames(std::string_view addresses)
{
    std::vector<std::string> names;
    std::string current;
    bool quoted = false;
    int angle = 0;
    auto finish = [&] {
        std::string name = singleLine(current);
        // Blank entries, as from doubled or trailing commas, add no name and so leave no stray
        // separator.
        if (!name.empty())
            names.push_back(std::move(name));
        current.clear();
    };
    // Within each address, a name before "<...>" stands for it; without one the address
    // itself is shown.
    std::string address;
    for (char c : addresses) {
        if (quoted) {
            if (c == '"')
                quoted = false;
            else
                current += c;
        } else if (angle > 0) {
            if (c == '>')
                --angle;
            else
                address += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            ++angle;
        } else if (c == ',') {
            if (singleLine(current).empty())
                current = address;
            finish();
            // Without this, a following entry with neither name nor brackets would show the
            // previous address.
            address.clear();
        } else {
            current += c;
        }
    }
    // The last entry has no comma after it, so it is completed here in the same way.
    if (singleLine(current).empty())
        current = address;
    finish();
    std::string text;
    for (const auto& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

// The year is added only when it differs from the year of now in local time; tm_year counts from
// 1900, hence the addition.
std::string dateText(const Header& header, std::time_t now)
{
    auto local = header.unixDate();
    std::tm today{};
    if (!local)
        return "";
    std::string text = header.displayDate();
    if (localtime_r(&now, &today) && today.tm_year != local->tm_year)
        text += PDFormat(" %d", local->tm_year + 1900);
    return text;
}

std::string sizeText(std::uint64_t bytes)
{
    constexpr std::uint64_t kilo = 1024;
    if (bytes < kilo)
        return PDFormat(PDLocalizedString(bytes == 1 ? "%u byte" : "%u bytes", ""), static_cast<unsigned>(bytes));
    // Whole kilobytes, then one decimal under ten of a unit and whole units above.
    std::uint64_t kb = (bytes + kilo / 2) / kilo;
    // Rounding happens before this test, so 1048064 bytes, which is 1023.5 KB, rounds to 1024 and
    // goes on to print as "1.0 MB" instead of "1024 KB".
    if (kb < kilo)
        return PDFormat(PDLocalizedString("%u KB", ""), static_cast<unsigned>(kb));
    const char* units[] = {"MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / static_cast<double>(kilo * kilo);
    size_t unit = 0;
    // The limit is 1023.5 because a value from there up would print as 1024 in whole units; 1023.5
    // MB becomes "1.0 GB". The first condition stops at TB, the last unit, however large the
    // value.
    while (unit + 1 < std::size(units) && value >= 1023.5) {
        value /= static_cast<double>(kilo);
        ++unit;
    }
    // From 9.95 up, one decimal would round to "10.0", so 9.96 MB prints as "10 MB" and 9.94 MB as
    // "9.9 MB".
    if (value < 9.95)
        return PDFormat(PDLocalizedString("%.1f %@", ""), value, units[unit]);
    return PDFormat(PDLocalizedString("%.0f %@", ""), value, units[unit]);
}

// A missing address or subject leaves its field empty. Text is flattened before decoding, so
// folded header lines are joined first. Recipients are reduced to names, while the sender's
// display text is used whole.
Entry entryForHeader(const Header& header, unsigned number, Party party)
{
    Entry entry;
    entry.number = number;
    entry.numberString = PDFormat("%u", number);
    entry.deleted = header.isDeleted();
    entry.read = header.isRead();
    // Encoded words ("=?utf-8?q?...?=") are shown as the text they stand for.
    if (party == Party::Recipient) {
        if (auto to = header.to())
            entry.from = displayNames(decodeHeaderWords(singleLine(*to)));
    } else if (auto from = header.displayFrom()) {
        entry.from = decodeHeaderWords(singleLine(*from));
    }
    if (auto subject = header.subject())
        entry.subject = decodeHeaderWords(singleLine(*subject));
    entry.date = dateText(header, std::time(nullptr));
    entry.size = header.size();
    entry.sizeString = sizeText(entry.size);
    // NeXTmail is tested first, so a message that is both counts as NeXTmail.
    entry.mailType = header.isNeXTmail() ? NeXTMail : header.isMIME() ? MIMEMail : PlainMail;
    return entry;
}

// Letters come in a fixed order, status before type: an unread, deleted MIME message gives "NDM".
// The type letters exclude each other.
std::string flagsText(const Entry& entry)
{
    std::string flags;
    if (!entry.read)
        flags += 'N';
    if (entry.deleted)
        flags += 'D';
    if (entry.mailType == NeXTMail)
        flags += 'A';
    else if (entry.mailType == MIMEMail)
        flags += 'M';
    return flags.empty() ? "-" : flags;
}

// Three messages of 2048 bytes with one of 512 deleted give "3 messages (2 KB) - 1 deleted (512
// bytes)" when the strings are untranslated. The deleted part is appended separately, so the first
// total is printed as passed in.
std::string totalsLine(unsigned shown, std::uint64_t bytes, unsigned deleted,
                       std::uint64_t deletedBytes)
{
    std::string line = PDFormat(PDLocalizedString(shown == 1 ? "%u message (%@)" : "%u messages (%@)", ""), shown,
                                sizeText(bytes));
    if (deleted > 0)
        line += PDFormat(" - %@", PDFormat(PDLocalizedString("%u deleted (%@)", ""), deleted, sizeText(deletedBytes)));
    return line;
}

} // namespace MessageListing
