/*
 * Prints messages of a mailbox as raw source, plain text or JSON, and can save their attachments.
 * runShowCommand parses the range, opens the mailbox and checks the range against the message
 * count before it calls showMessage for each number. showMessage decodes through
 * MIME::decodedMessage with a directory sink attached to the message, and copyFilesFromElsewhere
 * adds the files the decoder did not write. For JSON, showJSON parses the message source again to
 * describe its tree of parts.
 */
#include "app/ShowCommand.h"

#include "app/CommandLine.h"
#include "app/ListCommand.h"
#include "foundation/PDFormat.h"
#include "foundation/PDRichText.h"
#include "foundation/PDSystem.h"
#include "mime/MIME.h"
#include "mime/MIMEAttachmentSink.h"
#include "mime/MIMEParser.h"
#include "mime/MIMEStreamDecoder.h"
#include "model/AttachmentRegistry.h"
#include "model/Body.h"
#include "model/Header.h"
#include "storage/BerkleyMessageRepository.h"
#include "storage/Mailbox.h"
#include "storage/RemoteHostMessageRepository.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace {

void appendJSONString(std::string& out, std::string_view text)
{
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// An absent field, one that does not parse and one without the parameter all give empty text, so
// the JSON keeps its key with "" as the value.
std::string parameterOf(const std::optional<std::string>& field, const char* name)
{
    if (!field)
        return {};
    auto parameters = MIME::parametersWithString(*field);
    if (!parameters)
        return {};
    auto it = parameters->find(name);
    return it == parameters->end() ? std::string() : it->second;
}

// The bytes a part's body decodes to, counted piece by piece.
size_t decodedSize(std::string_view body, const MIMEPart& part)
{
    auto decoder = makeTransferDecoder(part.field("Content-Transfer-Encoding").value_or(""));
    constexpr size_t Piece = 1 << 20;
    size_t size = 0;
    std::string out;
    decoder->init();
    // Clearing out each time keeps only one piece's result in memory. A body of 2.5 MiB takes
    // three rounds, the last shorter because substr stops at the end. The decoder carries its
    // state from round to round, so a split inside an encoded group does no harm.
    for (size_t at = 0; at < body.size(); at += Piece) {
        out.clear();
        decoder->more(body.substr(at, Piece), out);
        size += out.size();
    }
    out.clear();
    // The decoder may still hold bytes back until it knows the input has ended; they count too.
    decoder->finish(out);
    return size + out.size();
}

// bytes must be the very text the part was parsed from, since bodyOffset and bodyLength index into
// it. The function calls itself for the children, passing the same full text. A filename in
// Content-Disposition wins over a name in Content-Type.
void appendPartJSON(std::string& out, std::string_view bytes, const MIMEPart& part)
{
    std::string type = part.contentType();
    auto contentType = part.field("Content-Type");
    auto disposition = part.field("Content-Disposition");
    std::string name = parameterOf(disposition, "filename");
    if (name.empty())
        name = parameterOf(contentType, "name");
    // A container's size is that of its raw body, as its content is described by its children; any
    // other part reports its decoded size. The test on the type also covers a multipart without
    // children.
    bool container = !part.children.empty() || type.rfind("multipart/", 0) == 0 || type == "message/rfc822";
    std::string_view body = bytes.substr(part.bodyOffset, part.bodyLength);
    out += "{\"type\": ";
    appendJSONString(out, type.empty() ? "text/plain" : type);
    out += ", \"charset\": ";
    appendJSONString(out, parameterOf(contentType, "charset"));
    out += ", \"name\": ";
    appendJSONString(out, name);
    out += ", \"size\": " + std::to_string(container ? body.size() : decodedSize(body, part));
    out += ", \"disposition\": ";
    appendJSONString(out, disposition ? MIME::contentTypeAndSubtypeWithString(*disposition) : std::string());
    out += ", \"parts\": [";
    for (size_t i = 0; i < part.children.size(); ++i) {
        if (i > 0)
            out += ", ";
        appendPartJSON(out, bytes, part.children[i]);
    }
    out += "]}";
}

std::string showJSON(const Message& message, const std::string& text)
{
    // The source is put together just as the raw output is. It has to stay alive while the tree is
    // written, because the parts hold only offsets into it.
    std::string bytes = message.header()->descriptionWithNewline(true) +
                        (message.body() ? message.body()->dataValue().value_or("") : std::string());
    MIMEPart root = MIMEParser::parseMessage(bytes);
    std::string out = "{\"parts\": ";
    appendPartJSON(out, bytes, root);
    out += ", \"text\": ";
    appendJSONString(out, text);
    out += "}\n";
    return out;
}

// Attachments that were not decoded into the sink, such as the files of a NeXTmail
// document kept beside the mailbox, are copied into it under their own names.
void copyFilesFromElsewhere(const std::vector<MessageTextAttachmentPtr>& attachments, const Message& message,
                            MIMEDirectorySink& sink)
{
    // These are the files the decoder has just written. Attachments pointing at one of them are
    // skipped below, since copying them would save the same file twice.
    const auto written = sink.written();
    for (const auto& attachment : attachments) {
        if (!attachment || attachment->path().empty() || !std::filesystem::is_regular_file(attachment->path()))
            continue;
        if (std::find(written.begin(), written.end(), attachment->path()) != written.end())
            continue;
        // The name comes from the message, so it is reduced to a safe file name before a path is
        // made from it.
        const std::string name = AttachmentRegistry::safeFileName(attachment->preferredFileName());
        const std::string target = sink.pathForAttachment(message, name, name);
        // Without further options copy_file throws when the target exists, so the path from the
        // sink has to be unused. An exception here ends the message before its text is printed.
        std::filesystem::copy_file(attachment->path(), target);
        // copy_file also takes over the source's permission bits; this sets them to reading and
        // writing by the owner.
        std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        sink.attachmentWritten(target);
    }
}

// Prints message number index (from 1) as show does; exceptions reach the caller.
void showMessage(const std::shared_ptr<MessageRepository>& repository, unsigned index,
                 const std::string& attachmentDirectory, bool raw, bool json, std::ostream& out, std::ostream& err)
{
    // Numbers count from 1 for the user and from 0 in the repository, so index must be at least 1;
    // parseMessageRange refuses 0.
    MessagePtr message = repository->messageAtIndex(index - 1);
    // A server's message is downloaded whole first, or not shown at all.
    if (auto remote = std::dynamic_pointer_cast<RemoteHostMessageRepository>(repository))
        message = remote->downloadedMessageAtIndex(index - 1);
    // Raw output returns before any decoding, so it takes precedence over json and saves no
    // attachments.
    if (raw) {
        out << message->header()->descriptionWithNewline(true)
            << (message->body() ? message->body()->dataValue().value_or("") : std::string());
        return;
    }
    // Attachments go straight into the directory asked for.
    std::shared_ptr<MIMEDirectorySink> sink;
    if (!attachmentDirectory.empty()) {
        sink = std::make_shared<MIMEDirectorySink>(attachmentDirectory);
        // The sink has to be in place before decodedMessage runs. It is stored as a pointer to the
        // base class because any_cast matches the exact type, and a pointer to MIMEDirectorySink
        // would not be found under the base type.
        message->userInfo()[MIMEAttachmentSinkKey] = std::shared_ptr<MIMEAttachmentSink>(sink);
    }
    auto decoded = MIME::decodedMessage(message, true);
    if (sink)
        copyFilesFromElsewhere(decoded.attachments, *message, *sink);
    std::string text = decoded.text.plainText();
    if (json) {
        out << showJSON(*message, text);
    } else {
        out << text;
        if (!text.empty() && text.back() != '\n')
            out << '\n';
    }
    if (sink) {
        // With JSON these lines go to the error stream, so that the output holds nothing but JSON.
        for (const auto& path : sink->written())
            (json ? err : out) << "Saved " << path << '\n';
    }
}

} // namespace

// "3" gives 3 to 3, "3-7" gives 3 to 7, and "3-" leaves last empty for the caller to fill in.
// "-3", "0", "7-3" and "3-4-5" are refused.
std::optional<MessageRange> parseMessageRange(std::string_view text)
{
    auto number = [](std::string_view digits) -> std::optional<unsigned> {
        unsigned value = 0;
        // from_chars stops at the first character that is not a digit and reports overflow through
        // ec. Comparing end with the end of the text therefore rejects "3x".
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
                   bool raw, bool json)
{
    return runShowCommand(mailbox, number, attachmentDirectory, raw, json, std::cout, std::cerr);
}

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json, std::ostream& out, std::ostream& err)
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
    // Opening may have written to status, so it is set again; from here on only a message that
    // fails changes it.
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
    // A range reaching past the end is refused whole, before anything is printed: "2-9" in a
    // mailbox of 5 reports no message 9. In an empty mailbox "1-" gives last 0 and fails on first.
    // The larger of the two numbers is the one named.
    if (last > count || first > count) {
        err << PDFormat("pellwin: show: %@ holds %u message%@, no message %u\n", mailbox, count,
                        count == 1 ? "" : "s", std::max(first, last));
        return PellwinExitFailure;
    }
    for (unsigned index = first; index <= last; ++index) {
        // The blank line separates messages but is left out of raw output, where it would add a
        // byte that belongs to no message.
        if (index > first && !raw)
            out << '\n';
        try {
            showMessage(repository, index, attachmentDirectory, raw, json, out, err);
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
