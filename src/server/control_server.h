#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/wire.h"
#include "server/flower_runs.h"
#include "server/stack.h"
#include "slurm/client.h"
#include "util/http/server.h"
#include "util/logger.h"
#include "util/metrics.h"
#include "util/result.h"

namespace corvane::server {

// The login node's routes to the stacks' Flower Control APIs, one login
// proxy port per stack.
class RouteControl {
 public:
  virtual ~RouteControl() = default;
  // Serves `listenPort` with the Control API at `ip`:`nodePort`, over TLS
  // trusting only `caFile` when one is given; success only once the proxy
  // serves it.
  virtual Status SetControlRoute(int64_t listenPort, const std::string& ip, int64_t nodePort,
                                 const std::string& caFile) = 0;
  // The stack of `listenPort` is gone: nothing is forwarded from it.
  virtual Status RemoveControlRoute(int64_t listenPort) = 0;
  virtual Status RemoveAllControlRoutes() = 0;
};

// Routes through the Caddy of $HOME/.corvane. A removed route leaves its
// port Caddy's, idle (503), so no one else takes a port a user's Flower
// configuration names; `defaultPort` (the default stack's, the one
// `corvane connect` names) stays so after RemoveAllControlRoutes too.
std::shared_ptr<RouteControl> NewCaddyRoutes(const Logger& logger, int64_t defaultPort = 9093);

struct ControlServerConfig {
  std::string host = "0.0.0.0";
  std::string port = "8080";
  // The API on TCP is plain HTTP (--insecure-http): the job script says so.
  bool insecureHTTP = false;
  // How often SLURM is asked about the stack's job.
  std::chrono::milliseconds JobPollInterval{5000};
  // A ready node not heard from for this long is "lost": three of the
  // agents' heartbeat intervals.
  std::chrono::milliseconds nodeLostAfter{30000};
  // How long GET /api/flower/server holds a request for a ready server node.
  std::chrono::milliseconds serverWait{std::chrono::seconds(300)};
  // Test-only: a server registration without the stack's CA gets a plain
  // route instead of 409, for stand-in agents that make no CA. Never set in
  // production: the proxy would forward the owner's credentials in the clear.
  bool plainRoutes = false;
  // The login proxy's port of the default stack (--proxy-port), and the
  // ports the other stacks get theirs from, one each for its life
  // (--stack-proxy-ports).
  int64_t proxyPort = 9093;
  int64_t stackProxyPortFirst = 9094;
  int64_t stackProxyPortLast = 9113;
  // Flower's view of the stack (server/flower_runs); off unless enabled.
  FlowerRunsConfig flowerRuns;
};

// The control server's state and its endpoints. Owns the stacks, the SLURM
// client, the proxy routes and the lock that orders every change of every
// stack (submit, cancel, registration, job end), so the state file, SLURM and
// the proxy always see changes in one order. Reads take no part in that lock.
class ControlServer {
 public:
  // `runner` and `routes` may be stand-ins in tests; null means the real ones.
  ControlServer(const Logger& logger, ControlServerConfig config,
                std::shared_ptr<const slurm::CommandRunner> runner = nullptr,
                std::shared_ptr<RouteControl> routes = nullptr);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Reads the state file, asks SLURM about each stack found there and leaves
  // the proxy with the routes of live stacks only. Call once, before serving.
  void Restore();
  // Asks SLURM about every stack's job every JobPollInterval on a thread of
  // its own until the server is destroyed.
  void StartJobWatch();
  // One look at every stack's job: retries the removal of routes left
  // behind, marks nodes lost that went quiet, records the job's SLURM state,
  // ends the stack when SLURM says the job is over.
  void CheckJob();
  // Tries again to remove the routes of ended stacks whose removal failed.
  void RetryStaleRoutes();

  void RegisterRoutes(http::Server& server);
  // The API under /api/ and the routes protected one by one need `token`;
  // refusals are counted with their route. After RegisterRoutes.
  void GuardWithToken(http::Server& server, std::string token);

  // The endpoints, callable in-process.
  void HandleHealth(const http::Request& req, http::Response& res);
  void HandleSpin(const http::Request& req, http::Response& res);
  // GET and POST /api/stacks: every stack; a stack named in the body.
  void HandleStacks(const http::Request& req, http::Response& res);
  // GET and DELETE /api/stacks/{name}: /api/spin's GET and DELETE for that
  // stack.
  void HandleStack(const http::Request& req, http::Response& res);
  // POST /api/stacks/{name}/scale: SuperNodes added to the running stack in
  // jobs of their own, or the newest added ones cancelled.
  void ScaleStack(const std::string& name, const http::Request& req, http::Response& res);
  void HandleMonitoring(const http::Request& req, http::Response& res);
  void HandleFlowerServer(const http::Request& req, http::Response& res);
  // The same for the HTTP server: a GET is parked without a thread until a
  // server node is ready, the bound passes or the client goes away.
  void HandleFlowerServerAsync(const http::Request& req, std::shared_ptr<http::Responder> r);
  void HandleFlowerClient(const http::Request& req, http::Response& res);
  // POST /api/flower/route: the server node's route through the login proxy,
  // set while its SuperLink boots, so that its registration finds it in place
  // and waits for no proxy reload.
  void HandleFlowerRoute(const http::Request& req, http::Response& res);
  // POST /api/flower/heartbeat: a registered node's state, from its agent.
  void HandleFlowerHeartbeat(const http::Request& req, http::Response& res);
  // GET /api/logs[?stream=out|err][&node=HOST][&tail=BYTES]: the current
  // job's output, or one node's log (then `stream` is not read).
  void HandleLogs(const http::Request& req, http::Response& res);
  // GET /metrics: Prometheus' text format.
  void HandleMetrics(const http::Request& req, http::Response& res);

  StackTable& stacks() { return stacks_; }
  // The stack of `name`, made on first use.
  FlowerStackManager& stack(const std::string& name = api::kDefaultStackName) {
    return stacks_.Named(name);
  }
  // The reader of the stack's Flower runs; null when not enabled.
  FlowerRunsWatch* flower_runs() { return runs_.get(); }
  const ControlServerConfig& config() const { return config_; }

 private:
  void SpinUp(const std::string& name, const api::SpinRequest& spin, http::Response& res);
  void SpinStatus(const std::string& name, http::Response& res);
  void SpinDown(const std::string& name, http::Response& res);
  // The long-poll's stack: the one whose credential the request carries, the
  // default one without a credential; null for a credential of no live
  // stack.
  FlowerStackManager* PolledStack(const http::Request& req);
  void ServerInfo(const http::Request& req, http::Response& res);
  void RegisterServer(const http::Request& req, http::Response& res);
  void RouteServerAhead(const http::Request& req, http::Response& res);
  void RegisterClient(const http::Request& req, http::Response& res);
  void CountRegistration(const char* role, int status);
  // Whether a registration for `ip` may come from this request: a live
  // stack's credential, sent from `ip`, which is one of its job's nodes.
  struct Admitted {
    FlowerStackManager* stack;
    std::string jobID;  // the stack's
    std::string added;  // the node's own job when it is an added SuperNode's, else ""
  };
  // The stack and its job ID, or why not (answered with 403; missing and
  // wrong credentials alike). `addedJob`, when the node names one, must be
  // one of the stack's added SuperNodes' jobs and `ip` one of its nodes.
  // Blocks on SLURM and the resolver: a worker thread's.
  Result<Admitted> AdmitRegistration(const http::Request& req, const std::string& ip,
                                     const std::string& addedJob = "");
  // A server node's request (registration or route ahead), decoded and
  // admitted; else the refusal is in `res`.
  struct ServerRequest {
    api::ServerRegisterRequest request;
    Admitted admitted;
  };
  Result<ServerRequest> AdmitServer(const http::Request& req, http::Response& res,
                                    const char* what);
  // Under `mu_`: the stack's login proxy port pointed at the server node; its
  // port, or nothing with the refusal in `res`.
  std::optional<int64_t> RouteToServerLocked(const ServerRequest& s, http::Response& res,
                                             const char* what);
  // Whether SLURM puts `addr` among the nodes of `jobID`, asked again when
  // the last answer did not have it.
  Status IsJobNode(const std::string& jobID, const std::string& addr);
  // Learns a running job's node addresses when SLURM gives it nodes (or new
  // ones, after a requeue), so that its registrations need not ask.
  void LearnJobNodes(const std::string& jobID, const slurm::JobStatus& job);
  // What node_addrs_ knows of a job, set or dropped (under nodes_mu_).
  struct JobNodes;
  void RememberJobNodes(const std::string& jobID, JobNodes nodes);
  void ForgetJobNodes(const std::string& jobID);
  // A job was submitted: the watch looks often for a while.
  void WatchClosely();
  // Removes the stack's credential file and its directory. REQUIRES: mu_ held.
  void DropCredential(FlowerStackManager& stack);
  // The login proxy port for a new stack named `name`: the default one's,
  // else the lowest of the range no live stack holds; an error when all are
  // taken. REQUIRES: mu_ held.
  Result<int64_t> PickProxyPort(const std::string& name);
  // The login proxy port of `state` (a stack of an older state file has
  // none recorded: the default one's).
  int64_t ProxyPortOf(const api::FlowerStackState& state) const;
  // Takes back one stack of the state file. REQUIRES: mu_ held.
  void RestoreRecord(api::StackRecord rec);
  // One look at one stack's job, as CheckJob describes.
  void CheckStack(FlowerStackManager& stack);
  // One look at each SuperNode job added to `stack`: an ended one leaves it.
  void CheckAddedJobs(FlowerStackManager& stack, const api::FlowerStackState& state);
  // Cancels `jobs` (added SuperNodes of a stack that ends or starts again)
  // and removes their files; a failure is logged. REQUIRES: mu_ held.
  void CancelAddedJobs(const std::vector<api::AddedJob>& jobs);
  // Drops what the server keeps of an ended job (a stack's or an added
  // SuperNode's): its nodes' addresses and its files.
  void ForgetJob(const std::string& jobID);
  // Scales up or down under mu_; the reply is written to `res`.
  void AddSuperNodes(FlowerStackManager& stack, const api::FlowerStackState& state,
                     const api::ScaleRequest& scale, http::Response& res);
  void RemoveSuperNodes(FlowerStackManager& stack, const api::FlowerStackState& state,
                        int64_t count, http::Response& res);
  // Removes the route of `port`, or remembers it for a retry when that
  // fails. REQUIRES: mu_ held.
  void RemoveRouteOrRemember(int64_t port);
  // Retries every remembered removal. REQUIRES: mu_ held.
  void RetryStaleRoutesLocked();
  // Under `mu_`: whether the stack's job has a route through the proxy (its
  // server node's, or one set ahead), forgetting one set ahead.
  bool TakeRouteLocked(const api::FlowerStackState& state);
  // The route of `port` no longer leads to an ended stack. REQUIRES: mu_ held.
  void ForgetStaleRoute(int64_t port);

  // Makes a fresh registration credential for the next job, in a private
  // directory of its own; returns its file and its value.
  Result<std::pair<std::string, std::string>> NewCredential();

  // Cancels the job of `state` once it has waited in the queue longer than
  // its request allows, and ends the stack saying why.
  void CancelIfPendingTooLong(FlowerStackManager& stack, const api::FlowerStackState& state,
                              const std::string& reason);
  // Takes SLURM's requeue of the stack's job: the stack waits for its next
  // run, or is cancelled past the requeues its request allows.
  void TakeRequeue(FlowerStackManager& stack, const api::FlowerStackState& state,
                   const slurm::JobStatus& job);
  // Ends the stack of `job_id`: clears it, keeps `last`, drops its route,
  // removes the job's files and records the change. REQUIRES: mu_ held.
  void CloseStack(FlowerStackManager& stack, const std::string& job_id, api::LastStack last,
                  std::string_view message, Logger::Level level = Logger::Level::kWarning);
  // Writes the state file. REQUIRES: mu_ held.
  void persist();
  // The CA the job's server agent made, "" while there is none: no route is
  // set then (plainRoutes aside).
  static std::string StackCAFile(const std::string& jobID);
  // The long-poll's reply body for `node`, encoded once for all its waiters:
  // one registration may answer thousands.
  std::string ReadyReplyBody(const std::shared_ptr<const api::FlowerServerNode>& node);

  const Logger& logger_;
  const ControlServerConfig config_;
  // Before the SLURM client and the routes, which record into it.
  const std::shared_ptr<Metrics> metrics_;
  // Requests per route by status; filled by RegisterRoutes before serving.
  std::map<std::string, std::unique_ptr<StatusCounts>> route_counts_;
  const slurm::SlurmClient slurm_;
  const std::shared_ptr<RouteControl> routes_;
  StackTable stacks_;
  // Reads stacks_; ended first.
  std::unique_ptr<FlowerRunsWatch> runs_;

  // Orders the changes of the stack; never held by readers or long-polls.
  std::mutex mu_;
  // Ports of ended stacks whose routes the proxy may still serve: their
  // removal failed. Guarded by mu_; the count is for readers without it.
  std::set<int64_t> stale_routes_;
  std::atomic<size_t> stale_route_count_{0};
  // Under `mu_`: the jobs whose stack's port was routed ahead of a server
  // registration that has not come yet; the stack's end removes that route
  // as it does a registered server's.
  std::set<std::string> routed_ahead_;

  std::mutex nodes_mu_;
  // The addresses of each live job's nodes as SLURM last gave them, with
  // the node list they are of ("" when a registration asked).
  struct JobNodes {
    std::string list;
    std::vector<std::string> addrs;
  };
  std::map<std::string, JobNodes> node_addrs_;  // guarded by nodes_mu_

  std::mutex ready_mu_;
  std::shared_ptr<const api::FlowerServerNode> ready_node_;  // guarded by ready_mu_
  std::string ready_body_;                                   // guarded by ready_mu_

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool stopping_ = false;  // guarded by watch_mu_
  // Until then the watch looks more often: a job just submitted
  // gets its nodes within moments, and knowing them early keeps SLURM off
  // its registrations' path. Guarded by watch_mu_.
  std::chrono::steady_clock::time_point look_often_until_{};
  std::thread watcher_;
};

// The name of the user whose jobs these are: $USER, else the effective user
// in the password database.
std::string CurrentUserName();

}  // namespace corvane::server
