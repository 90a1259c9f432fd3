#pragma once

#include <string>

#include "util/logger.h"
#include "util/result.h"

namespace corvane::setup {

inline constexpr const char* kDelveModule = "github.com/go-delve/delve/cmd/dlv";
inline constexpr const char* kDelveVersion = "v1.21.2";

// Finds Delve's dlv on PATH or in $HOME/.corvane/bin, or builds it there with
// `go install`. Nothing in the system runs dlv; it is offered for debugging.
class DebuggerManager {
 public:
  explicit DebuggerManager(const Logger& logger) : logger_(logger) {}

  // Worked out once and kept, so the install target and the place looked at
  // afterwards are the same. "dlv" when it was found on PATH.
  std::string GetDelveBinaryPath();
  // The file only has to exist; it is neither run nor checked for mode.
  bool IsDelveInstalled();
  Status InstallDelve();

 private:
  const Logger& logger_;
  std::string delve_version_ = kDelveVersion;
  std::string binary_path_;
};

// No logger: DefaultLogger.
inline DebuggerManager NewDebuggerManager(const Logger* logger) {
  return DebuggerManager(logger ? *logger : DefaultLogger);
}

}  // namespace corvane::setup
