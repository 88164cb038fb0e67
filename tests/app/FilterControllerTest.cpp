/*
 * Checks the order in which message filters run, what happens when one drops a message or throws,
 * and how the list is built from directives and plug-ins or used for display. Each test filter
 * writes its name to a trace shared with the fixture, so the trace shows which filters ran and in
 * what order. The filter list and the installed display chain are static state; a test that sets
 * them relies on TearDown to clear them.
 */
#include "app/FilterController.h"
#include "foundation/PDLog.h"
#include "foundation/PDRichText.h"
#include "mime/DisplayChain.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace {

class NamedFilter : public Filter {
public:
    // The filter keeps a bare pointer to the trace, so it must not be run after the vector's owner
    // is gone.
    NamedFilter(std::string name, int32_t priority, std::vector<std::string>* trace, bool fails = false)
        : name_(std::move(name)), trace_(trace), fails_(fails)
    {
        setPriority(priority);
    }
    MessagePtr filterIncomingMessage(const MessagePtr& message, const MessageRepositoryPtr&,
                                     const MessageRepositoryPtr&) override
    {
        trace_->push_back(name_);
        // Returning null drops the message, which ends the incoming chain.
        return name_ == "drop" ? nullptr : message;
    }
    void filterIncomingUsingMessage(const MessagePtr&, PDRichText& text) override
    {
        trace_->push_back(name_);
        // The name is already in the trace at this point but not in the text, so a failed filter
        // can be seen to have run without leaving output.
        if (fails_)
            throw std::runtime_error("broken display filter");
        text.append(name_);
    }
    void filterOutgoingUsingMessage(const MessagePtr&, PDRichText&) override
    {
        trace_->push_back(name_);
        if (fails_)
            throw std::runtime_error("broken outgoing filter");
    }
    std::string className() const override { return name_; }

private:
    std::string name_;
    std::vector<std::string>* trace_;
    bool fails_;
};

class FilterControllerTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The filters in the list point into this fixture's trace, so the list is emptied before
        // the fixture goes.
        FilterController::setFilterList({});
        DisplayChain::install(nullptr);
        ::unsetenv("PELLWIN_RESOURCES");
    }
    std::vector<std::string> trace;
    MessagePtr message = std::make_shared<Message>();
};

TEST_F(FilterControllerTest, HooksRunInPriorityOrder)
{
    // The filters are handed over as 20, 10, -5 and must run as -5, 10, 20. "drop" then stops the
    // incoming chain, and "late" does not see the message.
    FilterController::setFilterList({std::make_shared<NamedFilter>("late", 20, &trace),
                                     std::make_shared<NamedFilter>("drop", 10, &trace),
                                     std::make_shared<NamedFilter>("early", -5, &trace)});
    EXPECT_EQ(FilterController::filterIncomingMessage(message, nullptr, nullptr), nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"early", "drop"}));

    trace.clear();
    PDRichText text;
    // Display filters return nothing and so cannot stop the chain: all three add their names, in
    // priority order.
    FilterController::filterIncomingUsingMessage(message, text);
    EXPECT_EQ(text.string(), "earlydroplate");
}

TEST_F(FilterControllerTest, DisplayFailuresAreLoggedSendingFailuresReachTheCaller)
{
    FilterController::setFilterList({std::make_shared<NamedFilter>("first", 1, &trace, true),
                                     std::make_shared<NamedFilter>("second", 2, &trace)});
    PDRichText text;
    // The throwing filter comes first, so the text from "second" shows that the chain went on
    // after the failure.
    EXPECT_NO_THROW(FilterController::filterIncomingUsingMessage(message, text));
    EXPECT_EQ(text.string(), "second");

    trace.clear();
    // For outgoing mail the exception ends the chain and reaches the caller; "second" is not run.
    EXPECT_THROW(FilterController::filterOutgoingUsingMessage(message, text), std::runtime_error);
    EXPECT_EQ(trace, (std::vector<std::string>{"first"}));
}

TEST_F(FilterControllerTest, TwoFiltersMayNotShareAPriority)
{
    try {
        FilterController::setFilterList({std::make_shared<NamedFilter>("a", 5, &trace),
                                         std::make_shared<NamedFilter>("b", 5, &trace)});
        FAIL() << "no exception";
    } catch (const PDException& e) {
        EXPECT_NE(e.reason().find("has same priority (5) as filter"), std::string::npos) << e.reason();
    }
}

TEST_F(FilterControllerTest, BuildsTheListFromTheDirectivesAndPlugIns)
{
    testsupport::ScratchHome home;
    std::string resources = home.path() + "/resources";
    std::filesystem::create_directories(resources + "/Filters/Stamp.filter");
    std::filesystem::copy_file(PELLWIN_TEST_FILTER_PLUGIN, resources + "/Filters/Stamp.filter/Stamp.so");
    std::filesystem::permissions(resources + "/Filters/Stamp.filter/Stamp.so", std::filesystem::perms(0755));
    // No class is registered as "Unknown", and the name is passed over without stopping the build.
    testsupport::writeFile(resources + "/Filter.directives", "{ BuiltInFilters = (Known, Unknown); }");
    ::setenv("PELLWIN_RESOURCES", resources.c_str(), 1);
    FilterController::registerFilterClass("Known", [this] { return std::make_shared<NamedFilter>("Known", 3, &trace); });

    FilterController::resetFilterList();
    auto list = FilterController::filterList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->className(), "Known");
    EXPECT_EQ(list[1]->className(), "StampFilter");
    FilterController::filterIncomingMessage(message, nullptr, nullptr);
    // The mark on the message shows that the loaded plug-in's code really ran, not just that it
    // was listed.
    EXPECT_TRUE(message->userInfo().count("Stamped"));

    // A plug-in others could have written is not loaded.
    std::filesystem::permissions(resources + "/Filters/Stamp.filter/Stamp.so", std::filesystem::perms(0777));
    // Building the list again looks at the permissions anew. Mode 0777 lets others write the file,
    // so "Known" alone remains.
    FilterController::resetFilterList();
    EXPECT_EQ(FilterController::filterList().size(), 1u);
}

// Once installed, the display chain is the list as it is when a message is shown, for the
// message and for those nested in it.
TEST_F(FilterControllerTest, TheInstalledListIsTheDisplayChain)
{
    testsupport::ScratchHome home;
    AttachmentRegistry::setDefaultRegistry(std::make_shared<AttachmentRegistry>(home.path() + "/attachments"));
    // The message wraps another one, so decoding shows two messages: the inner text and the one
    // around it.
    auto forwarded = [] {
        auto message = Message::messageWithString(
            "Content-Type: message/rfc822\n\n\nSubject: inner\nContent-Type: text/plain\n\ninner text\n");
        return MIME::decodedMessage(message, true).text.string();
    };
    FilterController::setFilterList({std::make_shared<MIME>(), std::make_shared<NamedFilter>("late", 20, &trace)});
    std::string shown = forwarded();
    EXPECT_EQ(shown.find("late"), std::string::npos) << "before: MIME alone " << shown;
    EXPECT_TRUE(trace.empty());

    FilterController::installDisplayChain();
    shown = forwarded();
    // The filter runs once for the nested message and once for the outer one, hence "late" twice
    // and two trace entries.
    EXPECT_NE(shown.find("inner text\nlatelate"), std::string::npos) << shown;
    EXPECT_EQ(trace.size(), 2u);

    // The chain is not installed again here: it follows the current list, so the change shows at
    // the next decoding.
    FilterController::setFilterList({std::make_shared<MIME>()});
    shown = forwarded();
    EXPECT_EQ(shown.find("late"), std::string::npos) << shown;
    AttachmentRegistry::setDefaultRegistry(nullptr);
}

} // namespace
