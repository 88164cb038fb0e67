// Where decoding puts attachments. Rendering asks the sink of a part (the message user-info
// entry MIMEAttachmentSinkKey, else the attachment store) for a path and decodes the part
// straight into a new file there; a file already at that path is taken as written (a
// message shown twice). Folders (multipart/x-folder) are asked for the same way.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Message;

// Message user-info key: the sink (std::shared_ptr<MIMEAttachmentSink>) for this message
// and its parts.
inline constexpr const char* MIMEAttachmentSinkKey = "MIMEAttachmentSink";

class MIMEAttachmentSink {
public:
    virtual ~MIMEAttachmentSink() = default;
    // The path for a part's file; name is the part's usable file name ("" when it gave
    // none), requested the name as the part gave it.
    virtual std::string pathForAttachment(const Message& part, const std::string& name,
                                          const std::string& requested) = 0;
    // Told once a file or folder is in place at a path this sink gave.
    virtual void attachmentWritten(const std::string& path) { (void)path; }
};

// The attachment store (AttachmentRegistry::defaultRegistry()): one path per part and
// name for the life of the program.
class MIMEAttachmentStoreSink : public MIMEAttachmentSink {
public:
    std::string pathForAttachment(const Message& part, const std::string& name,
                                  const std::string& requested) override;
};

// A directory of the user's choice: each file under its part's name, made free there
// ("name", "name-1", "name-2", ...); a part without a name is called "attachment".
class MIMEDirectorySink : public MIMEAttachmentSink {
public:
    // Creates the directory (mode 0700, parents too) when it does not exist.
    explicit MIMEDirectorySink(std::string directory);
    std::string pathForAttachment(const Message& part, const std::string& name,
                                  const std::string& requested) override;
    void attachmentWritten(const std::string& path) override;
    // The paths written, in order.
    std::vector<std::string> written() const;

private:
    mutable std::mutex lock_;
    std::string directory_;
    std::vector<std::string> given_;
    std::vector<std::string> written_;
};
