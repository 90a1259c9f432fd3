#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvane::json {

// Objects keep their members in insertion order, so a record's keys come out
// in the order its fields are declared. Maps must be inserted sorted.
using Value = nlohmann::ordered_json;

// One compact JSON value and "\n", with <, >, & and U+2028/U+2029 escaped so
// the text is safe to embed in HTML.
std::string Encode(const Value& v);

// Two-space indentation, no trailing newline, same escapes.
std::string EncodeIndented(const Value& v);

// Reads the first JSON value of `text`; whatever follows it is not read.
Result<Value> DecodeFirst(std::string_view text);

// Reads fields of a request record from a decoded object. A key matches a
// field exactly, else ignoring ASCII letter case; unknown keys are ignored;
// missing keys and null leave the field as it was. A JSON null as the whole
// value decodes to the zero record; any other non-object is an error.
class FieldReader {
 public:
  static Result<FieldReader> Of(const Value& v);

  Status String(std::string_view key, std::string* out) const;
  // Integers only: a fraction, an exponent or a value out of range fails.
  Status Int64(std::string_view key, int64_t* out) const;
  Status Bool(std::string_view key, bool* out) const;

  // Optional fields: a missing key or null leaves `out` empty, so "absent"
  // stays distinct from a present zero or false.
  Status Int64(std::string_view key, std::optional<int64_t>* out) const;
  Status Bool(std::string_view key, std::optional<bool>* out) const;
  Status String(std::string_view key, std::optional<std::string>* out) const;

 private:
  explicit FieldReader(const Value* v) : v_(v) {}
  const Value* Find(std::string_view key) const;
  const Value* v_;  // null for a JSON null body
};

}  // namespace corvane::json
