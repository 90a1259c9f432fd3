#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "server/stack.h"
#include "util/http.h"
#include "util/logger.h"
#include "util/result.h"
#include "slurm/client.h"

namespace corvane::cmd {

// The ID of the job submitted last, shared by concurrent requests; every read
// sees a whole value.
class CurrentJobID {
 public:
  std::string Get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  void Set(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::string id_;
};

// Process-wide values of the control server: set before the listener opens
// (currentJobID excepted) and only read afterwards.
extern std::string serverHost;
extern std::string serverPort;
extern FlowerStackManager* stackManager;
extern CurrentJobID currentJobID;

// What a spin-up asks for.
struct SpinRequest {
  int64_t NumNodes = 0;
  std::string Partition;
  std::string Memory;
  std::string TimeLimit;
};

void handleHealth(const http::Request& req, http::Response& res);
http::Handler makeSpinHandler(const SlurmClient& slurm, const Logger& logger);
http::Handler makeMonitoringHandler(const SlurmClient& slurm);
http::AsyncHandler makeFlowerServerHandler(const Logger& logger);
http::Handler makeFlowerClientHandler(const Logger& logger);

// Registers the five routes on `server`.
void RegisterRoutes(http::Server& server, const SlurmClient& slurm, const Logger& logger);

// The job ID from what sbatch printed: the ID after "Submitted batch job" at
// the start of any line; empty when there is none.
std::string parseJobID(const std::string& output);

// The batch script that runs one server agent and req.NumNodes client agents.
Result<std::string> createFlowerStackScript(const SpinRequest& req, const std::string& apiHost,
                                            const std::string& apiPort);

// The host the compute nodes should call: a wildcard listen address means
// "this machine", which on a compute node would mean the node itself.
std::string apiHostForJobs(const std::string& listenHost);

}  // namespace corvane::cmd
