/*
 * Checks how address header fields are parsed, split, described, quoted and compared. Two
 * parameterised suites feed the parser: one compares a textual summary of each parsed address with
 * the expected lines, the other expects an exception for malformed input. The remaining tests take
 * addresses from the parser or build them with the setters, then look at descriptions, quoting
 * rules, equality and refused values. Missing parts are kept distinct from empty ones throughout,
 * since an address may have no name or domain at all.
 */
#include "model/PDAddress.h"

#include "foundation/PDException.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace {

using Text = PDAddress::Text;

// Makes an absent part visible in the summary, where an empty string would look the same as a part
// that is present but empty.
std::string orNull(const Text& text)
{
    return text ? *text : "(none)";
}

// The input is a C string and so ends at the first zero byte. Input with an embedded zero byte
// belongs in the refused suite, whose parameter is a std::string.
struct ParseCase {
    const char* input;
    // One line per address: "address|fullName|userName|domain", "(none)" for a missing part.
    std::vector<std::string> expected;
};

// Puts all four parts into one string, so that a mismatch shows the whole address in the failure
// message.
std::string summary(const PDAddress& a)
{
    return orNull(a.address()) + "|" + orNull(a.fullName()) + "|" + orNull(a.userName()) + "|" +
           orNull(a.domain());
}

class AddressParse : public testing::TestWithParam<ParseCase> {};

TEST_P(AddressParse, GivesTheAddressesInOrder)
{
    const ParseCase& c = GetParam();
    std::vector<std::string> got;
    // Comparing the whole list checks the number and order of the addresses as well as their
    // parts.
    for (const PDAddress& a : PDAddress::addressesWithString(c.input))
        got.push_back(summary(a));
    EXPECT_EQ(got, c.expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AddressParse,
    testing::Values(
        ParseCase{"jane@example.org", {"jane@example.org|(none)|jane|example.org"}},
        ParseCase{"John   Doe <john@example.org>",
                  {"John Doe <john@example.org>|John Doe|john|example.org"}},
        ParseCase{"\"Doe, John\" <john@example.org>",
                  {"\"Doe, John\" <john@example.org>|\"Doe, John\"|john|example.org"}},
        ParseCase{"J. Q. Public <jqp@example.org>",
                  {"J. Q. Public <jqp@example.org>|J. Q. Public|jqp|example.org"}},
        ParseCase{"<bare@example.org>", {"<bare@example.org>|(none)|bare|example.org"}},
        ParseCase{"root", {"root|(none)|root|(none)"}},
        ParseCase{" john . doe @ mail . example . org ",
                  {"john.doe@mail.example.org|(none)|john.doe|mail.example.org"}},
        ParseCase{"\"john doe\"@example.org",
                  {"\"john doe\"@example.org|(none)|\"john doe\"|example.org"}},
        ParseCase{"user@[192.168.0.1]", {"user@[192.168.0.1]|(none)|user|[192.168.0.1]"}},
        ParseCase{"user@[ ]", {"user@[]|(none)|user|[]"}},
        // Comments are skipped wherever whitespace may stand.
        ParseCase{"john@example.org (John (the) Doe)",
                  {"john@example.org|(none)|john|example.org"}},
        ParseCase{"Jane (work) <jane(x)@example.org>",
                  {"Jane <jane@example.org>|Jane|jane|example.org"}},
        ParseCase{"Boss <@relay.one,@relay.two:boss@example.org>",
                  {"Boss <@relay.one,@relay.two:boss@example.org>|Boss|boss|example.org"}},
        // A group gives its members; an empty group gives nothing.
        ParseCase{"team: a@b.org, Carl <c@d.org>;, e@f.org",
                  {"a@b.org|(none)|a|b.org", "Carl <c@d.org>|Carl|c|d.org",
                   "e@f.org|(none)|e|f.org"}},
        ParseCase{"undisclosed-recipients:;", {}},
        ParseCase{"", {}},
        ParseCase{" , ,a@b.org,, c@d.org ,",
                  {"a@b.org|(none)|a|b.org", "c@d.org|(none)|c|d.org"}},
        // Folded header lines.
        ParseCase{"Ann\r\n <ann@example.org>,\r\n\t\"Bo\r\n b\" <bo@x.org>",
                  {"Ann <ann@example.org>|Ann|ann|example.org",
                   "\"Bo b\" <bo@x.org>|\"Bo b\"|bo|x.org"}},
        // Escapes in quoted strings: the quote stays escaped in the rebuilt text.
        ParseCase{"\"Say \\\"hi\\\"\" <s@x.org>",
                  {"\"Say \\\"hi\\\"\" <s@x.org>|\"Say \\\"hi\\\"\"|s|x.org"}},
        // Non-ASCII names and domains are kept as bytes.
        ParseCase{"J\xC3\xB6rg M\xC3\xBCller <j@b\xC3\xBC" "cher.de>",
                  {"J\xC3\xB6rg M\xC3\xBCller <j@b\xC3\xBC" "cher.de>|J\xC3\xB6rg "
                   "M\xC3\xBCller|j|b\xC3\xBC" "cher.de"}}));

// Takes a std::string so that a zero byte inside the input reaches the parser.
class AddressRefused : public testing::TestWithParam<std::string> {};

TEST_P(AddressRefused, RaisesTheNotCompliantException)
{
    try {
        PDAddress::addressesWithString(GetParam());
        // Reached when parsing succeeds; the test then ends here with the accepted input in the
        // message.
        FAIL() << "parsed: " << GetParam();
    } catch (const PDException& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_NE(e.reason().find("not RFC-822 compliant"), std::string::npos) << e.reason();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Malformed, AddressRefused,
    testing::Values<std::string>("John <john@example.org", "john@example.org>", "John Doe",
                    "a@b.org c@d.org", "\"open quote <a@b.org>", "a@", "@b.org", "a..b@c.org",
                    "a@b..org", "team: a@b.org", "x (unclosed comment", "a@[1.2.3",
                    "<@relay:>", "a@b.org; c@d.org", std::string("a\0b@c.org", 9),
                    "a\x01@b.org", "a@b.org)", std::string(200, '('),
                    // Line breaks that would end the header line are refused.
                    "\"Eve\r\nBcc: victim@x.org\" <e@x.org>", "\"Eve\\nBcc: v@x.org\" <e@x.org>",
                    "\"Eve\\\rBcc\" <e@x.org>", "ev\\\ne@x.org"));

TEST(AddressErrors, ReasonNamesTheProblemAndWhereItIs)
{
    struct Case {
        const char* input;
        const char* message;
        const char* near;
    } cases[] = {
        {"ok@x.org, John <john@example.org", "parse error", "John <john@example.org"},
        {"\"never closed", "unterminated literal string", "\"never closed"},
        {"a@b.org, c d@e.org", "parse error", "c d"},
        {"a@b.org ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
         "((((((((((((((((((((((((((((((((((((((((((((((((((", "parser stack overflow", ""},
    };
    for (const Case& c : cases) {
        try {
            PDAddress::addressesWithString(c.input);
            ADD_FAILURE() << c.input;
        } catch (const PDException& e) {
            EXPECT_NE(e.reason().find(std::string(c.message) + " on or near address " + c.near),
                      std::string::npos)
                << e.reason();
        }
    }
}

TEST(AddressParseLarge, ManyAddressesInOneField)
{
    // The field ends with a comma and a blank, which must not add an address to the 20000. The
    // last user is therefore number 19999.
    std::string field;
    for (int i = 0; i < 20000; ++i)
        field += "User " + std::to_string(i) + " <u" + std::to_string(i) + "@example.org>, ";
    std::vector<PDAddress> addresses = PDAddress::addressesWithString(field);
    ASSERT_EQ(addresses.size(), 20000u);
    EXPECT_EQ(addresses.back().verboseDescription(), "User 19999 <u19999@example.org>");
}

TEST(AddressStrings, CutAtCommasOutsideQuotes)
{
    // The cut does not parse: a comma inside angle brackets separates as well, so "<x, y>" gives
    // "<x" and "y>". An escaped quote does not end a quoted string, so the comma after it is kept.
    // Each piece is trimmed, an empty piece between two commas is kept, and nothing is added for a
    // trailing comma.
    struct Case {
        const char* input;
        std::vector<std::string> expected;
    } cases[] = {
        {"\"Doe, John\" <john@x.org>", {"\"Doe, John\" <john@x.org>"}},
        {" a@x.org ,   b@y.org, ", {"a@x.org", "b@y.org"}},
        {"a,,b", {"a", "", "b"}},
        {"\"a \\\", b\" <c>, d", {"\"a \\\", b\" <c>", "d"}},
        {"<x, y>", {"<x", "y>"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDAddress::addressStringsWithString(c.input), c.expected) << c.input;
}

TEST(AddressInit, GivesOneAddressOrNone)
{
    // Zero or several addresses give no result, whereas malformed text still raises an exception.
    // Callers have to handle both outcomes.
    std::optional<PDAddress> one = PDAddress::initWithAddress("Ann <ann@x.org>");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->userName(), "ann");
    EXPECT_FALSE(PDAddress::initWithAddress("a@x.org, b@x.org"));
    EXPECT_FALSE(PDAddress::initWithAddress(""));
    EXPECT_THROW(PDAddress::initWithAddress("Ann <ann@x.org"), PDException);
}

TEST(AddressDescriptions, SimpleVerboseAndLog)
{
    // Builds an address from its parts without parsing, so that names the parser would deliver in
    // quotes can be given bare.
    auto make = [](Text full, Text user, Text domain) {
        PDAddress a;
        a.setFullName(full);
        a.setUserName(user);
        a.setDomain(domain);
        return a;
    };
    // Without a user there is no description at all, whatever else is set. A name is quoted when
    // it needs it, with inner quotes escaped, but one that is already quoted is not quoted twice.
    // An empty name counts as none, so the angle brackets disappear too.
    struct Case {
        PDAddress address;
        Text simple;
        Text verbose;
    } cases[] = {
        {make({}, "u", "d.org"), "u@d.org", "u@d.org"},
        {make({}, "u", {}), "u", "u"},
        {make("Ann", {}, "d.org"), {}, {}},
        {make("Ann Lee", "u", "d.org"), "u@d.org", "Ann Lee <u@d.org>"},
        {make("Lee, Ann", "u", "d.org"), "u@d.org", "\"Lee, Ann\" <u@d.org>"},
        {make("\"Lee, Ann\"", "u", "d.org"), "u@d.org", "\"Lee, Ann\" <u@d.org>"},
        {make("Say \"hi\"", "u", "d.org"), "u@d.org", "\"Say \\\"hi\\\"\" <u@d.org>"},
        {make("", "u", "d.org"), "u@d.org", "u@d.org"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.address.simpleDescription(), c.simple) << c.address.description();
        EXPECT_EQ(c.address.verboseDescription(), c.verbose) << c.address.description();
    }

    PDAddress parsed = PDAddress::addressesWithString("Ann <ann@x.org>").front();
    // The log form shows the address text, then the name, user and domain as stored. Missing parts
    // appear as "(null)", so even an empty address can be described.
    EXPECT_EQ(parsed.description(), "Ann <ann@x.org>: Ann <ann@x.org>");
    EXPECT_EQ(PDAddress().description(), "(null): (null) <(null)@(null)>");
}

TEST(AddressQuoting, NonAtomBytesRequireQuoting)
{
    // Text that already stands in quotes needs no more, even with a comma inside. A dot or any
    // non-ASCII byte does require quoting, although the parser accepts both in an unquoted name.
    struct Case {
        const char* text;
        bool quoted;
    } cases[] = {
        {"", false},         {"Ann Lee", false}, {"a!#$%&'*+-/=?^_`{|}~z", false},
        {"\"Lee, A\"", false}, {"Lee, A", true},  {"J. Lee", true},
        {"\"", true},        {"M\xC3\xBCller", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PDAddress::stringRequiresQuoting(c.text), c.quoted) << c.text;
    // The blank counts as an atom character here, which is why "Ann Lee" can stay unquoted. The
    // two sets together cover all 256 byte values without overlapping, so each byte is in exactly
    // one of them.
    EXPECT_TRUE(PDAddress::atomCharacterSet()[' ']);
    EXPECT_EQ((PDAddress::atomCharacterSet() | PDAddress::nonAtomCharacterSet()).count(), 256u);
    EXPECT_TRUE((PDAddress::atomCharacterSet() & PDAddress::nonAtomCharacterSet()).none());
}

TEST(AddressEquality, UserAndDomainDecideAndGapsAreFilled)
{
    // Both have the same user and domain and differ in the name, so they must be equal and hash
    // alike. Otherwise the set would keep two entries.
    std::vector<PDAddress> two = PDAddress::addressesWithString("a@x.org, Ann <a@x.org>");
    ASSERT_EQ(two.size(), 2u);
    PDAddress plain = two[0];
    PDAddress named = two[1];
    EXPECT_EQ(plain, named);
    EXPECT_EQ(plain.hash(), named.hash());
    std::unordered_set<PDAddress> set(two.begin(), two.end());
    EXPECT_EQ(set.size(), 1u);

    // isEqual does more than compare: on a match it copies the missing name into the address it is
    // called on. The operator checks come first, while plain still has no name.
    EXPECT_TRUE(plain.isEqual(named));
    EXPECT_EQ(plain.fullName(), "Ann");
    EXPECT_EQ(plain.address(), "a@x.org"); // its own text is kept

    // An empty address must not pick up parts from one it does not match.
    PDAddress empty;
    PDAddress other = PDAddress::addressesWithString("Bo <b@x.org>").front();
    EXPECT_FALSE(empty.isEqual(other));
    EXPECT_FALSE(empty.fullName()); // nothing copied between unequal addresses
    EXPECT_TRUE(PDAddress() == PDAddress());
    // The user name is compared with regard to case.
    EXPECT_FALSE(PDAddress::addressesWithString("A@x.org").front() ==
                 PDAddress::addressesWithString("a@x.org").front());
}

TEST(AddressSetters, RefuseLineBreaks)
{
    PDAddress a;
    // A carriage return or a newline alone is refused, just like the pair, because a value with
    // either could break out of its header line.
    for (const char* bad : {"Eve\r\nBcc: v@x.org", "a\nb", "a\rb"}) {
        EXPECT_THROW(a.setFullName(std::string(bad)), PDException);
        EXPECT_THROW(a.setUserName(std::string(bad)), PDException);
        EXPECT_THROW(a.setDomain(std::string(bad)), PDException);
        EXPECT_THROW(a.setAddress(std::string(bad)), PDException);
    }
    // A refused value must not be stored, so the name is still missing. Clearing a part with
    // nullopt is allowed, and a tab is no line break.
    EXPECT_FALSE(a.fullName());
    a.setFullName(std::nullopt);
    EXPECT_TRUE(PDAddress::isSafeFieldValue("Ann\t<a@x.org>"));
}

} // namespace
