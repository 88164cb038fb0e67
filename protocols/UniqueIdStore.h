// The unique ids (POP3 UIDL) of one account's messages that are already stored here, so
// that an account that keeps its mail on the server hands each message over once.
//
// One id a line in a file of the account's own, "UniqueIds/<user>_<host>_<protocol>" in
// the application support directory (mode 0600), replaced whole at each save. It is kept
// beside the hosts file rather than with the temporary files, which do not outlive a
// restart of the machine. An id is 1 to 70 printable ASCII characters without blanks;
// anything else is never an id.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class HostObject;

// Unique ids by message number, compactly: the ids in one string, a small entry a number.
// Numbers are kept in order; one given again replaces its id.
class UniqueIdList {
public:
    void set(int number, std::string_view id);
    std::optional<std::string_view> find(int number) const;
    // The highest number given; nothing when empty.
    std::optional<int> highest() const;
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear();
    // Calls visit with each id, in the order of the numbers.
    template <typename Visit>
    void forEach(Visit visit) const
    {
        for (const auto& entry : entries_)
            visit(std::string_view(arena_).substr(entry.offset, entry.length));
    }

private:
    struct Entry {
        int number;
        std::uint32_t offset;
        std::uint8_t length;
    };
    std::string arena_;
    std::vector<Entry> entries_;
};

class UniqueIdStore {
public:
    // Reads the file; a missing or unreadable one gives an empty store (an unreadable one
    // is logged).
    explicit UniqueIdStore(std::string path);
    static std::string defaultPath(const HostObject& host);

    static bool isUniqueId(std::string_view text);

    const std::string& path() const { return path_; }
    bool contains(std::string_view id) const;
    std::set<std::string> ids() const;
    void add(std::string_view id);
    void remove(std::string_view id);
    // Forgets the ids not in present: the messages the server no longer holds.
    void retainOnly(const std::set<std::string>& present);
    void retainOnly(const UniqueIdList& present);
    // Replaces the file; raises PDFileException when it cannot be written.
    void save() const;

private:
    // An id's place in arena_.
    struct Ref {
        std::uint32_t offset;
        std::uint8_t length;
    };
    std::string_view view(Ref ref) const { return std::string_view(arena_).substr(ref.offset, ref.length); }
    // Sorts the ids added since the last look and drops the second copies.
    void settle() const;
    template <typename Keep>
    void retainIf(Keep keep);

    std::string path_;
    // The ids back to back, and where each is: a set of strings took some 100 bytes an id.
    std::string arena_;
    mutable std::vector<Ref> refs_;
    mutable bool settled_ = true;
};
