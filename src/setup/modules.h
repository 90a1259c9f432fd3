#pragma once

#include <string>

#include "util/result.h"

namespace corvane::setup {

// Whether an environment-modules system (Lmod or the TCL one) is present.
struct ModuleInfo {
  bool Available = false;
  std::string Type = "unknown";  // "lmod", "tcl" or "unknown"
  std::string Version;           // only learned through MODULESHOME

  std::string GetTypeString() const;
};

// Probes through `bash -c`, first hit wins. The error is always empty.
Result<ModuleInfo> CheckModules();

namespace detail {
// "lmod" or "tcl" from what `module avail` printed; "lmod" when unsure.
std::string DetermineModuleType(const std::string& output);
// The word after the first "version" word on a line, or empty.
std::string ParseModuleVersion(const std::string& output);
}  // namespace detail

}  // namespace corvane::setup
