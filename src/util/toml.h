#pragma once

// Just enough TOML to edit a file line by line without a parser: which line
// opens which table, which line sets which key, and which lines only continue
// a value (multi-line strings and arrays). Lines keep their exact bytes, so
// an editor that replaces some lines leaves every other byte as it was.

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::toml {

struct Line {
  enum class Kind {
    kBlank,         // empty, white space or a comment only
    kTable,         // [a.b]
    kArrayTable,    // [[a.b]]
    kKeyValue,      // a.b = value
    kContinuation,  // inside a value that began on an earlier line
  };
  Kind kind = Kind::kBlank;
  std::string text;               // the line's bytes, its line break included
  std::vector<std::string> path;  // the table's or the key's parts, unquoted
  std::string value;              // kKeyValue: the value's text, comment cut
};

// Splits `text` into lines and says what each is. Fails, naming the line, on
// a header or key it cannot read or a value left open at the end.
Result<std::vector<Line>> Scan(std::string_view text);

// The string a value's text holds when it is one basic or literal string on
// one line; false otherwise.
bool StringValue(std::string_view value, std::string* out);

// `s` as a TOML basic string, quotes included.
std::string Quote(std::string_view s);

}  // namespace corvane::toml
