/*
 * Scans TOML text line by line, labels each line and decodes one-line strings, without building a
 * document tree. Scan cuts the text after each '\n' and carries one State from line to line. An
 * open State makes the next line a continuation; otherwise the line is blank, a table header or a
 * key with a value. Headers and keys go through ReadKey, and ScanValue finds where a value ends
 * and updates the State. StringValue and Quote convert between a string and its TOML spelling.
 */
#include "util/toml.h"

#include <cstdint>

#include <fmt/format.h>

namespace corvane::toml {
namespace {

// Where a line ends up once its value has been read: still inside a
// multi-line string, or inside this many open arrays and inline tables.
struct State {
  // Brackets count towards depth only while string is kNone, so a '[' inside a multi-line string
  // opens nothing.
  enum class String { kNone, kBasic, kLiteral } string = String::kNone;
  int depth = 0;
  bool open() const { return string != String::kNone || depth > 0; }
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

void SkipSpace(std::string_view s, size_t* i) {
  while (*i < s.size() && IsSpace(s[*i])) ++*i;
}

// U+20AC, for example, takes the three-byte branch and becomes E2 82 AC. The function checks no
// ranges itself: ReadBasic has already refused surrogates and values above 0x10FFFF.
void AppendUTF8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A one-line basic string starting at s[*i] == '"'; moves past its closing
// quote.
bool ReadBasic(std::string_view s, size_t* i, std::string* out) {
  // *i moves only on success, but *out may already hold decoded characters when false is returned,
  // so callers pass a string they can throw away.
  for (size_t j = *i + 1; j < s.size(); ++j) {
    char c = s[j];
    if (c == '"') {
      *i = j + 1;
      return true;
    }
    if (c == '\n' || c == '\r') return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++j >= s.size()) return false;
    switch (s[j]) {
      case 'b':
        *out += '\b';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'r':
        *out += '\r';
        break;
      case 'e':
        *out += '\x1b';
        break;
      case '"':
        *out += '"';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'u':
      case 'U': {
        const size_t n = s[j] == 'u' ? 4 : 8;
        // j stands on the 'u' or 'U', so the digits are s[j + 1] to s[j + n], and the last of them
        // must lie inside s.
        if (j + n >= s.size()) return false;
        uint32_t cp = 0;
        for (size_t k = 1; k <= n; ++k) {
          char h = s[j + k];
          uint32_t d = h >= '0' && h <= '9'   ? static_cast<uint32_t>(h - '0')
                       : h >= 'a' && h <= 'f' ? static_cast<uint32_t>(h - 'a' + 10)
                       : h >= 'A' && h <= 'F' ? static_cast<uint32_t>(h - 'A' + 10)
                                              : 16;
          // 16 is no hex digit's value, so it marks a character that is not one.
          if (d == 16) return false;
          cp = cp * 16 + d;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        AppendUTF8(cp, out);
        // This leaves j on the last digit; the loop's own ++j then moves past it.
        j += n;
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// A one-line literal string starting at s[*i] == '\''.
bool ReadLiteral(std::string_view s, size_t* i, std::string* out) {
  size_t end = s.find('\'', *i + 1);
  if (end == std::string_view::npos) return false;
  std::string_view body = s.substr(*i + 1, end - *i - 1);
  if (body.find('\n') != std::string_view::npos) return false;
  out->assign(body);
  *i = end + 1;
  return true;
}

// A dotted key from s[*i]; stops before what follows it ('=' or ']').
bool ReadKey(std::string_view s, size_t* i, std::vector<std::string>* path) {
  // From `a . "b.c" = 1` this collects "a" and "b.c" and stops at the '='. A dot inside quotes
  // does not split, and a dot must be followed by another part, so `a. = 1` fails.
  for (;;) {
    SkipSpace(s, i);
    if (*i >= s.size()) return false;
    std::string part;
    if (s[*i] == '"') {
      if (!ReadBasic(s, i, &part)) return false;
    } else if (s[*i] == '\'') {
      if (!ReadLiteral(s, i, &part)) return false;
    } else {
      size_t start = *i;
      while (*i < s.size() && IsBareKeyChar(static_cast<unsigned char>(s[*i]))) ++*i;
      if (*i == start) return false;
      part.assign(s.substr(start, *i - start));
    }
    path->push_back(std::move(part));
    SkipSpace(s, i);
    if (*i < s.size() && s[*i] == '.') {
      ++*i;
      continue;
    }
    return true;
  }
}

// True when the rest of the line from s[i] is white space, a comment or the
// line break.
bool RestIsEmpty(std::string_view s, size_t i) {
  SkipSpace(s, &i);
  return i >= s.size() || s[i] == '#' || s[i] == '\n' || s[i] == '\r';
}

// Reads value text from s[i] to the end of the line, tracking strings that go
// on to the next line and brackets still open. Returns where a comment
// starts (or the line's end).
Result<size_t> ScanValue(std::string_view s, size_t i, State* st) {
  // The state comes in from the line before and goes out to the next one. Brackets and '#' mean
  // something only outside strings.
  while (i < s.size()) {
    if (st->string != State::String::kNone) {
      const bool basic = st->string == State::String::kBasic;
      const char q = basic ? '"' : '\'';
      if (basic && s[i] == '\\') {
        // The escaped character is skipped with its backslash, so \" cannot be taken for part of
        // the closing quotes.
        i += 2;
        continue;
      }
      if (s.substr(i, 3) == std::string(3, q)) {
        i += 3;
        // Up to two more quotes belong to the string's content.
        for (int extra = 0; extra < 2 && i < s.size() && s[i] == q; ++extra) ++i;
        st->string = State::String::kNone;
        continue;
      }
      ++i;
      continue;
    }
    char c = s[i];
    if (c == '#' || c == '\n' || c == '\r') return i;
    if (c == '"' || c == '\'') {
      // Three quotes are tested first because ReadBasic would take the first two for a complete
      // empty string.
      if (s.substr(i, 3) == std::string(3, c)) {
        st->string = c == '"' ? State::String::kBasic : State::String::kLiteral;
        i += 3;
        continue;
      }
      std::string ignored;
      size_t j = i;
      // The decoded text is not needed; the call checks the string and moves j past its closing
      // quote.
      if (!(c == '"' ? ReadBasic(s, &j, &ignored) : ReadLiteral(s, &j, &ignored))) {
        return Error("string not closed on its line");
      }
      i = j;
      continue;
    }
    if (c == '[' || c == '{') ++st->depth;
    if (c == ']' || c == '}') {
      if (st->depth == 0) return Error("closing bracket without an opening one");
      --st->depth;
    }
    ++i;
  }
  return i;
}

}  // namespace

Result<std::vector<Line>> Scan(std::string_view text) {
  std::vector<Line> lines;
  State st;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    Line line;
    line.text.assign(text.substr(start, end - start));
    std::string_view s = line.text;
    // Each pass adds one line or returns, so the lines stored so far plus one is the current
    // number, counted from 1.
    const size_t number = lines.size() + 1;
    auto fail = [&](const std::string& why) {
      return Error(fmt::format("line {}: {}", number, why));
    };
    start = end;

    // This test comes before the others because text inside an open value, such as a string's line
    // reading `[x]`, can look like a header or a key.
    if (st.open()) {
      line.kind = Line::Kind::kContinuation;
      auto scanned = ScanValue(s, 0, &st);
      if (!scanned.ok()) return fail(scanned.message());
      lines.push_back(std::move(line));
      continue;
    }
    size_t i = 0;
    SkipSpace(s, &i);
    if (RestIsEmpty(s, i)) {
      lines.push_back(std::move(line));
      continue;
    }
    if (s[i] == '[') {
      const bool array = i + 1 < s.size() && s[i + 1] == '[';
      i += array ? 2 : 1;
      if (!ReadKey(s, &i, &line.path)) return fail("unreadable table name");
      // ReadKey has already skipped the spaces before the bracket. The two closing brackets of an
      // array table must be adjacent.
      const std::string_view close = array ? "]]" : "]";
      if (s.substr(i, close.size()) != close) return fail("table name not closed");
      i += close.size();
      if (!RestIsEmpty(s, i)) return fail("text after a table name");
      line.kind = array ? Line::Kind::kArrayTable : Line::Kind::kTable;
      lines.push_back(std::move(line));
      continue;
    }
    if (!ReadKey(s, &i, &line.path) || i >= s.size() || s[i] != '=') {
      return fail("expected a key and '='");
    }
    ++i;
    SkipSpace(s, &i);
    const size_t valueStart = i;
    // If st stays open, the following lines become continuations, and line.value holds just the
    // part of the value on this line.
    auto valueEnd = ScanValue(s, i, &st);
    if (!valueEnd.ok()) return fail(valueEnd.message());
    line.kind = Line::Kind::kKeyValue;
    line.value.assign(s.substr(valueStart, valueEnd.value() - valueStart));
    while (!line.value.empty() && IsSpace(line.value.back())) line.value.pop_back();
    // `a = # note` ends here: ScanValue stops at once at the '#', so nothing is left as the value.
    if (line.value.empty()) return fail("a key without a value");
    lines.push_back(std::move(line));
  }
  if (st.open()) return Error("a value is not closed at the end of the file");
  return lines;
}

bool StringValue(std::string_view value, std::string* out) {
  if (value.empty() || (value[0] != '"' && value[0] != '\'')) return false;
  if (value.substr(0, 3) == "\"\"\"" || value.substr(0, 3) == "'''") return false;
  size_t i = 0;
  std::string s;
  if (!(value[0] == '"' ? ReadBasic(value, &i, &s) : ReadLiteral(value, &i, &s))) return false;
  // The string must fill the whole value: `"a" "b"` stops at 3 of 7 characters and is refused.
  // *out is assigned only after this check.
  if (i != value.size()) return false;
  *out = std::move(s);
  return true;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace corvane::toml
