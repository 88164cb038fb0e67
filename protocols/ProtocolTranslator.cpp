#include "protocols/ProtocolTranslator.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDLockFile.h"
#include "foundation/PDLog.h"
#include "foundation/PDPortHandler.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "model/DateParser.h"
#include "model/PDAddress.h"
#include "model/Header.h"
#include "protocols/HostObject.h"
#include "protocols/Imap2Translator.h"
#include "protocols/Imap4Translator.h"
#include "protocols/Pop2Translator.h"
#include "protocols/PopTranslator.h"
#include "protocols/UniqueIdStore.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kGaugeFull = 1000;
constexpr unsigned kGaugeMessages = 800;
constexpr const char* kBuiltInSpoolDirectory = "/usr/spool/mail";
constexpr const char* kTempFileLockError =
    "Unable to obtain a lock on the temporary mail file.  Aborting the requested transaction.";
constexpr const char* kSpoolLockError =
    "Unable to obtain a lock on the spool file.  Aborting the requested transaction.";
constexpr const char* kSpoolWriteError =
    "%@: the downloaded messages could not be stored (%@).  Nothing was delivered, and the "
    "messages stay on the server.";

std::mutex& registryMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::vector<ProtocolTranslator::TranslatorClass>& registry()
{
    // The built-in classes in search order; the POP2 translator goes in front of POP3.
    static std::vector<ProtocolTranslator::TranslatorClass> classes{
        Imap4Translator::translatorClass(),
        Imap2Translator::translatorClass(),
        Pop2Translator::translatorClass(),
        PopTranslator::translatorClass(),
    };
    return classes;
}

void registerSpoolUsername()
{
    static std::once_flag once;
    std::call_once(once, [] {
        PDUserDefaults::standardUserDefaults().registerDefaults(
            {{PDDefaults::SpoolUsername, PDPlist(PDSystem::loginName())}});
    });
}

bool holdsLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

std::string withoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The plain address of a From: value; empty when it does not parse.
std::string plainAddress(const std::string& value)
{
    try {
        auto addresses = PDAddress::addressesWithString(withoutLineEnd(value));
        if (!addresses.empty())
            return addresses.front().simpleDescription().value_or("");
    } catch (const PDException&) {
    }
    return {};
}

// Copies the whole of one open file to another; false with errno set on failure.
bool copyAll(int from, int to)
{
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (got == 0)
            return true;
        if (PDFileDescriptor::writeFully(to, buffer, static_cast<std::size_t>(got)) != 0)
            return false;
    }
}

} // namespace

// --- The registry.

std::vector<ProtocolTranslator::TranslatorClass> ProtocolTranslator::translators()
{
    std::lock_guard lock(registryMutex());
    return registry();
}

void ProtocolTranslator::registerTranslatorClass(TranslatorClass translatorClass)
{
    PD_REQUIRE(translatorClass.make);
    std::lock_guard lock(registryMutex());
    auto& classes = registry();
    for (auto& known : classes) {
        if (known.protocol == translatorClass.protocol) {
            known = std::move(translatorClass);
            return;
        }
    }
    classes.push_back(std::move(translatorClass));
}

std::shared_ptr<ProtocolTranslator> ProtocolTranslator::translatorForHost(const HostObjectPtr& host)
{
    PD_REQUIRE(host);
    std::string protocol = host->protocol();
    for (const auto& candidate : translators()) {
        if (candidate.protocol != protocol)
            continue;
        host->setPort(candidate.protocolPort ? candidate.protocolPort() : 0);
        auto translator = candidate.make();
        translator->setContextHost(host);
        PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
        translator->setMailDestination(
            defaults.stringForKey(PDDefaults::MailDirectory).value_or(kBuiltInSpoolDirectory));
        translator->setDeleteMessages(host->deleteAfterReceipt());
        translator->setRetrieveReadMessages(host->retrieveAll());
        return translator;
    }
    PDException::raise(NSInternalInconsistencyException,
                       PDFormat("No ProtocolTranslator found for protocol: %@", protocol));
}

int ProtocolTranslator::retrieveMailFromHost(const HostObjectPtr& host,
                                             std::vector<int>* retrievedIndices)
{
    return translatorForHost(host)->retrieveMailFrom(host, retrievedIndices);
}

int ProtocolTranslator::retrieveMailFromHost(const std::vector<int>& indices,
                                             const HostObjectPtr& host)
{
    return translatorForHost(host)->retrieveMail(indices, host);
}

bool ProtocolTranslator::deleteMailFromHost(const HostObjectPtr& host)
{
    return translatorForHost(host)->deleteMailFrom(host);
}

bool ProtocolTranslator::deleteMailFromHost(const std::vector<int>& indices,
                                            const HostObjectPtr& host, int* failedIndex)
{
    return translatorForHost(host)->deleteMail(indices, host, failedIndex);
}

void ProtocolTranslator::setObserver(std::shared_ptr<SessionObserver> observer)
{
    observer_ = observer ? std::move(observer) : std::make_shared<MainSessionObserver>();
}

std::string ProtocolTranslator::spoolUsername()
{
    registerSpoolUsername();
    return PDUserDefaults::standardUserDefaults()
        .stringForKey(PDDefaults::SpoolUsername)
        .value_or(PDSystem::loginName());
}

// --- Life cycle.

namespace {

// The temporary mail files (and their locks) of this user's earlier runs that ended
// without removing them. Their messages are still on the servers, which delete nothing
// before it is stored, so they are only removed.
void removeStaleTemporaryFiles(const std::string& directory, const std::string& login)
{
    const std::string prefix = "." + login + ".Pellwin.";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::string pid = name.substr(prefix.size());
        if (pid.size() > 5 && pid.compare(pid.size() - 5, 5, ".lock") == 0)
            pid.erase(pid.size() - 5);
        if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const long number = std::strtol(pid.c_str(), nullptr, 10);
        if (number <= 0 || number == ::getpid() || !(::kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH))
            continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        PD_LOG_WARNING("ProtocolTranslator",
                       PDFormat("Removing %@, left by a run that ended before removing it", entry.path().string()));
        ::unlink(entry.path().c_str());
    }
}

} // namespace

ProtocolTranslator::ProtocolTranslator()
    : portHandler_(std::make_unique<PDPortHandler>()),
      observer_(std::make_shared<MainSessionObserver>())
{
    registerSpoolUsername();
    tempMailFile_ = PDSystem::standardizePath(PDFormat(
        "%@/.%@.Pellwin.%d", PDSystem::temporaryDirectory(), PDSystem::loginName(),
        static_cast<int>(::getpid())));
    tempFileLock_ = PDLockFile::lockWithPath(tempMailFile_);
    setMailDestination(kBuiltInSpoolDirectory);
}

ProtocolTranslator::~ProtocolTranslator()
{
    spool_.reset();
    if (tempFileLock_ && tempFileLock_->hasLock())
        tempFileLock_->unlock();
    if (mailFileLock_ && mailFileLock_->hasLock())
        mailFileLock_->unlock();
}

bool ProtocolTranslator::retrieveMessageAtIndex(int)
{
    return false;
}

bool ProtocolTranslator::deleteMessageAtIndex(int)
{
    return false;
}

bool ProtocolTranslator::deleteMessagesAtIndices(const std::vector<int>& indices, int* failedIndex)
{
    SessionObserver& progress = observer();
    unsigned step = indices.empty() ? 0 : kGaugeMessages / static_cast<unsigned>(indices.size());
    unsigned value = progress.progress();
    for (int index : indices) {
        if (!deleteMessageAtIndex(index)) {
            if (failedIndex)
                *failedIndex = index;
            return false;
        }
        flush();
        value += step;
        progress.setProgress(value);
    }
    return true;
}

std::vector<HeaderPtr> ProtocolTranslator::retrieveHeadersFrom(const HostObjectPtr&)
{
    return {};
}

HeaderPtr ProtocolTranslator::mailHeaderAtIndex(int)
{
    return nullptr;
}

void ProtocolTranslator::setMailDestination(const std::string& path)
{
    if (!path.empty() && path.front() == '|')
        mailDestination_ = path;
    else
        mailDestination_ = PDSystem::standardizePath(path + "/" + spoolUsername());
    mailFileLock_ = PDLockFile::lockWithPath(mailDestination_);
}

void ProtocolTranslator::setSpoolFile(const std::string& path)
{
    mailDestination_ = path;
    mailFileLock_ = PDLockFile::lockWithPath(mailDestination_);
}

std::string ProtocolTranslator::hostName() const
{
    return contextHost_ ? contextHost_->host() : std::string();
}

void ProtocolTranslator::flush()
{
    portHandler_->flush();
}

// --- Sessions.

bool ProtocolTranslator::login(const HostObjectPtr& host)
{
    PD_REQUIRE(host);
    contextHost_ = host;
    if (portHandler_->isLoggedIn())
        return true;

    if (holdsLineBreak(host->username()) || holdsLineBreak(host->password())) {
        // Such a name or password would inject commands into the dialogue.
        setError("The user name or password contains a line break; nothing was sent.");
        observer().logError(PDFormat("%@: %@", host->host(), errorMessage_));
        return false;
    }

    beginSession();
    bool loggedIn = false;
    if (openConnection(host)) {
        if (!userLogin()) {
            observer().logError(PDFormat("%@: %@", host->host(), errorMessage_));
            logOut();
        } else if (!passwordLogin()) {
            observer().logCritical(PDFormat("%@: %@", host->host(), errorMessage_));
            logOut();
        } else {
            loggedIn = true;
        }
    }
    if (!loggedIn)
        portHandler_->closePort();
    return loggedIn;
}

bool ProtocolTranslator::openConnection(const HostObjectPtr& host)
{
    connectResponse_.clear();
    const PDConnectionSecurity security = host->security();
    int port = host->userPort();
    if (port == 0)
        port = security == PDConnectionSecurity::TLS ? HostObject::standardPort(protocol(), security) : host->port();
    if (port == 0) {
        setError("%@", PDFormat("%@ has no standard port for TLS; give the account a port of its own.", protocol()));
        observer().logError(PDFormat("%@: %@", host->host(), errorMessage_));
        return false;
    }
    portHandler_->setSecurity(security == PDConnectionSecurity::TLS ? PDConnectionSecurity::TLS
                                                                    : PDConnectionSecurity::None);
    if (!portHandler_->openPort(port, host->host())) {
        observer().logError(PDFormat("%@: %@", host->host(), portHandler_->error()));
        return false;
    }
    auto greeting = portHandler_->nextString();
    if (!greeting) {
        observer().logError(PDFormat("%@: %@", host->host(), portHandler_->error()));
        return false;
    }
    connectResponse_ = *greeting;
    if (security == PDConnectionSecurity::STARTTLS) {
        setError("%@", "");
        if (!startTLS()) {
            if (errorMessage_.empty())
                setError("%@", portHandler_->error());
            observer().logError(PDFormat("%@: %@", host->host(), errorMessage_));
            return false;
        }
    }
    return true;
}

bool ProtocolTranslator::startTLS()
{
    setError("%@", PDFormat("%@ offers no STARTTLS here; choose TLS or None for the account.", protocol()));
    return false;
}

std::optional<std::string> ProtocolTranslator::uniqueIdAtIndex(int)
{
    return std::nullopt;
}

std::optional<int> ProtocolTranslator::uniqueIdCount()
{
    return std::nullopt;
}

std::vector<HeaderPtr> ProtocolTranslator::listingSession(
    const HostObjectPtr& host, const std::function<void(int count, std::vector<HeaderPtr>& headers)>& list)
{
    PD_REQUIRE(host);
    std::vector<HeaderPtr> headers;
    SessionObserver& progress = observer();
    const unsigned savedMaximum = progress.progressMaximum();
    setContextHost(host);
    auto finish = [&] {
        closeSession();
        progress.setProgressMaximum(savedMaximum);
        progress.setProgress(kGaugeFull);
    };
    try {
        if (login(host)) {
            int n = numberOfMessages();
            if (n >= 1) {
                unsigned maximum = static_cast<unsigned>(n * 1.2);
                progress.setProgressMaximum(maximum);
                progress.setProgress(maximum / 10);
            }
            list(n, headers);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return headers;
}

bool ProtocolTranslator::refusesClearTextPassword()
{
    if (portHandler_->isEncrypted() || portHandler_->isLoopback())
        return false;
    setError("%@", "The password is not sent over an unencrypted connection to another machine; choose TLS "
                   "or STARTTLS for the account.");
    return true;
}

void ProtocolTranslator::commitRetrievedIds()
{
    if (uniqueIdStorePath_.empty() || (retrievedIds_.empty() && listedIds_.empty()))
        return;
    UniqueIdStore store(uniqueIdStorePath_);
    store.retainOnly(listedIds_);
    retrievedIds_.forEach([&](std::string_view id) { store.add(id); });
    store.save();
}

bool ProtocolTranslator::stillTheRetrievedMessage(int index)
{
    // Without ids from the retrieval the numbers are all there is to go by.
    if (retrievedIds_.empty())
        return true;
    auto expected = retrievedIds_.find(index);
    std::optional<std::string> actual = uniqueIdAtIndex(index);
    if (expected && actual == *expected)
        return true;
    observer().logError(PDFormat("%@: message %d on the server is no longer the one that was retrieved; it "
                                 "was not deleted.",
                                 hostName(), index));
    return false;
}

void ProtocolTranslator::closeSession()
{
    try {
        logOut();
    } catch (...) {
        // The session is being abandoned; the connection is closed below either way.
    }
    portHandler_->closePort();
}

int ProtocolTranslator::retrieveMailFrom(const HostObjectPtr& host, std::vector<int>* retrievedIndices)
{
    return retrieveIndices(nullptr, host, retrievedIndices);
}

int ProtocolTranslator::retrieveMail(const std::vector<int>& indices, const HostObjectPtr& host)
{
    return retrieveIndices(&indices, host, nullptr);
}

void ProtocolTranslator::setBatchHandler(BatchHandler handler, std::uint64_t batchBytes)
{
    batchHandler_ = std::move(handler);
    batchBytes_ = batchBytes;
}

void ProtocolTranslator::deliverBatch(const std::vector<int>& numbers)
{
    finishTempFile();
    if (!writeMessagesToMailDestination())
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unable to deliver the retrieved messages to %@", mailDestination_));
    batchHandler_(numbers);
    // The batch is stored: its messages are remembered now, so a fetch killed before its
    // end does not bring them again.
    try {
        commitRetrievedIds();
    } catch (const std::exception& e) {
        PD_LOG_ERROR("ProtocolTranslator", PDFormat("Unable to remember the messages retrieved from %@: %@", hostName(), e.what()));
    }
    if (!openTempFile())
        PDException::raise(NSInternalInconsistencyException, kTempFileLockError);
}

int ProtocolTranslator::retrieveIndices(const std::vector<int>* listed, const HostObjectPtr& host,
                                        std::vector<int>* retrievedIndices)
{
    PD_REQUIRE(host);
    std::vector<int> indices;
    int count = 0;
    SessionObserver& report = observer();
    report.setProgress(0);
    report.synchronizeProgress();
    keepTempFile_ = false;
    if (retrievedIndices)
        retrievedIndices->clear();

    bool savedReadSetting = retrieveReadMessages_;
    bool readSettingChanged = false;
    auto restoreReadSetting = [&] {
        if (readSettingChanged) {
            retrieveReadMessages_ = savedReadSetting;
            readSettingChanged = false;
        }
    };
    auto abandon = [&] {
        retrieving_ = false;
        restoreReadSetting();
        report.setProgress(kGaugeFull);
        report.synchronizeProgress();
        closeTempFile();
        closeSession();
    };

    try {
        if (!openTempFile()) {
            report.setProgress(kGaugeFull);
            closeSession();
            report.logError(kTempFileLockError);
            return 0;
        }
        if (!login(host)) {
            report.setProgress(kGaugeFull);
            closeTempFile();
            removeTempFile();
            closeSession();
            return 0;
        }

        sessionLost_ = false;
        int available = numberOfMessages();
        std::optional<UniqueIdStore> known;
        if (listed) {
            savedReadSetting = retrieveReadMessages_;
            retrieveReadMessages_ = true;
            readSettingChanged = true;
        } else {
            retrievedIds_.clear();
            listedIds_.clear();
            if (!uniqueIdStorePath_.empty()) {
                known.emplace(uniqueIdStorePath_);
                // A listing of ids names the messages there are; the count is only a claim.
                if (available > 0) {
                    uniqueIdAtIndex(1); // asks for the listing
                    if (auto listedCount = uniqueIdCount())
                        available = std::min(available, *listedCount);
                }
            }
        }
        // The numbers are planned in bounded runs, so a count that lies sizes no allocation.
        constexpr std::size_t kRun = 100000;
        long long next = 1; // past INT_MAX when a count of INT_MAX is used up
        bool listedTaken = false;
        auto nextRun = [&] {
            std::vector<int> run;
            if (listed) {
                if (!listedTaken)
                    run = *listed;
                listedTaken = true;
                return run;
            }
            while (next <= available && run.size() < kRun) {
                const int i = static_cast<int>(next++);
                std::optional<std::string> id = known ? uniqueIdAtIndex(i) : std::nullopt;
                if (id)
                    listedIds_.set(i, *id);
                // Already stored here: the account keeps its mail, and it came before.
                if (id && !retrieveReadMessages_ && known->contains(*id))
                    continue;
                run.push_back(i);
            }
            return run;
        };
        const std::size_t total = listed ? listed->size() : static_cast<std::size_t>(std::max(available, 0));
        unsigned step = total == 0 ? 0 : static_cast<unsigned>(kGaugeMessages / total);
        unsigned value = report.progress();

        std::size_t batchStart = 0; // where the messages of the open batch begin in indices
        retrieving_ = true;
        for (std::vector<int> wanted = nextRun(); !wanted.empty(); wanted = nextRun()) {
            if (std::all_of(wanted.begin(), wanted.end(), [&](int index) { return index <= available; }))
                willRetrieve(wanted);
            for (int index : wanted) {
                if (index > available) {
                    report.setProgress(kGaugeFull);
                    PDException::raise(NSRangeException,
                                       PDFormat("Index (%d) beyond number of messages (%d)", index,
                                                available));
                }
                std::uint64_t start = spool_->position();
                if (retrieveMessageAtIndex(index)) {
                    indices.push_back(index);
                    ++count;
                    // Asked again rather than kept twice: the listing is in memory.
                    if (known && !listed) {
                        if (auto id = uniqueIdAtIndex(index))
                            retrievedIds_.set(index, *id);
                    }
                    if (batchHandler_ && spool_->position() >= batchBytes_) {
                        deliverBatch(std::vector<int>(indices.begin() + static_cast<std::ptrdiff_t>(batchStart),
                                                      indices.end()));
                        batchStart = indices.size();
                    }
                } else {
                    // Whatever a failed or skipped message left behind must not reach a mailbox.
                    spool_->cutBack(start);
                }
                // Told only when it moves: each report is a hand-off to the main thread.
                if (step != 0) {
                    value += step;
                    report.setProgress(value);
                    report.synchronizeProgress();
                }
                // With the connection gone nothing more comes: the rest is not asked for.
                if (!portHandler_->isLoggedIn()) {
                    sessionLost_ = true;
                    next = static_cast<long long>(available) + 1;
                    break;
                }
                if (!hasRepliesAhead())
                    flush();
            }
        }

        retrieving_ = false;
        restoreReadSetting();
        finishTempFile();
        if (count != 0 && !writeMessagesToMailDestination()) {
            // Not in the destination: report nothing retrieved, so nothing is deleted on
            // the server.
            count = 0;
            indices.clear();
            retrievedIds_.clear();
            // Dropped without logging out: a protocol that acknowledges with deletion
            // (POP2's ACKD) commits nothing without its QUIT.
            portHandler_->closePort();
        }
        if (!keepTempFile_)
            removeTempFile();

        report.setProgress(kGaugeFull);
        report.synchronizeProgress();
        closeSession();
    } catch (const PDException& e) {
        // A spool that is not whole on disk is never appended: nothing counts as retrieved.
        bool spoolFailed = spool_ && spool_->failed();
        abandon();
        if (!keepTempFile_)
            removeTempFile();
        if (!spoolFailed)
            throw;
        report.logCritical(PDFormat(kSpoolWriteError, host->host(), e.reason()));
        return 0;
    } catch (...) {
        abandon();
        if (!keepTempFile_)
            removeTempFile();
        throw;
    }
    if (retrievedIndices)
        *retrievedIndices = std::move(indices);
    return count;
}

bool ProtocolTranslator::deleteMail(const std::vector<int>& indices, const HostObjectPtr& host,
                                    int* failedIndex)
{
    PD_REQUIRE(host);
    if (indices.empty() || !deleteMessages_)
        return true;
    return deleteInSession(host, [&] { return indices; }, failedIndex, true);
}

bool ProtocolTranslator::deleteMailFrom(const HostObjectPtr& host)
{
    PD_REQUIRE(host);
    if (!deleteMessages_)
        return true;
    return deleteInSession(host, [this] {
        std::vector<int> all(static_cast<size_t>(std::max(numberOfMessages(), 0)));
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = static_cast<int>(i) + 1;
        return all;
    }, nullptr, false);
}

bool ProtocolTranslator::deleteInSession(const HostObjectPtr& host, const std::function<std::vector<int>()>& indicesToDelete,
                                         int* failedIndex, bool onlyRetrieved)
{
    SessionObserver& progress = observer();
    progress.setProgress(0);
    bool succeeded = false;
    try {
        if (login(host)) {
            std::vector<int> indices = indicesToDelete();
            if (onlyRetrieved)
                std::erase_if(indices, [this](int index) { return !stillTheRetrievedMessage(index); });
            succeeded = deleteMessagesAtIndices(indices, failedIndex);
            // The protocol's logout is what commits deletions on servers that defer them.
            logOut();
            flush();
        } else {
            logOut();
        }
        portHandler_->closePort();
    } catch (...) {
        closeSession();
        progress.setProgress(kGaugeFull);
        throw;
    }
    progress.setProgress(kGaugeFull);
    return succeeded;
}

// --- The temporary file.

bool ProtocolTranslator::obtainLock(PDLockFile& lock, const std::string& error,
                                    const std::string& message)
{
    // A presenter that always answers "Yes" (the headless one does) must not keep a
    // session waiting forever: after this many questions the answer is "No".
    constexpr int kMostQuestions = 10;
    bool force = false;
    for (int asked = 0; !lock.lockWithForce(force); ++asked) {
        if (asked == kMostQuestions)
            return false;
        int answer = observer().requestResponse(error, ErrorHandler::processName(), message,
                                                "Yes", "No", "Force");
        if (answer == AlertPresenter::AlternateReturn)
            return false;
        force = answer == AlertPresenter::OtherReturn;
    }
    return true;
}

std::unique_ptr<SpoolWriter> ProtocolTranslator::createSpool(const std::string& path)
{
    return SpoolWriter::create(path);
}

bool ProtocolTranslator::openTempFile()
{
    removeStaleTemporaryFiles(PDSystem::temporaryDirectory(), PDSystem::loginName());
    if (!obtainLock(*tempFileLock_, kTempFileLockError,
                    PDFormat("Temporary mail file %@ is currently locked.  Would you like to "
                             "attempt to obtain the lock again?",
                             tempMailFile_)))
        return false;

    spool_.reset();
    try {
        spool_ = createSpool(tempMailFile_);
    } catch (const PDException&) {
    }
    if (!spool_) {
        tempFileLock_->unlock();
        observer().logCritical("Unable to open temporary mail file.");
        return false;
    }
    return true;
}

void ProtocolTranslator::finishTempFile()
{
    PD_ASSERT(spool_);
    spool_->finish();
    spool_.reset();
    closeTempFile();
}

void ProtocolTranslator::closeTempFile()
{
    spool_.reset();
    if (tempFileLock_->hasLock() && !tempFileLock_->unlock()) {
        observer().logError(PDFormat("Problem unlocking temporary mail file: %s", std::strerror(errno)));
        ::unlink(tempFileLock_->lockFilePath().c_str());
    }
}

void ProtocolTranslator::removeTempFile()
{
    // Under the lock, so a file another translator of this process has just opened on
    // the same path is never taken away from it.
    bool held = tempFileLock_->hasLock();
    if (!held && !tempFileLock_->lock())
        return;
    ::unlink(tempMailFile_.c_str());
    if (!held)
        tempFileLock_->unlock();
}

void ProtocolTranslator::writeBytes(std::string_view bytes)
{
    PD_ASSERT(spool_);
    spool_->write(bytes);
}

void ProtocolTranslator::writeLine(std::string_view line)
{
    if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n") {
        writeBytes(line.substr(0, line.size() - 2));
        writeBytes("\n");
    } else {
        writeBytes(line);
    }
}

void ProtocolTranslator::writeCString(const char* line)
{
    PD_REQUIRE(line);
    writeLine(std::string_view(line));
}

void ProtocolTranslator::writeFormattedLine(std::string text)
{
    writeLine(text);
}

std::string ProtocolTranslator::mailFromWithHeader(const HeaderPtr& header) const
{
    if (header) {
        if (auto mailFrom = header->mailFrom())
            return *mailFrom;
    }
    std::time_t when = -1;
    if (header) {
        if (auto date = header->date())
            when = parseFreeFormDate(withoutLineEnd(*date));
    }
    if (when == -1)
        when = std::time(nullptr);
    std::string sender;
    if (header) {
        if (auto from = header->from())
            sender = plainAddress(*from);
    }
    if (sender.empty())
        sender = "Pellwin";
    char text[64];
    if (!::ctime_r(&when, text))
        std::snprintf(text, sizeof text, "Thu Jan  1 00:00:00 1970\n");
    return PDFormat("%@ %s", sender, text);
}

void ProtocolTranslator::correctHeader(const HeaderPtr& header) const
{
    if (header && !header->mailFrom())
        header->setMailFrom(mailFromWithHeader(header));
}

void ProtocolTranslator::writeHeader(const HeaderPtr& header)
{
    if (!header) {
        writeLine(PDFormat("From %@", mailFromWithHeader(header)));
        return;
    }
    correctHeader(header);
    writeBytes(header->descriptionWithNewline(false));
}

void ProtocolTranslator::writeHeaderAsReceived(const HeaderPtr& header, std::string_view lines)
{
    if (!lines.starts_with("From ")) {
        std::string separator = "From " + mailFromWithHeader(header);
        if (!separator.ends_with('\n'))
            separator += '\n';
        writeBytes(separator);
    }
    for (bool first = true; !lines.empty(); first = false) {
        auto end = lines.find('\n');
        std::string_view line = lines.substr(0, end == std::string_view::npos ? lines.size() : end + 1);
        lines.remove_prefix(line.size());
        if (!first && line.starts_with("From "))
            writeBytes(">");
        writeLine(line);
        if (!line.ends_with('\n'))
            writeBytes("\n");
    }
}

// --- Delivering.

void ProtocolTranslator::releaseLocks()
{
    if (tempFileLock_->hasLock())
        tempFileLock_->unlock();
    if (mailFileLock_->hasLock())
        mailFileLock_->unlock();
}

bool ProtocolTranslator::writeMessagesToMailDestination()
{
    if (!mailDestination_.empty() && mailDestination_.front() == '|')
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("%@ %@: piped destinations not supported on WIN32",
                                    "ProtocolTranslator", "writeMessagesToMailDestination"));

    if (!obtainLock(*mailFileLock_, kSpoolLockError,
                    PDFormat("Mail destination %@ is locked by another process.  Would you "
                             "like to attempt to obtain the lock again?",
                             mailDestination_))) {
        attemptToSaveMessages();
        return false;
    }

    int destination = ::open(mailDestination_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                             0600);
    if (destination < 0) {
        observer().logCritical("Unable to open mail destination.");
        releaseLocks();
        attemptToSaveMessages();
        return false;
    }
    if (!tempFileLock_->lock()) {
        observer().logCritical(PDFormat("Temporary mail file is locked by another process (pid %d)",
                                        tempFileLock_->lockingProcess()));
        ::close(destination);
        releaseLocks();
        attemptToSaveMessages();
        return false;
    }
    int source = ::open(tempMailFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        observer().logCritical("Unable to open temporary mail file.");
        ::close(destination);
        releaseLocks();
        attemptToSaveMessages();
        return false;
    }

    struct stat before {};
    bool copied = ::fstat(destination, &before) == 0 && copyAll(source, destination) &&
                  (!synchronizesMailDestination_ || ::fsync(destination) == 0);
    if (!copied) {
        int failure = errno;
        // A partial copy would leave half a message in the mailbox: cut it back off.
        if (::ftruncate(destination, before.st_size) == 0)
            ::fsync(destination);
        observer().logCritical(PDFormat("Unable to write to mail destination %@: %s",
                                        mailDestination_, std::strerror(failure)));
    }
    ::close(source);
    ::close(destination);
    if (!copied) {
        releaseLocks();
        attemptToSaveMessages();
        return false;
    }
    closeTempFile();
    releaseLocks();
    return true;
}

std::string ProtocolTranslator::saveFilePath() const
{
    return PDSystem::standardizePath(PDFormat("%@/Pellwin.%@.%d.%ld.save",
                                              PDSystem::temporaryDirectory(),
                                              PDSystem::loginName(), static_cast<int>(::getpid()),
                                              static_cast<long>(std::time(nullptr))));
}

bool ProtocolTranslator::attemptToSaveMessages()
{
    std::string path;
    bool saved = false;
    try {
        path = saveFilePath();
        int source = ::open(tempMailFile_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        saved = source >= 0 && target >= 0 && copyAll(source, target) && ::fsync(target) == 0;
        if (source >= 0)
            ::close(source);
        if (target >= 0) {
            ::close(target);
            if (!saved)
                ::unlink(path.c_str());
        }
    } catch (const PDException&) {
        saved = false;
    }
    if (!saved) {
        notifyOfSeriousMailWritingFailure();
        return false;
    }
    observer().logCritical(PDFormat("Pellwin was unable to write your mail messages to %@.  "
                                    "Pellwin has saved the downloaded messages in %@.  You "
                                    "should attempt to recover these messages in the near "
                                    "future.",
                                    mailDestination_, path));
    return true;
}

void ProtocolTranslator::notifyOfSeriousMailWritingFailure()
{
    // The messages exist nowhere else on this machine: the file stays for the user.
    keepTempFile_ = true;
    observer().logCritical(PDFormat("Pellwin was unable to write your mail messages to %@.  "
                                    "You should attempt to recover the messages that have been "
                                    "downloaded in %@ BEFORE clicking OK.",
                                    mailDestination_, tempMailFile_));
}
