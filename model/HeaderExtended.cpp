// Header operations built on the field accessors: status flags, read receipts, replies,
// kinds, dates, display texts, orderings and new identifiers.
#include "model/Header.h"

#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "model/DateParser.h"
#include "model/HeaderStringExtensions.h"

#include <array>
#include <atomic>
#include <cstdio>

using namespace HeaderStringExtensions;

namespace {

constexpr std::string_view NeXTReceivedPrefix = "Received: by NeXT.Mailer";
// Four bytes long; setReadReceipt overwrites it with another four bytes, so a different mark needs
// a filler of its own length.
constexpr std::string_view NeXTReceiptMark = ".RR)";
constexpr std::string_view ReturnReceiptKey = "Return-Receipt-To:";

bool containsAnyOf(const std::optional<std::string>& value, const char* letters)
{
    return value && value->find_first_of(letters) != std::string::npos;
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle)
{
    if (needle.size() > haystack.size())
        return false;
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (PDString::hasPrefixIgnoringCase(haystack.substr(i), needle))
            return true;
    return false;
}

// Both parts are matched with exact case, and the mark may stand anywhere in the line.
bool isNeXTReceiptLine(std::string_view line)
{
    return line.starts_with(NeXTReceivedPrefix) && line.find(NeXTReceiptMark) != std::string_view::npos;
}

const std::array<std::string, 12>& monthNames()
{
    // Looked up at the first call and kept for the life of the process, so a language change after
    // that has no effect here.
    static const std::array<std::string, 12> names = [] {
        const char* english[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::array<std::string, 12> localized;
        for (int i = 0; i < 12; ++i)
            localized[i] = PDLocalizedString(english[i], "");
        return localized;
    }();
    return names;
}

} // namespace

bool Header::isRead() const { return containsAnyOf(status(), "Rr"); }

bool Header::isOpened() const { return containsAnyOf(status(), "Oo"); }

bool Header::isDeleted() const { return containsAnyOf(xStatus(), "Dd"); }

// Marking as read also marks as opened, since "RO" carries both letters; marking as unread keeps
// an existing O. The values written here and in setOpened are all two characters wide, padded with
// blanks.
void Header::setRead(bool read)
{
    // An unchanged flag leaves the status field untouched, whatever else it holds.
    if (isRead() == read)
        return;
    if (read)
        setStatus("RO");
    else
        setStatus(isOpened() ? "O " : "  ");
}

// Changes only the O and carries the R over: "R " becomes "RO" when opened and goes back to "R "
// when closed.
void Header::setOpened(bool opened)
{
    if (isOpened() == opened)
        return;
    if (opened)
        setStatus(isRead() ? "RO" : "O ");
    else
        setStatus(isRead() ? "R " : "  ");
}

void Header::setDeleted(bool deleted)
{
    if (isDeleted() == deleted)
        return;
    setXStatus(deleted ? "D " : "  ");
}

// The first receipt line met decides the answer, and it counts only while the message is unread:
// once setRead(true) has run, the same header answers false.
bool Header::isReadReceipt() const
{
    for (std::string_view line : header_)
        if (PDString::hasPrefixIgnoringCase(line, ReturnReceiptKey) || isNeXTReceiptLine(line))
            return !isRead();
    return false;
}

void Header::setReadReceipt(bool wanted)
{
    if (!wanted) {
        for (std::size_t i = 0; i < header_.size(); ++i) {
            std::string_view line = header_[i];
            if (isNeXTReceiptLine(line)) {
                // Same length, so the line can be rewritten in place in a file.
                std::string cleared(line);
                // "(1.0.RR)" becomes "(1.0)   ": the parenthesis moves up and three blanks fill
                // the gap.
                cleared.replace(cleared.find(NeXTReceiptMark), NeXTReceiptMark.size(), ")   ");
                replaceStringAtIndex(i, cleared);
                return;
            }
            if (PDString::hasPrefixIgnoringCase(line, ReturnReceiptKey)) {
                // The field goes with its continuation lines, which would otherwise
                // join the field before it.
                while (i + 1 < header_.size() && isContinuationLine(header_[i + 1]))
                    removeStringAtIndex(i + 1);
                // The field line goes last, because the loop above finds its continuation lines
                // relative to i.
                removeStringAtIndex(i);
                return;
            }
        }
        return;
    }

    // size() stands for "no such line"; otherwise this ends up as the last NeXT.Mailer line, which
    // the marker replaces whole.
    std::size_t lastReceived = header_.size();
    for (std::size_t i = 0; i < header_.size(); ++i) {
        // A header that already carries the mark is left as it is, so asking twice adds nothing.
        if (isNeXTReceiptLine(header_[i]))
            return;
        if (header_[i].starts_with(NeXTReceivedPrefix))
            lastReceived = i;
    }
    std::string marker = PDFormat("Received: by NeXT.Mailer (Pellwin.%@.RR)\n", PELLWIN_VERSION_STRING);
    if (lastReceived < header_.size())
        replaceStringAtIndex(lastReceived, marker);
    else
        addOther(marker);
}

bool Header::isResponse() const
{
    auto value = subject();
    std::string prefix = responsePrefix();
    // The prefix counts anywhere in the subject, so "Fwd: Re: Plan" is a response too. An empty
    // localized prefix would be found in every subject, hence the test before the search.
    return value && !prefix.empty() && value->find(prefix) != std::string::npos;
}

Header::Value Header::subjectWithoutResponse() const
{
    auto value = subject();
    if (!value)
        return std::nullopt;
    return stringWithoutResponsePrefix(*value);
}

std::string Header::replyToSubject() const
{
    // Old prefixes are stripped before one is added, so "RE: re: Plan" gives "Re: Plan" and
    // prefixes do not pile up. A missing subject, or one made of prefixes alone, falls through to
    // the text with the date.
    auto rest = subjectWithoutResponse();
    if (rest && !rest->empty())
        return responsePrefix() + *rest;
    auto when = date();
    return responsePrefix() +
           PDFormat(PDLocalizedString("Your message of %@", ""), when ? *when : std::string("?"));
}

// The first Content-Type line decides: "text/plain" on it, in any case, means false and any other
// type true. A header without such a line is not MIME.
bool Header::isMIME() const
{
    for (std::string_view line : header_)
        if (PDString::hasPrefixIgnoringCase(line, "Content-Type:"))
            return !containsIgnoringCase(line, "text/plain");
    return false;
}

bool Header::isNeXTmail() const { return nextAttachment() || nextReference(); }

std::optional<std::time_t> Header::calendarDate() const
{
    auto value = date();
    if (!value)
        return std::nullopt;
    std::time_t seconds = parseFreeFormDate(*value);
    // A negative result counts as no date, which also leaves out moments before 1970.
    if (seconds < 0)
        return std::nullopt;
    return seconds;
}

// Broken down in the local time zone, into a struct of its own instead of the static one that
// localtime shares between callers.
std::optional<std::tm> Header::unixDate() const
{
    auto seconds = calendarDate();
    std::tm local{};
    if (!seconds || !localtime_r(&*seconds, &local))
        return std::nullopt;
    return local;
}

std::string Header::displayDate() const
{
    auto local = unixDate();
    if (!local)
        return "";
    // tm_mon counts from 0 and so indexes the names directly: month 2, day 5 gives "Mar 5" in
    // English.
    return PDFormat("%@ %d", monthNames()[local->tm_mon], local->tm_mday);
}

Header::Value Header::displayFrom() const
{
    auto value = from();
    if (!value)
        return std::nullopt;
    // Without a '<' this is the whole value, so it is empty only when the value is empty or begins
    // with '<'. A value of "Sales" <box> yields Sales with the blank before the bracket kept, and
    // <box> yields box.
    std::string before = value->substr(0, value->find('<'));
    std::string result;
    if (!before.empty()) {
        for (char c : before)
            if (c != '"')
                result += c == '\t' ? ' ' : c;
    } else {
        for (char c : *value)
            if (c != '<' && c != '>')
                result += c;
    }
    return result;
}

namespace {

// Shared by the text orderings. The headers themselves are passed along only to settle a tie:
// values equal but for case are ordered by date.
int compareValues(const Header::Value& mine, const Header::Value& theirs, const Header& self,
                  const Header& other)
{
    if (!mine)
        return -1;
    if (!theirs)
        return 1;
    int order = PDString::compareIgnoringCase(*mine, *theirs);
    return order != 0 ? order : self.compareByDate(other);
}

} // namespace

int Header::compareBySubject(const Header& other) const
{
    // Reply prefixes are left out of the comparison, so "Plan" and "Re: Plan" sort together, the
    // earlier message first.
    return compareValues(subjectWithoutResponse(), other.subjectWithoutResponse(), *this, other);
}

int Header::compareByFrom(const Header& other) const
{
    return compareValues(from(), other.from(), *this, other);
}

int Header::compareByTo(const Header& other) const
{
    return compareValues(to(), other.to(), *this, other);
}

int Header::compareByDisplayFrom(const Header& other) const
{
    return compareValues(displayFrom(), other.displayFrom(), *this, other);
}

int Header::compareByDate(const Header& other) const
{
    auto mine = calendarDate();
    auto theirs = other.calendarDate();
    if (!mine)
        return -1;
    if (!theirs)
        return 1;
    // Earlier dates come first; 0 means the same second.
    return *mine < *theirs ? -1 : (*mine > *theirs ? 1 : 0);
}

// Larger messages come first, the reverse of the ascending date order that settles equal sizes.
int Header::compareBySize(const Header& other) const
{
    if (size_ != other.size_)
        return size_ > other.size_ ? -1 : 1;
    return compareByDate(other);
}

std::string Header::defaultMailFrom()
{
    std::time_t now = std::time(nullptr);
    char when[64] = "";
    // ctime_r writes 26 bytes including a line feed and the final NUL, so the result already ends
    // its line.
    ctime_r(&now, when);
    return PDFormat("From %@ %s", PDSystem::loginName(), when);
}

std::string Header::newMessageID()
{
    // Tells apart identifiers made within one millisecond, also by different threads. It starts
    // again at 1 in each process, where the time stamp makes the difference.
    static std::atomic<unsigned> counter{1};
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char minutes[32] = "";
    std::strftime(minutes, sizeof minutes, "%y%m%d%H%M", &local);
    char stamp[48];
    // Fixed width: second 9 and millisecond 42 append ".AA09042" to ten digits of local date and
    // time. The counter can therefore follow without a separator and still be unambiguous.
    std::snprintf(stamp, sizeof stamp, "%s.AA%02d%03ld", minutes, local.tm_sec,
                  static_cast<long>(now.tv_nsec / 1000000));
    return PDFormat("<%@%u@%@>", stamp, counter.fetch_add(1), PDSystem::hostName());
}

// Draws on the same counter, so a content identifier differs from a message identifier made in the
// same instant.
std::string Header::newContentID() { return newMessageID(); }
