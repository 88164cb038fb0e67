#include "app/Controller.h"

#include "app/MailFetcher.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDLog.h"
#include "foundation/PDRunLoop.h"
#include "foundation/PDSignalHandler.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDThread.h"
#include "foundation/PDWorkQueue.h"
#include "storage/Mailbox.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

constexpr const char* ClassName = "Controller";

PDSignalHandler::CriticalErrorHook previousHook = nullptr;
std::atomic_flag hookRan = ATOMIC_FLAG_INIT;
// The controller the termination handler is installed for, while it lives.
std::atomic<const Controller*> terminationOwner{nullptr};

std::mutex adderLock;
Controller::MailboxDirectoryAdder directoryAdder;

long integerDefault(const char* key)
{
    return PDUserDefaults::standardUserDefaults().integerForKey(key);
}

bool boolDefault(const char* key)
{
    return PDUserDefaults::standardUserDefaults().boolForKey(key);
}

} // namespace

Controller::Controller(ControllerWindows& windows, Services services)
    : windows_(windows), services_(std::move(services))
{
}

Controller::~Controller()
{
    // The handler calls on this controller: a signal from now on ends the process plainly.
    const Controller* self = this;
    if (terminationOwner.compare_exchange_strong(self, nullptr))
        PDSignalHandler::setTerminationHandler(nullptr);
}

void Controller::criticalErrorHook(const std::string& message, void* context)
{
    if (hookRan.test_and_set())
        return;
    PDLockFile::releaseAllLocks();
    std::fprintf(stderr, "%s\n", PDFormat("Application %@.  Terminating safely", message).c_str());
    if (previousHook)
        previousHook(message, context);
}

double Controller::fetchInterval(long timedMailRetrieval, long timeScale)
{
    if (timedMailRetrieval == 0)
        return 0;
    if (timeScale == 0)
        timeScale = 1;
    return static_cast<double>(timedMailRetrieval * 60 / timeScale);
}

void Controller::applicationWillFinishLaunching()
{
    auto previous = PDSignalHandler::setCriticalErrorHook(&Controller::criticalErrorHook);
    if (previous != &Controller::criticalErrorHook)
        previousHook = previous;
    PDSignalHandler::setTerminationHandler([this](int signalNumber) {
        std::fprintf(stderr, "%s\n", PDFormat("Terminating safely from signal %d", signalNumber).c_str());
        // Run later on the main thread, where the controller may be gone by then.
        PDRunLoop::mainRunLoop().perform([this] {
            if (terminationOwner.load() == this)
                windows_.terminate();
        });
    });
    terminationOwner = this;
}

void Controller::applicationDidFinishLaunching(bool interactive)
{
    auto& center = PDNotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(PDInitializingMailboxes, nullptr, [this](const PDNotification& note) {
        addRemoteHostsToMailboxController(note);
    }));
    // The host manager announces every saved change this way; the next cycle fetches from
    // the accounts as they are now. A mailbox directory rescans on it and so registers
    // the sources of its new tree.
    observers_.push_back(center.addObserver(PDMailboxCreated, nullptr, [this](const PDNotification&) {
        if (!directoryKnown_)
            addMailSources();
    }));

    // The work queue must exist on the main thread before any worker posts to it.
    PDWorkQueue::defaultQueue();

    auto fetcher = MailFetcher::defaultFetcher();
    addMailSources();
    if (services_.incomingDestination) {
        auto incoming = services_.incomingDestination();
        fetcher->setMailDestination(incoming);
        watchUnreadCount(incoming);
    }

    if (interactive) {
        if (boolDefault(PDDefaults::DisplayMailboxesOnStartup))
            windows_.openMailboxes();
        double period = fetchInterval(integerDefault(PDDefaults::TimedMailRetrieval),
                                      integerDefault(PDDefaults::TimeScale));
        if (period > 0)
            fetcher->fetchWithTimeInterval(period);
    }
    observers_.push_back(center.addObserver(PDMailFetched, fetcher.get(),
                                            [this](const PDNotification&) { windows_.beep(); }));
    if (interactive && boolDefault(PDDefaults::RetrieveOnStartup))
        retrieveMail();
}

void Controller::watchUnreadCount(const MessageRepositoryPtr& incoming)
{
    if (!incoming)
        return;
    auto& center = PDNotificationCenter::defaultCenter();
    std::weak_ptr<MessageRepository> weak = incoming;
    auto update = [this, weak](const PDNotification&) {
        if (auto repository = weak.lock())
            windows_.showUnreadCount(repository->unreadCount());
    };
    // A burst of changes (a fetch appending many messages) gives one recount.
    auto queueUpdate = [](const PDNotification&) {
        PDNotificationQueue::defaultQueue().enqueueNotification(PDNotification(PDUpdateUnreadCount),
                                                                PDNotificationQueue::PostASAP,
                                                                PDNotificationQueue::CoalescingOnName);
    };
    observers_.push_back(center.addObserver(PDMessageRepositoryUpdated, incoming->notificationObject(), update));
    observers_.push_back(center.addObserver(PDUpdateUnreadCount, nullptr, update));
    observers_.push_back(center.addObserver(PDMessageCountUpdated, incoming->notificationObject(), queueUpdate));
    windows_.showUnreadCount(incoming->unreadCount());
}

void Controller::retrieveMail()
{
    MailFetcher::defaultFetcher()->fetch();
}

void Controller::setMailboxDirectoryAdder(MailboxDirectoryAdder adder)
{
    std::lock_guard guard(adderLock);
    directoryAdder = std::move(adder);
}

void Controller::addRemoteHostsToMailboxController(const PDNotification& notification)
{
    MailboxTree tree;
    std::vector<MessageRepositoryPtr> sources;
    if (services_.remoteMailboxes) {
        tree = services_.remoteMailboxes(&sources);
    } else if (services_.remoteSources) {
        sources = services_.remoteSources();
    }
    MailboxDirectoryAdder adder;
    {
        std::lock_guard guard(adderLock);
        adder = directoryAdder;
    }
    if (adder && notification.object()) {
        directoryKnown_ = true;
        try {
            adder(notification.object(), tree);
        } catch (const std::exception& e) {
            // A local mailbox named like an account: the accounts are still fetched from.
            PD_LOG_ERROR(ClassName, e.what());
        }
    }
    setMailSources(sources);
}

void Controller::addMailSources()
{
    std::vector<MessageRepositoryPtr> sources;
    if (services_.remoteMailboxes)
        services_.remoteMailboxes(&sources);
    else if (services_.remoteSources)
        sources = services_.remoteSources();
    setMailSources(sources);
}

void Controller::setMailSources(const std::vector<MessageRepositoryPtr>& remote)
{
    auto fetcher = MailFetcher::defaultFetcher();
    fetcher->removeAllMailSources();
    for (const auto& source : remote)
        fetcher->addMailSource(source);
    auto& defaults = PDUserDefaults::standardUserDefaults();
    auto value = defaults.objectForKey(PDDefaults::AdditionalBerkleyMailSources);
    if (!value)
        return;
    if (!value->isArray()) {
        // A wrong setting must not stop the launch: say which key is wrong and go on.
        PD_LOG_ERROR(ClassName, PDFormat("The %@ default is not an array of mailbox paths: %@",
                                         PDDefaults::AdditionalBerkleyMailSources, value->description()));
        return;
    }
    for (const auto& entry : value->arrayValue()) {
        MessageRepositoryPtr source;
        if (entry.isString() && services_.spoolSource) {
            try {
                source = services_.spoolSource(entry.string());
            } catch (const std::exception& e) {
                PD_LOG_ERROR(ClassName, e.what());
            }
        }
        if (source)
            fetcher->addMailSource(source);
        else
            PD_LOG_ERROR(ClassName, PDFormat("Unable to initialize mail source: %@",
                                             entry.isString() ? entry.string() : entry.description()));
    }
}

bool Controller::applicationShouldTerminate()
{
    if (!windows_.composeWindowsAllCleanAndCanTerminate())
        return false;
    observers_.clear();
    // A fetch cycle, a mailbox being opened or a receipt being sent may still be writing:
    // the locks go only once every worker has been stopped and joined (the main loop
    // turns meanwhile, for what they ask of it).
    MailFetcher::defaultFetcher()->cancelRepeatingFetch();
    PDThread::stopAndJoinWorkers();
    PDLockFile::releaseAllLocks();
    PDNotificationCenter::defaultCenter().postNotificationName(PDProcessWillTerminate, this);
    return true;
}
