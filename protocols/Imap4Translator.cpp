#include "protocols/Imap4Translator.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDUserDefaults.h"

#include <mutex>

// Placeholder until the dialogue is written: every operation fails.

std::string Imap4Translator::protocolName()
{
    return PDDefaults::IMAP4;
}

int Imap4Translator::protocolPort()
{
    static std::once_flag registered;
    PDUserDefaults& defaults = PDUserDefaults::standardUserDefaults();
    std::call_once(registered, [&defaults] { defaults.registerDefaults({{PDDefaults::IMAP4, PDPlist("143")}}); });
    return static_cast<int>(defaults.integerForKey(PDDefaults::IMAP4));
}

ProtocolTranslator::TranslatorClass Imap4Translator::translatorClass()
{
    return {protocolName(), &Imap4Translator::protocolPort, [] { return std::make_shared<Imap4Translator>(); }};
}

bool Imap4Translator::userLogin() { return false; }
bool Imap4Translator::passwordLogin() { return false; }
bool Imap4Translator::logOut() { return true; }
int Imap4Translator::numberOfMessages() { return 0; }
bool Imap4Translator::retrieveMessageAtIndex(int) { return false; }
HeaderPtr Imap4Translator::mailHeaderAtIndex(int) { return nullptr; }
bool Imap4Translator::deleteMessageAtIndex(int) { return false; }
std::vector<HeaderPtr> Imap4Translator::retrieveHeadersFrom(const HostObjectPtr&) { return {}; }
bool Imap4Translator::startTLS() { return false; }
std::optional<std::string> Imap4Translator::uniqueIdAtIndex(int) { return std::nullopt; }
void Imap4Translator::beginSession() {}

std::optional<std::vector<ImapSyntax::ListEntry>> Imap4Translator::mailboxesAtPath(const std::string&,
                                                                                   const std::string&)
{
    return std::nullopt;
}
bool Imap4Translator::createMailbox(const std::string&) { return false; }
bool Imap4Translator::deleteMailbox(const std::string&) { return false; }
bool Imap4Translator::appendMessage(const std::string&, const std::string&) { return false; }
