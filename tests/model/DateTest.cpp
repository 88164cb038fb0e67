/*
 * Checks that parseFreeFormDate turns mail dates, loose dates and relative phrases into the right
 * instant, and gives -1 for text it can't accept. Expected instants come from utc(), which takes
 * calendar fields and ignores the local zone. Missing parts of a text are filled in from a
 * DateReference, an instant paired with a zone offset. Both fixtures set the process-wide TZ
 * variable before a test runs, because a text without a zone is read as local time.
 */
#include "model/DateParser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Takes the month as 1 to 12 and converts with timegm, which reads the fields as UTC, so expected
// values stay the same whatever TZ a fixture has set. For utc(1998, 12, 22) the fields are tm_year
// 98 and tm_mon 11.
std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

class DateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The C library picks up a changed TZ reliably after tzset, so the two calls belong
        // together in this order.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Tuesday 22 December 1998, 10:15:07 UTC.
    DateReference reference{utc(1998, 12, 22, 10, 15, 7), 0};
};

struct DateCase {
    const char* text;
    std::time_t expected;
};

// An empty text gives midnight of the reference day, while "tomorrow" and "3 days ago" keep its
// 10:15:07. A weekday name gives midnight, with Friday after Tuesday the 22nd being the 25th.
// "next" counts as two steps: "next week" is 14 days on, 5 January, and "next friday" is the
// second Friday, 1 January.
TEST_F(DateTest, ParsesMailAndFreeFormShapes)
{
    // A zone is subtracted to reach UTC: 10:15:03 -0500 becomes 15:15:03, and +0130 becomes
    // 08:45:03. "EST DST" means the same as "edt", four hours behind. Two-digit years up to 69
    // fall in 2000 to 2069, and 70 is 1970.
    const DateCase cases[] = {
        {"Tue, 22 Dec 1998 10:15:03 -0500", utc(1998, 12, 22, 15, 15, 3)},
        {"Tue, 22 Dec 1998 10:15:03 +0130", utc(1998, 12, 22, 8, 45, 3)},
        {"22 Dec 98 10:15 EST", utc(1998, 12, 22, 15, 15)},
        {"22 Dec 98 10:15 edt", utc(1998, 12, 22, 14, 15)},
        {"22 Dec 98 10:15 EST DST", utc(1998, 12, 22, 14, 15)},
        {"22 Dec 1998 10:15:03 GMT", utc(1998, 12, 22, 10, 15, 3)},
        {"22 Dec 1998 10:15:03 z", utc(1998, 12, 22, 10, 15, 3)},
        {"22 Dec 1998 10:15:03 r", utc(1998, 12, 22, 5, 15, 3)},
        {"22 Dec 1998 10:15:03 CET", utc(1998, 12, 22, 9, 15, 3)},
        {"Tue Dec 22 10:15:07 1998", utc(1998, 12, 22, 10, 15, 7)},
        {"Tuesday, December 22, 1998 10:15", utc(1998, 12, 22, 10, 15)},
        {"Dec. 22, 1998", utc(1998, 12, 22)},
        {"Sept 9, 1999", utc(1999, 9, 9)},
        {"12/22/1998", utc(1998, 12, 22)},
        {"12/22/98 3pm", utc(1998, 12, 22, 15)},
        {"19981222", utc(1998, 12, 22)},
        {"Tue, (a (nested) comment) 22 Dec 1998 10:15 +0000", utc(1998, 12, 22, 10, 15)},
        // Two-digit years in this century, and the years around the old limits.
        {"1 Jan 00 00:00 GMT", utc(2000, 1, 1)},
        {"22 Dec 05 10:15 GMT", utc(2005, 12, 22, 10, 15)},
        {"31 Dec 69 23:59:59 GMT", utc(2069, 12, 31, 23, 59, 59)},
        {"1 Jan 70 00:00:01 GMT", 1},
        {"31 Dec 1999 23:59:59 GMT", utc(1999, 12, 31, 23, 59, 59)},
        {"1 Jan 2000 00:00:00 GMT", utc(2000, 1, 1)},
        {"29 Feb 2000 12:00 GMT", utc(2000, 2, 29, 12)},
        {"19 Jan 2038 03:14:08 GMT", utc(2038, 1, 19, 3, 14, 8)},
        {"Sat, 31 Dec 2099 23:59:59 -0000", utc(2099, 12, 31, 23, 59, 59)},
        {"1 Mar 2100 00:00 GMT", utc(2100, 3, 1)},
        // 12 a.m. is just after midnight, 12 p.m. is noon.
        {"22 Dec 1998 12:30 am", utc(1998, 12, 22, 0, 30)},
        {"22 Dec 1998 12:30 a.m.", utc(1998, 12, 22, 0, 30)},
        {"22 Dec 1998 12:30 pm", utc(1998, 12, 22, 12, 30)},
        {"22 Dec 1998 12 am", utc(1998, 12, 22, 0)},
        {"22 Dec 1998 12 pm", utc(1998, 12, 22, 12)},
        {"22 Dec 1998 1:05:09 p.m.", utc(1998, 12, 22, 13, 5, 9)},
        // Relative to the reference.
        {"", utc(1998, 12, 22)},
        {"tomorrow", utc(1998, 12, 23, 10, 15, 7)},
        {"3 days ago", utc(1998, 12, 19, 10, 15, 7)},
        {"next week", utc(1999, 1, 5, 10, 15, 7)},
        {"2 months", utc(1999, 2, 22, 10, 15, 7)},
        {"friday", utc(1998, 12, 25)},
        {"next friday", utc(1999, 1, 1)},
        {"10:00", utc(1998, 12, 22, 10)},
    };
    for (const DateCase& c : cases)
        EXPECT_EQ(parseFreeFormDate(c.text, reference), c.expected) << '"' << c.text << '"';
}

TEST_F(DateTest, RejectsGarbageAndImpossibleDates)
{
    // Covers days missing from the calendar, such as 29 February in 2100, which is no leap year,
    // as well as instants before 1970, hours outside the 12-hour range next to am or pm, numbers
    // too long to hold, and a time, weekday or zone given twice.
    const std::string cases[] = {
        "garbage",
        "31 Feb 1998",
        "29 Feb 1999",
        "29 Feb 2100",
        "22 Dec 1969 10:15 GMT",
        "1 Jan 10000",
        "32 Dec 1998",
        "22 Foo 1998",
        "22 Dec 1998 24:00",
        "22 Dec 1998 10:60",
        "22 Dec 1998 13 pm",
        "22 Dec 1998 0 am",
        "22 Dec 1998 10:15 +9999",
        "10:15 11:15",
        "Tue Wed",
        "GMT EST",
        "22 Dec 1998 @",
        "22 Dec 1998 - 0500",
        "99999999999999999999999999999",
        "22 Dec 1998 10:15:03 +99999999999999999999",
        "99999999999 days",
        "Dec",
        "\xff\xfe",
    };
    for (const std::string& text : cases)
        EXPECT_EQ(parseFreeFormDate(text, reference), -1) << '"' << text << '"';
}

TEST_F(DateTest, LongInputsFailWithoutCrashing)
{
    std::string manyYears;
    for (int i = 0; i < 100000; ++i)
        manyYears += "1 ";
    EXPECT_EQ(parseFreeFormDate(manyYears, reference), -1);

    // An opening parenthesis that is never closed swallows the rest of the text, so the date
    // before it still counts.
    std::string deepComment(100000, '(');
    EXPECT_EQ(parseFreeFormDate("22 Dec 1998 " + deepComment, reference), utc(1998, 12, 22));

    std::string longWord(100000, 'x');
    EXPECT_EQ(parseFreeFormDate(longWord, reference), -1);
}

// One second before the epoch is -1, the value that reports failure, so a valid date landing there
// is returned as 0.
TEST_F(DateTest, ResultOfMinusOneBecomesZero)
{
    EXPECT_EQ(parseFreeFormDate("1 Jan 1970 00:00:00 +0000 1 second ago", reference), 0);
}

} // namespace

namespace {

// A zone with daylight time, written out so no zone database is needed.
class DaylightZoneTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Standard time is five hours behind UTC, with daylight time from the first Sunday in
        // April to the last Sunday in October.
        setenv("TZ", "EST5EDT,M4.1.0,M10.5.0", 1);
        tzset();
    }
    void TearDown() override
    {
        // TZ outlives the test, so it is put back for whatever runs next in the process.
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The offset is in minutes west of UTC and is that of standard time, 300 for five hours,
    // though the instant lies in July.
    DateReference reference{utc(1998, 7, 21, 12), 300};
};

TEST_F(DaylightZoneTest, NumericZoneIsNotShiftedAgainByLocalDaylightTime)
{
    // 10:15:03 plus four hours is 14:15:03; taking off a further daylight hour would give
    // 13:15:03.
    EXPECT_EQ(parseFreeFormDate("Tue, 21 Jul 1998 10:15:03 -0400", reference),
              utc(1998, 7, 21, 14, 15, 3));
}

TEST_F(DaylightZoneTest, LocalTimeFollowsDaylightTime)
{
    // The date in the text decides on daylight time, not the reference: July adds four hours,
    // December five.
    EXPECT_EQ(parseFreeFormDate("21 Jul 1998 10:15:03", reference), utc(1998, 7, 21, 14, 15, 3));
    EXPECT_EQ(parseFreeFormDate("21 Dec 1998 10:15:03", reference), utc(1998, 12, 21, 15, 15, 3));
}

} // namespace
