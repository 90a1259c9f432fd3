#pragma once

#include <cstdint>
#include <string>

#include "util/logger.h"
#include "util/result.h"

namespace corvane {

// Controls the Caddy reverse proxy of the login node: where it lives, starting
// and reloading it, its Caddyfile with one route per Flower Control API port,
// and building it from source. Holds only a logger; cheap to make per use.
class CaddyInstaller {
 public:
  explicit CaddyInstaller(const Logger& logger) : logger_(logger) {}

  // Process control.
  Result<std::string> GetCaddyPath() const;
  Result<std::string> GetCaddyfilePath() const;
  bool VerifyCaddy() const;
  Status StartCaddy() const;
  Status ReloadCaddy() const;
  // Caddy's admin endpoint: a unix socket in $HOME/.corvane/run, a directory
  // only the user can enter, so no other local user can reconfigure the proxy.
  Result<std::string> GetAdminSocketPath() const;

  // Configuration file.
  Status CreateDefaultCaddyfile() const;
  Status AddReverseProxy(int64_t localPort, const std::string& targetAddress,
                         int64_t targetPort) const;
  Status ConfigureFlowerControlProxy(int64_t controlPort, const std::string& superlinkIP) const;

  // Build from source with xcaddy.
  Status InstallCaddy() const;

 private:
  // Makes the socket's directory (mode 0700) and returns the socket path.
  Result<std::string> prepareAdminSocketDir() const;

  const Logger& logger_;
};

inline CaddyInstaller NewCaddyInstaller(const Logger& logger) { return CaddyInstaller(logger); }

}  // namespace corvane
