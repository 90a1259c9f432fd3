// Caddy process control: where it lives, checking it runs, starting it,
// making it re-read its Caddyfile and stopping it.
#include "proxy/process.h"
#include "util/env.h"

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"
#include "util/process.h"

namespace corvane::proxy {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// A connected stream socket to the unix socket at `path`, or -1 with errno.
int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool AdminAnswers(const std::string& socketPath) {
  struct stat st;
  if (::stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  Socket s(ConnectUnix(socketPath));
  return s.Get() >= 0;
}

// Send and receive on `fd` give up at `deadline` (at least a millisecond on).
void SetSocketDeadline(int fd, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  timeval timeout{static_cast<time_t>(left.count() / 1000000),
                  static_cast<suseconds_t>(left.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// Asks the Caddy behind the admin socket to exit. Caddy refuses any Host but
// an empty one on a unix admin endpoint.
Status PostStop(const std::string& socketPath, Clock::time_point deadline) {
  Socket s(ConnectUnix(socketPath));
  if (s.Get() < 0) return Error::FromErrno(fmt::format("dial unix {}", socketPath), errno);
  SetSocketDeadline(s.Get(), deadline);

  std::string_view request =
      "POST /stop HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  while (!request.empty()) {
    ssize_t n = ::send(s.Get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("send stop request", errno);
    }
    request.remove_prefix(static_cast<size_t>(n));
  }

  // Only the status line matters. A Caddy that exits before answering has
  // done what was asked; the caller checks that the socket has gone quiet.
  SetSocketDeadline(s.Get(), deadline);
  std::string reply;
  char buf[512];
  while (reply.find("\r\n") == std::string::npos && reply.size() < 4096) {
    ssize_t n = ::recv(s.Get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  std::string status = reply.substr(0, reply.find("\r\n"));
  if (!status.empty() && status.rfind("HTTP/1.1 2", 0) != 0 && status.rfind("HTTP/1.0 2", 0) != 0) {
    return Error(fmt::format("admin endpoint answered \"{}\"", status));
  }
  return Status::Ok();
}

}  // namespace

std::chrono::milliseconds CaddyProcess::StartTimeout() {
  return EnvMillis("CORVANE_CADDY_START_TIMEOUT_MS", kCaddyStartTimeout);
}

std::chrono::milliseconds CaddyProcess::ReloadTimeout() {
  return EnvMillis("CORVANE_CADDY_RELOAD_TIMEOUT_MS", kCaddyReloadTimeout);
}

std::chrono::milliseconds CaddyProcess::StopTimeout() {
  return EnvMillis("CORVANE_CADDY_STOP_TIMEOUT_MS", kCaddyStopTimeout);
}

Result<std::string> CaddyProcess::BinaryPath() const {
  auto bin = home::GetCorvaneBinDir();
  if (!bin.ok()) return bin.error();
  return JoinPath({bin.value(), "caddy"});
}

Result<std::string> CaddyProcess::CaddyfilePath() const {
  auto path = home::CaddyfilePath();
  if (!path.ok()) return Error::Wrap("failed to get corvane home", path.error());
  return path;
}

Result<std::string> CaddyProcess::AdminSocketPath() const {
  auto path = home::CaddyAdminSocketPath();
  if (!path.ok()) return Error::Wrap("failed to get corvane home", path.error());
  return path;
}

Result<std::string> CaddyProcess::PrepareAdminSocketDir() const {
  auto socketPath = AdminSocketPath();
  if (!socketPath.ok()) return socketPath;
  std::string dir = DirName(socketPath.value());
  if (Status st = CreateDirectory(dir, home::kHomeDirMode); !st.ok()) return st.error();
  // Also tightens a directory that an older version or the user left open.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Error::Wrap(fmt::format("failed to restrict directory {}", dir),
                       Error::FromErrno(fmt::format("chmod {}", dir), errno));
  }
  return socketPath;
}

bool CaddyProcess::Verify() const {
  auto path = BinaryPath();
  if (!path.ok()) return false;
  struct stat st;
  if (::stat(path.value().c_str(), &st) != 0) return false;
  process::Options options;
  options.output = process::Output::kDiscard;
  process::Completed done;
  return process::Run(path.value(), {"version"}, options, &done).ok();
}

bool CaddyProcess::Running() const {
  auto socketPath = AdminSocketPath();
  return socketPath.ok() && AdminAnswers(socketPath.value());
}

Status CaddyProcess::Stop() const {
  auto socketPath = AdminSocketPath();
  if (!socketPath.ok()) return socketPath.error();
  if (!AdminAnswers(socketPath.value())) return Status::Ok();
  const auto deadline = Clock::now() + StopTimeout();
  if (Status st = PostStop(socketPath.value(), deadline); !st.ok()) return st;
  for (;;) {
    if (!AdminAnswers(socketPath.value())) return Status::Ok();
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error(fmt::format("caddy still answers on {}", socketPath.value()));
}

Status CaddyProcess::Start(int* startedPid) const {
  auto caddyPath = BinaryPath();
  if (!caddyPath.ok()) return Error::Wrap("failed to get Caddy path", caddyPath.error());
  auto file = CaddyfilePath();
  if (!file.ok()) return file.error();
  const std::string& configFile = file.value();
  const std::string configDir = DirName(configFile);

  auto socketPath = PrepareAdminSocketDir();
  if (!socketPath.ok()) {
    return Error::Wrap("failed to prepare Caddy admin socket", socketPath.error());
  }
  // A Caddy left by an earlier start would share every port with the new
  // one (it binds with SO_REUSEPORT), and reloads would reach either at random.
  if (AdminAnswers(socketPath.value())) {
    logger_.Info("Stopping Caddy left running by an earlier start...");
    if (Status st = Stop(); !st.ok())
      return Error::Wrap("failed to stop running Caddy", st.error());
  }

  logger_.Info("Starting Caddy with config: {}", configFile);
  process::Options options;
  options.cwd = configDir;
  auto pid = process::Spawn(caddyPath.value(), {"run", "--config", configFile}, options);
  if (!pid.ok()) return Error::Wrap("failed to start Caddy", pid.error());
  if (startedPid != nullptr) *startedPid = static_cast<int>(pid.value());
  logger_.Success("Caddy started");
  return Status::Ok();
}

Status CaddyProcess::Reload() const {
  auto caddyPath = BinaryPath();
  if (!caddyPath.ok()) return Error::Wrap("failed to get Caddy path", caddyPath.error());
  logger_.Debug("Reloading Caddy configuration...");
  auto file = CaddyfilePath();
  if (!file.ok()) return file.error();

  // Caddy 2.6 takes a non-default admin address from the file only when it
  // is named with --config; a bare reload would knock on localhost:2019.
  process::Options options;
  options.cwd = DirName(file.value());
  options.output = process::Output::kCombined;
  // Route changes run under the control server's change lock: a Caddy that
  // hangs must not hold spins, cancels and registrations for ever.
  options.timeout = ReloadTimeout();
  process::Completed done;
  Status st = process::Run(caddyPath.value(), {"reload", "--config", "Caddyfile"}, options, &done);
  if (!st.ok()) {
    logger_.Debug("Reload output: {}", done.output);
    return Error::WrapWith(
        fmt::format("failed to reload Caddy: {}\nOutput: {}", st.message(), done.output),
        st.error());
  }
  logger_.Debug("Caddy configuration reloaded");
  return Status::Ok();
}

}  // namespace corvane::proxy
