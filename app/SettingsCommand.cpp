/*
 * Lists, reads and edits saved settings from the command line. list, get and usage errors return
 * directly, while set and remove change a copy of the persistent domain and share the saving steps
 * at the end. valueFromText and textOf convert between typed text and property-list values.
 */
#include "app/SettingsCommand.h"

#include "app/CommandLine.h"
#include "foundation/PDPropertyList.h"
#include "foundation/PDUserDefaults.h"

#include <iostream>

namespace {

// Text that parses to an array is stored as one: (a, b) becomes two elements. A parsed string is
// used only when the text starts with a quote, which removes the quotes; other text, also when it
// does not parse, is stored exactly as typed.
PDPlist valueFromText(const std::string& text)
{
    try {
        PDPlist value = PDPropertyList::parse(text, "the value");
        if (!value.isString() || (!text.empty() && text.front() == '"'))
            return value;
    } catch (const std::exception&) {
    }
    return PDPlist(text);
}

std::string textOf(const PDPlist& value)
{
    return value.isString() ? value.string() : PDPropertyList::write(value, false);
}

int usage(const std::string& why)
{
    std::cerr << "pellwin: settings: " << why << "\nTry \"pellwin --help\".\n";
    return PellwinExitUsage;
}

} // namespace

int runSettingsCommand(const std::vector<std::string>& operands)
{
    if (operands.empty())
        return usage("say list, get, set or remove");
    auto& defaults = PDUserDefaults::standardUserDefaults();
    const std::string& verb = operands[0];
    auto saved = defaults.persistentDomainForName(PDProgramDomain).value_or(PDPlist::Dictionary{});
    if (verb == "list" && operands.size() == 1) {
        for (const auto& [key, value] : saved)
            std::cout << key << " = " << textOf(value) << '\n';
        return PellwinExitSuccess;
    }
    if (verb == "get" && operands.size() == 2) {
        // get asks the defaults object and not the saved copy, so it can answer for a key that
        // list does not show.
        auto value = defaults.objectForKey(operands[1]);
        if (!value) {
            std::cerr << "pellwin: settings: " << operands[1] << " is not set\n";
            return PellwinExitFailure;
        }
        std::cout << textOf(*value) << '\n';
        return PellwinExitSuccess;
    }
    if (verb == "set" && operands.size() == 3) {
        saved[operands[1]] = valueFromText(operands[2]);
    } else if (verb == "remove" && operands.size() == 2) {
        // Removing a key that is not there changes nothing and still ends in success.
        saved.erase(operands[1]);
    } else {
        return usage("\"" + verb + "\" with " + std::to_string(operands.size() - 1) + " argument(s) is not known");
    }
    // This hands over the whole domain, so saved must still contain the keys that were not edited.
    defaults.setPersistentDomain(saved, PDProgramDomain);
    if (!defaults.synchronize()) {
        std::cerr << "pellwin: settings: the settings could not be saved\n";
        return PellwinExitFailure;
    }
    return PellwinExitSuccess;
}

std::string settingsCommandUsage()
{
    return "  settings list | get KEY | set KEY VALUE | remove KEY\n"
           "                 show or change the saved settings; VALUE is property-list text,\n"
           "                 e.g. pellwin settings set AdditionalBerkleyMailSources '(/var/mail/jane)'\n";
}
