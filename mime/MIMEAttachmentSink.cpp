#include "mime/MIMEAttachmentSink.h"

#include "foundation/PDSystem.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"

#include <algorithm>
#include <sys/stat.h>

std::string MIMEAttachmentStoreSink::pathForAttachment(const Message& part, const std::string&,
                                                       const std::string& requested)
{
    return AttachmentRegistry::defaultRegistry()->attachmentPathForMessageID(MIME::attachmentKeyForMessage(part),
                                                                            requested);
}

MIMEDirectorySink::MIMEDirectorySink(std::string directory) : directory_(std::move(directory))
{
    // Whatever the umask: attachments are the user's alone, as in the attachment store.
    PDSystem::createDirectories(directory_, 0700);
}

std::string MIMEDirectorySink::pathForAttachment(const Message&, const std::string& name, const std::string&)
{
    std::lock_guard guard(lock_);
    std::string base = directory_ + "/" + (name.empty() ? std::string("attachment") : name);
    std::string candidate = base;
    struct stat info {};
    // Free on disk and not handed out already (a folder's entries are written later).
    for (int n = 1; ::lstat(candidate.c_str(), &info) == 0 ||
                    std::find(given_.begin(), given_.end(), candidate) != given_.end();
         ++n)
        candidate = base + "-" + std::to_string(n);
    given_.push_back(candidate);
    return candidate;
}

void MIMEDirectorySink::attachmentWritten(const std::string& path)
{
    struct stat info {};
    // The user's alone, as in the attachment store.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        ::chmod(path.c_str(), info.st_mode & 0700);
    std::lock_guard guard(lock_);
    written_.push_back(path);
}

std::vector<std::string> MIMEDirectorySink::written() const
{
    std::lock_guard guard(lock_);
    return written_;
}
