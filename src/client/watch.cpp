/*
 * Asks the server for the stack every two seconds until there is an outcome to report. The running
 * state ends the loop with success; a failed request, a refusal, an unreadable reply or the
 * degraded state ends it with an error. The job ID of the latest good reply is carried from round
 * to round, so a later 404 can be told as the end of that job.
 */
#include "client/watch.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/paths.h"
#include "api/wire.h"
#include "client/render.h"

namespace corvane::client {
namespace {

constexpr std::chrono::seconds kStackPollInterval{2};

}  // namespace

Status WatchStatus(const Session& session, bool json) {
  std::string lastBody, lastProgress, jobID;
  const bool live = !json && ::isatty(STDOUT_FILENO) == 1;
  bool drawn = false;
  // The live line is drawn without a newline, so it has to be closed before other output starts.
  // Clearing the flag makes a second call print nothing.
  auto endLine = [&] {
    if (drawn) Print("\n");
    drawn = false;
  };
  for (;;) {
    auto reply = session.Send("GET", session.StackPath());
    if (!reply.ok()) {
      endLine();
      return reply.error();
    }
    if (json && reply->body != lastBody) PrintBody(reply->body);
    lastBody = reply->body;
    if (!IsSuccess(reply.value())) endLine();
    // While no job has been seen, a 404 is an ordinary refusal and is left to the check further
    // down.
    if (reply->status == 404 && !jobID.empty()) {
      // How it ended, when the server knows.
      auto gone = session.Decode<api::SpinResponse>(reply.value());
      // The last record may belong to another job of this stack; only a matching ID tells how the
      // watched one ended.
      if (gone.ok() && gone->Last && gone->Last->JobID == jobID) {
        return Error(fmt::format("Flower stack job {} is gone: {}", EscapeForTerminal(jobID),
                                 LastStackLine(*gone->Last)));
      }
      return Error(fmt::format("Flower stack job {} is gone: {}", EscapeForTerminal(jobID),
                               session.Refusal(reply.value()).message()));
    }
    if (!IsSuccess(reply.value())) return session.Refusal(reply.value());
    auto decoded = session.Decode<api::SpinResponse>(reply.value());
    if (!decoded.ok()) return decoded.error();
    const api::FlowerStackState state = decoded->State.value_or(api::FlowerStackState{});
    jobID = state.JobID;
    // A stack that ran and lost a node will not become "running" by waiting.
    if (state.Status == "degraded") {
      endLine();
      if (!json) Print(StackSummary(state));
      return Error(fmt::format("Flower stack job {} is degraded", EscapeForTerminal(jobID)));
    }
    if (!json && state.Status != "running") {
      std::string progress = StackProgress(state);
      if (live) {
        std::string elapsed = Elapsed(state.StartTime);
        // The carriage return goes back to the line's start and ESC[K erases it, so a shorter text
        // leaves no tail of the longer one before.
        Print(fmt::format("\r\x1b[K\u23f3 {}{}", progress, elapsed.empty() ? "" : ", " + elapsed));
        drawn = true;
      } else if (progress != lastProgress) {
        Log().Info("{}", progress);
      }
      lastProgress = progress;
    }
    if (state.Status == "running") {
      endLine();
      if (!json) {
        Log().Success("Flower stack job {} is running", EscapeForTerminal(jobID));
        Print(StackSummary(state));
      }
      return Status::Ok();
    }
    std::this_thread::sleep_for(kStackPollInterval);
  }
}

}  // namespace corvane::client
