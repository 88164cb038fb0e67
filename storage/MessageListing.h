// A repository as a list of messages: the six sort orders of MessageSortingMethod, the
// texts of one row (number, status, date, sender, subject, size) and the totals line.
// The mailbox viewer and the list command share it, so both show the same list.
#pragma once

#include "storage/MessageRepository.h"

#include <cstdint>
#include <ctime>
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
// Which address a row names: the sender, or the recipients for mail the user wrote
// (the Outgoing and Drafts mailboxes).
enum class Party { Sender, Recipient };
Entry entryForHeader(const Header& header, unsigned number, Party party = Party::Sender);
// The names of an address list for a column: "Bob Builder <bob@x>, carol@y" gives
// "Bob Builder, carol@y".
std::string displayNames(std::string_view addresses);
// The list's date: "Mar 5" in the year of now, "Mar 5 2024" in any other; "" undated.
std::string dateText(const Header& header, std::time_t now);
// A size in one form: "512 bytes", "153 KB", "1.2 MB", "15 MB", "2.5 GB" (units of 1024).
std::string sizeText(std::uint64_t bytes);
// Status letters of an entry: "N" unread, "D" deleted, "A" NeXTmail attachment, "M" MIME;
// "-" when none applies.
std::string flagsText(const Entry& entry);

// "%u messages (%@)" ("1 message" for one), with " - %u deleted (%@)" when any message
// is marked deleted.
std::string totalsLine(unsigned shown, std::uint64_t bytes, unsigned deleted,
                       std::uint64_t deletedBytes);

// A header value for a list: line ends and tabs become spaces, outer white space goes.
std::string singleLine(std::string_view value);

} // namespace MessageListing
