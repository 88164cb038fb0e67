/*
 * Unpacks documents that arrive packed in a message body, shows them, packs them again for
 * sending, and keeps the directory on disk in step with its message. The filter methods work on
 * one message as it is retrieved, displayed or sent; three notification handlers react when
 * messages are appended, deleted or transferred. They share state through the header's reference,
 * which names a directory beside the mailbox file, and through user-info keys holding the full
 * path, the original path and whether unpacking was tried. Disk work comes before the matching
 * change to the header and body, so a failure leaves those usable.
 */
#include "app/NeXTmail.h"

#include "app/NeXTmailArchive.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDLog.h"
#include "foundation/PDRichText.h"
#include "foundation/PDSystem.h"
#include "mime/MIMEEncoder.h"
#include "mime/NeXTmailDocument.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "model/Message.h"
#include "storage/BerkleyMessageRepository.h"

#include <any>
#include <cctype>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* ClassName = "NeXTmail";

std::string trimmed(std::string text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Splits at each comma and trims the pieces, keeping empty ones: "A.attach, , 1/1" gives
// "A.attach", "" and "1/1". The result holds at least one element even for an empty value, so
// callers may read parts[0] unchecked.
std::vector<std::string> fields(const std::string& value)
{
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        auto comma = value.find(',', at);
        parts.push_back(trimmed(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
        if (comma == std::string::npos)
            return parts;
        at = comma + 1;
    }
}

// One path component made of the name: no "/", no control characters, never "." or "..".
std::string safeComponent(const std::string& name)
{
    std::string safe = AttachmentRegistry::safeFileName(name);
    // Leading dots go so that the directory is neither hidden nor a relative step; a name made
    // only of dots ends up empty and takes the fixed fallback.
    while (!safe.empty() && safe.front() == '.')
        safe.erase(0, 1);
    return safe.empty() ? std::string("NeXTmail.attach") : safe;
}

// any_cast matches the stored type exactly, so text stored as a std::string and text stored as a
// const char* need separate tries. A missing key and a value of another type both read as empty.
std::string userInfoString(const Message& message, const char* key)
{
    auto it = message.userInfo().find(key);
    if (it == message.userInfo().end())
        return {};
    if (auto* text = std::any_cast<std::string>(&it->second))
        return *text;
    if (auto* text = std::any_cast<const char*>(&it->second))
        return *text;
    return {};
}

// Accepts a bool or a std::string equal to "YES", compared with case; a missing key or another
// value reads as false.
bool userInfoFlag(const Message& message, const char* key)
{
    auto it = message.userInfo().find(key);
    if (it == message.userInfo().end())
        return false;
    if (auto* flag = std::any_cast<bool>(&it->second))
        return *flag;
    if (auto* text = std::any_cast<std::string>(&it->second))
        return *text == "YES";
    return false;
}

// An empty answer is how the callers recognise a destination that is not a local mailbox file. A
// null repository, one of another class and one without a path all give it.
std::string mailboxDirectory(const MessageRepositoryPtr& repository)
{
    auto berkley = std::dynamic_pointer_cast<BerkleyMessageRepository>(repository);
    if (!berkley || berkley->path().empty())
        return {};
    return fs::path(berkley->path()).parent_path().string();
}

// lstat looks at the entry itself, so a symbolic link to a directory answers false. Code that
// removes or copies a tree asks this first and so does not start from a link.
bool isDirectoryNoLink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a document directory, files and folders only.
void copyDocument(const std::string& from, const std::string& to)
{
    // Links inside the document are copied as links and not followed, so the copy does not pull in
    // files from elsewhere. Errors are thrown, and the callers catch them.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Where a transfer or copy came from: the message object stays the source mailbox's own,
// so its deletion there must still find the original directory.
constexpr const char* SourcePathKey = "NeXTmail-Source-Path";

// "<directory>/<name>-N", free beside the target and, so that a reference rewritten on the
// source's message can name nothing there, beside the source too.
std::string copyPath(const std::string& targetDirectory, const std::string& from)
{
    const std::string base = fs::path(from).filename().string();
    const fs::path sourceDirectory = fs::path(from).parent_path();
    for (unsigned counter = 1;; ++counter) {
        std::string name = PDFormat("%@-%u", base, counter);
        // symlink_status also sees a dangling link, which a plain existence test would report as
        // free. For "A.attach" the first candidate is "A.attach-1"; if that exists in either
        // directory, "A.attach-2" is tried next.
        if (!fs::exists(fs::symlink_status(fs::path(targetDirectory) / name)) &&
            !fs::exists(fs::symlink_status(sourceDirectory / name)))
            return targetDirectory + "/" + name;
    }
}

// Copies the message's document beside the target mailbox and points the message at it.
void copyAttachment(Message& message, const std::string& from, const std::string& to)
{
    // The copy comes first because it can throw; the user info and the header must go on naming
    // the old directory until the new one is complete.
    copyDocument(from, to);
    // Recorded only once. If the same message object is copied a second time, from is already a
    // copy, and overwriting the key would lose the original that deleteAttachment looks for.
    if (message.userInfo().find(SourcePathKey) == message.userInfo().end())
        message.userInfo()[SourcePathKey] = from;
    message.header()->setNextReference(PDFormat("%@, , 1/1", fs::path(to).filename().string()));
    // The full path must change together with the reference, because attachmentPathWithMessage
    // prefers this key to the header.
    message.userInfo()[NeXTmailAttachmentPath] = to;
}

} // namespace

NeXTmail::NeXTmail()
{
    setPriority(Priority);
    auto& center = PDNotificationCenter::defaultCenter();
    // The callbacks capture this, so none of them may run after the object is gone. The tokens are
    // kept in observers_ as long as the object lives.
    observers_.push_back(center.addObserver(PDMessageWillAppend, nullptr,
                                            [this](const PDNotification& n) { decodeAttachment(n); }));
    observers_.push_back(center.addObserver(PDMessageWillDelete, nullptr,
                                            [this](const PDNotification& n) { deleteAttachment(n); }));
    observers_.push_back(center.addObserver(PDMessagesWillTransfer, nullptr,
                                            [this](const PDNotification& n) { moveAttachments(n); }));
}

std::string NeXTmail::underscoredAttachmentName(const std::string& subject)
{
    std::string text = trimmed(subject);
    if (text.empty())
        return "NeXTmail";
    std::string name;
    // Twenty characters, not bytes: a UTF-8 sequence is one character.
    for (std::size_t at = 0, count = 0; at < text.size() && count < 20; ++count) {
        unsigned char c = static_cast<unsigned char>(text[at]);
        // The lead byte tells the length of the sequence; a stray continuation byte counts as one.
        // "Grüße 1" becomes "Gr__e_1", one underscore for each two-byte letter and one for the
        // space. A sequence cut short at the end moves at past the size, which simply ends the
        // loop.
        std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        name += (length == 1 && std::isalnum(c)) ? static_cast<char>(c) : '_';
        at += length;
    }
    return name;
}

std::string NeXTmail::nextAttachmentString(const std::string& tarfileName)
{
    return PDFormat("%@, 0, 1/1, 0, 0", tarfileName);
}

std::string NeXTmail::temporaryAttachmentPath()
{
    std::string path = PDSystem::temporaryDirectory() + "/attachments";
    // An existing entry is accepted here whatever it is, since EEXIST is also reported for a file
    // or a link; the next check sorts those out. Only the last path component is made, so the
    // temporary directory must exist already.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        std::string reason = PDFormat("Unable to create attachment directory: %@", path);
        PD_LOG_ERROR(ClassName, reason);
        PDException::raise(NeXTmailArchive::ExceptionName, reason);
    }
    // Must come before chmod, which follows links and would otherwise change the mode of whatever
    // a link points at.
    if (!isDirectoryNoLink(path)) {
        std::string reason = PDFormat("Attachment directory not writable: %@", path);
        PD_LOG_ERROR(ClassName, reason);
        PDException::raise(NeXTmailArchive::ExceptionName, reason);
    }
    // Brings a directory left from earlier back to owner-only access. Failure is only logged; the
    // write test below decides whether the directory can be used.
    if (::chmod(path.c_str(), 0700) != 0)
        PD_LOG_ERROR(ClassName, PDFormat("Unable to set permissions on attachment directory: %@", path));
    if (::access(path.c_str(), W_OK) != 0) {
        std::string reason = PDFormat("Attachment directory not writable: %@", path);
        PD_LOG_ERROR(ClassName, reason);
        PDException::raise(NeXTmailArchive::ExceptionName, reason);
    }
    return path;
}

std::string NeXTmail::decodeMessage(Message& message, const std::string& nextAttachment,
                                    const std::string& destinationPath, bool fixMessage)
{
    // Only the first field, the archive name, is used below; the second merely has to be present
    // for the line to count as well formed.
    auto parts = fields(nextAttachment);
    if (parts.size() < 2)
        PDException::raise(NeXTmailArchive::ExceptionName,
                           PDFormat("Malformed NeXT attachment line: %@", trimmed(nextAttachment)));
    // ".tar.123.Name.attach" names the directory "123.Name.attach".
    std::vector<std::string> components;
    for (std::size_t at = 0;;) {
        auto dot = parts[0].find('.', at);
        components.push_back(parts[0].substr(at, dot == std::string::npos ? std::string::npos : dot - at));
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    std::string name;
    // The first two components are dropped: ".tar.123.Name.attach" splits into "", "tar", "123",
    // "Name" and "attach", and the last three are joined again. A name with fewer than three
    // components, such as "Name.attach", leaves nothing, and safeComponent supplies
    // "NeXTmail.attach".
    for (std::size_t i = 2; i < components.size(); ++i)
        name += (name.empty() ? "" : ".") + components[i];
    name = safeComponent(name);
    // Always a document's name, never one the mailbox directory would take for a mailbox.
    if (!name.ends_with(".attach"))
        name += ".attach";

    // Taken before the body is emptied below. A message without a body, or without readable text,
    // hands an empty string to unpack.
    std::string text = message.body() ? message.body()->stringValue().value_or("") : std::string();
    std::string directory = NeXTmailArchive::unpack(text, destinationPath, name, NeXTmailArchive::limitsFromDefaults(),
                                                    NeXTmailArchive::programsFromDefaults());
    // Reached only when unpack did not raise, so a failed check changes nothing. The reference is
    // built from the directory that unpack returned, not from the requested name, so the header
    // names what is really on disk.
    if (fixMessage && message.header()) {
        message.header()->setNextAttachment(std::nullopt);
        message.header()->setNextReference(PDFormat("%@, , 1/1", fs::path(directory).filename().string()));
        message.setBody(SimpleBody::bodyWithString(""));
    }
    message.userInfo()[NeXTmailAttachmentPath] = directory;
    return directory;
}

// Gives back the same message object in each case, changed in place when there was something to
// do. Without a local destination there is no directory to unpack beside, so a packed message
// passes on packed.
MessagePtr NeXTmail::filterIncomingMessage(const MessagePtr& message, const MessageRepositoryPtr&,
                                           const MessageRepositoryPtr& destination)
{
    if (!message || !message->header())
        return message;
    auto nextAttachment = message->header()->nextAttachment();
    if (!nextAttachment) {
        // A reference names a directory of ours; one that came with the mail could make
        // a deletion remove another message's document.
        if (message->header()->nextReference()) {
            PD_LOG_WARNING(ClassName, "A retrieved message named a document directory of its own; the reference "
                                      "was removed");
            message->header()->setNextReference(std::nullopt);
        }
        return message;
    }
    std::string directory = mailboxDirectory(destination);
    if (directory.empty())
        return message;
    // The message is only changed once its document is safely in place.
    auto header = message->header();
    auto reference = header->nextReference();
    try {
        // A reference that came with the mail is dropped before unpacking, and decodeMessage then
        // writes the one for the new directory. The old value is kept in reference so that the
        // handler below can put the header back as it arrived.
        header->setNextReference(std::nullopt);
        decodeMessage(*message, *nextAttachment, directory, true);
        // Both outcomes are recorded because decodeAttachment unpacks only when this key is empty:
        // after "YES" there is nothing left to do, and after "NO" the same failure is not repeated
        // when the message is appended.
        message->userInfo()[NeXTAttachmentDecoded] = std::string("YES");
    } catch (const std::exception& e) {
        if (reference)
            header->setNextReference(*reference);
        std::string reason = dynamic_cast<const PDException*>(&e) ? static_cast<const PDException&>(e).reason()
                                                                 : std::string(e.what());
        PD_LOG_ERROR(ClassName, PDFormat("Failed to decode NeXT mail message: %@", reason));
        message->userInfo()[NeXTAttachmentDecoded] = std::string("NO");
    }
    return message;
}

std::string NeXTmail::attachmentPathWithMessage(const Message& message)
{
    // The recorded path wins because the document may lie away from the mailbox, as when it was
    // unpacked for display only. Without it, the reference is looked up beside the file that holds
    // the body.
    std::string recorded = userInfoString(message, NeXTmailAttachmentPath);
    if (!recorded.empty())
        return recorded;
    auto path = message.body() ? message.body()->path() : std::nullopt;
    if (!path)
        return {};
    return attachmentPathWithMessage(message, fs::path(*path).parent_path().string());
}

std::string NeXTmail::attachmentPathWithMessage(const Message& message, const std::string& baselinePath)
{
    if (!message.header())
        return {};
    auto reference = message.header()->nextReference();
    if (!reference)
        return {};
    // A reference "A.attach, , 1/1" with the baseline "/mail" gives "/mail/A.attach". The
    // directory is not checked for existence here, so callers that copy or remove it test it
    // themselves.
    auto parts = fields(*reference);
    if (parts.size() < 2 || parts[0].empty())
        return {};
    // Only a directory directly beside the mailbox.
    if (AttachmentRegistry::safeFileName(parts[0]) != parts[0] || parts[0].front() == '.')
        return {};
    return baselinePath + "/" + parts[0];
}

void NeXTmail::filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    if (!message || !message->header() || !message->header()->isNeXTmail())
        return;
    std::string directory = attachmentPathWithMessage(*message);
    if (directory.empty()) {
        auto nextAttachment = message->header()->nextAttachment();
        if (!nextAttachment)
            return;
        try {
            std::string store = AttachmentRegistry::defaultRegistry()->attachmentPath();
            directory = decodeMessage(*message, *nextAttachment, store, false);
        } catch (const std::exception& e) {
            // Shown as the text it is; the reason is logged.
            std::string reason = dynamic_cast<const PDException*>(&e) ? static_cast<const PDException&>(e).reason()
                                                                     : std::string(e.what());
            PD_LOG_ERROR(ClassName, PDFormat("Failed to decode NeXT mail message: %@", reason));
            return;
        }
    }
    auto document = NeXTmailDocument::readDocument(directory);
    // Read before the representation is cleared or replaced, since the placeholder below takes
    // over the style of the first character.
    PDTextAttributes attributes = representation.empty() ? PDTextAttributes{} : representation.attributesAt(0);
    if (!document) {
        PD_LOG_ERROR(ClassName, PDFormat("Unable to read the attached document %@", directory));
        // An unreadable document is shown as a single folder icon in place of the text. It carries
        // a path only when the directory really exists; otherwise the path is empty and just the
        // name is shown.
        representation.clear();
        attributes.attachment = nullptr;
        representation.appendAttachment(std::make_shared<MessageTextAttachment>(
                                            fs::path(directory).filename().string(),
                                            isDirectoryNoLink(directory) ? directory : std::string(),
                                            PDTextAttachment::IconKind::Folder),
                                        attributes);
        return;
    }
    // Attachments read from disk do not know their message yet, so each MessageTextAttachment is
    // given it before the document takes the place of the representation.
    for (const auto& placed : document->attachments())
        if (auto attachment = std::dynamic_pointer_cast<MessageTextAttachment>(placed.attachment))
            attachment->setMessage(message);
    representation = std::move(*document);
}

void NeXTmail::encodeMessage(Message& message, const PDRichText& text)
{
    std::string subject = message.header() ? trimmed(message.header()->subject().value_or("")) : std::string();
    std::string name = underscoredAttachmentName(subject);
    // With process 123 and the subject "Hello World" the archive is ".tar.123.Hello_World.attach"
    // and the document "Hello_World.attach". The two leading components matter: decodeMessage
    // drops them and unpacks into "123.Hello_World.attach".
    std::string archiveName = PDFormat(".tar.%d.%@.attach", static_cast<int>(::getpid()), name);
    std::string documentName = name + ".attach";

    // Everything is written in a private directory of its own, so messages with the same subject
    // do not meet, and one removeTree clears all of it.
    std::string work = NeXTmailArchive::makePrivateDirectory(temporaryAttachmentPath(), "packing-");
    try {
        std::string document = work + "/" + documentName;
        if (::mkdir(document.c_str(), 0755) != 0)
            PDException::raise(NeXTmailArchive::ExceptionName,
                               PDFormat("Unable to write attachment document: %@", document));
        NeXTmailDocument::writeDocument(text, document);
        // The document is written with its text in TXT.rtf, but the packed form carries it as
        // index.rtf, so the rename has to happen before pack.
        if (::rename((document + "/TXT.rtf").c_str(), (document + "/index.rtf").c_str()) != 0)
            PDException::raise(NeXTmailArchive::ExceptionName, "Unable to rename TXT.rtf to index.rtf");
        std::string encoded =
            NeXTmailArchive::pack(work, documentName, archiveName, NeXTmailArchive::programsFromDefaults());
        // The first change to the message, made only after packing succeeded. The reference goes
        // as the attachment line comes in, because the document now travels in the body and no
        // longer depends on a directory.
        message.setBody(SimpleBody::bodyWithString(encoded));
        if (message.header()) {
            message.header()->setNextReference(std::nullopt);
            message.header()->setNextAttachment(nextAttachmentString(archiveName));
        }
    } catch (...) {
        // Catches everything so that the working directory is removed whatever was thrown; the
        // rethrow leaves reporting to the caller.
        NeXTmailArchive::removeTree(work);
        throw;
    }
    NeXTmailArchive::removeTree(work);
}

void NeXTmail::filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation)
{
    // Both keys are required: the format must be "NeXTmail" and the rich-text flag must be set.
    // Otherwise the message is left for other filters. The representation itself is only read, and
    // the result goes into the message.
    if (!message || userInfoString(*message, PDMessageFormat) != "NeXTmail" || !userInfoFlag(*message, PDRichTextKey))
        return;
    encodeMessage(*message, representation);
}

void NeXTmail::reencodeMessage(Message& message)
{
    std::string directory = attachmentPathWithMessage(message);
    auto document = directory.empty() ? std::nullopt : NeXTmailDocument::readDocument(directory);
    if (!document)
        PDException::raise(NeXTmailArchive::ExceptionName,
                           PDFormat("Unable to re-encode NeXTmail message: unable to read attachment: %@", directory));
    message.userInfo()[PDRichTextKey] = true;
    message.userInfo()[PDMessageFormat] = std::string("NeXTmail");
    encodeMessage(message, *document);
}

// Runs before a message is appended. A message with a reference gets a copy of its directory
// beside the target, and one still packed is unpacked there. Nothing happens when the target is
// not a local mailbox. A failure is logged and not raised.
void NeXTmail::decodeAttachment(const PDNotification& notification)
{
    const auto& info = notification.userInfo();
    auto found = info.find(PDMessage);
    auto destination = info.find(PDDestinationRepository);
    if (found == info.end() || destination == info.end())
        return;
    auto* message = std::any_cast<MessagePtr>(&found->second);
    auto* target = std::any_cast<MessageRepositoryPtr>(&destination->second);
    if (!message || !*message || !(*message)->header() || !target)
        return;
    std::string targetDirectory = mailboxDirectory(*target);
    if (targetDirectory.empty())
        return;
    Message& m = **message;
    if (m.header()->nextReference()) {
        std::string from = attachmentPathWithMessage(m);
        // A directory already beside the target needs no second copy. This covers a message whose
        // document was just unpacked there on retrieval, or which moveAttachments has already
        // pointed at its copy.
        if (from.empty() || !isDirectoryNoLink(from) || fs::path(from).parent_path() == fs::path(targetDirectory))
            return;
        std::string to = copyPath(targetDirectory, from);
        try {
            copyAttachment(m, from, to);
        } catch (const std::exception&) {
            // The header still names the old directory at this point, because copyAttachment
            // changes the message only after the whole copy succeeded.
            PD_LOG_ERROR(ClassName, PDFormat("Failed to copy NeXT mail attachment: %@ to: %@", from, to));
        }
    } else if (auto nextAttachment = m.header()->nextAttachment();
               nextAttachment && userInfoString(m, NeXTAttachmentDecoded).empty()) {
        // Only for a message on which no attempt has been recorded; filterIncomingMessage may have
        // tried it already, with either result.
        try {
            decodeMessage(m, *nextAttachment, targetDirectory, true);
            m.userInfo()[NeXTAttachmentDecoded] = std::string("YES");
        } catch (const PDException& e) {
            PD_LOG_ERROR(ClassName, PDFormat("Failed to decode NeXT mail message: %@", e.reason()));
            m.userInfo()[NeXTAttachmentDecoded] = std::string("NO");
        }
    }
}

// Runs before a message is deleted and removes its document directory. It needs a reference in the
// header and a body that knows its file; a message still packed has neither directory nor
// reference, so nothing is removed for it.
void NeXTmail::deleteAttachment(const PDNotification& notification)
{
    auto it = notification.userInfo().find(PDMessage);
    if (it == notification.userInfo().end())
        return;
    auto* message = std::any_cast<MessagePtr>(&it->second);
    if (!message || !*message || !(*message)->header() || !(*message)->header()->nextReference())
        return;
    // Only a directory beside the mailbox file the message is deleted from.
    auto file = (*message)->body() ? (*message)->body()->path() : std::nullopt;
    if (!file)
        return;
    const std::string mailboxDirectory = fs::path(*file).parent_path().string();
    // After a transfer from "/a" to "/b" the message refers to "A.attach-1", while its original is
    // still "/a/A.attach". Deleting it from "/a" must remove that original, which only this key
    // still names. When the key points outside the mailbox's directory, the reference is used
    // instead.
    std::string directory = userInfoString(**message, SourcePathKey);
    if (directory.empty() || fs::path(directory).parent_path() != fs::path(mailboxDirectory))
        directory = attachmentPathWithMessage(**message, mailboxDirectory);
    if (!directory.empty() && isDirectoryNoLink(directory))
        NeXTmailArchive::removeTree(directory);
}

// Runs before a transfer and prepares each message that has a reference. For a local destination
// the directory is copied beside it; for another one the document is packed back into the body.
// The source repository is optional in the notification, the destination and the messages are not.
void NeXTmail::moveAttachments(const PDNotification& notification)
{
    const auto& info = notification.userInfo();
    auto destination = info.find(PDDestinationRepository);
    auto moved = info.find(PDTransferMessages);
    auto source = info.find(PDSourceRepository);
    if (destination == info.end() || moved == info.end())
        return;
    auto* target = std::any_cast<MessageRepositoryPtr>(&destination->second);
    auto* messages = std::any_cast<std::vector<MessagePtr>>(&moved->second);
    if (!target || !messages)
        return;
    std::string sourceDirectory;
    if (source != info.end())
        if (auto* repository = std::any_cast<MessageRepositoryPtr>(&source->second))
            sourceDirectory = mailboxDirectory(*repository);
    std::string targetDirectory = mailboxDirectory(*target);
    for (const auto& message : *messages) {
        if (!message || !message->header() || !message->header()->nextReference())
            continue;
        std::string from = userInfoString(*message, NeXTmailAttachmentPath);
        // Without a recorded path the reference is looked up in the source mailbox's directory,
        // or, if that is unknown, beside the file of the message's body.
        if (from.empty())
            from = sourceDirectory.empty() ? attachmentPathWithMessage(*message)
                                           : attachmentPathWithMessage(*message, sourceDirectory);
        if (from.empty() || !isDirectoryNoLink(from))
            continue;
        if (!targetDirectory.empty() && fs::path(from).parent_path() == fs::path(targetDirectory))
            continue; // already beside the destination
        if (!targetDirectory.empty()) {
            std::string to = copyPath(targetDirectory, from);
            try {
                copyAttachment(*message, from, to);
            } catch (const std::exception&) {
                // Raised here, where decodeAttachment only logs, which also leaves the loop: later
                // messages in the list are not handled, and earlier ones keep their copies.
                PDException::raise(NeXTmailArchive::ExceptionName,
                                   PDFormat("Unable to transfer attachment from %@ to %@", from, to));
            }
        } else {
            try {
                // reencodeMessage finds the directory only through attachmentPathWithMessage, so
                // the path worked out above is recorded first; it may have come from the source
                // repository, which that method does not know.
                message->userInfo()[NeXTmailAttachmentPath] = from;
                reencodeMessage(*message);
            } catch (const PDException& e) {
                // The loop goes on with the next message; this one keeps its reference and body,
                // since encodeMessage changes them only after packing.
                PD_LOG_ERROR(ClassName,
                             PDFormat("Unable to reencode NeXTmail message \"%@\" for destination repository: %@",
                                      trimmed(message->header()->subject().value_or("")), e.reason()));
            }
        }
    }
}
