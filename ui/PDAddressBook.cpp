/*
 * Keeps an address book made of system users, system groups and the personal groups read from an
 * alias file, and expands group names into addresses. The system parts are fixed when a book is
 * constructed; the personal groups can be replaced, saved or read again from another path. Each
 * such change passes through setPersonalGroups(), which rebuilds the sorted completion list and
 * the lowercase lookup that expansion uses. The book's methods share lock_ and call one another
 * while holding it, so it has to be a mutex that its owning thread can take again. A personal file
 * that cannot be read in full is never overwritten by a save.
 */
#include "ui/PDAddressBook.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDException.h"
#include "foundation/PDFile.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFileManagerExtensions.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDNotification.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDSystem.h"
#include "model/PDAddress.h"
#include "smtp/SMTPMailer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned long firstUserId = 1000;
constexpr unsigned long nobodyUserId = 65534;

// Accounts left out of the address book: 999 and 65534 are system accounts, 1000 is not.
bool isSystemAccount(unsigned long uid)
{
    return uid < firstUserId || uid == nobodyUserId;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string result;
    for (const std::string& part : parts) {
        // Tests the result, not the position, so empty parts at the front leave no separator: ""
        // and "a" give "a". writeAliases() then sees that the list does not read back and refuses
        // it.
        if (!result.empty())
            result += separator;
        result += part;
    }
    return result;
}

void sortUnique(std::vector<std::string>& names)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
}

// Missing is kept apart from Unreadable because a missing personal file may be created by a save,
// while an unreadable one must not be replaced.
enum class ReadResult { Read, Missing, Unreadable };

// The whole file; errno's text in *error when it cannot be read.
ReadResult readWholeFile(const std::string& path, std::string& contents, std::string* error)
{
    PDFileDescriptor::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        if (error)
            *error = std::strerror(errno);
        return ReadResult::Unreadable;
    }
    contents.clear();
    if (int code = PDFileDescriptor::readToEnd(fd.get(), contents)) {
        if (error)
            *error = std::strerror(code);
        return ReadResult::Unreadable;
    }
    return ReadResult::Read;
}

// The contents of a system file; nothing when it does not exist. One that cannot be read
// is logged and reads as empty.
std::optional<std::string> readSystemFile(const std::string& path, const char* kind)
{
    std::string contents;
    std::string error;
    switch (readWholeFile(path, contents, &error)) {
    case ReadResult::Missing:
        return std::nullopt;
    case ReadResult::Unreadable:
        PD_LOG_WARNING("PDAddressBook",
                       PDFormat("Received exception while attempting to load %s file %@: %@", kind, path, error));
        return std::string();
    case ReadResult::Read:
        break;
    }
    return contents;
}

// Written beside the destination with mode 0600, synchronized and renamed over it.
bool replaceFileAtomically(const std::string& path, const std::string& contents, std::string* error)
{
    // The temporary file is in the destination's own directory because rename() replaces a file in
    // one step only within a file system. Until then a failure leaves the old file untouched.
    std::string temporary = path + ".XXXXXX";
    PDFileDescriptor::Descriptor fd(::mkstemp(temporary.data()));
    if (!fd) {
        if (error)
            *error = PDFormat("cannot create a file beside %@: %s", path, std::strerror(errno));
        return false;
    }
    // The error code is a parameter so that errno is read at the call, before closing and
    // unlinking can change it.
    auto fail = [&](const char* format, int code) {
        fd.reset();
        ::unlink(temporary.c_str());
        if (error)
            *error = PDFormat(format, path, std::strerror(code));
        return false;
    };
    if (::fchmod(fd.get(), 0600) != 0)
        return fail("cannot write %@: %s", errno);
    if (int code = PDFileDescriptor::writeFully(fd.get(), contents))
        return fail("cannot write %@: %s", code);
    // The data must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0)
        return fail("cannot write %@: %s", errno);
    // close() can report a late write error, so its result is checked. release() gives up
    // ownership first, which keeps the descriptor from being closed a second time.
    if (::close(fd.release()) != 0)
        return fail("cannot write %@: %s", errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("cannot replace %@: %s", errno);
    // The new contents are already in place here, so a failure to synchronize the directory is
    // logged and the write still counts as done.
    try {
        PDSynchronizeDirectoryOfFile(path);
    } catch (const PDException& e) {
        PD_LOG_ERROR("PDAddressBook", e.reason());
    }
    return true;
}

// Why a group name would not read back as written; empty when it would.
std::string unwritableName(const std::string& name)
{
    if (name.empty())
        return "a group has no name";
    // The length of 4 is given so that the NUL is part of the set. The reader ends a name at its
    // first colon and an entry at a line break.
    if (name.find_first_of(std::string_view(":\r\n\0", 4)) != std::string::npos)
        return PDFormat("the group name '%@' holds a colon or a line break", name);
    // aliasesWithString() takes a leading '#' for a comment and a leading blank for a
    // continuation, and it trims blanks after the name.
    if (name[0] == '#' || PDString::hasWhitespacePrefix(name) || PDString::hasWhitespaceSuffix(name))
        return PDFormat("the group name '%@' begins with '#' or has blanks around it", name);
    return {};
}

std::string describeStack(const std::vector<std::string>& stack)
{
    return "(" + joined(stack, ", ") + ")";
}

std::vector<std::string> buildUsers(const PDAddressBook::SystemSources& sources)
{
    std::vector<std::string> found = sources.passwordFile
                                         ? PDAddressBook::usersWithPasswordFile(*sources.passwordFile).value_or(std::vector<std::string>{})
                                         : PDAddressBook::usersWithUserDatabase();
    std::set<std::string> users(found.begin(), found.end());
    // Observers get a pointer to the local set, so what they add or remove before the post returns
    // is in the list. The pointer must not be kept, since the set ends with this function.
    PDNotificationCenter::defaultCenter().postNotificationName(
        PDDidBuildSystemUsers, &users, PDUserInfo{{PDSystemUsersMutableSet, &users}});
    return {users.begin(), users.end()};
}

PDAliasDictionary buildGroups(const PDAddressBook::SystemSources& sources)
{
    PDAliasDictionary groups = PDAddressBook::aliasesWithAliasFile(sources.aliasFile).value_or(PDAliasDictionary{});
    PDNotificationCenter::defaultCenter().postNotificationName(
        PDDidBuildSystemGroups, &groups, PDUserInfo{{PDSystemGroupsMutableDictionary, &groups}});
    return groups;
}

} // namespace

// Class operations.

PDAddressBook& PDAddressBook::defaultBook()
{
    static PDAddressBook book(PDFileManager::resourceDirectory() + "/" + PDPersonalAliasFileName);
    return book;
}

void PDAddressBook::installAddressExpander()
{
    // The default book is looked up inside the lambda, so installing the expander does not read
    // any address file; the first expansion does.
    PDSMTPMailer::setAddressExpander([](const std::string& field) {
        return defaultBook().expandedAddressesWithString(field);
    });
}

std::vector<std::string> PDAddressBook::systemUsers()
{
    // Built on the first call and kept for the life of the process, so accounts added later do not
    // appear. Observers of the build notification must be registered before that call.
    static const std::vector<std::string> users = buildUsers(SystemSources{});
    return users;
}

PDAliasDictionary PDAddressBook::systemGroups()
{
    static const PDAliasDictionary groups = buildGroups(SystemSources{});
    return groups;
}

// Returns nothing for a missing file but an empty list for one that cannot be read. Duplicates and
// file order are kept here; buildUsers() sorts and merges.
std::optional<std::vector<std::string>> PDAddressBook::usersWithPasswordFile(const std::string& path)
{
    if (path.empty())
        PDException::raise(NSInternalInconsistencyException, "usersWithPasswordFile: no password file given");
    std::optional<std::string> read = readSystemFile(path, "password");
    if (!read)
        return std::nullopt;
    const std::string& contents = *read;
    std::vector<std::string> users;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos)
            end = contents.size();
        std::string_view line(contents.data() + start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ' ' || line[0] == '\t')
            continue;
        if (line.back() == '\r')
            line.remove_suffix(1);
        std::vector<std::string_view> fields;
        // Empty fields are kept so that positions hold: "ann::1000" splits into "ann", "" and
        // "1000", with the user id still at index 2.
        for (size_t from = 0;;) {
            size_t colon = line.find(':', from);
            fields.push_back(line.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
            if (colon == std::string_view::npos)
                break;
            from = colon + 1;
        }
        if (fields[0].empty())
            continue;
        // Only a purely numeric id can exclude an account. "daemon:x:1" is dropped and
        // "ann:x:1000" stays, as does a line whose id is absent or not a number.
        if (fields.size() > 2 && !fields[2].empty()
            && fields[2].find_first_not_of("0123456789") == std::string_view::npos
            && isSystemAccount(std::strtoul(std::string(fields[2]).c_str(), nullptr, 10)))
            continue;
        users.emplace_back(fields[0]);
    }
    return users;
}

std::vector<std::string> PDAddressBook::usersWithUserDatabase()
{
    // The database's iteration state is process-wide.
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::vector<std::string> users;
    ::setpwent();
    while (struct passwd* entry = ::getpwent()) {
        // The name is copied at once because the next getpwent() may overwrite the entry.
        if (entry->pw_name && *entry->pw_name && !isSystemAccount(entry->pw_uid))
            users.emplace_back(entry->pw_name);
    }
    ::endpwent();
    return users;
}

// Reads "name:address,address" entries, where a line beginning with a blank continues the entry
// above it. A malformed entry is skipped and the rest are still read; a caller that wants to
// reject the whole text passes problems and checks that it stays empty.
PDAliasDictionary PDAddressBook::aliasesWithString(std::string_view text, const std::string& path,
                                                   std::vector<std::string>* problems)
{
    PDAliasDictionary aliases;
    std::optional<std::string> entry;
    auto finish = [&] {
        if (!entry)
            return;
        // The pending entry is taken out before the checks, so a malformed one is gone whichever
        // way this returns.
        std::string collected = std::move(*entry);
        entry.reset();
        size_t colon = collected.find(':');
        if (colon == std::string::npos || colon == 0) {
            if (problems)
                problems->push_back(PDFormat("the line '%@' names no group", collected));
            return;
        }
        std::string name = PDString::stringWithoutWhitespaceSuffix(std::string_view(collected).substr(0, colon));
        std::string_view members = std::string_view(collected).substr(colon + 1);
        std::vector<std::string> addresses;
        try {
            // Parsed for the check only: the members are kept as written.
            (void)PDAddress::addressesWithString(members);
            addresses = emailStringsWithString(members);
        } catch (const PDException&) {
            PD_LOG_ERROR("Error", PDFormat("Unable to parse address line '%@' in file: %@", collected, path));
            if (problems)
                problems->push_back(PDFormat("the addresses of '%@' cannot be parsed", name));
            return;
        }
        // A name that occurs twice gathers the members of both entries, in the order of the text.
        std::vector<std::string>& group = aliases[name];
        group.insert(group.end(), addresses.begin(), addresses.end());
    };

    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // A blank line or a comment also closes the entry, so an indented line after it continues
        // nothing and is reported.
        if (line.empty() || line[0] == '#') {
            finish();
        } else if (line[0] == ' ' || line[0] == '\t') {
            if (entry)
                entry->append(line.substr(1));
            else if (problems)
                problems->push_back(PDFormat("the line '%@' continues no entry", line));
        } else {
            finish();
            entry = std::string(line);
        }
    }
    // The last entry has no following line to close it.
    finish();
    return aliases;
}

std::optional<PDAliasDictionary> PDAddressBook::aliasesWithAliasFile(const std::string& path)
{
    if (path.empty())
        PDException::raise(NSInternalInconsistencyException, "aliasesWithAliasFile: no alias file given");
    std::optional<std::string> contents = readSystemFile(path, "alias");
    if (!contents)
        return std::nullopt;
    return aliasesWithString(*contents, path);
}

// Checks each group before anything is written, so one that would not read back leaves the
// existing file as it was.
bool PDAddressBook::writeAliases(const PDAliasDictionary& aliases, const std::string& path,
                                 std::string* error)
{
    std::string text;
    for (const auto& [name, members] : aliases) {
        std::string problem = unwritableName(name);
        std::string line = joined(members, ",");
        if (problem.empty()) {
            // Members must come back as they are and must parse, or the file would be
            // set aside as damaged when it is next read.
            bool readsBack = line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos
                             && emailStringsWithString(line) == members;
            if (readsBack) {
                try {
                    (void)PDAddress::addressesWithString(line);
                } catch (const PDException&) {
                    readsBack = false;
                }
            }
            if (!readsBack)
                problem = PDFormat("the members of '%@' are not a list of addresses", name);
        }
        if (!problem.empty()) {
            if (error)
                *error = PDFormat("%@ cannot be written: %@", path, problem);
            return false;
        }
        text += PDFormat("%@:%@\n", name, line);
    }
    return replaceFileAtomically(path, text, error);
}

std::vector<std::string> PDAddressBook::emailStringsWithString(std::string_view text)
{
    return PDAddress::addressStringsWithString(text);
}

// The book.

PDAddressBook::PDAddressBook(SystemSources sources, const std::string& personalGroupsPath)
    : users_(buildUsers(sources)), groups_(buildGroups(sources))
{
    // Must come after users_ and groups_ are set, because reading the personal file ends in
    // buildAliases(), which uses both.
    setPersonalGroupsPath(personalGroupsPath);
}

PDAddressBook::PDAddressBook(const std::string& personalGroupsPath)
    : users_(systemUsers()), groups_(systemGroups())
{
    setPersonalGroupsPath(personalGroupsPath);
}

PDAliasDictionary PDAddressBook::personalGroups() const
{
    std::lock_guard guard(lock_);
    return personalAliases_;
}

void PDAddressBook::setPersonalGroups(PDAliasDictionary groups)
{
    std::lock_guard guard(lock_);
    personalAliases_ = std::move(groups);
    buildAliases();
}

// The groups take effect in memory even when this returns false, so the book and its file can then
// differ.
bool PDAddressBook::savePersonalGroups(PDAliasDictionary groups, std::string* error)
{
    // Held across the change and the write, so another thread cannot replace the groups between
    // the two.
    std::lock_guard guard(lock_);
    setPersonalGroups(std::move(groups));
    // Set when the file was unreadable, or damaged and impossible to move aside. Writing now would
    // destroy contents the book never took in.
    if (keepPersonalFile_) {
        if (error)
            *error = PDFormat("%@ could not be read and is left as it is; the change is not saved",
                              personalAliasesPath_);
        return false;
    }
    return writeAliases(personalAliases_, personalAliasesPath_, error);
}

std::string PDAddressBook::personalGroupsPath() const
{
    std::lock_guard guard(lock_);
    return personalAliasesPath_;
}

// The personal groups in memory are replaced by what the new path holds; changes not saved are
// lost.
void PDAddressBook::setPersonalGroupsPath(const std::string& path)
{
    std::lock_guard guard(lock_);
    personalAliasesPath_ = PDSystem::standardizePath(path);
    readPersonalGroups();
}

std::string PDAddressBook::personalGroupsProblem() const
{
    std::lock_guard guard(lock_);
    return personalProblem_;
}

// Called with lock_ held. A file is taken whole or not at all: one bad entry makes the book start
// without personal groups, unlike a system alias file, where only the bad entry is lost.
void PDAddressBook::readPersonalGroups()
{
    const std::string& path = personalAliasesPath_;
    personalProblem_.clear();
    keepPersonalFile_ = false;

    std::string contents;
    std::string error;
    PDAliasDictionary groups;
    switch (readWholeFile(path, contents, &error)) {
    // No file is the normal start: the groups are empty, there is no problem to report, and a save
    // may create the file.
    case ReadResult::Missing:
        break;
    case ReadResult::Unreadable:
        keepPersonalFile_ = true;
        personalProblem_ = PDFormat("The personal address file %@ cannot be read (%@); it is left "
                                    "as it is and changes to personal addresses are not saved.",
                                    path, error);
        break;
    case ReadResult::Read: {
        std::vector<std::string> problems;
        if (contents.find('\0') != std::string::npos)
            problems.push_back("it holds a NUL byte");
        else
            groups = aliasesWithString(contents, path, &problems);
        if (problems.empty())
            break;
        // The entries that did parse are dropped too, so the book does not pass off part of the
        // file as the whole.
        groups.clear();
        std::string aside = path + ".damaged";
        // Finds a free name so that an earlier damaged copy is not replaced. If "x.damaged" and
        // "x.damaged.1" exist, the file becomes "x.damaged.2".
        for (int n = 1; PDSystem::fileExists(aside); ++n)
            aside = PDFormat("%@.damaged.%d", path, n);
        // Once the file is moved aside its path is free, so saving stays allowed and cannot touch
        // the damaged contents.
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            personalProblem_ = PDFormat("The personal address file %@ is damaged (%@); it has been "
                                        "kept as %@ and the address book starts with no personal "
                                        "addresses.",
                                        path, problems.front(), aside);
        } else {
            keepPersonalFile_ = true;
            personalProblem_ = PDFormat("The personal address file %@ is damaged (%@) and could not "
                                        "be moved aside (%s); it is left as it is and changes to "
                                        "personal addresses are not saved.",
                                        path, problems.front(), std::strerror(errno));
        }
        break;
    }
    }
    if (!personalProblem_.empty()) {
        PD_LOG_ERROR("PDAddressBook", personalProblem_);
        ErrorHandler::mainHandler().presentCritical(personalProblem_);
    }
    // Runs for each outcome, with empty groups after a failure, so that nothing from a previous
    // path remains in the derived lists.
    setPersonalGroups(std::move(groups));
}

// Derives both lists from scratch; the caller holds lock_. addresses_ offers users, group names
// and members from system and personal groups, whereas the lookup holds personal groups only, so a
// system group's name is offered but not expanded.
void PDAddressBook::buildAliases()
{
    addresses_ = users_;
    for (const PDAliasDictionary* dictionary : {&groups_, static_cast<const PDAliasDictionary*>(&personalAliases_)}) {
        for (const auto& [name, members] : *dictionary) {
            addresses_.push_back(name);
            addresses_.insert(addresses_.end(), members.begin(), members.end());
        }
    }
    personalAliasesLookup_.clear();
    for (const auto& [name, members] : personalAliases_)
        personalAliasesLookup_[PDString::lowercaseString(name)] = members;
    sortUnique(addresses_);
}

std::vector<std::string> PDAddressBook::addresses() const
{
    std::lock_guard guard(lock_);
    return addresses_;
}

// Follows personal groups depth first and appends the plain addresses in the order they are met.
// stack holds the lowercase names of the groups now being expanded, and seen the addresses already
// in the result, spelled as given.
void PDAddressBook::expand(const std::string& address, std::vector<std::string>& stack,
                           std::vector<std::string>& result, std::set<std::string>& seen) const
{
    const std::string key = PDString::lowercaseString(address);
    // Only a group still being expanded counts as circular. If a holds b and b holds a, expanding
    // a raises with the chain "(a, b)"; a group reached twice by separate branches is fine.
    if (std::find(stack.begin(), stack.end(), key) != stack.end())
        PDException::raise(NSInternalInconsistencyException,
                           PDFormat("Circular reference found in address chain: %@", describeStack(stack)));
    auto group = personalAliasesLookup_.find(key);
    if (group == personalAliasesLookup_.end()) {
        if (seen.insert(address).second)
            result.push_back(address);
        return;
    }
    stack.push_back(key);
    for (const std::string& member : group->second)
        if (!member.empty() && !seen.count(member))
            expand(member, stack, result, seen);
    stack.pop_back();
}

std::vector<std::string> PDAddressBook::expandAddress(const std::string& address) const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> stack;
    std::vector<std::string> result;
    std::set<std::string> seen;
    expand(address, stack, result, seen);
    return result;
}

std::vector<std::string> PDAddressBook::expandedAddressesWithString(std::string_view text) const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (const std::string& address : emailStringsWithString(text)) {
        std::vector<std::string> stack;
        expand(address, stack, result, seen);
    }
    return result;
}

// Matches at the start of an entry only, ignoring case. Results follow the sorted order of
// addresses_ and hold no exact duplicates.
std::vector<std::string> PDAddressBook::addressesWithSubstring(std::string_view prefix) const
{
    std::lock_guard guard(lock_);
    std::vector<std::string> matches;
    for (const std::string& candidate : addresses_)
        if (PDString::hasPrefixIgnoringCase(candidate, prefix))
            matches.push_back(candidate);
    return matches;
}
