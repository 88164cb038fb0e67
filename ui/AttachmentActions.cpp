/*
 * Opens and saves the attachments of a shown message and reports failures as alerts. Both save
 * functions go through one copy routine, which prefers the file on disk and falls back to the
 * bytes kept in the message part. That routine hands the reason of a failure back as text, so
 * saving one attachment can alert at once while saving many gathers the reasons for a single
 * alert.
 */
#include "ui/AttachmentActions.h"

#include "foundation/ErrorHandler.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLocalizedString.h"
#include "model/Body.h"
#include "model/Message.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

void alert(const std::string& title, const std::string& message)
{
    ErrorHandler::mainHandler().requestResponse(message, PDLocalizedString(title), message, PDLocalizedString("OK"),
                                                "", "");
}

// Writes the attachment at target; the reason of a failure in *error.
bool copyAttachment(const MessageTextAttachment& attachment, const fs::path& target, std::string* error)
{
    std::error_code code;
    fs::path source = attachment.path();
    if (!source.empty() && fs::exists(source, code)) {
        if (fs::is_directory(source, code)) {
            // A recursive copy merges into an existing folder; clearing it first keeps leftover
            // files out of the result.
            fs::remove_all(target, code);
            fs::copy(source, target, fs::copy_options::recursive, code);
        } else {
            fs::copy_file(source, target, fs::copy_options::overwrite_existing, code);
        }
        if (code)
            *error = code.message();
        return !code;
    }
    // The file was not written (or is gone): the part keeps the decoded bytes.
    auto body = attachment.message() ? attachment.message()->body() : nullptr;
    auto bytes = body ? body->dataValue() : std::nullopt;
    // The fallback serves plain files alone: any other kind of part fails here even when its bytes
    // are at hand.
    if (!bytes || attachment.iconKind() != PDTextAttachment::IconKind::File) {
        *error = PDLocalizedString("the attachment's file is gone");
        return false;
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffer, so a disk that fills up late still shows in the state tested
    // next, as does a target that could not be opened.
    out.close();
    if (!out) {
        *error = std::make_error_code(std::errc::io_error).message();
        return false;
    }
    return true;
}

// name, or name-1.ext, name-2.ext, ... : the first that is free in the folder.
fs::path freePath(const fs::path& folder, const std::string& name)
{
    fs::path candidate = folder / name;
    std::error_code code;
    fs::path stem = fs::path(name).stem();
    fs::path extension = fs::path(name).extension();
    // symlink_status looks at the link itself, so a dangling link counts as taken. With report.txt
    // and report-1.txt present the result is report-2.txt; only the last extension is split off,
    // so a.tar.gz gives a.tar-1.gz.
    for (unsigned n = 1; fs::exists(fs::symlink_status(candidate, code)); ++n)
        candidate = folder / (stem.string() + PDFormat("-%u", n) + extension.string());
    return candidate;
}

} // namespace

namespace AttachmentActions {

std::vector<MessageTextAttachmentPtr> attachments(const PDRichText& text)
{
    std::vector<MessageTextAttachmentPtr> found;
    for (const auto& placed : text.attachments())
        if (auto file = std::dynamic_pointer_cast<MessageTextAttachment>(placed.attachment))
            found.push_back(std::move(file));
    return found;
}

bool open(const MessageTextAttachment& attachment, const Opener& opener)
{
    if (attachment.path().empty()) {
        alert("Open", PDFormat(PDLocalizedString("The attachment %@ has no file to open.", ""), attachment.fileName()));
        return false;
    }
    // Calling an empty std::function would throw; having no opener is treated like one that
    // refused.
    if (opener && opener(attachment.path()))
        return true;
    alert("Open", PDFormat(PDLocalizedString("Unable to open %@: no application is set up to open it.", ""),
                           attachment.fileName()));
    return false;
}

void linkNotOpened(const std::string& address)
{
    alert("Open", PDFormat(PDLocalizedString("Unable to open %@: no application is set up to open it.", ""), address));
}

bool saveAs(const MessageTextAttachment& attachment, const std::string& path)
{
    std::string error;
    if (copyAttachment(attachment, path, &error))
        return true;
    alert("Save", PDFormat(PDLocalizedString("Unable to save %@ as %@: %@", ""), attachment.fileName(), path, error));
    return false;
}

std::vector<std::string> saveAll(const std::vector<MessageTextAttachmentPtr>& attachments, const std::string& folder)
{
    std::vector<std::string> written;
    std::string failures;
    for (const auto& attachment : attachments) {
        if (!attachment)
            continue;
        std::string error;
        std::string name = AttachmentRegistry::safeFileName(attachment->fileName());
        // The name is chosen just before its file is written, so two attachments called a.txt in
        // one call end as a.txt and a-1.txt.
        fs::path target = freePath(folder, name.empty() ? std::string("attachment") : name);
        if (copyAttachment(*attachment, target, &error))
            written.push_back(target.string());
        else
            failures += PDFormat("\n%@: %@", attachment->fileName(), error);
    }
    // Each entry begins with its own line break, which is why the format has no blank before the
    // last %@.
    if (!failures.empty())
        alert("Save", PDFormat(PDLocalizedString("Unable to save these attachments in %@:%@", ""), folder, failures));
    return written;
}

} // namespace AttachmentActions
