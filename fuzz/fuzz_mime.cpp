// A whole message through MIME decoding, as the viewer shows it: splitting, transfer
// encodings, charsets, parameters, nested messages, enriched text and attachments.
#include "fuzz/FuzzSupport.h"

#include "foundation/PDException.h"
#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"
#include "model/Message.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::shared_ptr<AttachmentRegistry> registry = [] {
        auto made = std::make_shared<AttachmentRegistry>(fuzzsupport::scratchDirectory() + "/attachments");
        AttachmentRegistry::setDefaultRegistry(made);
        return made;
    }();
    try {
        auto message = Message::messageWithString(std::string(reinterpret_cast<const char*>(data), size));
        message->userInfo()[PDTopLevelMessage] = true;
        auto decoded = MIME::decodedMessage(message);
        (void)decoded.text.plainText();
    } catch (const PDException&) {
        // Failures the decoder reports by raising, such as an attachment that cannot be
        // written; the filter chain catches these in the program.
    }
    registry->flushAttachments();
    return 0;
}
