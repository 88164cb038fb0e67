// Reads the messages of a Berkeley mbox file: where each message and its body begin, and
// its header lines. A message begins at every line that starts with "From "; its header
// runs to the first empty line, or to the next message, or to the end of the file. Text
// before the first such line belongs to no message. A header's Content-Length is trusted
// when the body it gives ends at the end of the file or on an empty line followed by a
// "From " line or the end of the file (mboxcl2, whose body lines are not quoted): "From "
// lines inside that body start no message.
//
// Whether a line starts a message depends on that line alone, so a large file is read in
// parts side by side: each part takes the messages whose separator lines begin in it,
// reading the last one's header on past its end, and the parts join up exactly.
#pragma once

#include "model/Header.h"

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

class MailboxScanner {
public:
    struct Result {
        // Index and size set, notifications off.
        std::vector<HeaderPtr> headers;
        // Where each message begins, then the end of the last one (the end mark).
        std::vector<uint64_t> messageOffsets{0};
        std::vector<uint64_t> bodyOffsets;
        // A read error; the messages read whole before it are kept, the end mark is where
        // the dropped one began.
        std::exception_ptr error;
    };

    // Reads the open file fd (named path in errors) in the given number of parts, the
    // first on the calling thread and each other one on a thread of its own; 0 parts: as
    // many as suit the file's size on this machine.
    static Result scan(int fd, const std::string& path, unsigned parts = 0);
    // The messages whose separator lines begin in [from, to), from being the start of a
    // message (or 0), on the calling thread: a large file read a slice at a time. Offsets
    // are of the file; the end mark is where the next slice begins (the file's end after
    // the last). Indices count from 0 in each slice.
    static Result scanRange(int fd, const std::string& path, uint64_t from, uint64_t to);
};
