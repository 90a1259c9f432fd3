#include "proxy/caddy.h"
#include "server/control_server.h"
#include "util/netinfo.h"

namespace corvane::server {
namespace {

class CaddyRoutes : public RouteControl {
 public:
  CaddyRoutes(const Logger& logger, int64_t listenPort)
      : caddy_(NewCaddyInstaller(logger)), listenPort_(listenPort) {}

  // `port` is the node's: the login side listens on its own fixed port.
  Status SetControlRoute(int64_t port, const std::string& ip, const std::string& caFile) override {
    return caddy_.SetControlRoute(listenPort_, JoinHostPort(ip, port), caFile);
  }
  // The port stays Caddy's, idle: between stacks no one else may take it.
  // Without a Caddyfile there are no routes to remove.
  Status RemoveControlRoute(int64_t) override {
    return IgnoreMissing(caddy_.SetIdleRoute(listenPort_));
  }
  Status RemoveAllControlRoutes() override {
    return IgnoreMissing(caddy_.ResetControlRoutes(listenPort_));
  }

 private:
  static Status IgnoreMissing(Status st) {
    if (!st.ok() && st.error().IsNotFound()) return Status::Ok();
    return st;
  }
  CaddyInstaller caddy_;
  int64_t listenPort_;
};

}  // namespace

std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger, int64_t listenPort) {
  return std::make_shared<CaddyRoutes>(logger, listenPort);
}

}  // namespace corvane::server
