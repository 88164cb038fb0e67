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

#include <charconv>
#include <cstdio>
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
    for (size_t at = 0; at < body.size(); at += Piece) {
        out.clear();
        decoder->more(body.substr(at, Piece), out);
        size += out.size();
    }
    out.clear();
    decoder->finish(out);
    return size + out.size();
}

void appendPartJSON(std::string& out, std::string_view bytes, const MIMEPart& part)
{
    std::string type = part.contentType();
    auto contentType = part.field("Content-Type");
    auto disposition = part.field("Content-Disposition");
    std::string name = parameterOf(disposition, "filename");
    if (name.empty())
        name = parameterOf(contentType, "name");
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

} // namespace

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json)
{
    return runShowCommand(mailbox, number, attachmentDirectory, raw, json, std::cout, std::cerr);
}

int runShowCommand(const std::string& mailbox, const std::string& number, const std::string& attachmentDirectory,
                   bool raw, bool json, std::ostream& out, std::ostream& err)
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
        // Attachments go straight into the directory asked for.
        std::shared_ptr<MIMEDirectorySink> sink;
        if (!attachmentDirectory.empty()) {
            sink = std::make_shared<MIMEDirectorySink>(attachmentDirectory);
            message->userInfo()[MIMEAttachmentSinkKey] = std::shared_ptr<MIMEAttachmentSink>(sink);
        }
        auto decoded = MIME::decodedMessage(message, true);
        std::string text = decoded.text.plainText();
        if (json) {
            out << showJSON(*message, text);
        } else {
            out << text;
            if (!text.empty() && text.back() != '\n')
                out << '\n';
        }
        if (sink) {
            for (const auto& path : sink->written())
                (json ? err : out) << "Saved " << path << '\n';
        }
    } catch (const std::exception& e) {
        err << "pellwin: show: " << e.what() << '\n';
        return PellwinExitFailure;
    }
    return PellwinExitSuccess;
}
