#include "agent/warm_start.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "agent/children.h"
#include "agent/environment.h"
#include "home/paths.h"
#include "util/json.h"
#include "util/process.h"

namespace corvane::agent {
namespace {

// The SuperLink imports its web application only once it runs: most of a
// second more on its node's critical path.
std::vector<std::string> ImportedLater(const std::string& name) {
  if (name == "flower-superlink") return {"flwr.superlink.main"};
  return {};
}

// Finds the console script's entry point as the script itself would import
// it, so any Flower release that names its daemons the same works; without
// one, the script itself runs once the arguments are there. An empty
// line (or the agent gone) ends it quietly. Standard input is given back to
// /dev/null before the daemon runs: the processes it starts must not hold
// the agent's socket. Modules named after the script are imported too, when
// there: what the daemon would otherwise import only once it runs.
constexpr const char* kWarmStartProgram = R"(import json, os, sys
from importlib.metadata import entry_points
import importlib
name, script, later = sys.argv[1], sys.argv[2], sys.argv[3:]
eps = entry_points()
if hasattr(eps, "select"):
    found = list(eps.select(group="console_scripts", name=name))
else:
    found = [e for e in eps.get("console_scripts", []) if e.name == name]
main = found[0].load() if found else None
for module in later:
    try:
        importlib.import_module(module)
    except Exception:
        pass
line = sys.stdin.readline()
if not line.strip():
    sys.exit(0)
args = json.loads(line)
null = os.open(os.devnull, os.O_RDONLY)
os.dup2(null, 0)
os.close(null)
if main is None:
    os.execv(script, [script] + args)
sys.argv = [script] + args
sys.exit(main())
)";

}  // namespace

WarmDaemon::~WarmDaemon() {
  if (in_ >= 0) ::close(in_);
}

WarmDaemon::WarmDaemon(WarmDaemon&& other) noexcept
    : name_(std::move(other.name_)),
      flwr_home_(std::move(other.flwr_home_)),
      log_fd_(other.log_fd_),
      pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)) {}

WarmDaemon& WarmDaemon::operator=(WarmDaemon&& other) noexcept {
  if (this != &other) {
    if (in_ >= 0) ::close(in_);
    name_ = std::move(other.name_);
    flwr_home_ = std::move(other.flwr_home_);
    log_fd_ = other.log_fd_;
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::exchange(other.in_, -1);
  }
  return *this;
}

WarmDaemon WarmDaemon::Start(const std::string& name, const std::string& flwrHome, int logFd) {
  WarmDaemon warm;
  warm.name_ = name;
  warm.flwr_home_ = flwrHome;
  warm.log_fd_ = logFd;
  const std::string python = home::FlowerBinPath(HomeDir(), "python3");
  if (::access(python.c_str(), X_OK) != 0) return warm;
  // A socket, so that a write to a process that has gone fails with EPIPE
  // instead of raising SIGPIPE here.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return warm;
  ::shutdown(ends[1], SHUT_RD);
  process::Options opts = FlowerProcessOptions(flwrHome, logFd);
  opts.stdin_fd = ends[0];
  std::vector<std::string> args = {"-c", kWarmStartProgram, name,
                                   home::FlowerBinPath(HomeDir(), name)};
  for (std::string& module : ImportedLater(name)) args.push_back(std::move(module));
  auto pid = process::Spawn(python, args, opts);
  ::close(ends[0]);
  if (!pid.ok()) {
    ::close(ends[1]);
    return warm;
  }
  warm.pid_ = pid.value();
  warm.in_ = ends[1];
  return warm;
}

Result<pid_t> WarmDaemon::Launch(const std::vector<std::string>& args, std::string* gone) {
  if (pid_ > 0) {
    json::Value list = json::Value::array();
    for (const std::string& a : args) list.push_back(a);
    const std::string line = list.dump() + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
      ssize_t n = ::send(in_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(in_);
    in_ = -1;
    const pid_t pid = std::exchange(pid_, -1);
    if (sent == line.size()) return pid;
    // It read nothing, so it is gone or going: reaped, and started cold.
    int status = 0;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (gone != nullptr) {
      *gone = WIFEXITED(status) ? fmt::format("exited with status {}", WEXITSTATUS(status))
                                : fmt::format("ended by signal {}", WTERMSIG(status));
    }
  }
  return StartFlower(name_, args, flwr_home_, log_fd_);
}

}  // namespace corvane::agent
