// Decodes message files as the viewer does and writes what it shows: the text of every
// message into one file and the attachments into a directory. For bench/mime-decode.sh.
//   pellwin-mime-decode OUTPUT_DIRECTORY MESSAGE_FILE...
#include "foundation/PDException.h"
#include "mime/MIME.h"
#include "model/AttachmentRegistry.h"
#include "model/Message.h"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: pellwin-mime-decode OUTPUT_DIRECTORY MESSAGE_FILE...\n";
        return 2;
    }
    const std::string output = argv[1];
    // Nested messages go through the display chain, which is MIME alone here as nothing
    // installs another: the same decoding as for the outer ones.
    AttachmentRegistry::setDefaultRegistry(std::make_shared<AttachmentRegistry>(output + "/attachments"));
    std::ofstream text(output + "/text.txt", std::ios::binary);
    std::size_t attachments = 0;
    int failures = 0;
    for (int i = 2; i < argc; ++i) {
        std::string contents;
        if (std::FILE* file = std::fopen(argv[i], "rb")) {
            std::fseek(file, 0, SEEK_END);
            contents.resize(static_cast<std::size_t>(std::ftell(file)));
            std::fseek(file, 0, SEEK_SET);
            contents.resize(std::fread(contents.data(), 1, contents.size(), file));
            std::fclose(file);
        }
        try {
            auto message = Message::messageWithString(contents);
            message->userInfo()[PDTopLevelMessage] = true;
            auto decoded = MIME::decodedMessage(message);
            text << decoded.text.plainText() << '\n';
            attachments += decoded.attachments.size();
        } catch (const PDException& e) {
            std::cerr << argv[i] << ": " << e.what() << '\n';
            ++failures;
        }
    }
    std::cout << argc - 2 << " messages, " << attachments << " attachments\n";
    return failures ? 1 : 0;
}
