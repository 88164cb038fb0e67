// A message: a header, a body and a dictionary of annotations that other parts attach.
#pragma once

#include "foundation/PDNotification.h"

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class Header;
class Body;

// A key that setUserInfo does not carry over: it names the message a part belongs to.
inline constexpr const char* PDTopLevelMessage = "PDTopLevelMessage";

class Message;
using MessagePtr = std::shared_ptr<Message>;

class Message {
public:
    Message() = default;
    Message(std::shared_ptr<Header> header, std::shared_ptr<Body> body)
        : header_(std::move(header)), body_(std::move(body))
    {
    }
    virtual ~Message() = default;

    static MessagePtr messageWithHeader(std::shared_ptr<Header> header, std::shared_ptr<Body> body);
    // A whole message text: the header runs up to and including the first empty line ("\n"
    // or "\r\n"); the rest is an in-memory body. Without an empty line it is all header.
    static MessagePtr messageWithString(std::string_view text);

    const std::shared_ptr<Header>& header() const { return header_; }
    void setHeader(std::shared_ptr<Header> header) { header_ = std::move(header); }
    const std::shared_ptr<Body>& body() const { return body_; }
    void setBody(std::shared_ptr<Body> body) { body_ = std::move(body); }

    // The header's size and read flag (0 and false without a header).
    uint32_t size() const;
    void setSize(uint32_t size);
    bool isRead() const;
    void setRead(bool read);

    std::map<std::string, std::any>& userInfo() { return userInfo_; }
    const std::map<std::string, std::any>& userInfo() const { return userInfo_; }
    // Gives a fresh message a copy of info, without its PDTopLevelMessage entry. Giving the
    // message its own dictionary, or one equal to what it holds, changes nothing; any other
    // dictionary once the message has one raises NSInternalInconsistencyException.
    void setUserInfo(const std::map<std::string, std::any>& info);

    // A new message on the same header and body objects, with the same annotations.
    MessagePtr copy() const;

    // Makes every header change post "PDHeaderUpdated" (object: the header as const
    // void*) on the changing thread's notification queue, as soon as possible, one per
    // burst of changes to a header. Repositories that write flags back install it.
    static void installHeaderNotifications();

private:
    std::shared_ptr<Header> header_;
    std::shared_ptr<Body> body_;
    std::map<std::string, std::any> userInfo_;
};
