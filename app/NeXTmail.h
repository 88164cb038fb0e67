// The rich-mail format with attached documents: a message with a "Next-Attachment" field
// whose body is a uuencoded, compressed tar of a rich-text document directory.
//
// Retrieval: such a message is unpacked into a document directory beside the destination
// mailbox (see NeXTmailArchive for the checks) and rewritten to refer to it
// ("Next-Reference: <directory>, , 1/1", body emptied). A message that fails any check is
// kept unchanged, with the reason logged, and shows as text.
// Display: the document's rich text and attachments replace the representation.
// Sending: with PDRichText true and PDMessageFormat "NeXTmail", the composed text is
// written as a document directory, packed, and becomes the body, with Next-Attachment.
// Following messages: appending one to a local mailbox copies its document directory
// beside that mailbox (or unpacks a message not yet unpacked there); deleting one removes
// its directory; transferring it to a local mailbox copies the directory beside that
// mailbox under a new name, to any other destination packs it again.
#pragma once

#include "foundation/PDNotification.h"
#include "mime/Filter.h"

#include <string>
#include <vector>

class Message;

// Message user-info keys.
inline constexpr const char* NeXTmailAttachmentPath = "NeXTmail-Attachment-Path";
inline constexpr const char* NeXTAttachmentDecoded = "NeXT-Attachment-Decoded";

class NeXTmail : public Filter {
public:
    // Before every other display filter: MIME leaves a message without Content-Type alone.
    static constexpr int32_t Priority = -1000;

    NeXTmail();

    MessagePtr filterIncomingMessage(const MessagePtr& message, const MessageRepositoryPtr& source,
                                     const MessageRepositoryPtr& destination) override;
    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    void filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    std::string className() const override { return "NeXTmail"; }

    // Unpacks the message's archive into a new directory in destinationPath and, when
    // fixMessage, rewrites the message to refer to it; answers the directory. Failures
    // raise (NeXTmailArchive::ExceptionName) and leave the message as it was.
    static std::string decodeMessage(Message& message, const std::string& nextAttachment,
                                     const std::string& destinationPath, bool fixMessage);
    // The first 20 characters of the subject with every one that is not a letter or digit
    // made "_"; "NeXTmail" for an empty subject.
    static std::string underscoredAttachmentName(const std::string& subject);
    // "<archive name>, 0, 1/1, 0, 0".
    static std::string nextAttachmentString(const std::string& tarfileName);
    // The document directory a message refers to: its user info, else its Next-Reference
    // in the directory of its mailbox file; empty when it has none.
    static std::string attachmentPathWithMessage(const Message& message);
    static std::string attachmentPathWithMessage(const Message& message, const std::string& baselinePath);
    // Packs text as the message's body (the sending step); raises on failure.
    static void encodeMessage(Message& message, const PDRichText& text);
    // Packs the message's document again, for a destination that is not a local mailbox.
    static void reencodeMessage(Message& message);
    // "<per-user temporary directory>/attachments", made 0700 when missing.
    static std::string temporaryAttachmentPath();

private:
    void decodeAttachment(const PDNotification& notification);
    void deleteAttachment(const PDNotification& notification);
    void moveAttachments(const PDNotification& notification);

    std::vector<PDObserverToken> observers_;
};
