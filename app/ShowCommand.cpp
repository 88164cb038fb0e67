#include "app/ShowCommand.h"

#include "app/CommandLine.h"
#include "app/ListCommand.h"
#include "foundation/PDFormat.h"
#include "foundation/PDRichText.h"
#include "foundation/PDSystem.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "storage/RemoteHostMessageRepository.h"

#include <charconv>
#include <filesystem>
#include <iostream>

namespace {

// A name in directory that is not taken yet: "name", "name-1", "name-2", ...
std::filesystem::path freePath(const std::filesystem::path& directory, const std::string& name)
{
    std::filesystem::path candidate = directory / name;
    for (int n = 1; std::filesystem::exists(candidate); ++n)
        candidate = directory / (name + "-" + std::to_string(n));
    return candidate;
}

void saveAttachments(const std::vector<MessageTextAttachmentPtr>& attachments, const std::string& directory,
                     std::ostream& out)
{
    // Whatever the umask: attachments are the user's alone, as in the attachment store.
    PDSystem::createDirectories(directory, 0700);
    for (const auto& attachment : attachments) {
        if (!attachment || attachment->path().empty() || !std::filesystem::is_regular_file(attachment->path()))
            continue;
        auto target = freePath(directory, AttachmentRegistry::safeFileName(attachment->preferredFileName()));
        std::filesystem::copy_file(attachment->path(), target);
        std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        out << "Saved " << target.string() << '\n';
    }
}

} // namespace

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw)
{
    return runShowCommand(mailbox, number, attachmentDirectory, raw, std::cout, std::cerr);
}

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, std::ostream& out, std::ostream& err)
{
    unsigned index = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
    if (ec != std::errc() || end != number.data() + number.size() || index == 0) {
        err << "pellwin: show: \"" << number << "\" is not a message number\n";
        return PellwinExitUsage;
    }
    int status = PellwinExitSuccess;
    auto repository = openNamedMailboxForReading(mailbox, "show", err, &status);
    if (!repository)
        return status;
    try {
        unsigned count = repository->numberOfMessages();
        if (index > count) {
            err << PDFormat("pellwin: show: %@ holds %u message%@, no message %u\n", mailbox, count,
                            count == 1 ? "" : "s", index);
            return PellwinExitFailure;
        }
        MessagePtr message = repository->messageAtIndex(index - 1);
        // A server's message is downloaded whole first, or not shown at all.
        if (auto remote = std::dynamic_pointer_cast<RemoteHostMessageRepository>(repository))
            message = remote->downloadedMessageAtIndex(index - 1);
        if (raw) {
            out << message->header()->descriptionWithNewline(true)
                << (message->body() ? message->body()->dataValue().value_or("") : std::string());
            return PellwinExitSuccess;
        }
        auto decoded = MIME::decodedMessage(message, true);
        std::string text = decoded.text.plainText();
        out << text;
        if (!text.empty() && text.back() != '\n')
            out << '\n';
        if (!attachmentDirectory.empty())
            saveAttachments(decoded.attachments, attachmentDirectory, out);
    } catch (const std::exception& e) {
        err << "pellwin: show: " << e.what() << '\n';
        return PellwinExitFailure;
    }
    return PellwinExitSuccess;
}
