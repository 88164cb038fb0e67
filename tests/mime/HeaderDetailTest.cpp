/*
 * Checks how HeaderDetail puts a block of header fields into the text of a message: which fields
 * appear, where the block goes, what is bold and which keys stay hidden. The fixture builds a
 * message of four fields and hides two of them; the tests then run the filter on a rich text and
 * read the result, or save the hidden keys and load them again. Hidden keys and user defaults are
 * static state, so they are set up before a test and reloaded or reset after it.
 */
#include "foundation/PDRichText.h"
#include "foundation/PDUserDefaults.h"
#include "mime/HeaderDetail.h"
#include "model/Header.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

class HeaderDetailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDUserDefaults::resetStandardUserDefaults();
        filter = std::make_unique<HeaderDetail>();
        // The second key differs from the field X-Spam-Score in case and has a blank before its
        // colon, yet it must hide that field.
        HeaderDetail::setDisabledHeaderKeys({{"Received", "Received:"}, {"Spam", "x-spam-score :"}});
        message = std::make_shared<Message>(Header::headerWithString("From: Ann <ann@example.org>\n"
                                                                      "Received: from a\n\tby b\n"
                                                                      "Subject: Lunch\n"
                                                                      "X-Spam-Score: 0\n"),
                                            nullptr);
    }
    void TearDown() override
    {
        // The keys belong to the class, so replacing the filter would not clear what SetUp set.
        HeaderDetail::reloadDisabledHeaderKeys();
        PDUserDefaults::setArguments({});
        PDUserDefaults::resetStandardUserDefaults();
    }
    std::string shown(const std::string& body)
    {
        PDRichText text(body);
        filter->filterIncomingUsingMessage(message, text);
        return text.string();
    }

    // Declared first: it exists before SetUp resets the defaults and outlives the reload in
    // TearDown.
    testsupport::ScratchHome home;
    std::unique_ptr<HeaderDetail> filter;
    MessagePtr message;
};

TEST_F(HeaderDetailTest, HeaderBlockAboveWithHiddenFieldsLeftOutAndBoldNames)
{
    PDRichText text("Are you free?\n");
    filter->filterIncomingUsingMessage(message, text);
    EXPECT_EQ(text.string(), "From: Ann <ann@example.org>\nSubject: Lunch\n\nAre you free?\n");
    // The first line has 27 characters and its line feed sits at 27, so "Subject:" starts at 28.
    EXPECT_TRUE(text.attributesAt(0).bold);        // "From:"
    EXPECT_FALSE(text.attributesAt(6).bold);       // the address
    EXPECT_TRUE(text.attributesAt(28).bold);       // "Subject:"
    EXPECT_FALSE(text.attributesAt(text.length() - 3).bold);

    message->userInfo()[PDDisplayFullHeader] = std::string("YES");
    // The folded Received field comes out on one line, and with an empty body no blank line
    // follows the block.
    EXPECT_EQ(shown(""), "From: Ann <ann@example.org>\nReceived: from a by b\nSubject: Lunch\nX-Spam-Score: 0\n");
    // The full header flag is still set here, so this shows that "NO" wins over it.
    message->userInfo()[PDIncludeHeader] = std::string("NO");
    EXPECT_EQ(shown("body"), "body");
}

// Every shown field name is marked wherever the literal search meets it, a name inside a
// value too, and a header of thousands of fields is styled in one pass.
TEST_F(HeaderDetailTest, EveryOccurrenceOfEveryShownNameIsMarked)
{
    std::string header = "From: Ann <ann@example.org>\nSubject: see From: here\n";
    for (int i = 0; i < 3000; ++i)
        header += "X-Line-" + std::to_string(i) + ": value\n";
    message = Message::messageWithHeader(Header::headerWithString(header), nullptr);
    PDRichText text("body\n");
    filter->filterIncomingUsingMessage(message, text);
    const std::string& all = text.string();
    std::size_t marked = 0;
    for (std::size_t i = 0; i < all.size(); ++i)
        marked += text.attributesAt(i).bold ? 1 : 0;
    // "From:" counts twice, once as a name and once inside the Subject value: 5 * 2 + 8 = 18 bold
    // characters before the X-Line fields are added.
    std::size_t expected = std::string("From:").size() * 2 + std::string("Subject:").size();
    for (int i = 0; i < 3000; ++i)
        expected += ("X-Line-" + std::to_string(i) + ":").size();
    EXPECT_EQ(marked, expected);
    EXPECT_TRUE(text.attributesAt(all.find("From: here")).bold);
    EXPECT_FALSE(text.attributesAt(all.find("value")).bold);
}

TEST_F(HeaderDetailTest, BelowTheBodyAfterOneOrTwoLineFeeds)
{
    PDUserDefaults::setArguments({"-HeaderDetailPlaceHeaderAbove", "NO"});
    PDUserDefaults::resetStandardUserDefaults();
    // Built again after the reset, so that the filter starts out with the new setting.
    filter = std::make_unique<HeaderDetail>();
    const std::string block = "From: Ann <ann@example.org>\nSubject: Lunch\n";
    // Both bodies end up one blank line above the block: "text\n" gains one line feed, "text"
    // gains two.
    EXPECT_EQ(shown("text\n"), "text\n\n" + block);
    EXPECT_EQ(shown("text"), "text\n\n" + block);
}

TEST_F(HeaderDetailTest, HiddenKeysAreSavedAndReadBack)
{
    ASSERT_TRUE(HeaderDetail::saveDisabledHeaderKeys());
    HeaderDetail::reloadDisabledHeaderKeys();
    auto keys = HeaderDetail::disabledHeaderKeys();
    // Saving gives back the key without the blank that SetUp put before the colon.
    EXPECT_EQ(keys.at("Spam"), "x-spam-score:");
    EXPECT_TRUE(HeaderDetail::isKeyDisabled("X-SPAM-SCORE:", keys));
    EXPECT_FALSE(HeaderDetail::isKeyDisabled("Subject:", keys));
}

} // namespace

namespace {

TEST(HeaderDetailWordsTest, EncodedWordsAreShownDecoded)
{
    testsupport::ScratchHome home;
    PDUserDefaults::resetStandardUserDefaults();
    HeaderDetail filter;
    // With no hidden keys the outcome rests on word decoding alone.
    HeaderDetail::setDisabledHeaderKeys({});
    auto message = std::make_shared<Message>(
        Header::headerWithString("Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus =?ISO-8859-1?B?S/Zsbg==?=\n"), nullptr);
    PDRichText text;
    filter.filterIncomingUsingMessage(message, text);
    EXPECT_EQ(text.string(), "Subject: Grüße aus Köln\n");
    HeaderDetail::reloadDisabledHeaderKeys();
}

} // namespace
