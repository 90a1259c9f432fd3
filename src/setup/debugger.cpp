/*
 * Looks for dlv on PATH first and in Corvane's own bin directory second, and can build it there
 * with the Go toolchain. Lookup and install meet in binary_path_: once it is filled,
 * GetDelveBinaryPath returns it without asking for the directory again.
 */
#include "setup/debugger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"
#include "util/process.h"
#include "util/progress.h"

namespace corvane::setup {

std::string DebuggerManager::GetDelveBinaryPath() {
  if (!binary_path_.empty()) return binary_path_;
  auto bin = home::GetCorvaneBinDir();
  std::string dir;
  if (bin.ok()) {
    dir = bin.value();
  } else {
    // Only an unset HOME gets here, so this is /tmp/.corvane/bin in practice.
    logger_.Warning("Could not determine bin directory: {}", bin.message());
    const char* home = std::getenv("HOME");
    dir = JoinPath({home != nullptr && *home != '\0' ? home : "/tmp", ".corvane", "bin"});
  }
  binary_path_ = JoinPath({dir, "dlv"});
  return binary_path_;
}

bool DebuggerManager::IsDelveInstalled() {
  if (process::LookPath("dlv").ok()) {
    logger_.Debug("Found dlv in system PATH");
    binary_path_ = "dlv";
    return true;
  }
  const std::string path = GetDelveBinaryPath();
  // A leftover or half-written file is no debugger.
  struct stat st;
  // The file type is tested because a directory can pass X_OK as well. stat follows symbolic
  // links, so a link to an executable file counts, while a dangling one fails like a missing file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return false;
  }
  logger_.Debug("Found dlv at: {}", path);
  return true;
}

Status DebuggerManager::InstallDelve() {
  logger_.Info("Installing Delve {}...", delve_version_);
  auto go = process::LookPath("go");
  if (!go.ok()) return Error("Go is not installed or not in PATH. Please install Go first");

  const std::string binDir = DirName(GetDelveBinaryPath());
  if (Status st = CreateDirectory(binDir, home::kHomeDirMode); !st.ok()) return st;

  // With a version after the @, go install ignores any go.mod in the current directory, so where
  // Corvane is started does not change what is built.
  const std::string package = fmt::format("{}@{}", kDelveModule, delve_version_);
  logger_.Info("Building Delve from source...");
  logger_.Debug("Running: go install {}", package);

  process::Options options;
  // Wins over a GOBIN of the user's, so dlv lands where it is looked for.
  options.extra_env = {fmt::format("GOBIN={}", binDir)};
  process::Completed done;
  Status st;
  {
    // The inner block destroys progress as soon as the run ends, before an error is returned or
    // success is logged.
    ProgressScope progress("Building Delve");
    st = process::Run(go.value(), {"install", package}, options, &done);
  }
  if (!st.ok()) {
    // The cause travels as text only.
    return Error(fmt::format("go install {}: {}\nOutput: {}", package, st.message(), done.output));
  }

  const std::string path = GetDelveBinaryPath();
  // A zero exit alone is not enough: the binary must also exist under the path that later lookups
  // use.
  if (!PathExists(path)) {
    return Error(fmt::format("Delve binary not found after installation: {}", path));
  }
  logger_.Success("Delve installed at: {}", path);
  return Status::Ok();
}

}  // namespace corvane::setup
