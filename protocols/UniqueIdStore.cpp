#include "protocols/UniqueIdStore.h"

#include "foundation/PDException.h"
#include "foundation/PDFileDescriptor.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDSystem.h"
#include "protocols/HostObject.h"

#include <algorithm>
#include <cerrno>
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
        if (isUniqueId(line))
            ids_.emplace(line);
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

void UniqueIdStore::add(const std::string& id)
{
    if (isUniqueId(id))
        ids_.insert(id);
}

void UniqueIdStore::retainOnly(const std::set<std::string>& present)
{
    std::erase_if(ids_, [&](const std::string& id) { return present.count(id) == 0; });
}

void UniqueIdStore::save() const
{
    const std::string directory = PDFileDescriptor::directoryOf(path_);
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        PDException::raise(PDFileException, PDFormat("Unable to create %@: %s", directory, std::strerror(errno)));
    std::string text;
    for (const std::string& id : ids_)
        text += id + "\n";
    PDFileDescriptor::replaceFile(path_, -1, {PDFileDescriptor::Piece::text(text)});
}
