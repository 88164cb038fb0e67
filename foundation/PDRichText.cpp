/*
 * Stores text as UTF-8 bytes together with a list of runs, each a byte length and the attributes
 * for that stretch. The run lengths add up to the size of the text, and an empty text has no runs.
 * Edits check their range, split runs at its edges so that whole runs can be changed, inserted or
 * removed, and then merge neighbours that have become equal. Positions and lengths are byte counts
 * throughout and must not fall inside a UTF-8 character. Equality of attributes, including
 * attachments, decides which runs merge.
 */
#include "foundation/PDRichText.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

// The last blank separates name and size, so names may contain blanks: "Helvetica Bold 12" gives
// "Helvetica Bold" and 12. Further blanks before the size are dropped from the name, and " 12"
// gives an empty name.
std::optional<PDFont> PDFont::fromDescription(const std::string& description)
{
    std::size_t blank = description.find_last_of(' ');
    if (blank == std::string::npos || blank + 1 >= description.size())
        return std::nullopt;
    const char* sizeText = description.c_str() + blank + 1;
    char* end = nullptr;
    double size = std::strtod(sizeText, &end);
    // The size must use up the rest of the string; writing the test as !(size > 0) also rejects a
    // NaN, which strtod can return.
    if (end == sizeText || *end != '\0' || !(size > 0))
        return std::nullopt;
    std::size_t nameEnd = description.find_last_not_of(' ', blank);
    std::string name = nameEnd == std::string::npos ? std::string() : description.substr(0, nameEnd + 1);
    return PDFont{std::move(name), size};
}

// The class is compared first, so attachments of different classes differ even with the same file
// name and icon kind.
bool PDTextAttachment::isEqual(const PDTextAttachment& other) const
{
    return typeid(*this) == typeid(other) && fileName_ == other.fileName_ &&
           iconKind_ == other.iconKind_;
}

bool PDTextAttributes::operator==(const PDTextAttributes& other) const
{
    // Two null attachments are equal through the pointer comparison; a null and a non-null one are
    // not.
    bool sameAttachment = attachment == other.attachment ||
                          (attachment && other.attachment && attachment->isEqual(*other.attachment));
    return sameAttachment && font == other.font && bold == other.bold && italic == other.italic &&
           underline == other.underline && fixedPitch == other.fixedPitch &&
           foregroundColor == other.foregroundColor && paragraph == other.paragraph &&
           link == other.link;
}

namespace {

// Shared by every empty text that is asked for the attributes to insert with.
const PDTextAttributes& plainAttributes()
{
    // Static, because attributesForInsertion hands out a reference that must outlive the call.
    static const PDTextAttributes attributes;
    return attributes;
}

// Attachment characters keep runs of their own, so each keeps its own object.
bool canJoin(const PDTextAttributes& a, const PDTextAttributes& b)
{
    // Two equal attachments side by side would otherwise become a single run, and attachments()
    // would report one where there are two.
    return !a.attachment && !b.attachment && a == b;
}

bool isContinuationByte(char c)
{
    // UTF-8 continuation bytes have the form 10xxxxxx. In the pair C3 A9 the second byte is one,
    // so no position may point at it.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

PDRichText::PDRichText(std::string text, const PDTextAttributes& attributes) : text_(std::move(text))
{
    if (!text_.empty())
        runs_.push_back({text_.size(), attributes});
}

void PDRichText::checkRange(PDTextRange range) const
{
    // Subtracting from the size avoids the overflow that location + length could have with a huge
    // length; the first test makes sure the subtraction itself does not wrap.
    if (range.location > text_.size() || range.length > text_.size() - range.location)
        PDException::raise(NSRangeException,
                           PDFormat("Range {%d, %d} lies beyond the end of the text (%d bytes)",
                                    range.location, range.length, text_.size()));
    checkBoundary(range.location);
    checkBoundary(range.end());
}

void PDRichText::checkBoundary(std::size_t position) const
{
    // The end of the text is a valid boundary, and there is no byte there to look at.
    if (position < text_.size() && isContinuationByte(text_[position]))
        PDException::raise(NSInvalidArgumentException,
                           PDFormat("Position %d lies inside a UTF-8 character", position));
}

// Makes a run begin at position and returns its index, or the number of runs when position is the
// end of the text. With runs of 3 and 4 bytes, position 5 gives 3, 2, 2 and index 2; position 3
// splits nothing and gives 1. The two halves have equal attributes, so callers finish with
// mergeRuns. Inserting a run invalidates references to attributes obtained earlier.
std::size_t PDRichText::splitAt(std::size_t position)
{
    std::size_t start = 0;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (start == position)
            return i;
        if (position < start + runs_[i].length) {
            Run tail{start + runs_[i].length - position, runs_[i].attributes};
            runs_[i].length = position - start;
            runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
            return i + 1;
        }
        start += runs_[i].length;
    }
    return runs_.size();
}

// Joins equal neighbours and drops empty runs among runs_[from, to] and their neighbours.
void PDRichText::mergeRuns(std::size_t from, std::size_t to)
{
    if (runs_.empty())
        return;
    // One neighbour on each side is included, since an edit can make a run equal to the one just
    // outside it.
    std::size_t first = from > 0 ? from - 1 : 0;
    std::size_t last = std::min(to + 1, runs_.size() - 1);
    // Kept runs are compacted towards the front: out is where the next one goes, and runs_[out -
    // 1] is the last one kept. Runs A3 B2 A4 with B2 erased become A3 A4 and here A7; the slots
    // left over up to last are then erased.
    std::size_t out = first;
    for (std::size_t i = first; i <= last; ++i) {
        if (runs_[i].length == 0)
            continue;
        if (out > 0 && canJoin(runs_[out - 1].attributes, runs_[i].attributes)) {
            runs_[out - 1].length += runs_[i].length;
            continue;
        }
        if (out != i)
            runs_[out] = std::move(runs_[i]);
        ++out;
    }
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(out),
                runs_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

void PDRichText::append(std::string_view text, const PDTextAttributes& attributes)
{
    if (text.empty())
        return;
    text_.append(text);
    if (!runs_.empty() && canJoin(runs_.back().attributes, attributes))
        runs_.back().length += text.size();
    else
        runs_.push_back({text.size(), attributes});
}

void PDRichText::append(const PDRichText& other)
{
    if (&other == this) {
        // Appending to itself would change the runs and the text while the loop below reads them.
        PDRichText copy(other);
        append(copy);
        return;
    }
    std::size_t offset = 0;
    for (const Run& run : other.runs_) {
        append(std::string_view(other.text_).substr(offset, run.length), run.attributes);
        offset += run.length;
    }
}

void PDRichText::appendAttachment(PDTextAttachmentPtr attachment, const PDTextAttributes& attributes)
{
    PDTextAttributes withAttachment = attributes;
    withAttachment.attachment = std::move(attachment);
    append(PDAttachmentCharacter, withAttachment);
}

// Inserted text continues the character before it; at position 0 it takes the attributes of the
// first character.
const PDTextAttributes& PDRichText::attributesForInsertion(std::size_t position) const
{
    if (text_.empty())
        return plainAttributes();
    const PDTextAttributes& near = attributesAt(position > 0 ? position - 1 : 0);
    return near;
}

void PDRichText::insert(std::size_t position, std::string_view text)
{
    checkRange({position, 0});
    // A copy, because the attachment is cleared here and must stay on the existing run.
    PDTextAttributes attributes = attributesForInsertion(position);
    attributes.attachment.reset(); // plain text never inherits an attachment
    insert(position, text, attributes);
}

void PDRichText::insert(std::size_t position, std::string_view text, const PDTextAttributes& attributes)
{
    PDRichText piece{std::string(text), attributes};
    insert(position, piece);
}

void PDRichText::insert(std::size_t position, const PDRichText& other)
{
    checkRange({position, 0});
    if (other.empty())
        return;
    if (&other == this) {
        PDRichText copy(other);
        insert(position, copy);
        return;
    }
    // Text and runs must both be changed to stay in step. The merge covers the inserted runs and
    // both neighbours, so inserting 3 bytes with equal attributes in the middle of a 6-byte run
    // leaves one run of 9.
    std::size_t index = splitAt(position);
    text_.insert(position, other.text_);
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(index), other.runs_.begin(),
                 other.runs_.end());
    mergeRuns(index, index + other.runs_.size() - 1);
}

void PDRichText::erase(PDTextRange range)
{
    checkRange(range);
    if (range.length == 0)
        return;
    // The lower edge is split first: splitting there can add a run, which would shift an index
    // already taken for the upper edge. Erasing {2, 3} from one run of 10 gives runs of 2, 3 and
    // 5, removes the middle one, and merges the rest into 7.
    std::size_t first = splitAt(range.location);
    std::size_t last = splitAt(range.end());
    runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first),
                runs_.begin() + static_cast<std::ptrdiff_t>(last));
    text_.erase(range.location, range.length);
    mergeRuns(first, first);
}

void PDRichText::replace(PDTextRange range, std::string_view text)
{
    checkRange(range);
    // The new text takes the attributes of the first replaced character. They are copied now
    // because the erase may remove the run that holds them.
    PDTextAttributes attributes =
        range.length > 0 ? attributesAt(range.location) : attributesForInsertion(range.location);
    attributes.attachment.reset();
    replace(range, text, attributes);
}

void PDRichText::replace(PDTextRange range, std::string_view text, const PDTextAttributes& attributes)
{
    replace(range, PDRichText{std::string(text), attributes});
}

void PDRichText::replace(PDTextRange range, const PDRichText& other)
{
    checkRange(range);
    if (&other == this) {
        // The copy has to be made before erase, which would otherwise shorten the text about to be
        // inserted.
        PDRichText copy(other);
        replace(range, copy);
        return;
    }
    erase(range);
    insert(range.location, other);
}

void PDRichText::replaceWithAttachment(PDTextRange range, PDTextAttachmentPtr attachment,
                                       const PDTextAttributes& attributes)
{
    PDRichText piece;
    piece.appendAttachment(std::move(attachment), attributes);
    replace(range, piece);
}

void PDRichText::clear()
{
    text_.clear();
    runs_.clear();
}

// Walks the runs from the start, so the cost grows with their number. The returned reference
// points into the run list and must not be kept across an edit. The end of the text is not a valid
// position here, unlike for insertion.
const PDTextAttributes& PDRichText::attributesAt(std::size_t position, PDTextRange* effectiveRange) const
{
    if (position >= text_.size())
        PDException::raise(NSRangeException,
                           PDFormat("Position %d lies beyond the end of the text (%d bytes)", position,
                                    text_.size()));
    std::size_t start = 0;
    for (const Run& run : runs_) {
        if (position < start + run.length) {
            if (effectiveRange)
                *effectiveRange = {start, run.length};
            return run.attributes;
        }
        start += run.length;
    }
    // Reached only if the run lengths no longer add up to the size of the text.
    PD_ASSERT(false);
    return plainAttributes();
}

void PDRichText::setAttributes(PDTextRange range, const PDTextAttributes& attributes)
{
    updateAttributes(range, [&](PDTextAttributes& current) { current = attributes; });
}

// Calls change once for each run in the range, not once per character. Splitting at both edges
// first keeps the change from spreading outside the range. The callback gets a reference into the
// run list, so it must not edit this text.
void PDRichText::updateAttributes(PDTextRange range,
                                  const std::function<void(PDTextAttributes&)>& change)
{
    checkRange(range);
    if (range.length == 0)
        return;
    std::size_t first = splitAt(range.location);
    std::size_t last = splitAt(range.end());
    for (std::size_t i = first; i < last; ++i)
        change(runs_[i].attributes);
    mergeRuns(first, last == 0 ? 0 : last - 1);
}

PDRichText PDRichText::substring(PDTextRange range) const
{
    checkRange(range);
    PDRichText result;
    std::size_t start = 0;
    for (const Run& run : runs_) {
        std::size_t runEnd = start + run.length;
        // Each run is clipped to the range. With runs of 3 and 4 bytes, {2, 3} takes 1 byte from
        // the first and 2 from the second, then stops because the second reaches the end of the
        // range.
        std::size_t from = std::max(start, range.location);
        std::size_t to = std::min(runEnd, range.end());
        if (from < to)
            result.append(std::string_view(text_).substr(from, to - from), run.attributes);
        if (runEnd >= range.end())
            break;
        start = runEnd;
    }
    return result;
}

std::string PDRichText::plainText() const
{
    std::string result;
    result.reserve(text_.size());
    std::size_t start = 0;
    for (const Run& run : runs_) {
        std::string_view piece = std::string_view(text_).substr(start, run.length);
        // Only a run that is exactly one attachment character is replaced; other text carrying an
        // attachment is kept as it is. Offsets in the result can therefore differ from positions
        // in this text.
        if (run.attributes.attachment && piece == PDAttachmentCharacter)
            result += run.attributes.attachment->textEquivalent();
        else
            result.append(piece);
        start += run.length;
    }
    return result;
}

// Positions are the byte offsets where the runs begin, in ascending order, and the attachment
// objects are shared with the text, not cloned.
std::vector<PDRichText::PlacedAttachment> PDRichText::attachments() const
{
    std::vector<PlacedAttachment> result;
    std::size_t start = 0;
    for (const Run& run : runs_) {
        if (run.attributes.attachment)
            result.push_back({start, run.attributes.attachment});
        start += run.length;
    }
    return result;
}

bool PDRichText::operator==(const PDRichText& other) const
{
    // Comparing run by run works because edits merge equal neighbours, so the same formatting does
    // not depend on the order of edits that produced it.
    return text_ == other.text_ && runs_ == other.runs_;
}
