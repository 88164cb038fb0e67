// What the decoding suites run in: a scratch home with the attachment registry inside it
// and MIME alone as the display chain (nothing installs another), all put back when it goes.
#pragma once

#include "foundation/PDUserDefaults.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"

#include "support/TestSupport.h"

#include <memory>

class DecodingEnvironment {
protected:
    DecodingEnvironment()
    {
        PDUserDefaults::resetStandardUserDefaults();
        registry = std::make_shared<AttachmentRegistry>(home.path() + "/attachments");
        AttachmentRegistry::setDefaultRegistry(registry);
    }
    ~DecodingEnvironment()
    {
        AttachmentRegistry::setDefaultRegistry(nullptr);
        PDUserDefaults::resetStandardUserDefaults();
    }
    DecodingEnvironment(const DecodingEnvironment&) = delete;
    DecodingEnvironment& operator=(const DecodingEnvironment&) = delete;

    testsupport::ScratchHome home;
    std::shared_ptr<AttachmentRegistry> registry;
};
