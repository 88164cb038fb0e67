/*
 * Implements a tagged value in which type_ decides which storage member is meaningful. The typed
 * accessors check that tag and raise on a mismatch, while find() answers null instead. Strings and
 * data share string_, so only the tag tells them apart.
 */
#include "foundation/PDPlist.h"

#include "foundation/PDException.h"
#include "foundation/PDPropertyList.h"

namespace {

// The accessors rely on this never returning, since they go straight on to hand out the member.
[[noreturn]] void wrongType(const char* wanted)
{
    PDException::raise(NSInvalidArgumentException,
                       std::string("property list value is not ") + wanted);
}

} // namespace

const std::string& PDPlist::string() const
{
    if (type_ != Type::String)
        wrongType("a string");
    return string_;
}

const std::string& PDPlist::dataBytes() const
{
    if (type_ != Type::Data)
        wrongType("data");
    return string_;
}

const PDPlist::Array& PDPlist::arrayValue() const
{
    if (type_ != Type::Array)
        wrongType("an array");
    return array_;
}

PDPlist::Array& PDPlist::arrayValue()
{
    if (type_ != Type::Array)
        wrongType("an array");
    return array_;
}

const PDPlist::Dictionary& PDPlist::dictionaryValue() const
{
    if (type_ != Type::Dictionary)
        wrongType("a dictionary");
    return dictionary_;
}

PDPlist::Dictionary& PDPlist::dictionaryValue()
{
    if (type_ != Type::Dictionary)
        wrongType("a dictionary");
    return dictionary_;
}

const PDPlist* PDPlist::find(const std::string& key) const
{
    if (type_ != Type::Dictionary)
        return nullptr;
    auto it = dictionary_.find(key);
    // The pointer refers into this dictionary and stays valid until that entry is erased or the
    // dictionary is destroyed or replaced.
    return it == dictionary_.end() ? nullptr : &it->second;
}

PDPlist& PDPlist::operator[](const std::string& key)
{
    // Raises unless this is a dictionary, so a default-constructed value, being a string, is not
    // converted.
    return dictionaryValue()[key];
}

size_t PDPlist::count() const
{
    switch (type_) {
    case Type::String:
    // Counts bytes, so a two-byte UTF-8 character adds 2.
    case Type::Data: return string_.size();
    case Type::Array: return array_.size();
    case Type::Dictionary: return dictionary_.size();
    }
    return 0;
}

bool PDPlist::operator==(const PDPlist& other) const
{
    // Data and a string with identical bytes are therefore unequal.
    if (type_ != other.type_)
        return false;
    switch (type_) {
    case Type::String:
    case Type::Data: return string_ == other.string_;
    case Type::Array: return array_ == other.array_;
    case Type::Dictionary: return dictionary_ == other.dictionary_;
    }
    return false;
}

std::string PDPlist::description() const
{
    return PDPropertyList::write(*this);
}
