// A request for a prefilled compose window, as another program or the command line makes
// it: "pellwin compose [--to A] [--cc B] [--bcc C] [--subject S] [--body-file F]
// [--attach FILE]..." and "pellwin mailto:URL". The window program is given the same
// command line; a second start hands the request to the running one.
#pragma once

#include "app/CommandLine.h"

#include <optional>
#include <string>
#include <vector>

struct ComposeRequest {
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body;
    // Absolute paths, in order.
    std::vector<std::string> attachments;

    bool operator==(const ComposeRequest&) const = default;

    // A header field's value on one line: every run of line breaks and other control
    // characters becomes one space, and the ends are trimmed. Invalid UTF-8 reads as
    // ISO-8859-1.
    static std::string headerValue(const std::string& text);
    // A body as the composer holds it: UTF-8 with line feeds, no NUL characters.
    static std::string bodyText(const std::string& text);
    // All fields so.
    ComposeRequest normalized() const;

    // From the options of "pellwin compose", read relative to directory (the caller's
    // working directory). Several address options join into one list. The body file is
    // read whole ("-" is standard input); every attachment must exist. Nothing and a reason
    // in error when a file cannot be used.
    static std::optional<ComposeRequest> fromOptions(const CommandOptions& options, const std::string& directory,
                                                     std::string* error);
};

// What the window program was started to do.
struct WindowRequest {
    enum class Kind { Show, Compose };
    Kind kind = Kind::Show;
    // Started by the session at login (gui --autolaunch).
    bool autolaunched = false;
    ComposeRequest compose;

    // From a parsed command line of "gui", "compose" or "mailto"; nothing and the reason
    // in error for any other command or a request that cannot be made.
    static std::optional<WindowRequest> fromCommandLine(const CommandLine& line, const std::string& directory,
                                                        std::string* error);
};

// The usage lines of compose and mailto.
std::string composeRequestUsage();
