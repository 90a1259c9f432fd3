#pragma once

#include <string>
#include <vector>

#include "util/logger.h"
#include "util/result.h"

namespace corvane::setup {

// $HOME/.corvane/venv and the Flower environment below it. The node agents
// hard-code the same names, so they must not change.

// Creates, checks and fills one Python virtual environment. Child output is
// captured and only ever shown inside an error.
class VenvManager {
 public:
  VenvManager(std::string pythonPath, const Logger& logger)
      : logger_(logger), python_path_(std::move(pythonPath)) {}

  // Anything already at `venvPath` counts as the environment: nothing is run.
  Status CreateVenv(const std::string& venvPath);
  void SetVenvPath(const std::string& venvPath) { venv_path_ = venvPath; }
  // Empty until an environment is set; the file system is not consulted.
  std::string GetVenvPythonPath() const;
  std::string GetVenvActivateScript() const;
  Status InstallPackage(const std::string& packageName) const;
  // Stops at the first failure; the rest are not tried.
  Status InstallPackages(const std::vector<std::string>& packages) const;
  Status UpgradePip() const;
  // Complete means bin/python and bin/activate exist.
  bool VerifyVenv(const std::string& venvPath) const;

 private:
  const Logger& logger_;
  std::string python_path_;
  std::string venv_path_;
};

inline VenvManager NewVenvManager(const std::string& pythonPath, const Logger& logger) {
  return VenvManager(pythonPath, logger);
}

}  // namespace corvane::setup
