// A message header as it is read from a mailbox or a server: field keys, continuation
// lines, folding and unfolding, and the fields the list and the viewer read.
#include "fuzz/FuzzSupport.h"

#include "model/Header.h"
#include "model/HeaderStringExtensions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)fuzzsupport::scratchDirectory();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto header = Header::headerWithString(text);
    for (const char* key : {"From", "To", "Subject", "Date", "Content-Type", "Received", "Message-ID"}) {
        (void)header->stringForKey(key);
        (void)header->substringForKey(key);
    }
    (void)header->subject();
    (void)header->from();
    (void)header->date();
    const std::string stored = header->descriptionWithNewline(true);
    (void)header->transmissionString();

    // What is written out reads back as the same header. Folding may move line breaks and
    // reading drops carriage returns before a line end, so the text is compared with every
    // run of white space (line and paragraph separators included, as stripping takes them)
    // as one blank.
    auto squeezed = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool separator = text.compare(i, 3, "\xe2\x80\xa8") == 0 || text.compare(i, 3, "\xe2\x80\xa9") == 0;
            if (separator)
                i += 2;
            const bool blank = separator || c == ' ' || c == '\t' || c == '\r' || c == '\n';
            if (!blank)
                out += c;
            else if (!out.empty() && out.back() != ' ')
                out += ' ';
        }
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        return out;
    };
    const std::string again = Header::headerWithString(stored)->descriptionWithNewline(true);
    if (squeezed(again) != squeezed(stored))
        std::abort();

    const auto newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    (void)Header::keyForString(line);
    (void)HeaderStringExtensions::keyLength(line);
    (void)HeaderStringExtensions::isContinuationLine(line);
    (void)HeaderStringExtensions::RFC822CompliantHeaderString(line);
    (void)HeaderStringExtensions::stringWithoutResponsePrefix(line);
    return 0;
}
