/*
 * Reads a directory holding an RTF or plain text and its attachments as one rich text, and writes
 * a rich text back as such a directory. Reading finds the text file, lets the RTF reader ask for
 * attachments by name, then appends the files the text did not name. Writing goes the other way:
 * attachments are stored first under unique names, and TXT.rtf comes last because it refers to
 * those names. Symbolic links are not followed when the files of a document are looked up, and new
 * files never replace existing ones.
 */
#include "mime/NeXTmailDocument.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "mime/PDFileWrapper.h"
#include "mime/RTFReader.h"
#include "mime/RTFWriter.h"
#include "model/AttachmentRegistry.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaximumTextBytes = 64u * 1024 * 1024;

// lstat() looks at the entry itself, so a symbolic link is neither a regular file here nor a
// directory in isDirectory().
bool isRegularFile(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> readFile(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string data;
    char chunk[65536];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        // The limit is tested after appending, so a longer file is cut off at most one chunk
        // beyond it, not refused.
        data.append(chunk, static_cast<std::size_t>(n));
        if (data.size() > kMaximumTextBytes)
            break;
    }
    ::close(fd);
    return data;
}

std::optional<std::string> textFileIn(const std::string& directory)
{
    // index.rtf wins over TXT.rtf when both exist.
    for (const char* name : {"index.rtf", "TXT.rtf"})
        if (isRegularFile(directory + "/" + name))
            return directory + "/" + name;
    std::vector<std::string> texts;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(directory, ec)) {
        std::string name = item.path().filename().string();
        if ((name.ends_with(".txt") || name.ends_with(".rtf") || name == "TXT") && isRegularFile(item.path().string()))
            texts.push_back(item.path().string());
    }
    // With several candidates there is no telling which is the text, so none is chosen.
    if (texts.size() == 1)
        return texts.front();
    return std::nullopt;
}

// A name the text gives, as a file directly inside the directory; nothing when it would
// lead out of it or is no regular file there.
std::optional<std::string> fileInside(const std::string& directory, const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    std::string path = directory + "/" + name;
    if (!isRegularFile(path) && !isDirectory(path))
        return std::nullopt;
    return path;
}

// Finds an unused name and records it in taken. A second "a.txt" becomes "a-1.txt" and a second
// ".profile" becomes ".profile-1", as a leading dot starts no extension. "TXT.rtf" always becomes
// "TXT-1.rtf", because writeDocument() needs that name for the text.
std::string freeName(std::set<std::string>& taken, const std::string& wanted)
{
    std::string base = AttachmentRegistry::safeFileName(wanted);
    if (base.empty())
        base = "attachment";
    std::string name = base;
    for (int n = 1; taken.count(name) || name == "TXT.rtf"; ++n) {
        auto dot = base.rfind('.');
        name = dot == std::string::npos || dot == 0 ? base + "-" + std::to_string(n)
                                                    : base.substr(0, dot) + "-" + std::to_string(n) + base.substr(dot);
    }
    taken.insert(name);
    return name;
}

void writeFile(const std::string& path, const std::string& contents, unsigned mode)
{
    // O_EXCL makes an existing file an error, so nothing is overwritten.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        PDException::raise(PDFileException, PDFormat("Unable to write attachment document: %@", path));
    std::size_t done = 0;
    // write() may take only part of the data, so the loop continues from what is done.
    while (done < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n <= 0) {
            ::close(fd);
            PDException::raise(PDFileException, PDFormat("Unable to write attachment document: %@", path));
        }
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0)
        PDException::raise(PDFileException, PDFormat("Unable to write attachment document: %@", path));
}

void writeWrapper(const PDFileWrapper& wrapper, const std::string& path)
{
    switch (wrapper.kind) {
    case PDFileWrapper::Kind::RegularFile:
        // Group and others lose write permission, special bits are dropped, and the owner can
        // always read and write: 0777 becomes 0755 and 0444 becomes 0644.
        writeFile(path, wrapper.contents, (wrapper.permissions.value_or(0644) & 0755) | 0600);
        break;
    case PDFileWrapper::Kind::Directory: {
        if (::mkdir(path.c_str(), 0755) != 0)
            PDException::raise(PDFileException, PDFormat("Unable to write attachment document: %@", path));
        // Names need to be unique only within one directory, so each level has its own set.
        std::set<std::string> taken;
        for (const auto& entry : wrapper.entries) {
            if (!entry)
                continue;
            std::string name = freeName(taken, entry->filename.empty() ? entry->preferredFilename : entry->filename);
            writeWrapper(*entry, path + "/" + name);
        }
        break;
    }
    case PDFileWrapper::Kind::Other:
        break; // links and devices are not sent
    }
}

} // namespace

// Accepts the directory itself or, when it has no text of its own, its only subdirectory. The
// search goes no deeper.
std::optional<std::string> NeXTmailDocument::documentDirectory(const std::string& directory)
{
    if (!isDirectory(directory))
        return std::nullopt;
    if (textFileIn(directory))
        return directory;
    std::vector<std::string> subdirectories;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(directory, ec))
        if (isDirectory(item.path().string()))
            subdirectories.push_back(item.path().string());
    if (subdirectories.size() == 1 && textFileIn(subdirectories.front()))
        return subdirectories.front();
    return std::nullopt;
}

std::optional<PDRichText> NeXTmailDocument::readDocument(const std::string& directory)
{
    auto document = documentDirectory(directory);
    if (!document)
        return std::nullopt;
    auto textPath = textFileIn(*document);
    auto bytes = textPath ? readFile(*textPath) : std::nullopt;
    if (!bytes)
        return std::nullopt;
    // Names already accounted for. The text file is in from the start, and attachmentFor adds each
    // name it is asked for.
    std::set<std::string> shown{fs::path(*textPath).filename().string()};
    auto attachmentFor = [&](const std::string& name) -> PDTextAttachmentPtr {
        auto path = fileInside(*document, name);
        // Recorded even when no such file exists; the attachment then has an empty path.
        shown.insert(name);
        bool folder = path && isDirectory(*path);
        return std::make_shared<MessageTextAttachment>(name, path.value_or(std::string()),
                                                       folder ? PDTextAttachment::IconKind::Folder
                                                              : PDTextAttachment::IconKind::File);
    };
    PDRichText text;
    if (RTFReader::isRTF(*bytes)) {
        // Must run before the directory is listed below, since its calls to attachmentFor fill
        // shown.
        text = RTFReader::richTextWithRTF(*bytes, attachmentFor);
    } else {
        text.append(*bytes);
    }
    // The files the text does not name, in name order.
    std::vector<std::string> rest;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(*document, ec)) {
        std::string name = item.path().filename().string();
        // Both text names are left out, so when index.rtf was read a TXT.rtf beside it does not
        // appear as an attachment.
        if (!shown.count(name) && name != "index.rtf" && name != "TXT.rtf" && fileInside(*document, name))
            rest.push_back(name);
    }
    std::sort(rest.begin(), rest.end());
    for (const auto& name : rest) {
        // Starts the attachment on a line of its own.
        if (!text.empty() && text.string().back() != '\n')
            text.append("\n");
        text.appendAttachment(attachmentFor(name));
    }
    return text;
}

void NeXTmailDocument::writeDocument(const PDRichText& text, const std::string& directory)
{
    std::set<std::string> taken;
    // Maps each attachment to the name it was stored under, for the RTF writer below.
    std::map<const PDTextAttachment*, std::string> names;
    for (const auto& placed : text.attachments()) {
        const PDTextAttachment& attachment = *placed.attachment;
        std::string wanted = attachment.fileName();
        if (auto file = dynamic_cast<const PDFileAttachment*>(&attachment); file && file->fileWrapper()) {
            const auto& wrapper = *file->fileWrapper();
            // The wrapper's names take precedence over the attachment's own.
            wanted = wrapper.filename.empty() ? wrapper.preferredFilename : wrapper.filename;
        }
        // textFileIn() would take such a file for the text. The cleaned name is tested because
        // that is what would be written. Attachments placed earlier are already on disk when this
        // raises.
        if (AttachmentRegistry::safeFileName(wanted) == "index.rtf")
            PDException::raise(NSInvalidArgumentException,
                               "You are sending a file named index.rtf.  This will potentially cause other NeXTmail "
                               "compatible mailers to incorrectly decode your e-mail message.  Please rename the "
                               "included file.");
        std::string name = freeName(taken, wanted);
        names[&attachment] = name;
        std::string path = directory + "/" + name;
        if (auto file = dynamic_cast<const PDFileAttachment*>(&attachment); file && file->fileWrapper()) {
            // A wrapper's contents are preferred to a path. With neither, nothing is written,
            // though the name stays reserved and the text still refers to it.
            writeWrapper(*file->fileWrapper(), path);
        } else if (auto shown = dynamic_cast<const MessageTextAttachment*>(&attachment); shown && !shown->path().empty()) {
            writeWrapper(*PDFileWrapper::fileWrapperWithPath(shown->path()), path);
        }
    }
    std::string rtf = RTFWriter::rtfWithRichText(text, [&](const PDTextAttachment& attachment) {
        auto found = names.find(&attachment);
        // Uses the stored name, which may differ from fileName() after cleaning or numbering.
        return found != names.end() ? found->second : attachment.fileName();
    });
    writeFile(directory + "/TXT.rtf", rtf, 0644);
}
