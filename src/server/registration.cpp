// The node agents' endpoints: registrations and the long-poll for the server.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "api/paths.h"
#include "home/paths.h"
#include "server/control_server.h"
#include "util/netinfo.h"
#include "util/secret.h"
#include "util/timestamp.h"

namespace corvane::server {
namespace {

template <typename Record>
Result<Record> Decode(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  return Record::FromJSON(v.value());
}

void WriteError(http::Response& res, int status, const std::string& text) {
  http::WriteJSONAsText(res, status, api::ErrorReply(text));
}

// The IP names the node, goes into the Caddyfile and is handed to every
// client as the SuperLink's host: only an address or a host name will do.
// A refusal is logged so a misconfigured node can be found; the text is
// the peer's, so it is shortened and escaped.
bool AcceptNodeIP(const std::string& ip, const char* role, const Logger& logger) {
  if (IsHostOrAddress(ip)) return true;
  constexpr size_t kShown = 80;
  logger.Warning("Refused {} registration: \"{}\"{} is no IP address or host name", role,
                 EscapeForLog(std::string_view(ip).substr(0, kShown)),
                 ip.size() > kShown ? "..." : "");
  return false;
}

// A node's host name names its log file: a plain name, or none.
bool AcceptHostname(const std::string& host, const char* what, const Logger& logger) {
  if (host.empty() || home::IsPlainName(host)) return true;
  constexpr size_t kShown = 80;
  logger.Warning("Refused {}: \"{}\"{} is no plain host name", what,
                 EscapeForLog(std::string_view(host).substr(0, kShown)),
                 host.size() > kShown ? "..." : "");
  return false;
}

// What a heartbeat may carry of a node's log: enough to say why it ended.
constexpr size_t kMaxLastLines = 20;
constexpr size_t kMaxLineBytes = 240;

bool ValidPort(int64_t port) { return port >= 1 && port <= 65535; }

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Kept for live jobs only: a stack's end drops its entry, but a job that was
// asked about while ending may come back; a few stale entries cost nothing,
// a growing map would.
constexpr size_t kKnownJobs = 64;

}  // namespace

void ControlServer::RememberJobNodes(const std::string& jobID, JobNodes nodes) {
  std::lock_guard lock(nodes_mu_);
  if (node_addrs_.size() > kKnownJobs) node_addrs_.clear();
  node_addrs_[jobID] = std::move(nodes);
}

void ControlServer::ForgetJobNodes(const std::string& jobID) {
  std::lock_guard lock(nodes_mu_);
  node_addrs_.erase(jobID);
}

Status ControlServer::IsJobNode(const std::string& jobID, const std::string& addr) {
  {
    std::lock_guard lock(nodes_mu_);
    if (auto it = node_addrs_.find(jobID);
        it != node_addrs_.end() && Contains(it->second.addrs, addr)) {
      return Status::Ok();
    }
  }
  // Asked again: the job may have got its nodes since the last answer.
  auto addrs = slurm_.JobNodeAddresses(jobID);
  if (!addrs.ok()) return addrs.error();
  const bool among = Contains(addrs.value(), addr);
  RememberJobNodes(jobID, JobNodes{"", std::move(addrs).value()});
  if (among) return Status::Ok();
  return Error(fmt::format("{} is not one of job {}'s nodes", addr, jobID));
}

void ControlServer::LearnJobNodes(const std::string& jobID, const slurm::JobStatus& job) {
  if (job.State != "RUNNING" || job.NodeList.empty() || job.NodeList == "(null)") return;
  {
    std::lock_guard lock(nodes_mu_);
    if (auto it = node_addrs_.find(jobID);
        it != node_addrs_.end() && it->second.list == job.NodeList) {
      return;
    }
  }
  auto addrs = slurm_.NodeAddresses(job.NodeList);
  if (!addrs.ok()) {
    // The registration asks for itself.
    logger_.Debug("Could not learn the nodes of job {}: {}", jobID, addrs.message());
    return;
  }
  RememberJobNodes(jobID, JobNodes{job.NodeList, std::move(addrs).value()});
}

Result<ControlServer::Admitted> ControlServer::AdmitRegistration(const http::Request& req,
                                                                 const std::string& ip,
                                                                 const std::string& addedJob) {
  const std::string presented = req.HeaderValue(api::kJobCredentialHeader);
  if (presented.empty()) return Error("no job credential");
  FlowerStackManager* stack = stacks_.WithCredential(presented);
  if (stack == nullptr) return Error("not the credential of any stack's job");
  const std::string jobID = stack->JobID();
  if (jobID.empty()) return Error("the credential's stack has no job");
  // The address goes into the proxy's route: it must be the sender's own,
  // and a node SLURM gave this job.
  if (req.peer.empty()) return Error("not sent over the network");
  auto addrs = ResolveHost(ip);
  if (!addrs.ok()) return addrs.error();
  if (!Contains(addrs.value(), req.peer)) {
    return Error(fmt::format("sent from {}, not from {}", req.peer, ip));
  }
  // An added SuperNode runs in a job of its own, which must be the stack's.
  if (!addedJob.empty() && !stack->HasAddedJob(addedJob)) {
    return Error(fmt::format("job {} is no SuperNode added to job {}", addedJob, jobID));
  }
  const std::string& nodeJob = addedJob.empty() ? jobID : addedJob;
  if (Status st = IsJobNode(nodeJob, req.peer); !st.ok()) return st.error();
  return Admitted{stack, jobID, addedJob};
}

FlowerStackManager* ControlServer::PolledStack(const http::Request& req) {
  const std::string presented = req.HeaderValue(api::kJobCredentialHeader);
  if (presented.empty()) return &stack();
  // A credential of no live stack (one that ended) waits for nobody's
  // server: never another stack's.
  return stacks_.WithCredential(presented);
}

void ControlServer::HandleFlowerServer(const http::Request& req, http::Response& res) {
  if (req.method == "GET") return ServerInfo(req, res);
  if (req.method == "POST") {
    RegisterServer(req, res);
    return CountRegistration("server", res.status);
  }
  http::MethodNotAllowed(res);
}

void ControlServer::HandleFlowerServerAsync(const http::Request& req,
                                            std::shared_ptr<http::Responder> responder) {
  StatusCounts* counts = route_counts_.count(api::paths::kFlowerServer) != 0
                             ? route_counts_.at(api::paths::kFlowerServer).get()
                             : nullptr;
  if (req.method != "GET") {
    http::Response res;
    HandleFlowerServer(req, res);
    if (counts) counts->Add(res.status);
    return responder->Send(std::move(res));
  }
  http::Response timeout;
  WriteError(timeout, 404, "timeout waiting for server node to be ready");
  FlowerStackManager* polled = PolledStack(req);
  if (polled == nullptr) {
    if (counts) counts->Add(404);
    return responder->Send(std::move(timeout));
  }
  responder->Expire(config_.serverWait, std::move(timeout));
  FlowerStackManager& stack = *polled;
  uint64_t id = stack.WatchServerReady(
      [this, responder, counts](std::shared_ptr<const api::FlowerServerNode> node,
                                std::shared_ptr<const void> ticket) {
        if (counts) counts->Add(200);
        http::Response res;
        res.status = 200;
        res.SetContent(ReadyReplyBody(node), "application/json");
        if (ticket) res.held_until_sent.push_back(std::move(ticket));
        responder->Send(std::move(res));
      });
  // A client that goes away, or the bound, drops the watch.
  if (id != 0) responder->OnDone([&stack, id] { stack.Unwatch(id); });
}

std::string ControlServer::ReadyReplyBody(
    const std::shared_ptr<const api::FlowerServerNode>& node) {
  std::lock_guard lock(ready_mu_);
  if (ready_node_ != node) {
    ready_body_ = json::Encode(node->ToJSON());
    ready_node_ = node;
  }
  return ready_body_;
}

void ControlServer::ServerInfo(const http::Request& req, http::Response& res) {
  FlowerStackManager* polled = PolledStack(req);
  if (polled == nullptr) return WriteError(res, 404, "timeout waiting for server node to be ready");
  auto node = polled->GetServerInfo(config_.serverWait);
  if (!node.ok()) return WriteError(res, 404, node.message());
  http::WriteJSON(res, 200, node.value()->ToJSON());
}

Result<ControlServer::ServerRequest> ControlServer::AdmitServer(const http::Request& req,
                                                                http::Response& res,
                                                                const char* what) {
  auto decoded = Decode<api::ServerRegisterRequest>(req.body);
  if (!decoded.ok() || !AcceptNodeIP(decoded->IP, "server", logger_) ||
      !AcceptHostname(decoded->Hostname, "server registration", logger_) ||
      !ValidPort(decoded->ServerAppIOAPIPort) || !ValidPort(decoded->FleetAPIPort) ||
      !ValidPort(decoded->ControlAPIPort)) {
    WriteError(res, 400, "Invalid request");
    return Error("invalid request");
  }
  auto admitted = AdmitRegistration(req, decoded->IP);
  if (!admitted.ok()) {
    logger_.Warning("Refused {} for {}: {}", what, EscapeForLog(decoded->IP),
                    EscapeForLog(admitted.message()));
    WriteError(res, 403, "Forbidden");
    return admitted.error();
  }
  return ServerRequest{std::move(decoded).value(), std::move(admitted).value()};
}

std::optional<int64_t> ControlServer::RouteToServerLocked(const ServerRequest& s,
                                                          http::Response& res, const char* what) {
  const api::ServerRegisterRequest& r = s.request;
  const std::string& jobID = s.admitted.jobID;
  auto current = s.admitted.stack->GetState();
  if (!current || current->JobID != jobID) {
    WriteError(res, 409, "The stack changed during the registration");
    return std::nullopt;
  }
  // Without the stack's CA the proxy could only forward in the clear, the
  // owner's credentials included.
  const std::string ca = StackCAFile(jobID);
  if (ca.empty() && !config_.plainRoutes) {
    logger_.Warning("Refused {} for {}: job {} has no CA yet", what, EscapeForLog(r.IP), jobID);
    WriteError(res, 409, "The stack's CA does not exist yet");
    return std::nullopt;
  }
  // The stack's own port on the login side, for its whole life: a server
  // that comes back (a restarted agent, a requeued job) re-points it, so
  // only the stack's current server is reachable through the proxy.
  const int64_t proxyPort = ProxyPortOf(*current);
  // Before the new route: a route of an ended stack must not outlive it.
  RetryStaleRoutesLocked();
  // Unchanged (set ahead of the registration), the route costs no reload.
  if (Status st = routes_->SetControlRoute(proxyPort, r.IP, r.ControlAPIPort, ca); !st.ok()) {
    // Not ready: `flwr` could not reach the stack through the proxy.
    logger_.Error("Failed to configure reverse proxy: {}", EscapeForLog(st.message()));
    WriteError(res, 502, "Failed to configure the reverse proxy");
    return std::nullopt;
  }
  ForgetStaleRoute(proxyPort);  // re-pointed at this node
  return proxyPort;
}

void ControlServer::RouteServerAhead(const http::Request& req, http::Response& res) {
  auto s = AdmitServer(req, res, "route ahead");
  if (!s.ok()) return;
  std::lock_guard lock(mu_);
  auto proxyPort = RouteToServerLocked(s.value(), res, "route ahead");
  if (!proxyPort) return;
  routed_ahead_.insert(s->admitted.jobID);
  logger_.Debug("Route to the server node {}:{} of job {} set ahead of its registration",
                EscapeForLog(s->request.IP), s->request.ControlAPIPort, s->admitted.jobID);
  http::WriteJSON(res, 200, api::RegisteredBody{"routed"}.ToJSON());
}

void ControlServer::RegisterServer(const http::Request& req, http::Response& res) {
  auto s = AdmitServer(req, res, "server registration");
  if (!s.ok()) return;
  const api::ServerRegisterRequest& r = s->request;
  FlowerStackManager& stack = *s->admitted.stack;

  auto node = std::make_shared<api::FlowerServerNode>();
  node->NodeID = fmt::format("server-{}", r.IP);
  node->Hostname = r.Hostname;
  node->IP = r.IP;
  node->ServerAppIOAPIPort = r.ServerAppIOAPIPort;
  node->FleetAPIPort = r.FleetAPIPort;
  node->ControlAPIPort = r.ControlAPIPort;
  node->Status = "ready";
  node->StartedAt = Timestamp::Now();
  node->LastSeen = node->StartedAt;

  // The route is set under the same lock as the registration, so a DELETE
  // cannot slip between them and leave a route to a node that is gone.
  std::lock_guard lock(mu_);
  auto proxyPort = RouteToServerLocked(s.value(), res, "server registration");
  if (!proxyPort) return;
  routed_ahead_.erase(s->admitted.jobID);  // the node's record has the route now
  if (Status st = stack.RegisterServerNode(node); !st.ok()) {
    logger_.Error("Failed to register server: {}", EscapeForLog(st.message()));
    RemoveRouteOrRemember(*proxyPort);
    return WriteError(res, 500, st.message());
  }
  persist();
  // One line per registration: the route and the reload under it log at Debug.
  logger_.Success("Server node registered: {} (Control API {}:{} behind the proxy's port {})",
                  EscapeForLog(r.IP), EscapeForLog(r.IP), r.ControlAPIPort, *proxyPort);
  http::WriteJSON(res, 200, api::RegisteredReply());
  // The registering agent is on the stack's critical path: its reply goes
  // out before the held polls are answered, not behind thousands of them.
  res.held_until_sent.push_back(
      http::WhenReleased([&stack, node] { stack.WakeServerWatchers(node); }));
}

void ControlServer::HandleFlowerRoute(const http::Request& req, http::Response& res) {
  if (req.method != "POST") return http::MethodNotAllowed(res);
  RouteServerAhead(req, res);
}

void ControlServer::CountRegistration(const char* role, int status) {
  metrics_->Inc("corvane_registrations_total",
                {{"role", role}, {"result", status == 200 ? "accepted" : "refused"}});
}

void ControlServer::HandleFlowerClient(const http::Request& req, http::Response& res) {
  if (req.method != "POST") return http::MethodNotAllowed(res);
  RegisterClient(req, res);
  CountRegistration("client", res.status);
}

void ControlServer::RegisterClient(const http::Request& req, http::Response& res) {
  auto decoded = Decode<api::ClientRegisterRequest>(req.body);
  if (!decoded.ok() || !AcceptNodeIP(decoded->IP, "client", logger_) ||
      !AcceptHostname(decoded->Hostname, "client registration", logger_)) {
    return WriteError(res, 400, "Invalid request");
  }
  const api::ClientRegisterRequest& r = decoded.value();
  auto admitted = AdmitRegistration(req, r.IP, r.JobID);
  if (!admitted.ok()) {
    logger_.Warning("Refused client registration for {}: {}", EscapeForLog(r.IP),
                    EscapeForLog(admitted.message()));
    return WriteError(res, 403, "Forbidden");
  }

  auto node = std::make_shared<api::FlowerClientNode>();
  node->NodeID = ClientNodeID("client", r.IP, admitted->added);
  node->JobID = admitted->added;
  node->Hostname = r.Hostname;
  node->IP = r.IP;
  node->Status = "ready";
  node->StartedAt = Timestamp::Now();
  node->LastSeen = node->StartedAt;
  std::lock_guard lock(mu_);
  FlowerStackManager& stack = *admitted->stack;
  if (stack.JobID() != admitted->jobID ||
      (!admitted->added.empty() && !stack.HasAddedJob(admitted->added))) {
    return WriteError(res, 409, "The stack changed during the registration");
  }
  if (Status st = stack.RegisterClientNode(node); !st.ok()) {
    logger_.Error("Failed to register client: {}", EscapeForLog(st.message()));
    return WriteError(res, 500, st.message());
  }
  persist();
  if (admitted->added.empty()) {
    logger_.Success("Client node registered: {}", EscapeForLog(r.IP));
  } else {
    logger_.Success("Client node registered: {} (added SuperNode, job {})", EscapeForLog(r.IP),
                    admitted->added);
  }
  http::WriteJSON(res, 200, api::RegisteredReply());
}

void ControlServer::HandleFlowerHeartbeat(const http::Request& req, http::Response& res) {
  if (req.method != "POST") return http::MethodNotAllowed(res);
  auto decoded = Decode<api::NodeHeartbeat>(req.body);
  if (!decoded.ok() || (decoded->Role != "server" && decoded->Role != "client") ||
      (decoded->State != "ready" && decoded->State != "exited" && decoded->State != "stopped") ||
      !AcceptNodeIP(decoded->IP, "heartbeat", logger_) ||
      !AcceptHostname(decoded->Hostname, "heartbeat", logger_)) {
    return WriteError(res, 400, "Invalid request");
  }
  api::NodeHeartbeat beat = std::move(decoded).value();
  // Checked as a registration is: the job's credential, from the node itself.
  // A server node never runs in an added job: it is checked as the stack's own.
  if (beat.Role == "server") beat.JobID.clear();
  auto admitted = AdmitRegistration(req, beat.IP, beat.JobID);
  if (!admitted.ok()) {
    logger_.Warning("Refused heartbeat of {}: {}", EscapeForLog(beat.IP),
                    EscapeForLog(admitted.message()));
    return WriteError(res, 403, "Forbidden");
  }
  // The agent sends its log's tail; the record keeps a bounded part of it.
  if (beat.LastLines.size() > kMaxLastLines) {
    beat.LastLines.erase(beat.LastLines.begin(),
                         beat.LastLines.end() - static_cast<std::ptrdiff_t>(kMaxLastLines));
  }
  for (std::string& line : beat.LastLines) {
    if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);
  }
  // A routine heartbeat takes the stack manager's lock only; a change of
  // state is written to the state file under the change lock.
  auto recorded = admitted->stack->RecordHeartbeat(admitted->jobID, beat, Timestamp::Now());
  if (!recorded.ok()) {
    if (recorded.error().code() == ErrorCode::kNotFound) {
      return WriteError(res, 404, "No such node in the stack");
    }
    return WriteError(res, 409, "The stack changed during the heartbeat");
  }
  if (recorded.value()) {
    std::lock_guard lock(mu_);
    persist();
  }
  http::WriteJSON(res, 200, api::RegisteredBody{"recorded"}.ToJSON());
}

}  // namespace corvane::server
