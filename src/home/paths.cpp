/*
 * Builds the paths used under the user's .corvane directory, so that the layout is spelled out in
 * one place. Functions that return a Result and need the home read HOME on each call and pass its
 * error up, while those that take a home or a parent directory only format strings and cannot
 * fail. Apart from the temp directory's getter, nothing here touches the file system.
 */
#include "home/paths.h"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "util/file.h"
#include "util/path.h"

namespace corvane::home {

// HOME is read anew each time and not cached, so a changed environment shows up in the next call.
// With HOME=/home/a the result is /home/a/.corvane.
Result<std::string> GetCorvaneHome() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::Wrap("failed to get home directory", Error("$HOME is not defined"));
  }
  return JoinPath({home, ".corvane"});
}

namespace {
// The name may span several levels, as "config/tls/ca.crt" does; it is joined without being
// checked, so pass fixed names only.
Result<std::string> UnderHome(std::string_view name) {
  auto home = GetCorvaneHome();
  if (!home.ok()) return home.error();
  return JoinPath({home.value(), name});
}
}  // namespace

// Unlike the getters below, this one creates the directory, so it can also fail on a file system
// error and not just on a missing HOME.
Result<std::string> GetCorvaneTempDir() {
  auto dir = UnderHome("tmp");
  if (!dir.ok()) return dir;
  if (Status st = CreateDirectory(dir.value(), kHomeDirMode); !st.ok()) {
    return Error::Wrap("failed to create temp directory", st.error());
  }
  return dir;
}

// From here on the getters only name a path. Whoever writes there has to create the directory
// first.
Result<std::string> GetCorvaneBinDir() { return UnderHome("bin"); }
Result<std::string> GetCorvaneDataDir() { return UnderHome("data"); }
Result<std::string> GetCorvaneLogsDir() { return UnderHome("logs"); }
Result<std::string> GetCorvaneConfigDir() { return UnderHome("config"); }
Result<std::string> GetCorvaneRunDir() { return UnderHome("run"); }
Result<std::string> GetCorvaneVenvDir() { return UnderHome("venv"); }
Result<std::string> GetFlowerAIVenvPath() { return UnderHome("venv/flowerai-env"); }

Result<std::string> ConfigFilePath() { return UnderHome("config/corvane.json"); }
Result<std::string> APITokenFilePath() { return UnderHome("config/api_token"); }
Result<std::string> ProxySecretFilePath() { return UnderHome("config/proxy_secret"); }
Result<std::string> CaddyfilePath() { return UnderHome("config/Caddyfile"); }
Result<std::string> CaddyAdminSocketPath() { return UnderHome("run/caddy-admin.sock"); }
Result<std::string> APISocketPath() { return UnderHome("run/api.sock"); }
Result<std::string> ServerLockPath() { return UnderHome("run/server.lock"); }
Result<std::string> StackStateFilePath() { return UnderHome("data/stack.json"); }
Result<std::string> RunsHelperScriptPath() { return UnderHome("tmp/flower_runs_helper.py"); }
Result<std::string> LoginTLSDirPath() { return UnderHome("config/tls"); }
Result<std::string> LoginCAPath() { return UnderHome("config/tls/ca.crt"); }
Result<std::string> LoginCertPath() { return UnderHome("config/tls/login.crt"); }
Result<std::string> LoginKeyPath() { return UnderHome("config/tls/login.key"); }

// The home comes first so that a caller creating the directories in order has the parent before
// its children. Deeper ones such as config/tls are not in the list.
Result<std::vector<std::string>> CorvaneDirectories() {
  auto home = GetCorvaneHome();
  if (!home.ok()) return home.error();
  std::vector<std::string> dirs = {home.value()};
  for (std::string_view sub : {"bin", "config", "data", "logs", "run", "tmp", "venv"}) {
    dirs.push_back(JoinPath({home.value(), sub}));
  }
  return dirs;
}

Result<std::vector<std::string>> PrivateConfigFiles() {
  std::vector<std::string> files;
  // The getters share one signature, which lets the braced list hold them as function pointers.
  // The first error ends the loop, so a caller gets the full list or none of it.
  for (auto getter : {ConfigFilePath, CaddyfilePath, ProxySecretFilePath, LoginKeyPath}) {
    auto path = getter();
    if (!path.ok()) return path.error();
    files.push_back(path.value());
  }
  return files;
}

// Shares its stem with the job's node log directory: for job 7, "flower-stack-7.out" lies beside
// the directory "flower-stack-7".
std::string JobLogName(std::string_view jobID, std::string_view stream) {
  return fmt::format("flower-stack-{}.{}", jobID, stream);
}

// Explicit ASCII ranges keep the answer independent of the locale, and bytes outside ASCII fail.
// "node-1.a" passes; "a/b", "a b" and an empty name do not.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The job is checked before it enters the path, since a slash or ".." in it could lead out of the
// logs directory.
Result<std::string> NodeLogDirPath(std::string_view job) {
  if (!IsPlainName(job)) return Error(fmt::format("no log directory for job \"{}\"", job));
  auto dir = GetCorvaneLogsDir();
  if (!dir.ok()) return dir.error();
  return JoinPath({dir.value(), fmt::format("flower-stack-{}", job)});
}

// Checks only the host itself and leaves the job to NodeLogDirPath. Job "7" on host "n1" gives
// logs/flower-stack-7/n1.log under the home.
Result<std::string> NodeLogPath(std::string_view job, std::string_view host) {
  if (!IsPlainName(host)) return Error(fmt::format("no log file for host \"{}\"", host));
  auto dir = NodeLogDirPath(job);
  if (!dir.ok()) return dir.error();
  return JoinPath({dir.value(), fmt::format("{}.log", host)});
}

// Takes the home as an argument and so works without HOME being set; an empty one gives a path
// that starts at "/.corvane".
std::string FlowerBinPath(std::string_view home, std::string_view name) {
  return fmt::format("{}/.corvane/venv/flowerai-env/bin/{}", home, name);
}

std::string CorvaneBinPath(std::string_view home, std::string_view name) {
  return fmt::format("{}/.corvane/bin/{}", home, name);
}

std::string FlowerNodeHomePath(std::string_view home, std::string_view job, std::string_view node) {
  return fmt::format("{}/.corvane/tmp/flwr/{}/{}", home, job, node);
}

std::string SuperExecSecretPath(std::string_view flowerNodeHome) {
  return fmt::format("{}/superexec_secret", flowerNodeHome);
}

std::string FrontDirPath(std::string_view flowerNodeHome) {
  return fmt::format("{}/front", flowerNodeHome);
}

std::string SuperNodeKeyPath(std::string_view flowerNodeHome) {
  return fmt::format("{}/supernode_key", flowerNodeHome);
}

// An empty ID or "." would name the directory that holds every job's files, and ".." its parent.
// They are refused because the result is removed as a whole when the job ends.
Result<std::string> FlowerJobDirPath(std::string_view job) {
  if (job.empty() || job == "." || job == ".." || job.find('/') != std::string_view::npos) {
    return Error(fmt::format("no job directory for job \"{}\"", job));
  }
  auto home = GetCorvaneHome();
  if (!home.ok()) return home.error();
  return fmt::format("{}/tmp/flwr/{}", home.value(), job);
}

std::string StackTLSDirPath(std::string_view home, std::string_view job) {
  return fmt::format("{}/.corvane/tmp/flwr/{}/tls", home, job);
}

// The home value already ends in ".corvane", so the format leaves it out. Both overloads must
// yield the same path for the same HOME, or nodes and proxy would look in different places.
Result<std::string> StackTLSDirPath(std::string_view job) {
  auto home = GetCorvaneHome();
  if (!home.ok()) return home.error();
  return fmt::format("{}/tmp/flwr/{}/tls", home.value(), job);
}

Result<std::string> JobPrivateDirPath(std::string_view key) {
  auto home = GetCorvaneHome();
  if (!home.ok()) return home.error();
  return fmt::format("{}/tmp/jobs/{}", home.value(), key);
}

std::string JobCredentialPath(std::string_view jobDir) {
  return fmt::format("{}/credential", jobDir);
}

}  // namespace corvane::home
