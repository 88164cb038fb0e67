// A repository as a list of messages: the six sort orders of MessageSortingMethod, the
// texts of one row (number, status, date, sender, subject, size) and the totals line.
// The mailbox viewer and the list command share it, so both show the same list.
#pragma once

#include "storage/MessageRepository.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class Header;

namespace MessageListing {

enum class Order { Number, Date, From, DisplayFrom, Subject, Size };

// "Number", "Date", "From", "DisplayFrom", "Subject" or "Size"; nothing for another text.
std::optional<Order> orderNamed(std::string_view name);
const char* orderName(Order order);
// The order a MessageSortingMethod value asks for: repository order for any unknown value.
Order orderForMethod(std::string_view method);

// The headers in the given order. Every order but Number ends ties by date, and sorting is
// stable, so equal headers keep their repository order. Date: undated first, then oldest
// first. Size: largest first. From, DisplayFrom and Subject (without reply prefixes):
// absent values first, then ASCII letters compared without case.
std::vector<std::shared_ptr<Header>> sortedHeaders(std::vector<std::shared_ptr<Header>> headers,
                                                   Order order);
// The same order as positions into headers.
std::vector<size_t> sortedPositions(const std::vector<std::shared_ptr<Header>>& headers, Order order);

enum MailType : int { PlainMail = 0, NeXTMail = 1, MIMEMail = 2 };

// What one row shows of a header; number is the 1-based position in the repository.
struct Entry {
    unsigned number = 0;
    std::string numberString;
    std::string date;
    std::string from;
    std::string subject;
    std::uint32_t size = 0;
    std::string sizeString;
    int mailType = PlainMail;
    bool read = false;
    bool deleted = false;
};
Entry entryForHeader(const Header& header, unsigned number);
// Status letters of an entry: "N" unread, "D" deleted, "A" NeXTmail attachment, "M" MIME;
// "-" when none applies.
std::string flagsText(const Entry& entry);

// "%u messages (%@)", with " - %u deleted (%@)" when any message is marked deleted.
std::string totalsLine(unsigned shown, std::uint64_t bytes, unsigned deleted,
                       std::uint64_t deletedBytes);

// A header value for a list: line ends and tabs become spaces, outer white space goes.
std::string singleLine(std::string_view value);

} // namespace MessageListing
