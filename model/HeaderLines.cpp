/*
 * Builds and edits a list of lines held as one text buffer plus a table of end offsets. The
 * constructors that take separate lines append them one by one through insert, while the third
 * adopts a finished buffer and table. Each edit changes text and table together and then shifts
 * the ends from the edited line on, so the last end stays equal to the text size and an edit near
 * the front costs most.
 */
#include "model/HeaderLines.h"

#include "foundation/PDException.h"

#include <limits>

namespace {

// Offsets are stored in 32 bits. Callers check before they touch the buffer.
void checkFits(std::size_t bytes)
{
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        PDException::raise(NSRangeException, "A header cannot hold more than 4 GB");
}

} // namespace

HeaderLines::HeaderLines(std::initializer_list<std::string_view> lines)
{
    ends_.reserve(lines.size());
    for (std::string_view line : lines)
        push_back(line);
}

HeaderLines::HeaderLines(const std::vector<std::string>& lines)
{
    ends_.reserve(lines.size());
    for (const std::string& line : lines)
        push_back(line);
}

HeaderLines::HeaderLines(std::string_view text, const std::vector<std::uint32_t>& ends)
    : text_(text), ends_(ends)
{
    // Only the last end is checked; the caller must supply the ends in ascending order.
    PD_REQUIRE(ends.empty() ? text.empty() : ends.back() == text.size());
}

void HeaderLines::insert(std::size_t index, std::string_view line)
{
    PD_REQUIRE(index <= size());
    checkFits(text_.size() + line.size());
    std::size_t at = index == 0 ? 0 : ends_[index - 1];
    text_.insert(at, line);
    auto length = static_cast<std::uint32_t>(line.size());
    // The new entry begins as the line's start, and the loop then adds the length to it and all
    // later ones: {3, 7} with two bytes inserted at 1 goes through {3, 3, 7} to {3, 5, 9}.
    ends_.insert(ends_.begin() + static_cast<std::ptrdiff_t>(index), static_cast<std::uint32_t>(at));
    for (std::size_t i = index; i < ends_.size(); ++i)
        ends_[i] += length;
}

void HeaderLines::replace(std::size_t index, std::string_view line)
{
    PD_REQUIRE(index < size());
    std::size_t start = index == 0 ? 0 : ends_[index - 1];
    std::size_t old = ends_[index] - start;
    checkFits(text_.size() - old + line.size());
    text_.replace(start, old, line);
    // With ends {3, 7}, a one-byte line at 0 adds 2^32 - 2, giving {1, 5}.
    auto delta = static_cast<std::uint32_t>(line.size() - old); // wraps for a shorter line
    for (std::size_t i = index; i < ends_.size(); ++i)
        ends_[i] += delta;
}

void HeaderLines::erase(std::size_t index)
{
    PD_REQUIRE(index < size());
    std::size_t start = index == 0 ? 0 : ends_[index - 1];
    // Taken before the entry disappears, since the later ends still need it.
    auto length = static_cast<std::uint32_t>(ends_[index] - start);
    text_.erase(start, length);
    ends_.erase(ends_.begin() + static_cast<std::ptrdiff_t>(index));
    for (std::size_t i = index; i < ends_.size(); ++i)
        ends_[i] -= length;
}

void HeaderLines::clear()
{
    text_.clear();
    ends_.clear();
}
