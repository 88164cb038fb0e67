/*
 * Turns the text of a mailto: link into a ComposeRequest plus a list of the field names it did not
 * take. The raw text is cut at its delimiters first and each piece is decoded afterwards, so an
 * encoded delimiter inside a value does not split it. Address fields collect through addAddresses,
 * while the subject and the body each take a single value.
 */
#include "app/MailtoUrl.h"
#include "foundation/PDStringExtensions.h"

#include <cctype>

namespace {

std::string lowered(std::string text)
{
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void addAddresses(std::string& field, const std::string& encoded)
{
    // Commas separate addresses before decoding; an encoded one (%2C) may sit in a quoted
    // display name and stays.
    std::size_t start = 0;
    // When the last piece ends, start becomes one past the size and the loop stops. Empty pieces
    // add nothing, so "a,,b" becomes "a, b".
    while (start <= encoded.size()) {
        std::size_t comma = encoded.find(',', start);
        if (comma == std::string::npos)
            comma = encoded.size();
        std::string address = ComposeRequest::headerValue(MailtoUrl::percentDecoded(encoded.substr(start, comma - start)));
        if (!address.empty())
            field += field.empty() ? address : ", " + address;
        start = comma + 1;
    }
}

} // namespace

namespace MailtoUrl {

bool isMailto(const std::string& text)
{
    return text.size() >= 7 && lowered(text.substr(0, 7)) == "mailto:";
}

std::string percentDecoded(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digit reads inside the text. "%2C" gives 2 * 16 + 12 = 44, a comma.
        // Decoded bytes are not looked at again, so "%2541" becomes "%41".
        const int high = i + 2 < text.size() ? PDString::hexDigitValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? PDString::hexDigitValue(text[i + 2]) : -1;
        if (text[i] == '%' && high >= 0 && low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<Parsed> parse(const std::string& text)
{
    if (!isMailto(text))
        return std::nullopt;
    std::string rest = text.substr(7);
    // A fragment is not part of the message.
    if (auto hash = rest.find('#'); hash != std::string::npos)
        rest.erase(hash);
    Parsed parsed;
    ComposeRequest& request = parsed.request;
    std::size_t query = rest.find('?');
    addAddresses(request.to, rest.substr(0, query));
    if (query == std::string::npos)
        return parsed;
    bool haveSubject = false;
    bool haveBody = false;
    std::string fields = rest.substr(query + 1);
    std::size_t start = 0;
    while (start <= fields.size()) {
        std::size_t amp = fields.find('&', start);
        if (amp == std::string::npos)
            amp = fields.size();
        std::string pair = fields.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty())
            continue;
        std::size_t eq = pair.find('=');
        // The name is decoded before the comparison, so "%73ubject" counts as "subject". Without
        // "=" the whole pair is the name and the value is empty.
        std::string name = lowered(percentDecoded(pair.substr(0, eq)));
        std::string value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
        if (name == "to") {
            // Passed on still encoded, since addAddresses must split at commas before it decodes.
            addAddresses(request.to, value);
        } else if (name == "cc") {
            addAddresses(request.cc, value);
        } else if (name == "bcc") {
            addAddresses(request.bcc, value);
        } else if (name == "subject" && !haveSubject) {
            // The first subject wins, even an empty one; a repeat lands among the ignored names,
            // as a second body does.
            request.subject = ComposeRequest::headerValue(percentDecoded(value));
            haveSubject = true;
        } else if (name == "body" && !haveBody) {
            request.body = ComposeRequest::bodyText(percentDecoded(value));
            haveBody = true;
        } else {
            parsed.ignored.push_back(name);
        }
    }
    return parsed;
}

} // namespace MailtoUrl
