#pragma once

#include <map>
#include <memory>
#include <string>

#include "util/result.h"

namespace corvane::setup {

struct VenvConfig {
  std::string Name;
  std::string Path;
  std::string PythonPath;
  std::string Activate;
};

// The record written to $HOME/.corvane/config/corvane.json. Written, never
// read back.
struct Config {
  std::string Version;
  std::string ProjectName;
  std::map<std::string, std::string> Settings;  // sorted, as written
  std::shared_ptr<VenvConfig> Venv;             // absent: no "venv" key

  void SetVenv(const std::string& name, const std::string& path, const std::string& python_path,
               const std::string& activate);
  Result<std::string> ToJSON() const;
};

Config DefaultConfig(const std::string& project_name);

}  // namespace corvane::setup
