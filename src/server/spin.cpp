// /api/spin (the default stack) and /api/stacks (every stack by name):
// submit, report and cancel a stack's job.
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "api/paths.h"
#include "home/paths.h"
#include "server/control_server.h"
#include "slurm/jobscript.h"
#include "util/file.h"
#include "util/secret.h"

namespace corvane::server {
namespace {

void Reply(http::Response& res, int status, const api::SpinResponse& r) {
  http::WriteJSON(res, status, r.ToJSON());
}

// For refusals with nothing to show but the message: no job ID, state or last stack. Answers that
// have one of these build their SpinResponse themselves, such as the 409 for a running stack.
void Fail(http::Response& res, int status, const std::string& message) {
  Reply(res, status, api::SpinResponse{false, "", message, std::nullopt, std::nullopt});
}

// Bad JSON and a record that does not fit both come back as an error, which the callers turn into
// the same 400.
template <typename Record>
Result<Record> DecodeBody(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  return Record::FromJSON(v.value());
}

constexpr const char* kBadName = "A stack name is 1 to 32 of a-z, 0-9 and -";

}  // namespace

// The name is fixed here, so the body is a bare SpinRequest. From there on the default stack takes
// the same path as a named one.
void ControlServer::HandleSpin(const http::Request& req, http::Response& res) {
  const std::string name = api::kDefaultStackName;
  if (req.method == "POST") {
    auto decoded = DecodeBody<api::SpinRequest>(req.body);
    if (!decoded.ok()) return Fail(res, 400, "Invalid request body");
    return SpinUp(name, decoded.value(), res);
  }
  if (req.method == "GET") return SpinStatus(name, res);
  if (req.method == "DELETE") return SpinDown(name, res);
  http::MethodNotAllowed(res);
}

void ControlServer::HandleStacks(const http::Request& req, http::Response& res) {
  if (req.method == "POST") {
    auto decoded = DecodeBody<api::StackRequest>(req.body);
    if (!decoded.ok()) return Fail(res, 400, "Invalid request body");
    // Checked before SpinUp, which creates the stack's entry through Named and puts the name into
    // the script's file name.
    if (!api::IsStackName(decoded->Name)) return Fail(res, 400, kBadName);
    return SpinUp(decoded->Name, decoded->Spin, res);
  }
  if (req.method != "GET") return http::MethodNotAllowed(res);
  api::StacksReply reply;
  for (FlowerStackManager* stack : stacks_.All()) {
    // The two lists are filled independently: a manager can appear under Stacks, under Ended,
    // under both or under neither.
    if (auto state = stack->GetState()) {
      if (runs_) state->Runs = runs_->Get(state->JobID);
      reply.Stacks.push_back(std::move(*state));
    }
    if (auto last = stack->GetLastStack()) reply.Ended.push_back(std::move(*last));
  }
  http::WriteJSON(res, 200, reply.ToJSON());
}

void ControlServer::HandleStack(const http::Request& req, http::Response& res) {
  // Relies on the router to pass only paths that begin with the prefix; substr throws if the path
  // is shorter than it.
  std::string name = req.path.substr(std::string_view(api::paths::kStackPrefix).size());
  // The scale suffix is taken off before the name is checked, since the whole tail is not a valid
  // name: "demo/scale" becomes "demo". A tail that is nothing but the suffix fails the size test
  // and is refused as a bad name further down.
  if (const std::string_view scale = api::paths::kScaleSuffix;
      name.size() > scale.size() && name.ends_with(scale)) {
    name.resize(name.size() - scale.size());
    if (!api::IsStackName(name)) return Fail(res, 400, kBadName);
    if (req.method != "POST") return http::MethodNotAllowed(res);
    return ScaleStack(name, req, res);
  }
  if (!api::IsStackName(name)) return Fail(res, 400, kBadName);
  if (req.method == "GET") return SpinStatus(name, res);
  if (req.method == "DELETE") return SpinDown(name, res);
  http::MethodNotAllowed(res);
}

// Runs from the check for an active stack to the recorded job under one hold of mu_, sbatch
// included. The stack is initialised last, once a job ID is known, so a failure before that leaves
// no active stack behind and the name can be spun again.
void ControlServer::SpinUp(const std::string& name, const api::SpinRequest& spin,
                           http::Response& res) {
  if (spin.NumNodes < 1) return Fail(res, 400, "num_nodes must be at least 1");
  // The job asks for one node more; that count must not overflow.
  if (spin.NumNodes == std::numeric_limits<int64_t>::max()) {
    return Fail(res, 400, "Invalid request body");
  }

  // One step from "no stack" to a submitted job: two POSTs at once can never
  // submit two jobs, and a job still waiting in the queue is never forgotten.
  std::lock_guard lock(mu_);
  // Named yields a manager even for a name not used so far, where the Find of SpinStatus and
  // SpinDown may return null.
  FlowerStackManager& stack = stacks_.Named(name);
  if (stack.IsStackActive()) {
    const std::string message = name == api::kDefaultStackName
                                    ? "A Flower stack is already running"
                                    : fmt::format("Flower stack {} is already running", name);
    return Reply(res, 409, api::SpinResponse{false, "", message, stack.GetState(), std::nullopt});
  }

  // Picked here but recorded only by InitializeStack below. The lock is held in between, so
  // another spin cannot pick at the same time.
  auto proxyPort = PickProxyPort(name);
  if (!proxyPort.ok()) {
    return Fail(res, 503, fmt::format("No room for another stack: {}", proxyPort.message()));
  }
  auto credential = NewCredential();
  if (!credential.ok()) {
    logger_.Error("Failed to make the job's registration credential: {}", credential.message());
    return Fail(res, 500, "Failed to create job script");
  }
  const std::string credentialFile = credential->first;
  // The manager gets the secret, by which AdmitRegistration finds the stack, while the script is
  // given only the file's path. It is set before the submission because the job may start at once.
  stack.SetCredential(credentialFile, std::move(credential->second));
  // Until a job holds it, the credential goes with any failure below.
  bool submitted_ok = false;
  // A scope guard, so that the early returns below need no cleanup of their own. It reads the flag
  // through a pointer when the function ends, not when it is built. Being declared after the lock,
  // it is destroyed first, so DropCredential still runs with mu_ held.
  struct Drop {
    ControlServer* s;
    FlowerStackManager* stack;
    bool* kept;
    ~Drop() {
      if (!*kept) s->DropCredential(*stack);
    }
  } drop{this, &stack, &submitted_ok};

  auto script = slurm::CreateFlowerStackScript(spin, slurm::APIHostForJobs(config_.host),
                                               config_.port, credentialFile, config_.insecureHTTP);
  if (!script.ok()) {
    logger_.Error("Failed to create job script: {}", script.message());
    return Fail(res, 500, "Failed to create job script");
  }
  auto tmpDir = home::GetCorvaneTempDir();
  if (!tmpDir.ok()) {
    logger_.Error("Failed to get temp directory: {}", tmpDir.message());
    return Fail(res, 500, "Failed to access temp directory");
  }
  // SLURM cannot start a job whose output file it cannot create.
  if (auto logsDir = home::GetCorvaneLogsDir(); logsDir.ok()) {
    (void)CreateDirectory(logsDir.value(), home::kHomeDirMode);
  }
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Named per stack: two stacks spun in one second must not share a script.
  std::string scriptPath =
      JoinPath({tmpDir.value(), fmt::format("flower_stack_{}_{}.sh", name, seconds)});
  if (Status st = WriteFile(scriptPath, script.value(), home::kHomeFileMode, home::kHomeDirMode);
      !st.ok()) {
    logger_.Error("Failed to write job script: {}", st.message());
    return Fail(res, 500, "Failed to write job script");
  }
  slurm::CommandResult submitted = slurm_.Submit(scriptPath, slurm::SbatchOptions(spin));
  // A command that failed and one that printed no job ID are told apart here, because the user
  // needs a different message for each. Both leave submitted_ok false, so the credential is
  // dropped.
  if (submitted.Error) {
    // sbatch's own words ("invalid partition specified") are what the user
    // needs to fix the request.
    std::string message = fmt::format("Failed to submit job: command execution failed: {}",
                                      submitted.Error->message());
    if (std::string reason = slurm::ToolReason(submitted.Output); !reason.empty()) {
      message += ": " + reason;
    }
    logger_.Error("{}", EscapeForLog(message));  // sbatch may echo request values
    return Fail(res, 500, message);
  }
  std::string jobID = slurm::ParseJobID(submitted.Output);
  if (jobID.empty()) {
    // A stack without a job ID could be neither watched nor cancelled.
    std::string message = "Failed to submit job: sbatch printed no job ID";
    if (std::string reason = slurm::ToolReason(submitted.Output); !reason.empty()) {
      message += ": " + reason;
    }
    logger_.Error("{}", EscapeForLog(message));
    return Fail(res, 500, message);
  }

  // From here on a job holds the credential, and dropping it would have AdmitRegistration refuse
  // that job's nodes. The flag must not be set before the job ID is known.
  submitted_ok = true;
  stack.InitializeStack(jobID, spin.NumNodes, spin, proxyPort.value());
  // Clears how the name's previous stack ended; otherwise HandleStacks would list that end beside
  // the new stack.
  stack.SetLastStack(std::nullopt);
  persist();
  WatchClosely();
  // NumNodes counts the clients alone: a request for 4 waits for 4 clients and 1 server, 5 nodes
  // in the job.
  logger_.Info("Waiting for {} client nodes + 1 server node to register...", spin.NumNodes);
  std::string message = fmt::format("Flower stack job {} submitted successfully", jobID);
  // Sharing nodes is only warned about; the job has already been submitted.
  if (slurm::SharesNodes(spin)) message += fmt::format("; warning: {}", slurm::kSharedNodesWarning);
  Reply(res, 200, api::SpinResponse{true, jobID, message, stack.GetState(), std::nullopt});
}

// Returns the file's path first and the secret second. The random key gives each credential a
// private directory of its own, so a new spin does not reuse the file of an earlier job. The
// directory has to exist before the secret is written into it.
Result<std::pair<std::string, std::string>> ControlServer::NewCredential() {
  auto key = RandomHex(8);
  if (!key.ok()) return key.error();
  auto dir = home::JobPrivateDirPath(key.value());
  if (!dir.ok()) return dir.error();
  if (Status st = CreatePrivateDirectory(dir.value()); !st.ok()) return st.error();
  const std::string file = home::JobCredentialPath(dir.value());
  // 256 bits: a registration is good only with this job's credential.
  auto made = EnsureSecretFile(file, 32);
  if (!made.ok()) return made.error();
  return std::make_pair(file, std::move(made).value());
}

// Does not take mu_, so a status request is answered even while a spin or a scale waits for SLURM.
void ControlServer::SpinStatus(const std::string& name, http::Response& res) {
  FlowerStackManager* stack = stacks_.Find(name);
  auto state = stack ? stack->GetState() : std::nullopt;
  if (!state) {
    // With no current stack the reply still tells how the last one ended, if the manager remembers
    // it. A name without a manager has no such record.
    return Reply(res, 404,
                 api::SpinResponse{false, "", NoStackMessage(name), std::nullopt,
                                   stack ? stack->GetLastStack() : std::nullopt});
  }
  // The runs are looked up by job ID for each answer, and left as they are when there is no runs_
  // to ask.
  if (runs_) state->Runs = runs_->Get(state->JobID);
  std::string message = fmt::format("Stack status: {}", state->Status);
  if (state->Request && slurm::SharesNodes(*state->Request)) {
    message += fmt::format("; warning: {}", slurm::kSharedNodesWarning);
  }
  Reply(res, 200, api::SpinResponse{true, state->JobID, message, state, std::nullopt});
}

// The job is cancelled first and the stack closed after. If scancel fails the stack stays on
// record, so the DELETE can be sent again instead of leaving a job that nobody tracks.
void ControlServer::SpinDown(const std::string& name, http::Response& res) {
  std::lock_guard lock(mu_);
  FlowerStackManager* stack = stacks_.Find(name);
  auto state = stack ? stack->GetState() : std::nullopt;
  if (!state) return Fail(res, 404, NoStackMessage(name));
  const std::string jobID = state->JobID;
  auto cancelled = slurm_.Scancel(jobID);
  if (!cancelled.ok()) {
    logger_.Error("Failed to cancel job {}: {}", jobID, cancelled.message());
    return Fail(res, 500, fmt::format("Failed to cancel job: {}", cancelled.message()));
  }
  // Still under mu_, which RegisterServer and RegisterClient also take before they compare the
  // stack's job with the one they were admitted for. A registration therefore cannot run in the
  // middle of the closing.
  CloseStack(*stack, jobID,
             api::LastStack{jobID, "CANCELLED", "cancelled through the API", "", Timestamp::Now()},
             fmt::format("Flower stack job {} cancelled", jobID), Logger::Level::kSuccess);
  Reply(res, 200,
        api::SpinResponse{true, jobID,
                          fmt::format("Flower stack job {} cancelled successfully", jobID),
                          std::nullopt, std::nullopt});
}

}  // namespace corvane::server
