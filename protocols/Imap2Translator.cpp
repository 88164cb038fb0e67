/*
 * Gives the IMAP2 account type its name, its port from the user defaults, the entry that creates
 * its translators and the message shown when the inbox cannot be selected.
 */
#include "protocols/Imap2Translator.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDLocalizedString.h"
#include "foundation/PDUserDefaults.h"

#include <mutex>

std::string Imap2Translator::protocolName()
{
    return PDDefaults::IMAP2;
}

int Imap2Translator::protocolPort()
{
    static std::once_flag registered;
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    // call_once keeps the registration to one time when several threads ask for the port.
    std::call_once(registered, [&defaults] { defaults.registerDefaults({{PDDefaults::IMAP2, PDPlist("143")}}); });
    return static_cast<int>(defaults.integerForKey(PDDefaults::IMAP2));
}

ProtocolTranslator::TranslatorClass Imap2Translator::translatorClass()
{
    return {protocolName(), &Imap2Translator::protocolPort, [] { return std::make_shared<Imap2Translator>(); }};
}

std::string Imap2Translator::selectFailure() const
{
    return PDFormat(PDLocalizedString("%@: Unable to select the inbox."), hostName());
}
