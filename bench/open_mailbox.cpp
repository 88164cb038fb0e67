// Opens a mailbox the way the mailbox window does and prints how long it took, then sorts
// the open list by date and by subject the way the Sort menu does. Built with
// -DPELLWIN_BENCH=ON; bench/open-mailbox.sh runs it beside mutt. Run by hand:
//   build/open_mailbox MBOX [ROWS]
// ROWS (default 40) is how many rows a window shows and so fills after each step.
// The mailbox is opened through BerkleyMailbox::open with the viewer hooks of the
// mailbox panel installed: lock file, repository (the table of contents beside the
// file, or a scan that builds it), the viewer's list, display. The output is one
// "key: value" per line, for the script.
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDPlist.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"
#include "storage/CachedBerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "ui/MailboxController.h"
#include "ui/RepositoryViewer.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Resident set now, from /proc/self/statm, in kilobytes.
long residentKilobytes()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long maxResidentKilobytes()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The window as far as the viewer can tell: shown once displayed, so that the list is
// refreshed when the sort order changes.
class BenchView : public RepositoryViewerView {
public:
    void showWindow() override { shown_ = true; }
    void hideWindow() override { shown_ = false; }
    bool isVisible() const override { return shown_; }

private:
    bool shown_ = false;
};

// What the window asks of the viewer when it draws the rows in sight.
void drawRows(RepositoryViewer& viewer, unsigned rows)
{
    for (unsigned row = 0; row < rows && row < viewer.rowCount(); ++row)
        viewer.cellAtRow(row);
}

double sortBy(RepositoryViewer& viewer, MessageListing::Order order, unsigned rows)
{
    auto start = Clock::now();
    viewer.switchToSorting(order); // every viewer refreshes its list on the notification
    drawRows(viewer, rows);
    return secondsSince(start);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MBOX [ROWS [open-only]]\n", argv[0]);
        return 2;
    }
    std::string path = argv[1];
    unsigned rows = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 40;
    // "open-only": no sorting after the open, for timing the whole process.
    bool openOnly = argc > 3 && std::string(argv[3]) == "open-only";
    if (!exists(path)) {
        std::fprintf(stderr, "%s: no mailbox file %s\n", argv[0], path.c_str());
        return 1;
    }

    PDThread::recordMainThread();
    auto& defaults = PDUserDefaults::standardUserDefaults();
    defaults.setObject(PDPlist("Number"), PDDefaults::MessageSortingMethod);
    MailboxController::installViewerHooks();
    RepositoryViewer::setViewFactory([](RepositoryViewer&) { return std::make_unique<BenchView>(); });

    std::string table = CachedBerkleyMessageRepository::tableOfContentsPathForMailbox(path);
    bool tableBefore = exists(table);
    long residentBefore = residentKilobytes();

    auto start = Clock::now();
    auto mailbox = BerkleyMailbox::initWithPath(path);
    if (!mailbox->open()) {
        std::fprintf(stderr, "%s: the mailbox %s did not open\n", argv[0], path.c_str());
        return 1;
    }
    auto viewer = RepositoryViewer::existingViewerForMailbox(*mailbox);
    drawRows(*viewer, rows);
    double openSeconds = secondsSince(start);
    long residentOpen = residentKilobytes();
    unsigned messages = viewer->rowCount();

    double dateSeconds = openOnly ? 0 : sortBy(*viewer, MessageListing::Order::Date, rows);
    double subjectSeconds = openOnly ? 0 : sortBy(*viewer, MessageListing::Order::Subject, rows);
    double numberSeconds = openOnly ? 0 : sortBy(*viewer, MessageListing::Order::Number, rows);

    std::printf("mailbox: %s\n", path.c_str());
    std::printf("messages: %u\n", messages);
    std::printf("table_before: %s\n", tableBefore ? "yes" : "no");
    std::printf("table_after: %s\n", exists(table) ? "yes" : "no");
    std::printf("open_seconds: %.4f\n", openSeconds);
    std::printf("sort_date_seconds: %.4f\n", dateSeconds);
    std::printf("sort_subject_seconds: %.4f\n", subjectSeconds);
    std::printf("sort_number_seconds: %.4f\n", numberSeconds);
    std::printf("rss_before_kb: %ld\n", residentBefore);
    std::printf("rss_open_kb: %ld\n", residentOpen);
    std::printf("max_rss_kb: %ld\n", maxResidentKilobytes());
    std::printf("bytes_per_message: %.0f\n",
                messages ? double(residentOpen - residentBefore) * 1024.0 / messages : 0.0);

    viewer->close(); // gives up the lock file
    return 0;
}
