// Placeholder until the proxy build module lands.
#include "util/caddy.h"

namespace corvane {
Status CaddyInstaller::InstallCaddy() const { return Error("not implemented"); }
}  // namespace corvane
