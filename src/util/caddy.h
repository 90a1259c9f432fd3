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

  // Configuration file.
  Status CreateDefaultCaddyfile() const;
  Status AddReverseProxy(int64_t localPort, const std::string& targetAddress,
                         int64_t targetPort) const;
  Status ConfigureFlowerControlProxy(int64_t controlPort, const std::string& superlinkIP) const;

  // Build from source with xcaddy.
  Status InstallCaddy() const;

 private:
  const Logger& logger_;
};

inline CaddyInstaller NewCaddyInstaller(const Logger& logger) { return CaddyInstaller(logger); }

}  // namespace corvane
