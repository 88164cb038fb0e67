// Named exceptions for broken preconditions and unusable states.
//
// A PDException carries a name ("NSInternalInconsistencyException", "PDFileException", ...)
// and a reason. PD_ASSERT and PD_REQUIRE build the texts
// "[Class operation]: assertion failed: cond, file:line" and
// "[Class operation]: required argument not supplied: arg, file:line",
// taking the class and operation from the enclosing function's signature.
#pragma once

#include <exception>
#include <string>

inline constexpr const char* NSInternalInconsistencyException = "NSInternalInconsistencyException";
inline constexpr const char* NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr const char* NSRangeException = "NSRangeException";
inline constexpr const char* NSParseErrorException = "NSParseErrorException";
inline constexpr const char* PDFileException = "PDFileException";

class PDException : public std::exception {
public:
    PDException(std::string name, std::string reason);

    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    // "name: reason"
    const char* what() const noexcept override { return what_.c_str(); }

    [[noreturn]] static void raise(std::string name, std::string reason);

private:
    std::string name_;
    std::string reason_;
    std::string what_;
};

namespace PDExceptionSupport {

// Class and operation names from a __PRETTY_FUNCTION__ text: "void Foo::bar(int)"
// gives "Foo" and "bar"; a free function has the class "PDFoundation".
struct Site {
    std::string className;
    std::string operation;
};
Site siteFromSignature(const char* prettyFunction);

[[noreturn]] void assertionFailed(const char* prettyFunction, const char* condition,
                                  const char* file, int line);
[[noreturn]] void requiredArgumentMissing(const char* prettyFunction, const char* argument,
                                          const char* file, int line);

// The last component of a source path, as the texts name source units.
const char* baseName(const char* path);

} // namespace PDExceptionSupport

#define PD_ASSERT(cond)                                                                   \
    do {                                                                                  \
        if (!(cond))                                                                      \
            PDExceptionSupport::assertionFailed(__PRETTY_FUNCTION__, #cond, __FILE__,     \
                                                __LINE__);                                \
    } while (0)

#define PD_REQUIRE(arg)                                                                   \
    do {                                                                                  \
        if (!(arg))                                                                       \
            PDExceptionSupport::requiredArgumentMissing(__PRETTY_FUNCTION__, #arg,        \
                                                        __FILE__, __LINE__);              \
    } while (0)
