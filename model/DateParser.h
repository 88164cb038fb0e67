// Free-form mail dates to seconds since 1 January 1970 UTC.
//
// Accepts the shapes found in mail and on command lines: "Tue, 22 Dec 1998 10:15:03 -0500",
// "22 Dec 98 10:15 EST", the ctime form "Tue Dec 22 10:15:07 1998", "12/22/1998",
// "19981222", "tomorrow", "3 days ago", "next tuesday", with comments in parentheses.
// Two-digit years 70-99 are 1970-1999, 00-69 are 2000-2069; years 1970 to 9999 are valid.
// Calls keep all state on their own stack, so any thread may call at any time.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

struct DateReference {
    std::time_t now = 0;
    // Standard-time offset of the local zone, in minutes west of UTC.
    int minutesWest = 0;
};

// Seconds since 1970, or -1 when the text cannot be parsed or names an impossible or
// out-of-range date. A result of exactly -1 comes back as 0. Without a reference the
// current clock and the local zone are used.
std::time_t parseFreeFormDate(std::string_view text,
                              const std::optional<DateReference>& reference = std::nullopt);
