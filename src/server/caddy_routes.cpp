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
  CaddyRoutes(const Logger& logger, int64_t listenPort)
      : routes_(logger), listen_port_(listenPort) {}

  // `port` is the node's: the login side listens on its own fixed port.
  Status SetControlRoute(int64_t port, const std::string& ip, const std::string& caFile) override {
    return routes_.SetControlRoute(listen_port_, JoinHostPort(ip, port), caFile);
  }
  // The port stays Caddy's, idle: between stacks no one else may take it.
  // Without a Caddyfile there are no routes to remove.
  Status RemoveControlRoute(int64_t) override {
    return IgnoreMissing(routes_.SetIdleRoute(listen_port_));
  }
  Status RemoveAllControlRoutes() override {
    return IgnoreMissing(routes_.ResetControlRoutes(listen_port_));
  }

 private:
  static Status IgnoreMissing(Status st) {
    if (!st.ok() && st.error().IsNotFound()) return Status::Ok();
    return st;
  }
  ProxyRoutes routes_;
  int64_t listen_port_;
};

}  // namespace

std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger, int64_t listenPort) {
  return std::make_shared<CaddyRoutes>(logger, listenPort);
}

}  // namespace corvane::server
