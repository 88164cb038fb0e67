// Read receipts, both ways.
//
// Sending: a message whose "PDReadReceipt" user-info entry is true goes out with the line
// "Received: by NeXT.Mailer (Pellwin.<version>.RR)", which receiving programs take as
// the request.
//
// Receiving: when the message being shown ("PDTopLevelMessage" present) carries a pending
// request, the request is cleared in its header at once, so it is offered only once, and
// sendReadReceipt runs 0.1 seconds later on the main run loop. SendReadReceipt decides:
// "Never" sends nothing, "Ask" asks the user, anything else sends. The receipt is composed
// and delivered to MailHost on a detached thread; a failed delivery is ignored.
#pragma once

#include "mime/Filter.h"

#include <ctime>
#include <memory>
#include <string>

class Header;

// Set by the composer: a boolean (or "YES"), the sender asks for a read receipt.
inline constexpr const char* PDReadReceipt = "PDReadReceipt";

class ReadReceipt : public Filter, public std::enable_shared_from_this<ReadReceipt> {
public:
    static constexpr int32_t Priority = 90000;

    ReadReceipt() { setPriority(Priority); }

    void filterIncomingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    void filterOutgoingUsingMessage(const MessagePtr& message, PDRichText& representation) override;
    std::string className() const override { return "ReadReceipt"; }

    // Main thread. True when a receipt was handed to a delivery thread.
    virtual bool sendReadReceipt(const MessagePtr& message);
    // Builds the receipt for the read message's header and delivers it; false when it
    // could not be built or sent (error, when given, says why).
    bool constructAndSendReadReceiptUsingHeader(const Header& readHeader, std::string* error = nullptr);

    // The receipt for a read message: its header and its one-line text. Null when the read
    // message names no sender to answer.
    MessagePtr receiptForHeader(const Header& readHeader) const;
    // The receipt's header fields; the date is headerDate()'s text.
    std::shared_ptr<Header> header(const Header& readHeader, const std::string& date) const;
    // Now as "%a, %d %b %Y %H:%M:%S %z" (OutgoingMail::headerDate), with English day and
    // month names whatever the locale.
    std::string headerDate() const;
    static std::string headerDate(std::time_t when);

    // The request line this program adds to outgoing messages.
    static std::string requestLine();
};
