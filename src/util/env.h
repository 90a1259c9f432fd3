#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane {

// The variable as a whole decimal integer ("+"/"-" allowed); empty when it is
// unset, empty, or anything else (a suffix, a fraction, out of range).
std::optional<int64_t> EnvInt(const char* name);

// A positive number of milliseconds from `name`, else `fallback`: how tests
// shorten the server's waits.
std::chrono::milliseconds EnvMillis(const char* name, std::chrono::milliseconds fallback);

}  // namespace corvane
