// What the information panel shows (version, licence, where the settings and the
// mailboxes are) and the suggestion message: a compose window addressed to the address
// the About directives name, with the system described in its text.
#pragma once

#include <memory>
#include <string>

class Composer;

namespace InfoPanel {

struct Info {
    std::string version;
    std::string licence;
    std::string settingsPath;
    std::string mailboxesPath;
    std::string suggestionAddress;
};

// The program's version as the panel and the suggestion subject show it.
std::string formattedVersion();
// From the About directives and the settings in force now.
Info info();

struct Suggestion {
    std::string to;
    std::string subject;
    std::string body;
};
// "Pellwin <version>" to the suggestion address; the text names the system, its
// processor, its version and the program.
Suggestion suggestion();
// The suggestion in a compose window for the current viewer; it is not sent.
std::shared_ptr<Composer> sendSuggestion();

} // namespace InfoPanel
