#pragma once

// The JSON records that the control server, the node agents and the client
// commands exchange. Each record has one encoder and one decoder, so the
// writer and the reader of a key can never drift apart.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/timestamp.h"

namespace corvane::api {

struct FlowerServerNode {
  std::string NodeID;
  std::string Hostname;
  std::string IP;
  int64_t ServerAppIOAPIPort = 0;
  int64_t FleetAPIPort = 0;
  int64_t ControlAPIPort = 0;
  std::string Status;
  Timestamp StartedAt;
  // What the node's agent last said: the exit status of a Flower process
  // that ended ("exited"; 128+signal for a signal) and the last lines of the
  // node's log then; when it was last heard from. Left out when unset.
  std::optional<int64_t> ExitCode;
  std::vector<std::string> LastLines;
  Timestamp LastSeen;

  json::Value ToJSON() const;
  // Reads the JSON form (keys matched regardless of case, unknown ignored).
  static Result<FlowerServerNode> FromJSON(const json::Value& v);
};

struct FlowerClientNode {
  std::string NodeID;
  std::string Hostname;
  std::string IP;
  std::string Status;
  Timestamp StartedAt;
  // What the node's agent last said: the exit status of a Flower process
  // that ended ("exited"; 128+signal for a signal) and the last lines of the
  // node's log then; when it was last heard from. Left out when unset.
  std::optional<int64_t> ExitCode;
  std::vector<std::string> LastLines;
  Timestamp LastSeen;
  // The SLURM job of a SuperNode added to a running stack; left out for the
  // nodes of the stack's own job. (Initialized for positional initializers.)
  std::string JobID = {};

  json::Value ToJSON() const;
  static Result<FlowerClientNode> FromJSON(const json::Value& v);
};

struct FlowerStackState;
// The job whose log directory holds the log of `host`'s node: the stack's
// own job, or the job of a SuperNode added to it that runs on `host` (the
// stack's own node wins where both do).
std::string NodeLogJob(const FlowerStackState& state, const std::string& host);

// A SuperNode added to a running stack: a one-node job of its own that
// starts once the stack's job runs, and what SLURM last said of it.
struct AddedJob {
  std::string JobID;
  std::string SlurmState;
  std::string SlurmReason;
  std::string SlurmNodes;
  Timestamp SubmitTime;

  json::Value ToJSON() const;
  static Result<AddedJob> FromJSON(const json::Value& v);
};

// POST /api/spin. Every field but NumNodes and PendingTimeout is an sbatch option the job is
// submitted with; an empty string or an empty optional means "not given", so
// sbatch's own default (its SBATCH_* environment, the site's configuration)
// applies. Those are left out when encoded.
struct SpinRequest {
  int64_t NumNodes = 0;
  std::string Partition;
  std::string Memory;
  std::string TimeLimit;
  std::string Account;
  std::string QOS;
  std::string Constraint;
  std::string Reservation;
  std::optional<int64_t> GPUsPerNode;  // >= 0
  std::optional<int64_t> CPUsPerTask;  // >= 1
  std::optional<bool> Exclusive;
  // The job asks for nodes no other user's job may share unless this is true.
  std::optional<bool> SharedNodes;
  // Not for sbatch: how long the job may wait in the queue before the server
  // cancels it, as ParseDuration reads it ("10m"); empty: for ever.
  std::string PendingTimeout;
  // How often the job may go back to the queue when SLURM signals its end or
  // preempts it (sbatch --requeue when above 0); not given: never by itself.
  std::optional<int64_t> Requeue;
  // How long before the job's end SLURM signals it, so the agents stop
  // Flower cleanly; empty: kDefaultStopBefore.
  std::string StopBefore;

  json::Value ToJSON() const;
  // Keys matched regardless of case, unknown keys ignored. A mistyped value
  // or a count out of its range is an error.
  static Result<SpinRequest> FromJSON(const json::Value& v);
};

// How long before a job's end SLURM signals it by default.
inline constexpr int64_t kDefaultStopBeforeSeconds = 60;

// One run on the stack's SuperLink as Flower's Control API lists it
// (ListRuns) and `flwr ls` shows it.
struct FlowerRun {
  // A uint64 in decimal: too large for a JSON number that JavaScript reads.
  std::string RunID;
  std::string FabID;  // the app, "publisher/name"
  std::string FabVersion;
  // Flower's words: "pending", "starting", "running", "finished:completed",
  // "finished:failed", "finished:stopped".
  std::string Status;
  // Flower's details of the status, "" when it gave none: a failed app's
  // error ("ServerApp failed with exception: ...").
  std::string Details;
  // Time since the run started running, to its end or to Flower's clock at
  // the listing, as `flwr ls` counts it.
  int64_t ElapsedSeconds = 0;
  // When the run reached each status; zero while it has not. Left out then.
  Timestamp PendingAt;
  Timestamp StartingAt;
  Timestamp RunningAt;
  Timestamp FinishedAt;

  json::Value ToJSON() const;
  static Result<FlowerRun> FromJSON(const json::Value& v);
};

// What the control server last heard of a stack's runs from its SuperLink,
// through the login proxy: the runs, newest first; when that list was read
// (zero: never); why the last look failed, "" when it did not (the list is
// then the one read before). Encoded into the record that holds it as
// "flower_runs" (when a list was read), "flower_runs_updated" and
// "flower_runs_error" (each when set).
struct FlowerRuns {
  std::vector<FlowerRun> Runs;
  Timestamp Updated;
  std::string Error;
};

// Stacks are named; a request without a name is the "default" stack's.
inline constexpr const char* kDefaultStackName = "default";
// A name is 1 to 32 of [a-z0-9-]: it goes into URLs, file names and the
// Flower configuration's section names unquoted.
bool IsStackName(std::string_view name);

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
  // What SLURM last said of the job while it waits ("PENDING", "Resources");
  // left out when empty.
  std::string SlurmState;
  std::string SlurmReason;
  // Once SLURM has placed the job: its nodes ("node[1-3]") and when its time
  // limit ends it (zero while unknown), from which the time left follows.
  std::string SlurmNodes;
  Timestamp SlurmEndTime;
  // How often SLURM has put the job back in the queue; each time the stack
  // starts again from "requeued". Left out when 0.
  int64_t Requeues = 0;
  // What the stack was submitted with; encoded as "request" when known.
  std::optional<SpinRequest> Request;
  // Flower's view: the runs on the stack's SuperLink. Filled in by the
  // control server's replies, never kept in the state file. (Initialized
  // here so positional initializers of the record may leave it out.)
  FlowerRuns Runs = {};
  // The stack's name; left out when empty.
  std::string Name = {};
  // The login proxy port that routes to the stack's Control API, its own for
  // its life; left out when 0 (a stack of an older server: the default
  // port).
  int64_t ProxyPort = 0;
  // SuperNodes added while the stack runs, oldest first; left out when none.
  std::vector<AddedJob> Added = {};

  json::Value ToJSON() const;
  static Result<FlowerStackState> FromJSON(const json::Value& v);
};

// How the previous stack ended, kept until the next one is submitted.
struct LastStack {
  std::string JobID;
  std::string State;     // SLURM's final state, or "CANCELLED" after a DELETE
  std::string Reason;    // SLURM's reason, when it gave one
  std::string ExitCode;  // "code:signal", when SLURM gave one
  Timestamp EndTime;
  // The stack's runs as last seen before it ended (initialized here so
  // positional initializers may leave it out).
  FlowerRuns Runs = {};
  std::string Name = {};  // the stack's; left out when empty

  json::Value ToJSON() const;
  static Result<LastStack> FromJSON(const json::Value& v);
};

// One stack's part of the state file: the live stack, how the last one of
// that name ended, and the live stack's registration credential file (a
// path, not the secret).
struct StackRecord {
  std::string Name;
  std::optional<FlowerStackState> Stack;
  std::optional<LastStack> Last;
  std::string CredentialFile;

  json::Value ToJSON() const;
  static Result<StackRecord> FromJSON(const json::Value& v);
};

// The control server's state file: every stack and the last outcome of
// each name, so a restart of the server forgets none. A file of version 1
// (one stack, before stacks had names) reads as the "default" stack's.
struct StackFile {
  static constexpr int64_t kVersion = 2;
  std::vector<StackRecord> Stacks;

  json::Value ToJSON() const;
  static Result<StackFile> FromJSON(const json::Value& v);
};

// POST /api/stacks: the body of POST /api/spin and the stack's name
// ("default" when not given).
struct StackRequest {
  std::string Name = kDefaultStackName;
  SpinRequest Spin;

  json::Value ToJSON() const;
  static Result<StackRequest> FromJSON(const json::Value& v);
};

// POST /api/stacks/{name}/scale: SuperNodes to add (delta > 0) or, newest
// first, to remove from those added (delta < 0).
struct ScaleRequest {
  int64_t Delta = 0;
  // sbatch options for the added SuperNodes' jobs where they differ from the
  // stack's (a spin request's keys; num_nodes is not read).
  SpinRequest Options;

  json::Value ToJSON() const;
  static Result<ScaleRequest> FromJSON(const json::Value& v);
};

// GET /api/stacks: the live stacks and how the last stack of each name
// ended, both by name.
struct StacksReply {
  std::vector<FlowerStackState> Stacks;
  std::vector<LastStack> Ended;

  json::Value ToJSON() const;
  static Result<StacksReply> FromJSON(const json::Value& v);
};

// The reply of every /api/spin method.
struct SpinResponse {
  bool Success = false;
  std::string JobID;
  std::string Message;
  std::optional<FlowerStackState> State;
  std::optional<LastStack> Last;  // only when there is no stack

  json::Value ToJSON() const;
  static Result<SpinResponse> FromJSON(const json::Value& v);
};

// GET /health.
struct HealthReply {
  std::string Status = "healthy";
  Timestamp Time;  // encoded in whole seconds

  json::Value ToJSON() const;
  static Result<HealthReply> FromJSON(const json::Value& v);
};

// What SLURM's tools said for GET /api/monitoring, each as the tool printed
// it; a tool that failed leaves its key out.
struct SlurmInfo {
  std::optional<std::string> CurrentJobDetail;  // scontrol show job, of each stack's job
  std::optional<std::string> Jobs;              // squeue of the user
  std::optional<std::string> Nodes;             // sinfo
  std::optional<std::string> User;              // whose jobs Jobs lists

  json::Value ToJSON() const;
  static Result<SlurmInfo> FromJSON(const json::Value& v);
};

// GET /api/monitoring.
struct MonitoringReply {
  Timestamp Time;                               // encoded in whole seconds
  std::optional<FlowerStackState> FlowerStack;  // the "default" stack; null without one
  SlurmInfo Slurm;
  std::vector<FlowerStackState> FlowerStacks = {};  // every live stack, by name

  json::Value ToJSON() const;
  static Result<MonitoringReply> FromJSON(const json::Value& v);
};

// The header of every registration that carries the job's credential, and the
// variable in which the job script names the credential's file for the agents.
inline constexpr const char* kJobCredentialHeader = "X-Corvane-Job-Credential";
inline constexpr const char* kJobCredentialFileVariable = "CORVANE_JOB_CREDENTIAL_FILE";
// Set in the job of a SuperNode added to a running stack: the stack's own
// job, whose server node and CA the agent joins.
inline constexpr const char* kStackJobVariable = "CORVANE_STACK_JOB_ID";

// POST /api/flower/server. Hostname, a plain name, is left out when empty.
struct ServerRegisterRequest {
  std::string IP;
  int64_t ServerAppIOAPIPort = 0;
  int64_t FleetAPIPort = 0;
  int64_t ControlAPIPort = 0;
  std::string Hostname;

  json::Value ToJSON() const;
  static Result<ServerRegisterRequest> FromJSON(const json::Value& v);
};

// POST /api/flower/client.
struct ClientRegisterRequest {
  std::string IP;
  std::string Hostname;
  // The agent's own job when it is a SuperNode added to the stack; left out
  // for the nodes of the stack's own job.
  std::string JobID = {};

  json::Value ToJSON() const;
  static Result<ClientRegisterRequest> FromJSON(const json::Value& v);
};

// POST /api/flower/heartbeat: a registered node's agent says it is still
// there ("ready"), or that one of its Flower processes ended ("exited", with
// its exit status and the last lines of the node's log).
struct NodeHeartbeat {
  std::string Role;  // "server" or "client"
  std::string IP;    // as registered: names the node
  std::string Hostname;
  std::string State;  // "ready", "exited", or "stopped" (on SLURM's signal of the job's end)
  std::optional<int64_t> ExitCode;
  std::vector<std::string> LastLines;
  std::string JobID = {};  // as in ClientRegisterRequest

  json::Value ToJSON() const;
  static Result<NodeHeartbeat> FromJSON(const json::Value& v);
};

// The reply to an accepted registration.
struct RegisteredBody {
  std::string Status = "registered";

  json::Value ToJSON() const;
  static Result<RegisteredBody> FromJSON(const json::Value& v);
};

// The body of a refused request that is not a SpinResponse: a registration,
// a long-poll, the job's log.
struct ErrorBody {
  std::string Error;

  json::Value ToJSON() const;
  static Result<ErrorBody> FromJSON(const json::Value& v);
};

json::Value RegisteredReply();
json::Value ErrorReply(const std::string& text);

}  // namespace corvane::api
