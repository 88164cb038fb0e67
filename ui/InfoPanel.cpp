/*
 * Gathers the program's version, paths and About directives into plain structs, and builds a
 * suggestion mail from them. The directives are read from the resource file on each request, with
 * nothing cached here. sendSuggestion hands the suggestion's three strings to a composer and
 * leaves its window open for the user to finish.
 */
#include "ui/InfoPanel.h"

#include "foundation/PDFormat.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDSystem.h"
#include "foundation/PDUserDefaults.h"
#include "storage/Mailbox.h"
#include "ui/Composer.h"
#include "ui/RepositoryViewer.h"

#include <cerrno>
#include <sys/utsname.h>

namespace {

std::string directive(const char* key)
{
    // A missing file, an unreadable list, an absent key and a value that is not a string all give
    // an empty string. value points into plist, which therefore has to outlive it.
    auto path = PDSystem::pathForResource("About", "directives");
    auto plist = path ? PDPropertyList::readFileIfValid(*path) : std::nullopt;
    const PDPlist* value = plist ? plist->find(key) : nullptr;
    return value && value->isString() ? value->string() : std::string();
}

} // namespace

namespace InfoPanel {

std::string formattedVersion()
{
    return PELLWIN_VERSION_STRING;
}

Info info()
{
    Info out;
    out.version = formattedVersion();
    out.licence = directive("Licence");
    out.settingsPath = PDSystem::configDirectory() + "/" + PDProgramDomain;
    out.mailboxesPath = Mailbox::mailboxPath();
    out.suggestionAddress = directive("SuggestionAddress");
    return out;
}

Suggestion suggestion()
{
    struct utsname system {};
    // These stand in when uname fails, so the text still reads as a sentence.
    std::string name = "Unknown", machine = "unknown", release = "unknown";
    if (::uname(&system) == 0) {
        name = system.sysname;
        machine = system.machine;
        release = system.release;
    }
    std::string process = program_invocation_short_name ? program_invocation_short_name : "pellwin";
    return {directive("SuggestionAddress"), PDFormat("Pellwin %@", formattedVersion()),
            PDFormat("%@ (%@)\nVersion: %@\n\nI really like %@, but...", name, machine, release, process)};
}

std::shared_ptr<Composer> sendSuggestion()
{
    Suggestion made = suggestion();
    auto composer = Composer::composerWithSource(Composer::sourceForViewer(RepositoryViewer::currentViewer()));
    composer->setTo(made.to);
    composer->setSubject(made.subject);
    // The view exists in some cases and not others; when it does, it is told after both fields are
    // set so that it shows them together.
    if (composer->view())
        composer->view()->fieldsChanged();
    // The selection has length 0 at the end of the body, which puts the insertion point right
    // after "but...".
    composer->setText(PDRichText(made.body), {made.body.size(), 0});
    composer->display();
    return composer;
}

} // namespace InfoPanel
