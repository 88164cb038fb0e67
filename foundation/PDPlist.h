// A property-list value: a string, data, an array or a dictionary, nested to any depth.
//
// Dictionaries keep their keys sorted; arrays keep their order. A default-constructed
// value is the empty string. Absence ("nil") is std::optional<PDPlist> or a null pointer
// from find().
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct PDPlistData {
    std::string bytes;
    bool operator==(const PDPlistData&) const = default;
};

class PDPlist {
public:
    enum class Type { String, Data, Array, Dictionary };
    using Array = std::vector<PDPlist>;
    using Dictionary = std::map<std::string, PDPlist>;

    PDPlist() = default;
    PDPlist(std::string s) : type_(Type::String), string_(std::move(s)) {}
    PDPlist(const char* s) : type_(Type::String), string_(s) {}
    PDPlist(PDPlistData d) : type_(Type::Data), string_(std::move(d.bytes)) {}
    PDPlist(Array a) : type_(Type::Array), array_(std::move(a)) {}
    PDPlist(Dictionary d) : type_(Type::Dictionary), dictionary_(std::move(d)) {}

    static PDPlist array(std::initializer_list<PDPlist> items = {}) { return PDPlist(Array(items)); }
    static PDPlist dictionary(std::initializer_list<std::pair<const std::string, PDPlist>> items = {})
    {
        return PDPlist(Dictionary(items));
    }

    Type type() const { return type_; }
    bool isString() const { return type_ == Type::String; }
    bool isData() const { return type_ == Type::Data; }
    bool isArray() const { return type_ == Type::Array; }
    bool isDictionary() const { return type_ == Type::Dictionary; }

    // The contents; asking for the wrong kind raises NSInvalidArgumentException.
    const std::string& string() const;
    const std::string& dataBytes() const;
    const Array& arrayValue() const;
    Array& arrayValue();
    const Dictionary& dictionaryValue() const;
    Dictionary& dictionaryValue();

    // Dictionary look-up: null when this is no dictionary or the key is absent.
    const PDPlist* find(const std::string& key) const;
    // Dictionary entry, created as an empty string when absent.
    PDPlist& operator[](const std::string& key);
    // Arrays and dictionaries: number of items; strings and data: length.
    size_t count() const;

    bool operator==(const PDPlist& other) const;

    // The value in property-list text form.
    std::string description() const;

private:
    Type type_ = Type::String;
    std::string string_;
    Array array_;
    Dictionary dictionary_;
};
