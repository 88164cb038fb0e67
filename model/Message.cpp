/*
 * Builds messages from a header and a body or from raw text, and passes the size and the read flag
 * through to the header. The message keeps no copy of those two, so messages that share a header,
 * as copy() makes them, see each other's changes. Annotations are held per message: setUserInfo
 * fills an empty dictionary and afterwards accepts only an equal one, as judged by sameValue.
 */
#include "model/Message.h"

#include "foundation/PDException.h"
#include "model/Body.h"
#include "model/Header.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace {

// Values of the kinds annotations are made of compare by value; others are never equal.
bool sameValue(const std::any& a, const std::any& b)
{
    if (a.type() != b.type())
        return false;
    // The types already match here, so an empty a means an empty b, and the two count as equal.
    if (!a.has_value())
        return true;
#define PD_SAME_AS(T)                                                                     \
    if (a.type() == typeid(T))                                                            \
        return *std::any_cast<T>(&a) == *std::any_cast<T>(&b);
    PD_SAME_AS(std::string)
    PD_SAME_AS(bool)
    PD_SAME_AS(int)
    PD_SAME_AS(unsigned)
    PD_SAME_AS(long)
    PD_SAME_AS(unsigned long)
    PD_SAME_AS(long long)
    PD_SAME_AS(unsigned long long)
    PD_SAME_AS(double)
    PD_SAME_AS(const void*)
    PD_SAME_AS(MessagePtr)
#undef PD_SAME_AS
    if (a.type() == typeid(const char*))
        return std::strcmp(std::any_cast<const char*>(a), std::any_cast<const char*>(b)) == 0;
    return false;
}

} // namespace

MessagePtr Message::messageWithHeader(std::shared_ptr<Header> header, std::shared_ptr<Body> body)
{
    return std::make_shared<Message>(std::move(header), std::move(body));
}

MessagePtr Message::messageWithString(std::string_view text)
{
    auto header = std::make_shared<Header>();
    // Keeps the line-by-line filling from being announced as changes; it is switched on again
    // before the header is handed out.
    header->setNotifiesObservers(false);
    size_t counted = 0;
    while (counted < text.size()) {
        size_t newline = text.find('\n', counted);
        size_t end = newline == std::string::npos ? text.size() : newline + 1;
        std::string_view line(text.data() + counted, end - counted);
        header->addOther(line);
        counted = end;
        // The empty line has already gone to the header and been counted, so the body starts after
        // it: "A: b\n\nhi" stops with counted at 6 and leaves "hi".
        if (line == "\n" || line == "\r\n")
            break;
    }
    header->setNotifiesObservers(true);
    return messageWithHeader(std::move(header), SimpleBody::bodyWithString(std::string(text.substr(counted))));
}

uint32_t Message::size() const
{
    return header_ ? header_->size() : 0;
}

void Message::setSize(uint32_t size)
{
    if (header_)
        header_->setSize(size);
}

bool Message::isRead() const
{
    return header_ && header_->isRead();
}

void Message::setRead(bool read)
{
    if (header_)
        header_->setRead(read);
}

void Message::setUserInfo(const std::map<std::string, std::any>& info)
{
    // Without this, a dictionary of its own holding PDTopLevelMessage or a kind of value sameValue
    // does not know would compare unequal and raise.
    if (&info == &userInfo_)
        return;
    std::map<std::string, std::any> kept = info;
    kept.erase(PDTopLevelMessage);
    if (!userInfo_.empty()) {
        // Both maps iterate in key order, so one walk in step is enough; the size test keeps j
        // from running past the end.
        bool same = kept.size() == userInfo_.size();
        for (auto i = kept.begin(), j = userInfo_.begin(); same && i != kept.end(); ++i, ++j)
            same = i->first == j->first && sameValue(i->second, j->second);
        if (same)
            return;
        PDException::raise(NSInternalInconsistencyException,
                           "Setting userInfo on already initialized message");
    }
    userInfo_ = std::move(kept);
}

MessagePtr Message::copy() const
{
    auto result = std::make_shared<Message>(header_, body_);
    // The new message's dictionary is still empty, so this cannot raise; PDTopLevelMessage stays
    // behind.
    result->setUserInfo(userInfo_);
    return result;
}

void Message::installHeaderNotifications()
{
    Header::setUpdateHandler([](Header& header) {
        PDNotificationQueue::defaultQueue().enqueueNotification(
            PDNotification(PDHeaderUpdated, static_cast<const void*>(&header)),
            PDNotificationQueue::PostASAP);
    });
}
