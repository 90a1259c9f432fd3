#pragma once

#include <cstdint>

namespace corvane::cmd {

// The environment variable `key` read as a decimal integer (optional sign,
// digits only, within 64 bits); `defaultVal` when unset, empty or not such.
int64_t getEnvInt(const char* key, int64_t defaultVal);

}  // namespace corvane::cmd
