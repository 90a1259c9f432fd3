// GET /metrics, and what feeds it.
#include "server/metrics.h"

#include <chrono>

#include "util/buildinfo.h"

namespace corvane::server {
namespace {

// The states HandleMetrics writes a corvane_stacks sample for, zeros included. A state not listed
// here is tallied but not written, so a new one has to be added to show up.
constexpr const char* kStackStates[] = {"pending",  "starting", "running",
                                        "degraded", "stopping", "requeued"};

}  // namespace

void DescribeServerMetrics(Metrics& m) {
  m.Describe("corvane_build_info", "gauge", "The running build: always 1.");
  m.Describe("corvane_stacks", "gauge", "Stacks by state.");
  m.Describe("corvane_nodes", "gauge", "Registered nodes of the current stack by role and state.");
  m.Describe("corvane_job_state_changes_total", "counter",
             "Changes of the stack job's SLURM state seen, by the state changed to.");
  m.Describe("corvane_slurm_command_duration_seconds", "histogram",
             "How long each SLURM tool took, by tool.");
  m.Describe("corvane_http_requests_total", "counter",
             "Requests answered by a handler, by route and status code.");
  m.Describe("corvane_held_long_polls", "gauge", "Requests held for the server node now.");
  m.Describe("corvane_registrations_total", "counter",
             "Node registrations by role and result (accepted or refused).");
  m.Describe("corvane_proxy_reloads_total", "counter",
             "Changes of the proxy's routes, each a Caddy reload.");
  m.Describe("corvane_proxy_reload_failures_total", "counter",
             "Changes of the proxy's routes that failed.");
  m.Describe("corvane_proxy_stale_routes", "gauge",
             "Routes of ended stacks the proxy may still serve: their removal failed and is "
             "retried.");
}

slurm::CommandResult TimedRunner::Run(const std::string& tool,
                                      const std::vector<std::string>& args) const {
  // The steady clock keeps a change of the system time from distorting the duration. Whatever the
  // tool's result says, its run is observed and the result handed on unchanged.
  const auto start = std::chrono::steady_clock::now();
  slurm::CommandResult result = inner_->Run(tool, args);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  metrics_->Observe("corvane_slurm_command_duration_seconds", {{"command", tool}}, took.count());
  return result;
}

// Takes the outcome of a change already made, since the inner call runs as this function's
// argument. A failure adds to both counters: three changes with one failing give 3 reloads and 1
// failure. The status goes back to the caller as it came.
Status CountedRoutes::Count(Status st) {
  metrics_->Inc("corvane_proxy_reloads_total", {});
  if (!st.ok()) metrics_->Inc("corvane_proxy_reload_failures_total", {});
  return st;
}

Status CountedRoutes::SetControlRoute(int64_t listenPort, const std::string& ip, int64_t nodePort,
                                      const std::string& caFile) {
  return Count(inner_->SetControlRoute(listenPort, ip, nodePort, caFile));
}

Status CountedRoutes::RemoveControlRoute(int64_t port) {
  return Count(inner_->RemoveControlRoute(port));
}

// Counts as one change, however many routes it removes.
Status CountedRoutes::RemoveAllControlRoutes() { return Count(inner_->RemoveAllControlRoutes()); }

// Works out the gauges afresh from the stacks on each request, so nothing has to keep them in step
// when a stack or node changes. They are handed to Render as samples.
void ControlServer::HandleMetrics(const http::Request& req, http::Response& res) {
  if (req.method != "GET") return http::MethodNotAllowed(res);
  std::vector<MetricSample> samples;
  samples.push_back(
      {"corvane_build_info", {{"version", buildinfo::version}, {"commit", buildinfo::commit}}, 1});
  std::map<std::string, int> stacks;
  // Keyed by role and state, and summed over the stacks: a ready server node with two ready
  // clients gives 1 for server/ready and 2 for client/ready.
  std::map<std::pair<std::string, std::string>, int> nodes;
  for (FlowerStackManager* stack : stacks_.All()) {
    auto state = stack->GetState();
    // A stack without a state adds to neither tally.
    if (!state) continue;
    ++stacks[state->Status];
    if (state->ServerNode) ++nodes[{"server", state->ServerNode->Status}];
    for (const auto& [id, node] : state->ClientNodes) ++nodes[{"client", node->Status}];
  }
  for (const char* s : kStackStates) {
    // Indexing the map yields 0 for a state no stack is in, so its series stays present and drops
    // to 0 instead of vanishing.
    samples.push_back({"corvane_stacks", {{"state", s}}, static_cast<double>(stacks[s])});
  }
  // Unlike the stack states, only the pairs found above are written: when the last node leaves a
  // state, that series is absent from the next reply.
  for (const auto& [key, n] : nodes) {
    samples.push_back({"corvane_nodes", {{"role", key.first}, {"state", key.second}}, double(n)});
  }
  for (const auto& [route, counts] : route_counts_) {
    for (const auto& [status, n] : counts->Seen()) {
      samples.push_back({"corvane_http_requests_total",
                         {{"route", route}, {"code", std::to_string(status)}},
                         static_cast<double>(n)});
    }
  }
  samples.push_back({"corvane_held_long_polls", {}, static_cast<double>(stacks_.WatchCount())});
  samples.push_back({"corvane_proxy_stale_routes", {}, static_cast<double>(stale_route_count_)});
  res.status = 200;
  // The content type is that of the Prometheus text format, whose version scrapers read from it.
  res.SetContent(metrics_->Render(samples), "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace corvane::server
