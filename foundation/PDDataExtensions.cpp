/*
 * Encodes and decodes Base64 and computes MD5 digests over byte strings held in memory. One
 * alphabet string drives both directions, since the reverse table is built from it at compile
 * time. The line-wrapped encoder is the base for the single-line form, and the strict decoder only
 * checks its text before handing it to the lenient one. The MD5 class gathers input into 64-byte
 * blocks, mixes each full block into its state, and gives the digest once finish has added the
 * padding.
 */
#include "foundation/PDDataExtensions.h"


namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// A multiple of three, so a full line consists of 19 whole groups and needs no padding inside the
// text.
constexpr std::size_t kBytesPerLine = 57;

// -1 for characters outside the alphabet.
constexpr std::array<int, 256> makeReverseTable()
{
    std::array<int, 256> table{};
    for (int& value : table)
        value = -1;
    // The index goes through unsigned char because a plain char may be signed, and a negative
    // value would fall outside the table.
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<int, 256> kReverse = makeReverseTable();

// Line breaks and blanks, which base64 text may hold anywhere.
constexpr bool isBase64Space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Needs count from 1 to 3 and reads no byte beyond it. The missing bytes count as zero bits and
// their characters become "=": the single byte 0x4D gives the values 19 and 16, so "TQ==".
void encodeGroup(const unsigned char* in, std::size_t count, std::string& out)
{
    std::uint32_t bits = static_cast<std::uint32_t>(in[0]) << 16;
    if (count > 1)
        bits |= static_cast<std::uint32_t>(in[1]) << 8;
    if (count > 2)
        bits |= in[2];
    out.push_back(kAlphabet[(bits >> 18) & 63]);
    out.push_back(kAlphabet[(bits >> 12) & 63]);
    out.push_back(count > 1 ? kAlphabet[(bits >> 6) & 63] : '=');
    out.push_back(count > 2 ? kAlphabet[bits & 63] : '=');
}

// RFC 1321, section 3.4.
class MD5 {
public:
    // Bytes that do not fill a block wait in block_ for the next call, so the digest does not
    // depend on how the input is split. used_ is back below 64 on return.
    void update(const unsigned char* data, std::size_t length)
    {
        for (std::size_t i = 0; i < length; ++i) {
            block_[used_++] = data[i];
            if (used_ == 64) {
                transform(block_);
                used_ = 0;
            }
        }
        bits_ += static_cast<std::uint64_t>(length) * 8;
    }

    // Call it once, after the last update, because the padding changes the state.
    std::array<std::uint8_t, 16> finish()
    {
        // Taken before padding, since update also adds the padding bytes to bits_.
        std::uint64_t bits = bits_;
        const unsigned char pad = 0x80;
        update(&pad, 1);
        const unsigned char zero = 0;
        // Leaves exactly eight bytes for the length. After a 3-byte message and the 0x80 byte,
        // used_ is 4 and 52 zeros follow; if used_ is already past 56, the zeros run through the
        // end of this block into the next one.
        while (used_ != 56)
            update(&zero, 1);
        unsigned char length[8];
        for (int i = 0; i < 8; ++i)
            length[i] = static_cast<unsigned char>(bits >> (8 * i));
        // These eight bytes fill the block from 56 to 64, so update runs the last transform
        // itself.
        update(length, 8);
        std::array<std::uint8_t, 16> digest{};
        // Each state word is written low byte first, whatever the machine's own byte order.
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (8 * j));
        return digest;
    }

private:
    // n must lie between 1 and 31, as a shift by 32 would be undefined. The shifts table holds
    // values from 4 to 23.
    static std::uint32_t rotate(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

    void transform(const unsigned char* block)
    {
        static constexpr int shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
        static constexpr std::uint32_t sines[64] = {
            0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
            0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
            0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
            0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
            0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
            0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
            0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
            0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
            0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
            0xeb86d391};
        std::uint32_t x[16];
        // Shifts build each word low byte first on every machine: the bytes 01 02 03 04 become
        // 0x04030201.
        for (int i = 0; i < 16; ++i)
            x[i] = static_cast<std::uint32_t>(block[4 * i]) |
                   static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
                   static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
                   static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
        std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
        // Each run of 16 steps has its own mixing function and its own order of reading the words.
        // Step 16 reads word 1 (81 % 16) and step 17 reads word 6 (86 % 16).
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            int g;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (b & d) | (c & ~d);
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            // The old d must be saved before the values move along, because it becomes the next a.
            std::uint32_t next = d;
            d = c;
            c = b;
            b = b + rotate(a + f + sines[i] + x[g], shifts[i]);
            a = next;
        }
        // Adding to the old state, rather than replacing it, chains this block to those before it.
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
    }

    std::uint32_t state_[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    unsigned char block_[64] = {};
    std::size_t used_ = 0;
    std::uint64_t bits_ = 0;
};

} // namespace

namespace PDData {

std::string encodedBase64Value(std::string_view data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    std::string out;
    // The exact size for 58 bytes: 80 characters, one line feed after the full line and one after
    // the padded group, 82 in all.
    out.reserve((data.size() + 2) / 3 * 4 + data.size() / kBytesPerLine + 1);
    std::size_t i = 0;
    for (; i + kBytesPerLine <= data.size(); i += kBytesPerLine) {
        for (std::size_t j = 0; j < kBytesPerLine; j += 3)
            encodeGroup(bytes + i + j, 3, out);
        out.push_back('\n');
    }
    for (; i + 3 <= data.size(); i += 3)
        encodeGroup(bytes + i, 3, out);
    if (i < data.size()) {
        encodeGroup(bytes + i, data.size() - i, out);
        out.push_back('\n');
    }
    return out;
}

std::string decodedBase64Value(std::string_view text)
{
    return decodedBase64Value(text, nullptr);
}

std::string decodedBase64Value(std::string_view text, std::size_t* stray)
{
    std::size_t skipped = 0;
    // Written in place into a buffer sized for the whole text, then cut to length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    char* write = out.data();
    std::uint32_t bits = 0;
    int count = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        // Whole groups of four alphabet characters, the bulk of every line, at once.
        while (count == 0 && text.size() - at >= 4) {
            int a = kReverse[bytes[at]], b = kReverse[bytes[at + 1]], c = kReverse[bytes[at + 2]],
                d = kReverse[bytes[at + 3]];
            // Only -1 has the sign bit set, so one test on the combined value finds a character
            // outside the alphabet among the four. The slower code below then takes them singly.
            if ((a | b | c | d) < 0)
                break;
            // For "TWFu" the values 19, 22, 5 and 46 join to 0x4D616E, the three bytes of "Man".
            std::uint32_t group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
            write[0] = static_cast<char>(group >> 16);
            write[1] = static_cast<char>(group >> 8);
            write[2] = static_cast<char>(group);
            write += 3;
            at += 4;
        }
        // The fast loop may have used up the text, so this check must come before text[at] is
        // read.
        if (at == text.size())
            break;
        char c = text[at];
        if (c == '=')
            break;
        int value = kReverse[static_cast<unsigned char>(c)];
        if (value < 0) {
            skipped += !isBase64Space(c);
            // bits and count survive a skipped character, so a group may continue across a line
            // break.
            continue;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            write[0] = static_cast<char>(bits >> 16);
            write[1] = static_cast<char>(bits >> 8);
            write[2] = static_cast<char>(bits);
            write += 3;
            bits = 0;
            count = 0;
        }
    }
    // Two characters hold one full byte and three hold two. "TQ" gives 0x4D0, shifted by 12 to
    // 0x4D0000, whose top byte is 0x4D. A single leftover character has only six bits and is
    // dropped.
    if (count >= 2) {
        bits <<= 6 * (4 - count);
        *write++ = static_cast<char>(bits >> 16);
        if (count == 3)
            *write++ = static_cast<char>(bits >> 8);
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    // Nothing after the first "=" is decoded, but the rest is still scanned so that the count
    // covers the whole text.
    if (stray) {
        for (; at < text.size(); ++at)
            skipped += text[at] != '=' && kReverse[static_cast<unsigned char>(text[at])] < 0 && !isBase64Space(text[at]);
        *stray = skipped;
    }
    return out;
}

std::string encodedBase64Text(std::string_view data)
{
    std::string out = encodedBase64Value(data);
    std::erase(out, '\n');
    return out;
}

// Empty text gives an empty string, not nothing. Padding is optional, so "TQ" decodes like "TQ==",
// and what follows the first "=" is not examined.
std::optional<std::string> decodedBase64Text(std::string_view text)
{
    std::size_t significant = 0;
    for (char c : text) {
        if (c == '=')
            break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (kReverse[static_cast<unsigned char>(c)] < 0)
            return std::nullopt;
        ++significant;
    }
    // One character beyond whole groups carries six bits, too few for a byte, so 5 characters are
    // refused while 6 and 7 pass.
    if (significant % 4 == 1)
        return std::nullopt;
    return decodedBase64Value(text);
}

std::array<std::uint8_t, 16> md5Digest(std::string_view data)
{
    MD5 md5;
    md5.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return md5.finish();
}

} // namespace PDData
