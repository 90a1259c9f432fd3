/*
 * Finds out whether bash offers an environment-modules system, and which kind. CheckModules runs a
 * row of probes, from what works in a plain bash to sourcing well-known init scripts, and the
 * detail functions read the kind and version from the printed text. A failed probe is not an
 * error: when none succeeds, the result is still ok, with Available false.
 */
#include "setup/modules.h"
#include "util/strings.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/process.h"

namespace corvane::setup {
namespace {

// `module` is a shell function on most clusters, so every probe goes through
// bash. Returns false when bash could not run the text or it exited non-zero.
bool RunShell(const std::string& text, process::Output output, std::string* out) {
  process::Options options;
  options.output = output;
  process::Completed done;
  Status st = process::Run("bash", {"-c", text}, options, &done);
  *out = std::move(done.output);
  return st.ok();
}

bool Combined(const std::string& text, std::string* out) {
  return RunShell(text, process::Output::kCombined, out);
}

bool StdoutOnly(const std::string& text, std::string* out) {
  return RunShell(text, process::Output::kStdoutOnly, out);
}

const char* const kModuleInitScripts[] = {
    "/usr/share/lmod/lmod/init/bash",
    "/etc/profile.d/modules.sh",
    "/usr/share/Modules/init/bash",
};

}  // namespace

namespace detail {

std::string DetermineModuleType(const std::string& output) {
  const std::string lower = AsciiLower(output);
  // The order matters: output that mentions both lmod and tcl is taken as lmod.
  if (lower.find("lmod") != std::string::npos) return "lmod";
  if (lower.find("modules based on lua") != std::string::npos) return "lmod";
  if (lower.find("tcl") != std::string::npos) return "tcl";
  return "lmod";
}

std::string ParseModuleVersion(const std::string& output) {
  std::istringstream lines(output);
  std::string raw;
  while (std::getline(lines, raw, '\n')) {
    const std::string line(TrimSpace(raw));
    if (AsciiLower(line).find("version") == std::string::npos) continue;
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // "Lua: Version abc" gives "abc". A version word that ends its line has nothing after it, so
    // the search moves on to the next line.
    for (size_t i = 0; i + 1 < fields.size(); ++i) {
      if (AsciiLower(fields[i]).find("version") != std::string::npos) return fields[i + 1];
    }
  }
  return "";
}

}  // namespace detail

std::string ModuleInfo::GetTypeString() const {
  if (Type == "lmod") return "Lmod (Lua-based)";
  if (Type == "tcl") return "Environment Modules (TCL)";
  return "Environment Modules";
}

Result<ModuleInfo> CheckModules() {
  ModuleInfo info;
  std::string out;

  // Output is required besides a zero exit; a silent success falls through to the next probe.
  if (Combined("module avail 2>&1", &out) && !out.empty()) {
    info.Available = true;
    info.Type = detail::DetermineModuleType(out);
    return info;
  }

  // Either system sets MODULESHOME; only here is a version asked for.
  if (StdoutOnly("echo $MODULESHOME", &out) && !TrimSpace(out).empty()) {
    // echo exits with zero even when the variable is unset, so it is the trimmed text that
    // decides.
    info.Available = true;
    info.Type = "lmod";
    // A failed version query only leaves Version empty; the system still counts as available.
    if (Combined("module --version 2>&1", &out)) info.Version = detail::ParseModuleVersion(out);
    return info;
  }

  if (StdoutOnly("command -v lmod", &out) && !TrimSpace(out).empty()) {
    info.Available = true;
    info.Type = "lmod";
    return info;
  }

  if (StdoutOnly("command -v modulecmd", &out) && !TrimSpace(out).empty()) {
    info.Available = true;
    info.Type = "tcl";
    return info;
  }

  for (const char* script : kModuleInitScripts) {
    // Sourcing and module avail must share one bash, because a function the script defines is gone
    // when that process ends. The script's stderr is dropped so that its complaints cannot pass
    // for a module listing.
    if (Combined(fmt::format("source {} 2>/dev/null && module avail 2>&1", script), &out) &&
        !out.empty()) {
      info.Available = true;
      info.Type = detail::DetermineModuleType(out);
      return info;
    }
  }
  return info;
}

}  // namespace corvane::setup
