/*
 * Loads and saves the account list as one property list. loadHosts reads the file and hands it to
 * unarchive, which builds a HostObject from each record; saveHosts runs the list through archive
 * and writes the result back. Both hold the same lock and share keepFile_, which a failed move of
 * a damaged file sets and which makes later saves refuse. Exceptions raised along the way end here
 * as a message to the user and a false or empty result.
 */
#include "protocols/HostLoader.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "foundation/PDThread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

void showLoadProblem(const std::string& problem)
{
    ErrorHandler::mainHandler().logCritical(
        PDLocalizedString("There was a problem loading your hosts: %@\n\nPlease check "
                          "permissions on your home directory and try starting Pellwin again.",
                          ""),
        problem);
}

void showSaveProblem(const std::string& problem)
{
    ErrorHandler::mainHandler().logCritical(
        PDLocalizedString("There was a problem saving your hosts: %@\n\nPlease check "
                          "permissions on your home directory and try adding the host again.  "
                          "When you quit Pellwin, your host information will not be saved.",
                          ""),
        problem);
}

std::string describe(std::exception_ptr exception)
{
    PDThreadSupport::ExceptionText text = PDThreadSupport::describeException(exception);
    return text.name + ": " + text.reason;
}

} // namespace

// The loader is allocated once and never deleted, so references to it stay valid even while static
// objects are destroyed at exit.
HostLoader& HostLoader::defaultLoader()
{
    static HostLoader* loader = new HostLoader;
    return *loader;
}

HostLoader::HostLoader()
    : HostLoader(PDSystem::applicationSupportDirectory() + "/" + PDHostsFileName)
{
}

HostLoader::HostLoader(std::string path) : path_(PDSystem::standardizePath(path)) {}

PDPlist HostLoader::archive(const HostList& hosts)
{
    PDPlist::Array records;
    for (const HostObjectPtr& host : hosts) {
        // A null entry raises here; saveHosts drops nulls before it calls archive.
        PD_REQUIRE(host);
        records.push_back(host->encodeWithCoder());
    }
    return PDPlist(PDPlist::Dictionary{{"Version", std::to_string(fileVersion)},
                                       {"Hosts", PDPlist(std::move(records))}});
}

HostList HostLoader::unarchive(const PDPlist& root)
{
    const PDPlist* version = root.find("Version");
    if (!version || !version->isString())
        PDException::raise(NSInternalInconsistencyException, "hosts file without a Version");
    // Compared as text, so "01" is refused although it is the same number.
    if (version->string() != std::to_string(fileVersion))
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Unsupported hosts file version (%@)", version->string()));
    const PDPlist* records = root.find("Hosts");
    if (!records || !records->isArray())
        PDException::raise(NSInternalInconsistencyException, "hosts file without a Hosts list");
    HostList hosts;
    // initWithCoder raises on a bad record, so one damaged account rejects the whole list and not
    // just itself.
    for (const PDPlist& record : records->arrayValue())
        hosts.push_back(HostObject::initWithCoder(record));
    return hosts;
}

std::optional<HostList> HostLoader::loadHosts()
{
    std::lock_guard lock(lock_);
    struct stat info;
    // lstat does not follow links, so a dangling symbolic link counts as a file that is there.
    // Only ENOENT means "no file"; another error goes on to the read below instead of passing as
    // an empty list.
    if (::lstat(path_.c_str(), &info) != 0 && errno == ENOENT)
        return std::nullopt;

    std::string problem;
    try {
        return unarchive(PDPropertyList::readFile(path_));
    } catch (...) {
        problem = describe(std::current_exception());
    }

    // Nothing partial: the whole file is set aside and the list starts empty.
    std::string aside = path_ + ".damaged";
    // rename would replace an existing target, so a free name is looked for: ".damaged", then
    // ".damaged.1", ".damaged.2" and so on.
    for (int n = 1; PDSystem::fileExists(aside); ++n)
        aside = PDFormat("%@.damaged.%d", path_, n);
    if (std::rename(path_.c_str(), aside.c_str()) == 0) {
        keepFile_ = false;
        showLoadProblem(PDFormat("%@ (%@); the file has been kept as %@", path_, problem, aside));
    } else {
        keepFile_ = true;
        showLoadProblem(PDFormat("%@ (%@); the file could not be moved aside (%s) and will not "
                                 "be replaced",
                                 path_, problem, std::strerror(errno)));
    }
    return std::nullopt;
}

bool HostLoader::saveHosts(const HostList& hosts)
{
    std::lock_guard lock(lock_);
    // The file is looked for again, so one that has been taken away since no longer blocks the
    // save.
    if (keepFile_ && PDSystem::fileExists(path_)) {
        showSaveProblem(PDFormat("%@ could not be read and is left as it is", path_));
        return false;
    }
    try {
        HostList present;
        for (const HostObjectPtr& host : hosts)
            if (host)
                present.push_back(host);
        // "/a/b" gives "/a"; a file directly under the root gives an empty text, and there is no
        // directory to create.
        std::string directory = path_.substr(0, path_.rfind('/'));
        if (!directory.empty())
            PDSystem::createDirectories(directory, 0700);
        PDPropertyList::writeFile(path_, archive(present), 0600);
    } catch (...) {
        showSaveProblem(describe(std::current_exception()));
        return false;
    }
    keepFile_ = false;
    return true;
}
