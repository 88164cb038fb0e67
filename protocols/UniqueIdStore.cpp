#include "protocols/UniqueIdStore.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "protocols/HostObject.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

UniqueIdStore::UniqueIdStore(std::string path) : path_(std::move(path))
{
    PDFileDescriptor::Descriptor fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT)
            PD_LOG_ERROR("UniqueIdStore", PDFormat("Unable to read %@: %s", path_, std::strerror(errno)));
        return;
    }
    std::string text;
    if (PDFileDescriptor::readToEnd(fd.get(), text) != 0) {
        PD_LOG_ERROR("UniqueIdStore", PDFormat("Unable to read %@: %s", path_, std::strerror(errno)));
        return;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        add(line);
        start = end + 1;
    }
}

std::string UniqueIdStore::defaultPath(const HostObject& host)
{
    return PDFormat("%@/UniqueIds/%@", PDSystem::applicationSupportDirectory(), host.accountFileName());
}

bool UniqueIdStore::isUniqueId(std::string_view text)
{
    return !text.empty() && text.size() <= 70 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

void UniqueIdStore::add(std::string_view id)
{
    if (!isUniqueId(id) || arena_.size() + id.size() > UINT32_MAX)
        return;
    refs_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint8_t>(id.size())});
    arena_.append(id);
    settled_ = false;
}

void UniqueIdStore::settle() const
{
    if (settled_)
        return;
    auto less = [this](Ref a, Ref b) { return view(a) < view(b); };
    std::stable_sort(refs_.begin(), refs_.end(), less);
    refs_.erase(std::unique(refs_.begin(), refs_.end(), [this](Ref a, Ref b) { return view(a) == view(b); }),
                refs_.end());
    settled_ = true;
}

bool UniqueIdStore::contains(std::string_view id) const
{
    settle();
    auto at = std::lower_bound(refs_.begin(), refs_.end(), id, [this](Ref ref, std::string_view wanted) {
        return view(ref) < wanted;
    });
    return at != refs_.end() && view(*at) == id;
}

std::set<std::string> UniqueIdStore::ids() const
{
    settle();
    std::set<std::string> all;
    for (Ref ref : refs_)
        all.emplace(view(ref));
    return all;
}

template <typename Keep>
void UniqueIdStore::retainIf(Keep keep)
{
    settle();
    std::erase_if(refs_, [&](Ref ref) { return !keep(view(ref)); });
    // What is left, packed again.
    std::string packed;
    packed.reserve(arena_.size());
    for (Ref& ref : refs_) {
        std::string_view id = view(ref);
        ref.offset = static_cast<std::uint32_t>(packed.size());
        packed.append(id);
    }
    arena_ = std::move(packed);
}

void UniqueIdStore::remove(std::string_view id)
{
    retainIf([&](std::string_view kept) { return kept != id; });
}

void UniqueIdStore::retainOnly(const std::set<std::string>& present)
{
    retainIf([&](std::string_view id) { return present.count(std::string(id)) != 0; });
}

void UniqueIdStore::retainOnly(const UniqueIdList& present)
{
    std::vector<std::string_view> sorted;
    sorted.reserve(present.size());
    present.forEach([&](std::string_view id) { sorted.push_back(id); });
    std::sort(sorted.begin(), sorted.end());
    retainIf([&](std::string_view id) { return std::binary_search(sorted.begin(), sorted.end(), id); });
}

void UniqueIdStore::save() const
{
    settle();
    const std::string directory = PDFileDescriptor::directoryOf(path_);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        PDException::raise(PDFileException, PDFormat("Unable to create %@: %s", directory, std::strerror(errno)));
    std::string text;
    text.reserve(arena_.size() + refs_.size());
    for (Ref ref : refs_) {
        text.append(view(ref));
        text += '\n';
    }
    PDFileDescriptor::replaceFile(path_, -1, {PDFileDescriptor::Piece::text(text)});
}

void UniqueIdList::set(int number, std::string_view id)
{
    if (!UniqueIdStore::isUniqueId(id) || arena_.size() + id.size() > UINT32_MAX)
        return;
    auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                               [](const Entry& entry, int wanted) { return entry.number < wanted; });
    // An id is at most 70 bytes: a replaced one's bytes stay in the arena, unused.
    Entry entry{number, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint8_t>(id.size())};
    arena_.append(id);
    if (at != entries_.end() && at->number == number)
        *at = entry;
    else
        entries_.insert(at, entry);
}

std::optional<std::string_view> UniqueIdList::find(int number) const
{
    auto at = std::lower_bound(entries_.begin(), entries_.end(), number,
                               [](const Entry& entry, int wanted) { return entry.number < wanted; });
    if (at == entries_.end() || at->number != number)
        return std::nullopt;
    return std::string_view(arena_).substr(at->offset, at->length);
}

std::optional<int> UniqueIdList::highest() const
{
    if (entries_.empty())
        return std::nullopt;
    return entries_.back().number;
}

void UniqueIdList::clear()
{
    entries_.clear();
    entries_.shrink_to_fit();
    arena_.clear();
    arena_.shrink_to_fit();
}
