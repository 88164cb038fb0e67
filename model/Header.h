// The RFC 822 header of one message.
//
// The header is an ordered list of physical lines, kept byte for byte as read or written;
// each line added through the operations below ends with a line feed, and a folded field
// occupies its first line plus one entry per continuation line (a line beginning with
// white space). The mbox separator line ("From " line) is an ordinary entry, normally the
// first. Lookup is by key: the text of a line up to and including its first colon,
// matched case-insensitively at the start of the line; the separator is addressed with
// the key "From ". Lookup unfolds, output folds at 76 columns.
//
// Status flags live in "Status:" (R read, O opened) and "X-Status:" (D deleted), always
// written two characters wide so a repository can rewrite the line in place.
//
// While notifiesObservers() is true, each change hands the header to the update handler,
// which the notification machinery installs to queue one coalesced "PDHeaderUpdated".
// A header is not locked: it is handed between threads whole.
#pragma once

#include "foundation/PDPlist.h"
#include "model/HeaderLines.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* PDHeaderUpdated = "PDHeaderUpdated";

class Header;
using HeaderPtr = std::shared_ptr<Header>;

class Header {
public:
    using Lines = HeaderLines;
    using UpdateHandler = std::function<void(Header&)>;

    // The index stored by lookups that find nothing.
    static constexpr std::uint32_t NotFound = 2147483647;
    static constexpr int KnownKeyCount = 30;

    // Installed once at start-up; called on the changing thread.
    static void setUpdateHandler(UpdateHandler handler);

    // An empty header (the class operation header).
    static HeaderPtr create();
    static HeaderPtr headerWithArray(const Lines& lines);
    static HeaderPtr headerWithString(std::string_view text);
    // Field names without colon to a string or an array of strings (joined with ", ");
    // another kind raises NSInvalidArgumentException.
    static HeaderPtr headerWithDictionary(const PDPlist::Dictionary& fields);

    // The key of one header line ("Subject:"), or nothing.
    static std::optional<std::string> keyForString(std::string_view line);
    // The known keys in the capitalisation written: 0 "From:" ... 28 "Xref:", 29 "From ".
    static const char* knownKey(int index);
    // "From <login> <ctime text>", ending with a line feed.
    static std::string defaultMailFrom();
    // A new unique identifier "<yymmddHHMM.AASSmmm<counter>@host>" (the class operations
    // messageID and contentID).
    static std::string newMessageID();
    static std::string newContentID();

    Header();
    // The lines as given: no newline added, no blank line dropped.
    explicit Header(Lines lines);
    // A copy has the lines and size; Bcc and index are not copied.
    Header(const Header& other);
    Header& operator=(const Header&) = delete;
    virtual ~Header() = default;
    virtual HeaderPtr copy() const;

    // Splits at line feeds and adds each line until the blank line that ends a header.
    void initWithString(std::string_view text);
    void initWithDictionary(const PDPlist::Dictionary& fields);

    // Line access.
    virtual const Lines& header() const { return header_; }
    Lines::const_iterator begin() const { return header_.begin(); }
    Lines::const_iterator end() const { return header_.end(); }
    std::size_t count() const { return header_.size(); }
    std::vector<std::string> headerKeys() const;

    // The unfolded field: its first line, continuation lines joined with one space and
    // directly following lines of the same key joined with ", ". Only the first group of
    // lines of a key is seen. index receives its position, NotFound when absent.
    virtual std::optional<std::string> stringForKey(std::string_view key,
                                                    std::uint32_t* index = nullptr) const;
    // The value: after the key and leading white space, with its line feed.
    virtual std::optional<std::string> substringForKey(std::string_view key) const;

    // Line changes. Blank lines are ignored; a missing line feed is added.
    void addOther(std::string_view line);
    void prependOther(std::string_view line);
    void addOther(std::string_view line, std::size_t index);
    // Removes every line of the key with its continuation lines; index receives where the
    // last removed line stood.
    void removeKey(std::string_view key, std::uint32_t* index = nullptr);
    void replaceKey(std::string_view key, std::string_view line);
    // Raise NSRangeException for an index beyond the lines.
    void replaceStringAtIndex(std::size_t index, std::string_view line);
    void removeStringAtIndex(std::size_t index);
    void unionWithHeader(const Header& other);

    // Typed accessors: the value with its line feed, or nothing; setting nothing removes
    // the field.
    using Value = std::optional<std::string>;
    Value from() const { return fieldValue(0); }
    void setFrom(const Value& v) { setField(0, v); }
    Value to() const { return fieldValue(1); }
    void setTo(const Value& v) { setField(1, v); }
    Value subject() const { return fieldValue(2); }
    void setSubject(const Value& v) { setField(2, v); }
    Value date() const { return fieldValue(3); }
    void setDate(const Value& v) { setField(3, v); }
    Value cc() const { return fieldValue(4); }
    void setCC(const Value& v) { setField(4, v); }
    // Kept outside the lines, so never output.
    const Value& bcc() const { return bcc_; }
    void setBCC(const Value& v) { bcc_ = v; }
    Value organization() const { return fieldValue(6); }
    void setOrganization(const Value& v) { setField(6, v); }
    Value path() const { return fieldValue(7); }
    void setPath(const Value& v) { setField(7, v); }
    Value newsgroups() const { return fieldValue(8); }
    void setNewsgroups(const Value& v) { setField(8, v); }
    Value expires() const { return fieldValue(9); }
    void setExpires(const Value& v) { setField(9, v); }
    Value replyTo() const { return fieldValue(10); }
    void setReplyTo(const Value& v) { setField(10, v); }
    Value returnReceiptTo() const { return fieldValue(11); }
    void setReturnReceiptTo(const Value& v) { setField(11, v); }
    Value followupTo() const { return fieldValue(12); }
    void setFollowupTo(const Value& v) { setField(12, v); }
    Value references() const { return fieldValue(13); }
    void setReferences(const Value& v) { setField(13, v); }
    Value inReplyTo() const { return fieldValue(14); }
    void setInReplyTo(const Value& v) { setField(14, v); }
    Value messageID() const { return fieldValue(16); }
    void setMessageID(const Value& v) { setField(16, v); }
    Value nextAttachment() const { return fieldValue(19); }
    void setNextAttachment(const Value& v) { setField(19, v); }
    Value nextReference() const { return fieldValue(20); }
    void setNextReference(const Value& v) { setField(20, v); }
    Value mimeVersion() const { return fieldValue(21); }
    void setMimeVersion(const Value& v) { setField(21, v); }
    Value contentType() const { return fieldValue(22); }
    void setContentType(const Value& v) { setField(22, v); }
    Value contentTransferEncoding() const { return fieldValue(23); }
    void setContentTransferEncoding(const Value& v) { setField(23, v); }
    Value contentDisposition() const { return fieldValue(24); }
    void setContentDisposition(const Value& v) { setField(24, v); }
    Value contentID() const { return fieldValue(25); }
    void setContentID(const Value& v) { setField(25, v); }
    Value status() const { return fieldValue(26); }
    void setStatus(const Value& v) { setField(26, v); }
    Value xStatus() const { return fieldValue(27); }
    void setXStatus(const Value& v) { setField(27, v); }
    Value crossReferences() const { return fieldValue(28); }
    void setCrossReferences(const Value& v) { setField(28, v); }
    // The separator line's text after "From "; set at the top.
    Value mailFrom() const { return fieldValue(29); }
    void setMailFrom(const Value& v) { setField(29, v, true); }

    // Output: CR LF line ends, folded, ending with an empty line.
    std::string transmissionString() const;
    // As stored in a file: LF line ends, folded; with the final empty line when asked.
    std::string descriptionWithNewline(bool newline) const;
    std::string description() const { return descriptionWithNewline(true); }

    std::uint32_t size() const { return size_; }
    void setSize(std::uint32_t size);
    std::uint32_t index() const { return index_; }
    void setIndex(std::uint32_t index) { index_ = index; }
    bool notifiesObservers() const { return notifiesObservers_; }
    void setNotifiesObservers(bool notifies) { notifiesObservers_ = notifies; }

    // Status flags and read receipts.
    virtual bool isRead() const;
    virtual void setRead(bool read);
    bool isOpened() const;
    void setOpened(bool opened);
    virtual bool isDeleted() const;
    virtual void setDeleted(bool deleted);
    virtual bool isReadReceipt() const;
    virtual void setReadReceipt(bool wanted);

    // Replies.
    bool isResponse() const;
    Value subjectWithoutResponse() const;
    std::string replyToSubject() const;

    virtual bool isMIME() const;
    virtual bool isNeXTmail() const;

    // The Date: field as local broken-down time, when it parses to 0 or later.
    std::optional<std::tm> unixDate() const;
    // The same moment in seconds since 1970.
    virtual std::optional<std::time_t> calendarDate() const;
    // "Dec 22", or "" without a date.
    std::string displayDate() const;
    // The sender's display name: the text before "<" without quotes, else the address.
    Value displayFrom() const;

    // Orderings for sorting lists of headers: -1, 0 or +1.
    int compareBySubject(const Header& other) const;
    int compareBySize(const Header& other) const;
    int compareByFrom(const Header& other) const;
    int compareByTo(const Header& other) const;
    int compareByDisplayFrom(const Header& other) const;
    int compareByDate(const Header& other) const;

protected:
    void postUpdate();
    // Every typed setter goes through here.
    virtual void setField(int index, const Value& value, bool prepend = false);

private:
    Value fieldValue(int index) const { return substringForKey(knownKey(index)); }
    bool hasLineOfKey(std::size_t line, std::string_view key) const;
    bool hasKey(std::string_view key) const;
    std::string outputString(bool transmission, bool finalNewline) const;

    Lines header_;
    std::uint32_t size_ = 0;
    Value bcc_;
    bool notifiesObservers_ = false;
    std::uint32_t index_ = 0;
};
