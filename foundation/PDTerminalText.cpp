/*
 * Rewrites control characters as printable text on their way to a terminal. All text passes byte
 * by byte through VisibleBuffer::put, which holds back a byte whose meaning depends on the next
 * one and counts the UTF-8 continuation bytes still due. visible() runs a string through such a
 * buffer into a string, and Guard places one in front of a live stream. A flush is needed at the
 * end to release a byte still held back.
 */
#include "foundation/PDTerminalText.h"

#include <unistd.h>

namespace PDTerminal {

namespace {

// The escape of one control byte (a C1 control given by its own code), or nothing.
std::string_view escapeOf(unsigned char c)
{
    // Three bytes per control: the caret, the letter and a NUL. Escape is 27, so its entry starts
    // at 81 and reads "^[". The views returned point into this static string and stay valid.
    static const std::string table = [] {
        std::string t;
        for (int i = 0; i < 32; ++i)
            t += std::string("^") + static_cast<char>('@' + i) + '\0';
        return t;
    }();
    if (c < 32)
        return std::string_view(table).substr(static_cast<std::size_t>(c) * 3, 2);
    if (c == 0x7f)
        return "^?";
    return {};
}

} // namespace

std::string visible(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // The same rules as the buffer, without a target: a small string-collecting one.
    struct Collect : std::streambuf {
        std::string* into;
        int_type overflow(int_type c) override
        {
            if (c != traits_type::eof())
                into->push_back(static_cast<char>(c));
            return c;
        }
        std::streamsize xsputn(const char* s, std::streamsize n) override
        {
            into->append(s, static_cast<std::size_t>(n));
            return n;
        }
    } collect;
    collect.into = &out;
    VisibleBuffer filter(&collect);
    filter.sputn(text.data(), static_cast<std::streamsize>(text.size()));
    filter.pubsync();
    return out;
}

void VisibleBuffer::put(unsigned char c)
{
    // Settles the held byte first. C2 9B becomes "M-^["; C2 A9 is an ordinary character, so C2 is
    // written and A9 goes on below. For "\r\r\n" the first CR becomes "^M" and the second is held
    // again, then written with the LF.
    if (pending_ == 0xC2) {
        pending_ = -1;
        if (c >= 0x80 && c <= 0x9f) {
            target_->sputn("M-", 2);
            target_->sputn(escapeOf(static_cast<unsigned char>(c - 0x80)).data(), 2);
            return;
        }
        target_->sputc(static_cast<char>(0xC2));
    } else if (pending_ == '\r') {
        pending_ = -1;
        if (c == '\n') {
            target_->sputn("\r\n", 2);
            return;
        }
        target_->sputn("^M", 2);
    }
    if (c == 0xC2 || c == '\r') {
        pending_ = c;
        return;
    }
    // A byte from 0x80 to 0x9F is escaped only when no continuation byte is due. In E2 82 AC, E2
    // allows two more, so 82 passes unchanged and AC brings the count to 0.
    if (c == '\t' || c == '\n') {
        target_->sputc(static_cast<char>(c));
    } else if (auto escape = escapeOf(c); !escape.empty()) {
        target_->sputn(escape.data(), static_cast<std::streamsize>(escape.size()));
    } else if (c >= 0x80 && c <= 0x9f && lastLead_ == 0) {
        // Not after a lead byte: no UTF-8 character, a C1 control of an 8-bit terminal.
        target_->sputn("M-", 2);
        target_->sputn(escapeOf(static_cast<unsigned char>(c - 0x80)).data(), 2);
    } else {
        target_->sputc(static_cast<char>(c));
    }
    // How many continuation bytes may follow.
    if (c >= 0xC0 && c < 0xF8)
        lastLead_ = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
    else if (c >= 0x80 && c < 0xC0 && lastLead_ > 0)
        --lastLead_;
    else
        lastLead_ = 0;
}

VisibleBuffer::int_type VisibleBuffer::overflow(int_type c)
{
    if (c == traits_type::eof())
        return traits_type::not_eof(c);
    put(static_cast<unsigned char>(c));
    return c;
}

std::streamsize VisibleBuffer::xsputn(const char* text, std::streamsize count)
{
    for (std::streamsize i = 0; i < count; ++i)
        put(static_cast<unsigned char>(text[i]));
    return count;
}

// lastLead_ is kept, so a character split by a flush after E2 still comes out whole. A CR flushed
// before its LF arrives is shown as "^M".
int VisibleBuffer::sync()
{
    // What was held back has nothing more to wait for.
    if (pending_ == 0xC2)
        target_->sputc(static_cast<char>(0xC2));
    else if (pending_ == '\r')
        target_->sputn("^M", 2);
    pending_ = -1;
    return target_->pubsync();
}

Guard::Guard(std::ostream& stream, int fd) : stream_(stream)
{
    // When output goes to a file or pipe, the stream is left alone and buffer_ stays null, which
    // tells the destructor there is nothing to undo.
    if (::isatty(fd) != 1)
        return;
    buffer_ = std::make_unique<VisibleBuffer>(stream.rdbuf());
    previous_ = stream.rdbuf(buffer_.get());
}

Guard::~Guard()
{
    if (!buffer_)
        return;
    // Flushed while the filter is still installed, so that a held byte gets out; the old buffer is
    // back before buffer_ is freed. The stream must outlive the guard, and nested guards must end
    // in reverse order.
    stream_.flush();
    stream_.rdbuf(previous_);
}

} // namespace PDTerminal
