// The address book: every name the composer can complete (system users, system groups and
// their members, personal groups and their members) and the expansion of personal group
// names into their member addresses when a message is sent.
//
// Alias files, system and personal, are read line by line: "#" lines and empty lines end
// the entry being collected, a line beginning with a blank or a tab continues it (without
// that first character), any other line starts a new entry "name: address, address".
// Personal groups are written back one line "name:a,b" each, atomically, mode 0600.
//
// A personal file that holds an entry the book cannot take back (no name, members that do
// not parse, a NUL byte) would lose that entry on the next save, so the whole file is moved
// aside as "<file>.damaged", the problem is shown and the book starts with no personal
// groups. A file that cannot be read at all is left alone and never overwritten.
//
// The book locks itself: the mailer may expand recipients on its delivery thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* PDDidBuildSystemUsers = "PDDidBuildSystemUsers";
inline constexpr const char* PDSystemUsersMutableSet = "PDSystemUsersMutableSet";
inline constexpr const char* PDDidBuildSystemGroups = "PDDidBuildSystemGroups";
inline constexpr const char* PDSystemGroupsMutableDictionary = "PDSystemGroupsMutableDictionary";
// The group that holds the single personal addresses in the alias file.
inline constexpr const char* PDPrivateUsersGroup = "Private Users";
// The personal alias file, in the application resource directory.
inline constexpr const char* PDPersonalAliasFileName = ".mailalias";
inline constexpr const char* PDSystemPasswordFile = "/etc/passwd";
inline constexpr const char* PDSystemAliasFile = "/etc/aliases";

// Group name -> member address texts.
using PDAliasDictionary = std::map<std::string, std::vector<std::string>>;

class PDAddressBook {
public:
    // Where the system's users and groups come from. Without a password file the users are
    // the accounts of the system's user database (getpwent).
    struct SystemSources {
        std::optional<std::string> passwordFile;
        std::string aliasFile = PDSystemAliasFile;
    };

    // The shared book: the system's sources and the personal file in the resource directory.
    static PDAddressBook& defaultBook();
    // Registers the expansion of recipient fields through the shared book with the mailer.
    static void installAddressExpander();

    // The system's users and groups, read once and cached; "PDDidBuildSystemUsers" and
    // "PDDidBuildSystemGroups" are posted with the collection before it is cached so that
    // observers may add to it.
    static std::vector<std::string> systemUsers();
    static PDAliasDictionary systemGroups();

    // User names of a password file, or none when it does not exist; accounts whose
    // user id is below 1000 (and "nobody", 65534) are system accounts and are left out.
    // An empty path raises NSInternalInconsistencyException.
    static std::optional<std::vector<std::string>> usersWithPasswordFile(const std::string& path);
    // The same from the system's user database.
    static std::vector<std::string> usersWithUserDatabase();
    // The groups of an alias file, or none when it does not exist. Bad entries are logged
    // and skipped.
    static std::optional<PDAliasDictionary> aliasesWithAliasFile(const std::string& path);
    // False, with the reason in *error, when a name or member cannot be written so that it
    // reads back the same, or when the file cannot be replaced.
    static bool writeAliases(const PDAliasDictionary& aliases, const std::string& path,
                             std::string* error = nullptr);
    // The address texts of a field (cut at the commas outside quotes).
    static std::vector<std::string> emailStringsWithString(std::string_view text);

    // The parsing of alias text, for the readers above. problems receives one text per
    // entry that was skipped.
    static PDAliasDictionary aliasesWithString(std::string_view text, const std::string& path,
                                               std::vector<std::string>* problems = nullptr);

    PDAddressBook(SystemSources sources, const std::string& personalGroupsPath);
    // The system's cached users and groups.
    explicit PDAddressBook(const std::string& personalGroupsPath);
    PDAddressBook(const PDAddressBook&) = delete;
    PDAddressBook& operator=(const PDAddressBook&) = delete;

    PDAliasDictionary personalGroups() const;
    // Copies the groups and rebuilds the candidate list; the file is not written.
    void setPersonalGroups(PDAliasDictionary groups);
    // Hands the groups to the book and writes them to the personal file; false with the
    // reason in *error when the file cannot be written (the book keeps the groups).
    bool savePersonalGroups(PDAliasDictionary groups, std::string* error = nullptr);

    std::string personalGroupsPath() const;
    // Reads that file (see the file comment for a damaged one) and takes its groups.
    void setPersonalGroupsPath(const std::string& path);
    // Why the personal file was set aside or cannot be used; empty when it is fine.
    std::string personalGroupsProblem() const;

    const std::vector<std::string>& users() const { return users_; }
    const PDAliasDictionary& groups() const { return groups_; }

    // The personal group's members, recursively, each once; the address itself when it
    // is not a personal group (names compared ignoring case); none for an empty group.
    // A group reached again through its own members raises
    // NSInternalInconsistencyException "Circular reference found in address chain: ...".
    std::vector<std::string> expandAddress(const std::string& address) const;
    // Every address of the field expanded, each once, in order of first mention.
    std::vector<std::string> expandedAddressesWithString(std::string_view text) const;
    // The candidates that begin with prefix, ignoring case, in sorted order.
    std::vector<std::string> addressesWithSubstring(std::string_view prefix) const;
    std::vector<std::string> addresses() const;

private:
    void buildAliases();
    void expand(const std::string& address, std::vector<std::string>& stack,
                std::vector<std::string>& result, std::set<std::string>& seen) const;
    void readPersonalGroups();

    const std::vector<std::string> users_;
    const PDAliasDictionary groups_;

    mutable std::recursive_mutex lock_;
    std::vector<std::string> addresses_;
    PDAliasDictionary personalAliases_;
    std::map<std::string, std::vector<std::string>> personalAliasesLookup_;
    std::string personalAliasesPath_;
    std::string personalProblem_;
    // The personal file could not be read or moved aside: it must not be replaced.
    bool keepPersonalFile_ = false;
};
