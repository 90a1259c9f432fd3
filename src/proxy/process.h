#pragma once

// The login node's Caddy as a process: where its binary and admin socket
// are, starting it, making it re-read its Caddyfile and stopping it. Every
// step that waits on Caddy has a time limit, because route changes run under
// the control server's change lock.

#include <chrono>
#include <string>

#include "util/logger.h"
#include "util/result.h"

namespace corvane::proxy {

// Caddy opens its ports in well under a second; one that takes this long
// will not.
inline constexpr std::chrono::seconds kCaddyStartTimeout{10};
// Caddy reloads in well under a second; one that takes this long hangs.
inline constexpr std::chrono::seconds kCaddyReloadTimeout{30};
// From asking Caddy to exit until its admin socket goes quiet.
inline constexpr std::chrono::seconds kCaddyStopTimeout{10};

// Holds only a logger; cheap to make per use.
class CaddyProcess {
 public:
  explicit CaddyProcess(const Logger& logger) : logger_(logger) {}

  Result<std::string> BinaryPath() const;
  Result<std::string> CaddyfilePath() const;
  // Caddy's admin endpoint: a unix socket in $HOME/.corvane/run, a directory
  // only the user can enter, so no other local user can reconfigure the proxy.
  Result<std::string> AdminSocketPath() const;
  // Makes the socket's directory (mode 0700) and returns the socket path.
  Result<std::string> PrepareAdminSocketDir() const;

  // The binary is there and answers `caddy version`.
  bool Verify() const;
  // Caddy answers on its admin socket.
  bool Running() const;

  // Stops a Caddy left by an earlier start, then starts one on the
  // Caddyfile. `pid`, when given, receives its process ID; whether it opens
  // its ports the caller checks, within StartTimeout().
  Status Start(int* pid = nullptr) const;
  // Fails when Caddy has not reloaded within ReloadTimeout().
  Status Reload() const;
  // Asks the Caddy behind the admin socket to exit; fails when it still
  // answers after StopTimeout(). Nothing running is no error.
  Status Stop() const;

  // The limits above, or CORVANE_CADDY_{START,RELOAD,STOP}_TIMEOUT_MS.
  static std::chrono::milliseconds StartTimeout();
  static std::chrono::milliseconds ReloadTimeout();
  static std::chrono::milliseconds StopTimeout();

 private:
  const Logger& logger_;
};

}  // namespace corvane::proxy
