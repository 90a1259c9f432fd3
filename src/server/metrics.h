#pragma once

// The control server's numbers: what it records as it works, and the
// decorators that time the SLURM tools and count the proxy's route changes.

#include <memory>

#include "server/control_server.h"
#include "slurm/client.h"
#include "util/metrics.h"

namespace corvane::server {

// Names and helps of every family /metrics writes, in their order.
void DescribeServerMetrics(Metrics& metrics);

// Times each SLURM tool run into corvane_slurm_command_duration_seconds.
class TimedRunner : public slurm::CommandRunner {
 public:
  TimedRunner(std::shared_ptr<const slurm::CommandRunner> inner, std::shared_ptr<Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  slurm::CommandResult Run(const std::string& tool,
                           const std::vector<std::string>& args) const override;

 private:
  std::shared_ptr<const slurm::CommandRunner> inner_;
  std::shared_ptr<Metrics> metrics_;
};

// Counts every change of the proxy's routes (each one a Caddy reload) and
// its failures.
class CountedRoutes : public RouteControl {
 public:
  CountedRoutes(std::shared_ptr<RouteControl> inner, std::shared_ptr<Metrics> metrics)
      : inner_(std::move(inner)), metrics_(std::move(metrics)) {}
  Status SetControlRoute(int64_t listenPort, const std::string& ip, int64_t nodePort,
                         const std::string& caFile) override;
  Status RemoveControlRoute(int64_t port) override;
  Status RemoveAllControlRoutes() override;

 private:
  Status Count(Status st);
  std::shared_ptr<RouteControl> inner_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace corvane::server
