#pragma once

// Fixed when the program is built; "dev" when the build could not tell.
namespace corvane::buildinfo {
extern const char* const version;
extern const char* const commit;
extern const char* const date;
}  // namespace corvane::buildinfo
