/*
 * Decodes transfer encodings to bytes and charsets to UTF-8, piece by piece. init() comes before
 * each new text, more() takes pieces split at any point, and finish() deals with what a split left
 * over; decodeAll() runs the three in that order. Between calls the decoders keep an unfinished
 * unit in their fields: the bits of a base64 group, the state of an escape, a partial uuencode
 * line or the first bytes of a character. They append to output and count unreadable input in
 * damage_ instead of failing. makeTransferDecoder() picks the transfer decoder, while
 * MIMECharsetDecoder picks its own mode and falls back to Display when iconv lacks the conversion.
 */
#include "mime/MIMEStreamDecoder.h"

#include "foundation/PDStringExtensions.h"
#include "model/MIMECharset.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace {

// U+FFFD in UTF-8, written for a byte that cannot be read in Mode::UTF8 or Mode::Iconv.
constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// Indexed by the unsigned byte. Whatever is outside the alphabet, "=" and white space included, is
// -1, so OR-ing several values shows by the sign whether one of them is bad.
constexpr std::array<signed char, 256> base64Table()
{
    std::array<signed char, 256> table{};
    for (auto& value : table)
        value = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return table;
}
constexpr auto kBase64 = base64Table();

bool isBase64Space(char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; }

bool hasPrefixNoCase(std::string_view text, std::string_view prefix)
{
    return PDString::hasPrefixIgnoringCase(text, prefix);
}

// The length of the UTF-8 sequence at text[0] when it is valid and whole, 0 when it is
// invalid, and -1 when it is a valid start cut off by the end of text.
int utf8Sequence(std::string_view text)
{
    // text must not be empty: its first byte is read unchecked.
    unsigned char c = static_cast<unsigned char>(text[0]);
    if (c < 0x80)
        return 1;
    int length;
    unsigned minimum, code;
    if ((c & 0xE0) == 0xC0)
        length = 2, minimum = 0x80, code = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        length = 3, minimum = 0x800, code = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        length = 4, minimum = 0x10000, code = c & 0x07;
    else
        return 0;
    // Bytes are judged in order: E2 82 alone gives -1, but E2 41 gives 0, because 41 is no
    // continuation byte.
    for (int k = 1; k < length; ++k) {
        if (static_cast<size_t>(k) >= text.size())
            return -1;
        unsigned char next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // minimum refuses overlong forms: C0 80 spells 0, which is below 0x80. Surrogates and codes
    // above 0x10FFFF are refused too. This needs the whole sequence, so one reported as cut off
    // may still prove invalid.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

// c must be 0x80 or more, since ASCII would come out overlong. 0xE9 gives C3 A9: its top two bits
// are 3, its low six are 0x29.
void appendLatin1(unsigned char c, std::string& output)
{
    output += static_cast<char>(0xC0 | (c >> 6));
    output += static_cast<char>(0x80 | (c & 0x3F));
}

} // namespace

std::string MIMEStreamDecoder::decodeAll(std::string_view input)
{
    std::string output;
    output.reserve(input.size());
    init();
    more(input, output);
    finish(output);
    return output;
}

// --- Base64 ---

void MIMEBase64Decoder::init()
{
    MIMEStreamDecoder::init();
    bits_ = 0;
    count_ = 0;
    ended_ = false;
}

// bits_ and count_ carry an unfinished group into the next piece. The loop for single characters
// completes it, and then whole groups are read at once again.
void MIMEBase64Decoder::more(std::string_view input, std::string& output)
{
    if (ended_)
        return;
    size_t start = output.size();
    // Room for the largest result, so the writes below need no checks. With three characters held,
    // five more make two groups, or 6 bytes, and 5 / 4 * 3 + 3 is 6. The resize at the end cuts
    // off what was not used.
    output.resize(start + input.size() / 4 * 3 + 3);
    char* write = output.data() + start;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    size_t n = input.size();
    for (size_t at = 0; at < n; ++at) {
        // Whole groups of four, the bulk of every line, at once.
        while (count_ == 0 && n - at >= 4) {
            int a = kBase64[bytes[at]], b = kBase64[bytes[at + 1]], c = kBase64[bytes[at + 2]],
                d = kBase64[bytes[at + 3]];
            // One -1 makes the whole OR negative. The characters are then read singly below, which
            // drops the bad one and keeps its neighbours.
            if ((a | b | c | d) < 0)
                break;
            unsigned group = static_cast<unsigned>(a << 18 | b << 12 | c << 6 | d);
            write[0] = static_cast<char>(group >> 16);
            write[1] = static_cast<char>(group >> 8);
            write[2] = static_cast<char>(group);
            write += 3;
            at += 4;
        }
        // The inner loop may have used up the input, and bytes[at] would lie past its end.
        if (at == n)
            break;
        char c = static_cast<char>(bytes[at]);
        if (c == '=') {
            // Stays set until init(), so later pieces are ignored too.
            ended_ = true;
            break;
        }
        int value = kBase64[bytes[at]];
        if (value < 0) {
            damage_ += !isBase64Space(c);
            continue;
        }
        bits_ = (bits_ << 6) | static_cast<unsigned>(value);
        if (++count_ == 4) {
            write[0] = static_cast<char>(bits_ >> 16);
            write[1] = static_cast<char>(bits_ >> 8);
            write[2] = static_cast<char>(bits_);
            write += 3;
            bits_ = 0;
            count_ = 0;
        }
    }
    output.resize(static_cast<size_t>(write - output.data()));
}

void MIMEBase64Decoder::finish(std::string& output)
{
    // Two or three characters of a last group still spell one or two bytes.
    if (count_ == 2) {
        // Two characters hold 12 bits, the low 4 being filler. "QQ" is 16 and 16, so bits_ is 16 *
        // 64 + 16 = 1040, and 1040 >> 4 is 65, "A".
        output += static_cast<char>(bits_ >> 4);
    } else if (count_ == 3) {
        // Three characters hold 18 bits: two bytes and 2 bits of filler.
        output += static_cast<char>(bits_ >> 10);
        output += static_cast<char>(bits_ >> 2);
    } else if (count_ == 1) {
        // A single character has 6 bits, too few for a byte, so nothing is written.
        ++damage_;
    }
    bits_ = 0;
    count_ = 0;
}

// --- Quoted-printable ---

void MIMEQuotedPrintableDecoder::init()
{
    MIMEStreamDecoder::init();
    state_ = State::Normal;
    held_.clear();
    invalid_.clear();
    endedInEscape_ = false;
}

// A state machine whose state_ survives between calls, so an escape may be split anywhere.
// Branches that leave i alone have c read again in the new state.
void MIMEQuotedPrintableDecoder::more(std::string_view input, std::string& output)
{
    // Bounds held_, so that endless blanks after an "=" cannot pile up; beyond this they are
    // written out as text.
    constexpr size_t MaximumHeld = 256;
    constexpr size_t MaximumInvalidKept = 10;
    auto invalid = [&](char c) {
        ++damage_;
        if (invalid_.size() < MaximumInvalidKept)
            invalid_ += c;
    };
    size_t i = 0;
    while (i < input.size()) {
        char c = input[i];
        switch (state_) {
        case State::Normal: {
            size_t equals = input.find('=', i);
            size_t end = equals == std::string_view::npos ? input.size() : equals;
            output.append(input.substr(i, end - i));
            i = end;
            if (equals != std::string_view::npos) {
                state_ = State::Equals;
                ++i;
            }
            continue;
        }
        case State::Equals:
            if (c == '\n') {
                state_ = State::Normal;
            } else if (c == '\r') {
                state_ = State::CarriageReturn;
            } else if (c == ' ' || c == '\t') {
                // Blanks here may belong to a soft line break or to the text. They are held until
                // a later character decides.
                held_ = "=";
                held_ += c;
                state_ = State::Blanks;
            } else if (PDString::hexDigitValue(c) >= 0) {
                first_ = c;
                state_ = State::Hex;
            } else {
                // Kept as it stands; c is read again as ordinary text.
                invalid(c);
                output += '=';
                state_ = State::Normal;
                // Reading c again matters when it is itself an "=": "==41" gives "=" and then "A".
                continue;
            }
            ++i;
            continue;
        case State::Hex:
            if (int value = PDString::hexDigitValue(c); value >= 0) {
                output += static_cast<char>(PDString::hexDigitValue(first_) * 16 + value);
                state_ = State::Normal;
                ++i;
            } else {
                // The digit already taken goes out with its "=", and c is read again: "=4=41"
                // gives "=4A".
                invalid(c);
                output += '=';
                output += first_;
                state_ = State::Normal;
            }
            continue;
        case State::Blanks:
            if (c == '\n') {
                held_.clear();
                state_ = State::Normal;
                ++i;
            } else if ((c == ' ' || c == '\t' || c == '\r') && held_.size() < MaximumHeld) {
                // "\r" is held like a blank, so "= \r\n" is still a soft break.
                held_ += c;
                ++i;
            } else {
                invalid(c);
                output += held_;
                held_.clear();
                state_ = State::Normal;
            }
            continue;
        case State::CarriageReturn:
            // "=\r\n" is a soft break; a lone "=\r" is one too, and c is read again.
            state_ = State::Normal;
            if (c == '\n')
                ++i;
            continue;
        }
    }
}

void MIMEQuotedPrintableDecoder::finish(std::string& output)
{
    // A final "=" is dropped, but "=4" comes out as it stands. Blanks held after an "=" are
    // dropped as a soft break, without setting endedInEscape_.
    if (state_ == State::Equals)
        endedInEscape_ = true;
    else if (state_ == State::Hex)
        output += '=', output += first_, endedInEscape_ = true;
    state_ = State::Normal;
    held_.clear();
}

// --- Uuencode ---

void MIMEUUDecoder::init()
{
    MIMEStreamDecoder::init();
    state_ = State::BeforeBegin;
    partial_.clear();
    name_.clear();
    mode_ = 0644;
}

void MIMEUUDecoder::more(std::string_view input, std::string& output)
{
    // A line longer than any the form writes is damage; only its start is kept.
    constexpr size_t MaximumLine = 4096;
    while (!input.empty() && state_ != State::Ended) {
        size_t newline = input.find('\n');
        if (newline == std::string_view::npos) {
            // The comparison keeps the unsigned subtraction from wrapping once partial_ is full.
            partial_.append(input.substr(0, MaximumLine > partial_.size() ? MaximumLine - partial_.size() : 0));
            return;
        }
        std::string_view piece = input.substr(0, newline);
        input.remove_prefix(newline + 1);
        if (!partial_.empty()) {
            partial_.append(piece.substr(0, MaximumLine > partial_.size() ? MaximumLine - partial_.size() : 0));
            std::string whole = std::move(partial_);
            // A moved-from string has no guaranteed value, so it is cleared before it collects the
            // next line.
            partial_.clear();
            line(whole, output);
        } else {
            line(piece, output);
        }
    }
}

void MIMEUUDecoder::finish(std::string& output)
{
    // A last line without a line feed is still decoded.
    if (!partial_.empty()) {
        std::string whole = std::move(partial_);
        partial_.clear();
        line(whole, output);
    }
}

// Takes one line without its line feed. Until a begin line is found, lines that do not fit are
// passed over without counting as damage.
void MIMEUUDecoder::line(std::string_view text, std::string& output)
{
    if (!text.empty() && text.back() == '\r')
        text.remove_suffix(1);
    if (state_ == State::BeforeBegin) {
        if (text.substr(0, 6) != "begin ")
            return;
        std::string_view rest = text.substr(6);
        size_t space = rest.find(' ');
        if (space == std::string_view::npos)
            return;
        unsigned mode = 0;
        for (char c : rest.substr(0, space)) {
            if (c < '0' || c > '7')
                return;
            mode = mode * 8 + static_cast<unsigned>(c - '0');
        }
        std::string_view name = rest.substr(space + 1);
        // Both separators count, so "dir/a.gif" and "dir\a.gif" both give "a.gif".
        size_t slash = name.find_last_of("/\\");
        if (slash != std::string_view::npos)
            name.remove_prefix(slash + 1);
        name_ = std::string(name);
        // Keeps the permission bits alone: "100644" gives 0644.
        mode_ = mode & 0777;
        state_ = State::Data;
        return;
    }
    // No proper data line looks like this, since "e" lies beyond "`", the last character of the
    // form.
    if (text == "end") {
        state_ = State::Ended;
        return;
    }
    if (text.empty())
        return;
    // Blank and "`" both mean 0, as 64 & 63 is 0.
    auto value = [](char c) { return static_cast<unsigned>(c - ' ') & 63; };
    auto outside = [](char c) { return c < ' ' || c > '`'; };
    unsigned length = value(text[0]);
    bool damaged = outside(text[0]);
    // Four characters spell three bytes, and the last group is filled up. "M" is 45, so (45 + 2) /
    // 3 * 4 = 60 characters must follow.
    size_t needed = (length + 2) / 3 * 4;
    // A short line is still decoded to its full announced length, with zeros for the missing
    // characters.
    if (text.size() - 1 < needed)
        damaged = true;
    unsigned written = 0;
    for (size_t at = 1; written < length; at += 4) {
        unsigned group[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < 4; ++k) {
            if (at + k < text.size()) {
                damaged = damaged || outside(text[at + k]);
                group[k] = value(text[at + k]);
            }
        }
        unsigned bits = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
        // Stopping at length leaves out the filler of the last group. In "#0V%T" the "#" is 3, and
        // 16, 54, 5 and 52 give the three bytes of "Cat".
        for (int shift = 16; shift >= 0 && written < length; shift -= 8, ++written)
            output += static_cast<char>(bits >> shift);
    }
    // Adds one for a damaged line, however many bad characters it has.
    damage_ += damaged;
}

// --- Charsets ---

MIMECharsetDecoder::MIMECharsetDecoder(std::string_view charset)
{
    auto encoding = MIMECharset::encodingForCharset(charset);
    // The table's view of "known": ASCII names and no name at all count as known.
    MIMECharset::toUTF8("", charset, &known_);
    if (!encoding) {
        mode_ = Mode::Display;
        return;
    }
    std::string lower = PDString::lowercaseString(*encoding);
    if (lower == "utf-8" || lower == "utf8") {
        mode_ = Mode::UTF8;
    } else if (lower == "iso-8859-1" || lower == "latin1") {
        mode_ = Mode::Latin1;
    } else {
        mode_ = Mode::Iconv;
        encoding_ = *encoding;
    }
    init();
}

MIMECharsetDecoder::~MIMECharsetDecoder()
{
    if (cd_)
        ::iconv_close(static_cast<iconv_t>(cd_));
}

void MIMECharsetDecoder::init()
{
    MIMEStreamDecoder::init();
    pending_.clear();
    sawStart_ = false;
    // The next text may have another byte order, so convert() must open a converter anew from its
    // first bytes.
    if (cd_) {
        ::iconv_close(static_cast<iconv_t>(cd_));
        cd_ = nullptr;
    }
}

void MIMECharsetDecoder::more(std::string_view input, std::string& output)
{
    switch (mode_) {
    case Mode::Latin1:
        // Each byte is a character by itself, so nothing is held between pieces.
        for (char c : input) {
            if (static_cast<unsigned char>(c) < 0x80)
                output += c;
            else
                appendLatin1(static_cast<unsigned char>(c), output);
        }
        return;
    case Mode::UTF8:
    case Mode::Display:
        utf8(input, output, false);
        return;
    case Mode::Iconv:
        convert(input, output, false);
        return;
    }
}

void MIMECharsetDecoder::finish(std::string& output)
{
    // With no further input, last turns the bytes still pending into damage instead of holding
    // them again.
    if (mode_ == Mode::UTF8 || mode_ == Mode::Display)
        utf8({}, output, true);
    else if (mode_ == Mode::Iconv)
        convert({}, output, true);
    pending_.clear();
}

void MIMECharsetDecoder::utf8(std::string_view input, std::string& output, bool last)
{
    std::string joined;
    // input becomes a view of joined, which must therefore live until the function returns.
    // pending_ is emptied first because it may be filled again below.
    if (!pending_.empty()) {
        joined = pending_ + std::string(input);
        pending_.clear();
        input = joined;
    }
    size_t i = 0;
    while (i < input.size()) {
        // Runs of ASCII at once: mail is mostly ASCII.
        size_t run = i;
        while (run < input.size() && static_cast<unsigned char>(input[run]) < 0x80)
            ++run;
        output.append(input.substr(i, run - i));
        i = run;
        if (i == input.size())
            break;
        int length = utf8Sequence(input.substr(i));
        if (length > 0) {
            output.append(input.substr(i, static_cast<size_t>(length)));
            i += static_cast<size_t>(length);
        } else if (length < 0 && !last) {
            pending_ = std::string(input.substr(i));
            return;
        } else {
            // Only one byte is given up, so a valid sequence right after it is still found. A text
            // ending in E2 82 counts two.
            ++damage_;
            if (mode_ == Mode::UTF8)
                output += Replacement;
            else
                appendLatin1(static_cast<unsigned char>(input[i]), output);
            ++i;
        }
    }
}

// Opens the converter on first use, not in the constructor, because the byte order of UTF-16
// depends on the text's first two bytes.
void MIMECharsetDecoder::convert(std::string_view input, std::string& output, bool last)
{
    std::string joined;
    if (!pending_.empty()) {
        joined = pending_ + std::string(input);
        pending_.clear();
        input = joined;
    }
    if (!cd_) {
        std::string lower = PDString::lowercaseString(encoding_);
        std::string from = encoding_;
        // Without a byte-order mark UTF-16 is big-endian.
        if (lower == "utf-16" || lower == "ucs-2") {
            if (input.size() < 2 && !last) {
                pending_ = std::string(input);
                return;
            }
            bool marked = input.size() >= 2 && ((input[0] == '\xFE' && input[1] == '\xFF') ||
                                                (input[0] == '\xFF' && input[1] == '\xFE'));
            // With a mark the plain name stays, and iconv takes the order from the mark.
            if (!marked)
                from = lower == "utf-16" ? "UTF-16BE" : "UCS-2BE";
        }
        iconv_t cd = ::iconv_open("UTF-8", from.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            // From here on more() and finish() go straight to utf8().
            mode_ = Mode::Display;
            utf8(input, output, last);
            return;
        }
        cd_ = cd;
    }
    auto cd = static_cast<iconv_t>(cd_);
    char buffer[16384];
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    while (inLeft > 0) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = ::iconv(cd, &in, &inLeft, &out, &outLeft);
        output.append(buffer, static_cast<size_t>(out - buffer));
        // E2BIG only means that buffer is full. iconv has moved in and inLeft past what it
        // converted, so the loop goes on with an empty buffer.
        if (rc != static_cast<size_t>(-1) || errno == E2BIG)
            continue;
        if (errno == EINVAL && !last) {
            // A sequence cut off by the end of this piece: read on with the next.
            pending_ = std::string(in, inLeft);
            return;
        }
        // Either the byte at in is invalid or the text ends inside a sequence. One byte is skipped
        // and the converter is put back in its initial state before the next try.
        ++damage_;
        output += Replacement;
        ++in;
        --inLeft;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // A call without input makes iconv write what it still holds for a stateful conversion.
    if (last) {
        char* out = buffer;
        size_t outLeft = sizeof buffer;
        ::iconv(cd, nullptr, nullptr, &out, &outLeft);
        output.append(buffer, static_cast<size_t>(out - buffer));
    }
}

std::unique_ptr<MIMEStreamDecoder> makeTransferDecoder(std::string_view encoding)
{
    // Leading white space would defeat the prefix tests. As only the start is compared, text after
    // the name does no harm.
    size_t start = encoding.find_first_not_of(" \t\r\n");
    encoding = start == std::string_view::npos ? std::string_view() : encoding.substr(start);
    if (hasPrefixNoCase(encoding, "base64"))
        return std::make_unique<MIMEBase64Decoder>();
    if (hasPrefixNoCase(encoding, "quoted-printable"))
        return std::make_unique<MIMEQuotedPrintableDecoder>();
    // "x-uue" covers "x-uuencode" too.
    if (hasPrefixNoCase(encoding, "x-uue") || hasPrefixNoCase(encoding, "uuencode"))
        return std::make_unique<MIMEUUDecoder>();
    return std::make_unique<MIMEIdentityDecoder>();
}
