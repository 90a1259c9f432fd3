// The control server's life: restoring the stack at start, watching its job,
// ending it, and keeping the state file.
#include "server/control_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "api/paths.h"
#include "flower/stack_tls.h"
#include "home/paths.h"
#include "server/metrics.h"
#include "server/status_page.h"
#include "util/file.h"
#include "util/path.h"
#include "util/secret.h"

namespace corvane::server {
namespace {

// How often the watch looks, and for how long, after a job was submitted.
constexpr std::chrono::milliseconds kStartingPoll{500};
constexpr std::chrono::seconds kLookOftenFor{30};

// Stand-in for a missing proxy: routes cannot be set, and removing none is
// always done.
class NoRoutes : public RouteControl {
 public:
  Status SetControlRoute(int64_t, const std::string&, int64_t, const std::string&) override {
    return Error("no reverse proxy configured");
  }
  Status RemoveControlRoute(int64_t) override { return Status::Ok(); }
  Status RemoveAllControlRoutes() override { return Status::Ok(); }
};

// How an ended job went. A job the controller has forgotten (MinJobAge) is
// looked up in the site's accounting, which keeps its end; without one all
// that is known is that the job is gone.
api::LastStack LastFromSlurm(const std::string& jobID, slurm::JobStatus job,
                             const slurm::SlurmClient& slurm) {
  if (job.kind == slurm::JobStatus::Kind::kUnknown) {
    slurm::JobStatus kept = slurm.QueryAccounting(jobID);
    if (kept.kind == slurm::JobStatus::Kind::kEnded) job = std::move(kept);
  }
  api::LastStack last;
  last.JobID = jobID;
  if (job.kind == slurm::JobStatus::Kind::kUnknown) {
    last.State = "UNKNOWN";
    last.Reason = "no longer known to SLURM";
  } else {
    last.State = job.State;
    if (job.Reason != "None") last.Reason = job.Reason;
    last.ExitCode = job.ExitCode;
  }
  last.EndTime = Timestamp::Now();
  return last;
}

}  // namespace

ControlServer::ControlServer(const Logger& logger, ControlServerConfig config,
                             std::shared_ptr<const slurm::CommandRunner> runner,
                             std::shared_ptr<RouteControl> routes)
    : logger_(logger),
      config_(std::move(config)),
      metrics_(std::make_shared<Metrics>()),
      slurm_(logger, std::make_shared<TimedRunner>(
                         runner ? std::move(runner)
                                : std::make_shared<slurm::ProcessRunner>(slurm::kSlurmToolTimeout),
                         metrics_)),
      routes_(std::make_shared<CountedRoutes>(
          routes ? std::move(routes) : std::make_shared<NoRoutes>(), metrics_)),
      stacks_(logger) {
  DescribeServerMetrics(*metrics_);
  if (config_.flowerRuns.enabled) {
    runs_ = std::make_unique<FlowerRunsWatch>(logger_, config_.flowerRuns, [this] {
      // Each stack through its own login proxy port.
      std::vector<RunsTarget> targets;
      for (FlowerStackManager* stack : stacks_.All()) {
        if (auto state = stack->GetState()) {
          targets.push_back(TargetOf(*state, config_.flowerRuns.proxyHost, ProxyPortOf(*state)));
        }
      }
      return targets;
    });
  }
}

ControlServer::~ControlServer() {
  runs_.reset();
  {
    std::lock_guard lock(watch_mu_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void ControlServer::GuardWithToken(http::Server& server, std::string token) {
  http::Server::TokenRules rules;
  rules.prefix = api::paths::kAPIPrefix;
  rules.refusal_body = json::Encode(api::ErrorReply("unauthorized"));
  // The map is complete once the routes are registered, so lookups need no lock.
  rules.on_refused = [this](const std::string& path) {
    if (auto it = route_counts_.find(path); it != route_counts_.end()) it->second->Add(401);
  };
  server.RequireBearerToken(std::move(token), std::move(rules));
}

void ControlServer::RegisterRoutes(http::Server& server) {
  // Thousands of held polls must not hold up the registration's own reply.
  stacks_.SetNotifier([&server](std::function<void()> task) { server.Post(std::move(task)); });
  // Every handler's reply is counted by route and status.
  auto counts = [this](const std::string& route) {
    auto& slot = route_counts_[route];
    if (!slot) slot = std::make_unique<StatusCounts>();
    return slot.get();
  };
  // Each route once: the handler, the count of its replies, and the methods
  // that go out in the Allow header of a 405.
  using Handler = void (ControlServer::*)(const http::Request&, http::Response&);
  auto counted = [this, &counts](const char* route, Handler fn) {
    return [this, fn, n = counts(route)](const http::Request& req, http::Response& res) {
      (this->*fn)(req, res);
      n->Add(res.status);
    };
  };
  auto route = [&server, &counted](const char* path, Handler fn, std::vector<std::string> methods) {
    server.Handle(path, counted(path, fn), std::move(methods));
  };
  // Health checks must stay cheap under load; the handler only formats the time.
  server.HandleOnIOThread(api::paths::kHealth,
                          counted(api::paths::kHealth, &ControlServer::HandleHealth), {"GET"});
  route(api::paths::kMonitoring, &ControlServer::HandleMonitoring, {"GET"});
  route(api::paths::kSpin, &ControlServer::HandleSpin, {"GET", "POST", "DELETE"});
  route(api::paths::kStacks, &ControlServer::HandleStacks, {"GET", "POST"});
  // Counted as one route: the names are the users'.
  server.HandlePrefix(api::paths::kStackPrefix,
                      counted(api::paths::kStackPrefix, &ControlServer::HandleStack),
                      {"GET", "POST", "DELETE"});
  counts(api::paths::kFlowerServer);  // counted where its replies are made
  server.HandleAsync(api::paths::kFlowerServer,
                     [this](const http::Request& req, std::shared_ptr<http::Responder> responder) {
                       HandleFlowerServerAsync(req, std::move(responder));
                     },
                     {"GET", "POST"});
  route(api::paths::kFlowerClient, &ControlServer::HandleFlowerClient, {"POST"});
  route(api::paths::kFlowerRoute, &ControlServer::HandleFlowerRoute, {"POST"});
  route(api::paths::kFlowerHeartbeat, &ControlServer::HandleFlowerHeartbeat, {"POST"});
  route(api::paths::kLogs, &ControlServer::HandleLogs, {"GET"});
  route(api::paths::kMetrics, &ControlServer::HandleMetrics, {"GET"});
  server.ProtectWithToken(api::paths::kMetrics);
  // A probe from anyone may keep its connection.
  server.KeepAliveForStrangers(api::paths::kHealth);
  // Static and free of data: no token, answered where it arrives.
  server.HandleOnIOThread(api::paths::kStatusPage, HandleStatusPage, {"GET"});
}

void ControlServer::Restore() {
  std::lock_guard lock(mu_);
  auto path = home::StackStateFilePath();
  std::optional<api::StackFile> file;
  if (path.ok()) {
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) {
      auto parsed = [&]() -> Result<api::StackFile> {
        auto text = ReadFile(path.value());
        if (!text.ok()) return text.error();
        auto v = json::DecodeFirst(text.value());
        if (!v.ok()) return v.error();
        return api::StackFile::FromJSON(v.value());
      }();
      if (parsed.ok()) {
        file = std::move(parsed).value();
      } else {
        // Keep the bytes for a post-mortem, but never let them stop the server.
        std::string aside = fmt::format("{}.corrupt-{}", path.value(),
                                        Timestamp::Now().time_point().time_since_epoch().count());
        ::rename(path->c_str(), aside.c_str());
        logger_.Warning("Cannot read the stack state file {}: {}; moved it to {}", path.value(),
                        parsed.message(), aside);
      }
    }
  }

  if (file) {
    for (api::StackRecord& rec : file->Stacks) RestoreRecord(std::move(rec));
  }

  // Routes left by stacks that are gone would forward to nodes that may now
  // run someone else's job.
  if (Status st = routes_->RemoveAllControlRoutes(); !st.ok()) {
    logger_.Warning("Failed to remove stale proxy routes: {}", st.message());
  }
  for (FlowerStackManager* stack : stacks_.All()) {
    auto state = stack->GetState();
    if (!state || !state->ServerNode) continue;
    const std::string ca = StackCAFile(state->JobID);
    if (ca.empty() && !config_.plainRoutes) {
      logger_.Warning("No proxy route for job {}: its CA is gone", state->JobID);
    } else if (Status st = routes_->SetControlRoute(ProxyPortOf(*state), state->ServerNode->IP,
                                                    state->ServerNode->ControlAPIPort, ca);
               !st.ok()) {
      logger_.Warning("Failed to restore the proxy route: {}", st.message());
    }
  }
  persist();
}

void ControlServer::RestoreRecord(api::StackRecord rec) {
  FlowerStackManager& stack = stacks_.Named(rec.Name);
  if (rec.Last) stack.SetLastStack(rec.Last);
  if (!rec.CredentialFile.empty()) {
    // The secret is kept to compare; a file that cannot be read opens nothing.
    auto secret = ReadSecretFile(rec.CredentialFile);
    stack.SetCredential(rec.CredentialFile, secret.ok() ? secret.value() : "");
  }
  if (rec.Stack) {
    api::FlowerStackState state = std::move(*rec.Stack);
    slurm::JobStatus job = slurm_.QueryJob(state.JobID);
    if (job.kind == slurm::JobStatus::Kind::kEnded ||
        job.kind == slurm::JobStatus::Kind::kUnknown) {
      api::LastStack last = LastFromSlurm(state.JobID, job, slurm_);
      logger_.Warning("Flower stack job {} ended while the server was stopped: {} (stack {})",
                      state.JobID, last.State, rec.Name);
      stack.SetLastStack(last);
    } else {
      // Without a definite answer from SLURM the job may well live on;
      // keeping it means DELETE can still cancel it.
      if (job.kind == slurm::JobStatus::Kind::kActive) {
        state.SlurmState = job.State;
        state.SlurmReason = job.Reason;
      } else {
        logger_.Warning("Could not ask SLURM about job {}: {}", state.JobID, job.Detail);
      }
      logger_.Info("Resuming Flower stack job {} ({}, {}/{} nodes ready; stack {})", state.JobID,
                   state.Status, state.CompletedNodes, state.ExpectedNodes, rec.Name);
      stack.RestoreStack(std::move(state));
    }
  }
  // A credential whose job is gone must open nothing.
  if (!stack.IsStackActive()) DropCredential(stack);
}

void ControlServer::StartJobWatch() {
  if (runs_) runs_->Start();
  watcher_ = std::thread([this] {
    std::unique_lock lock(watch_mu_);
    while (!stopping_) {
      const auto asked = look_often_until_;
      const bool often = std::chrono::steady_clock::now() < asked;
      // A submission ends the wait: its job is looked at at once.
      watch_cv_.wait_for(
          lock, often ? std::min(kStartingPoll, config_.JobPollInterval) : config_.JobPollInterval,
          [this, asked] { return stopping_ || look_often_until_ != asked; });
      if (stopping_) break;
      lock.unlock();
      CheckJob();
      lock.lock();
    }
  });
}

void ControlServer::WatchClosely() {
  {
    std::lock_guard lock(watch_mu_);
    look_often_until_ = std::chrono::steady_clock::now() + kLookOftenFor;
  }
  watch_cv_.notify_all();
}

void ControlServer::CheckJob() {
  RetryStaleRoutes();
  // Whatever SLURM says: a node's silence is the agents' news, not SLURM's.
  for (FlowerStackManager* stack : stacks_.All()) CheckStack(*stack);
}

void ControlServer::CheckStack(FlowerStackManager& stack) {
  if (stack.MarkLostNodes(Timestamp::Now(), config_.nodeLostAfter)) {
    std::lock_guard lock(mu_);
    persist();
  }
  auto state = stack.GetState();
  if (!state) return;
  const std::string jobID = state->JobID;
  slurm::JobStatus job = slurm_.QueryJob(jobID);
  switch (job.kind) {
    case slurm::JobStatus::Kind::kNoAnswer:
      // An unreachable controller says nothing about the job.
      logger_.Debug("Could not ask SLURM about job {}: {}", jobID, job.Detail);
      return;
    case slurm::JobStatus::Kind::kActive:
      if (job.State != state->SlurmState) {
        metrics_->Inc("corvane_job_state_changes_total", {{"to", job.State}});
      }
      if (job.Restarts > state->Requeues) TakeRequeue(stack, *state, job);
      stack.SetSlurmStatus(jobID, job);
      LearnJobNodes(jobID, job);
      if (job.State == "PENDING") CancelIfPendingTooLong(stack, *state, job.Reason);
      CheckAddedJobs(stack, *state);
      return;
    case slurm::JobStatus::Kind::kEnded:
    case slurm::JobStatus::Kind::kUnknown: {
      // Accounting may be asked: not under the change lock.
      api::LastStack last = LastFromSlurm(jobID, job, slurm_);
      std::lock_guard lock(mu_);
      if (stack.JobID() != jobID) return;  // a DELETE came first
      const std::string message = fmt::format("Flower stack job {} ended: {}", jobID, last.State);
      CloseStack(stack, jobID, std::move(last), message);
      return;
    }
  }
}

// A job that waits longer than its request allows is cancelled, and the
// last stack says why, with SLURM's last reason for the wait.
void ControlServer::CancelIfPendingTooLong(FlowerStackManager& stack,
                                           const api::FlowerStackState& state,
                                           const std::string& reason) {
  if (!state.Request || state.Request->PendingTimeout.empty()) return;
  auto limit = ParseDuration(state.Request->PendingTimeout);
  // In seconds: a limit of many years would overflow a finer clock.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now() - state.StartTime.time_point());
  if (!limit || waited < *limit) return;
  std::lock_guard lock(mu_);
  if (stack.JobID() != state.JobID) return;  // a DELETE came first
  auto cancelled = slurm_.Scancel(state.JobID);
  if (!cancelled.ok()) {
    // Tried again at the next look at the job.
    logger_.Error("Failed to cancel job {} pending past its timeout: {}", state.JobID,
                  cancelled.message());
    return;
  }
  std::string why = fmt::format("pending longer than {}", state.Request->PendingTimeout);
  if (!reason.empty() && reason != "None") why += fmt::format(" (SLURM: {})", reason);
  const std::string message =
      fmt::format("Flower stack job {} cancelled: {}", state.JobID, EscapeForLog(why));
  CloseStack(stack, state.JobID,
             api::LastStack{state.JobID, "CANCELLED", why, "", Timestamp::Now()}, message);
}

// SLURM put the job back in the queue (our job script on the signal of its
// end, a preemption, a node failure): the stack waits for the next run, and
// the earlier run's route goes, since it leads to a node the job left. A job
// requeued more often than its request allows is cancelled.
void ControlServer::TakeRequeue(FlowerStackManager& stack, const api::FlowerStackState& state,
                                const slurm::JobStatus& job) {
  std::lock_guard lock(mu_);
  if (stack.JobID() != state.JobID) return;  // a DELETE came first
  const int64_t allowed = state.Request ? state.Request->Requeue.value_or(0) : 0;
  if (state.Request && state.Request->Requeue && job.Restarts > allowed) {
    if (auto cancelled = slurm_.Scancel(state.JobID); !cancelled.ok()) {
      logger_.Error("Failed to cancel job {} requeued too often: {}", state.JobID,
                    cancelled.message());
      return;  // tried again at the next look
    }
    const std::string why =
        fmt::format("requeued {} times, more than the {} allowed", job.Restarts, allowed);
    CloseStack(stack, state.JobID,
               api::LastStack{state.JobID, "CANCELLED", why, "", Timestamp::Now()},
               fmt::format("Flower stack job {} cancelled: {}", state.JobID, why));
    return;
  }
  auto before = stack.Requeue(state.JobID, job);
  if (!before) return;
  metrics_->Inc("corvane_job_state_changes_total", {{"to", "REQUEUED"}});
  if (TakeRouteLocked(*before)) RemoveRouteOrRemember(ProxyPortOf(*before));
  CancelAddedJobs(before->Added);
  persist();
  // The next run's nodes are its own; the earlier run's may not register.
  ForgetJobNodes(state.JobID);
  WatchClosely();
}

void ControlServer::CloseStack(FlowerStackManager& stack, const std::string& job_id,
                               api::LastStack last, std::string_view message, Logger::Level level) {
  metrics_->Inc("corvane_job_state_changes_total", {{"to", last.State}});
  // Whether the last run finished or failed is still worth knowing.
  if (runs_) last.Runs = runs_->Take(job_id);
  auto ended = stack.EndStack(job_id, std::move(last), message, level);
  DropCredential(stack);
  if (ended && TakeRouteLocked(*ended)) RemoveRouteOrRemember(ProxyPortOf(*ended));
  // Added SuperNodes wait for, or serve, a SuperLink that is gone; one still
  // queued would wait for ever on a job that never starts again.
  if (ended) CancelAddedJobs(ended->Added);
  persist();
  ForgetJob(job_id);
}

void ControlServer::ForgetJob(const std::string& jobID) {
  ForgetJobNodes(jobID);
  // Agents remove their secrets when they stop; this covers the ones that
  // were killed before they could.
  if (auto dir = home::FlowerJobDirPath(jobID); dir.ok()) {
    if (Status st = RemoveTree(dir.value()); !st.ok()) {
      logger_.Warning("Failed to remove the job's files: {}", EscapeForLog(st.message()));
    }
  }
}

bool ControlServer::TakeRouteLocked(const api::FlowerStackState& state) {
  const bool ahead = routed_ahead_.erase(state.JobID) > 0;
  return state.ServerNode != nullptr || ahead;
}

void ControlServer::RemoveRouteOrRemember(int64_t port) {
  Status st = routes_->RemoveControlRoute(port);
  if (st.ok()) return;
  // Said once: the retries stay quiet until the route is gone.
  if (stale_routes_.insert(port).second) {
    logger_.Warning(
        "Failed to remove the proxy route of port {}: {}; it may still forward to a node "
        "that is no longer the stack's, retrying until it is gone",
        port, EscapeForLog(st.message()));
    stale_route_count_ = stale_routes_.size();
  }
}

void ControlServer::RetryStaleRoutes() {
  if (stale_route_count_ == 0) return;  // the common case takes no lock
  std::lock_guard lock(mu_);
  RetryStaleRoutesLocked();
}

void ControlServer::RetryStaleRoutesLocked() {
  for (auto it = stale_routes_.begin(); it != stale_routes_.end();) {
    if (Status st = routes_->RemoveControlRoute(*it); !st.ok()) {
      logger_.Debug("Still cannot remove the proxy route of port {}: {}", *it,
                    EscapeForLog(st.message()));
      ++it;
      continue;
    }
    logger_.Info("Removed the stale proxy route of port {}", *it);
    it = stale_routes_.erase(it);
  }
  stale_route_count_ = stale_routes_.size();
}

void ControlServer::ForgetStaleRoute(int64_t port) {
  if (stale_routes_.erase(port) == 0) return;
  logger_.Info("The stale proxy route of port {} now leads to the current stack", port);
  stale_route_count_ = stale_routes_.size();
}

void ControlServer::DropCredential(FlowerStackManager& stack) {
  const std::string file = stack.TakeCredential();
  if (file.empty()) return;
  ::unlink(file.c_str());
  ::rmdir(DirName(file).c_str());
}

int64_t ControlServer::ProxyPortOf(const api::FlowerStackState& state) const {
  return state.ProxyPort != 0 ? state.ProxyPort : config_.proxyPort;
}

Result<int64_t> ControlServer::PickProxyPort(const std::string& name) {
  if (name == api::kDefaultStackName) return config_.proxyPort;
  std::set<int64_t> taken = {config_.proxyPort};
  for (FlowerStackManager* stack : stacks_.All()) {
    if (auto state = stack->GetState()) taken.insert(ProxyPortOf(*state));
  }
  for (int64_t port = config_.stackProxyPortFirst; port <= config_.stackProxyPortLast; ++port) {
    if (taken.count(port) == 0) return port;
  }
  return Error(fmt::format("every login proxy port for stacks ({}-{}) is taken",
                           config_.stackProxyPortFirst, config_.stackProxyPortLast));
}

std::string ControlServer::StackCAFile(const std::string& jobID) {
  if (jobID.empty()) return "";
  auto dir = home::StackTLSDirPath(jobID);
  if (!dir.ok()) return "";
  std::string ca = flower::StackTLSFiles(dir.value()).caFile;
  struct stat st {};
  return ::stat(ca.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? ca : "";
}

void ControlServer::persist() {
  auto path = home::StackStateFilePath();
  if (!path.ok()) {
    logger_.Warning("Cannot save the stack state: {}", path.message());
    return;
  }
  api::StackFile file;
  for (FlowerStackManager* stack : stacks_.All()) {
    api::StackRecord rec{stack->name(), stack->GetState(), stack->GetLastStack(),
                         stack->CredentialFile()};
    if (rec.Stack || rec.Last) file.Stacks.push_back(std::move(rec));
  }
  if (Status st = WritePrivateFile(path.value(), json::Encode(file.ToJSON())); !st.ok()) {
    logger_.Warning("Cannot save the stack state: {}", st.message());
  }
}

}  // namespace corvane::server
