/*
 * Probes the python3 found on PATH and reports its version, location and kind of installation.
 * CheckPython runs the interpreter twice: the first output goes to ParsePythonVersion, the second
 * gives the path that DeterminePythonSource sorts into a short tag. PythonInfo carries the
 * results, and its methods turn them into a support check and display strings. A probe that fails
 * leaves fields at their defaults instead of producing an error.
 */
#include "setup/python.h"
#include "util/strings.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "util/process.h"

namespace corvane::setup {
namespace {

// A run of digits too long for int64 saturates rather than failing.
int64_t ParseDigits(const std::string& digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
  return v;
}

bool Contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

namespace detail {

// The first "Python X.Y[.Z]", scanned by hand: std::regex recurses once per
// character it matches, so a long run of digits overflowed the stack.
void ParsePythonVersion(const std::string& output, PythonInfo* info) {
  static constexpr std::string_view kPrefix = "Python ";
  const std::string_view text = TrimSpace(output);
  auto digits = [&text](size_t* i) {
    size_t start = *i;
    while (*i < text.size() && text[*i] >= '0' && text[*i] <= '9') ++*i;
    return std::string(text.substr(start, *i - start));
  };
  // A match without "X.Y" behind it is passed over and the search goes on one character later: in
  // "Python is Python 3.12.1" the first hit has no digits, the second gives 3, 12 and 1.
  for (size_t at = text.find(kPrefix); at != std::string_view::npos;
       at = text.find(kPrefix, at + 1)) {
    size_t i = at + kPrefix.size();
    std::string major = digits(&i);
    if (major.empty() || i >= text.size() || text[i] != '.') continue;
    ++i;
    std::string minor = digits(&i);
    if (minor.empty()) continue;
    // Some builds print no patch level ("Python 3.12").
    std::string patch;
    if (i < text.size() && text[i] == '.') {
      ++i;
      patch = digits(&i);
    }
    info->Version = patch.empty() ? major + "." + minor : major + "." + minor + "." + patch;
    info->Major = ParseDigits(major);
    info->Minor = ParseDigits(minor);
    info->Patch = patch.empty() ? 0 : ParseDigits(patch);
    return;
  }
}

std::string DeterminePythonSource(const std::string& path) {
  if (path.empty()) return "unknown";
  // The first match wins, so the order matters: /home/u/miniconda3/envs/venv/bin/python is
  // "conda", although it contains "venv" too.
  if (Contains(path, "conda")) return "conda";
  if (Contains(path, "pyenv")) return "pyenv";
  if (Contains(path, "venv") || Contains(path, "virtualenv")) return "virtualenv";
  if (Contains(path, "homebrew") || Contains(path, "Cellar")) return "homebrew";
  // A plain prefix test: /bin2/python counts as well.
  if (StartsWith(path, "/usr/bin") || StartsWith(path, "/usr/local/bin") ||
      StartsWith(path, "/bin")) {
    return "system";
  }
  return "custom";
}

}  // namespace detail

bool PythonInfo::IsPythonVersionSupported() const {
  if (!Available) return false;
  // 3.11 and 4.0 pass, 3.10 does not; an unmatched version line leaves Major at 0 and fails here.
  return Major > 3 || (Major == 3 && Minor >= 11);
}

std::string PythonInfo::GetVersionString() const { return Available ? Version : "Not available"; }

std::string PythonInfo::GetSourceString() const {
  // The tags must match those DeterminePythonSource returns; "unknown" and the empty Source of a
  // missing python3 both end at the last line.
  if (Source == "conda") return "Conda/Anaconda";
  if (Source == "pyenv") return "pyenv";
  if (Source == "virtualenv") return "Virtual Environment";
  if (Source == "homebrew") return "Homebrew";
  if (Source == "system") return "System Python";
  if (Source == "custom") return "Custom Installation";
  return "Unknown";
}

Result<PythonInfo> CheckPython() {
  PythonInfo info;
  process::Completed done;
  // Python 2 printed its version on stderr, hence the combined output.
  if (!process::Run("python3", {"--version"}, {}, &done).ok()) return info;
  info.Available = true;
  detail::ParsePythonVersion(done.output, &info);

  process::Options stdout_only;
  // A warning on stderr would otherwise end up in Path.
  stdout_only.output = process::Output::kStdoutOnly;
  if (process::Run("python3", {"-c", "import sys; print(sys.executable)"}, stdout_only, &done)
          .ok()) {
    info.Path = std::string(TrimSpace(done.output));
  }
  // An empty Path, left by a failed second run, becomes "unknown".
  info.Source = detail::DeterminePythonSource(info.Path);
  return info;
}

}  // namespace corvane::setup
