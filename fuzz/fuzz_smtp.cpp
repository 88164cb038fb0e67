// A whole SMTP delivery against a hostile relay: the input is everything the server says
// (greeting, EHLO lines, AUTH challenges, replies to MAIL, RCPT, DATA and the text), cut at
// changing places. The first byte picks whether a login is asked for.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDException.h"
#include "model/Message.h"
#include "smtp/SMTPMailer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    if (size == 0)
        return 0;
    static const auto message = Message::messageWithString(
        "From: Alice <alice@example.org>\nTo: bob@example.net, carol@example.net\nSubject: Hi\n\nHello\n.\nBye\n");
    PDSMTPMailer mailer;
    mailer.setMailhost("127.0.0.1");
    mailer.setPort(25);
    mailer.setSecurity(PDConnectionSecurity::None);
    if (data[0] & 1)
        mailer.setLogin("alice", "alice-secret");
    const std::string replies(reinterpret_cast<const char*>(data) + 1, size - 1);
    mailer.setTransportFactory([replies] { return std::make_unique<fuzzsupport::ReplayTransport>(replies); });
    try {
        (void)mailer.sendMessage(*message);
    } catch (const PDException&) {
    }
    return 0;
}
