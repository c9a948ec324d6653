// JSON writer: compact output, keys in the order written, the service's escapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorin::json {

// Writer appends JSON to a string, placing commas itself. Keys are written in
// the order the caller gives them. Not thread-safe; one per response.
class Writer {
 public:
  Writer() = default;
  explicit Writer(size_t reserve) { out_.reserve(reserve); }

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Double(double value);
  Writer& Bool(bool value);
  Writer& Null();
  // Inserts already encoded JSON as one value.
  Writer& Raw(std::string_view encoded);

  // Key + value in one call; the optional forms write nothing when absent.
  Writer& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  Writer& Field(std::string_view key, int value) { return Key(key).Int(value); }
  Writer& Field(std::string_view key, double value) { return Key(key).Double(value); }
  Writer& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  Writer& FieldIfPresent(std::string_view key, const std::optional<double>& value);
  Writer& FieldIfPresent(std::string_view key, const std::optional<int64_t>& value);
  Writer& FieldIfNotEmpty(std::string_view key, std::string_view value);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  // A comma is due before the next key or value unless the last thing written
  // opened a container or was a key; no stack of containers is needed.
  void beforeValue() {
    if (need_comma_) out_.push_back(',');
  }
  std::string out_;
  bool need_comma_ = false;
};

// Appends `value` as a JSON string: quotes and backslash escaped, \n \r \t \b \f,
// other control characters as \u00XX, <, >, & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, each invalid UTF-8 byte replaced by U+FFFD (written
// as the escape \ufffd).
void AppendString(std::string& out, std::string_view value);

// Appends a number as ECMAScript's number-to-string writes it: shortest
// round-trip digits, plain from 1e-6 up to 1e21, exponent form outside
// (1e-7, 1e+21), whole values without a fraction, -0 as 0. NaN and infinities,
// which JSON cannot hold, are written as null.
void AppendNumber(std::string& out, double value);

}  // namespace halvorin::json
