/*
 * Checks how Header parses, looks up, edits, orders and writes the fields of a mail message. A
 * header is a list of raw lines, each ending in a line feed, where a continuation line is an entry
 * of its own and is joined to its field when read. Edits announce themselves through one update
 * handler shared by all headers, which the fixture uses to count them. The folding and
 * reply-prefix helpers are tested directly as well as through the output methods.
 */
#include "foundation/PDException.h"
#include "model/Header.h"
#include "model/HeaderStringExtensions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace HeaderStringExtensions;

// Has a mailbox separator line without a colon, a folded subject and a body after the blank line,
// so one text covers the cases where lines and fields differ.
const char* const Sample =
    "From someone@example.org Tue Dec 22 10:15:07 1998\n"
    "Status: O \n"
    "From: Some One <someone@example.org>\n"
    "To: a@example.org\n"
    "Subject: Hello\n"
    "\tthere\n"
    "Date: Tue, 22 Dec 1998 10:15:03 -0500\n"
    "\n"
    "Body text\n";

// Counts the updates a header announces.
class HeaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        // The handler is static and captures this fixture, so TearDown has to clear it before the
        // fixture is destroyed; otherwise a later update would call into a dead object.
        Header::setUpdateHandler([this](Header&) { ++updates; });
    }
    void TearDown() override { Header::setUpdateHandler(nullptr); }
    int updates = 0;
};

// A key runs up to and including the first colon. White space before that colon rules it out,
// which is why the separator line "From someone" has no key, and so does a line that stops at the
// colon without a line feed.
TEST_F(HeaderTest, KeysOfLines)
{
    const struct {
        const char* line;
        const char* key; // nullptr: no key
    } cases[] = {
        {"Subject: Hi\n", "Subject:"},
        {"Subject:\n", "Subject:"},
        {"Subject:", nullptr},
        {" Subject: Hi\n", nullptr},
        {"Sub ject: Hi\n", nullptr},
        {"No colon here\n", nullptr},
        {"From someone Tue Dec 22\n", nullptr},
        {"X-Odd:value:more\n", "X-Odd:"},
    };
    for (const auto& c : cases) {
        auto key = Header::keyForString(c.line);
        if (c.key)
            EXPECT_EQ(key, std::string(c.key)) << c.line;
        else
            EXPECT_FALSE(key) << c.line;
    }
}

TEST_F(HeaderTest, ParsesTextUpToTheBlankLine)
{
    auto header = Header::headerWithString(Sample);
    // Seven lines are stored, counting the separator and the continuation of the subject. Neither
    // of these two has a key, which leaves five keys.
    EXPECT_EQ(header->count(), 7u);
    EXPECT_EQ(header->headerKeys(),
              (std::vector<std::string>{"Status:", "From:", "To:", "Subject:", "Date:"}));
    EXPECT_EQ(header->mailFrom(), "someone@example.org Tue Dec 22 10:15:07 1998\n");
    EXPECT_EQ(header->from(), "Some One <someone@example.org>\n");
    EXPECT_EQ(header->subject(), "Hello there\n");
    // The name is what stands before the angle bracket, including the blank in front of it.
    EXPECT_EQ(header->displayFrom(), "Some One ");
    EXPECT_TRUE(header->isOpened());
    EXPECT_FALSE(header->isRead());
    // Building a header from text is not an edit and announces nothing.
    EXPECT_EQ(updates, 0);

    // A last line without a line feed gets one; "\r\n" does not end the header.
    auto unterminated = Header::headerWithString("To: a\r\n\r\nSubject: b");
    // The bare "\r\n" line is left out of the stored lines, and parsing goes on behind it.
    EXPECT_EQ(unterminated->header(), (Header::Lines{"To: a\r\n", "Subject: b\n"}));
}

TEST_F(HeaderTest, LookupIsCaseInsensitiveAndUnfolds)
{
    Header header(Header::Lines{"TO: a\n", "Subject: a\n", "\tb\n", "cc: x\n", "Cc: y\n",
                                "Date: d\n", "CC: z\n"});
    EXPECT_EQ(header.to(), "a\n");
    // Unfolding turns the line feed and tab into one blank, and the result keeps the key as it is
    // spelled in the header.
    EXPECT_EQ(header.stringForKey("Subject:"), "Subject: a b\n");
    // Adjacent lines of a key are joined; a later separate one is not seen.
    EXPECT_EQ(header.stringForKey("Cc:"), "cc: x,  y\n");
    std::uint32_t index = 0;
    // A miss sets the index to NotFound. A hit gives the position among the stored lines,
    // continuation lines included, so the first cc line is number 3.
    EXPECT_FALSE(header.stringForKey("Reply-To:", &index));
    EXPECT_EQ(index, Header::NotFound);
    EXPECT_TRUE(header.stringForKey("cc:", &index));
    EXPECT_EQ(index, 3u);

    // Setting a field rewrites its line in place, with the usual spelling of the key and a line
    // feed added.
    header.setTo("b");
    EXPECT_EQ(header.header().front(), "To: b\n");
    EXPECT_EQ(header.substringForKey("Subject:"), "a b\n");

    Header empty(Header::Lines{"Subject:\n"});
    // A field with nothing after the colon reads as an empty string without a line feed, which
    // differs from a field that is absent.
    EXPECT_EQ(empty.subject(), "");
}

// Lines made of white space alone would read as the end of the header, so they are dropped on the
// way in. That covers the UTF-8 paragraph separator too.
TEST_F(HeaderTest, AddingAndRemovingLines)
{
    Header header;
    header.addOther("To: a");
    header.addOther("\n");
    header.addOther("\r\n");
    header.addOther("\r\r \t\xe2\x80\xa9\r\n"); // stored, this would end the header
    header.addOther("");
    header.prependOther("From x Tue Dec 22 10:15:07 1998\n");
    header.addOther("Received: 1\n", 1);
    EXPECT_EQ(header.header(),
              (Header::Lines{"From x Tue Dec 22 10:15:07 1998\n", "Received: 1\n", "To: a\n"}));
    // The three stored lines were announced, while the four blank or empty ones caused no update.
    EXPECT_EQ(updates, 3);

    // Every occurrence goes, with its continuation lines; the replacement takes the place
    // of the last one.
    Header fields(Header::Lines{"To: a\n", " more\n", "X: 1\n", "to: b\n", "Y: 2\n"});
    // Both To: fields go, the first with its " more" line. The new line stands where "to: b" was,
    // between X: and Y:.
    fields.replaceKey("To:", "To: c\n");
    EXPECT_EQ(fields.header(), (Header::Lines{"X: 1\n", "To: c\n", "Y: 2\n"}));
    updates = 0;
    // Removing an absent key changes nothing, so nothing is announced; replacing an absent key
    // appends the line instead.
    fields.removeKey("Absent:");
    EXPECT_EQ(updates, 0);
    fields.replaceKey("Absent:", "Absent: now");
    EXPECT_EQ(fields.header().back(), "Absent: now\n");

    fields.replaceStringAtIndex(0, "X: 9\n");
    fields.removeStringAtIndex(1);
    EXPECT_EQ(fields.header(), (Header::Lines{"X: 9\n", "Y: 2\n", "Absent: now\n"}));
    try {
        // Three lines are left, so index 3 is the first one out of range.
        fields.removeStringAtIndex(3);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSRangeException);
        EXPECT_EQ(e.reason(), "Index (3) is beyond the header bounds (3)");
    }
    EXPECT_THROW(fields.replaceStringAtIndex(7, "Z: 1\n"), PDException);
    EXPECT_EQ(fields.count(), 3u);

    Header other(Header::Lines{"Y: 2\n", "Z: 3\n"});
    // "Y: 2" is already there and isn't added again, so the count goes from 3 to 4.
    fields.unionWithHeader(other);
    EXPECT_EQ(fields.header().back(), "Z: 3\n");
    EXPECT_EQ(fields.count(), 4u);
}

TEST_F(HeaderTest, TypedSetters)
{
    Header header(Header::Lines{"Status: O \n", "Subject: a\n"});
    header.setStatus("RO");
    EXPECT_EQ(header.header().front(), "Status: RO\n");
    // A setter given no value removes its field, and does nothing if the field isn't there.
    header.setOrganization(std::nullopt);
    EXPECT_EQ(header.count(), 2u);
    header.setSubject(std::nullopt);
    EXPECT_EQ(header.header(), (Header::Lines{"Status: RO\n"}));
    header.setMailFrom("me Tue Dec 22 10:15:07 1998");
    header.setFrom("Me <me@example.org>");
    // The separator stays the first line when other fields are added. Its key "From " ends in a
    // blank and that of the sender field in a colon, which keeps the two apart.
    EXPECT_EQ(header.header().front(), "From me Tue Dec 22 10:15:07 1998\n");
    // The separator key does not reach the From: field.
    header.setMailFrom("you Tue Dec 22 10:15:07 1998\n");
    EXPECT_EQ(header.from(), "Me <me@example.org>\n");
    EXPECT_EQ(header.count(), 3u);

    // The blind copy list is held outside the lines: it reads back exactly as set, without a line
    // feed, and doesn't appear in the written header.
    header.setBCC("hidden@example.org");
    EXPECT_EQ(header.bcc(), "hidden@example.org");
    EXPECT_EQ(header.description().find("hidden"), std::string::npos);
}

// The flags stand to the left and blanks fill the value up to two characters: "RO", "O ", "R " or
// two blanks. The line therefore keeps its length whichever flags are set.
TEST_F(HeaderTest, StatusFlagsStayTwoCharactersWide)
{
    Header header(Header::Lines{"Status: O \n"});
    header.setRead(true);
    EXPECT_EQ(header.status(), "RO\n");
    header.setRead(false);
    EXPECT_EQ(header.status(), "O \n");
    header.setOpened(false);
    // The value reads back without its leading blanks; the line keeps its width.
    EXPECT_EQ(header.status(), "");
    EXPECT_EQ(header.header().front(), "Status:   \n");
    header.setRead(true);
    header.setOpened(false);
    EXPECT_EQ(header.status(), "R \n");
    // Deletion is kept in a separate X-Status field. Clearing the flag blanks the value and leaves
    // the line in place.
    header.setDeleted(true);
    EXPECT_TRUE(header.isDeleted());
    EXPECT_EQ(header.xStatus(), "D \n");
    header.setDeleted(false);
    EXPECT_FALSE(header.isDeleted());
    EXPECT_EQ(header.header().back(), "X-Status:   \n");

    updates = 0;
    // The flag is already clear, so no update is announced.
    header.setDeleted(false);
    EXPECT_EQ(updates, 0);
}

// A receipt can be asked for by a Return-Receipt-To field or by ".RR" at the end of the version in
// a NeXT.Mailer Received line. Turning it off removes the field, or takes out the mark and adds
// three blanks after the parenthesis so that the line keeps its length.
TEST_F(HeaderTest, ReadReceipts)
{
    Header asked(Header::Lines{"Return-Receipt-To: a@example.org\n", "\tb@example.org\n", "To: c\n"});
    EXPECT_TRUE(asked.isReadReceipt());
    asked.setReadReceipt(false);
    EXPECT_EQ(asked.header(), (Header::Lines{"To: c\n"}));

    Header next(Header::Lines{"Received: by NeXT.Mailer (1.148.RR)\n"});
    EXPECT_TRUE(next.isReadReceipt());
    next.setReadReceipt(false);
    EXPECT_EQ(next.header().front(), "Received: by NeXT.Mailer (1.148)   \n");
    EXPECT_FALSE(next.isReadReceipt());
    next.setReadReceipt(true);
    // Turning the request on replaces the whole version in parentheses with this program's own,
    // followed by the mark.
    EXPECT_EQ(next.header().front(), "Received: by NeXT.Mailer (Pellwin." PELLWIN_VERSION_STRING ".RR)\n");
    // Once the message is marked as read, it no longer reports a receipt request.
    next.setRead(true);
    EXPECT_FALSE(next.isReadReceipt());
}

TEST_F(HeaderTest, RepliesAndKinds)
{
    Header header(Header::Lines{"Subject: Re: re:  Hello\n", "Content-Type: TEXT/PLAIN\n"});
    EXPECT_TRUE(header.isResponse());
    // Repeated prefixes are removed whatever their case, so a reply carries a single "Re: ".
    EXPECT_EQ(header.subjectWithoutResponse(), "Hello\n");
    EXPECT_EQ(header.replyToSubject(), "Re: Hello\n");
    // A plain text content type does not count as MIME, whatever its case.
    EXPECT_FALSE(header.isMIME());
    header.setContentType("multipart/mixed; boundary=x");
    EXPECT_TRUE(header.isMIME());

    Header bare(Header::Lines{"Date: Tue, 22 Dec 1998\n"});
    // Without a subject the reply names the date of the message, and without a date it has a
    // question mark and no line feed.
    EXPECT_EQ(bare.replyToSubject(), "Re: Your message of Tue, 22 Dec 1998\n");
    EXPECT_EQ(Header().replyToSubject(), "Re: Your message of ?");
    EXPECT_FALSE(bare.isNeXTmail());
    bare.setNextAttachment("a.tar");
    EXPECT_TRUE(bare.isNeXTmail());
}

TEST_F(HeaderTest, DatesAndDisplay)
{
    auto header = Header::headerWithString(Sample);
    ASSERT_TRUE(header->calendarDate());
    // 10:15:03 -0500 is 15:15:03 UTC on 22 December 1998, 914339703 seconds after the epoch. The
    // broken-down hour is 15 too because the fixture sets the local zone to UTC.
    EXPECT_EQ(*header->calendarDate(), 914339703);
    EXPECT_EQ(header->unixDate()->tm_hour, 15);
    EXPECT_EQ(header->displayDate(), "Dec 22");

    Header garbage(Header::Lines{"Date: not a date\n"});
    EXPECT_FALSE(garbage.unixDate());
    EXPECT_EQ(garbage.displayDate(), "");

    Header quoted(Header::Lines{"From: \"Some\tOne\" <x@y>\n"});
    // The quotes are dropped and the tab becomes a blank. With no name before the bracket, the
    // address itself is shown without its brackets.
    EXPECT_EQ(quoted.displayFrom(), "Some One ");
    Header address(Header::Lines{"From: <x@y>\n"});
    EXPECT_EQ(address.displayFrom(), "x@y\n");
}

TEST_F(HeaderTest, Orderings)
{
    // All three headers get the same subject, so a comparison by subject has to fall through to
    // the date.
    auto dated = [](const char* date, std::uint32_t size) {
        auto h = Header::headerWithString(std::string("Date: ") + date + "\nSubject: Re: x\n");
        h->setSize(size);
        return h;
    };
    auto a = dated("22 Dec 1998 10:00 GMT", 10);
    auto b = dated("23 Dec 1998 10:00 GMT", 30);
    auto c = dated("24 Dec 1998 10:00 GMT", 20);
    // Larger messages sort first, 30 before 20 before 10, while dates sort from oldest to newest.
    EXPECT_EQ(b->compareBySize(*c), -1);
    EXPECT_EQ(c->compareBySize(*a), -1);
    EXPECT_EQ(a->compareBySize(*b), 1);
    EXPECT_EQ(a->compareByDate(*b), -1);
    EXPECT_EQ(b->compareByDate(*a), 1);
    // Equal subjects fall back to the date.
    EXPECT_EQ(a->compareBySubject(*b), -1);
    Header none;
    // A header without a subject sorts before one that has it, whichever side of the comparison it
    // is on.
    EXPECT_EQ(none.compareBySubject(*a), -1);
    EXPECT_EQ(a->compareBySubject(none), 1);
    Header upper(Header::Lines{"From: ALPHA\n"}), lower(Header::Lines{"From: beta\n"});
    EXPECT_EQ(upper.compareByFrom(lower), -1);
}

TEST_F(HeaderTest, OutputFoldsAndEndsLines)
{
    Header header(Header::Lines{"Subject: a\n", "\tb\n", "X-Crlf: c\r\n"});
    // The wire form ends its lines with "\r\n" and the description with "\n", whatever the stored
    // line had, so "c\r\n" gains no second carriage return. A blank line closes both, even for a
    // header without lines; descriptionWithNewline(false) leaves it out.
    EXPECT_EQ(header.transmissionString(), "Subject: a b\r\nX-Crlf: c\r\n\r\n");
    EXPECT_EQ(header.description(), "Subject: a b\nX-Crlf: c\n\n");
    EXPECT_EQ(header.descriptionWithNewline(false), "Subject: a b\nX-Crlf: c\n");

    EXPECT_EQ(Header().transmissionString(), "\r\n");
    EXPECT_EQ(Header().description(), "\n");
    EXPECT_EQ(Header().descriptionWithNewline(false), "");

    std::string words;
    while (words.size() < 200)
        words += "word ";
    Header longSubject;
    longSubject.setSubject(words);
    std::string wire = longSubject.transmissionString();
    std::size_t first = wire.find("\r\n");
    // The position of the first "\r\n" is the length of the first line.
    EXPECT_LE(first, 77u);
    std::size_t pos = first;
    while ((pos = wire.find('\n', pos + 1)) != std::string::npos)
        if (pos + 1 < wire.size() && wire[pos + 1] != '\r') {
            EXPECT_EQ(wire[pos + 1], '\t');
            EXPECT_EQ(wire[pos - 1], '\r');
        }
    // Folding round-trips: reading the output gives the same words.
    auto reread = Header::headerWithString(longSubject.description());
    EXPECT_EQ(reread->subject(), longSubject.subject());
    EXPECT_EQ(reread->description(), longSubject.description());
}

TEST_F(HeaderTest, LongWordsAreNeverSplit)
{
    std::string word(100, 'x');
    // The word is longer than a line but stays on the first one: a break right after the key would
    // leave that line without a value. The closing line feed is dropped.
    EXPECT_EQ(RFC822CompliantHeaderString("Subject: " + word + "\n"), "Subject: " + word);
    EXPECT_EQ(RFC822MultilineHeaderString("Subject: a " + word + " b\n"),
              "Subject: a\n\t" + word + "\n\tb");
    // A line that begins with white space is never folded into an empty first line, which
    // would end the header where it is stored.
    for (const std::string& blanks : {std::string(80, '\r'), std::string(3, ' ')}) {
        // With leading white space the first break must not fall before the word, so some of the x
        // characters have to be on the first line.
        const std::string folded = RFC822CompliantHeaderString(blanks + word + " " + word + "\n");
        EXPECT_NE(folded.substr(0, folded.find('\n')).find('x'), std::string::npos) << folded;
    }

    std::size_t cut = 0;
    std::string rest;
    // The limit of 5 falls inside "bbb", so the text is cut at the blank before it. cut is the
    // index of the last character kept, 2, and rest begins with the blank.
    EXPECT_EQ(linewrappedStringUpToIndex("aaa bbb ccc", 5, &cut, &rest), "aaa");
    EXPECT_EQ(cut, 2u);
    EXPECT_EQ(rest, " bbb ccc");
    // The limit falls inside the first word, which is kept whole even though it runs over.
    EXPECT_EQ(linewrappedStringUpToIndex("aaa bbb", 2, &cut, &rest), "aaa");
    EXPECT_EQ(linewrappedStringUpToIndex("short", 10, &cut, &rest), "short");
    // A text that fits leaves rest untouched, so it still has the value from the call before.
    EXPECT_EQ(rest, " bbb");
}

TEST_F(HeaderTest, ResponsePrefixes)
{
    EXPECT_EQ(stringWithoutResponsePrefix("Re: RE:   re: x"), "x");
    // The prefix needs a blank after its colon to be taken as one.
    EXPECT_EQ(stringWithoutResponsePrefix("Re:x"), "Re:x");
    EXPECT_EQ(stringWithoutResponsePrefix("Reply"), "Reply");
}

TEST_F(HeaderTest, DictionariesAndCopies)
{
    PDPlist::Dictionary fields{{"To", PDPlist::array({"a", "b"})}, {"Subject", "Hi"}};
    auto header = Header::headerWithDictionary(fields);
    // Lines come out in key order, not in the order given, and the strings of an array are joined
    // with a comma and a blank.
    EXPECT_EQ(header->header(), (Header::Lines{"Subject: Hi\n", "To: a, b\n"}));

    PDPlist::Dictionary bad{{"A", "1"}, {"B", PDPlist::dictionary()}};
    try {
        Header::headerWithDictionary(bad);
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInvalidArgumentException);
        // Tests that the reason begins with this text, as the offending value follows it.
        EXPECT_EQ(e.reason().rfind("Value in dictionary is not an NSArray or NSString: ", 0), 0u);
    }

    header->setSize(42);
    header->setIndex(7);
    header->setBCC("x");
    // A copy takes over the lines and the size. The index starts again at 0, the blind copy list
    // is left behind, and the copy announces its own updates.
    auto copy = header->copy();
    EXPECT_EQ(copy->header(), header->header());
    EXPECT_EQ(copy->size(), 42u);
    EXPECT_EQ(copy->index(), 0u);
    EXPECT_FALSE(copy->bcc());
    EXPECT_TRUE(copy->notifiesObservers());
}

TEST_F(HeaderTest, NotificationsFollowTheSwitch)
{
    Header header;
    header.setNotifiesObservers(false);
    header.setSubject("a");
    header.setSize(3);
    EXPECT_EQ(updates, 0);
    // Changes made while the switch was off are not announced later; the one update counted comes
    // from setSize(4).
    header.setNotifiesObservers(true);
    header.setSize(4);
    EXPECT_EQ(updates, 1);
}

TEST_F(HeaderTest, IdentifiersAndSeparator)
{
    std::string first = Header::newMessageID();
    std::string second = Header::newMessageID();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.front(), '<');
    EXPECT_EQ(first.back(), '>');
    // The opening bracket and ten characters stand before this fixed part.
    EXPECT_EQ(first.substr(11, 3), ".AA");
    EXPECT_NE(first.find('@'), std::string::npos);

    std::string separator = Header::defaultMailFrom();
    EXPECT_EQ(separator.rfind("From ", 0), 0u);
    EXPECT_EQ(separator.back(), '\n');
    // "From " is five characters long, and what follows must read back unchanged from a header
    // made of this line alone.
    EXPECT_EQ(Header::headerWithString(separator)->mailFrom(), separator.substr(5));
}

TEST_F(HeaderTest, LargeInputsStayLinear)
{
    // Many small fields, one field over many lines, one long line and one long word each put the
    // load on a different loop. Work that grows with the square of the input would show here as a
    // very slow test.
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\n";
    text += "Subject: last\n";
    auto many = Header::headerWithString(text);
    EXPECT_EQ(many->count(), 10001u);
    EXPECT_EQ(many->subject(), "last\n");
    EXPECT_EQ(many->headerKeys().size(), 10001u);

    // A 1 MB field over many continuation lines, read and written back.
    std::string folded = "References: <start@example.org>\n";
    while (folded.size() < (1u << 20))
        folded += "\t<0123456789.0123456789@example.org>\n";
    auto big = Header::headerWithString(folded);
    auto value = big->references();
    ASSERT_TRUE(value);
    // Each continuation line loses little when unfolded, so most of the megabyte must still be
    // there.
    EXPECT_GT(value->size(), 900000u);
    std::string out = big->description();
    auto reread = Header::headerWithString(out);
    EXPECT_EQ(reread->references(), value);

    // One 1 MB line of words, and one 1 MB word.
    std::string line = "Subject:";
    while (line.size() < (1u << 20))
        line += " word";
    EXPECT_GT(Header(Header::Lines{line + "\n"}).transmissionString().size(), line.size());
    std::string word = "Subject: " + std::string(1u << 20, 'w') + "\n";
    // A word without blanks can't be folded, so the output is the line itself and the closing
    // blank line.
    EXPECT_EQ(Header(Header::Lines{word}).description(), word + "\n");

    // Lines without a colon are kept but have no key.
    auto garbage = Header::headerWithString(std::string(1000, 'g') + "\nno colon\n");
    EXPECT_EQ(garbage->count(), 2u);
    EXPECT_TRUE(garbage->headerKeys().empty());
}

} // namespace
