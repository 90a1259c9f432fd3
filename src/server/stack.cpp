/*
 * Keeps the live state of each named Flower stack, from submission through node registration,
 * heartbeats and requeues to its end, and wakes whoever waits for a ready server node. State
 * changes take the manager's lock exclusively, edit the state and log the change through Announce;
 * registrations go on to CheckCompletion, while heartbeats, lost nodes and removed jobs go on to
 * UpdateHealth. Blocking waiters sleep on a condition variable, and held watchers are called back
 * in batches once the lock is released. Node records are replaced rather than edited, so a pointer
 * handed out earlier still shows a consistent older record. The table at the end maps names to
 * managers and asks them questions without holding its own lock.
 */
#include "server/stack.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/http/message.h"

namespace corvane::server {

std::string NoStackMessage(const std::string& name) {
  if (name == api::kDefaultStackName) return "No Flower stack is currently running";
  return fmt::format("No Flower stack {} is currently running", name);
}

// RecordHeartbeat rebuilds a node's ID here from the role, address and job in the beat, for the
// server node too. A node registered under an ID of another form would therefore get kNotFound for
// its heartbeats.
std::string ClientNodeID(std::string_view role, std::string_view ip, std::string_view addedJob) {
  if (addedJob.empty()) return fmt::format("{}-{}", role, ip);
  return fmt::format("{}-{}-job{}", role, ip, addedJob);
}

namespace {

// Node records are shared and never changed: a change is a new copy.
template <typename Node>
std::shared_ptr<Node> Copy(const std::shared_ptr<const Node>& node) {
  return std::make_shared<Node>(*node);
}

}  // namespace

std::string FlowerStackManager::JobID() const {
  std::shared_lock lock(mu_);
  return state_ ? state_->JobID : "";
}

void FlowerStackManager::SetCredential(std::string file, std::string secret) {
  std::unique_lock lock(mu_);
  credential_file_ = std::move(file);
  credential_ = std::move(secret);
}

std::string FlowerStackManager::CredentialFile() const {
  std::shared_lock lock(mu_);
  return credential_file_;
}

bool FlowerStackManager::HoldsCredential(std::string_view presented) const {
  std::shared_lock lock(mu_);
  // An empty credential_ means none is held, as before SetCredential or after TakeCredential, so
  // it must match nothing.
  return !credential_.empty() && http::TokenEquals(presented, credential_);
}

std::string FlowerStackManager::TakeCredential() {
  // The secret and its file go in one locked step, so no reader sees one without the other. The
  // exchange hands the path to the caller and leaves "" behind, so a second call returns "".
  std::unique_lock lock(mu_);
  credential_.clear();
  return std::exchange(credential_file_, "");
}

void FlowerStackManager::InitializeStack(const std::string& job_id, int64_t num_nodes,
                                         std::optional<api::SpinRequest> request,
                                         int64_t proxyPort) {
  std::unique_lock lock(mu_);
  // Built from a fresh value rather than by editing state_, so that no nodes, added jobs or SLURM
  // details of an earlier stack carry over.
  api::FlowerStackState s;
  s.Name = name_;
  s.ProxyPort = proxyPort;
  s.JobID = job_id;
  s.Status = "pending";
  s.NumNodes = num_nodes;
  s.StartTime = Timestamp::Now();
  // num_nodes counts the client nodes, and the server node is the one more: 4 clients give 5
  // expected nodes.
  s.ExpectedNodes = num_nodes + 1;
  s.Request = std::move(request);
  // Must come before Announce, which reads the job and status out of state_.
  state_ = std::move(s);
  Announce(Logger::Level::kSuccess, "", fmt::format("Flower stack job submitted: {}", job_id));
}

// Reads the new status from state_ itself, so callers store the change first and pass the old
// status as `from`. Where nothing but SLURM's view or the added jobs changed, callers pass the
// current status and "from" equals "to".
void FlowerStackManager::Announce(Logger::Level level, std::string_view from,
                                  std::string_view message, Logger::Fields extra) const {
  Logger::Fields fields = {
      {"stack", name_},       {"job_id", state_->JobID},           {"from", std::string(from)},
      {"to", state_->Status}, {"slurm_state", state_->SlurmState}, {"reason", state_->SlurmReason}};
  for (auto& field : extra) fields.push_back(std::move(field));
  logger_.Event(level, fields, message);
}

Status FlowerStackManager::RegisterServerNode(std::shared_ptr<const api::FlowerServerNode> node) {
  {
    std::unique_lock lock(mu_);
    if (!state_) return Error("stack not initialized");
    state_->ServerNode = node;
    // A copy, because state_->Status may be overwritten below while the old value is still needed
    // for the event.
    const std::string from = state_->Status;
    // A ready server node registering again (its agent retried) leaves a
    // running or degraded stack as its nodes make it, not "starting" again.
    if (from == "pending" || from == "requeued" ||
        (node->Status != "ready" && from != "stopping")) {
      state_->Status = "starting";
      Announce(Logger::Level::kInfo, from,
               fmt::format("Flower stack job {}: the server node is up, waiting for the clients",
                           state_->JobID));
    }
    // CheckCompletion has to run before UpdateHealth. It detects a newly ready node by comparing
    // with CompletedNodes, which UpdateHealth overwrites; in the other order the count would never
    // seem to grow and the stack would not reach "running" here. When the clients registered
    // first, this call takes the stack from "starting" straight to "running".
    CheckCompletion();
    UpdateHealth();
    logger_.Debug("Server node recorded: {} (IP: {})", node->NodeID, node->IP);
  }
  // Done after the lock is released, so that woken waiters can take it at once. A node that is not
  // ready yet wakes nobody.
  if (node->Status == "ready") server_ready_.notify_all();
  return Status::Ok();
}

namespace {

// The watchers one registration wakes, a batch at a time: several batches
// are under way at once, each letting go of its last ticket claiming the
// next, so the threads never wait idle between batches.
struct WakeRound {
  std::vector<FlowerStackManager::ServerReadyCallback> callbacks;
  std::shared_ptr<const api::FlowerServerNode> node;
  FlowerStackManager::Notifier notifier;
  std::atomic<size_t> next{0};
};

void ScheduleBatch(std::shared_ptr<WakeRound> round);

// Claims the next slice of callbacks and runs it. The atomic counter gives concurrent batches
// disjoint slices, so each slot is moved from by one batch and the vector needs no lock. With 300
// callbacks the slices are 0-127, 128-255 and 256-299.
void RunBatch(const std::shared_ptr<WakeRound>& round) {
  const size_t size = round->callbacks.size();
  const size_t begin = round->next.fetch_add(FlowerStackManager::kWakeBatch);
  // A released ticket may schedule a batch after the others have claimed everything; the counter
  // is then past the end and there is nothing to do.
  if (begin >= size) return;
  const size_t end = std::min(begin + FlowerStackManager::kWakeBatch, size);
  std::shared_ptr<const void> ticket;
  // The last slice gets a null ticket, since nothing follows it. Otherwise the local copy of the
  // ticket lasts until this function returns, so the following batch cannot start before this loop
  // is through, even if the callbacks drop theirs at once. The captured round keeps the remaining
  // callbacks alive meanwhile.
  if (end < size) ticket = http::WhenReleased([round] { ScheduleBatch(round); });
  for (size_t i = begin; i < end; ++i) {
    auto cb = std::move(round->callbacks[i]);
    cb(round->node, ticket);
  }
}

void ScheduleBatch(std::shared_ptr<WakeRound> round) {
  if (!round->notifier) return RunBatch(round);
  // Copied first because `round` is moved into the task, which may run and free the round while
  // the notifier is still being called.
  auto notifier = round->notifier;
  notifier([round = std::move(round)] { RunBatch(round); });
}

}  // namespace

// Takes in both kinds of waiter: the threads blocked in GetServerInfo and the held watchers.
// WakeServerWatchers locks mu_ exclusively, so calling this with the lock held would deadlock.
void FlowerStackManager::NotifyServerReady(std::shared_ptr<const api::FlowerServerNode> node) {
  server_ready_.notify_all();
  WakeServerWatchers(std::move(node));
}

void FlowerStackManager::WakeServerWatchers(std::shared_ptr<const api::FlowerServerNode> node) {
  std::map<uint64_t, ServerReadyCallback> fire;
  {
    std::unique_lock lock(mu_);
    // Taking the whole map at once means that a watcher fires at most once, and that one added
    // from here on waits for the next wake. Callbacks run outside the lock, so they may call back
    // into the manager; an Unwatch for an ID already taken finds nothing to erase.
    fire.swap(watchers_);
  }
  if (fire.empty()) return;
  auto round = std::make_shared<WakeRound>();
  round->callbacks.reserve(fire.size());
  // The map is ordered by ID, so the oldest watchers come first in the round.
  for (auto& [id, cb] : fire) round->callbacks.push_back(std::move(cb));
  round->node = std::move(node);
  round->notifier = notifier_;
  // Rounds up: 300 watchers make (300 + 127) / 128 = 3 batches, all started now. 1000 watchers
  // make 8, of which 4 start now and the others as tickets are released.
  const size_t batches = (round->callbacks.size() + kWakeBatch - 1) / kWakeBatch;
  for (size_t i = 0; i < std::min(batches, kWakeBatchesUnderWay); ++i) ScheduleBatch(round);
}

size_t FlowerStackManager::WatchCount() const {
  std::shared_lock lock(mu_);
  return watchers_.size();
}

uint64_t FlowerStackManager::WatchServerReady(ServerReadyCallback cb) {
  std::shared_ptr<const api::FlowerServerNode> ready;
  {
    // The check and the insertion share one lock, so a server node that becomes ready cannot slip
    // in between. Either it is seen here, or the watcher is already in the map when the wake
    // comes.
    std::unique_lock lock(mu_);
    if (state_ && state_->ServerNode && state_->ServerNode->Status == "ready") {
      ready = state_->ServerNode;
    } else {
      uint64_t id = next_watch_++;
      watchers_.emplace(id, std::move(cb));
      return id;
    }
  }
  // Run after the lock is released, since the callback may use the manager. IDs start at 1, which
  // leaves 0 free to mean that nothing is left to unwatch.
  cb(ready, nullptr);
  return 0;
}

void FlowerStackManager::Unwatch(uint64_t id) {
  std::unique_lock lock(mu_);
  watchers_.erase(id);
}

Status FlowerStackManager::RegisterClientNode(std::shared_ptr<const api::FlowerClientNode> node) {
  std::unique_lock lock(mu_);
  if (!state_) return Error("stack not initialized");
  // An agent retries a registration whose reply was lost: the node is
  // replaced, never counted twice.
  state_->ClientNodes[node->NodeID] = node;
  // A non-empty JobID marks a node from an added job. Such a node is counted as ready but does not
  // complete the stack.
  CheckCompletion(!node->JobID.empty());
  logger_.Debug("Client node recorded: {} (IP: {})", node->NodeID, node->IP);
  return Status::Ok();
}

namespace {

// "client-10.0.0.2 (host2)": how a node is named in the server's log.
template <typename Node>
std::string NodeName(const Node& n) {
  // These strings arrive with registrations and heartbeats, so they are escaped before they reach
  // the log.
  if (n.Hostname.empty()) return EscapeForLog(n.NodeID);
  return fmt::format("{} ({})", EscapeForLog(n.NodeID), EscapeForLog(n.Hostname));
}

// A null record, as with a server node not registered yet, is not a failure. Neither is "stopped",
// which UpdateHealth looks at separately because it leads to "stopping" rather than "degraded".
template <typename Node>
bool Failed(const std::shared_ptr<const Node>& n) {
  return n && (n->Status == "lost" || n->Status == "exited");
}

// The node as its heartbeat leaves it; its log line when its state changed.
template <typename Node>
std::optional<std::string> Beat(std::shared_ptr<const Node>& node, const api::NodeHeartbeat& beat,
                                Timestamp now) {
  // `node` keeps the old record until the end, so the comparisons below see the previous status
  // while `next` takes the changes. A beat that repeats the known state refreshes the record but
  // yields no line, and the caller then skips the health update.
  auto next = Copy(node);
  next->LastSeen = now;
  if (!beat.Hostname.empty()) next->Hostname = beat.Hostname;
  std::optional<std::string> line;
  if (beat.State == "exited") {
    next->ExitCode = beat.ExitCode;
    next->LastLines = beat.LastLines;
    if (node->Status != "exited") {
      line = fmt::format("Node {} exited with status {}", NodeName(*next),
                         beat.ExitCode ? std::to_string(*beat.ExitCode) : "unknown");
    }
  } else if (beat.State == "stopped") {
    if (node->Status != "stopped") {
      line = fmt::format("Node {} stopped Flower: SLURM signalled the job's end", NodeName(*next));
    }
  } else if (node->Status != "ready") {
    // Back from another state: an exit code and last lines kept from an earlier exit no longer
    // apply.
    next->ExitCode.reset();
    next->LastLines.clear();
    line =
        fmt::format("Node {} is ready again (was {})", NodeName(*next), EscapeForLog(node->Status));
  }
  next->Status = beat.State;
  // `node` refers to the pointer inside the stack's state, so this puts the new record in place.
  // Whoever holds the old pointer keeps the old record.
  node = std::move(next);
  return line;
}

}  // namespace

Result<bool> FlowerStackManager::RecordHeartbeat(const std::string& job_id,
                                                 const api::NodeHeartbeat& beat, Timestamp now) {
  std::shared_ptr<const api::FlowerServerNode> readyAgain;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    // A beat from an agent of an ended or replaced job must not touch the current stack's nodes,
    // even if the address is the same.
    if (!state_ || state_->JobID != job_id) {
      return Error(fmt::format("job {} is not the stack's job", job_id), ErrorCode::kBusy);
    }
    const std::string id = ClientNodeID(beat.Role, beat.IP, beat.JobID);
    std::optional<std::string> line;
    if (beat.Role == "server" && state_->ServerNode && state_->ServerNode->NodeID == id) {
      // Read before Beat, which replaces the record. Waiters are to be woken on the change to
      // "ready", not on each later beat.
      const bool wasReady = state_->ServerNode->Status == "ready";
      line = Beat(state_->ServerNode, beat, now);
      if (!wasReady && state_->ServerNode->Status == "ready") readyAgain = state_->ServerNode;
    } else if (auto it = state_->ClientNodes.find(id);
               beat.Role == "client" && it != state_->ClientNodes.end()) {
      line = Beat(it->second, beat, now);
    } else {
      return Error(fmt::format("node {} is not registered", EscapeForLog(id)),
                   ErrorCode::kNotFound);
    }
    if (line) {
      changed = true;
      if (beat.State != "ready") {
        logger_.Warning("{}", *line);
      } else {
        logger_.Info("{}", *line);
      }
      UpdateHealth();
    }
  }
  // Whoever waits for the server node may go on.
  if (readyAgain) NotifyServerReady(readyAgain);
  return changed;
}

bool FlowerStackManager::MarkLostNodes(Timestamp now, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!state_) return false;
  bool changed = false;
  // Takes the pointer by reference, so that the replacement lands in the state, and is generic
  // because server and client records are different types.
  auto check = [&](auto& node) {
    // Nodes already lost, exited or stopped keep their status. A zero LastSeen means there is no
    // time to measure from, so such a node is not marked.
    if (!node || node->Status != "ready" || node->LastSeen.IsZero()) return;
    // Silence of exactly the timeout still passes: with 30 s, a node last heard 30 s ago stays
    // ready and one at 31 s is lost.
    if (now.time_point() - node->LastSeen.time_point() <= timeout) return;
    auto next = Copy(node);
    next->Status = "lost";
    logger_.Warning("Node {} lost: no heartbeat for {} s", NodeName(*next),
                    std::chrono::duration_cast<std::chrono::seconds>(now.time_point() -
                                                                     node->LastSeen.time_point())
                        .count());
    node = std::move(next);
    changed = true;
  };
  check(state_->ServerNode);
  for (auto& [id, node] : state_->ClientNodes) check(node);
  if (changed) UpdateHealth();
  return changed;
}

// The server node counts with either setting, since it belongs to the stack's own job;
// `ownJobOnly` leaves out just the clients that carry a JobID.
int64_t FlowerStackManager::ReadyNodes(bool ownJobOnly) const {
  int64_t ready = state_->ServerNode && state_->ServerNode->Status == "ready" ? 1 : 0;
  for (const auto& [id, client] : state_->ClientNodes) {
    if (client->Status == "ready" && (!ownJobOnly || client->JobID.empty())) ++ready;
  }
  return ready;
}

void FlowerStackManager::CountExpectedNodes() {
  // With 4 client nodes and 2 added jobs this gives 4 + 1 + 2 = 7. It is derived anew from Added,
  // so it must be called after each change to that list.
  state_->ExpectedNodes = state_->NumNodes + 1 + static_cast<int64_t>(state_->Added.size());
}

void FlowerStackManager::UpdateHealth() {
  bool failed = Failed(state_->ServerNode);
  bool stopped = state_->ServerNode && state_->ServerNode->Status == "stopped";
  for (const auto& [id, client] : state_->ClientNodes) {
    failed = failed || Failed(client);
    stopped = stopped || client->Status == "stopped";
  }
  // Stored before the early return, so the count stays right while stopping. It is also the
  // baseline against which CheckCompletion sees a returning node as growth.
  state_->CompletedNodes = ReadyNodes();
  // Once SLURM has signalled the job's end, the stack only goes on as a
  // requeued job, or ends.
  if (state_->Status == "stopping") return;
  // Tested before failure, so a stack with both a stopped and a lost node becomes "stopping". This
  // applies in any other status, whereas "degraded" is reached from "running" alone.
  if (stopped) {
    const std::string from = state_->Status;
    state_->Status = "stopping";
    Announce(Logger::Level::kWarning, from,
             fmt::format("Flower stack job {} is stopping: SLURM signalled the job's end",
                         state_->JobID));
  } else if (state_->Status == "running" && failed) {
    state_->Status = "degraded";
    Announce(
        Logger::Level::kWarning, "running",
        fmt::format("Flower stack job {} is degraded: a node is lost or exited", state_->JobID));
  } else if (state_->Status == "degraded" && !failed) {
    state_->Status = "running";
    Announce(
        Logger::Level::kSuccess, "degraded",
        fmt::format("Flower stack job {} is running again: all nodes are ready", state_->JobID));
  }
}

// Moves the stack to "running" when a registration raises the ready count and the stack's own
// nodes are complete. With 2 clients, the server and one client make 2, short of 3; the second
// client makes 3 and completes it. A ready node registering again leaves the count at 3 and
// announces nothing. An added node cannot stand in for a missing one: server, one own client and
// one added client are 3 ready, but 2 of the stack's own.
void FlowerStackManager::CheckCompletion(bool addedNode) {
  const int64_t ready = ReadyNodes();
  const bool grew = ready > state_->CompletedNodes;
  // Updated even when the stack is not complete, so the next registration is compared with the
  // current count.
  state_->CompletedNodes = ready;
  // Only a node of the stack's own job that became ready completes (or
  // re-completes) the stack: added SuperNodes come and go while it runs.
  if (!grew || addedNode || ReadyNodes(true) < state_->NumNodes + 1 ||
      state_->Status == "stopping") {
    return;
  }
  const std::string from = state_->Status;
  state_->Status = "running";
  state_->CompletionTime = Timestamp::Now();
  Announce(
      Logger::Level::kSuccess, from,
      fmt::format("Flower stack fully deployed! All {} nodes are ready", state_->NumNodes + 1));
}

Result<std::shared_ptr<const api::FlowerServerNode>> FlowerStackManager::GetServerInfo(
    std::chrono::milliseconds timeout) const {
  // A bound of zero or less gives up before looking, as the caller asked.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return Error("timeout waiting for server node to be ready");
  }
  std::shared_lock lock(mu_);
  // Checks the whole chain each time, because the stack may end or be requeued while the lock is
  // released during the wait.
  auto ready = [this] {
    return state_ && state_->ServerNode && state_->ServerNode->Status == "ready";
  };
  if (!server_ready_.wait_for(lock, timeout, ready)) {
    return Error("timeout waiting for server node to be ready");
  }
  // wait_for returns with the lock held again, so this is the record the check has just seen. The
  // caller shares it with the stack rather than getting a copy.
  return state_->ServerNode;
}

std::optional<api::FlowerStackState> FlowerStackManager::GetState() const {
  std::shared_lock lock(mu_);
  if (!state_) return std::nullopt;
  // This copies the node pointers, not the records behind them; the steps below replace each with
  // a record of its own.
  api::FlowerStackState copy = *state_;
  if (copy.ServerNode)
    copy.ServerNode = std::make_shared<const api::FlowerServerNode>(*copy.ServerNode);
  for (auto& [id, node] : copy.ClientNodes)
    node = std::make_shared<const api::FlowerClientNode>(*node);
  return copy;
}

bool FlowerStackManager::IsStackActive() const {
  std::shared_lock lock(mu_);
  return state_.has_value();
}

Status FlowerStackManager::AddJobs(const std::string& job_id, std::vector<api::AddedJob> jobs) {
  std::unique_lock lock(mu_);
  if (!state_ || state_->JobID != job_id) {
    return Error(fmt::format("job {} is not the stack's job", job_id), ErrorCode::kBusy);
  }
  std::vector<std::string> ids;
  for (api::AddedJob& job : jobs) {
    // Taken before the job is moved into the state, for the event below.
    ids.push_back(job.JobID);
    state_->Added.push_back(std::move(job));
  }
  CountExpectedNodes();
  Announce(Logger::Level::kInfo, state_->Status,
           fmt::format("Flower stack job {}: {} SuperNode(s) added as job(s) {}", job_id,
                       ids.size(), fmt::join(ids, ", ")));
  return Status::Ok();
}

std::vector<api::AddedJob> FlowerStackManager::AddedJobs() const {
  std::shared_lock lock(mu_);
  return state_ ? state_->Added : std::vector<api::AddedJob>{};
}

bool FlowerStackManager::HasAddedJob(const std::string& added) const {
  std::shared_lock lock(mu_);
  if (!state_ || added.empty()) return false;
  return std::any_of(state_->Added.begin(), state_->Added.end(),
                     [&added](const api::AddedJob& j) { return j.JobID == added; });
}

// Returns false both for an unknown job and for a report that changes nothing.
bool FlowerStackManager::SetAddedJobStatus(const std::string& added, const slurm::JobStatus& job) {
  std::unique_lock lock(mu_);
  if (!state_) return false;
  for (api::AddedJob& j : state_->Added) {
    if (j.JobID != added) continue;
    // SLURM writes "(null)" for a job that has no nodes yet; it is stored as an empty list.
    const std::string nodes = job.NodeList == "(null)" ? "" : job.NodeList;
    if (j.SlurmState == job.State && j.SlurmReason == job.Reason && j.SlurmNodes == nodes) {
      return false;
    }
    j.SlurmState = job.State;
    j.SlurmReason = job.Reason;
    j.SlurmNodes = nodes;
    return true;
  }
  return false;
}

bool FlowerStackManager::RemoveAddedJob(const std::string& added, std::string_view why) {
  std::unique_lock lock(mu_);
  if (!state_) return false;
  auto it = std::find_if(state_->Added.begin(), state_->Added.end(),
                         [&added](const api::AddedJob& j) { return j.JobID == added; });
  if (it == state_->Added.end()) return false;
  state_->Added.erase(it);
  // Clients are matched by the job they came with, so the stack's own, which carry no JobID, stay.
  std::erase_if(state_->ClientNodes,
                [&added](const auto& entry) { return entry.second->JobID == added; });
  CountExpectedNodes();
  Announce(Logger::Level::kInfo, state_->Status,
           fmt::format("Flower stack job {}: added SuperNode job {} {}", state_->JobID, added,
                       EscapeForLog(why)));
  // The removed nodes may have been the failed ones, in which case a degraded stack goes back to
  // "running".
  UpdateHealth();
  return true;
}

void FlowerStackManager::RestoreStack(api::FlowerStackState state) {
  std::shared_ptr<const api::FlowerServerNode> ready;
  {
    std::unique_lock lock(mu_);
    state_ = std::move(state);
    // The manager's own name replaces whatever name the restored state carried, so events and
    // lookups agree.
    state_->Name = name_;
    // Agents could not reach a stopped server: each ready node gets a full
    // timeout from now before it counts as lost.
    const Timestamp now = Timestamp::Now();
    auto fresh = [&now](auto& node) {
      if (!node || node->Status != "ready") return;
      auto next = Copy(node);
      next->LastSeen = now;
      node = std::move(next);
    };
    fresh(state_->ServerNode);
    for (auto& [id, node] : state_->ClientNodes) fresh(node);
    if (state_->ServerNode && state_->ServerNode->Status == "ready") ready = state_->ServerNode;
  }
  if (ready) NotifyServerReady(ready);
}

bool FlowerStackManager::SetSlurmStatus(const std::string& job_id, const slurm::JobStatus& job) {
  std::unique_lock lock(mu_);
  if (!state_ || state_->JobID != job_id) return false;
  Timestamp ends;
  // An end time that cannot be parsed leaves `ends` at its default value, which is then what gets
  // stored and compared.
  if (auto t = slurm::ParseSlurmTime(job.EndTime)) ends = Timestamp::FromTimePoint(*t);
  const std::string nodes = job.NodeList == "(null)" ? "" : job.NodeList;
  // Separates what is worth an event from what is merely recorded. A new end time or node list is
  // stored and returns true, but a log line is written just for a new state or reason.
  const bool said = state_->SlurmState != job.State || state_->SlurmReason != job.Reason;
  if (!said && state_->SlurmNodes == nodes &&
      state_->SlurmEndTime.time_point() == ends.time_point()) {
    return false;
  }
  state_->SlurmState = job.State;
  state_->SlurmReason = job.Reason;
  state_->SlurmNodes = nodes;
  state_->SlurmEndTime = ends;
  if (!said) return true;
  std::string message = fmt::format("Flower stack job {}: SLURM says {}", job_id, job.State);
  // SLURM gives "None" when it has no reason to report, so it is left out of the message.
  if (!job.Reason.empty() && job.Reason != "None") {
    message += fmt::format(" ({})", EscapeForLog(job.Reason));
  }
  Announce(Logger::Level::kInfo, state_->Status, message);
  return true;
}

std::optional<api::FlowerStackState> FlowerStackManager::Requeue(const std::string& job_id,
                                                                 const slurm::JobStatus& job) {
  std::unique_lock lock(mu_);
  const int64_t restarts = job.Restarts;
  // The restart count makes this happen once per requeue: with Requeues at 1, a report of 1
  // changes nothing and a report of 2 resets the stack.
  if (!state_ || state_->JobID != job_id || restarts <= state_->Requeues) return std::nullopt;
  // Copied before the reset, so the caller still gets the earlier run's server node and added
  // jobs.
  std::optional<api::FlowerStackState> before = state_;
  const std::string from = state_->Status;
  // The nodes of the earlier run are gone; the next run registers anew.
  state_->Status = "requeued";
  state_->Requeues = restarts;
  state_->ServerNode.reset();
  state_->ClientNodes.clear();
  // Added SuperNodes joined the earlier run's SuperLink: the caller cancels
  // them, and the stack starts again at its own size.
  state_->Added.clear();
  CountExpectedNodes();
  // Back to zero so that the next run's first ready node counts as growth in CheckCompletion.
  state_->CompletedNodes = 0;
  state_->CompletionTime = Timestamp();
  // What SLURM says of the job now, in the same step: never "requeued" beside
  // the earlier run's "RUNNING".
  state_->SlurmState = job.State;
  state_->SlurmReason = job.Reason;
  state_->SlurmNodes.clear();
  state_->SlurmEndTime = Timestamp();
  Announce(Logger::Level::kWarning, from,
           fmt::format("Flower stack job {} is back in the queue (requeue {})", job_id, restarts));
  return before;
}

std::optional<api::FlowerStackState> FlowerStackManager::EndStack(const std::string& job_id,
                                                                  api::LastStack last,
                                                                  std::string_view message,
                                                                  Logger::Level level) {
  std::unique_lock lock(mu_);
  if (!state_ || state_->JobID != job_id) return std::nullopt;
  const std::string from = state_->Status;
  state_->Status = "ended";
  state_->SlurmState = last.State;
  state_->SlurmReason = last.Reason;
  // Comes before state_ is cleared and before `last` is moved, because the event needs both.
  Announce(level, from, message, {{"exit_code", last.ExitCode}});
  std::optional<api::FlowerStackState> ended = std::move(state_);
  // Moving out of an optional leaves it engaged, so without this reset IsStackActive would still
  // report a stack.
  state_.reset();
  last_ = std::move(last);
  last_->Name = name_;
  return ended;
}

std::optional<api::LastStack> FlowerStackManager::GetLastStack() const {
  std::shared_lock lock(mu_);
  return last_;
}

void FlowerStackManager::SetLastStack(std::optional<api::LastStack> last) {
  std::unique_lock lock(mu_);
  last_ = std::move(last);
  if (last_) last_->Name = name_;
}

FlowerStackManager& StackTable::Named(const std::string& name) {
  // Exclusive even for a name that exists, because the lookup may insert. The manager sits behind
  // a unique_ptr, so the returned reference stays valid as the map grows.
  std::unique_lock lock(mu_);
  auto& slot = stacks_[name];
  if (!slot) {
    slot = std::make_unique<FlowerStackManager>(logger_, name);
    if (notifier_) slot->SetNotifier(notifier_);
  }
  return *slot;
}

FlowerStackManager* StackTable::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = stacks_.find(name);
  return it == stacks_.end() ? nullptr : it->second.get();
}

std::vector<FlowerStackManager*> StackTable::All() const {
  std::shared_lock lock(mu_);
  std::vector<FlowerStackManager*> all;
  all.reserve(stacks_.size());
  // Takes a snapshot of pointers under the table's lock, which is released on return. Callers can
  // then lock the stacks one by one without holding up Named.
  for (const auto& [name, stack] : stacks_) all.push_back(stack.get());
  return all;
}

FlowerStackManager* StackTable::WithJob(const std::string& jobID) const {
  // A stack without a job reports "", so an empty ID would otherwise match an idle stack.
  if (jobID.empty()) return nullptr;
  for (FlowerStackManager* stack : All()) {
    // Each stack is locked just for its own answer, so the job may end before the caller uses the
    // pointer. Manager methods that take a job ID check it again for this reason.
    if (stack->JobID() == jobID) return stack;
  }
  return nullptr;
}

FlowerStackManager* StackTable::WithCredential(std::string_view credential) const {
  if (credential.empty()) return nullptr;
  for (FlowerStackManager* stack : All()) {
    if (stack->HoldsCredential(credential)) return stack;
  }
  return nullptr;
}

void StackTable::SetNotifier(FlowerStackManager::Notifier notifier) {
  // Named also creates stacks under this lock, so a new stack is either in the map for the loop
  // below or finds notifier_ already set.
  std::unique_lock lock(mu_);
  notifier_ = notifier;
  for (auto& [name, stack] : stacks_) stack->SetNotifier(notifier);
}

size_t StackTable::WatchCount() const {
  size_t n = 0;
  // The stacks are counted one after another, so the sum is not a snapshot of a single moment.
  for (FlowerStackManager* stack : All()) n += stack->WatchCount();
  return n;
}

}  // namespace corvane::server
