/*
 * Turns free-form English date text into a Unix time, or -1 when it cannot be read. tokenize
 * splits the text and classifyWord looks up its words; Parser then reads the tokens item by item
 * into a State that starts with the reference's date and zone. parseFreeFormDate combines the
 * State in a fixed order: date and clock first, then the offset in seconds, then months, then the
 * weekday. The parser counts the items of each kind, and these counts decide which texts are
 * refused and which steps apply. Zones are held in minutes west of Greenwich, so adding them to a
 * local time gives UTC.
 */
#include "model/DateParser.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using i64 = std::int64_t;

constexpr i64 SecondsPerDay = 86400;
constexpr int FirstYear = 1970;
constexpr int LastYear = 9999;
// Larger numbers are never part of a date; the parse fails instead of overflowing.
constexpr i64 LargestNumber = 1000000000000000LL;
constexpr std::size_t StoredWordLength = 19;

// The kinds of token the grammar tells apart. Id and Other fit no rule, so one of them anywhere
// makes the parse fail.
enum class Tok {
    Ago,
    Day,
    DayZone,
    Id,
    Meridian,
    MinuteUnit,
    Month,
    MonthUnit,
    SecUnit,
    SNumber,
    UNumber,
    Zone,
    Dst,
    Colon,
    Slash,
    Comma,
    Other,
};

enum Meridian { Mer24, MerAM, MerPM };
// DSTMaybe leaves the question to the local rules in convert; a named or numeric zone settles it
// as on or off.
enum DSTMode { DSTOn, DSTOff, DSTMaybe };

struct Token {
    Tok type;
    i64 value = 0;
};

// The meaning of value depends on type: month 1 to 12, weekday 0 to 6 from Sunday, minutes for
// MinuteUnit, months for MonthUnit, minutes west for zones.
struct Entry {
    const char* name;
    Tok type;
    int value;
};

// Forms such as "sept", "tues" and "thur" need entries of their own, since classifyWord shortens
// names to three letters and no other length.
const Entry MonthDayTable[] = {
    {"january", Tok::Month, 1},    {"february", Tok::Month, 2},  {"march", Tok::Month, 3},
    {"april", Tok::Month, 4},      {"may", Tok::Month, 5},       {"june", Tok::Month, 6},
    {"july", Tok::Month, 7},       {"august", Tok::Month, 8},    {"september", Tok::Month, 9},
    {"sept", Tok::Month, 9},       {"october", Tok::Month, 10},  {"november", Tok::Month, 11},
    {"december", Tok::Month, 12},  {"sunday", Tok::Day, 0},      {"monday", Tok::Day, 1},
    {"tuesday", Tok::Day, 2},      {"tues", Tok::Day, 2},        {"wednesday", Tok::Day, 3},
    {"wednes", Tok::Day, 3},       {"thursday", Tok::Day, 4},    {"thur", Tok::Day, 4},
    {"thurs", Tok::Day, 4},        {"friday", Tok::Day, 5},      {"saturday", Tok::Day, 6},
};

// Singular forms suffice, as classifyWord takes a final "s" off. A fortnight is 14 * 1440 = 20160
// minutes.
const Entry UnitsTable[] = {
    {"year", Tok::MonthUnit, 12},        {"month", Tok::MonthUnit, 1},
    {"fortnight", Tok::MinuteUnit, 20160}, {"week", Tok::MinuteUnit, 10080},
    {"day", Tok::MinuteUnit, 1440},      {"hour", Tok::MinuteUnit, 60},
    {"minute", Tok::MinuteUnit, 1},      {"min", Tok::MinuteUnit, 1},
    {"second", Tok::SecUnit, 1},         {"sec", Tok::SecUnit, 1},
};

// Ordinals are plain numbers, so "third friday" reads like "3 friday". Before a weekday, "last"
// (-1) and "next" (2) become one week back and one week on from the coming one. "second" is not
// among them because UnitsTable reads it as a unit of time.
const Entry OtherTable[] = {
    {"tomorrow", Tok::MinuteUnit, 1440}, {"yesterday", Tok::MinuteUnit, -1440},
    {"today", Tok::MinuteUnit, 0},       {"now", Tok::MinuteUnit, 0},
    {"last", Tok::UNumber, -1},          {"this", Tok::MinuteUnit, 0},
    {"next", Tok::UNumber, 2},           {"first", Tok::UNumber, 1},
    {"third", Tok::UNumber, 3},          {"fourth", Tok::UNumber, 4},
    {"fifth", Tok::UNumber, 5},          {"sixth", Tok::UNumber, 6},
    {"seventh", Tok::UNumber, 7},        {"eighth", Tok::UNumber, 8},
    {"ninth", Tok::UNumber, 9},          {"tenth", Tok::UNumber, 10},
    {"eleventh", Tok::UNumber, 11},      {"twelfth", Tok::UNumber, 12},
    {"ago", Tok::Ago, 1},
};

// A DayZone entry holds the offset of its standard time, and convert takes the daylight hour off:
// "edt" is 300 minutes here and works out as four hours west.
const Entry TimezoneTable[] = {
    {"gmt", Tok::Zone, 0},        {"ut", Tok::Zone, 0},         {"utc", Tok::Zone, 0},
    {"cut", Tok::Zone, 0},        {"z", Tok::Zone, 0},          {"wet", Tok::Zone, 0},
    {"bst", Tok::DayZone, 0},     {"nst", Tok::Zone, 210},      {"ndt", Tok::DayZone, 210},
    {"ast", Tok::Zone, 240},      {"adt", Tok::DayZone, 240},   {"est", Tok::Zone, 300},
    {"edt", Tok::DayZone, 300},   {"cst", Tok::Zone, 360},      {"cdt", Tok::DayZone, 360},
    {"mst", Tok::Zone, 420},      {"mdt", Tok::DayZone, 420},   {"pst", Tok::Zone, 480},
    {"pdt", Tok::DayZone, 480},   {"yst", Tok::Zone, 540},      {"ydt", Tok::DayZone, 540},
    {"akst", Tok::Zone, 540},     {"akdt", Tok::DayZone, 540},  {"hst", Tok::Zone, 600},
    {"hast", Tok::Zone, 600},     {"hadt", Tok::DayZone, 600},  {"ces", Tok::DayZone, -60},
    {"cest", Tok::DayZone, -60},  {"mez", Tok::Zone, -60},      {"mezt", Tok::DayZone, -60},
    {"cet", Tok::Zone, -60},      {"met", Tok::Zone, -60},      {"eet", Tok::Zone, -120},
    {"msk", Tok::Zone, -180},     {"msd", Tok::DayZone, -180},  {"wast", Tok::Zone, -480},
    {"wadt", Tok::DayZone, -480}, {"hkt", Tok::Zone, -480},     {"cct", Tok::Zone, -480},
    {"jst", Tok::Zone, -540},     {"kst", Tok::Zone, -540},     {"kdt", Tok::Zone, -540},
    {"cast", Tok::Zone, -570},    {"cadt", Tok::DayZone, -570}, {"east", Tok::Zone, -600},
    {"eadt", Tok::DayZone, -600}, {"nzst", Tok::Zone, -720},    {"nzdt", Tok::DayZone, -720},
};

// Military zones, a to z without j.
const int MilitaryZones[26] = {60,  120,  180,  240,  300,  360,  420,  480,  540,
                               0,   600,  660,  720,  -60,  -120, -180, -240, -300,
                               -360, -420, -480, -540, -600, -660, -720, 0};

template <std::size_t N>
const Entry* findExact(const Entry (&table)[N], const std::string& word)
{
    for (const Entry& e : table)
        if (word == e.name)
            return &e;
    return nullptr;
}

// The tables are tried in a fixed order and the first hit decides, so a new word must not match an
// earlier table. A word found nowhere becomes Id.
Token classifyWord(std::string word)
{
    for (char& c : word)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (word == "am" || word == "a.m.")
        return {Tok::Meridian, MerAM};
    if (word == "pm" || word == "p.m.")
        return {Tok::Meridian, MerPM};

    // Three letters, with or without a final dot, are compared by those letters alone: "sep" and
    // "sep." both find "september". Words of other lengths must match a whole entry.
    bool abbreviation = word.size() == 3 || (word.size() == 4 && word[3] == '.');
    for (const Entry& e : MonthDayTable) {
        if (abbreviation ? std::strncmp(word.c_str(), e.name, 3) == 0 : word == e.name)
            return {e.type, e.value};
    }
    if (const Entry* e = findExact(UnitsTable, word))
        return {e->type, e->value};
    if (word == "dst")
        return {Tok::Dst, 0};
    if (const Entry* e = findExact(OtherTable, word))
        return {e->type, e->value};
    // "weeks" is looked up again as "week". Only units are given this second chance.
    if (word.size() > 1 && word.back() == 's') {
        if (const Entry* e = findExact(UnitsTable, word.substr(0, word.size() - 1)))
            return {e->type, e->value};
    }
    if (const Entry* e = findExact(TimezoneTable, word))
        return {e->type, e->value};
    // A single letter is a military zone; "j" has none and falls through to Id.
    if (word.size() == 1 && word[0] >= 'a' && word[0] <= 'z' && word[0] != 'j')
        return {Tok::Zone, MilitaryZones[word[0] - 'a']};

    std::string undotted;
    for (char c : word)
        if (c != '.')
            undotted += c;
    // Dotted zones such as "e.s.t." are tried as "est". Without dots the lookup would just repeat
    // the one above.
    if (undotted.size() != word.size()) {
        if (const Entry* e = findExact(TimezoneTable, undotted))
            return {e->type, e->value};
    }
    return {Tok::Id, 0};
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The whole text as tokens; false when a number is too large to be part of a date.
bool tokenize(std::string_view text, std::vector<Token>& tokens)
{
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char c = text[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // A sign belongs to a number only when a digit follows directly; otherwise it becomes an
        // Other token.
        if (isAsciiDigit(c) || ((c == '-' || c == '+') && i + 1 < n && isAsciiDigit(text[i + 1]))) {
            bool signedNumber = !isAsciiDigit(c);
            bool negative = c == '-';
            if (signedNumber)
                ++i;
            i64 value = 0;
            for (; i < n && isAsciiDigit(text[i]); ++i) {
                // The limit is tested after each digit, so value is at most 10^15 before the next
                // multiplication and cannot overflow 64 bits.
                value = value * 10 + (text[i] - '0');
                if (value > LargestNumber)
                    return false;
            }
            // The signed kind is kept apart because a signed number can be a zone after a clock
            // time, which an unsigned one cannot.
            tokens.push_back({signedNumber ? Tok::SNumber : Tok::UNumber, negative ? -value : value});
            continue;
        }
        if (isAsciiLetter(c)) {
            std::string word;
            // Letters beyond the stored length are still consumed, so an overlong word stays one
            // token and is not split in two.
            for (; i < n && (isAsciiLetter(text[i]) || text[i] == '.'); ++i)
                if (word.size() < StoredWordLength)
                    word += text[i];
            tokens.push_back(classifyWord(std::move(word)));
            continue;
        }
        // Text in parentheses is skipped as a comment, as in mail headers. The depth count makes
        // "(a (b) c)" a single comment.
        if (c == '(') {
            int depth = 0;
            for (; i < n; ++i) {
                if (text[i] == '(')
                    ++depth;
                else if (text[i] == ')' && --depth == 0)
                    break;
            }
            if (i >= n)
                return true; // an unbalanced comment ends the input
            ++i;
            continue;
        }
        ++i;
        if (c == ':')
            tokens.push_back({Tok::Colon});
        else if (c == '/')
            tokens.push_back({Tok::Slash});
        else if (c == ',')
            tokens.push_back({Tok::Comma});
        else
            tokens.push_back({Tok::Other, static_cast<unsigned char>(c)});
    }
    return true;
}

// What the parser has gathered so far. The caller fills in the date and zone from the reference,
// while the clock starts at midnight, so a field the text leaves out keeps a usable default.
struct State {
    i64 year = 0, month = 0, day = 0;
    i64 hour = 0, minutes = 0, seconds = 0;
    Meridian meridian = Mer24;
    i64 timezone = 0;
    DSTMode dstMode = DSTMaybe;
    i64 dayOrdinal = 0, dayNumber = 0;
    i64 relSeconds = 0, relMonth = 0;
    int haveTime = 0, haveZone = 0, haveDate = 0, haveDay = 0, haveRel = 0;
};

// Adds a * b to sum and returns false on overflow. After a failed addition sum holds a wrapped
// value, so the caller must give up the parse.
bool addProduct(i64& sum, i64 a, i64 b)
{
    i64 product;
    if (__builtin_mul_overflow(a, b, &product))
        return false;
    return !__builtin_add_overflow(sum, product, &sum);
}

// A numeric zone +hhmm / -hhmm; false when it is no real offset.
bool setNumericZone(State& s, i64 value)
{
    i64 magnitude = value < 0 ? -value : value;
    if (magnitude % 100 > 59 || magnitude / 100 > 24)
        return false;
    // Division truncates toward zero, so both parts keep the sign: "-0330" arrives as -330, splits
    // into -30 and -3 hours, and gives 210 minutes west.
    s.timezone = -(value % 100 + (value / 100) * 60);
    // A numeric offset is complete in itself, so no daylight hour may be taken off later.
    s.dstMode = DSTOff;
    return true;
}

// Reads one item at a time, looking ahead with at() and without backtracking. A method that
// returns true has moved pos_ past at least one token, which is what ends the loop in parse(). On
// false the State may be half filled and must be dropped. The token vector and the State are held
// by reference and have to outlive the parser.
class Parser {
public:
    Parser(const std::vector<Token>& tokens, State& state) : t_(tokens), s_(state) {}

    bool parse()
    {
        while (pos_ < t_.size())
            if (!item())
                return false;
        return true;
    }

private:
    bool at(std::size_t ahead, Tok type) const
    {
        // Also false past the last token. value() makes no such test, so call it only for a
        // position known to exist.
        return pos_ + ahead < t_.size() && t_[pos_ + ahead].type == type;
    }
    i64 value(std::size_t ahead) const { return t_[pos_ + ahead].value; }
    static bool isUnit(Tok t) { return t == Tok::MinuteUnit || t == Tok::SecUnit || t == Tok::MonthUnit; }

    bool item()
    {
        const Token& t = t_[pos_];
        switch (t.type) {
        case Tok::UNumber:
            return numberItem();
        case Tok::SNumber:
            // On its own a signed number is accepted as the count of a unit, as in "-2 days"; as a
            // zone it is consumed by timeItem.
            if (pos_ + 1 < t_.size() && isUnit(t_[pos_ + 1].type))
                return relative(true);
            return false;
        case Tok::MinuteUnit:
        case Tok::SecUnit:
        case Tok::MonthUnit:
            // A unit without a number counts once, which also covers "tomorrow" with its 1440
            // minutes and "now" with 0.
            return relative(false);
        case Tok::Month:
            // The number after the month is taken as the day: "Nov 1994" gives day 1994, which
            // convert refuses.
            if (!at(1, Tok::UNumber))
                return false;
            s_.month = t.value;
            s_.day = value(1);
            pos_ += 2;
            // In this form a year needs the comma, as in "Nov 6, 1994". Without it the year may
            // still follow the clock time as a bare number.
            if (at(0, Tok::Comma)) {
                if (!at(1, Tok::UNumber))
                    return false;
                s_.year = value(1);
                pos_ += 2;
            }
            s_.haveDate++;
            return true;
        case Tok::Day:
            // A weekday by itself means the first such day from the start, that day included.
            s_.dayOrdinal = 1;
            s_.dayNumber = t.value;
            pos_ += at(1, Tok::Comma) ? 2 : 1;
            s_.haveDay++;
            return true;
        case Tok::Zone:
            s_.timezone = t.value;
            // "est dst" is read as the daylight form of the zone, just like "edt".
            s_.dstMode = at(1, Tok::Dst) ? DSTOn : DSTOff;
            pos_ += at(1, Tok::Dst) ? 2 : 1;
            s_.haveZone++;
            return true;
        case Tok::DayZone:
            s_.timezone = t.value;
            s_.dstMode = DSTOn;
            pos_ += 1;
            s_.haveZone++;
            return true;
        default:
            return false;
        }
    }

    bool numberItem()
    {
        i64 n = value(0);
        if (at(1, Tok::Meridian)) {
            setTime(n, 0, 0, static_cast<Meridian>(value(1)));
            pos_ += 2;
            s_.haveTime++;
            return true;
        }
        if (at(1, Tok::Colon))
            return timeItem();
        // The month comes first: "11/6/1994" is 6 November. Without a second slash the reference's
        // year stays.
        if (at(1, Tok::Slash)) {
            if (!at(2, Tok::UNumber))
                return false;
            s_.month = n;
            s_.day = value(2);
            pos_ += 3;
            if (at(0, Tok::Slash)) {
                if (!at(1, Tok::UNumber))
                    return false;
                s_.year = value(1);
                pos_ += 2;
            }
            s_.haveDate++;
            return true;
        }
        if (at(1, Tok::Month)) {
            s_.day = n;
            s_.month = value(1);
            pos_ += 2;
            // In "6 Nov 1994" the number straight after the month is the year, with no comma
            // needed.
            if (at(0, Tok::UNumber)) {
                s_.year = value(0);
                pos_ += 1;
            }
            s_.haveDate++;
            return true;
        }
        if (at(1, Tok::Day)) {
            s_.dayOrdinal = n;
            s_.dayNumber = value(1);
            pos_ += 2;
            s_.haveDay++;
            return true;
        }
        if (pos_ + 1 < t_.size() && isUnit(t_[pos_ + 1].type))
            return relative(true);

        // A bare number: the year after a date and time, else yyyymmdd, hh or hhmm.
        pos_ += 1;
        // Covers "Sun Nov 6 08:49:37 1994", where the year comes last. An earlier relative item
        // switches this reading off.
        if (s_.haveTime && s_.haveDate && !s_.haveRel) {
            s_.year = n;
        } else if (n > 10000) {
            s_.haveDate++;
            // 19941106 splits into day 6, month 199411 % 100 = 11 and year 1994.
            s_.day = n % 100;
            s_.month = (n / 100) % 100;
            s_.year = n / 10000;
        } else {
            s_.haveTime++;
            // 8 means 8:00 and 1730 means 17:30. Impossible values such as 2575 get through here
            // and are refused by toSeconds.
            if (n < 100)
                setTime(n, 0, 0, Mer24);
            else
                setTime(n / 100, n % 100, 0, Mer24);
        }
        return true;
    }

    bool timeItem()
    {
        if (!at(2, Tok::UNumber))
            return false;
        i64 h = value(0), m = value(2);
        pos_ += 3;
        i64 sec = 0;
        if (at(0, Tok::Colon)) {
            if (!at(1, Tok::UNumber))
                return false;
            sec = value(1);
            pos_ += 2;
        }
        // Sets the 24-hour clock as the default, so it has to come before a following "pm"
        // overrides the meridian.
        setTime(h, m, sec, Mer24);
        if (at(0, Tok::Meridian)) {
            s_.meridian = static_cast<Meridian>(value(0));
            pos_ += 1;
        } else if (at(0, Tok::SNumber)) {
            // A signed number right after the clock is its zone, as in "08:49:37 +0100". It does
            // not raise haveZone, so a zone name later in the text is accepted and replaces it.
            if (!setNumericZone(s_, value(0)))
                return false;
            pos_ += 1;
        }
        s_.haveTime++;
        return true;
    }

    // Adds one step to the sums in State. With counted set, the current token is the number and
    // the caller has checked that a unit follows; otherwise the current token is the unit.
    bool relative(bool counted)
    {
        i64 count = 1;
        if (counted) {
            count = value(0);
            pos_ += 1;
        }
        const Token& unit = t_[pos_];
        pos_ += 1;
        bool ok = true;
        if (unit.type == Tok::MinuteUnit) {
            i64 minutes;
            // "3 weeks" becomes 3 * 10080 = 30240 minutes, then 1814400 seconds. Both
            // multiplications are checked, as the count can be as large as 10^15.
            ok = !__builtin_mul_overflow(count, unit.value, &minutes) &&
                 addProduct(s_.relSeconds, minutes, 60);
        } else if (unit.type == Tok::SecUnit) {
            ok = addProduct(s_.relSeconds, count, 1);
        } else {
            ok = addProduct(s_.relMonth, count, unit.value);
        }
        if (!ok)
            return false;
        // Turns around the sums gathered so far, not just the last step: "1 month 2 days ago"
        // moves both the month and the days back.
        if (at(0, Tok::Ago)) {
            s_.relSeconds = -s_.relSeconds;
            s_.relMonth = -s_.relMonth;
            pos_ += 1;
        }
        s_.haveRel++;
        return true;
    }

    void setTime(i64 h, i64 m, i64 sec, Meridian mer)
    {
        s_.hour = h;
        s_.minutes = m;
        s_.seconds = sec;
        s_.meridian = mer;
    }

    const std::vector<Token>& t_;
    State& s_;
    std::size_t pos_ = 0;
};

bool isLeapYear(i64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1970-01-01 to the given proleptic Gregorian date.
i64 daysFromCivil(i64 y, i64 m, i64 d)
{
    // Years are counted from March, so the leap day falls at the end and does not shift the months
    // after it.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. The subtraction makes the division round down for
    // negative years.
    const i64 era = (y >= 0 ? y : y - 399) / 400;
    const i64 yoe = y - era * 400;
    // Day of the year from 1 March. For 1 May the month index is 2, and (153 * 2 + 2) / 5 = 61,
    // the days of March and April.
    const i64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // The constant moves day 0 from 1 March of year 0 to 1970-01-01: that date gives 4 * 146097 +
    // 135080 = 719468, hence 0.
    return era * 146097 + doe - 719468;
}

// Seconds after midnight, or -1 for an impossible clock time. 12 a.m. is midnight and
// 12 p.m. is noon.
i64 toSeconds(i64 hours, i64 minutes, i64 seconds, Meridian meridian)
{
    // Seconds stop at 59, so a leap second written as 60 is refused too.
    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59)
        return -1;
    switch (meridian) {
    case Mer24:
        if (hours < 0 || hours > 23)
            return -1;
        break;
    case MerAM:
        if (hours < 1 || hours > 12)
            return -1;
        hours %= 12;
        break;
    case MerPM:
        if (hours < 1 || hours > 12)
            return -1;
        hours = hours % 12 + 12;
        break;
    }
    return (hours * 60 + minutes) * 60 + seconds;
}

bool localTime(i64 t, std::tm& out)
{
    std::time_t tt = static_cast<std::time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

bool isDaylightTime(i64 t)
{
    std::tm tm{};
    // A time that cannot be broken down counts as standard time.
    return localTime(t, tm) && tm.tm_isdst > 0;
}

// Turns a calendar date and a clock time in the given zone into Unix seconds, or nullopt when a
// field is out of range. The parser does not check ranges, so this is where 31 April or 25:00 is
// caught.
std::optional<i64> convert(i64 month, i64 day, i64 year, i64 hours, i64 minutes, i64 seconds,
                           Meridian meridian, DSTMode dstMode, i64 timezone)
{
    if (year < 0)
        year = -year;
    // Two-digit years run from 1970 to 2069: 94 becomes 1994, 70 becomes 1970 and 69 becomes 2069.
    if (year < 100)
        year += year < 70 ? 2000 : 1900;
    static const int DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < FirstYear || year > LastYear || month < 1 || month > 12 || day < 1)
        return std::nullopt;
    i64 monthLength = DaysInMonth[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
    if (day > monthLength)
        return std::nullopt;
    i64 tod = toSeconds(hours, minutes, seconds, meridian);
    if (tod < 0)
        return std::nullopt;
    // Minutes west are added to reach UTC: 08:49 with a zone of 300 is 13:49 UTC.
    i64 result = daysFromCivil(year, month, day) * SecondsPerDay + timezone * 60 + tod;
    // A daylight clock runs an hour ahead, so UTC is an hour less. For DSTMaybe the local rules
    // are asked about the moment worked out with the standard offset.
    if (dstMode == DSTOn || (dstMode == DSTMaybe && isDaylightTime(result)))
        result -= 3600;
    return result;
}

// The step from start to future, corrected for a daylight-saving change between them.
i64 dstCorrect(i64 start, i64 future)
{
    std::tm a{}, b{};
    // If either moment has no local form, the plain difference is returned.
    if (!localTime(start, a) || !localTime(future, b))
        return future - start;
    i64 startHour = (a.tm_hour + 1) % 24;
    i64 futureHour = (b.tm_hour + 1) % 24;
    return (future - start) + (startHour - futureHour) * 3600;
}

// The step in seconds from start to the wanted weekday, to be added by the caller. The weekday of
// start is taken in local time.
std::optional<i64> relativeDate(i64 start, i64 ordinal, i64 dayNumber)
{
    std::tm tm{};
    if (!localTime(start, tm))
        return std::nullopt;
    // The first such weekday needs no extra week: ordinal 1 gives 0, 2 gives 1, and -1 stays -1.
    i64 weeks = ordinal <= 0 ? ordinal : ordinal - 1;
    // From a Wednesday (3) to Monday (1) it is (1 - 3 + 7) % 7 = 5 days. The same weekday gives 0,
    // the day itself.
    i64 future = start + SecondsPerDay * ((dayNumber - tm.tm_wday + 7) % 7);
    if (!addProduct(future, weeks, 7 * SecondsPerDay))
        return std::nullopt;
    return dstCorrect(start, future);
}

std::optional<i64> relativeMonth(i64 start, i64 relMonth, i64 timezone)
{
    // Without a month step convert is not called, so its limits do not apply to the start.
    if (relMonth == 0)
        return 0;
    std::tm tm{};
    if (!localTime(start, tm))
        return std::nullopt;
    // Counting in months carries across years: November 2023 is 12 * 2023 + 10 = 24286, and three
    // more give 24289, which is year 2024, remainder 1, so February.
    i64 months = 12 * (static_cast<i64>(tm.tm_year) + 1900) + tm.tm_mon;
    if (__builtin_add_overflow(months, relMonth, &months) || months < 0)
        return std::nullopt;
    // The day of the month is kept. If the target month lacks it, as with 31 January plus one
    // month, convert gives nullopt and the whole parse fails.
    auto future = convert(months % 12 + 1, tm.tm_mday, months / 12, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, Mer24, DSTMaybe, timezone);
    if (!future)
        return std::nullopt;
    return dstCorrect(start, *future);
}

} // namespace

std::time_t parseFreeFormDate(std::string_view text, const std::optional<DateReference>& reference)
{
    DateReference ref;
    if (reference) {
        // A caller's reference replaces both the current time and the zone offset, so relative
        // texts can be worked out from a fixed moment.
        ref = *reference;
    } else {
        // Read once: each tzset() looks at /etc/localtime again, a stat for every date.
        static std::once_flag zoneRead;
        std::call_once(zoneRead, [] { tzset(); });
        ref.now = std::time(nullptr);
        // ::timezone is in seconds west of Greenwich for standard time, hence the division by 60.
        ref.minutesWest = static_cast<int>(::timezone / 60);
    }

    std::tm now{};
    if (!localTime(ref.now, now))
        return -1;

    // These defaults complete partial texts: "5 Jan" keeps the reference's year, and "17:30" keeps
    // its date.
    State s;
    s.year = now.tm_year + 1900;
    s.month = now.tm_mon + 1;
    s.day = now.tm_mday;
    s.timezone = ref.minutesWest;

    std::vector<Token> tokens;
    if (!tokenize(text, tokens))
        return -1;
    if (!Parser(tokens, s).parse())
        return -1;
    // Two dates, clocks, zones or weekdays would contradict each other, so the text is refused.
    // Relative items may repeat, as their steps add up.
    if (s.haveTime > 1 || s.haveZone > 1 || s.haveDate > 1 || s.haveDay > 1)
        return -1;

    i64 start;
    if (s.haveDate || s.haveTime || s.haveDay) {
        auto converted = convert(s.month, s.day, s.year, s.hour, s.minutes, s.seconds,
                                 s.meridian, s.dstMode, s.timezone);
        // Moments before 1970 in UTC are refused: 00:30 on 1 January 1970 in a zone of -60 minutes
        // gives -1800.
        if (!converted || *converted < 0)
            return -1;
        start = *converted;
    } else {
        start = ref.now;
        // "2 hours ago" counts from the present moment. Text with no items at all gets the
        // reference's day with the clock time taken off.
        if (!s.haveRel)
            start -= (now.tm_hour * 60 + now.tm_min) * 60 + now.tm_sec;
    }

    if (__builtin_add_overflow(start, s.relSeconds, &start))
        return -1;
    // Worked out from the start already moved by relSeconds, so the order of these two steps
    // affects the result near the end of a month.
    auto months = relativeMonth(start, s.relMonth, s.timezone);
    if (!months || __builtin_add_overflow(start, *months, &start))
        return -1;

    // Beside a full date the weekday is ignored: in "Sun, 6 Nov 1994" it is read but not compared
    // with the date.
    if (s.haveDay && !s.haveDate) {
        auto days = relativeDate(start, s.dayOrdinal, s.dayNumber);
        if (!days || __builtin_add_overflow(start, *days, &start))
            return -1;
    }

    // convert limits the year of a written date, but the relative steps added since can pass it,
    // so the sum is checked again.
    if (start >= daysFromCivil(LastYear + 1, 1, 1) * SecondsPerDay)
        return -1;
    // Relative steps can reach times before 1970. The moment -1 would look like a failure to the
    // caller, so it is returned as 0.
    return start == -1 ? 0 : static_cast<std::time_t>(start);
}
