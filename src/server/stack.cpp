#include "server/stack.h"

#include <mutex>

namespace corvane {

json::Value FlowerServerNode::ToJSON() const {
  json::Value v = json::Value::object();
  v["node_id"] = NodeID;
  v["hostname"] = Hostname;
  v["ip"] = IP;
  v["superlink_address"] = SuperlinkAddress;
  v["server_app_io_api_port"] = ServerAppIOAPIPort;
  v["fleet_api_port"] = FleetAPIPort;
  v["control_api_port"] = ControlAPIPort;
  v["superexec_address"] = SuperexecAddress;
  v["status"] = Status;
  v["started_at"] = StartedAt.RFC3339Nano();
  return v;
}

Result<FlowerServerNode> FlowerServerNode::FromJSON(const json::Value& v) {
  auto r = json::FieldReader::Of(v);
  if (!r.ok()) return r.error();
  FlowerServerNode n;
  std::string started_at;
  for (::corvane::Status st : {r->String("node_id", &n.NodeID), r->String("hostname", &n.Hostname),
                    r->String("ip", &n.IP), r->String("superlink_address", &n.SuperlinkAddress),
                    r->Int64("server_app_io_api_port", &n.ServerAppIOAPIPort),
                    r->Int64("fleet_api_port", &n.FleetAPIPort),
                    r->Int64("control_api_port", &n.ControlAPIPort),
                    r->String("superexec_address", &n.SuperexecAddress),
                    r->String("status", &n.Status), r->String("started_at", &started_at)}) {
    if (!st.ok()) return st.error();
  }
  return n;
}

json::Value FlowerClientNode::ToJSON() const {
  json::Value v = json::Value::object();
  v["node_id"] = NodeID;
  v["hostname"] = Hostname;
  v["ip"] = IP;
  v["supernode_address"] = SupernodeAddress;
  v["client_app_io_api_port"] = ClientAppIOAPIPort;
  v["superexec_address"] = SuperexecAddress;
  v["status"] = Status;
  v["started_at"] = StartedAt.RFC3339Nano();
  return v;
}

json::Value FlowerStackState::ToJSON() const {
  json::Value v = json::Value::object();
  v["job_id"] = JobID;
  v["status"] = Status;
  v["num_nodes"] = NumNodes;
  if (ServerNode) v["server_node"] = ServerNode->ToJSON();
  json::Value clients = json::Value::object();
  for (const auto& [id, node] : ClientNodes) clients[id] = node->ToJSON();  // std::map: sorted
  v["client_nodes"] = clients;
  v["start_time"] = StartTime.RFC3339Nano();
  v["completion_time"] = CompletionTime.RFC3339Nano();
  v["expected_nodes"] = ExpectedNodes;
  v["completed_nodes"] = CompletedNodes;
  return v;
}

std::unique_ptr<FlowerStackManager> NewFlowerStackManager(const Logger& logger) {
  return std::make_unique<FlowerStackManager>(logger);
}

void FlowerStackManager::InitializeStack(const std::string& job_id, int64_t num_nodes) {
  std::unique_lock lock(mu_);
  FlowerStackState s;
  s.JobID = job_id;
  s.Status = "pending";
  s.NumNodes = num_nodes;
  s.StartTime = Timestamp::Now();
  s.ExpectedNodes = num_nodes + 1;
  state_ = std::move(s);
}

Status FlowerStackManager::RegisterServerNode(std::shared_ptr<const FlowerServerNode> node) {
  {
    std::unique_lock lock(mu_);
    if (!state_) return Error("stack not initialized");
    state_->ServerNode = node;
    state_->Status = "starting";
    if (node->Status == "ready") {
      state_->CompletedNodes++;
      checkCompletion();
    }
    logger_.Info("Server node registered: {} (IP: {})", node->NodeID, node->IP);
  }
  if (node->Status == "ready") notifyServerReady(node);
  return Status::Ok();
}

void FlowerStackManager::notifyServerReady(std::shared_ptr<const FlowerServerNode> node) {
  std::map<uint64_t, ServerReadyCallback> fire;
  {
    std::unique_lock lock(mu_);
    fire.swap(watchers_);
  }
  server_ready_.notify_all();
  for (auto& [id, cb] : fire) cb(node);
}

uint64_t FlowerStackManager::WatchServerReady(ServerReadyCallback cb) {
  std::shared_ptr<const FlowerServerNode> ready;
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

Status FlowerStackManager::RegisterClientNode(std::shared_ptr<const FlowerClientNode> node) {
  std::unique_lock lock(mu_);
  if (!state_) return Error("stack not initialized");
  state_->ClientNodes[node->NodeID] = node;
  if (node->Status == "ready") {
    state_->CompletedNodes++;
    checkCompletion();
  }
  logger_.Info("Client node registered: {} (IP: {})", node->NodeID, node->IP);
  return Status::Ok();
}

void FlowerStackManager::checkCompletion() {
  if (state_->CompletedNodes < state_->ExpectedNodes) return;
  state_->Status = "running";
  state_->CompletionTime = Timestamp::Now();
  logger_.Success("Flower stack fully deployed! All {} nodes are ready", state_->ExpectedNodes);
}

Result<std::shared_ptr<const FlowerServerNode>> FlowerStackManager::GetServerInfo(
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

std::optional<FlowerStackState> FlowerStackManager::GetState() const {
  std::shared_lock lock(mu_);
  if (!state_) return std::nullopt;
  FlowerStackState copy = *state_;
  if (copy.ServerNode) copy.ServerNode = std::make_shared<const FlowerServerNode>(*copy.ServerNode);
  for (auto& [id, node] : copy.ClientNodes) node = std::make_shared<const FlowerClientNode>(*node);
  return copy;
}

void FlowerStackManager::ClearState() {
  std::unique_lock lock(mu_);
  state_.reset();
  logger_.Info("Flower stack state cleared");
}

bool FlowerStackManager::IsStackRunning() const {
  std::shared_lock lock(mu_);
  return state_ && (state_->Status == "starting" || state_->Status == "running");
}

}  // namespace corvane
