/*
 * Drives the message viewer without a real window: a recording view takes the window's place and a
 * recording presenter the alert panel's. The fixture's tests mostly write an mbox file in a
 * scratch home, open a repository and viewer on it, act through the viewer, and then check rows,
 * selection, text and what the view was told. The plain MessageListing tests call static
 * formatting functions and need no fixture. User defaults, view factory, display filter and window
 * placement are shared by all viewers, so the fixture resets them around each test. Some changes
 * reach the viewer only once the main run loop has processed its pending work.
 */
#include "ui/RepositoryViewer.h"

#include "app/FilterController.h"
#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDGauge.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "support/TestSupport.h"
#include "ui/Preferences.h"

#include <gtest/gtest.h>

#include <filesystem>

using testsupport::writeFile;

namespace {

// One mbox message; status is the Status: value ("RO" read), xstatus "D " marks deleted.
std::string mboxMessage(const std::string& from, const std::string& subject, const std::string& date,
                        const std::string& body, const std::string& status = "RO", const std::string& xstatus = "")
{
    // The "From " line starts a message in an mbox file. From, Date and X-Status are left out when
    // their argument is empty, so a test can have a message without a date or without a deletion
    // mark.
    std::string text = "From sender Mon Jan  1 00:00:00 2024\n";
    if (!from.empty())
        text += "From: " + from + "\n";
    text += "Subject: " + subject + "\n";
    if (!date.empty())
        text += "Date: " + date + "\n";
    // Status is written even when empty, and an empty value means unread, as does "O ".
    text += "Status: " + status + "\n";
    if (!xstatus.empty())
        text += "X-Status: " + xstatus + "\n";
    // The first newline closes the headers and the last one ends the body, so a body given as "c"
    // is read back as "c\n".
    return text + "\n" + body + "\n";
}

// Keeps what the viewer asks of its window: counters where the number of calls matters, lists
// where the rows and their order do. Visibility and frame are real state, which the viewer reads
// back.
struct RecordingView : RepositoryViewerView {
    void reloadList() override { ++reloads; }
    void redrawRow(unsigned row) override { redrawn.push_back(row); }
    void scrollRowToVisible(unsigned row) override { scrolled.push_back(row); }
    void messageTextChanged() override { ++textChanges; }
    void gaugeChanged() override { ++gaugeChanges; }
    // True stands for a page down, false for a page up.
    void pageText(bool down) override { pages.push_back(down); }
    void beep() override { ++beeps; }
    void showWindow() override { visible = true; }
    void hideWindow() override { visible = false; }
    bool isVisible() const override { return visible; }
    ViewerFrame frame() const override { return frameValue; }
    void setFrame(const ViewerFrame& frame) override { frameValue = frame; }
    void setTitle(const std::string& title) override { titleValue = title; }

    int reloads = 0, textChanges = 0, gaugeChanges = 0, beeps = 0;
    std::vector<unsigned> redrawn, scrolled;
    std::vector<bool> pages;
    bool visible = false;
    // A starting frame unlike the saved one in the placement test, so a restored frame can be told
    // from an untouched one.
    ViewerFrame frameValue{100, 100, 600, 500};
    std::string titleValue;
};

// Joins title and message as "Delete: There was an error ...", so one comparison checks both. It
// presses the default button every time.
struct RecordingPresenter : AlertPresenter {
    int runAlert(const std::string& title, const std::string& message, const std::string&, const std::string&,
                 const std::string&) override
    {
        alerts.push_back(title + ": " + message);
        return DefaultReturn;
    }
    std::vector<std::string> alerts;
};

// A repository in memory whose flag and delete operations can be told to fail.
class FakeRepository : public MessageRepository {
public:
    // Each message starts out read and not deleted, with its number in the mailbox one above its
    // index in the vector.
    explicit FakeRepository(const std::vector<std::string>& subjects)
    {
        for (const auto& subject : subjects)
            stored.push_back(Message::messageWithString("Subject: " + subject + "\nStatus: RO\n\nbody " + subject));
    }
    unsigned numberOfMessages() override { return static_cast<unsigned>(stored.size()); }
    MessagePtr messageAtIndex(unsigned index) override { return stored.at(index); }
    bool deleteMessageAtIndex(unsigned index) override
    {
        // A refusal leaves the message in place and is reported by the return value alone, not by
        // an exception.
        if (failDelete)
            return false;
        // Later messages move down one index. Unlike at() in the other methods, erase does not
        // check the index, so it must be below the number of messages.
        stored.erase(stored.begin() + index);
        return true;
    }
    bool markMessageDeleted(bool deleted, unsigned index) override
    {
        // When told to fail, the flag keeps its old value, so a list built afterwards shows the
        // message as it was.
        if (failMark)
            return false;
        stored.at(index)->header()->setDeleted(deleted);
        return true;
    }
    bool update() override { return false; }
    std::string title() override { return "Fake"; }
    void appendMessage(const MessagePtr& message) override { stored.push_back(message); }
    bool shouldDeleteAfterRetrieve() override { return false; }

    std::vector<MessagePtr> stored;
    bool failDelete = false;
    bool failMark = false;
};

// Holds one mailbox, its repository and its viewer. Tests that need other mailboxes make them from
// the same scratch home.
class RepositoryViewerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PDThread::recordMainThread();
        PDUserDefaults::resetStandardUserDefaults();
        // The row numbers in the tests count on these two: deleted mail hidden and mailbox order.
        // A test that wants otherwise sets its own value before opening or refreshing.
        setDefault(PDDefaults::DisplayDeletedMessages, "NO");
        setDefault(PDDefaults::MessageSortingMethod, "Number");
        // The cascade position and the saved frames outlive a viewer, so they would carry over
        // from the test before.
        RepositoryViewer::resetPlacement();
        // The viewer takes ownership of the view, and the fixture keeps a plain pointer to look
        // into it. That pointer is good only as long as the viewer that owns the view.
        RepositoryViewer::setViewFactory([this](RepositoryViewer&) {
            auto view = std::make_unique<RecordingView>();
            lastView = view.get();
            return view;
        });
        ErrorHandler::mainHandler().setPresenter(presenter);
        // The mailbox is a directory with the messages in a file inside it. Its name without the
        // extension is the window title "Inbox".
        directory = home.path() + "/Mailboxes/Inbox.mbox";
        std::filesystem::create_directories(directory);
        path = directory + "/mbox";
    }
    void TearDown() override
    {
        // The viewers go before the factory, filter and presenter are cleared; the factory
        // captures this fixture and must not outlast it. Work still pending in the run loop is
        // then handled here, not in the next test.
        viewer.reset();
        RepositoryViewer::releaseAllViewers();
        RepositoryViewer::setViewFactory(nullptr);
        RepositoryViewer::setDisplayFilter(nullptr);
        ErrorHandler::mainHandler().setPresenter(nullptr);
        PDRunLoop::mainRunLoop().processPending();
        PDUserDefaults::resetStandardUserDefaults();
    }

    static void setDefault(const char* key, const std::string& value)
    {
        PDUserDefaults::standardUserDefaults().setObject(PDPlist(value), key);
    }

    // Five read messages a ... e with distinct senders, dates and sizes.
    void openFive(const std::string& extra = "")
    {
        // The values are chosen so that the sort orders differ from mailbox order: by date b, d,
        // a, e, c, with senders in mixed case and one subject with a reply prefix. The file is
        // written afresh on every call, so flags set by an earlier round are gone.
        writeFile(path, mboxMessage("Carol <c@x>", "a", "Tue, 3 Jan 2023 10:00:00 +0000", "aa") +
                            mboxMessage("alice <a@x>", "b", "Sun, 1 Jan 2023 10:00:00 +0000", "bbbbbbbbbbbbbbbb") +
                            mboxMessage("Eve <e@x>", "Re: c", "Thu, 5 Jan 2023 10:00:00 +0000", "c") +
                            mboxMessage("bob <b@x>", "d", "Mon, 2 Jan 2023 10:00:00 +0000", "dddddddd") +
                            mboxMessage("Dan <d@x>", "e", "Wed, 4 Jan 2023 10:00:00 +0000", "eeee") + extra);
        open();
    }
    void open()
    {
        // Creating the viewer calls the factory, so lastView is the new viewer's view by the time
        // it is copied. Opening again replaces repository, viewer and view together.
        repository = BerkleyMessageRepository::repositoryWithPath(path);
        viewer = RepositoryViewer::viewerWithRepository(repository);
        view = lastView;
    }

    // Reads the subjects in row order through the viewer, so sorting, the quick filter and hidden
    // deleted mail all show in the result.
    std::vector<std::string> subjects()
    {
        std::vector<std::string> list;
        for (unsigned row = 0; row < viewer->rowCount(); ++row)
            list.push_back(viewer->cellAtRow(row).subject);
        return list;
    }
    // Selecting a row and showing its message are two calls, as when the list reports a click.
    // Tests that only need a selection use selectRow alone.
    void show(unsigned row)
    {
        viewer->selectRow(row);
        viewer->messageSelected();
    }

    // Declared first and so destroyed last, after the repository and viewer that use files in it.
    testsupport::ScratchHome home;
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();
    std::string directory, path;
    std::shared_ptr<BerkleyMessageRepository> repository;
    std::shared_ptr<RepositoryViewer> viewer;
    RecordingView* lastView = nullptr;
    RecordingView* view = nullptr;
};

TEST_F(RepositoryViewerTest, RowsCarryNumbersSendersAndTheTotalsLine)
{
    // The sixth message carries the deletion mark. While deleted mail is hidden it has no row and
    // is left out of the "5 messages" part, but it is counted in the deleted part of the totals
    // line.
    openFive(mboxMessage("Zed <z@x>", "gone", "", "zz", "RO", "D "));
    EXPECT_EQ(view->titleValue, "Inbox");
    ASSERT_EQ(viewer->rowCount(), 5u);
    const auto& cell = viewer->cellAtRow(1);
    // Numbers count from 1: row 1 is the message at index 1 and shows as 2.
    EXPECT_EQ(cell.number, 2u);
    EXPECT_EQ(cell.numberString, "2");
    EXPECT_EQ(cell.from, "alice");
    EXPECT_EQ(cell.subject, "b");
    EXPECT_EQ(cell.date, "Jan 1 2023"); // not this year: with its year
    EXPECT_TRUE(cell.read);
    EXPECT_EQ(viewer->deletedMessages(), 1u);
    EXPECT_NE(viewer->totalsText().find("5 messages ("), std::string::npos);
    EXPECT_NE(viewer->totalsText().find(" - 1 deleted ("), std::string::npos);
    // With five rows the last valid row is 4; a row past the end throws instead of giving an empty
    // cell.
    EXPECT_THROW(viewer->cellAtRow(5), PDException);

    setDefault(PDDefaults::DisplayDeletedMessages, "YES");
    // Storing the setting is not enough here, the list is built again by this call. The deleted
    // message then becomes row 5.
    viewer->refreshMessageList();
    EXPECT_EQ(viewer->rowCount(), 6u);
    EXPECT_TRUE(viewer->cellAtRow(5).deleted);
}

TEST(MessageListingTest, TotalsLineNamesDeletedMessagesOnlyWhenThereAreSome)
{
    // The arguments are count and bytes of the listed messages, then count and bytes of the
    // deleted ones. 2048 bytes read as 2 KB, since a KB is 1024 bytes, and a deleted count of 0
    // drops the second part.
    EXPECT_EQ(MessageListing::totalsLine(3, 2048, 0, 0), "3 messages (2 KB)");
    EXPECT_EQ(MessageListing::totalsLine(1, 700, 0, 0), "1 message (700 bytes)");
    EXPECT_EQ(MessageListing::totalsLine(0, 0, 0, 0), "0 messages (0 bytes)");
    EXPECT_EQ(MessageListing::totalsLine(3, 2048, 2, 1024), "3 messages (2 KB) - 2 deleted (1 KB)");
}

// Sizes in one form whatever their magnitude: no "0.153MB" next to "98.0KB".
TEST(MessageListingTest, SizesReadAsOneHumanForm)
{
    // The cases sit at the edges. 1048063 bytes are just under 1023.5 KB and round to 1023 KB;
    // 1048064 are exactly 1023.5 and would round to 1024 KB, so they move up to 1.0 MB. From MB
    // upward there is one decimal below ten and none from ten on: 9.9 MB, but 10 MB.
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 bytes"},           {1, "1 byte"},          {1023, "1023 bytes"},
        {1024, "1 KB"},           {156672, "153 KB"},     {1048063, "1023 KB"},
        {1048064, "1.0 MB"},      {1258291, "1.2 MB"},    {10433331, "9.9 MB"},
        {10485760, "10 MB"},      {157286400, "150 MB"},  {1073741824, "1.0 GB"},
        {2684354560ULL, "2.5 GB"}, {1099511627776ULL, "1.0 TB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageListing::sizeText(c.bytes), c.text) << c.bytes;
}

TEST(MessageListingTest, DatesOutsideThisYearCarryTheirYear)
{
    auto header = Header::headerWithString("Date: Tue, 3 Jan 2023 12:00:00 +0000\n");
    auto date = header->calendarDate();
    ASSERT_TRUE(date);
    const std::time_t day = 24 * 3600;
    // The second argument is the moment taken as now. Thirty days after Jan 3 2023 is still 2023,
    // so the year is dropped; 400 days after is in February 2024, and ten days before is in
    // December 2022, so both show it.
    EXPECT_EQ(MessageListing::dateText(*header, *date + 30 * day), "Jan 3");
    EXPECT_EQ(MessageListing::dateText(*header, *date + 400 * day), "Jan 3 2023");
    EXPECT_EQ(MessageListing::dateText(*header, *date - 10 * day), "Jan 3 2023"); // written "next" year
    // A header without a date gives an empty text, not an error.
    EXPECT_EQ(MessageListing::dateText(*Header::headerWithString("Subject: x\n"), *date), "");
}

TEST(MessageListingTest, RecipientRowsNameTheRecipients)
{
    // The comma inside the quotes belongs to the name, so the second case has two recipients, not
    // three. A recipient without a name is shown by the bare address, and an encoded name is
    // decoded.
    struct Case {
        const char* to;
        const char* shown;
    } cases[] = {
        {"Bob Builder <bob@example.net>", "Bob Builder"},
        {"\"Doe, Jane\" <jane@x>, carol@y", "Doe, Jane, carol@y"},
        {"<only@x>", "only@x"},
        {"=?utf-8?q?Z=C3=BCrich_Desk?= <z@x>", "Zürich Desk"},
    };
    for (const auto& c : cases) {
        auto header = Header::headerWithString(std::string("From: Me <me@x>\nTo: ") + c.to + "\n");
        EXPECT_EQ(MessageListing::entryForHeader(*header, 1, MessageListing::Party::Recipient).from, c.shown) << c.to;
        // Without a party argument the same header gives its sender, so listing recipients has to
        // be asked for.
        EXPECT_EQ(MessageListing::entryForHeader(*header, 1).from, "Me");
    }
}

// The sender order alice, bob, Carol, Dan, Eve holds only without regard to case, since capitals
// come first in a plain byte comparison. In the subject order "Re: c" falls between b and d, so
// the reply prefix does not count.
TEST_F(RepositoryViewerTest, SortOrdersFollowMessageSortingMethod)
{
    openFive();
    // Size puts the largest first and takes in the headers, not just the body. Counting only the
    // parts that differ (sender, subject and body), b has 28 characters, d 18, "Re: c" 15, and a
    // and e 14 each; the tie keeps mailbox order. An unknown method such as "Bogus" gives mailbox
    // order.
    struct Case {
        const char* method;
        std::vector<std::string> order;
    } cases[] = {
        {"Number", {"a", "b", "Re: c", "d", "e"}},
        {"Date", {"b", "d", "a", "e", "Re: c"}},
        {"From", {"b", "d", "a", "e", "Re: c"}},
        {"DisplayFrom", {"b", "d", "a", "e", "Re: c"}},
        {"Subject", {"a", "b", "Re: c", "d", "e"}},
        {"Size", {"b", "d", "Re: c", "a", "e"}},
        {"Bogus", {"a", "b", "Re: c", "d", "e"}},
    };
    for (const auto& c : cases) {
        setDefault(PDDefaults::MessageSortingMethod, c.method);
        viewer->refreshMessageList();
        EXPECT_EQ(subjects(), c.order) << c.method;
    }
}

TEST_F(RepositoryViewerTest, SortingWithoutTheSettingIsRefused)
{
    openFive();
    auto& defaults = PDUserDefaults::standardUserDefaults();
    auto searchList = defaults.searchList();
    // With an empty search list no domain can supply a value, not even a built-in default, so the
    // refresh throws where an unknown value would have fallen back to mailbox order. The list is
    // put back afterwards because the defaults object is shared.
    defaults.setSearchList({});
    EXPECT_THROW(viewer->refreshMessageList(), PDException);
    defaults.setSearchList(searchList);
}

TEST_F(RepositoryViewerTest, SwitchingTheSortOrderStoresItAndRefreshesVisibleViewers)
{
    openFive();
    // The switch refreshes visible viewers, so the window has to be shown first.
    viewer->display();
    show(0);
    viewer->switchToSortingByDate();
    EXPECT_EQ(PDDefaultsHandler::mainHandler().defaultValue(PDDefaults::MessageSortingMethod), "Date");
    EXPECT_EQ(subjects().front(), "b");
    // The selection follows the message, not the row: "a" was row 0 and is row 2 in date order b,
    // d, a. The last selected row is forgotten, because the old number now belongs to another
    // message.
    EXPECT_FALSE(viewer->lastSelectedRow());
    ASSERT_EQ(viewer->selectedRows().size(), 1u);
    EXPECT_EQ(viewer->cellAtRow(viewer->selectedRows().front()).subject, "a");
    viewer->switchToSortingByNumber();
}

TEST_F(RepositoryViewerTest, MessageTextIsReadInTheMessageFontUnlessFixedWidthIsAsked)
{
    // Text in one of these two configured fonts is taken as having no font of its own. The runs
    // below cover the combinations: header font, default font, fixed pitch, a different font, and
    // the default font in another size.
    setDefault(PDDefaults::FixedWidthFont, "Mono 11.0");
    setDefault(PDDefaults::HeaderFont, "Courier 12.0");
    PDTextAttributes header, plain, code, chosen;
    header.font = PDFont{"Courier", 12.0};
    header.bold = true;
    plain.font = PDFont{"Mono", 11.0};
    code.font = PDFont{"Mono", 11.0};
    code.fixedPitch = true;
    chosen.font = PDFont{"Times", 14.0};
    PDTextAttributes larger = plain;
    larger.font.size = 18.0;
    PDRichText text;
    text.append("From: a\n\n", header);
    text.append("plain text ", plain);
    text.append("code ", code);
    text.append("styled ", chosen);
    text.append("large", larger);

    // An empty name and size 0 leave the font to the reader's setting. A run in the configured
    // font loses both unless it is marked fixed pitch; a run that differs only in size loses the
    // name and keeps its 18 points. The characters and other attributes such as bold stay.
    PDRichText shown = RepositoryViewer::textForReading(text);
    EXPECT_EQ(shown.string(), text.string());
    EXPECT_EQ(shown.attributesAt(0).font.name, "");
    EXPECT_TRUE(shown.attributesAt(0).bold) << "only the font goes";
    EXPECT_EQ(shown.attributesAt(text.string().find("plain")).font.name, "");
    EXPECT_EQ(shown.attributesAt(text.string().find("code")).font.name, "Mono") << "fixed pitch on purpose";
    EXPECT_EQ(shown.attributesAt(text.string().find("styled")).font, (PDFont{"Times", 14.0}));
    EXPECT_EQ(shown.attributesAt(text.string().find("plain")).font.size, 0.0) << "the default's size goes too";
    EXPECT_EQ(shown.attributesAt(text.string().find("large")).font, (PDFont{"", 18.0})) << "a size of its own stays";

    // With fixed width asked for, the text comes back unchanged, configured fonts included.
    setDefault(PDMessageTextFixedWidth, "YES");
    EXPECT_EQ(RepositoryViewer::textForReading(text), text);
}

TEST_F(RepositoryViewerTest, ASecondClickOnAColumnReversesTheOrder)
{
    openFive();
    viewer->display();
    // The first click sorts by the column, the second on the same column reverses the order and
    // the third turns it back. The direction is a static of the viewer class, not a property of
    // one window.
    viewer->sortColumnClicked(MessageListing::Order::Date);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"b", "d", "a", "e", "Re: c"}));
    viewer->sortColumnClicked(MessageListing::Order::Date);
    EXPECT_TRUE(RepositoryViewer::sortingReversed());
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Re: c", "e", "a", "d", "b"}));
    viewer->sortColumnClicked(MessageListing::Order::Date);
    EXPECT_EQ(subjects().front(), "b");
    // Another column starts in its own direction again.
    viewer->sortColumnClicked(MessageListing::Order::Date);
    viewer->sortColumnClicked(MessageListing::Order::Subject);
    EXPECT_FALSE(RepositoryViewer::sortingReversed());
    EXPECT_EQ(subjects(), (std::vector<std::string>{"a", "b", "Re: c", "d", "e"}));
    viewer->switchToSortingByNumber();
}

TEST_F(RepositoryViewerTest, TheQuickFilterKeepsMatchingSendersAndSubjects)
{
    // The first extra message has an encoded subject and an empty status, which makes it the only
    // unread one. The second is deleted and hidden, so "@x" must not find it although its sender
    // matches.
    openFive(mboxMessage("Zed <z@x>", "=?utf-8?q?Z=C3=BCrich?= plans", "", "zz", "") +
             mboxMessage("Yan <y@x>", "gone", "", "yy", "RO", "D "));
    viewer->display();
    show(0);
    // The filter is compared with the full sender including the address: "@x" finds every listed
    // message, although the rows show names only. An empty filter lists everything again.
    struct Case {
        const char* filter;
        std::vector<std::string> subjects;
    } cases[] = {
        {"CAROL", {"a"}},           // sender, without regard to case
        {"re: c", {"Re: c"}},       // subject
        {"Zürich", {"Zürich plans"}}, // decoded subject
        {"@x", {"a", "b", "Re: c", "d", "e", "Zürich plans"}},
        {"nobody", {}},
        {"", {"a", "b", "Re: c", "d", "e", "Zürich plans"}},
    };
    for (const auto& c : cases) {
        viewer->setQuickFilter(c.filter);
        EXPECT_EQ(subjects(), c.subjects) << c.filter;
        // The count stays 1 even for "nobody", where no row is left.
        EXPECT_EQ(viewer->unreadCount(), 1u) << "counts the whole mailbox, deleted mail aside";
    }
    // The filters above dropped the earlier selection when its message was not listed, so the
    // message is shown again before the next step.
    show(0); // "a", from Carol
    viewer->setQuickFilter("carol");
    EXPECT_EQ(viewer->totalsText().substr(0, 10), "1 message ");
    EXPECT_EQ(viewer->selectedRows(), (std::vector<unsigned>{0})) << "still listed, still shown";
    ASSERT_TRUE(viewer->displayedMessage());
    EXPECT_NE(viewer->messageText().find("aa"), std::string::npos);
    // The displayed message does not match, so selection, displayed message and text go together;
    // otherwise the pane would show mail that has no row.
    viewer->setQuickFilter("bob");
    EXPECT_TRUE(viewer->selectedRows().empty());
    EXPECT_FALSE(viewer->displayedMessage());
    EXPECT_EQ(viewer->messageText(), "");
}

TEST_F(RepositoryViewerTest, OutgoingAndDraftsListTheirRecipients)
{
    // The outgoing and drafts mailboxes are looked up under this path, so it is set before they
    // are asked for. It is cleared again at the end because it is shared.
    Mailbox::setMailboxPath(home.path() + "/Mailboxes");
    for (auto mailbox : {BerkleyMailbox::outgoingMailbox(), BerkleyMailbox::draftsMailbox()}) {
        writeFile(mailbox->path(), "From me Mon Jan  1 00:00:00 2024\nFrom: Me <me@x>\nTo: Ann <ann@x>\n"
                                   "Subject: hi\n\nbody\n");
        auto own = RepositoryViewer::viewerWithRepository(mailbox->repository());
        EXPECT_TRUE(own->listsRecipients());
        ASSERT_EQ(own->rowCount(), 1u);
        EXPECT_EQ(own->cellAtRow(0).from, "Ann");
    }
    // The inbox is the counterpart: its rows name senders.
    openFive();
    EXPECT_FALSE(viewer->listsRecipients());
    Mailbox::setMailboxPath("");
}

TEST_F(RepositoryViewerTest, DeletingMovesTheSelectionAsTheListChanges)
{
    // With deleted mail hidden, the following message moves up into the first freed row: deleting
    // rows 1 and 2 selects row 1, now d. At the end of the list there is none to follow, so the
    // row before is taken. With deleted mail shown the rows stay, and the selection steps to the
    // next one: from 2 to 3, but from the last row back to 3.
    struct Case {
        const char* name;
        bool showDeleted;
        std::vector<unsigned> selected;
        unsigned expectedRow;
        const char* expectedSubject;
    } cases[] = {
        {"hidden middle", false, {2}, 2, "d"},
        {"hidden last row", false, {4}, 3, "d"},
        {"hidden row 0", false, {0}, 0, "b"},
        {"hidden two rows", false, {1, 2}, 1, "d"},
        {"shown middle", true, {2}, 3, "d"},
        {"shown last row", true, {4}, 3, "d"},
    };
    for (const auto& c : cases) {
        setDefault(PDDefaults::DisplayDeletedMessages, c.showDeleted ? "YES" : "NO");
        openFive();
        // The second argument names the row selected last, here the end of the selection.
        viewer->setSelectedRows(c.selected, c.selected.back());
        viewer->deleteSelectedMessages();
        ASSERT_EQ(viewer->selectedRows(), std::vector<unsigned>{c.expectedRow}) << c.name;
        EXPECT_EQ(viewer->cellAtRow(c.expectedRow).subject, c.expectedSubject) << c.name;
        EXPECT_EQ(viewer->lastSelectedRow(), c.expectedRow) << c.name;
        // The newly selected message is shown at once, without a separate call to messageSelected.
        EXPECT_FALSE(viewer->messageText().empty()) << c.name;
        EXPECT_EQ(viewer->deletedMessages(), c.selected.size()) << c.name;
        EXPECT_EQ(viewer->rowCount(), c.showDeleted ? 5u : 5u - c.selected.size()) << c.name;
    }
}

TEST_F(RepositoryViewerTest, DeletingNothingBeepsAndLeavesTheUndoStackAlone)
{
    setDefault(PDDefaults::DisplayDeletedMessages, "YES");
    openFive(mboxMessage("Zed <z@x>", "gone", "", "zz", "RO", "D "));
    // Nothing is selected yet, which is the first way to have nothing to delete. Row 5 below is
    // the second: it is selected but already deleted. Neither may push an entry, or a later undo
    // would restore nothing.
    viewer->deleteSelectedMessages();
    EXPECT_EQ(view->beeps, 1);
    viewer->selectRow(5);
    viewer->deleteSelectedMessages();
    EXPECT_EQ(view->beeps, 2);
    EXPECT_EQ(viewer->undoDepth(), 0u);
}

TEST_F(RepositoryViewerTest, UndeleteWithHiddenMessagesRestoresBatchesNewestFirstThenSinglesFromTheEnd)
{
    openFive(mboxMessage("Zed <z@x>", "old", "", "zz", "RO", "D "));
    // The extra message was deleted before the viewer opened, so the undo stack knows nothing of
    // it.
    viewer->setSelectedRows({0, 1}, 1); // a, b
    // Both rows go as one batch and come back together. The rows are renumbered after this, so row
    // 1 below is d and not b.
    viewer->deleteSelectedMessages();
    viewer->selectRow(1); // d (rows: Re: c, d, e)
    viewer->deleteSelectedMessages();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Re: c", "e"}));

    // The newest batch comes first: d, then a and b. With the stack empty, the third call looks
    // for a deleted message from the end of the mailbox and finds "old". The fourth finds none and
    // beeps.
    viewer->undeleteSelectedMessages();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"Re: c", "d", "e"}));
    viewer->undeleteSelectedMessages();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"a", "b", "Re: c", "d", "e"}));
    viewer->undeleteSelectedMessages();
    EXPECT_EQ(subjects(), (std::vector<std::string>{"a", "b", "Re: c", "d", "e", "old"}));
    viewer->undeleteSelectedMessages();
    EXPECT_EQ(view->beeps, 1);
}

TEST_F(RepositoryViewerTest, UndeleteWithShownMessagesTakesTheSelectedDeletedRows)
{
    setDefault(PDDefaults::DisplayDeletedMessages, "YES");
    openFive(mboxMessage("Zed <z@x>", "old", "", "zz", "RO", "D "));
    // Row 4 is not deleted and row 5 is; the mixed selection restores the deleted one and passes
    // over the other without an error.
    viewer->setSelectedRows({4, 5}, 5);
    viewer->undeleteSelectedMessages();
    EXPECT_EQ(viewer->deletedMessages(), 0u);
    EXPECT_FALSE(repository->headerAtIndex(5)->isDeleted());
}

TEST_F(RepositoryViewerTest, RefusalsAreShownAndTheListFollowsTheRepository)
{
    auto fake = std::make_shared<FakeRepository>(std::vector<std::string>{"one", "two", "three"});
    viewer = RepositoryViewer::viewerWithRepository(fake);
    // The repository refuses the mark, so the message must stay listed. The alert counts messages
    // from 1, so row 1 is "message 2".
    fake->failMark = true;
    viewer->selectRow(1);
    viewer->deleteSelectedMessages();
    ASSERT_EQ(presenter->alerts.size(), 1u);
    EXPECT_EQ(presenter->alerts[0], "Delete: There was an error marking message 2 for deletion");
    EXPECT_EQ(viewer->rowCount(), 3u);

    fake->failMark = false;
    // The flag is set on the header directly, past the repository and the viewer, so the undo
    // stack stays empty. The refresh below lets the list see the change.
    fake->stored[2]->header()->setDeleted(true);
    fake->failMark = true;
    setDefault(PDDefaults::DisplayDeletedMessages, "YES");
    viewer->refreshMessageList();
    viewer->selectRow(2);
    viewer->undeleteSelectedMessages();
    ASSERT_EQ(presenter->alerts.size(), 2u);
    EXPECT_EQ(presenter->alerts[1], "Undelete: There was an error undeleting message 3");

    // Message 3 is still deleted because its undelete was refused, so compacting has one message
    // to remove and fails on it. The reason gives the index, counted from 0, while the alerts
    // above count from 1.
    fake->failDelete = true;
    viewer->compactMailbox();
    ASSERT_EQ(presenter->alerts.size(), 3u);
    EXPECT_EQ(presenter->alerts[2].rfind("Compact: There was an error compacting this mailbox: ", 0), 0u)
        << presenter->alerts[2];
    EXPECT_NE(presenter->alerts[2].find("Unable to delete message at index: 2"), std::string::npos);
    // The reason alone, without the exception's name.
    EXPECT_EQ(presenter->alerts[2],
              "Compact: There was an error compacting this mailbox: Unable to delete message at index: 2");
}

TEST_F(RepositoryViewerTest, CompactingRemovesDeletedMessagesAndForgetsTheUndoStack)
{
    openFive();
    // This leaves a deleted message and an undo entry behind, the state that compacting has to
    // clear.
    viewer->selectRow(1);
    viewer->deleteSelectedMessages();
    EXPECT_EQ(viewer->undoDepth(), 1u);
    // Removing b moves the messages after it down one index, so positions noted before no longer
    // fit. The undo stack and the selection are therefore expected empty, and a later undo cannot
    // bring b back.
    viewer->compactMailbox();
    EXPECT_EQ(viewer->undoDepth(), 0u);
    EXPECT_TRUE(viewer->selectedRows().empty());
    EXPECT_EQ(repository->numberOfMessages(), 4u);
    EXPECT_EQ(subjects(), (std::vector<std::string>{"a", "Re: c", "d", "e"}));
    EXPECT_EQ(viewer->totalsText().find(" deleted"), std::string::npos);
    EXPECT_TRUE(presenter->alerts.empty());
}

TEST_F(RepositoryViewerTest, TheDisplayedRowIsNotRenderedAgainUnlessRawIsAsked)
{
    int renders = 0;
    // The filter counts its calls and puts brackets round the text, so a test can tell how often a
    // message was rendered and whether the text went through the filter. The mark is expected in
    // the message's user info while the viewer renders.
    RepositoryViewer::setDisplayFilter([&](const MessagePtr& message, PDRichText& text) {
        ++renders;
        EXPECT_EQ(std::any_cast<std::string>(message->userInfo().at(PDTopLevelMessage)), "YES");
        text.insert(0, "[");
        text.append("]");
    });
    openFive();
    show(1);
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(viewer->messageText(), "[bbbbbbbbbbbbbbbb\n]");
    EXPECT_EQ(viewer->clockText(), "Sun, 1 Jan 2023 10:00:00 +0000");
    EXPECT_TRUE(viewer->printEnabled());
    // The same row again costs no rendering; the count stays at 1.
    viewer->messageSelected();
    EXPECT_EQ(renders, 1);

    // The raw view shows the stored message from its "From " line on and goes round the filter, so
    // there are no brackets and the count does not change. Going back to the normal view renders
    // anew.
    viewer->messageSelected(true);
    EXPECT_EQ(renders, 1);
    EXPECT_EQ(viewer->messageText().rfind("From sender", 0), 0u);
    EXPECT_NE(viewer->messageText().find("Subject: b\n"), std::string::npos);
    EXPECT_NE(viewer->messageText().find("\n\nbbbbbbbbbbbbbbbb\n"), std::string::npos);
    EXPECT_TRUE(viewer->isShowingRaw());
    viewer->toggleRawView();
    EXPECT_EQ(renders, 2);
    EXPECT_FALSE(viewer->isShowingRaw());

    // With two rows selected there is no single message to show: text and clock are empty,
    // printing is off and selectedMessage gives null. The messages and indices of the selection
    // are still available to commands that work on several.
    viewer->setSelectedRows({1, 2}, 2);
    viewer->messageSelected();
    EXPECT_EQ(viewer->messageText(), "");
    EXPECT_EQ(viewer->clockText(), "");
    EXPECT_FALSE(viewer->printEnabled());
    EXPECT_FALSE(viewer->selectedMessage());
    EXPECT_EQ(viewer->selectedMessages().size(), 2u);
    EXPECT_EQ(viewer->selectedIndices(), (PDIndexList{1, 2}));
}

TEST_F(RepositoryViewerTest, ShowingAnUnreadMessageMarksItRead)
{
    // The second message has the status "O ", which is unread.
    writeFile(path, mboxMessage("A <a@x>", "one", "", "1") + mboxMessage("B <b@x>", "two", "", "2", "O "));
    open();
    EXPECT_EQ(viewer->firstUnreadRow(), 1u);
    EXPECT_FALSE(viewer->cellAtRow(1).read);
    show(1);
    EXPECT_TRUE(viewer->cellAtRow(1).read);
    // The repository's header is checked as well as the row, so the change is more than a display
    // matter. The view is told to redraw that row alone.
    EXPECT_TRUE(repository->headerAtIndex(1)->isRead());
    EXPECT_EQ(view->redrawn.back(), 1u);

    viewer->setSelectedRows({0, 1}, 1);
    viewer->markSelectedMessagesUnread();
    EXPECT_FALSE(repository->headerAtIndex(0)->isRead());
    EXPECT_EQ(viewer->firstUnreadRow(), 0u);
    viewer->markSelectedMessagesRead();
    // With no unread message left the result is empty, not row 0, which would be a valid answer.
    EXPECT_FALSE(viewer->firstUnreadRow());
}

TEST_F(RepositoryViewerTest, AListThatShrinksLosesItsSelectionAndText)
{
    openFive();
    show(3);
    ASSERT_FALSE(viewer->messageText().empty());
    // The file is replaced by one with a single message while row 3 is shown. That row no longer
    // exists, so the update has to drop the selection and text instead of keeping a number past
    // the end.
    std::filesystem::remove(path);
    writeFile(path, mboxMessage("A <a@x>", "only", "", "1"));
    viewer->updateViewer();
    EXPECT_EQ(viewer->rowCount(), 1u);
    EXPECT_TRUE(viewer->selectedRows().empty());
    EXPECT_EQ(viewer->messageText(), "");
    EXPECT_FALSE(viewer->printEnabled());
}

TEST_F(RepositoryViewerTest, AMailboxDeletedBehindItsBackIsShownEmptyWithANotice)
{
    openFive();
    show(0);
    // The directory goes as well as the file, so there is no mailbox left to read. The viewer must
    // not throw; it lists nothing and shows the notice in place of the message text.
    std::filesystem::remove_all(directory);
    viewer->updateViewer();
    EXPECT_EQ(viewer->rowCount(), 0u);
    EXPECT_NE(viewer->notice().find("Inbox"), std::string::npos);
    EXPECT_NE(viewer->notice().find("deleted or moved"), std::string::npos);
    EXPECT_EQ(viewer->messageText(), viewer->notice());
    EXPECT_EQ(viewer->totalsText(), "0 messages (0 bytes)");
    // Commands still work on the empty viewer: with nothing to delete it beeps.
    viewer->deleteSelectedMessages();
    EXPECT_EQ(view->beeps, 1);
}

TEST_F(RepositoryViewerTest, AppendedMailIsListedAndAMovedDisplayedRowIsShownAgainWhenClicked)
{
    setDefault(PDDefaults::MessageSortingMethod, "Date");
    openFive();
    show(0); // b, the oldest
    // The new message has the earliest date, so it takes row 0 and moves the displayed one to row
    // 1. The viewer hears of it through the run loop, hence processPending before the checks.
    repository->appendMessage(Message::messageWithString(
        "From x Mon Jan  1 00:00:00 2024\nSubject: older\nDate: Sat, 31 Dec 2022 10:00:00 +0000\n\nolder\n"));
    PDRunLoop::mainRunLoop().processPending();
    ASSERT_EQ(viewer->rowCount(), 6u);
    EXPECT_EQ(viewer->cellAtRow(0).subject, "older");
    EXPECT_EQ(viewer->selectedRows(), std::vector<unsigned>{1});
    // Row 0 was also the row shown last, but it now holds another message. Skipping the rendering
    // because the row number is the same would leave the old text on screen.
    show(0);
    EXPECT_EQ(viewer->messageText(), "older\n");
}

TEST_F(RepositoryViewerTest, KeysMoveFocusDeletePageAndShowTheKeyRow)
{
    openFive();
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::List);
    EXPECT_TRUE(viewer->handleKey(RepositoryViewer::Key::Tab));
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::Text);
    // Return belongs to the list; in the text pane the key is reported as not handled.
    EXPECT_FALSE(viewer->handleKey(RepositoryViewer::Key::Return));
    EXPECT_TRUE(viewer->handleKey(RepositoryViewer::Key::Tab));
    EXPECT_EQ(viewer->focus(), RepositoryViewer::Pane::List);

    viewer->handleKey(RepositoryViewer::Key::Space);
    viewer->handleKey(RepositoryViewer::Key::ShiftSpace);
    EXPECT_EQ(view->pages, (std::vector<bool>{true, false}));

    // The second argument makes row 2 the key row. Return narrows the selection of two to that row
    // and shows its message.
    viewer->setSelectedRows({1, 2}, 2);
    EXPECT_TRUE(viewer->handleKey(RepositoryViewer::Key::Return));
    EXPECT_EQ(viewer->selectedRows(), std::vector<unsigned>{2});
    EXPECT_EQ(viewer->messageText(), "c\n");

    // Backspace then deletes the row that Return left selected, so index 2 is marked deleted and
    // row 1 is untouched.
    EXPECT_TRUE(viewer->handleKey(RepositoryViewer::Key::Backspace));
    EXPECT_EQ(viewer->rowCount(), 4u);
    EXPECT_TRUE(repository->headerAtIndex(2)->isDeleted());
}

TEST_F(RepositoryViewerTest, DisplayFocusesTheListAndScrollsToTheFirstUnreadMessageOnce)
{
    writeFile(path, mboxMessage("A <a@x>", "one", "", "1") + mboxMessage("B <b@x>", "two", "", "2", "O ") +
                        mboxMessage("C <c@x>", "three", "", "3"));
    open();
    viewer->display();
    EXPECT_TRUE(view->visible);
    // The list goes to its last row first and then to the first unread one, so the unread message
    // is where it ends up.
    EXPECT_EQ(view->scrolled, (std::vector<unsigned>{2, 1}));
    EXPECT_EQ(viewer->keyRow(), 1u);
    view->scrolled.clear();
    // A second display of the same viewer scrolls nothing, so a reader's position in the list is
    // kept.
    viewer->display();
    EXPECT_TRUE(view->scrolled.empty());
}

TEST_F(RepositoryViewerTest, NewWindowsCascadeUnlessAFrameWasSavedUnderTheirTitle)
{
    ViewerFrame stored{100, 100, 600, 500};
    EXPECT_EQ(RepositoryViewer::placeWindow(std::nullopt, stored), (ViewerFrame{100, 100, 600, 500}));
    // Each cascaded window moves 20 to the right and 25 in y: 100, 100, then 120, 125, then 140,
    // 150. The saved frame in between is used as it is and does not advance the cascade.
    EXPECT_EQ(RepositoryViewer::placeWindow(std::nullopt, stored), (ViewerFrame{120, 125, 600, 500}));
    EXPECT_EQ(RepositoryViewer::placeWindow(ViewerFrame{5, 6, 7, 8}, stored), (ViewerFrame{5, 6, 7, 8}));
    EXPECT_EQ(RepositoryViewer::placeWindow(std::nullopt, stored), (ViewerFrame{140, 150, 600, 500}));

    openFive();
    // Closing stores the frame under the window's title. The next viewer gets a new view with its
    // own starting frame, so finding these numbers there shows that the saved frame was applied.
    view->frameValue = {30, 40, 700, 650};
    viewer->close();
    EXPECT_EQ(RepositoryViewer::savedFrame("Inbox"), (ViewerFrame{30, 40, 700, 650}));
    viewer.reset();
    open();
    EXPECT_EQ(view->frameValue, (ViewerFrame{30, 40, 700, 650}));
}

TEST_F(RepositoryViewerTest, ClosingAndBecomingKeyAreAnnounced)
{
    openFive();
    std::vector<std::string> seen;
    // The observer is tied to this viewer, so notifications from other objects are not recorded.
    auto token = PDNotificationCenter::defaultCenter().addObserver("", viewer.get(), [&](const PDNotification& n) {
        seen.push_back(n.name());
    });
    viewer->display();
    viewer->windowDidBecomeKey();
    EXPECT_EQ(RepositoryViewer::currentViewer(), viewer);
    viewer->close();
    EXPECT_FALSE(view->visible);
    EXPECT_FALSE(RepositoryViewer::currentViewer());
    // The exact list also shows that display posts nothing to this observer and that each of the
    // two events is announced once.
    EXPECT_EQ(seen, (std::vector<std::string>{PDRepositoryViewerDidBecomeKey, PDRepositoryViewerWillClose}));
}

TEST_F(RepositoryViewerTest, TheGaugeFollowsTheSharedProgressCounter)
{
    // The setting is made before the viewer opens, and the gauge is checked without a refresh.
    setDefault(PDDefaults::DisplayProgressGauge, "YES");
    openFive();
    EXPECT_TRUE(viewer->gaugeShown());
    EXPECT_EQ(viewer->gaugeValue(), 1000u);
    EXPECT_TRUE(viewer->gaugeIdle());
    // The counter is shared, and a change reaches the viewer through the run loop, so
    // processPending comes before each check.
    PDGauge::sharedGauge().setMaximumValue(1000);
    PDGauge::sharedGauge().setCurrentValue(250);
    PDRunLoop::mainRunLoop().processPending();
    EXPECT_EQ(viewer->gaugeMaximum(), 1000u);
    EXPECT_EQ(viewer->gaugeValue(), 250u);
    // The gauge is busy at 250 of 1000 and idle once the value has reached the maximum. The test
    // leaves the shared counter there, at rest for the tests that follow.
    EXPECT_FALSE(viewer->gaugeIdle());
    EXPECT_GT(view->gaugeChanges, 1);
    PDGauge::sharedGauge().setCurrentValue(1000);
    PDRunLoop::mainRunLoop().processPending();
    EXPECT_TRUE(viewer->gaugeIdle());
}

TEST_F(RepositoryViewerTest, OneViewerPerMailbox)
{
    Mailbox::setMailboxPath(home.path() + "/Mailboxes");
    auto mailbox = BerkleyMailbox::initWithPath(path);
    writeFile(path, mboxMessage("A <a@x>", "one", "", "1"));
    auto first = RepositoryViewer::viewerForMailbox(mailbox);
    auto second = RepositoryViewer::viewerForMailbox(mailbox);
    // Asking twice must give the same object; two viewers on one mailbox would each keep their own
    // selection and undo stack.
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->rowCount(), 1u);
    EXPECT_EQ(RepositoryViewer::existingViewerForMailbox(*mailbox), first);
    // The local pointers still hold the viewer, so the empty lookup that follows shows that it was
    // taken off the register, not merely destroyed.
    RepositoryViewer::releaseViewerForMailbox(*mailbox);
    EXPECT_FALSE(RepositoryViewer::existingViewerForMailbox(*mailbox));
    EXPECT_FALSE(RepositoryViewer::viewerForMailbox(nullptr));
    Mailbox::setMailboxPath("");
}

TEST_F(RepositoryViewerTest, WithoutAFilterOfItsOwnTheViewerRunsTheDisplayChain)
{
    // Attachments are stored under the scratch home, where they vanish with the test.
    AttachmentRegistry::setDefaultRegistry(std::make_shared<AttachmentRegistry>(home.path() + "/attachments"));
    std::vector<bool> topLevel;
    // A filter that leaves the text alone and notes for each run whether the message carried the
    // top-level mark. It keeps a reference to the test's vector and must not be run after the test
    // has returned.
    struct Marker : Filter {
        explicit Marker(std::vector<bool>& seen) : seen(seen) { setPriority(5); }
        std::string className() const override { return "Marker"; }
        void filterIncomingUsingMessage(const MessagePtr& message, PDRichText&) override
        {
            seen.push_back(message->userInfo().count(PDTopLevelMessage) > 0);
        }
        std::vector<bool>& seen;
    };
    // No display filter is set in this test, so the viewer falls back to this list: MIME builds
    // the readable text, Marker observes.
    FilterController::setFilterList({std::make_shared<MIME>(), std::make_shared<Marker>(topLevel)});
    // A message of two parts, an encoded text and a file. The rendered text must hold the decoded
    // text followed by a placeholder with the file's name.
    writeFile(path, "From sender Mon Jan  1 00:00:00 2024\nFrom: Carol <c@x>\nSubject: a\nStatus: RO\n"
                    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
                    "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\naGVsbG8K\n--b\n"
                    "Content-Type: application/octet-stream; name=a.bin\n\nxyz\n--b--\n");
    open();
    show(0);
    EXPECT_EQ(viewer->messageText(), "hello\n[Attachment: a.bin]");
    ASSERT_EQ(viewer->messageRichText().attachments().size(), 1u);
    EXPECT_EQ(viewer->displayedMessage(), viewer->selectedMessage());
    EXPECT_EQ(topLevel, std::vector<bool>{true});

    // Quoting renders the same text without the top-level mark.
    EXPECT_EQ(RepositoryViewer::bodyWithMessage(viewer->selectedMessage()), "hello\n[Attachment: a.bin]");
    EXPECT_EQ(topLevel, (std::vector<bool>{true, false}));
    // The list is shared and Marker refers to a local vector, so the reset has to happen before
    // the test ends.
    FilterController::resetFilterList();
    AttachmentRegistry::setDefaultRegistry(nullptr);
}

TEST_F(RepositoryViewerTest, RenderingForQuotingDropsTheTopLevelMark)
{
    std::vector<std::string> includeHeader;
    // Notes the header setting as the filter sees it during rendering, with "-" for a setting that
    // is absent. Checking after the call would not do, because bodyWithMessage removes it again.
    RepositoryViewer::setDisplayFilter([&](const MessagePtr& message, PDRichText& text) {
        auto found = message->userInfo().find(PDIncludeHeader);
        includeHeader.push_back(found == message->userInfo().end() ? "-" : std::any_cast<std::string>(found->second));
        text.append("!");
    });
    auto message = Message::messageWithString("Subject: s\n\nhello\n");
    // The mark is planted beforehand, as if the message had just been displayed, so that its
    // removal can be seen.
    message->userInfo()[PDTopLevelMessage] = std::string("YES");
    EXPECT_EQ(RepositoryViewer::bodyWithMessage(message), "hello\n!");
    EXPECT_FALSE(message->userInfo().count(PDTopLevelMessage));
    EXPECT_FALSE(message->userInfo().count(PDIncludeHeader));
    // The full body is rendered as a top-level message: the mark is back afterwards and the header
    // setting was absent, where quoting had set it to "NO".
    EXPECT_EQ(RepositoryViewer::fullBodyWithMessage(message), "hello\n!");
    EXPECT_TRUE(message->userInfo().count(PDTopLevelMessage));
    EXPECT_EQ(includeHeader, (std::vector<std::string>{"NO", "-"}));
}

} // namespace
