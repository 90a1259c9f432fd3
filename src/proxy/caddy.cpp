// Caddy process control: where it lives, checking it runs, starting it and
// making it re-read its Caddyfile.
#include "proxy/caddy.h"

#include <cstdlib>

#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "home/paths.h"
#include "util/file.h"
#include "util/process.h"

namespace corvane {
namespace {

Error SysError(const std::string& context, int err) {
  return Error(fmt::format("{}: {}", context, strerror(err)), err);
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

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
  return s.get() >= 0;
}

// Asks the Caddy behind the admin socket to exit. Caddy refuses any Host but
// an empty one on a unix admin endpoint.
Status PostStop(const std::string& socketPath) {
  Socket s(ConnectUnix(socketPath));
  if (s.get() < 0) return SysError(fmt::format("dial unix {}", socketPath), errno);
  timeval timeout{5, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  std::string_view request =
      "POST /stop HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  while (!request.empty()) {
    ssize_t n = ::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("send stop request", errno);
    }
    request.remove_prefix(static_cast<size_t>(n));
  }

  // Only the status line matters. A Caddy that exits before answering has
  // done what was asked; the caller checks that the socket has gone quiet.
  std::string reply;
  char buf[512];
  while (reply.find("\r\n") == std::string::npos && reply.size() < 4096) {
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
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

// A Caddy left by an earlier start would share every port with the new one
// (it binds with SO_REUSEPORT), and reloads would reach either at random.
Status StopStaleCaddy(const Logger& logger, const std::string& socketPath) {
  if (!AdminAnswers(socketPath)) return Status::Ok();
  logger.Info("Stopping Caddy left running by an earlier start...");
  if (Status st = PostStop(socketPath); !st.ok()) return st;
  for (int i = 0; i < 200; ++i) {
    if (!AdminAnswers(socketPath)) return Status::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error(fmt::format("caddy still answers on {}", socketPath));
}

}  // namespace

Result<std::string> CaddyInstaller::GetCaddyPath() const {
  auto bin = GetCorvaneBinDir();
  if (!bin.ok()) return bin.error();
  return JoinPath({bin.value(), "caddy"});
}

Result<std::string> CaddyInstaller::GetCaddyfilePath() const {
  auto path = CaddyfilePath();
  if (!path.ok()) return Error::Wrap("failed to get corvane home", path.error());
  return path;
}

Result<std::string> CaddyInstaller::GetAdminSocketPath() const {
  auto path = CaddyAdminSocketPath();
  if (!path.ok()) return Error::Wrap("failed to get corvane home", path.error());
  return path;
}

Result<std::string> CaddyInstaller::prepareAdminSocketDir() const {
  auto socketPath = GetAdminSocketPath();
  if (!socketPath.ok()) return socketPath;
  std::string dir = DirName(socketPath.value());
  if (Status st = CreateDirectory(dir, kHomeDirMode); !st.ok()) return st.error();
  // Also tightens a directory that an older version or the user left open.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Error::Wrap(fmt::format("failed to restrict directory {}", dir),
                       SysError(fmt::format("chmod {}", dir), errno));
  }
  return socketPath;
}

bool CaddyInstaller::VerifyCaddy() const {
  auto path = GetCaddyPath();
  if (!path.ok()) return false;
  struct stat st;
  if (::stat(path.value().c_str(), &st) != 0) return false;
  process::Options options;
  options.output = process::Output::kDiscard;
  process::Completed done;
  return process::Run(path.value(), {"version"}, options, &done).ok();
}

bool CaddyInstaller::CaddyRunning() const {
  auto socketPath = GetAdminSocketPath();
  return socketPath.ok() && AdminAnswers(socketPath.value());
}

Status CaddyInstaller::StartCaddy(int* startedPid) const {
  auto caddyPath = GetCaddyPath();
  if (!caddyPath.ok()) return Error::Wrap("failed to get Caddy path", caddyPath.error());
  auto file = CaddyfilePath();
  if (!file.ok()) return Error::Wrap("failed to get corvane home", file.error());
  const std::string& configFile = file.value();
  const std::string configDir = DirName(configFile);

  auto socketPath = prepareAdminSocketDir();
  if (!socketPath.ok()) {
    return Error::Wrap("failed to prepare Caddy admin socket", socketPath.error());
  }
  if (Status st = StopStaleCaddy(logger_, socketPath.value()); !st.ok()) {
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

std::chrono::milliseconds CaddyInstaller::ReloadTimeout() {
  // Tests shorten it; anything unreadable keeps the default.
  if (const char* v = std::getenv("CORVANE_CADDY_RELOAD_TIMEOUT_MS"); v != nullptr) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end != v && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kCaddyReloadTimeout;
}

Status CaddyInstaller::ReloadCaddy() const {
  auto caddyPath = GetCaddyPath();
  if (!caddyPath.ok()) return Error::Wrap("failed to get Caddy path", caddyPath.error());
  logger_.Info("Reloading Caddy configuration...");
  auto file = CaddyfilePath();
  if (!file.ok()) return Error::Wrap("failed to get corvane home", file.error());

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
  logger_.Success("Caddy configuration reloaded");
  return Status::Ok();
}

}  // namespace corvane
