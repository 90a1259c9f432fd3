#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/wire.h"
#include "slurm/job.h"
#include "util/logger.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace corvane::server {

// How a node is keyed in its stack: "client-10.0.0.2", and for a SuperNode
// added in a job of its own "client-10.0.0.2-job42", so that two agents on one
// node never share a record.
std::string ClientNodeID(std::string_view role, std::string_view ip, std::string_view addedJob);

// The words of a 404 for `name`'s stack: the old ones for the default stack.
std::string NoStackMessage(const std::string& name);

// One named stack of the control server, behind one reader-writer lock: the
// live stack, how the last one of its name ended, and the live stack's
// registration credential. Node records handed in are never changed
// afterwards; GetState returns deep copies that share nothing with the
// manager.
class FlowerStackManager {
 public:
  FlowerStackManager(const Logger& logger, std::string name = api::kDefaultStackName)
      : name_(std::move(name)), logger_(logger) {}

  const std::string& name() const { return name_; }
  // The live stack's job, "" without one.
  std::string JobID() const;

  // The registration credential of the stack's job: its file and its value,
  // which HoldsCredential compares in constant time.
  void SetCredential(std::string file, std::string secret);
  std::string CredentialFile() const;
  bool HoldsCredential(std::string_view presented) const;
  // Forgets the credential; returns its file ("" when there was none).
  std::string TakeCredential();

  // `request`, when given, is kept in the state to show what the job asked for.
  // `proxyPort` is the login proxy port routed to it.
  void InitializeStack(const std::string& job_id, int64_t num_nodes,
                       std::optional<api::SpinRequest> request = std::nullopt,
                       int64_t proxyPort = 0);
  // Records the server node and wakes the blocking waiters (GetServerInfo).
  // The held watchers wait for WakeServerWatchers, so the registration's own
  // reply can go out first.
  Status RegisterServerNode(std::shared_ptr<const api::FlowerServerNode> node);
  Status RegisterClientNode(std::shared_ptr<const api::FlowerClientNode> node);
  // Waits, without holding the lock, until a ready server node exists or the
  // timeout passes; a registration wakes every waiter at once.
  Result<std::shared_ptr<const api::FlowerServerNode>> GetServerInfo(
      std::chrono::milliseconds timeout) const;

  // For waiters that hold no thread: `cb` runs once with the ready server
  // node, at once when there is one, else through the notifier (never under
  // the lock). `ticket` is null at once; else the callback keeps it until its
  // own work is done (its reply handed to its connection): the next batch of
  // watchers waits for every ticket of the one before. Returns an ID for
  // Unwatch, 0 when `cb` already ran.
  using ServerReadyCallback = std::function<void(std::shared_ptr<const api::FlowerServerNode> node,
                                                 std::shared_ptr<const void> ticket)>;
  uint64_t WatchServerReady(ServerReadyCallback cb);
  // Hands `node` to every watcher waiting now, kWakeBatch at a time through
  // the notifier, at most kWakeBatchesUnderWay batches whose tickets are not
  // all let go, so no thread that carries the replies gets thousands at once.
  void WakeServerWatchers(std::shared_ptr<const api::FlowerServerNode> node);
  static constexpr size_t kWakeBatch = 128;
  static constexpr size_t kWakeBatchesUnderWay = 4;
  // Drops a watch that has not fired; harmless when it has.
  void Unwatch(uint64_t id);
  // Watches waiting now: the held long-polls.
  size_t WatchCount() const;
  // Where the watchers' callbacks run, a batch per task: by default on the
  // thread that wakes them or lets go of a batch's last ticket. Set it
  // before any watch.
  using Notifier = std::function<void(std::function<void()>)>;
  void SetNotifier(Notifier notifier) { notifier_ = std::move(notifier); }
  std::optional<api::FlowerStackState> GetState() const;
  // True while a job exists for the stack: "pending", "starting", "running",
  // "degraded", "stopping", "requeued".
  bool IsStackActive() const;

  // Records what a registered node's agent says of it, heard at `now`: the
  // node is "ready" again or "exited" (with its exit code and last lines). A
  // running stack with a node lost or exited is "degraded", and running again
  // once all are ready. Fails with kBusy when `job_id` is no longer the
  // stack's job, kNotFound when the stack has no such node. Returns true when
  // a state changed (not merely the time it was last heard from).
  Result<bool> RecordHeartbeat(const std::string& job_id, const api::NodeHeartbeat& beat,
                               Timestamp now);
  // Marks "lost" every ready node last heard from longer than `timeout`
  // before `now`. Returns true when that changed anything.
  bool MarkLostNodes(Timestamp now, std::chrono::milliseconds timeout);

  // SuperNodes added to the running stack of `job_id`, each a job of its
  // own; they count among the expected nodes. Fails when `job_id` is no
  // longer the stack's job.
  Status AddJobs(const std::string& job_id, std::vector<api::AddedJob> jobs);
  // The added SuperNodes' jobs, oldest first; empty without a stack.
  std::vector<api::AddedJob> AddedJobs() const;
  // Whether `added` is one of the stack's added jobs.
  bool HasAddedJob(const std::string& added) const;
  // Records what SLURM says of an added job. Returns true when that changed
  // anything.
  bool SetAddedJobStatus(const std::string& added, const slurm::JobStatus& job);
  // The added job `added` is gone (cancelled or ended, `why`): it and its
  // nodes leave the stack. Returns true when it was the stack's.
  bool RemoveAddedJob(const std::string& added, std::string_view why);

  // Takes back a stack read from the state file.
  void RestoreStack(api::FlowerStackState state);
  // Records what SLURM says of the job, if it is still `job_id`'s stack.
  // Returns true when that changed anything.
  bool SetSlurmStatus(const std::string& job_id, const slurm::JobStatus& job);
  // SLURM put `job_id` back in the queue (`job`'s restart count went up): the
  // stack is "requeued", without the nodes of its earlier run, until the
  // next run's agents register. Returns the stack as it was, for its route;
  // nullopt when nothing changed.
  std::optional<api::FlowerStackState> Requeue(const std::string& job_id,
                                               const slurm::JobStatus& job);
  // Ends the stack of `job_id` (if it is still the current one) and keeps
  // `last` as the outcome; `message` is the ended event's log line. Returns
  // the ended stack, if there was one.
  std::optional<api::FlowerStackState> EndStack(const std::string& job_id, api::LastStack last,
                                                std::string_view message,
                                                Logger::Level level = Logger::Level::kWarning);

  std::optional<api::LastStack> GetLastStack() const;
  void SetLastStack(std::optional<api::LastStack> last);

 private:
  // After a node registered (`addedNode`: an added SuperNode). REQUIRES: mu_
  // held exclusively.
  void CheckCompletion(bool addedNode = false);
  // Ready nodes; with `ownJobOnly`, those of the stack's own job alone.
  // REQUIRES: mu_ held, a stack.
  int64_t ReadyNodes(bool ownJobOnly = false) const;
  // The stack's own nodes and one per added SuperNode's job. REQUIRES: mu_
  // held exclusively, a stack.
  void CountExpectedNodes();
  // One log event per change a user sees: the stack's status, or what SLURM
  // says of its job. REQUIRES: mu_ held.
  void Announce(Logger::Level level, std::string_view from, std::string_view message,
                Logger::Fields extra = {}) const;
  // Counts the ready nodes and moves a running stack to "degraded" and back
  // as its nodes fail and recover. REQUIRES: mu_ held exclusively.
  void UpdateHealth();
  // A server node became ready again without a registration of its own to
  // answer first: every waiter goes now. REQUIRES: mu_ not held.
  void NotifyServerReady(std::shared_ptr<const api::FlowerServerNode> node);

  const std::string name_;
  mutable std::shared_mutex mu_;
  mutable std::condition_variable_any server_ready_;
  std::string credential_file_;  // guarded by mu_
  std::string credential_;       // guarded by mu_
  std::optional<api::FlowerStackState> state_;
  std::optional<api::LastStack> last_;
  std::map<uint64_t, ServerReadyCallback> watchers_;  // guarded by mu_
  uint64_t next_watch_ = 1;                           // guarded by mu_
  Notifier notifier_;
  const Logger& logger_;
};

// Every stack of the control server by name. A name, once used, keeps its
// manager (and so its last outcome) while the server runs, so the pointers
// handed out stay valid and nobody holds the table's lock while asking a
// stack anything.
class StackTable {
 public:
  explicit StackTable(const Logger& logger) : logger_(logger) {}

  // The stack of `name` (a valid name), made on first use.
  FlowerStackManager& Named(const std::string& name);
  // The stack of `name`; null when no stack ever had that name.
  FlowerStackManager* Find(const std::string& name) const;
  // Every stack, by name.
  std::vector<FlowerStackManager*> All() const;
  // The stack whose live job is `jobID`, or that holds `credential`; null
  // when none does.
  FlowerStackManager* WithJob(const std::string& jobID) const;
  FlowerStackManager* WithCredential(std::string_view credential) const;
  // Given to every stack, those made later included.
  void SetNotifier(FlowerStackManager::Notifier notifier);
  // Held long-polls over all stacks.
  size_t WatchCount() const;

 private:
  const Logger& logger_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<FlowerStackManager>> stacks_;  // guarded by mu_
  FlowerStackManager::Notifier notifier_;                              // guarded by mu_
};

}  // namespace corvane::server
