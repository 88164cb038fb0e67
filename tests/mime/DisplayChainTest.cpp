#include "DecodingEnvironment.h"
#include "mime/DisplayChain.h"
#include "mime/MIME.h"

#include <gtest/gtest.h>

namespace {

// Marks the text it is shown with: "[top]" for the message being shown, "[nested]" otherwise.
class Marker : public Filter {
public:
    explicit Marker(int32_t priority) { setPriority(priority); }
    std::string className() const override { return "Marker"; }
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) override
    {
        representation.append(message->userInfo().count(PDTopLevelMessage) ? "[top]" : "[nested]");
    }
};

// A chain as the application installs one: the filters in order, every hook run.
class ListChain : public DisplayChain {
public:
    explicit ListChain(std::vector<FilterPtr> filters) : filters_(std::move(filters)) {}
    std::vector<FilterPtr> filters() const override { return filters_; }
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) const override
    {
        for (const auto& filter : filters_)
            filter->filterIncomingUsingMessage(message, representation);
    }

private:
    std::vector<FilterPtr> filters_;
};

class DisplayChainTest : public ::testing::Test, protected DecodingEnvironment {
protected:
    void TearDown() override { DisplayChain::install(nullptr); }

    static MIME::DecodedMessage forwarded(bool displayChain)
    {
        auto message = Message::messageWithString(
            "Content-Type: message/rfc822\n\n\nSubject: inner\nContent-Type: text/plain\n\ninner text\n");
        message->userInfo()[PDTopLevelMessage] = true;
        return MIME::decodedMessage(message, displayChain);
    }
    static std::string separator()
    {
        std::string dashes = "\n";
        for (int i = 0; i < 10; ++i)
            dashes += "\xE2\x80\x94";
        return dashes + "\n\n";
    }
};

// A nested message goes through the installed chain; MIME decodes it first unless the chain
// has a MIME of its own, and a filter before MIME loses what it added when MIME replaces the text.
TEST_F(DisplayChainTest, NestedMessagesRunThroughTheInstalledChain)
{
    auto mime = [] { return std::make_shared<MIME>(); };
    struct Case {
        const char* name;
        std::vector<FilterPtr> chain; // empty: nothing installed
        bool displayChain;
        std::string shown;            // after the separator
    } cases[] = {
        {"nothing installed: MIME alone", {}, true, "inner text\n"},
        {"MIME, then a marker", {mime(), std::make_shared<Marker>(5)}, true, "inner text\n[nested][top]"},
        {"a marker before MIME", {std::make_shared<Marker>(-5), mime()}, true, "inner text\n"},
        {"a chain without MIME", {std::make_shared<Marker>(5)}, false, "inner text\n[nested]"},
        {"outer text through MIME alone", {mime(), std::make_shared<Marker>(5)}, false, "inner text\n[nested]"},
    };
    for (const auto& c : cases) {
        DisplayChain::install(c.chain.empty() ? nullptr : std::make_shared<ListChain>(c.chain));
        EXPECT_EQ(forwarded(c.displayChain).text.string(), separator() + c.shown) << c.name;
    }
}

TEST_F(DisplayChainTest, InstallingNothingPutsBackMIMEAlone)
{
    auto fallback = DisplayChain::installed();
    ASSERT_EQ(fallback->filters().size(), 1u);
    EXPECT_EQ(fallback->filters().front()->className(), "MIME");

    DisplayChain::install(std::make_shared<ListChain>(std::vector<FilterPtr>{std::make_shared<Marker>(5)}));
    EXPECT_EQ(DisplayChain::installed()->filters().front()->className(), "Marker");
    DisplayChain::install(nullptr);
    EXPECT_EQ(DisplayChain::installed(), fallback);
}

} // namespace
