#include "cmd/agent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/process.h"
#include "api/token.h"

namespace corvane::cmd {

int64_t getEnvInt(const char* key, int64_t defaultVal) {
  const char* v = std::getenv(key);
  if (v == nullptr || *v == '\0') return defaultVal;
  const char* p = v;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return defaultVal;
  for (const char* q = p; *q; ++q) {
    if (*q < '0' || *q > '9') return defaultVal;
  }
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (errno == ERANGE || *end != '\0') return defaultVal;
  return static_cast<int64_t>(n);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h ? h : "";
}

std::string flowerBin(const std::string& name) {
  return FlowerBinPath(homeDir(), name);
}

Result<pid_t> startFlowerProcess(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& nodeID) {
  const char* oldPath = std::getenv("PATH");
  std::string binDir = DirName(path);
  const char* job = std::getenv("SLURM_JOB_ID");
  std::string flwrHome = fmt::format("{}/.corvane/tmp/flwr/{}/{}", homeDir(),
                                     job && *job ? job : "nojob", nodeID);
  process::Options opts;
  opts.output = process::Output::kDiscard;
  opts.extra_env = {
      fmt::format("PATH={}{}{}", binDir, oldPath && *oldPath ? ":" : "", oldPath ? oldPath : ""),
      "FLWR_TELEMETRY_ENABLED=0",
      "FLWR_DISABLE_UPDATE_CHECK=1",
      "FLWR_HOME=" + flwrHome,
  };
  return process::Spawn(path, args, opts);
}

Result<APIClient> agentClient(const std::string& apiServerURL) {
  auto token = LoadAPIToken();
  return APIClient::New(apiServerURL, token.ok() ? token.value() : "");
}

Status postRegistration(const APIClient& client, const std::string& path,
                        const json::Value& body) {
  auto reply = client.Post(path, body);
  if (!reply.ok()) return reply.error();
  if (reply->status != 200) {
    std::string text = reply->body;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return Error(fmt::format("server answered {}: {}", reply->status, text));
  }
  return Status::Ok();
}

void blockUntilKilled(const std::vector<pid_t>& children) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  // Give them a moment to exit cleanly before the job's own SIGKILL.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  size_t left = children.size();
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0) {
      --left;
    } else if (r < 0 && errno == ECHILD) {
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  std::_Exit(128 + sig);
}

}  // namespace corvane::cmd
