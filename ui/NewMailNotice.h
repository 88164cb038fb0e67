// The desktop notice of a fetch cycle's new mail, toolkit-free: a summary with the count
// ("3 new messages") and a body naming the first senders by their decoded display names
// ("From Zoë Adams, bob@example.net and 1 more"). The body is escaped for notification
// servers that read markup.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class PDDefaultsHandler;

inline constexpr const char* PDNewMailNotifications = "NewMailNotifications";

struct NewMailNotice {
    std::string summary;
    std::string body;

    static constexpr std::size_t kSendersNamed = 3;

    // Nothing for no new mail. fromFields: the raw From fields of the first messages.
    static std::optional<NewMailNotice> make(unsigned count, const std::vector<std::string>& fromFields);
    // A sender as shown: the decoded display name, else the address, else the field as
    // written (decoded), on one line.
    static std::string senderName(const std::string& fromField);
    // Whether notices are wanted: the NewMailNotifications setting, on when absent.
    static bool enabled(const PDDefaultsHandler& handler);
};
