// ParseModuleVersion and DetermineModuleType on arbitrary `module` output.
#include <unistd.h>
#include <cctype>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "setup/modules.h"

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Matches in any letter case and anywhere in the word, so "Version:" and "(VERSION=5" both count.
// tolower is undefined for negative char values, hence the cast.
bool hasVersion(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("version") != std::string::npos;
}

// The word after the first word containing "version", first line that has
// one with a word after it.
std::string model(std::string_view out) {
  for (;;) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    std::vector<std::string_view> words;
    while (true) {
      size_t b = line.find_first_not_of(kSpace);
      if (b == std::string_view::npos) break;
      line.remove_prefix(b);
      size_t e = line.find_first_of(kSpace);
      words.push_back(line.substr(0, e));
      if (e == std::string_view::npos) break;
      line.remove_prefix(e);
    }
    // The bound skips a match that ends its line, and writing i + 1 avoids underflow on a blank
    // line. "Release Version 5.3" gives "5.3"; a line ending in "version" leaves the search to the
    // next one.
    for (size_t i = 0; i + 1 < words.size(); ++i)
      if (hasVersion(words[i])) return std::string(words[i + 1]);
    // Must come before the cut below: npos + 1 wraps to 0, and the last line would be read for
    // ever.
    if (nl == std::string_view::npos) return "";
    out.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);

  const std::string version = corvane::setup::detail::ParseModuleVersion(output);
  CHECK(version.find_first_of(kSpace) == std::string::npos);
  // The word keeps its letter case, so it must occur in the output as it stands.
  CHECK(version.empty() || output.find(version) != std::string::npos);
  CHECK(version == model(output));

  const std::string type = corvane::setup::detail::DetermineModuleType(output);
  CHECK(type == "lmod" || type == "tcl");
  return 0;
}
