/*
 * Builds a Python virtual environment by running the interpreter's venv module, then fills it
 * through the environment's own pip. CreateVenv reuses an environment that VerifyVenv finds
 * complete and rebuilds one that is not. The path it stores, or the one given to SetVenvPath, is
 * what the path getters and pip methods work on, so one of the two has to come first. Failed child
 * runs come back as errors that carry the child's output.
 */
#include "setup/venv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"
#include "util/process.h"
#include "util/progress.h"

namespace corvane::setup {
namespace {

// "<what>: <cause>\nOutput: <text>" with the cause kept attached.
Error WithOutput(const std::string& what, const Error& cause, const std::string& output) {
  return Error::WrapWith(fmt::format("{}: {}\nOutput: {}", what, cause.message(), output), cause);
}

}  // namespace

Status VenvManager::CreateVenv(const std::string& venvPath) {
  // Set first, so the manager refers to the environment even after a failure.
  venv_path_ = venvPath;
  const bool present = PathExists(venvPath);
  if (present && VerifyVenv(venvPath)) {
    logger_.Info("Virtual environment already exists at: {}", venvPath);
    return Status::Ok();
  }
  // An interrupted run leaves a directory without its interpreter or pip;
  // taken as is, every later init would fail on it.
  if (present) {
    logger_.Warning("Virtual environment at {} is incomplete; rebuilding it", venvPath);
  } else {
    logger_.Info("Creating virtual environment at: {}", venvPath);
  }
  // The parent is made first with the home's directory mode, rather than left for venv to create
  // with its own defaults.
  if (Status st = CreateDirectory(DirName(venvPath), home::kHomeDirMode); !st.ok()) {
    return Error::Wrap("failed to create parent directory", st.error());
  }
  process::Completed done;
  Status st;
  {
    ProgressScope progress("Creating virtual environment");
    std::vector<std::string> args = {"-m", "venv"};
    // --clear empties the existing directory before venv fills it, so packages installed there are
    // gone and must be installed again.
    if (present) args.push_back("--clear");
    args.push_back(venvPath);
    st = process::Run(python_path_, args, {}, &done);
  }
  if (!st.ok()) return WithOutput("failed to create virtual environment", st.error(), done.output);
  return Status::Ok();
}

std::string VenvManager::GetVenvPythonPath() const {
  if (venv_path_.empty()) return "";
  return JoinPath({venv_path_, "bin", "python"});
}

std::string VenvManager::GetVenvActivateScript() const {
  if (venv_path_.empty()) return "";
  return JoinPath({venv_path_, "bin", "activate"});
}

Status VenvManager::InstallPackage(const std::string& packageName) const {
  if (venv_path_.empty()) return Error("virtual environment path not set");
  // The environment's own pip installs into that environment without it being activated.
  const std::string pip = JoinPath({venv_path_, "bin", "pip"});
  logger_.Info("Installing {}...", packageName);
  process::Completed done;
  Status st;
  {
    ProgressScope progress("Installing " + packageName);
    // One argument, no shell: "flwr[simulation]" needs no quoting.
    st = process::Run(pip, {"install", packageName}, {}, &done);
  }
  if (!st.ok()) {
    return WithOutput(fmt::format("failed to install {}", packageName), st.error(), done.output);
  }
  logger_.Success("Installed {}", packageName);
  return Status::Ok();
}

Status VenvManager::InstallPackages(const std::vector<std::string>& packages) const {
  for (const auto& p : packages) {
    // Packages installed before the failing one stay in the environment; nothing is rolled back.
    if (Status st = InstallPackage(p); !st.ok()) return st;
  }
  return Status::Ok();
}

Status VenvManager::UpgradePip() const {
  if (venv_path_.empty()) return Error("virtual environment path not set");
  logger_.Info("Upgrading pip...");
  process::Completed done;
  Status st;
  {
    ProgressScope progress("Upgrading pip");
    st = process::Run(JoinPath({venv_path_, "bin", "pip"}), {"install", "--upgrade", "pip"}, {},
                      &done);
  }
  if (!st.ok()) return WithOutput("failed to upgrade pip", st.error(), done.output);
  return Status::Ok();
}

bool VenvManager::VerifyVenv(const std::string& venvPath) const {
  // access follows symbolic links, so a bin/python whose target interpreter was removed fails here
  // and CreateVenv rebuilds. pip is tested as well because the install methods run it. activate is
  // sourced, not executed, so its existence is enough.
  return ::access(JoinPath({venvPath, "bin", "python"}).c_str(), X_OK) == 0 &&
         ::access(JoinPath({venvPath, "bin", "pip"}).c_str(), X_OK) == 0 &&
         PathExists(JoinPath({venvPath, "bin", "activate"}));
}

}  // namespace corvane::setup
