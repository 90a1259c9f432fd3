// The Control API route edits on an arbitrary existing Caddyfile.
#include <stdlib.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "proxy/caddyfile.h"

namespace {

constexpr size_t kMaxLineBytes = 64 * 1024;
const std::string kLabel = "# Flower Control API - Port 9093";
const std::string kBlock = corvane::proxy::caddyfile::ControlRouteBlock(9093, "10.0.0.1:9093");

// Lines as a line scanner sees them, trailing CRs dropped; `tooLong` when one
// reaches the limit (its CRs included).
std::vector<std::string> lines(std::string_view text, bool* tooLong) {
  std::vector<std::string> out;
  *tooLong = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() >= kMaxLineBytes) *tooLong = true;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

size_t countLine(const std::vector<std::string>& ls, const std::string& want) {
  size_t n = 0;
  for (const auto& l : ls) n += l == want;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cf = corvane::proxy::caddyfile;
  const std::string before(reinterpret_cast<const char*>(data), size);

  auto set = cf::WithControlRoute(before, 9093, "10.0.0.1:9093");
  bool tooLong = false;
  const std::vector<std::string> old = lines(before, &tooLong);
  if (tooLong) {
    // Not ours to rewrite: refused.
    CHECK(!set.ok());
    return 0;
  }
  // Refused only for a block without its closing brace.
  if (!set.ok()) {
    CHECK(set.message().rfind("the block under ", 0) == 0);
    CHECK(!cf::WithoutControlRoutes(before).ok());
    return 0;
  }
  // A file that already has the label twice was edited by hand; which of the
  // two blocks an edit takes is not pinned down here.
  if (countLine(old, kLabel) > 1) return 0;
  const std::string& after = set.value();
  bool unused = false;
  const std::vector<std::string> now = lines(after, &unused);
  CHECK(countLine(now, kLabel) >= 1);
  CHECK(after.find(kBlock) != std::string::npos);
  if (countLine(old, kLabel) == 0)
    CHECK(after.size() >= kBlock.size() &&
          after.compare(after.size() - kBlock.size(), kBlock.size(), kBlock) == 0);

  // Setting the same route again changes nothing.
  auto again = cf::WithControlRoute(after, 9093, "10.0.0.1:9093");
  CHECK(again.ok() && again.value() == after);

  // Re-pointing and removing touch nothing but that block.
  auto moved = cf::WithControlRoute(after, 9093, "10.0.0.2:9093");
  CHECK(moved.ok());
  auto removedFromSet = cf::WithoutControlRoute(after, 9093);
  auto removedFromMoved = cf::WithoutControlRoute(moved.value(), 9093);
  CHECK(removedFromSet.ok() && removedFromMoved.ok());
  CHECK(removedFromSet.value() == removedFromMoved.value());
  CHECK(countLine(lines(removedFromSet.value(), &unused), kLabel) == 0);
  return 0;
}
