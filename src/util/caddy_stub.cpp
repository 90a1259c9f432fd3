// Placeholder until the proxy modules land.
#include "util/caddy.h"

namespace corvane {
// Fails at once without touching the host, so callers get an error and no path.
Result<std::string> CaddyInstaller::GetCaddyPath() const { return Error("not implemented"); }
Result<std::string> CaddyInstaller::GetCaddyfilePath() const { return Error("not implemented"); }
// A bool cannot carry an error, so callers only learn that Caddy is not verified.
bool CaddyInstaller::VerifyCaddy() const { return false; }
Status CaddyInstaller::StartCaddy() const { return Error("not implemented"); }
Status CaddyInstaller::ReloadCaddy() const { return Error("not implemented"); }
Status CaddyInstaller::CreateDefaultCaddyfile() const { return Error("not implemented"); }
// The arguments are unnamed because no port or address is looked at.
Status CaddyInstaller::AddReverseProxy(int64_t, const std::string&, int64_t) const {
  return Error("not implemented");
}
Status CaddyInstaller::ConfigureFlowerControlProxy(int64_t, const std::string&) const {
  return Error("not implemented");
}
}  // namespace corvane
