// Streaming decoders for the transfer encodings (base64, quoted-printable, uuencode) and
// for charsets (to UTF-8). Each is fed in pieces of any size: init() starts over, more()
// appends what the piece decodes to, finish() appends what was held back at the end.
// State between pieces is a few bytes, so a part of any size decodes in bounded memory.
//
// Damage never stops a decoder: what cannot be read is counted (damage()) and skipped or,
// for quoted-printable, kept as it stands.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class MIMEStreamDecoder {
public:
    virtual ~MIMEStreamDecoder() = default;
    virtual void init() { damage_ = 0; }
    virtual void more(std::string_view input, std::string& output) = 0;
    virtual void finish(std::string& output) = 0;
    // How many characters or lines could not be read.
    size_t damage() const { return damage_; }

    // The whole of input through init, more and finish.
    std::string decodeAll(std::string_view input);

protected:
    size_t damage_ = 0;
};

// Copies its input.
class MIMEIdentityDecoder : public MIMEStreamDecoder {
public:
    void more(std::string_view input, std::string& output) override { output.append(input); }
    void finish(std::string&) override {}
};

// Base64: characters outside the alphabet are skipped (those that are not white space are
// damage); the first "=" ends the data.
class MIMEBase64Decoder : public MIMEStreamDecoder {
public:
    void init() override;
    void more(std::string_view input, std::string& output) override;
    void finish(std::string& output) override;

private:
    unsigned bits_ = 0;
    int count_ = 0;
    bool ended_ = false;
};

// Quoted-printable: "=XX" gives the byte, "=" before a line end (blanks allowed between)
// joins the lines. An "=" that starts no valid escape is kept with what follows it, as
// RFC 2045 advises: "=od" stays "=od".
class MIMEQuotedPrintableDecoder : public MIMEStreamDecoder {
public:
    void init() override;
    void more(std::string_view input, std::string& output) override;
    void finish(std::string& output) override;
    // The first few characters that followed an "=" and started no escape.
    const std::string& invalidCharacters() const { return invalid_; }
    // Whether the text ended right after an "=" (dropped as a soft line break).
    bool endedInEscape() const { return endedInEscape_; }

private:
    enum class State { Normal, Equals, Hex, Blanks, CarriageReturn };
    State state_ = State::Normal;
    char first_ = 0;     // the first hexadecimal digit, in State::Hex
    std::string held_;   // "=" and blanks, in State::Blanks
    std::string invalid_;
    bool endedInEscape_ = false;
};

// Uuencode: the lines after the first "begin MODE NAME" up to "end"; everything else is
// skipped. Lines holding characters outside the form are damage.
class MIMEUUDecoder : public MIMEStreamDecoder {
public:
    void init() override;
    void more(std::string_view input, std::string& output) override;
    void finish(std::string& output) override;
    bool sawBegin() const { return state_ != State::BeforeBegin; }
    bool sawEnd() const { return state_ == State::Ended; }
    // The last path component of the begin line's name.
    const std::string& name() const { return name_; }
    unsigned mode() const { return mode_; }

private:
    enum class State { BeforeBegin, Data, Ended };
    void line(std::string_view text, std::string& output);
    State state_ = State::BeforeBegin;
    std::string partial_; // a line not ended yet
    std::string name_;
    unsigned mode_ = 0644;
};

// Bytes in a charset to UTF-8. A charset nobody knows, or none, reads each valid UTF-8
// sequence as it is and every other byte as ISO-8859-1.
class MIMECharsetDecoder : public MIMEStreamDecoder {
public:
    explicit MIMECharsetDecoder(std::string_view charset);
    ~MIMECharsetDecoder() override;
    MIMECharsetDecoder(const MIMECharsetDecoder&) = delete;
    MIMECharsetDecoder& operator=(const MIMECharsetDecoder&) = delete;
    void init() override;
    void more(std::string_view input, std::string& output) override;
    void finish(std::string& output) override;
    bool known() const { return known_; }

private:
    enum class Mode { Display, UTF8, Latin1, Iconv };
    void utf8(std::string_view input, std::string& output, bool last);
    void convert(std::string_view input, std::string& output, bool last);
    Mode mode_ = Mode::Display;
    bool known_ = true;
    std::string encoding_;
    void* cd_ = nullptr; // iconv_t
    std::string pending_; // bytes of a sequence cut off at the end of a piece
    bool sawStart_ = false; // for UTF-16 without a byte-order mark
};

// The decoder for a Content-Transfer-Encoding value (matched at its start, in any case):
// identity for 7bit, 8bit, binary, none or anything unknown.
std::unique_ptr<MIMEStreamDecoder> makeTransferDecoder(std::string_view encoding);
