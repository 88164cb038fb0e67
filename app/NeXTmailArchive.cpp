/*
 * Turns the uuencoded text of a mail attachment into a document directory and back, leaving
 * archiving and compression to external programs. unpack() hands its data from step to step as
 * files in one work directory: decoded text, decompressed archive, extracted tree, then a rename
 * to the final name. listArchive() judges the tar headers before the tar program runs, and
 * checkTree() judges what that program left on disk, both against the same Limits. Once the work
 * directory exists, unpack() removes it on success and on failure alike. pack() runs the programs
 * in a directory its caller provides.
 */
#include "app/NeXTmailArchive.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDProcess.h"
#include "foundation/PDUserDefaults.h"
#include "mime/PDUUCoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace NeXTmailArchive {

namespace {

constexpr const char* kMaximumSizeKey = "NeXTmailMaximumUnpackedSize";
constexpr const char* kMaximumEntriesKey = "NeXTmailMaximumEntries";
// Tar stores each header in one block of this size and pads file data to a multiple of it.
constexpr std::size_t kBlock = 512;

// Being noreturn, it lets callers end a switch case or an if with it and need no break or return
// after it.
[[noreturn]] void fail(const std::string& reason)
{
    PDException::raise(ExceptionName, reason);
}

// Reads a tar number field: leading spaces, octal digits, then only spaces or NULs. "0000644"
// gives 420. ok is only ever cleared, so one flag can run through several calls and be tested once
// at the end. A field of nothing but blanks gives 0 and leaves ok alone.
std::uint64_t octal(const char* field, std::size_t size, bool* ok)
{
    std::uint64_t value = 0;
    std::size_t i = 0;
    while (i < size && field[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i) {
        digits = true;
        // Multiplying by 8 shifts three bits out at the top, so a value above UINT64_MAX / 8 would
        // wrap round to a small number.
        if (value > (UINT64_MAX >> 3)) {
            *ok = false;
            return 0;
        }
        value = value * 8 + static_cast<std::uint64_t>(field[i] - '0');
    }
    for (; i < size; ++i)
        if (field[i] != ' ' && field[i] != '\0')
            *ok = false;
    if (!digits && static_cast<unsigned char>(field[0]) & 0x80)
        *ok = false; // base-256: sizes far beyond any limit here
    return value;
}

// A tar text field that fills its whole width has no closing NUL, hence strnlen() with the field's
// size.
std::string fieldText(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

void checkName(const std::string& name)
{
    if (name.empty())
        fail("the attachment archive holds an entry without a name");
    if (name.front() == '/')
        fail(PDFormat("the attachment archive holds an absolute name (%@)", name));
    // Compares whole components, so "a/../b" is refused while "a/..b" and "..." pass. A trailing
    // slash makes at equal to the size, where compare() still accepts the position and sees an
    // empty component.
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t end = name.find('/', at);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(at, end - at, "..") == 0)
            fail(PDFormat("the attachment archive holds a name that leads out of its directory (%@)", name));
        at = end + 1;
    }
}

std::string sizeLimitText(const Limits& limits)
{
    return PDFormat("the attachment unpacks to more than %@ bytes, the limit set by %@", std::to_string(limits.maximumBytes),
                    kMaximumSizeKey);
}

std::string entryLimitText(const Limits& limits)
{
    return PDFormat("the attachment holds more than %@ files, the limit set by %@", std::to_string(limits.maximumEntries),
                    kMaximumEntriesKey);
}

void runChecked(const std::string& program, const std::vector<std::string>& arguments, const std::string& directory,
                const std::string& failureFormat, const std::string& subject)
{
    PDProcessOptions options;
    options.workingDirectory = directory;
    PDProcessResult result = PDProcess::run(program, arguments, options);
    // The program's own words are appended after formatting, so a percent sign in them is never
    // read as a format. failureFormat must have one place for subject.
    if (!result.succeeded())
        fail(PDFormat(failureFormat, subject) + " (" + program + ": " + result.failureDescription() + ")");
}

// Checks what the tar program made: directories and regular files only, no set-id bits,
// within the limits.
void checkTree(const std::string& root, const Limits& limits)
{
    std::uint64_t bytes = 0;
    std::size_t entries = 0;
    // The iterator reports errors through ec, which also ends the loop. The test after the loop is
    // therefore needed, or a half-read tree would pass as a checked one.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        // lstat() looks at the entry itself; stat() would follow a symbolic link and report the
        // type of its target, hiding the link from the next test.
        if (::lstat(it->path().c_str(), &st) != 0)
            fail(PDFormat("the unpacked attachment cannot be checked (%@)", it->path().string()));
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            fail(PDFormat("the attachment archive made something that is neither file nor folder (%@)",
                          it->path().filename().string()));
        if (st.st_mode & (S_ISUID | S_ISGID))
            fail(PDFormat("the attachment archive holds a file with set-id bits (%@)", it->path().filename().string()));
        // Folders count as entries too, but only regular files add to the bytes. The root is not
        // counted, and a tree exactly at a limit passes.
        if (++entries > limits.maximumEntries)
            fail(entryLimitText(limits));
        if (S_ISREG(st.st_mode))
            bytes += static_cast<std::uint64_t>(st.st_size);
        if (bytes > limits.maximumBytes)
            fail(sizeLimitText(limits));
    }
    if (ec)
        fail(PDFormat("the unpacked attachment cannot be checked (%@)", ec.message()));
}

std::string readWholeFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        fail(PDFormat("cannot read %@: %s", path, std::strerror(errno)));
    std::string data;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        data.append(chunk, n);
    // fread() returns 0 both at the end and on an error, so ferror() tells them apart. It must be
    // asked before fclose(), after which the stream is gone.
    bool failed = std::ferror(file);
    std::fclose(file);
    if (failed)
        fail(PDFormat("cannot read %@", path));
    return data;
}

} // namespace

Limits limitsFromDefaults()
{
    static std::once_flag registered;
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // The fallbacks must be registered before the keys are read below, and once per process is
    // enough.
    std::call_once(registered, [&defaults] {
        defaults.registerDefaults({{kMaximumSizeKey, PDPlist("100")}, {kMaximumEntriesKey, PDPlist("10000")}});
    });
    Limits limits;
    long long megabytes = defaults.integerForKey(kMaximumSizeKey);
    long long entries = defaults.integerForKey(kMaximumEntriesKey);
    // Zero or a negative setting keeps the default of the Limits struct, so the limits cannot be
    // switched off this way. A setting of 100 gives 104857600 bytes.
    if (megabytes > 0)
        limits.maximumBytes = static_cast<std::uint64_t>(megabytes) * 1024 * 1024;
    if (entries > 0)
        limits.maximumEntries = static_cast<std::size_t>(entries);
    return limits;
}

Programs programsFromDefaults()
{
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // The values fill Programs by position, so their order must stay tar, compress, uncompress.
    return {defaults.stringForKey(PDDefaults::GnutarPath).value_or("/bin/tar"),
            defaults.stringForKey(PDDefaults::CompressPath).value_or("/usr/bin/compress"),
            defaults.stringForKey(PDDefaults::UncompressPath).value_or("/usr/bin/uncompress")};
}

std::vector<Entry> listArchive(const std::string& path, const Limits& limits)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(PDFormat("cannot read the attachment archive: %s", std::strerror(errno)));
    struct stat st {};
    ::fstat(fd, &st);
    const auto fileSize = static_cast<std::uint64_t>(st.st_size);
    std::vector<Entry> entries;
    std::uint64_t bytes = 0;
    std::uint64_t offset = 0;
    std::string longName;
    bool ended = false;
    try {
        char header[kBlock];
        // Each round begins at a header. The condition also keeps offset at or below fileSize
        // after the header is passed, so fileSize - offset further down cannot wrap.
        while (offset + kBlock <= fileSize) {
            if (::pread(fd, header, kBlock, static_cast<off_t>(offset)) != static_cast<ssize_t>(kBlock))
                fail("cannot read the attachment archive");
            offset += kBlock;
            // One block of zeros ends the listing, and whatever follows it is not looked at. An
            // archive that begins with such a block is accepted as empty, whereas an empty file
            // raises after the loop.
            if (std::all_of(header, header + kBlock, [](char c) { return c == 0; })) {
                ended = true;
                break;
            }
            bool ok = true;
            unsigned sum = 0;
            // The checksum is the sum of all header bytes with its own eight bytes, 148 to 155,
            // counted as spaces, since it was computed before it was written there.
            for (std::size_t i = 0; i < kBlock; ++i)
                sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
            if (octal(header + 148, 8, &ok) != sum || !ok)
                fail("the attachment is not a tar archive");
            Entry entry;
            // Old archives mark a regular file with a NUL type, which is treated as '0' from here
            // on.
            entry.type = header[156] == '\0' ? '0' : header[156];
            entry.mode = static_cast<unsigned>(octal(header + 100, 8, &ok));
            entry.size = octal(header + 124, 12, &ok);
            if (!ok)
                fail("the attachment is not a tar archive");
            std::string name = fieldText(header, 100);
            // Headers with this mark can hold the front part of a long path in a second field:
            // prefix "a/b" and name "c" give "a/b/c".
            if (std::memcmp(header + 257, "ustar", 5) == 0) {
                std::string prefix = fieldText(header + 345, 155);
                if (!prefix.empty())
                    name = prefix + "/" + name;
            }
            // Rounds the size up to whole blocks: 1000 bytes take 1024, and 0 take none. Twelve
            // octal digits stay below 2 to the power of 36, so the addition cannot overflow.
            const std::uint64_t data = (entry.size + kBlock - 1) / kBlock * kBlock;
            if (data > fileSize - offset)
                fail("the attachment archive is cut off");
            if (entry.type == 'L') {
                // GNU's long name: the next entry's name is this entry's data.
                if (entry.size > 4096)
                    fail("the attachment archive holds a name longer than any file may have");
                longName.assign(static_cast<std::size_t>(entry.size), '\0');
                if (::pread(fd, longName.data(), longName.size(), static_cast<off_t>(offset)) !=
                    static_cast<ssize_t>(longName.size()))
                    fail("cannot read the attachment archive");
                // The stored name ends in a NUL, which is cut off here. The entry is then skipped
                // with continue, so it counts neither as a file nor towards the bytes.
                longName.resize(strnlen(longName.c_str(), longName.size()));
                offset += data;
                continue;
            }
            // Replaces the shortened name in this header, before the checks below, and is cleared
            // so that it serves one entry only.
            if (!longName.empty()) {
                name = longName;
                longName.clear();
            }
            // Brings names to one form before they are judged: "./doc/" becomes "doc". A lone "/"
            // is kept by the size test, so that checkName() refuses it as absolute.
            while (name.starts_with("./"))
                name.erase(0, 2);
            while (name.size() > 1 && name.back() == '/')
                name.pop_back();
            entry.name = name;
            // An archive made of "." lists its top folder as "./", which is empty by now. That is
            // accepted for a directory, while an empty name on another type raises in checkName().
            if (name == "." || name.empty()) {
                if (entry.type != '5')
                    checkName(name);
            } else {
                checkName(name);
            }
            // Only files and directories get past this switch. The extended headers 'x' and 'g'
            // land in default, so no name or size they carry can override the ones checked here.
            switch (entry.type) {
            case '0':
            case '7':
                entry.type = '0';
                break;
            case '5':
                break;
            case '1':
            case '2':
            case 'K':
                fail(PDFormat("the attachment archive holds a link (%@)", name));
            case '3':
            case '4':
            case '6':
                fail(PDFormat("the attachment archive holds a device or pipe (%@)", name));
            default:
                fail(PDFormat("the attachment archive holds an entry of a kind not unpacked here (%@)", name));
            }
            if (entry.mode & (S_ISUID | S_ISGID))
                fail(PDFormat("the attachment archive holds a file with set-id bits (%@)", name));
            // Tested before the entry is added, so exactly maximumEntries entries are allowed.
            if (entries.size() >= limits.maximumEntries)
                fail(entryLimitText(limits));
            bytes += entry.type == '0' ? entry.size : 0;
            if (bytes > limits.maximumBytes)
                fail(sizeLimitText(limits));
            offset += data;
            entries.push_back(std::move(entry));
        }
        if (!ended && entries.empty())
            fail("the attachment is not a tar archive");
    } catch (...) {
        ::close(fd);
        // The descriptor is a plain int that nothing closes by itself, so it is closed on this
        // path too before the exception goes on.
        throw;
    }
    ::close(fd);
    return entries;
}

std::string makePrivateDirectory(const std::string& parent, const std::string& prefix)
{
    // mkdtemp() writes the chosen letters over the six X's in this string, which is why the string
    // must be modifiable and is what gets returned.
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    if (!::mkdtemp(pattern.data()))
        PDException::raise(ExceptionName,
                           PDFormat("Unable to create attachment directory: %@ (%s)", parent, std::strerror(errno)));
    return pattern;
}

void removeTree(const std::string& path)
{
    // With ec given, a failed removal does not throw, so the cleanup in unpack() does not replace
    // the exception being passed on.
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::string unpack(std::string_view uuencodedText, const std::string& destinationDirectory, const std::string& name,
                   const Limits& limits, const Programs& programs)
{
    // Lies inside destinationDirectory so that the final rename() stays on one file system, which
    // it cannot cross. The programs run in other working directories and get paths built from this
    // one, so destinationDirectory should be absolute.
    const std::string work = makePrivateDirectory(destinationDirectory, ".unpacking-");
    try {
        // 1. The body, decoded under a name of our own.
        std::string decodedName;
        try {
            PDUUCoder::defaultCoder().uudecodeWithEnumerator(PDUUCoder::linesOfString(uuencodedText), work,
                                                             &decodedName);
        } catch (const PDException& e) {
            // Raised again under this module's exception name, so callers need to know only that
            // one.
            fail(PDFormat("the message body is not a uuencoded attachment (%@)", e.reason()));
        }
        // From here on a fixed name is used in place of the sender's, with the ".Z" ending that
        // uncompress expects.
        const std::string compressed = work + "/archive.Z";
        if (::rename((work + "/" + decodedName).c_str(), compressed.c_str()) != 0)
            fail(PDFormat("Unable to rename compressed attachment %@ to %@", decodedName, compressed));

        // 2. Decompressed to a file of ours, no bigger than the limits allow.
        const std::string archive = work + "/archive";
        PDProcessOptions options;
        options.workingDirectory = work;
        options.outputPath = archive;
        // Tar adds a header and up to one block of padding per entry, so the cap leaves two blocks
        // for each and some spare. With the default limits it is 104857600 + 10020 * 1024 =
        // 115118080 bytes.
        options.outputLimit = limits.maximumBytes + (limits.maximumEntries + 20) * 2 * kBlock;
        PDProcessResult result = PDProcess::run(programs.uncompress, {"-c", compressed}, options);
        // Asked first, so that passing the cap is reported as the size limit and not as a failure
        // of the program.
        if (result.outputLimitExceeded)
            fail(sizeLimitText(limits));
        if (!result.succeeded())
            fail(PDFormat("Unable to uncompress attachment document: %@", compressed) + " (" + programs.uncompress +
                 ": " + result.failureDescription() + ")");

        // 3. Listed and checked before anything is extracted.
        listArchive(archive, limits);

        // 4. Extracted into the private directory, and checked again as it lies on disk.
        const std::string extracted = work + "/extracted";
        if (::mkdir(extracted.c_str(), 0700) != 0)
            fail(PDFormat("Unable to create attachment directory: %@", extracted));
        // The two options keep tar from restoring stored owners and exact modes, which it does by
        // default when run as root.
        runChecked(programs.tar, {"-x", "--no-same-owner", "--no-same-permissions", "-f", archive}, extracted,
                   "Unable to untar attachment: %@", archive);
        // The tar program reads the archive on its own and may take it differently from
        // listArchive(), so its result is measured as well.
        checkTree(extracted, limits);

        // The archive normally holds one document directory; its contents are the document.
        std::string document = extracted;
        std::vector<fs::path> top;
        for (const auto& item : fs::directory_iterator(extracted))
            top.push_back(item.path());
        // symlink_status() does not follow links. With several top entries, or none, the whole
        // extracted directory becomes the document.
        if (top.size() == 1 && fs::is_directory(fs::symlink_status(top.front())))
            document = top.front().string();

        // 5. Moved into place under a name nobody had: mkdir reserves it, rename fills it.
        std::string target;
        // mkdir() fails with EEXIST if anything has the name, so testing and claiming are one
        // step. For "Doc" taken in process 4321 the next try is "Doc-4321-1".
        for (unsigned counter = 0;; ++counter) {
            target = destinationDirectory + "/" +
                     (counter == 0 ? name : PDFormat("%@-%d-%u", name, static_cast<int>(::getpid()), counter));
            if (::mkdir(target.c_str(), 0700) == 0)
                break;
            if (errno != EEXIST || counter > 10000)
                fail(PDFormat("Unable to create attachment directory: %@ (%s)", target, std::strerror(errno)));
        }
        // rename() may replace a directory only while that directory is empty, as the one just
        // made is.
        if (::rename(document.c_str(), target.c_str()) != 0) {
            // Saved because rmdir() may change errno before the message is built.
            int error = errno;
            ::rmdir(target.c_str());
            fail(PDFormat("Unable to create attachment directory: %@ (%s)", target, std::strerror(error)));
        }
        ::chmod(target.c_str(), 0700);
        removeTree(work);
        return target;
    } catch (...) {
        removeTree(work);
        throw;
    }
}

// Leaves its files in workDirectory, whose removal is up to the caller.
std::string pack(const std::string& workDirectory, const std::string& documentName, const std::string& archiveName,
                 const Programs& programs)
{
    runChecked(programs.tar, {"cf", archiveName, documentName}, workDirectory, "Unable to create gnutar file: %@",
               archiveName);
    // Puts archiveName.Z in place of the tar file. Without -f, compress can leave a file that
    // would not shrink as it is, and the read below would find no ".Z" file.
    runChecked(programs.compress, {"-f", archiveName}, workDirectory, "Unable to compress gnutar file: %@",
               archiveName);
    std::string compressed = readWholeFile(workDirectory + "/" + archiveName + ".Z");
    return PDUUCoder::uuencodeData(compressed, archiveName, 0644);
}

} // namespace NeXTmailArchive
