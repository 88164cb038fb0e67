#include "foundation/PDFormat.h"

#include <cstdio>
#include <cstring>

long long PDFormatArg::asSigned() const
{
    switch (kind_) {
    case Kind::Signed: return signed_;
    case Kind::Unsigned: return static_cast<long long>(unsigned_);
    case Kind::Double: return static_cast<long long>(double_);
    case Kind::Pointer: return static_cast<long long>(reinterpret_cast<intptr_t>(pointer_));
    case Kind::Text: return std::atoll(text_.c_str());
    }
    return 0;
}

unsigned long long PDFormatArg::asUnsigned() const
{
    switch (kind_) {
    case Kind::Unsigned: return unsigned_;
    case Kind::Signed: return static_cast<unsigned long long>(signed_);
    case Kind::Double: return static_cast<unsigned long long>(double_);
    case Kind::Pointer: return reinterpret_cast<uintptr_t>(pointer_);
    case Kind::Text: return std::strtoull(text_.c_str(), nullptr, 10);
    }
    return 0;
}

double PDFormatArg::asDouble() const
{
    switch (kind_) {
    case Kind::Double: return double_;
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Pointer: return 0;
    case Kind::Text: return std::atof(text_.c_str());
    }
    return 0;
}

std::string PDFormatArg::text() const
{
    char buf[64];
    switch (kind_) {
    case Kind::Text: return text_;
    case Kind::Signed: std::snprintf(buf, sizeof buf, "%lld", signed_); return buf;
    case Kind::Unsigned: std::snprintf(buf, sizeof buf, "%llu", unsigned_); return buf;
    case Kind::Double: std::snprintf(buf, sizeof buf, "%g", double_); return buf;
    case Kind::Pointer: std::snprintf(buf, sizeof buf, "%p", pointer_); return buf;
    }
    return {};
}

namespace {

template <typename T>
void appendPrintf(std::string& out, const std::string& spec, T value)
{
    char small[128];
    int n = std::snprintf(small, sizeof small, spec.c_str(), value);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), spec.c_str(), value);
    out.append(big.data(), static_cast<size_t>(n));
}

} // namespace

std::string PDFormatList(std::string_view format, const std::vector<PDFormatArg>& args)
{
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    size_t i = 0;
    while (i < format.size()) {
        char c = format[i];
        if (c != '%') {
            size_t pct = format.find('%', i);
            if (pct == std::string_view::npos)
                pct = format.size();
            out.append(format.substr(i, pct - i));
            i = pct;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            i += 2;
            continue;
        }
        // Flags, width and precision are kept for printf; length modifiers are dropped
        // and replaced by the width of the argument as stored.
        size_t start = i;
        size_t j = i + 1;
        std::string spec = "%";
        while (j < format.size() && std::strchr("-+ #0'", format[j]))
            spec.push_back(format[j++]);
        while (j < format.size() && ((format[j] >= '0' && format[j] <= '9') || format[j] == '.'))
            spec.push_back(format[j++]);
        while (j < format.size() && std::strchr("hlLqjzt", format[j]))
            ++j;
        if (j >= format.size()) {
            out.append(format.substr(i));
            break;
        }
        char conversion = format[j];
        i = j + 1;
        const PDFormatArg* arg = next < args.size() ? &args[next] : nullptr;
        switch (conversion) {
        case '@':
        case 's':
            ++next;
            if (arg)
                appendPrintf(out, spec + "s", arg->text().c_str());
            break;
        case 'd':
        case 'i':
            ++next;
            if (arg)
                appendPrintf(out, spec + "lld", arg->asSigned());
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            ++next;
            if (arg)
                appendPrintf(out, spec + "ll" + conversion, arg->asUnsigned());
            break;
        case 'c':
            ++next;
            if (arg)
                appendPrintf(out, spec + "c", static_cast<int>(arg->asSigned()));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            ++next;
            if (arg)
                appendPrintf(out, spec + conversion, arg->asDouble());
            break;
        case 'p':
            ++next;
            if (arg)
                appendPrintf(out, spec + "p", arg->asPointer());
            break;
        default:
            // Not a conversion: keep the text as written.
            out.append(format.substr(start, j + 1 - start));
            break;
        }
    }
    return out;
}
