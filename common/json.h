// JSON documents: the value model, the writer and the two readers.
//
// Output form: compact (no whitespace between tokens, nothing
// after the closing bracket); '"' and '\' escaped, '/' written as "\/", characters
// below U+0020 as JSON escapes, everything else passed through as UTF-8; booleans as
// true/false, integers in decimal, doubles in the shortest form that reads back to
// the same double. NaN or an infinite double makes the write fail. Null is read
// wherever JSON allows it and written as null; the tools themselves never write it:
// an absent optional value is simply left out of its map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace common::json {

class Value;
using Array = std::vector<Value>;
// Keys compare as unsigned bytes, which for UTF-8 is code-point order.
using Object = std::map<std::string, Value>;

class Value {
  public:
    using Storage =
        std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t>;

    Value() : storage_(Object{}) {}
    Value(std::nullptr_t) : storage_(nullptr) {}
    Value(bool b) : storage_(b) {}
    Value(int i) : storage_(std::int64_t{i}) {}
    Value(unsigned int i) : storage_(std::int64_t{i}) {}
    Value(long i) : storage_(std::int64_t{i}) {}
    Value(long long i) : storage_(std::int64_t{i}) {}
    Value(double d) : storage_(d) {}
    Value(const char* s) : storage_(std::string(s)) {}
    Value(std::string s) : storage_(std::move(s)) {}
    Value(std::string_view s) : storage_(std::string(s)) {}
    Value(Array a) : storage_(std::move(a)) {}
    Value(Object o) : storage_(std::move(o)) {}

    bool isBool() const { return std::holds_alternative<bool>(storage_); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool isDouble() const { return std::holds_alternative<double>(storage_); }
    bool isNumber() const { return isInteger() || isDouble(); }
    bool isString() const { return std::holds_alternative<std::string>(storage_); }
    bool isArray() const { return std::holds_alternative<Array>(storage_); }
    bool isObject() const { return std::holds_alternative<Object>(storage_); }
    bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }

    // Accessors return nullptr when the value holds another type.
    const bool* asBool() const { return std::get_if<bool>(&storage_); }
    const std::int64_t* asInteger() const { return std::get_if<std::int64_t>(&storage_); }
    const double* asDouble() const { return std::get_if<double>(&storage_); }
    const std::string* asString() const { return std::get_if<std::string>(&storage_); }
    const Array* asArray() const { return std::get_if<Array>(&storage_); }
    const Object* asObject() const { return std::get_if<Object>(&storage_); }
    Array* asArray() { return std::get_if<Array>(&storage_); }
    Object* asObject() { return std::get_if<Object>(&storage_); }

    // Either number kind as a double; nullopt for non-numbers.
    std::optional<double> numberAsDouble() const;

    // Member lookup on an object; nullptr when not an object or the key is absent.
    const Value* find(std::string_view key) const;

    const Storage& storage() const { return storage_; }

    friend bool operator==(const Value&, const Value&) = default;

  private:
    Storage storage_;
};

// Serialises `value` compactly, every map's keys in ascending byte order. That one form
// serves every document the tools write: those whose keys must come sorted, and those
// whose key order carries no meaning (the record encoder's output among them: its
// optional fields are left out by the caller). Fails (nullopt) when a double is NaN or
// infinite, or a string is not valid UTF-8.
std::optional<std::string> write(const Value& value);

// The document reader: the top level must be an object or an array.
// Fails on anything else, on malformed text, on invalid UTF-8, on nesting deeper
// than kMaxDepth and on numbers that do not fit a double. A null reads as a null value.
std::optional<Value> readDocument(std::string_view text);

// The record reader: any JSON value at the top level, with the same limits.
// `null` members of objects are dropped, so that an explicit null reads as absent;
// a null anywhere else (in an array, or the whole text) reads as a null value.
std::optional<Value> readRecord(std::string_view text);

inline constexpr int kMaxDepth = 512;

}  // namespace common::json
