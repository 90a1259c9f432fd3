/*
 * Builds the setup record and turns it into indented JSON: DefaultConfig fills the fixed fields,
 * SetVenv attaches an environment, and ToJSON encodes whatever is set at that moment.
 */
#include "setup/config.h"

#include "util/json.h"

namespace corvane::setup {

Config DefaultConfig(const std::string& project_name) {
  Config c;
  c.Version = "1.0.0";
  c.ProjectName = project_name;
  c.Settings = {{"environment", "development"}};
  return c;
}

void Config::SetVenv(const std::string& name, const std::string& path,
                     const std::string& python_path, const std::string& activate) {
  // Each call replaces the whole record. A copy of this Config made earlier shares the old one and
  // keeps it.
  Venv = std::make_shared<VenvConfig>(VenvConfig{name, path, python_path, activate});
}

Result<std::string> Config::ToJSON() const {
  json::Value v = json::Value::object();
  v["version"] = Version;
  v["project_name"] = ProjectName;
  json::Value settings = json::Value::object();
  for (const auto& [k, val] : Settings) settings[k] = val;
  v["settings"] = settings;
  if (Venv) {
    v["venv"] = {{"name", Venv->Name},
                 {"path", Venv->Path},
                 {"python_path", Venv->PythonPath},
                 {"activate", Venv->Activate}};
  }
  return json::EncodeIndented(v);
}

}  // namespace corvane::setup
