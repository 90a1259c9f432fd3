// ParsePythonVersion on arbitrary `python3 --version` output.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <regex>
#include <string>
#include <string_view>

#include "check.h"
#include "setup/python.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of digits at the front of `s`, removed from it.
std::string_view digits(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  std::string_view d = s.substr(0, n);
  s.remove_prefix(n);
  return d;
}

// Saturating, like the parser.
int64_t value(std::string_view d) {
  int64_t v = 0;
  for (char c : d) {
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10)
      return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

struct Version {
  std::string_view major, minor, patch;
};

// Leftmost "Python X.Y", with ".Z" when it follows (some builds print no
// patch level); greedy digit runs make each group maximal.
bool model(std::string_view out, Version* v) {
  for (size_t at = out.find("Python "); at != std::string_view::npos;
       at = out.find("Python ", at + 1)) {
    std::string_view rest = out.substr(at + 7);
    v->major = digits(rest);
    if (v->major.empty() || rest.empty() || rest.front() != '.') continue;
    rest.remove_prefix(1);
    v->minor = digits(rest);
    if (v->minor.empty()) continue;
    v->patch = {};
    if (!rest.empty() && rest.front() == '.') {
      rest.remove_prefix(1);
      v->patch = digits(rest);
    }
    return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);

  corvane::setup::PythonInfo info;
  info.Version = "untouched";
  info.Major = info.Minor = info.Patch = -1;
  corvane::setup::detail::ParsePythonVersion(output, &info);

  Version want;
  const bool found = model(output, &want);
  // The pattern the parser stands for, as a second opinion; std::regex
  // recurses per character, so only on short inputs.
  if (size <= 4096) {
    static const std::regex pattern(R"(Python (\d+)\.(\d+)(?:\.(\d*))?)");
    std::smatch m;
    CHECK(std::regex_search(output, m, pattern) == found);
    if (found) {
      CHECK(m[1].str() == want.major && m[2].str() == want.minor && m[3].str() == want.patch);
    }
  }
  if (!found) {
    CHECK(info.Version == "untouched");
    CHECK(info.Major == -1 && info.Minor == -1 && info.Patch == -1);
    return 0;
  }
  std::string text = std::string(want.major) + "." + std::string(want.minor);
  if (!want.patch.empty()) text += "." + std::string(want.patch);
  CHECK(info.Version == text);
  CHECK(output.find("Python " + info.Version) != std::string::npos);
  CHECK(info.Major == value(want.major));
  CHECK(info.Minor == value(want.minor));
  CHECK(info.Patch == (want.patch.empty() ? 0 : value(want.patch)));
  CHECK(info.Major >= 0 && info.Minor >= 0 && info.Patch >= 0);
  return 0;
}
