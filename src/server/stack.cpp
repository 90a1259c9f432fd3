#include "server/stack.h"

#include <mutex>

#include <fmt/format.h>

namespace corvane::server {

void FlowerStackManager::InitializeStack(const std::string& job_id, int64_t num_nodes,
                                         std::optional<api::SpinRequest> request) {
  std::unique_lock lock(mu_);
  api::FlowerStackState s;
  s.JobID = job_id;
  s.Status = "pending";
  s.NumNodes = num_nodes;
  s.StartTime = Timestamp::Now();
  s.ExpectedNodes = num_nodes + 1;
  s.Request = std::move(request);
  state_ = std::move(s);
  Announce(Logger::Level::kSuccess, "", fmt::format("Flower stack job submitted: {}", job_id));
}

void FlowerStackManager::Announce(Logger::Level level, std::string_view from,
                                  std::string_view message, Logger::Fields extra) const {
  Logger::Fields fields = {{"job_id", state_->JobID},
                           {"from", std::string(from)},
                           {"to", state_->Status},
                           {"slurm_state", state_->SlurmState},
                           {"reason", state_->SlurmReason}};
  for (auto& field : extra) fields.push_back(std::move(field));
  logger_.Event(level, fields, message);
}

Status FlowerStackManager::RegisterServerNode(std::shared_ptr<const api::FlowerServerNode> node) {
  {
    std::unique_lock lock(mu_);
    if (!state_) return Error("stack not initialized");
    state_->ServerNode = node;
    const std::string from = state_->Status;
    state_->Status = "starting";
    if (from != state_->Status) {
      Announce(Logger::Level::kInfo, from,
               fmt::format("Flower stack job {}: the server node is up, waiting for the clients",
                           state_->JobID));
    }
    CheckCompletion();
    logger_.Debug("Server node recorded: {} (IP: {})", node->NodeID, node->IP);
  }
  if (node->Status == "ready") NotifyServerReady(node);
  return Status::Ok();
}

void FlowerStackManager::NotifyServerReady(std::shared_ptr<const api::FlowerServerNode> node) {
  std::map<uint64_t, ServerReadyCallback> fire;
  {
    std::unique_lock lock(mu_);
    fire.swap(watchers_);
  }
  server_ready_.notify_all();
  if (fire.empty()) return;
  auto run = [fire = std::move(fire), node] {
    for (const auto& [id, cb] : fire) cb(node);
  };
  if (notifier_) return notifier_(std::move(run));
  run();
}

size_t FlowerStackManager::WatchCount() const {
  std::shared_lock lock(mu_);
  return watchers_.size();
}

uint64_t FlowerStackManager::WatchServerReady(ServerReadyCallback cb) {
  std::shared_ptr<const api::FlowerServerNode> ready;
  {
    std::unique_lock lock(mu_);
    if (state_ && state_->ServerNode && state_->ServerNode->Status == "ready") {
      ready = state_->ServerNode;
    } else {
      uint64_t id = next_watch_++;
      watchers_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb(ready);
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
  CheckCompletion();
  logger_.Debug("Client node recorded: {} (IP: {})", node->NodeID, node->IP);
  return Status::Ok();
}

void FlowerStackManager::CheckCompletion() {
  int64_t ready = state_->ServerNode && state_->ServerNode->Status == "ready" ? 1 : 0;
  for (const auto& [id, client] : state_->ClientNodes) {
    if (client->Status == "ready") ++ready;
  }
  const bool grew = ready > state_->CompletedNodes;
  state_->CompletedNodes = ready;
  // Only a node that became ready completes (or re-completes) the stack.
  if (!grew || ready < state_->ExpectedNodes) return;
  const std::string from = state_->Status;
  state_->Status = "running";
  state_->CompletionTime = Timestamp::Now();
  Announce(
      Logger::Level::kSuccess, from,
      fmt::format("Flower stack fully deployed! All {} nodes are ready", state_->ExpectedNodes));
}

Result<std::shared_ptr<const api::FlowerServerNode>> FlowerStackManager::GetServerInfo(
    std::chrono::milliseconds timeout) const {
  // A bound of zero or less gives up before looking, as the caller asked.
  if (timeout <= std::chrono::milliseconds::zero()) {
    return Error("timeout waiting for server node to be ready");
  }
  std::shared_lock lock(mu_);
  auto ready = [this] {
    return state_ && state_->ServerNode && state_->ServerNode->Status == "ready";
  };
  if (!server_ready_.wait_for(lock, timeout, ready)) {
    return Error("timeout waiting for server node to be ready");
  }
  return state_->ServerNode;
}

std::optional<api::FlowerStackState> FlowerStackManager::GetState() const {
  std::shared_lock lock(mu_);
  if (!state_) return std::nullopt;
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

void FlowerStackManager::RestoreStack(api::FlowerStackState state) {
  std::shared_ptr<const api::FlowerServerNode> ready;
  {
    std::unique_lock lock(mu_);
    state_ = std::move(state);
    if (state_->ServerNode && state_->ServerNode->Status == "ready") ready = state_->ServerNode;
  }
  if (ready) NotifyServerReady(ready);
}

bool FlowerStackManager::SetSlurmStatus(const std::string& job_id, const slurm::JobStatus& job) {
  std::unique_lock lock(mu_);
  if (!state_ || state_->JobID != job_id) return false;
  Timestamp ends;
  if (auto t = slurm::ParseSlurmTime(job.EndTime)) ends = Timestamp::FromTimePoint(*t);
  const std::string nodes = job.NodeList == "(null)" ? "" : job.NodeList;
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
  if (!job.Reason.empty() && job.Reason != "None") {
    message += fmt::format(" ({})", EscapeForLog(job.Reason));
  }
  Announce(Logger::Level::kInfo, state_->Status, message);
  return true;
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
  Announce(level, from, message, {{"exit_code", last.ExitCode}});
  std::optional<api::FlowerStackState> ended = std::move(state_);
  state_.reset();
  last_ = std::move(last);
  return ended;
}

std::optional<api::LastStack> FlowerStackManager::GetLastStack() const {
  std::shared_lock lock(mu_);
  return last_;
}

void FlowerStackManager::SetLastStack(std::optional<api::LastStack> last) {
  std::unique_lock lock(mu_);
  last_ = std::move(last);
}

}  // namespace corvane::server
