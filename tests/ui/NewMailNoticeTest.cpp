// The text of a new-mail notice: the count, the first senders by decoded name, and a body
// that a markup-reading notification server shows as written.
#include "ui/NewMailNotice.h"

#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDUserDefaults.h"

#include <gtest/gtest.h>

namespace {

TEST(NewMailNoticeTest, NamesTheCountAndTheFirstSenders)
{
    struct Case {
        unsigned count;
        std::vector<std::string> from;
        const char* summary;
        const char* body;
    };
    const Case cases[] = {
        {1, {"Bob Builder <bob@example.net>"}, "1 new message", "From Bob Builder"},
        {2, {"=?utf-8?q?Zo=C3=AB_Adams?= <zoe@example.org>", "bob@example.net"}, "2 new messages",
         "From Zoë Adams and bob@example.net"},
        {3, {"\"Adams, Zoë\" <zoe@example.org>", "Bob <bob@example.net>", "Zed <zed@example.net>"}, "3 new messages",
         "From Adams, Zoë, Bob and Zed"},
        // Three named, two more whoever sent them.
        {5, {"A <a@x.org>", "B <b@x.org>", "C <c@x.org>", "D <d@x.org>"}, "5 new messages", "From A, B, C and 2 more"},
        // One sender of every message is named once.
        {3, {"Bob <bob@example.net>", "Bob <bob@example.net>", "Bob <bob@example.net>"}, "3 new messages", "From Bob"},
        {4, {"Bob <bob@example.net>"}, "4 new messages", "From Bob and 3 more"},
        {2, {}, "2 new messages", ""},
        // Markup and line breaks in a name are text.
        {1, {"\"<b>Boss</b> & co\" <boss@example.net>"}, "1 new message", "From &lt;b&gt;Boss&lt;/b&gt; &amp; co"},
        {1, {"=?utf-8?q?Eve=0D=0ASecond_line?= <eve@example.net>"}, "1 new message", "From Eve  Second line"},
        {1, {"not an address ((("}, "1 new message", "From not an address ((("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto notice = NewMailNotice::make(c.count, c.from);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->summary, c.summary);
        EXPECT_EQ(notice->body, c.body);
    }
    EXPECT_FALSE(NewMailNotice::make(0, {"Bob <bob@example.net>"}));
}

TEST(NewMailNoticeTest, IsOnUnlessTurnedOff)
{
    PDUserDefaults::resetStandardUserDefaults();
    PDDefaultsHandler handler;
    EXPECT_TRUE(NewMailNotice::enabled(handler));
    handler.setDefaultBOOL(PDNewMailNotifications, false);
    EXPECT_FALSE(NewMailNotice::enabled(handler));
    handler.setDefaultBOOL(PDNewMailNotifications, true);
    EXPECT_TRUE(NewMailNotice::enabled(handler));
    PDUserDefaults::resetStandardUserDefaults();
}

} // namespace
