#include <cstdlib>
#include <map>

#include "server/control_server.h"
#include "util/timestamp.h"

namespace corvane::cmd {

http::Handler makeMonitoringHandler(const SlurmClient& slurm) {
  return [&slurm](const http::Request& req, http::Response& res) {
    if (req.method != "GET") return http::MethodNotAllowed(res);
    auto state = stackManager->GetState();
    std::map<std::string, std::string> slurmInfo;

    if (auto nodes = slurm.Sinfo({"-N", "-o", "%N %T %C %m %e %f"}); nodes.ok()) {
      slurmInfo["nodes"] = nodes->Output;
    }
    const char* user = std::getenv("USER");
    std::string username = user ? user : "";
    if (auto jobs = slurm.Squeue({"-u", username, "-o", "%.18i %.9P %.30j %.8T %.10M %.6D %R"});
        jobs.ok()) {
      slurmInfo["jobs"] = jobs->Output;
      slurmInfo["user"] = username;
    }
    if (std::string jobID = currentJobID.Get(); !jobID.empty()) {
      if (auto detail = slurm.Scontrol({"show", "job", jobID}); detail.ok()) {
        slurmInfo["current_job_detail"] = detail->Output;
      }
    }

    json::Value body = json::Value::object();
    body["timestamp"] = Timestamp::Now().RFC3339();
    body["flower_stack"] = state ? state->ToJSON() : json::Value(nullptr);
    json::Value info = json::Value::object();
    for (const auto& [k, v] : slurmInfo) info[k] = v;  // std::map: sorted keys
    body["slurm_info"] = info;
    http::WriteJSON(res, 200, body);
  };
}

}  // namespace corvane::cmd
