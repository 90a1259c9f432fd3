// POST /api/stacks/{name}/scale: SuperNodes added to a running stack, each a
// one-node job of its own, or the newest of them cancelled; and the job
// watch's look at those jobs.
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/spin_options.h"
#include "home/paths.h"
#include "server/control_server.h"
#include "slurm/jobscript.h"
#include "util/file.h"
#include "util/path.h"

namespace corvane::server {
namespace {

// More in one step is more likely a typo than a plan, and each is an sbatch
// under the change lock.
constexpr int64_t kMaxScaleStep = 64;

// The success flag follows from the status: 200 alone gives true. A refusal may still carry the
// state and job ID, as the 409 answers below do, so a client must not read a state in the reply as
// success.
void Reply(http::Response& res, int status, const std::string& message,
           std::optional<api::FlowerStackState> state = std::nullopt, std::string jobID = "") {
  http::WriteJSON(
      res, status,
      api::SpinResponse{status == 200, std::move(jobID), message, std::move(state), std::nullopt}
          .ToJSON());
}

}  // namespace

// The body and delta are checked before the lock, so a malformed request never waits behind a
// running sbatch. Both helpers are then entered with mu_ held and work on the state read here
// under that lock; they do not lock it themselves.
void ControlServer::ScaleStack(const std::string& name, const http::Request& req,
                               http::Response& res) {
  auto body = json::DecodeFirst(req.body);
  // A JSON error is carried over into the same Result type, so the one check below answers 400 for
  // bad JSON and for a record that does not fit.
  auto scale = body.ok() ? api::ScaleRequest::FromJSON(body.value())
                         : Result<api::ScaleRequest>(body.error());
  if (!scale.ok()) return Reply(res, 400, fmt::format("Invalid request body: {}", scale.message()));
  const int64_t delta = scale->Delta;
  // Zero names no direction and is refused. The bounds also make the negation below harmless: 64
  // and -64 pass, 65 and -65 do not, so -delta cannot overflow.
  if (delta == 0 || delta > kMaxScaleStep || delta < -kMaxScaleStep) {
    return Reply(res, 400,
                 fmt::format("delta is a number of SuperNodes to add (1 to {}) or remove (-1 to "
                             "-{})",
                             kMaxScaleStep, kMaxScaleStep));
  }
  // One change at a time: the jobs submitted or cancelled here and the
  // stack's record never disagree, whatever else arrives meanwhile.
  std::lock_guard lock(mu_);
  FlowerStackManager* stack = stacks_.Find(name);
  // A name without a manager and a manager without a current stack both end as an empty state,
  // hence the same 404.
  auto state = stack ? stack->GetState() : std::nullopt;
  if (!state) return Reply(res, 404, NoStackMessage(name));
  if (delta > 0) return AddSuperNodes(*stack, *state, scale.value(), res);
  RemoveSuperNodes(*stack, *state, -delta, res);
}

// Writes one script, submits it Delta times and only then records the jobs in a single AddJobs
// call. Until that call the stack knows nothing of them, so a failure on the way has to cancel
// jobs but has no record to undo. The caller holds mu_.
void ControlServer::AddSuperNodes(FlowerStackManager& stack, const api::FlowerStackState& state,
                                  const api::ScaleRequest& scale, http::Response& res) {
  if (state.Status == "stopping" || state.Status == "requeued") {
    return Reply(res, 409,
                 fmt::format("Flower stack {} is {}: no SuperNodes can join it now", stack.name(),
                             state.Status),
                 state, state.JobID);
  }
  // An added job registers with the stack's own credential: AdmitRegistration finds the stack by
  // it, then asks HasAddedJob about the job ID. Without the file the job's nodes could not be
  // admitted.
  const std::string credentialFile = stack.CredentialFile();
  if (credentialFile.empty()) {
    return Reply(res, 409, "The stack's job has no registration credential", state, state.JobID);
  }
  // The stack's recorded request is the base, or the defaults if it has none, and the options of
  // this scale go on top. NumNodes is set last so that neither source can change it: a delta of 3
  // means three jobs of one node, not one job of three.
  api::SpinRequest options = state.Request.value_or(api::SpinRequest{});
  api::OverlaySpinOptions(options, scale.Options);
  options.NumNodes = 1;
  auto script =
      slurm::CreateSuperNodeScript(options, state.JobID, slurm::APIHostForJobs(config_.host),
                                   config_.port, credentialFile, config_.insecureHTTP);
  auto tmpDir = home::GetCorvaneTempDir();
  if (!script.ok() || !tmpDir.ok()) {
    logger_.Error("Failed to create the SuperNode job script: {}",
                  !script.ok() ? script.message() : tmpDir.message());
    return Reply(res, 500, "Failed to create job script");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  const std::string scriptPath =
      JoinPath({tmpDir.value(), fmt::format("flower_supernode_{}_{}.sh", state.JobID, seconds)});
  if (Status st = WriteFile(scriptPath, script.value(), home::kHomeFileMode, home::kHomeDirMode);
      !st.ok()) {
    logger_.Error("Failed to write the SuperNode job script: {}", st.message());
    return Reply(res, 500, "Failed to write job script");
  }

  const std::vector<std::string> sbatchOptions = slurm::SuperNodeOptions(options, state.JobID);
  std::vector<api::AddedJob> added;
  std::vector<std::string> ids;
  for (int64_t i = 0; i < scale.Delta; ++i) {
    slurm::CommandResult submitted = slurm_.Submit(scriptPath, sbatchOptions);
    // An empty ID stands for both failures, a command that failed and output in which no job ID
    // was found, so the branch below handles them alike.
    std::string jobID = submitted.Error ? "" : slurm::ParseJobID(submitted.Output);
    if (jobID.empty()) {
      // SLURM's own words (a job limit, an unknown partition) say what to
      // change; the jobs of this request already in the queue go, so a
      // refused scale leaves nothing behind.
      std::string message = fmt::format("Failed to submit SuperNode {} of {}", i + 1, scale.Delta);
      if (std::string reason = slurm::ToolReason(submitted.Output); !reason.empty()) {
        message += ": " + reason;
      }
      // Holds the jobs submitted before the failure: if the third of 3 is refused, the message
      // says "SuperNode 3 of 3" and two jobs are cancelled.
      CancelAddedJobs(added);
      logger_.Error("{}", EscapeForLog(message));
      return Reply(res, 500, message, stack.GetState(), state.JobID);
    }
    ids.push_back(jobID);
    // PENDING is the assumed start; CheckAddedJobs later passes SLURM's answer to
    // SetAddedJobStatus.
    added.push_back(api::AddedJob{jobID, "PENDING", "", "", Timestamp::Now()});
  }
  // The job ID the scale began with goes along. If the stack refuses the jobs, they would run
  // without being recorded, so they are cancelled.
  if (Status st = stack.AddJobs(state.JobID, added); !st.ok()) {
    CancelAddedJobs(added);
    return Reply(res, 409, "The stack changed during the scale");
  }
  persist();
  WatchClosely();
  Reply(res, 200,
        fmt::format("Flower stack {}: {} SuperNode(s) submitted as job(s) {}", stack.name(),
                    ids.size(), fmt::join(ids, ", ")),
        stack.GetState(), state.JobID);
}

// Works in two passes, first checking the chosen jobs and then cancelling them. The count arrives
// positive (a delta of -2 is 2 here) and the caller holds mu_.
void ControlServer::RemoveSuperNodes(FlowerStackManager& stack, const api::FlowerStackState& state,
                                     int64_t count, http::Response& res) {
  if (count > static_cast<int64_t>(state.Added.size())) {
    return Reply(res, 409,
                 fmt::format("Flower stack {} has {} added SuperNode(s); the nodes of its own job "
                             "are never removed",
                             stack.name(), state.Added.size()),
                 state, state.JobID);
  }
  // Newest first; each is checked before any is cancelled, so a refusal
  // cancels nothing.
  std::vector<std::string> victims;
  // With 101, 102 and 103 in Added and a count of 2, victims becomes 103, 102. The count check
  // above ensures there are enough entries.
  for (auto it = state.Added.rbegin(); it != state.Added.rend() && victims.size() < size_t(count);
       ++it) {
    victims.push_back(it->JobID);
  }
  const std::string user = CurrentUserName();
  const std::string jobName = slurm::SuperNodeJobName(state.JobID);
  for (const std::string& id : victims) {
    slurm::JobStatus job = slurm_.QueryJob(id);
    // Without an answer the job's owner and name cannot be compared, so the request stops before
    // the first cancel. A job that is no longer active passes this loop and still goes through the
    // second one, which takes it off the record.
    if (job.kind == slurm::JobStatus::Kind::kNoAnswer) {
      return Reply(
          res, 503,
          fmt::format("Could not ask SLURM about job {}: {}", id, slurm::ToolReason(job.Detail)),
          state, state.JobID);
    }
    // A job ID is the record's; whoever holds it now must be this stack's
    // SuperNode of this user, or it is left alone.
    if (job.kind == slurm::JobStatus::Kind::kActive && (job.User != user || job.Name != jobName)) {
      logger_.Warning("Refused to cancel job {}: it is {}'s job {}, not a SuperNode of job {}", id,
                      EscapeForLog(job.User), EscapeForLog(job.Name), state.JobID);
      return Reply(res, 409,
                   fmt::format("Job {} is not a SuperNode of this stack any more; nothing was "
                               "cancelled",
                               id),
                   state, state.JobID);
    }
  }
  for (const std::string& id : victims) {
    if (auto cancelled = slurm_.Scancel(id); !cancelled.ok()) {
      logger_.Error("Failed to cancel added SuperNode job {}: {}", id, cancelled.message());
      // Jobs cancelled earlier in this loop are already off the record, so that much is saved.
      // With victims 103, 102 and a failure at 102, 103 is gone while 102 stays recorded and can
      // be removed by another request.
      persist();
      return Reply(res, 500, fmt::format("Failed to cancel job {}: {}", id, cancelled.message()),
                   stack.GetState(), state.JobID);
    }
    // Follows the successful cancel; the other order could lose track of a job that still runs.
    stack.RemoveAddedJob(id, "cancelled through the API");
    ForgetJob(id);
  }
  persist();
  Reply(res, 200,
        fmt::format("Flower stack {}: {} added SuperNode(s) cancelled (job(s) {})", stack.name(),
                    victims.size(), fmt::join(victims, ", ")),
        stack.GetState(), state.JobID);
}

// A failed cancel is logged and the loop goes on, so one stubborn job does not keep the rest in
// the queue. There is no result to check: the callers are already reporting another failure.
void ControlServer::CancelAddedJobs(const std::vector<api::AddedJob>& jobs) {
  for (const api::AddedJob& job : jobs) {
    if (auto cancelled = slurm_.Scancel(job.JobID); !cancelled.ok()) {
      logger_.Warning("Failed to cancel added SuperNode job {}: {}", job.JobID,
                      cancelled.message());
    }
    ForgetJob(job.JobID);
  }
}

// SLURM is asked without holding mu_, which is taken per job and only where a change is recorded,
// so slow answers do not block other changes. The list is the caller's snapshot and may be older
// than the stack's record by the time the lock is taken.
void ControlServer::CheckAddedJobs(FlowerStackManager& stack, const api::FlowerStackState& state) {
  for (const api::AddedJob& added : state.Added) {
    slurm::JobStatus job = slurm_.QueryJob(added.JobID);
    // Silence says nothing about the job. Dropping it here would make AdmitRegistration refuse the
    // heartbeats of a SuperNode that may be running well.
    if (job.kind == slurm::JobStatus::Kind::kNoAnswer) continue;
    if (job.kind == slurm::JobStatus::Kind::kActive) {
      // Lets IsJobNode answer the coming registration from memory instead of asking SLURM;
      // LearnJobNodes ignores a job that is not running yet.
      LearnJobNodes(added.JobID, job);
      if (stack.SetAddedJobStatus(added.JobID, job)) {
        std::lock_guard lock(mu_);
        persist();
      }
      continue;
    }
    std::lock_guard lock(mu_);
    const std::string why = job.kind == slurm::JobStatus::Kind::kEnded
                                ? fmt::format("ended: {}", job.State)
                                : std::string("is no longer known to SLURM");
    // False means there was nothing to remove, for instance because RemoveSuperNodes took the job
    // out after the snapshot was made. The state file then needs no write.
    if (stack.RemoveAddedJob(added.JobID, why)) {
      ForgetJob(added.JobID);
      persist();
    }
  }
}

}  // namespace corvane::server
