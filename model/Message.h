// A message: a header, a body and a dictionary of annotations that other parts attach.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>

class Header;
class Body;

class Message {
public:
    Message() = default;
    Message(std::shared_ptr<Header> header, std::shared_ptr<Body> body)
        : header_(std::move(header)), body_(std::move(body))
    {
    }
    virtual ~Message() = default;

    const std::shared_ptr<Header>& header() const { return header_; }
    void setHeader(std::shared_ptr<Header> header) { header_ = std::move(header); }
    const std::shared_ptr<Body>& body() const { return body_; }
    void setBody(std::shared_ptr<Body> body) { body_ = std::move(body); }

    std::map<std::string, std::any>& userInfo() { return userInfo_; }
    const std::map<std::string, std::any>& userInfo() const { return userInfo_; }

private:
    std::shared_ptr<Header> header_;
    std::shared_ptr<Body> body_;
    std::map<std::string, std::any> userInfo_;
};

using MessagePtr = std::shared_ptr<Message>;
