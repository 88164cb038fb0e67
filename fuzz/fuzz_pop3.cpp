// A whole POP3 session against a hostile server: the input is everything the server says
// (greeting, CAPA, login replies, STAT, UIDL, LIST, TOP, RETR texts, DELE replies), cut
// at changing places. The first byte picks the account's choices.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDDefaultsTable.h"
#include "foundation/PDException.h"
#include "foundation/PDUserDefaults.h"
#include "foundation/PDPortHandler.h"
#include "protocols/HostObject.h"
#include "protocols/PopTranslator.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Runs for the first input only. The scratch directory must come before the defaults store,
    // because it points XDG_CONFIG_HOME, where the store saves its domains, away from the user's
    // own files.
    static const std::string spool = [] {
        const std::string path = fuzzsupport::scratchDirectory() + "/spool";
        std::filesystem::create_directory(path);
        auto& defaults = PDUserDefaults::standardUserDefaults();
        defaults.setObject(PDPlist(path), PDDefaults::MailDirectory);
        defaults.setObject(PDPlist("fuzz"), PDDefaults::SpoolUsername);
        defaults.setObject(PDPlist("10"), PDDefaults::LockFileTimeout);
        defaults.setObject(PDPlist("1000"), PDDefaults::TimeoutMilliseconds);
        defaults.setObject(PDPlist("2"), PDDefaults::TimeoutRetries);
        return path;
    }();
    // Without a first byte there are no choices to read, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const uint8_t choices = data[0];
    auto host = std::make_shared<HostObject>();
    host->setHost("127.0.0.1");
    host->setUsername("alice");
    host->setPassword("alice-secret");
    host->setProtocol("POP3");
    host->setSecurity(PDConnectionSecurity::None);
    // Bits 1 and 2 set the host's options and bit 4 allows the separate delete pass: a first byte
    // of 5 retrieves all, leaves deletion after receipt off and then tries deleteMail.
    host->setRetrieveAll(choices & 1);
    host->setDeleteAfterReceipt(choices & 2);
    try {
        auto pop = ProtocolTranslator::translatorForHost(host);
        const std::string replies(reinterpret_cast<const char*>(data) + 1, size - 1);
        // The factory holds its own copy of the replies, so each transport it makes starts again
        // at the first byte.
        pop->portHandler().setTransportFactory(
            [replies] { return std::make_unique<fuzzsupport::ReplayTransport>(replies); });
        std::vector<int> retrieved;
        if (pop->retrieveMailFrom(host, &retrieved) > 0 && (choices & 4))
            (void)pop->deleteMail(retrieved, host);
    } catch (const PDException&) {
    }
    // Files left by one input must not affect the next. The error code keeps a failed removal from
    // throwing, and the spool directory itself stays because it is created only once.
    std::error_code ignored;
    std::filesystem::remove(spool + "/fuzz", ignored);
    std::filesystem::remove_all(fuzzsupport::scratchDirectory() + "/Pellwin", ignored);
    return 0;
}
