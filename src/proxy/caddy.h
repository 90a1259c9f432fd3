#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/logger.h"
#include "util/result.h"

namespace corvane {

// Controls the Caddy reverse proxy of the login node: where it lives, starting
// and reloading it, its Caddyfile with one route per Flower Control API port,
// and building it from source. Holds only a logger; cheap to make per use.
// Edits of the Caddyfile are serialised process-wide inside.
// Caddy reloads in well under a second; one that takes this long hangs.
inline constexpr std::chrono::seconds kCaddyReloadTimeout{30};

class CaddyInstaller {
 public:
  explicit CaddyInstaller(const Logger& logger) : logger_(logger) {}

  // Process control.
  Result<std::string> GetCaddyPath() const;
  Result<std::string> GetCaddyfilePath() const;
  bool VerifyCaddy() const;
  // `pid`, when given, receives the started Caddy's process ID.
  Status StartCaddy(int* pid = nullptr) const;
  // Fails when Caddy has not reloaded within ReloadTimeout().
  Status ReloadCaddy() const;
  // kCaddyReloadTimeout, or CORVANE_CADDY_RELOAD_TIMEOUT_MS.
  static std::chrono::milliseconds ReloadTimeout();
  // Caddy's admin endpoint: a unix socket in $HOME/.corvane/run, a directory
  // only the user can enter, so no other local user can reconfigure the proxy.
  Result<std::string> GetAdminSocketPath() const;

  // Configuration file.
  Status CreateDefaultCaddyfile() const;

  // Control API routes, one per port. A call that changes the Caddyfile
  // reloads Caddy and succeeds only once the reload did; a failed reload
  // puts the old file back. A call that changes nothing does not reload.
  //
  // Routes `port` to `target` ("host:port"), adding or re-pointing its block;
  // over TLS trusting only `caFile` when one is given.
  Status SetControlRoute(int64_t port, const std::string& target,
                         const std::string& caFile = "") const;
  // Keeps the site of `port` (its listener stays Caddy's) with no stack
  // behind it: 503.
  Status SetIdleRoute(int64_t port) const;
  // Every route dropped and `port` idle, in one edit: the port is never
  // released between the two.
  Status ResetControlRoutes(int64_t port) const;
  // Drops the route of `port`, if any. With no Caddy running there is
  // nothing to reload and the edit alone succeeds; so for the two below.
  Status RemoveControlRoute(int64_t port) const;
  // Drops every Control API route: at start, none of their stacks lives.
  Status RemoveAllControlRoutes() const;
  // Writes the snippet every route imports: the sites listen on `bindHost`
  // only and let in only the owner, by basic auth with the proxy secret
  // (created when missing; only its bcrypt hash goes into the file).
  // With `certFile` and `keyFile` the sites speak TLS only, with that
  // certificate. Reloads a running Caddy.
  Status ConfigureControlAccess(const std::string& bindHost, const std::string& certFile = "",
                                const std::string& keyFile = "") const;

  // Build from source with xcaddy.
  Status InstallCaddy() const;

 private:
  // Makes the socket's directory (mode 0700) and returns the socket path.
  Result<std::string> prepareAdminSocketDir() const;

  enum class Reload { kAlways, kWhenRunning };
  // Under the process-wide lock: reads the Caddyfile, applies `edit`, and
  // when the text changed writes it and reloads Caddy as `reload` says.
  Status editCaddyfile(const std::function<Result<std::string>(std::string_view)>& edit,
                       Reload reload) const;
  // Caddy answers on its admin socket.
  bool CaddyRunning() const;

  const Logger& logger_;
};

inline CaddyInstaller NewCaddyInstaller(const Logger& logger) { return CaddyInstaller(logger); }

}  // namespace corvane
