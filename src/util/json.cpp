/*
 * Turns JSON values into text with HTML-sensitive characters escaped, and reads JSON text back
 * into typed fields. DecodeFirst parses the text, FieldReader::Of accepts an object or null, and
 * the typed readers look their key up through Find. The optional overloads check for absence, then
 * delegate to the plain ones. A failed field read returns an Error naming the field and leaves the
 * output untouched.
 */
#include "util/json.h"

#include <cctype>
#include <limits>
#include <sstream>

namespace corvane::json {
namespace {

std::string EscapeForHTML(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes the whole sequence: for E2 80 A8 at indexes
      // 4 to 6, the scan resumes at 7.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative values, which bytes above 0x7F become
    // where char is signed.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The three characters and the two separators can only occur inside strings,
// so escaping the dumped text is the same as escaping every string.
std::string Encode(const Value& v) {
  // ASCII-only output is off, so the separators reach the escaper as raw UTF-8 bytes; `replace`
  // writes U+FFFD for invalid UTF-8, where the dump would otherwise throw.
  return EscapeForHTML(v.dump(-1, ' ', false, Value::error_handler_t::replace)) + "\n";
}

std::string EncodeIndented(const Value& v) {
  return EscapeForHTML(v.dump(2, ' ', false, Value::error_handler_t::replace));
}

Result<Value> DecodeFirst(std::string_view text) {
  Value v;
  // The stream form stops after the first complete value, unlike parse().
  std::istringstream in{std::string(text)};
  // Empty or malformed text makes the stream operator throw, and the parser's message becomes the
  // Error.
  try {
    in >> v;
  } catch (const Value::exception& e) {
    return Error(e.what());
  }
  return v;
}

Result<FieldReader> FieldReader::Of(const Value& v) {
  if (v.is_null()) return FieldReader(nullptr);
  if (!v.is_object())
    return Error("cannot decode " + std::string(v.type_name()) + " into an object");
  // Only the pointer is kept, so `v` must outlive the reader.
  return FieldReader(&v);
}

const Value* FieldReader::Find(std::string_view key) const {
  if (v_ == nullptr) return nullptr;
  // The exact lookup covers the whole object first: with both "Name" and "name" present, asking
  // for "name" gets the latter whatever their order. Failing that, the first key in insertion
  // order that matches without case wins.
  auto exact = v_->find(std::string(key));
  if (exact != v_->end()) return &*exact;
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status FieldReader::String(std::string_view key, std::string* out) const {
  const Value* f = Find(key);
  if (f == nullptr || f->is_null()) return Status::Ok();
  if (!f->is_string()) return Error("field " + std::string(key) + ": not a string");
  *out = f->get<std::string>();
  return Status::Ok();
}

Status FieldReader::Int64(std::string_view key, int64_t* out) const {
  const Value* f = Find(key);
  if (f == nullptr || f->is_null()) return Status::Ok();
  // is_number_integer is true for unsigned numbers as well, and the parser stores non-negative
  // integers as unsigned: -5 is taken here, while 5 goes on to the range check below.
  if (f->is_number_integer() && !f->is_number_unsigned()) {
    *out = f->get<int64_t>();
    return Status::Ok();
  }
  if (f->is_number_unsigned()) {
    auto u = f->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(u);
      return Status::Ok();
    }
    return Error("field " + std::string(key) + ": integer out of range");
  }
  // Numbers with a fraction or an exponent are held as floating point, so 1.0 and 1e3 end here
  // too.
  return Error("field " + std::string(key) + ": not an integer");
}

Status FieldReader::Bool(std::string_view key, bool* out) const {
  const Value* f = Find(key);
  if (f == nullptr || f->is_null()) return Status::Ok();
  if (!f->is_boolean()) return Error("field " + std::string(key) + ": not a boolean");
  *out = f->get<bool>();
  return Status::Ok();
}

Status FieldReader::Int64(std::string_view key, std::optional<int64_t>* out) const {
  int64_t n = 0;
  const Value* f = Find(key);
  // Tested before delegating, because the plain overload returns Ok for an absent field and the
  // initial 0 would then be stored as a present value.
  if (f == nullptr || f->is_null()) return Status::Ok();
  if (Status st = Int64(key, &n); !st.ok()) return st;
  *out = n;
  return Status::Ok();
}

Status FieldReader::Bool(std::string_view key, std::optional<bool>* out) const {
  bool b = false;
  const Value* f = Find(key);
  if (f == nullptr || f->is_null()) return Status::Ok();
  if (Status st = Bool(key, &b); !st.ok()) return st;
  *out = b;
  return Status::Ok();
}

Status FieldReader::String(std::string_view key, std::optional<std::string>* out) const {
  std::string text;
  const Value* f = Find(key);
  if (f == nullptr || f->is_null()) return Status::Ok();
  if (Status st = String(key, &text); !st.ok()) return st;
  *out = std::move(text);
  return Status::Ok();
}

}  // namespace corvane::json
