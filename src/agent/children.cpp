#include "agent/children.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/environment.h"
#include "home/paths.h"
#include "util/file.h"
#include "util/path.h"
#include "util/port.h"
#include "util/process.h"

namespace corvane::agent {
namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

// How often an agent knocks on its daemon's port.
constexpr milliseconds kProbeInterval{100};

}  // namespace

Result<pid_t> StartFlower(const std::string& name, const std::vector<std::string>& args,
                          const std::string& flwrHome) {
  const std::string path = home::FlowerBinPath(HomeDir(), name);
  const char* oldPath = std::getenv("PATH");
  process::Options opts;
  opts.output = process::Output::kDiscard;
  opts.extra_env = {
      fmt::format("PATH={}{}{}", DirName(path), oldPath && *oldPath ? ":" : "",
                  oldPath ? oldPath : ""),
      "FLWR_TELEMETRY_ENABLED=0",
      "FLWR_DISABLE_UPDATE_CHECK=1",
      "FLWR_HOME=" + flwrHome,
  };
  return process::Spawn(path, args, opts);
}

Status WaitUntilHeld(const std::string& daemon, pid_t pid, const std::string& host, int64_t port,
                     milliseconds timeout) {
  const auto deadline = clock::now() + timeout;
  for (;;) {
    auto listeners = ListenersFor(host, static_cast<int>(port));
    if (!listeners.ok()) return listeners.error();
    if (!listeners->empty()) {
      const std::set<uint64_t> ours = SocketInodesOfTree(pid);
      bool held = false;
      for (const TCPListener& l : listeners.value()) {
        if (ours.count(l.inode) == 0) {
          return Error(fmt::format("{}:{} is held by another process (uid {}), not by {}", host,
                                   port, l.uid, daemon));
        }
        held = true;
      }
      if (held) return Status::Ok();
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return Error(fmt::format("{} exited ({}) before it listened on {}:{}", daemon,
                               WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                                 : fmt::format("signal {}", WTERMSIG(status)),
                               host, port));
    }
    if (clock::now() >= deadline) {
      return Error(fmt::format("{} did not listen on {}:{} within {} s", daemon, host, port,
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

void Children::Stop() const {
  for (pid_t pid : pids_) ::kill(pid, SIGTERM);
  auto deadline = clock::now() + std::chrono::seconds(3);
  size_t left = pids_.size();
  while (left > 0 && clock::now() < deadline) {
    pid_t r = ::waitpid(-1, nullptr, WNOHANG);
    if (r > 0) {
      --left;
    } else if (r < 0 && errno == ECHILD) {
      break;
    } else {
      std::this_thread::sleep_for(milliseconds(50));
    }
  }
  for (pid_t pid : pids_) ::kill(pid, SIGKILL);
  for (const std::string& path : files_) {
    (void)RemoveTree(path);
    ::rmdir(DirName(path).c_str());  // the job's directory, once its last node is done
  }
}

void Children::BlockUntilKilled() const {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  Stop();
  std::_Exit(128 + sig);
}

}  // namespace corvane::agent
