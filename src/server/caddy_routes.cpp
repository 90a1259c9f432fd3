#include "proxy/routes.h"
#include "server/control_server.h"
#include "util/netinfo.h"

namespace corvane::server {
namespace {

// Every route change of the server goes through one ProxyRoutes, whose lock
// orders them. Each runs under the server's change lock, so a reload that
// hangs holds it only up to the reload's time limit.
class CaddyRoutes : public RouteControl {
 public:
  CaddyRoutes(const Logger& logger, int64_t defaultPort)
      : routes_(logger), default_port_(defaultPort) {}

  Status SetControlRoute(int64_t listenPort, const std::string& ip, int64_t nodePort,
                         const std::string& caFile) override {
    return routes_.SetControlRoute(listenPort, JoinHostPort(ip, nodePort), caFile);
  }
  // The port stays Caddy's, idle: no one else may take it while a user's
  // Flower configuration names it. Without a Caddyfile there are no routes
  // to remove.
  Status RemoveControlRoute(int64_t listenPort) override {
    return IgnoreMissing(routes_.SetIdleRoute(listenPort));
  }
  Status RemoveAllControlRoutes() override {
    return IgnoreMissing(routes_.ResetControlRoutes(default_port_));
  }

 private:
  static Status IgnoreMissing(Status st) {
    if (!st.ok() && st.error().IsNotFound()) return Status::Ok();
    return st;
  }
  proxy::ProxyRoutes routes_;
  const int64_t default_port_;
};

}  // namespace

std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger, int64_t defaultPort) {
  return std::make_shared<CaddyRoutes>(logger, defaultPort);
}

}  // namespace corvane::server
