#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace corvane::setup {

// What the login node's python3 is: version, location, kind of installation.
struct PythonInfo {
  bool Available = false;  // `python3 --version` ran and exited 0
  std::string Version;     // "3.12.1"; empty when the version line did not match
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Path;    // sys.executable; empty when the query failed
  std::string Source;  // "unknown", "conda", "pyenv", ...; empty when not available

  bool IsPythonVersionSupported() const;  // >= 3.11
  std::string GetVersionString() const;
  std::string GetSourceString() const;
};

// Runs python3 from PATH. Every failure shows in the record's fields; the
// error is always empty.
Result<PythonInfo> CheckPython();

namespace detail {
// Kind of installation from the interpreter's path.
std::string DeterminePythonSource(const std::string& path);
// Fills Version, Major, Minor and Patch from `python3 --version` output;
// leaves them untouched when no "Python X.Y.Z" is in it.
void ParsePythonVersion(const std::string& output, PythonInfo* info);
}  // namespace detail

}  // namespace corvane::setup
