/*
 * Reads numeric settings strictly: text that is not wholly a number counts as absent, so EnvMillis
 * then uses its fallback.
 */
#include "util/env.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace corvane {

std::optional<int64_t> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view text(v);
  // from_chars takes "-" but not "+", so "+5" is parsed as "5".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "10s" stops at the "s" and is refused.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds fallback) {
  const auto ms = EnvInt(name);
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : fallback;
}

}  // namespace corvane
