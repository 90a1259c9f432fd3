// ParseJobID on arbitrary sbatch output, against a line-by-line model.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "check.h"
#include "server/control_server.h"

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Consumes `word` and then at least one blank from the front of `line`.
bool eat(std::string_view& line, std::string_view word) {
  if (line.substr(0, word.size()) != word) return false;
  line.remove_prefix(word.size());
  if (line.empty() || !isBlank(line.front())) return false;
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  return true;
}

// The first line reading "Submitted batch job <id>", blanks being spaces and
// tabs; the ID runs up to the next white space.
std::string model(std::string_view out) {
  for (;;) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    if (eat(line, "Submitted") && eat(line, "batch") && eat(line, "job")) {
      std::string_view id = line.substr(0, line.find_first_of(kSpace));
      if (!id.empty()) return std::string(id);
    }
    if (nl == std::string_view::npos) return "";
    out.remove_prefix(nl + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  const std::string id = corvane::slurm::ParseJobID(output);

  CHECK(id.find_first_of(kSpace) == std::string::npos);
  CHECK(id.empty() || output.find(id) != std::string::npos);

  static const std::string kPrefix = "Submitted batch job ";
  if (output.rfind(kPrefix, 0) == 0 && output.size() > kPrefix.size() &&
      kSpace.find(output[kPrefix.size()]) == std::string_view::npos) {
    size_t end = output.find_first_of(kSpace.data(), kPrefix.size(), kSpace.size());
    CHECK(id == output.substr(kPrefix.size(), end - kPrefix.size()));
  }

  CHECK(id == model(output));
  return 0;
}
