#include "foundation/PDException.h"

#include "foundation/PDFormat.h"

#include <cstring>

PDException::PDException(std::string name, std::string reason)
    : name_(std::move(name)), reason_(std::move(reason)), what_(name_ + ": " + reason_)
{
}

void PDException::raise(std::string name, std::string reason)
{
    throw PDException(std::move(name), std::move(reason));
}

namespace PDExceptionSupport {

Site siteFromSignature(const char* prettyFunction)
{
    std::string text = prettyFunction ? prettyFunction : "";
    // Cut the argument list, then any template arguments of the function name.
    size_t open = text.find('(');
    std::string head = text.substr(0, open);
    size_t end = head.size();
    size_t start = head.rfind(' ', end);
    std::string qualified = start == std::string::npos ? head : head.substr(start + 1);
    size_t sep = qualified.rfind("::");
    if (sep == std::string::npos)
        return {"PDFoundation", qualified};
    std::string operation = qualified.substr(sep + 2);
    std::string owner = qualified.substr(0, sep);
    size_t ownerSep = owner.rfind("::");
    if (ownerSep != std::string::npos)
        owner = owner.substr(ownerSep + 2);
    if (owner.empty() || owner.front() == '{' || owner.front() == '(')
        owner = "PDFoundation";
    return {owner, operation};
}

const char* baseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void assertionFailed(const char* prettyFunction, const char* condition, const char* file, int line)
{
    Site site = siteFromSignature(prettyFunction);
    throw PDException(NSInternalInconsistencyException,
                      PDFormat("[%@ %@]: assertion failed: %s, %s:%d", site.className,
                               site.operation, condition, baseName(file), line));
}

void requiredArgumentMissing(const char* prettyFunction, const char* argument, const char* file,
                             int line)
{
    Site site = siteFromSignature(prettyFunction);
    throw PDException(NSInternalInconsistencyException,
                      PDFormat("[%@ %@]: required argument not supplied: %s, %s:%d",
                               site.className, site.operation, argument, baseName(file), line));
}

} // namespace PDExceptionSupport
