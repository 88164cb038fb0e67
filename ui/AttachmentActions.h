// What the viewer does with the attachments of the message it shows: opening one with the
// desktop's application, launching a link, and saving one or all of them where the user
// chose. Failures are shown in alerts through the main error handler. The window supplies
// the opener and the chosen paths.
#pragma once

#include "foundation/PDRichText.h"
#include "model/AttachmentRegistry.h"

#include <functional>
#include <string>
#include <vector>

namespace AttachmentActions {

// Opens a file path (or folder); answers whether an application took it.
using Opener = std::function<bool(const std::string& path)>;

// The attachments of the text that stand for files or folders, in order.
std::vector<MessageTextAttachmentPtr> attachments(const PDRichText& text);

// Opens the attachment's file through the opener; when it has no file or nothing takes it,
// an alert titled "Open" says so. Answers whether it was opened.
bool open(const MessageTextAttachment& attachment, const Opener& opener);
// The alert for a link that nothing could launch.
void linkNotOpened(const std::string& address);

// Copies the attachment's file (a folder with everything in it) to the path, replacing
// what is there. A failure is shown in an alert titled "Save".
bool saveAs(const MessageTextAttachment& attachment, const std::string& path);
// Copies each attachment into the folder under its own name; a name already taken there
// gets "-1", "-2", ... before its extension, so nothing is overwritten. Answers the paths
// written; one alert names every attachment that could not be.
std::vector<std::string> saveAll(const std::vector<MessageTextAttachmentPtr>& attachments,
                                 const std::string& folder);

} // namespace AttachmentActions
