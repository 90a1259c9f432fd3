#include "proxy/caddy.h"
#include "server/control_server.h"
#include "util/netinfo.h"

namespace corvane::server {
namespace {

class CaddyRoutes : public RouteControl {
 public:
  explicit CaddyRoutes(const Logger& logger) : caddy_(NewCaddyInstaller(logger)) {}

  Status SetControlRoute(int64_t port, const std::string& ip, const std::string& caFile) override {
    return caddy_.SetControlRoute(port, JoinHostPort(ip, port), caFile);
  }
  // Without a Caddyfile there are no routes to remove.
  Status RemoveControlRoute(int64_t port) override {
    return IgnoreMissing(caddy_.RemoveControlRoute(port));
  }
  Status RemoveAllControlRoutes() override {
    return IgnoreMissing(caddy_.RemoveAllControlRoutes());
  }

 private:
  static Status IgnoreMissing(Status st) {
    if (!st.ok() && st.error().IsNotFound()) return Status::Ok();
    return st;
  }
  CaddyInstaller caddy_;
};

}  // namespace

std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger) {
  return std::make_shared<CaddyRoutes>(logger);
}

}  // namespace corvane::server
