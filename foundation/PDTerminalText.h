// Text for a terminal: control characters that mail or a server put in a subject or a
// reply (ESC ] 0; ... BEL sets the window title, OSC 52 writes the clipboard) shown as
// visible escapes instead of acting on the terminal. C0 controls other than tab and line
// feed become "^X", DEL "^?", and C1 controls (U+0080 to U+009F, or such a byte that is
// not part of UTF-8) "M-^X", as cat -v shows them. A carriage return is kept only before
// a line feed.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

namespace PDTerminal {

std::string visible(std::string_view text);

// A stream buffer that writes through to another with visible() applied, whatever the
// pieces it is handed (a UTF-8 sequence may be split between two writes).
class VisibleBuffer : public std::streambuf {
public:
    explicit VisibleBuffer(std::streambuf* target) : target_(target) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    void put(unsigned char c);
    std::streambuf* target_;
    // A byte held back: 0xC2 (perhaps a C1 control's lead) or a CR (perhaps a line end).
    int pending_ = -1;
    // Continuation bytes the last UTF-8 lead byte still allows.
    int lastLead_ = 0;
};

// Puts a VisibleBuffer in front of stream for the life of the object, when fd is a terminal.
class Guard {
public:
    Guard(std::ostream& stream, int fd);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::ostream& stream_;
    std::streambuf* previous_ = nullptr;
    std::unique_ptr<VisibleBuffer> buffer_;
};

} // namespace PDTerminal
