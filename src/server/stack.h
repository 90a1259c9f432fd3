#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "util/json.h"
#include "util/logger.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace corvane {

struct FlowerServerNode {
  std::string NodeID;
  std::string Hostname;
  std::string IP;
  std::string SuperlinkAddress;
  int64_t ServerAppIOAPIPort = 0;
  int64_t FleetAPIPort = 0;
  int64_t ControlAPIPort = 0;
  std::string SuperexecAddress;
  std::string Status;
  Timestamp StartedAt;

  json::Value ToJSON() const;
  // Reads the JSON form (keys matched regardless of case, unknown ignored).
  static Result<FlowerServerNode> FromJSON(const json::Value& v);
};

struct FlowerClientNode {
  std::string NodeID;
  std::string Hostname;
  std::string IP;
  std::string SupernodeAddress;
  int64_t ClientAppIOAPIPort = 0;
  std::string SuperexecAddress;
  std::string Status;
  Timestamp StartedAt;

  json::Value ToJSON() const;
};

struct FlowerStackState {
  std::string JobID;
  std::string Status;
  int64_t NumNodes = 0;
  std::shared_ptr<const FlowerServerNode> ServerNode;
  std::map<std::string, std::shared_ptr<const FlowerClientNode>> ClientNodes;
  Timestamp StartTime;
  Timestamp CompletionTime;
  int64_t ExpectedNodes = 0;
  int64_t CompletedNodes = 0;

  json::Value ToJSON() const;
};

// The one stack the control server knows of, behind one reader-writer lock.
// Node records handed in are never changed afterwards; GetState returns deep
// copies that share nothing with the manager.
class FlowerStackManager {
 public:
  explicit FlowerStackManager(const Logger& logger) : logger_(logger) {}

  void InitializeStack(const std::string& job_id, int64_t num_nodes);
  Status RegisterServerNode(std::shared_ptr<const FlowerServerNode> node);
  Status RegisterClientNode(std::shared_ptr<const FlowerClientNode> node);
  // Polls every 500 ms, without the lock between polls, until a ready server
  // node exists or the timeout passes.
  Result<std::shared_ptr<const FlowerServerNode>> GetServerInfo(
      std::chrono::milliseconds timeout) const;
  std::optional<FlowerStackState> GetState() const;
  void ClearState();
  bool IsStackRunning() const;

 private:
  void checkCompletion();  // REQUIRES: mu_ held exclusively

  mutable std::shared_mutex mu_;
  std::optional<FlowerStackState> state_;
  const Logger& logger_;
};

std::unique_ptr<FlowerStackManager> NewFlowerStackManager(const Logger& logger);

}  // namespace corvane
