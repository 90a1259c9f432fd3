#include "proxy/caddy.h"
#include "server/control_server.h"

namespace corvane::server {
namespace {

class CaddyRoutes : public RouteControl {
 public:
  explicit CaddyRoutes(const Logger& logger) : caddy_(NewCaddyInstaller(logger)) {}

  Status SetControlRoute(int64_t port, const std::string& target) override {
    return caddy_.ConfigureFlowerControlProxy(port, target);
  }
  Status RemoveControlRoute(int64_t) override { return Status::Ok(); }
  Status RemoveAllControlRoutes() override { return Status::Ok(); }

 private:
  CaddyInstaller caddy_;
};

}  // namespace

std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger) {
  return std::make_shared<CaddyRoutes>(logger);
}

}  // namespace corvane::server
