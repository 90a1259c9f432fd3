/*
 * Runs a node agent's child processes from start to clean-up. A process gets its own environment
 * and output, then is polled until its process tree holds the expected port. Once it is added to a
 * Children object, Wait reports its exit or a stop signal, and Stop ends what is left before
 * removing the job's files. Wait relies on its signals being blocked beforehand. Both Wait and
 * Stop reap with waitpid(-1), so they can collect any child of the agent.
 */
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

process::Options FlowerProcessOptions(const std::string& flwrHome, int logFd) {
  const std::string bin = DirName(home::FlowerBinPath(HomeDir(), "python3"));
  const char* oldPath = std::getenv("PATH");
  process::Options opts;
  opts.output = logFd >= 0 ? process::Output::kToFd : process::Output::kDiscard;
  opts.output_fd = logFd;
  // The colon is added only when the old PATH has content, because an empty PATH entry means the
  // current directory.
  opts.extra_env = {
      fmt::format("PATH={}{}{}", bin, oldPath && *oldPath ? ":" : "", oldPath ? oldPath : ""),
      "FLWR_TELEMETRY_ENABLED=0",
      "FLWR_DISABLE_UPDATE_CHECK=1",
      "FLWR_HOME=" + flwrHome,
  };
  return opts;
}

Result<pid_t> StartFlower(const std::string& name, const std::vector<std::string>& args,
                          const std::string& flwrHome, int logFd) {
  return process::Spawn(home::FlowerBinPath(HomeDir(), name), args,
                        FlowerProcessOptions(flwrHome, logFd));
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
      // One foreign listener fails the wait even if ours is there too, since a connection could
      // reach either.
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
    // This reaps the process, so a caller that has already added the pid to a Children must Forget
    // it.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return Error(fmt::format("{} exited ({}) before it listened on {}:{}", daemon,
                               WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                                 : fmt::format("signal {}", WTERMSIG(status)),
                               host, port));
    }
    // Checked after the look, so even a zero timeout gets one try.
    if (clock::now() >= deadline) {
      return Error(fmt::format("{} did not listen on {}:{} within {} s", daemon, host, port,
                               std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
    }
    std::this_thread::sleep_for(kProbeInterval);
  }
}

void Children::Forget(pid_t pid) {
  for (size_t i = 0; i < pids_.size(); ++i) {
    if (pids_[i] != pid) continue;
    // Both vectors share an index, so an entry must leave them together.
    pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(i));
    names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

void Children::Stop() const {
  // All are signalled before any is waited for, so they share one three-second grace period.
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
  // rmdir removes only an empty directory, so the parent stays while other nodes' files are in it.
  for (const std::string& path : files_) {
    (void)RemoveTree(path);
    ::rmdir(DirName(path).c_str());  // the job's directory, once its last node is done
  }
}

namespace {

// Shared by HoldSignals and Wait, so the signals blocked and the signals awaited cannot drift
// apart.
sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

}  // namespace

void Children::HoldSignals() {
  sigset_t set = HeldSignals();
  // The mask belongs to the calling thread and is inherited by threads it starts later, so call
  // this before starting any.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Children::HoldEndSignal() {
  // A held signal is kept pending even while ignored, so Wait still sees it.
  ::signal(SIGUSR1, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Children::Event Children::Wait(milliseconds timeout) {
  const sigset_t set = HeldSignals();
  const auto deadline = clock::now() + timeout;
  for (;;) {
    // Reaped before waiting: SIGCHLD is held, so an exit after this look
    // still ends the wait below.
    int status = 0;
    pid_t r;
    // Children not in pids_ are reaped and dropped. The first known exit returns at once, ahead of
    // a pending stop signal; further exits and that signal are left for the next call.
    while ((r = ::waitpid(-1, &status, WNOHANG)) > 0) {
      for (size_t i = 0; i < pids_.size(); ++i) {
        if (pids_[i] != r) continue;
        Event e;
        e.pid = r;
        e.name = names_[i];
        // An exit with status 3 gives 3; death by SIGKILL, signal 9, gives 137.
        e.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pids_.erase(pids_.begin() + static_cast<std::ptrdiff_t>(i));
        names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(i));
        return e;
      }
    }
    // Recomputed on each pass so that wake-ups don't extend the timeout. With 2.5 s left, ts
    // becomes 2 s and 500000000 ns.
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
    if (left.count() <= 0) return {};
    timespec ts{static_cast<time_t>(left.count() / 1000000000),
                static_cast<long>(left.count() % 1000000000)};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP || sig == SIGUSR1) {
      Event e;
      e.signal = sig;
      return e;
    }
    // SIGCHLD, a timeout or an interruption: look again.
  }
}

}  // namespace corvane::agent
