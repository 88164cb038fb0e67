#include "model/Header.h"

#include "foundation/PDException.h"
#include "foundation/PDFormat.h"
#include "foundation/PDStringExtensions.h"
#include "model/HeaderStringExtensions.h"

#include <mutex>

using namespace HeaderStringExtensions;

namespace {

const char* const KnownKeys[Header::KnownKeyCount] = {
    "From:",
    "To:",
    "Subject:",
    "Date:",
    "Cc:",
    "Bcc:",
    "Organization:",
    "Path:",
    "Newsgroups:",
    "Expires:",
    "Reply-To:",
    "Return-Receipt-To:",
    "Followup-To:",
    "References:",
    "In-Reply-To:",
    "Distribution:",
    "Message-ID:",
    "Lines:",
    "Sender:",
    "Next-Attachment:",
    "Next-Reference:",
    "Mime-Version:",
    "Content-Type:",
    "Content-Transfer-Encoding:",
    "Content-Disposition:",
    "Content-ID:",
    "Status:",
    "X-Status:",
    "Xref:",
    "From ",
};

std::mutex handlerLock;
Header::UpdateHandler& updateHandler()
{
    static Header::UpdateHandler handler;
    return handler;
}

// Nothing but white space: such a line carries nothing, and written back folded it would be
// the empty line that ends a header.
bool isBlankLine(std::string_view line) { return PDString::stripLeadingWhitespace(line).empty(); }

void appendContinuation(std::string& logical, std::string_view continuation)
{
    logical.resize(PDString::stripTrailingLineEnding(logical).size());
    logical += ' ';
    logical.append(PDString::stripLeadingWhitespace(continuation));
}

[[noreturn]] void raiseBeyondBounds(std::size_t index, std::size_t count)
{
    PDException::raise(NSRangeException,
                       PDFormat("Index (%u) is beyond the header bounds (%u)", index, count));
}

} // namespace

void Header::setUpdateHandler(UpdateHandler handler)
{
    std::lock_guard<std::mutex> guard(handlerLock);
    updateHandler() = std::move(handler);
}

void Header::postUpdate()
{
    if (!notifiesObservers_)
        return;
    UpdateHandler handler;
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        handler = updateHandler();
    }
    if (handler)
        handler(*this);
}

const char* Header::knownKey(int index)
{
    PD_ASSERT(index >= 0 && index < KnownKeyCount);
    return KnownKeys[index];
}

HeaderPtr Header::create() { return std::make_shared<Header>(); }

HeaderPtr Header::headerWithArray(const Lines& lines) { return std::make_shared<Header>(lines); }

HeaderPtr Header::headerWithString(std::string_view text)
{
    auto result = std::make_shared<Header>();
    result->initWithString(text);
    return result;
}

HeaderPtr Header::headerWithDictionary(const PDPlist::Dictionary& fields)
{
    auto result = std::make_shared<Header>();
    result->initWithDictionary(fields);
    return result;
}

std::optional<std::string> Header::keyForString(std::string_view line)
{
    std::size_t length = keyLength(line);
    if (length == 0)
        return std::nullopt;
    return std::string(line.substr(0, length));
}

Header::Header() : notifiesObservers_(true) {}

Header::Header(Lines lines) : header_(std::move(lines)), notifiesObservers_(true) {}

Header::Header(const Header& other)
    : header_(other.header_), size_(other.size_), notifiesObservers_(true)
{
}

HeaderPtr Header::copy() const { return std::make_shared<Header>(*this); }

void Header::initWithString(std::string_view text)
{
    notifiesObservers_ = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        std::string_view line = text.substr(start, end - start);
        start = end;
        if (line == "\n")
            break;
        addOther(line);
    }
    notifiesObservers_ = true;
}

void Header::initWithDictionary(const PDPlist::Dictionary& fields)
{
    notifiesObservers_ = false;
    for (const auto& [name, value] : fields) {
        std::string text;
        if (value.isString()) {
            text = value.string();
        } else if (value.isArray()) {
            for (const PDPlist& element : value.arrayValue()) {
                if (!text.empty())
                    text += ", ";
                text += element.isString() ? element.string() : element.description();
            }
        } else {
            notifiesObservers_ = true;
            PDException::raise(NSInvalidArgumentException,
                               PDFormat("Value in dictionary is not an NSArray or NSString: %@",
                                        value.description()));
        }
        addOther(name + ": " + text);
    }
    notifiesObservers_ = true;
}

std::vector<std::string> Header::headerKeys() const
{
    std::vector<std::string> keys;
    for (std::string_view line : header_)
        if (std::size_t length = keyLength(line))
            keys.emplace_back(line.substr(0, length));
    return keys;
}

bool Header::hasLineOfKey(std::size_t line, std::string_view key) const
{
    return !key.empty() && PDString::hasPrefixIgnoringCase(header_[line], key);
}

std::optional<std::string> Header::stringForKey(std::string_view key, std::uint32_t* index) const
{
    std::optional<std::string> result;
    for (std::size_t i = 0; i < header_.size(); ++i) {
        std::string_view line = header_[i];
        if (!result) {
            if (hasLineOfKey(i, key)) {
                result = std::string(line);
                if (index)
                    *index = static_cast<std::uint32_t>(i);
            }
        } else if (isContinuationLine(line)) {
            appendContinuation(*result, line);
        } else if (hasLineOfKey(i, key)) {
            result->resize(PDString::stripTrailingLineEnding(*result).size());
            *result += ", ";
            result->append(line.substr(key.size()));
        } else {
            break;
        }
    }
    if (!result && index)
        *index = NotFound;
    return result;
}

std::optional<std::string> Header::substringForKey(std::string_view key) const
{
    auto field = stringForKey(key);
    if (!field)
        return std::nullopt;
    return std::string(PDString::stripLeadingWhitespace(std::string_view(*field).substr(key.size())));
}

void Header::addOther(std::string_view line) { addOther(line, header_.size()); }

void Header::prependOther(std::string_view line) { addOther(line, 0); }

void Header::addOther(std::string_view line, std::size_t index)
{
    if (isBlankLine(line))
        return;
    if (index > header_.size())
        raiseBeyondBounds(index, header_.size());
    if (line.back() == '\n')
        header_.insert(index, line);
    else
        header_.insert(index, std::string(line) + '\n');
    postUpdate();
}

bool Header::hasKey(std::string_view key) const
{
    for (std::size_t i = 0; i < header_.size(); ++i)
        if (hasLineOfKey(i, key))
            return true;
    return false;
}

void Header::removeKey(std::string_view key, std::uint32_t* index)
{
    if (!hasKey(key)) {
        if (index)
            *index = NotFound;
        return;
    }
    Lines kept;
    bool matched = false;
    std::uint32_t lastRemoved = NotFound;
    for (std::size_t i = 0; i < header_.size(); ++i) {
        if (hasLineOfKey(i, key) || (matched && isContinuationLine(header_[i]))) {
            matched = true;
            lastRemoved = static_cast<std::uint32_t>(kept.size());
            continue;
        }
        matched = false;
        kept.push_back(header_[i]);
    }
    header_ = std::move(kept);
    if (index)
        *index = lastRemoved;
    postUpdate();
}

void Header::replaceKey(std::string_view key, std::string_view line)
{
    std::uint32_t position = NotFound;
    removeKey(key, &position);
    if (position != NotFound)
        addOther(line, position);
    else
        addOther(line);
    postUpdate();
}

void Header::replaceStringAtIndex(std::size_t index, std::string_view line)
{
    if (index >= header_.size())
        raiseBeyondBounds(index, header_.size());
    header_.replace(index, line);
    postUpdate();
}

void Header::removeStringAtIndex(std::size_t index)
{
    if (index >= header_.size())
        raiseBeyondBounds(index, header_.size());
    header_.erase(index);
    postUpdate();
}

void Header::unionWithHeader(const Header& other)
{
    for (std::string_view line : other.header_) {
        bool present = false;
        for (std::string_view own : header_)
            if (own == line) {
                present = true;
                break;
            }
        if (!present)
            addOther(line);
    }
}

void Header::setField(int index, const Value& value, bool prepend)
{
    const std::string_view key = knownKey(index);
    std::optional<std::string> line;
    if (value) {
        std::string text = *value;
        if (text.empty() || text.back() != '\n')
            text += '\n';
        line = std::string(PDString::stripTrailingWhitespace(key)) + " " + text;
    }
    // Each branch announces its change.
    if (!hasKey(key)) {
        if (!line)
            return;
        if (prepend)
            prependOther(*line);
        else
            addOther(*line);
    } else if (!line) {
        removeKey(key);
    } else {
        replaceKey(key, *line);
    }
}

std::string Header::outputString(bool transmission, bool finalNewline) const
{
    std::string out;
    std::string lastLogical;
    bool any = false;
    for (std::size_t i = 0; i < header_.size();) {
        std::string logical(header_[i++]);
        while (i < header_.size() && isContinuationLine(header_[i]))
            appendContinuation(logical, header_[i++]);
        std::string line = RFC822CompliantHeaderString(logical);
        if (transmission) {
            // Every line end on the wire is CR LF, the fold joints included.
            for (std::size_t p = 0; p < line.size(); ++p) {
                if (line[p] == '\n' && (p == 0 || line[p - 1] != '\r'))
                    out += '\r';
                out += line[p];
            }
            if (line.empty() || line.back() != '\n')
                out += "\r\n";
        } else {
            std::string_view view = line;
            if (view.size() >= 2 && view.substr(view.size() - 2) == "\r\n")
                view.remove_suffix(2);
            else if (!view.empty() && view.back() == '\n')
                view.remove_suffix(1);
            out.append(view);
            out += '\n';
        }
        lastLogical = std::move(logical);
        any = true;
    }
    if (transmission) {
        if (!(any && lastLogical == "\n"))
            out += "\r\n";
    } else if (finalNewline) {
        if (!(any && (lastLogical == "\n" || lastLogical == "\r\n")))
            out += '\n';
    }
    return out;
}

std::string Header::transmissionString() const { return outputString(true, true); }

std::string Header::descriptionWithNewline(bool newline) const
{
    return outputString(false, newline);
}

void Header::setSize(std::uint32_t size)
{
    size_ = size;
    postUpdate();
}
