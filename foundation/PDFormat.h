// printf-style formatting that takes the program's message texts as they stand.
//
// "%@" prints an argument's description (a string as it is, a number in decimal, an
// object through its description()); the printf conversions (%s, %d, %u, %lu, %x, %c,
// %f, %.6f, %g, %p, with flags, width and precision) behave as in printf. An argument
// missing for a conversion prints nothing; extra arguments are ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

template <typename T>
concept PDDescribable = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

class PDFormatArg {
public:
    enum class Kind { Signed, Unsigned, Double, Text, Pointer };

    PDFormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
    PDFormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
    PDFormatArg(const char* s) : kind_(Kind::Text), text_(s ? s : "(null)") {}
    PDFormatArg(char* s) : PDFormatArg(static_cast<const char*>(s)) {}
    PDFormatArg(bool b) : kind_(Kind::Signed), signed_(b ? 1 : 0) {}
    PDFormatArg(char c) : kind_(Kind::Signed), signed_(c) {}
    template <std::signed_integral T>
    PDFormatArg(T v) : kind_(Kind::Signed), signed_(v) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    PDFormatArg(T v) : kind_(Kind::Unsigned), unsigned_(v) {}
    template <std::floating_point T>
    PDFormatArg(T v) : kind_(Kind::Double), double_(static_cast<double>(v)) {}
    PDFormatArg(const void* p) : kind_(Kind::Pointer), pointer_(p) {}
    PDFormatArg(std::nullptr_t) : kind_(Kind::Text), text_("(null)") {}
    template <PDDescribable T>
    PDFormatArg(const T& object) : kind_(Kind::Text), text_(object.description()) {}
    template <typename T>
    PDFormatArg(const std::shared_ptr<T>& object) : kind_(Kind::Text)
    {
        text_ = object ? PDFormatArg(*object).text() : "(null)";
    }
    template <typename T>
    PDFormatArg(const std::optional<T>& value) : kind_(Kind::Text)
    {
        text_ = value ? PDFormatArg(*value).text() : "(null)";
    }

    Kind kind() const { return kind_; }
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    double asDouble() const;
    const void* asPointer() const { return pointer_; }
    // The "%@" form.
    std::string text() const;

private:
    Kind kind_;
    long long signed_ = 0;
    unsigned long long unsigned_ = 0;
    double double_ = 0;
    const void* pointer_ = nullptr;
    std::string text_;
};

std::string PDFormatList(std::string_view format, const std::vector<PDFormatArg>& args);

template <typename... Args>
std::string PDFormat(std::string_view format, const Args&... args)
{
    return PDFormatList(format, std::vector<PDFormatArg>{PDFormatArg(args)...});
}
