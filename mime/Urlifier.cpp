/*
 * Finds addresses in displayed text, replaces each with a link attachment and launches an address
 * on request. findURLs works out the ranges, and urlify rebuilds the text around them with
 * URLCells that point weakly back to the Urlifier. A launch goes from the cell to urlLaunch, which
 * picks the mail-to handler or PDHTMLManager. The handler and the opener are each guarded by a
 * mutex, copied under it and called after it is released.
 */
#include "mime/Urlifier.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDThread.h"
#include "foundation/PDUserDefaults.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <spawn.h>
#include <stop_token>
#include <sys/wait.h>
#include <system_error>

extern char** environ;

namespace {

// The constructor also falls back on this and dereferences the parsed result unchecked, so it must
// remain a description PDFont can read.
constexpr const char* DefaultURLFont = "Helvetica 12.0";
constexpr std::string_view MailtoPrefix = "mailto:";

std::mutex& mailtoLock()
{
    static std::mutex lock;
    return lock;
}

Urlifier::MailtoHandler& mailtoHandler()
{
    static Urlifier::MailtoHandler handler;
    return handler;
}

// Leaves sentence punctuation after an address out of it; false when too little is left
// to be an address.
bool trimAddress(std::string_view text, PDTextRange& range)
{
    std::string_view url = text.substr(range.location, range.length);
    while (!url.empty()) {
        char last = url.back();
        if (last == ')') {
            auto opens = std::count(url.begin(), url.end(), '(');
            auto closes = std::count(url.begin(), url.end(), ')');
            if (closes <= opens)
                break;
        } else if (std::string_view(".,;:!?'\"").find(last) == std::string_view::npos) {
            break;
        }
        url.remove_suffix(1);
    }
    range.length = url.size();
    if (url.starts_with(MailtoPrefix))
        return url.size() > MailtoPrefix.size();
    std::size_t scheme = url.find("://");
    return scheme != std::string_view::npos && url.size() > scheme + 3;
}

// Waits for the opener to end so it leaves no zombie. The wait is polled, so that quitting
// ends it at once; an opener still running then is left to be inherited by init.
void reapOpener(pid_t pid, std::stop_token stop)
{
    // Nothing else uses this mutex; it exists because the stoppable wait needs a lock to hold.
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    for (;;) {
        pid_t reaped = ::waitpid(pid, nullptr, WNOHANG);
        // Zero means the opener is still running. Errors other than an interrupted call end the
        // loop, since there is nothing left to wait for.
        if (reaped > 0 || (reaped < 0 && errno != EINTR))
            return;
        wake.wait_for(guard, stop, std::chrono::milliseconds(50), [] { return false; });
        if (stop.stop_requested())
            return;
    }
}

bool defaultOpen(const std::string& url)
{
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    // The opener hands the address on and ends; reap it without holding anyone up.
    try {
        // The pid is captured by value because this function returns before the worker ends. If no
        // thread can be started, one non-blocking wait is tried, and the result is still true: it
        // reports that the program started, not that it took the address.
        PDThread::startWorker("reapOpener:", "<PDHTMLManager>",
                              [pid](std::stop_token stop) { reapOpener(pid, stop); });
    } catch (const std::system_error&) {
        ::waitpid(pid, nullptr, WNOHANG);
    }
    return true;
}

} // namespace

// ---- URLCell ----

URLCell::URLCell(std::string url, std::weak_ptr<Urlifier> target)
    : PDTextAttachment(url, IconKind::Link), url_(std::move(url)), target_(std::move(target))
{
}

// The locked pointer keeps the Urlifier alive until the launch returns.
bool URLCell::launch() const
{
    auto target = target_.lock();
    return target && target->urlLaunch(*this);
}

// The cast depends on the base comparison running first and refusing other attachment types. The
// target is not compared.
bool URLCell::isEqual(const PDTextAttachment& other) const
{
    return PDTextAttachment::isEqual(other) && static_cast<const URLCell&>(other).url_ == url_;
}

// ---- Urlifier ----

const char* Urlifier::urlPattern()
{
    return R"re(\(ftp\|https\|http\|telnet\|gopher\|archie\)://\([a-zA-Z0-9.:-]\+\)\([a-zA-Z0-9:$#_@.&+!*"'(),=;/~?%-]\+\)\|\(mailto:[a-zA-Z0-9_@.+-]\+\))re";
}

Urlifier::Urlifier()
{
    setPriority(URLFilterPriority);
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    defaults.registerDefaults({{PDDefaults::URLFont, DefaultURLFont}});
    if (auto font = defaults.fontForKey(PDDefaults::URLFont); font && font->size > 0)
        urlFont_ = {font->name, font->size};
    else
        urlFont_ = *PDFont::fromDescription(DefaultURLFont);
    urlExpression_ = PDRegularExpressionManager::precompileExpression(urlPattern(), true);
    PD_ASSERT(urlExpression_);
}

void Urlifier::filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    if (!message || !message->userInfo().contains(PDTopLevelMessage))
        return;
    urlify(representation);
}

std::vector<PDTextRange> Urlifier::findURLs(std::string_view text) const
{
    const char* bytes = text.data() ? text.data() : "";
    // Every position where an address starts in the whole text.
    std::vector<std::size_t> starts;
    for (std::size_t position = 0; position < text.size();) {
        PDExpressionMatch match = PDRegularExpressionManager::findPrecompiledExpression(
            urlExpression_.get(), bytes, text.size(), static_cast<long>(position), true);
        if (!match.found())
            break;
        starts.push_back(static_cast<std::size_t>(match.start));
        position = static_cast<std::size_t>(match.start) + 1;
    }

    // From the end: the last start whose address lies wholly before the previous match.
    // Any address within a shorter text also starts at one of the positions found above.
    std::vector<PDTextRange> found;
    std::size_t limit = text.size();
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        std::size_t start = *it;
        if (start >= limit)
            continue;
        PDExpressionMatch match = PDRegularExpressionManager::findPrecompiledExpression(
            urlExpression_.get(), bytes, limit, static_cast<long>(start), true);
        if (!match.found() || static_cast<std::size_t>(match.start) != start)
            continue;
        PDTextRange range{start, static_cast<std::size_t>(match.end) - start};
        // The limit moves even if trimming then refuses the address, so an earlier match cannot
        // run into it.
        limit = start;
        if (trimAddress(text, range))
            found.push_back(range);
    }
    // Matches were collected last to first; urlify needs them in ascending order.
    std::reverse(found.begin(), found.end());
    return found;
}

void Urlifier::urlify(PDRichText& representation)
{
    // Attachment characters are not ASCII, so no address runs into or out of one.
    std::vector<PDTextRange> urls = findURLs(representation.string());
    if (urls.empty())
        return;
    PDRichText result;
    std::size_t done = 0;
    for (const PDTextRange& range : urls) {
        result.append(representation.substring({done, range.location - done}));
        std::string url = representation.string().substr(range.location, range.length);
        // The link takes the attributes of the address's first character, apart from font and
        // link.
        PDTextAttributes attributes = representation.attributesAt(range.location);
        attributes.font = urlFont_;
        attributes.link = url;
        // The weak pointer is empty unless a shared_ptr owns this Urlifier, and such cells cannot
        // launch. The url is moved only after the link attribute has its copy.
        result.appendAttachment(std::make_shared<URLCell>(std::move(url), weak_from_this()), attributes);
        done = range.end();
    }
    result.append(representation.substring({done, representation.length() - done}));
    representation = std::move(result);
}

bool Urlifier::urlLaunch(const URLCell& cell)
{
    const std::string& url = cell.url();
    if (url.starts_with(MailtoPrefix)) {
        // Calling a copy outside the lock lets the handler call setMailtoHandler without deadlock.
        MailtoHandler handler;
        {
            std::lock_guard guard(mailtoLock());
            handler = mailtoHandler();
        }
        if (!handler)
            return false;
        handler(url.substr(MailtoPrefix.size()));
        return true;
    }
    return PDHTMLManager::defaultManager().openURL(url);
}

void Urlifier::setMailtoHandler(MailtoHandler handler)
{
    std::lock_guard guard(mailtoLock());
    mailtoHandler() = std::move(handler);
}

// ---- PDHTMLManager ----

PDHTMLManager::PDHTMLManager() : opener_(defaultOpen) {}

PDHTMLManager& PDHTMLManager::defaultManager()
{
    static PDHTMLManager manager;
    return manager;
}

void PDHTMLManager::setOpener(Opener opener)
{
    std::lock_guard guard(lock_);
    // An empty opener restores the default, so openURL can call opener_ without checking it.
    opener_ = opener ? std::move(opener) : Opener(defaultOpen);
}

bool PDHTMLManager::openURL(const std::string& url)
{
    if (url.empty() || url.front() == '-')
        return false;
    // The cast keeps UTF-8 bytes above 0x7F from comparing as negative and being refused as
    // control characters.
    if (std::any_of(url.begin(), url.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return false;
    Opener opener;
    {
        std::lock_guard guard(lock_);
        opener = opener_;
    }
    if (opener(url))
        return true;
    PD_LOG_ERROR("PDHTMLManager", PDFormat("Unable to open URL: %@", url));
    return false;
}
