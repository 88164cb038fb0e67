/*
 * Checks that headers taken from a mailbox's table of contents give the same dates and the same
 * sort orders as headers scanned from the mailbox file. One small mailbox is read once by the
 * plain repository and twice by the caching one, whose second open finds the table the first one
 * wrote. The two lists are compared position by position. The fault check runs last, so it covers
 * everything that the date and sort calls asked of the headers.
 */
#include "storage/CachedBerkleyMessageRepository.h"

#include "model/DateParser.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/MessageListing.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::string message(const std::string& subject, const std::string& date)
{
    return "From x Mon Jan  1 00:00:00 2024\nFrom: X <x@x>\nSubject: " + subject + "\n" +
           (date.empty() ? "" : "Date: " + date + "\n") + "\nbody\n";
}

// Headers opened from the table list and sort exactly as scanned ones, without reading a
// single header from the mailbox file.
TEST(TableOfContentsSortTest, TableHeadersSortLikeScannedHeadersWithoutFaulting)
{
    testsupport::ScratchHome home;
    std::string directory = home.path() + "/Mailboxes/Sort.mbox";
    std::filesystem::create_directories(directory);
    std::string path = directory + "/mbox";
    // The time zones matter: 23:30 -0800 on 1 January is 07:30 UTC on 2 January. Gamma has no Date
    // line, and all five share one sender, so the From order also compares how ties are broken.
    testsupport::writeFile(path, message("Re: beta", "Thu, 5 Jan 2023 10:00:00 +0000") +
                                     message("alpha", "Sun, 1 Jan 2023 23:30:00 -0800") +
                                     message("Gamma", "") +
                                     message("beta", "Mon, 31 Dec 1979 09:00:00 +0530") +
                                     message("Alpha", "Tue, 3 Jan 2023 10:00:00 +0100"));
    auto scanned = BerkleyMessageRepository::repositoryWithPath(path)->headers();
    CachedBerkleyMessageRepository::repositoryWithPath(path); // writes the table
    auto cached = CachedBerkleyMessageRepository::repositoryWithPath(path)->headers();
    ASSERT_EQ(cached.size(), scanned.size());

    for (size_t i = 0; i < cached.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cached[i]->calendarDate(), scanned[i]->calendarDate());
        // The date text made from the record reads back as the same moment.
        if (auto text = cached[i]->date())
            EXPECT_EQ(parseFreeFormDate(*text), scanned[i]->calendarDate().value_or(-1)) << *text;
        else
            EXPECT_FALSE(scanned[i]->date());
    }
    for (auto order : {MessageListing::Order::Date, MessageListing::Order::Subject, MessageListing::Order::From,
                       MessageListing::Order::Size}) {
        SCOPED_TRACE(MessageListing::orderName(order));
        EXPECT_EQ(MessageListing::sortedPositions(cached, order), MessageListing::sortedPositions(scanned, order));
    }
    for (const auto& header : cached)
        EXPECT_FALSE(std::dynamic_pointer_cast<CachedHeader>(header)->isFaulted());
}

} // namespace
