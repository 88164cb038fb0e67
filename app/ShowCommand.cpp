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

#include <algorithm>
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

// Prints message number index (from 1) as show does; exceptions reach the caller.
void showMessage(const std::shared_ptr<MessageRepository>& repository, unsigned index,
                 const std::string& attachmentDirectory, bool raw, std::ostream& out)
{
    MessagePtr message = repository->messageAtIndex(index - 1);
    // A server's message is downloaded whole first, or not shown at all.
    if (auto remote = std::dynamic_pointer_cast<RemoteHostMessageRepository>(repository))
        message = remote->downloadedMessageAtIndex(index - 1);
    if (raw) {
        out << message->header()->descriptionWithNewline(true)
            << (message->body() ? message->body()->dataValue().value_or("") : std::string());
        return;
    }
    auto decoded = MIME::decodedMessage(message, true);
    std::string text = decoded.text.plainText();
    out << text;
    if (!text.empty() && text.back() != '\n')
        out << '\n';
    if (!attachmentDirectory.empty())
        saveAttachments(decoded.attachments, attachmentDirectory, out);
}

} // namespace

std::optional<MessageRange> parseMessageRange(std::string_view text)
{
    auto number = [](std::string_view digits) -> std::optional<unsigned> {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0)
            return std::nullopt;
        return value;
    };
    MessageRange range;
    size_t dash = text.find('-');
    auto first = number(text.substr(0, dash));
    if (!first)
        return std::nullopt;
    range.first = *first;
    if (dash == std::string_view::npos) {
        range.last = range.first;
    } else if (dash + 1 < text.size()) {
        range.last = number(text.substr(dash + 1));
        if (!range.last || *range.last < range.first)
            return std::nullopt;
    }
    return range;
}

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw)
{
    return runShowCommand(mailbox, number, attachmentDirectory, raw, std::cout, std::cerr);
}

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, std::ostream& out, std::ostream& err)
{
    auto range = parseMessageRange(number);
    if (!range) {
        err << "pellwin: show: \"" << number << "\" is not a message number or range (N, N-M, N-)\n";
        return PellwinExitUsage;
    }
    int status = PellwinExitSuccess;
    auto repository = openNamedMailboxForReading(mailbox, "show", err, &status);
    if (!repository)
        return status;
    status = PellwinExitSuccess;
    unsigned count = 0;
    try {
        count = repository->numberOfMessages();
    } catch (const std::exception& e) {
        err << "pellwin: show: " << e.what() << '\n';
        return PellwinExitFailure;
    }
    unsigned first = range->first;
    unsigned last = range->last.value_or(count);
    if (last > count || first > count) {
        err << PDFormat("pellwin: show: %@ holds %u message%@, no message %u\n", mailbox, count,
                        count == 1 ? "" : "s", std::max(first, last));
        return PellwinExitFailure;
    }
    for (unsigned index = first; index <= last; ++index) {
        if (index > first && !raw)
            out << '\n';
        try {
            showMessage(repository, index, attachmentDirectory, raw, out);
        } catch (const std::exception& e) {
            // In a range the other messages are still shown.
            if (first == last)
                err << "pellwin: show: " << e.what() << '\n';
            else
                err << "pellwin: show: message " << index << ": " << e.what() << '\n';
            status = PellwinExitFailure;
        }
    }
    return status;
}
