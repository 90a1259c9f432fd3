/*
 * Prepares a user's Corvane home in one pass: it checks Python, makes the directories, fills a
 * virtual environment, installs the proxy with its secret and certificate, tries to add a
 * debugger, and writes the configuration last. RunInit drives the steps in order and passes
 * results along: the Python found by the check builds the environment, and the environment's paths
 * end up in the configuration. Required steps end in Fatal, which the code after them relies on
 * not returning, while optional ones only warn. Work found complete from an earlier run is reused
 * where a step can verify it.
 */
#include <vector>

#include "cmd/root.h"
#include "home/paths.h"
#include "proxy/build.h"
#include "proxy/credentials.h"
#include "proxy/process.h"
#include "proxy/routes.h"
#include "setup/config.h"
#include "setup/debugger.h"
#include "setup/flower.h"
#include "setup/login_tls.h"
#include "setup/modules.h"
#include "setup/private_home.h"
#include "setup/python.h"
#include "setup/venv.h"
#include "util/file.h"
#include "util/logger.h"

namespace corvane::cmd {
namespace {

// Python is required and modules are not, so only the first half can stop the run. The result is
// stored through the pointer before it is judged, and RunInit later reads Path from it to build
// the virtual environment.
void CheckSystem(const Logger& logger, setup::PythonInfo* python) {
  logger.Info("\n🔍 Checking system requirements...");
  auto py = setup::CheckPython();
  // Two different failures: here the check itself could not be carried out, while below it ran and
  // found no Python.
  if (!py.ok()) logger.Fatal("Error checking Python: {}", py.message());
  *python = py.value();
  if (!python->Available) logger.Fatal("Python 3 is not installed or not found in PATH");
  logger.Success("Python: {}", python->GetVersionString());
  logger.Info("  Source: {}", python->GetSourceString());
  logger.Info("  Path: {}", python->Path);
  if (!python->IsPythonVersionSupported()) {
    logger.Fatal("Python version must be >= 3.11 (found {})",
                 python->Version.empty() ? "no readable version" : python->Version);
  }
  logger.Success("  ✓ Python version is >= 3.11");

  // Modules are optional: nothing here stops the run.
  auto modules = setup::CheckModules();
  if (!modules.ok()) {
    logger.Warning("Error checking modules: {}", modules.message());
  } else if (modules->Available) {
    logger.Success("Environment Modules: {}", modules->GetTypeString());
    if (!modules->Version.empty()) logger.Info("  Version: {}", modules->Version);
    logger.Info("  ✓ Module system available for software management");
  } else {
    logger.Warning("Environment Modules: Not found");
    logger.Info("  Environment Modules (Lmod/TCL) not detected");
    logger.Info("  This is optional but useful for HPC environments");
  }
}

// Runs before the steps that put files into the home. Permissions are tightened after the loop, so
// the pass also covers directories that the loop has just made.
void CreateDirectories(const Logger& logger, const std::string& home) {
  logger.Info("\n📁 Setting up Corvane directory structure...");
  auto data = home::GetCorvaneDataDir();
  if (!data.ok()) logger.Fatal("Failed to get data directory: {}", data.message());
  for (const std::string& dir :
       {data.value(), JoinPath({home, "logs"}), JoinPath({home, "config"})}) {
    if (Status st = CreateDirectory(dir, home::kHomeDirMode); !st.ok()) {
      logger.Fatal("Failed to create directory {}: {}", dir, st.message());
    }
    logger.Success("Created directory: {}", dir);
  }
  // A home made by an older version may be open to other users.
  auto tightened = setup::MakeHomePrivate();
  if (!tightened.ok()) logger.Fatal("Failed to restrict permissions: {}", tightened.message());
  for (const auto& path : tightened.value()) {
    logger.Warning("{} was open to other users; now only you can access it", path);
  }
}

// Leaves the manager pointing at a usable environment whichever branch runs, because WriteConfig
// later asks the same object for its paths.
void SetUpVenv(const Logger& logger, setup::VenvManager& venv, const std::string& venvPath) {
  // Taken once, before anything is created. Asking again after CreateVenv could answer true for a
  // brand-new environment and skip its pip upgrade.
  const bool complete = venv.VerifyVenv(venvPath);
  if (complete) {
    logger.Success("Virtual environment already exists: {}", venvPath);
    // CreateVenv is skipped on this branch, so the manager has to be told the path here; the
    // getters below take no path of their own.
    venv.SetVenvPath(venvPath);
  } else {
    if (Status st = venv.CreateVenv(venvPath); !st.ok()) {
      logger.Fatal("Failed to create virtual environment: {}", st.message());
    }
    logger.Success("Virtual environment created: {}", venvPath);
  }
  logger.Info("  Python: {}", venv.GetVenvPythonPath());
  logger.Info("  Activate: source {}", venv.GetVenvActivateScript());

  logger.Info("\n📦 Installing Python packages...");
  // A reused environment keeps its pip; the packages are asked for every run.
  if (!complete) {
    if (Status st = venv.UpgradePip(); !st.ok()) {
      // An old pip may still manage the installation, so this only warns. If it cannot, the
      // package step below stops the run.
      logger.Warning("Failed to upgrade pip: {}", st.message());
    }
  }
  if (Status st = venv.InstallPackages({setup::kFlowerRequirement, setup::kRayRequirement});
      !st.ok()) {
    logger.Fatal("Failed to install packages: {}", st.message());
  }
}

// Only the binary's installation is skipped when Caddy is already there. The Caddyfile, the proxy
// secret and the certificate are handled on every run, so a run that stopped halfway can be
// completed by running init again.
void SetUpCaddy(const Logger& logger) {
  logger.Info("\n🌐 Installing Caddy proxy...");
  proxy::CaddyProcess caddy(logger);
  // The install call sits in the else-if condition, so it runs only when Verify fails.
  if (caddy.Verify()) {
    logger.Success("Caddy already installed");
    auto path = caddy.BinaryPath();
    logger.Info("  Binary: {}", path.ok() ? path.value() : "");
  } else if (Status st = proxy::InstallCaddy(logger); !st.ok()) {
    logger.Fatal("Failed to install Caddy: {}", st.message());
  }
  if (Status st = proxy::ProxyRoutes(logger).CreateDefaultCaddyfile(); !st.ok()) {
    logger.Fatal("Failed to create Caddyfile: {}", st.message());
  }
  if (auto secret = proxy::EnsureProxySecret(); !secret.ok()) {
    logger.Fatal("Failed to create the proxy secret: {}", secret.message());
  }
  // The path is wanted only for the message, so failing to get it just drops the line.
  if (auto path = home::ProxySecretFilePath(); path.ok())
    logger.Info("  Proxy secret: {}", path.value());
  // The CA the clients pin and the certificate the API and the proxy show.
  auto tls = setup::EnsureLoginTLS();
  if (!tls.ok()) logger.Fatal("Failed to make the login node's certificate: {}", tls.message());
  logger.Info("  Login node certificate: {} (CA {})", tls->certFile, tls->caFile);
}

void SetUpDelve(const Logger& logger) {
  logger.Info("\n🐛 Installing Delve debugger...");
  setup::DebuggerManager delve = setup::NewDebuggerManager(&logger);
  if (delve.IsDelveInstalled()) {
    logger.Success("Delve already installed");
    logger.Info("  Binary: {}", delve.GetDelveBinaryPath());
    return;
  }
  // Optional: a failed build only warns.
  if (Status st = delve.InstallDelve(); !st.ok()) {
    logger.Warning("Failed to install Delve: {}", st.message());
    logger.Info("  Delve is optional and used for debugging");
    logger.Info("  You can install it manually later if needed");
  }
}

// Needs the manager as SetUpVenv left it: the interpreter and activation script recorded here come
// from its getters.
void WriteConfig(const Logger& logger, const std::string& venvPath,
                 const setup::VenvManager& venv) {
  setup::Config config = setup::DefaultConfig("corvane");
  config.SetVenv("flowerai", venvPath, venv.GetVenvPythonPath(), venv.GetVenvActivateScript());
  auto json = config.ToJSON();
  if (!json.ok()) logger.Fatal("Failed to generate config: {}", json.message());
  auto file = home::ConfigFilePath();
  if (!file.ok()) logger.Fatal("Failed to write config file: {}", file.message());
  const std::string& path = file.value();
  // The file mode applies to the configuration and the directory mode is passed for its parent, in
  // keeping with the private home.
  if (Status st = WriteFile(path, json.value(), home::kHomeFileMode, home::kHomeDirMode);
      !st.ok()) {
    logger.Fatal("Failed to write config file: {}", st.message());
  }
  logger.Success("Created configuration file: {}", path);
}

void RunInit() {
  const Logger logger = NewLogger(false);
  auto home = home::GetCorvaneHome();
  if (!home.ok()) logger.Fatal("Failed to get Corvane home directory: {}", home.message());
  logger.Info("Initializing Corvane in: {}", home.value());

  setup::PythonInfo python;
  CheckSystem(logger, &python);
  CreateDirectories(logger, home.value());

  logger.Info("\n🐍 Setting up Python virtual environment...");
  auto venvPath = home::GetFlowerAIVenvPath();
  if (!venvPath.ok()) logger.Fatal("Failed to get venv path: {}", venvPath.message());
  // python.Path is filled in by CheckSystem, so this cannot move above that call.
  setup::VenvManager venv = setup::NewVenvManager(python.Path, logger);
  SetUpVenv(logger, venv, venvPath.value());
  SetUpCaddy(logger);
  SetUpDelve(logger);
  // Written last, so a required step that fails earlier leaves an existing configuration file as
  // it was.
  WriteConfig(logger, venvPath.value(), venv);

  logger.Info("\n✨ Corvane initialized successfully!");
  logger.Info("Corvane home: {}", home.value());
}

}  // namespace

void AttachInit(CLI::App& root) {
  CLI::App* initCmd = root.add_subcommand("init", "Initialize Corvane environment");
  SetLongDescription(initCmd,
                     "Initialize Corvane environment in $HOME/.corvane.\n"
                     "This will set up the directory structure, Python virtual environment, and "
                     "install required packages.\n\n"
                     "All Corvane data is stored in $HOME/.corvane to ensure compatibility with "
                     "SLURM login nodes.");
  // Positional words are accepted and ignored; unknown flags stay errors.
  static std::vector<std::string> ignoredWords;
  // The vector is static because the option refers to it when parsing, after this function has
  // returned. The empty group keeps it out of help.
  initCmd->add_option("args", ignoredWords)->group("");
  initCmd->callback([] { RunInit(); });
}

}  // namespace corvane::cmd
