#include <mutex>
#include <optional>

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
    std::lock_guard lock(mu_);
    Status st = routes_.SetControlRoute(listen_port_, JoinHostPort(ip, port), caFile);
    if (st.ok()) routed_port_ = port;
    return st;
  }
  // The port stays Caddy's, idle: between stacks no one else may take it.
  // Without a Caddyfile there are no routes to remove. The one listener
  // serves one route, so the route of a port that another has replaced is
  // gone already: idling the listener then would cut off the current stack.
  Status RemoveControlRoute(int64_t port) override {
    std::lock_guard lock(mu_);
    if (routed_port_ && *routed_port_ != port) return Status::Ok();
    Status st = IgnoreMissing(routes_.SetIdleRoute(listen_port_));
    if (st.ok()) routed_port_.reset();
    return st;
  }
  Status RemoveAllControlRoutes() override {
    std::lock_guard lock(mu_);
    Status st = IgnoreMissing(routes_.ResetControlRoutes(listen_port_));
    if (st.ok()) routed_port_.reset();
    return st;
  }

 private:
  static Status IgnoreMissing(Status st) {
    if (!st.ok() && st.error().IsNotFound()) return Status::Ok();
    return st;
  }
  proxy::ProxyRoutes routes_;
  const int64_t listen_port_;
  std::mutex mu_;
  // The node port the listener forwards to; unknown (none) at start.
  std::optional<int64_t> routed_port_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger, int64_t listenPort) {
  return std::make_shared<CaddyRoutes>(logger, listenPort);
}

}  // namespace corvane::server
