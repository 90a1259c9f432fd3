// GET /health and GET /api/monitoring.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "server/control_server.h"
#include "util/timestamp.h"

namespace corvane::server {

std::string CurrentUserName() {
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  // Cron, service managers and `env -i` start us without USER; an empty
  // `squeue -u ""` would list nobody's jobs.
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A user without a passwd entry makes the call return 0 with `found` null, so both are checked.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    // The name lies in `buf`; the returned string copies it before the buffer goes out of scope.
    return found->pw_name;
  }
  return "";
}

void ControlServer::HandleHealth(const http::Request& req, http::Response& res) {
  if (req.method != "GET") return http::MethodNotAllowed(res);
  http::WriteJSON(res, 200, api::HealthReply{.Time = Timestamp::Now()}.ToJSON());
}

void ControlServer::HandleMonitoring(const http::Request& req, http::Response& res) {
  if (req.method != "GET") return http::MethodNotAllowed(res);
  std::vector<api::FlowerStackState> live;
  for (FlowerStackManager* stack : stacks_.All()) {
    auto state = stack->GetState();
    if (!state) continue;
    // Must come before the move below, which empties `state`.
    if (runs_) state->Runs = runs_->Get(state->JobID);
    live.push_back(std::move(*state));
  }
  std::optional<api::FlowerStackState> fallback;
  for (const auto& state : live) {
    // A copy, because the default stack is also sent in `live`.
    if (state.Name == api::kDefaultStackName) fallback = state;
  }
  api::SlurmInfo slurmInfo;

  // A SLURM tool that fails only leaves its own field unfilled; the reply is still a 200 with the
  // rest.
  if (auto nodes = slurm_.Sinfo({"-N", "-o", "%N %T %C %m %e %f"}); nodes.ok()) {
    slurmInfo.Nodes = nodes->Output;
  }
  std::string username = CurrentUserName();
  if (auto jobs = slurm_.Squeue({"-u", username, "-o", "%.18i %.9P %.30j %.8T %.10M %.6D %R"});
      jobs.ok()) {
    slurmInfo.Jobs = jobs->Output;
    slurmInfo.User = username;
  }
  // Each stack's job in turn, in the order of the stacks' names.
  for (const auto& state : live) {
    if (auto detail = slurm_.Scontrol({"show", "job", state.JobID}); detail.ok()) {
      // Appends to what earlier stacks gave, starting from "" at the first success; a failed
      // lookup is skipped and the other jobs' details are kept.
      slurmInfo.CurrentJobDetail = slurmInfo.CurrentJobDetail.value_or("") + detail->Output;
    }
  }

  http::WriteJSON(res, 200,
                  api::MonitoringReply{Timestamp::Now(), std::move(fallback), std::move(slurmInfo),
                                       std::move(live)}
                      .ToJSON());
}

}  // namespace corvane::server
