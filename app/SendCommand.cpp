/*
 * Turns parsed command line options and a text stream into one delivered and archived message.
 * send checks the address fields and the mail type before it reads the text, then checks the
 * attachments, builds the message through OutgoingMail, delivers it and files the copy. Each step
 * that goes wrong calls fail, whose SendFailure carries the exit status up to runSendCommand, the
 * one place where errors are printed. The mail type and the receipt request fall back on, or come
 * from, the user's settings.
 */
#include "app/SendCommand.h"

#include "app/CommandLine.h"
#include "app/OutgoingMail.h"
#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDStringExtensions.h"
#include "foundation/PDUserDefaults.h"
#include "mime/PDFileWrapper.h"
#include "model/MIMECharset.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <iterator>
#include <sys/stat.h>

namespace {

// It does not derive from std::exception, so neither the PDException handlers in this code nor a
// general std::exception handler catches it; runSendCommand needs its separate catch clause.
struct SendFailure {
    int status;
    std::string text;
};

[[noreturn]] void fail(int status, const std::string& text)
{
    throw SendFailure{status, text};
}

// Values are trimmed and blank ones dropped, so no stray comma appears: "ann ", "" and "bob" give
// "ann, bob". An absent option and one with only blank values both give empty text, which send
// takes as a missing recipient in the case of --to.
std::string joined(const CommandOptions& options, const std::string& name)
{
    std::string out;
    auto it = options.find(name);
    if (it == options.end())
        return out;
    for (const auto& value : it->second) {
        std::string piece = PDString::stringWithoutWhitespaceSuffix(PDString::stringWithoutWhitespacePrefix(value));
        if (piece.empty())
            continue;
        out += out.empty() ? piece : ", " + piece;
    }
    return out;
}

bool isUTF8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        // The first byte of a character gives its length; 0 marks a byte that cannot start one,
        // such as a continuation byte. For C3 A9 the length is 2, and A9 & C0 is 80, so the pair
        // passes. A Latin-1 E9 followed by a space asks for 3 bytes, and the space fails the test.
        size_t length = byte < 0x80 ? 1 : byte >= 0xC2 && byte <= 0xDF ? 2 : (byte >> 4) == 0xE ? 3
                                                                           : byte >= 0xF0 && byte <= 0xF4 ? 4 : 0;
        // This bounds test has to come before the inner loop, which would otherwise read past the
        // end when the text stops in the middle of a character.
        if (length == 0 || i + length > text.size())
            return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += length;
    }
    return true;
}

// The text as the composer would hold it: UTF-8 with line feeds.
std::string composedText(std::string text)
{
    if (!isUTF8(text))
        text = MIMECharset::latin1ToUTF8(text);
    PDString::replaceInstancesOfString(text, "\r\n", "\n");
    return text;
}

PDRichText textWithAttachments(const std::string& text, const std::vector<std::string>& files)
{
    PDRichText rich(text);
    // All paths are checked before the first file is loaded, so a mistyped last name fails without
    // reading the others. stat follows symbolic links, so a link to a file or folder is accepted.
    for (const auto& path : files) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            fail(PellwinExitFailure, PDFormat("cannot attach %@: no such file or directory", path));
    }
    for (const auto& path : files) {
        try {
            // An attachment after text that lacks a final line feed gets one first, so that it
            // does not share the line. With empty text nothing is put before it.
            if (!rich.empty() && rich.string().back() != '\n')
                rich.append("\n");
            rich.appendAttachment(PDFileAttachment::attachmentWithPath(path));
        } catch (const PDException& e) {
            fail(PellwinExitFailure, PDFormat("cannot attach %@: %@", path, e.reason()));
        }
    }
    return rich;
}

int send(const CommandOptions& options, std::istream& body)
{
    OutgoingFields fields;
    fields.to = joined(options, "--to");
    fields.cc = joined(options, "--cc");
    fields.bcc = joined(options, "--bcc");
    fields.subject = lastOptionValue(options, "--subject");
    if (fields.to.empty())
        fail(PellwinExitUsage, "a recipient is needed: --to ADDRESS");
    // A line break inside a value would start another header line in the message.
    if (auto field = OutgoingMail::unsafeField(fields))
        fail(PellwinExitUsage, PDFormat("the %@ field holds a line break; header fields are one line each", *field));

    auto types = OutgoingMail::mailTypes();
    std::string type = lastOptionValue(options, "--type",
                            PDUserDefaults::standardUserDefaults().stringForKey(PDDefaults::OutboundMailType).value_or(""));
    auto known = std::find(types.begin(), types.end(), type);
    // An unknown type given with --type is the caller's mistake and ends with the usage status.
    // One that comes from the settings, or is not set at all, is replaced by the first known type,
    // so a stale setting does not stop the mail.
    if (known == types.end()) {
        if (options.count("--type")) {
            std::string names;
            for (const auto& name : types)
                names += names.empty() ? name : ", " + name;
            fail(PellwinExitUsage, PDFormat("unknown mail type \"%@\" (one of %@)", type, names));
        }
        type = types.front();
    }

    std::vector<std::string> files;
    if (auto it = options.find("--attach"); it != options.end())
        files = it->second;
    // Stream buffer iterators take the input byte for byte; formatted reading with >> would drop
    // the white space.
    std::string text = composedText(std::string(std::istreambuf_iterator<char>(body), std::istreambuf_iterator<char>()));
    if (!body.eof() && body.fail())
        fail(PellwinExitFailure, "cannot read the message text from standard input");
    PDRichText rich = textWithAttachments(text, files);

    bool receipt = PDUserDefaults::standardUserDefaults().boolForKey(PDDefaults::RequestReadReceipt);
    MessagePtr message;
    try {
        // A NeXTmail message is always a rich-text document.
        message = OutgoingMail::message(OutgoingMail::header(fields, std::time(nullptr)), rich, type,
                                        type == "NeXTmail", receipt);
    } catch (const PDException& e) {
        fail(PellwinExitFailure, PDFormat("Unable to deliver message: %@", e.reason()));
    }
    // The copy is filed only after delivery succeeds, so a refused message leaves none. If filing
    // fails, the status is a failure although the mail has gone out; running the command again
    // would send it twice, which is why the text says it was sent.
    auto sent = OutgoingMail::deliver(message);
    if (!sent.ok)
        fail(PellwinExitFailure, sent.error);
    auto kept = OutgoingMail::archive(message);
    if (!kept.ok)
        fail(PellwinExitFailure, "the message was sent, but no copy was kept: " + kept.error);
    return PellwinExitSuccess;
}

} // namespace

int runSendCommand(const CommandOptions& options, std::istream& body)
{
    try {
        return send(options, body);
    } catch (const SendFailure& failure) {
        std::cerr << "pellwin: send: " << failure.text << '\n';
        return failure.status;
    } catch (const std::exception& e) {
        std::cerr << "pellwin: send: " << e.what() << '\n';
        return PellwinExitFailure;
    }
}

std::string sendCommandUsage()
{
    return "  send           send one message; its text is read from standard input\n"
           "                   --to ADDRESS      recipient (repeatable; required)\n"
           "                   --cc ADDRESS      copy recipient (repeatable)\n"
           "                   --bcc ADDRESS     blind copy recipient, not shown (repeatable)\n"
           "                   --subject TEXT    subject\n"
           "                   --attach FILE     attach a file or folder (repeatable)\n"
           "                   --type TYPE       mail type: MIME (the default), NeXTmail (a rich-text\n"
           "                                     document carrying the attached files) or Plain\n";
}
