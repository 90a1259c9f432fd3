#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "server/control_server.h"
#include "slurm/jobscript.h"
#include "util/file.h"
#include "home/paths.h"

namespace corvane::cmd {
namespace {

void reply(http::Response& res, int status, const SpinResponse& r) {
  http::WriteJSON(res, status, r.ToJSON());
}

void fail(http::Response& res, int status, const std::string& message) {
  reply(res, status, SpinResponse{false, "", message, std::nullopt});
}

Result<SpinRequest> decodeSpinRequest(const std::string& body) {
  auto v = json::DecodeFirst(body);
  if (!v.ok()) return v.error();
  return SpinRequest::FromJSON(v.value());
}

// A POST is one step from the running test to the new state, so two at the
// same moment can never submit two jobs of which the server forgets one. A
// DELETE takes it too: otherwise a spin-up landing between its ClearState and
// its reset of the job ID would leave a stack that no request can tear down.
std::mutex spinMu;

void handleSpinUp(const http::Request& req, http::Response& res, const SlurmClient& slurm,
                  const Logger& logger) {
  auto decoded = decodeSpinRequest(req.body);
  if (!decoded.ok()) return fail(res, 400, "Invalid request body");
  const SpinRequest& spin = decoded.value();
  if (spin.NumNodes < 1) return fail(res, 400, "num_nodes must be at least 1");
  // The job asks for one node more; that count must not overflow.
  if (spin.NumNodes == std::numeric_limits<int64_t>::max()) {
    return fail(res, 400, "Invalid request body");
  }
  if (!CheckSbatchValues(spin).ok()) return fail(res, 400, "Invalid request body");

  std::lock_guard lock(spinMu);
  if (stackManager->IsStackRunning()) {
    return reply(res, 409,
                 SpinResponse{false, "", "A Flower stack is already running",
                              stackManager->GetState()});
  }

  auto script = createFlowerStackScript(spin, apiHostForJobs(serverHost), serverPort);
  if (!script.ok()) {
    logger.Error("Failed to create job script: {}", script.message());
    fail(res, 500, "Failed to create job script");
    return stackManager->ClearState();
  }
  auto tmpDir = GetCorvaneTempDir();
  if (!tmpDir.ok()) {
    logger.Error("Failed to get temp directory: {}", tmpDir.message());
    fail(res, 500, "Failed to access temp directory");
    return stackManager->ClearState();
  }
  // SLURM cannot start a job whose output file it cannot create.
  if (auto logsDir = GetCorvaneLogsDir(); logsDir.ok()) (void)CreateDirectory(logsDir.value());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::string scriptPath = JoinPath({tmpDir.value(), fmt::format("flower_stack_{}.sh", seconds)});
  if (Status st = WriteFile(scriptPath, script.value()); !st.ok()) {
    logger.Error("Failed to write job script: {}", st.message());
    fail(res, 500, "Failed to write job script");
    return stackManager->ClearState();
  }
  auto submitted = slurm.Sbatch(scriptPath, {}, ShadowingSbatchVariables(spin));
  if (!submitted.ok()) {
    logger.Error("Failed to submit job: {}", submitted.message());
    fail(res, 500, fmt::format("Failed to submit job: {}", submitted.message()));
    return stackManager->ClearState();
  }

  std::string jobID = parseJobID(submitted->Output);
  currentJobID.Set(jobID);
  stackManager->InitializeStack(jobID, spin.NumNodes, spin);
  logger.Success("Flower stack job submitted: {}", jobID);
  logger.Info("Waiting for {} client nodes + 1 server node to register...", spin.NumNodes);
  reply(res, 200,
        SpinResponse{true, jobID, fmt::format("Flower stack job {} submitted successfully", jobID),
                     stackManager->GetState()});
}

void handleSpinStatus(const http::Request&, http::Response& res, const Logger&) {
  auto state = stackManager->GetState();
  if (!state) return fail(res, 404, "No Flower stack is currently running");
  reply(res, 200,
        SpinResponse{true, currentJobID.Get(), fmt::format("Stack status: {}", state->Status),
                     state});
}

void handleSpinDown(const http::Request&, http::Response& res, const SlurmClient& slurm,
                    const Logger& logger) {
  std::lock_guard lock(spinMu);
  std::string jobID = currentJobID.Get();
  if (jobID.empty()) return fail(res, 404, "No Flower stack is currently running");
  auto cancelled = slurm.Scancel(jobID);
  if (!cancelled.ok()) {
    logger.Error("Failed to cancel job {}: {}", jobID, cancelled.message());
    return fail(res, 500, fmt::format("Failed to cancel job: {}", cancelled.message()));
  }
  logger.Success("Flower stack job {} cancelled", jobID);
  stackManager->ClearState();
  std::string oldJobID = jobID;
  currentJobID.Set("");
  reply(res, 200,
        SpinResponse{true, oldJobID,
                     fmt::format("Flower stack job {} cancelled successfully", oldJobID),
                     std::nullopt});
}

}  // namespace

std::string parseJobID(const std::string& output) {
  static const std::string kWords[] = {"Submitted", "batch", "job"};
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  size_t lineStart = 0;
  while (lineStart <= output.size()) {
    size_t lineEnd = output.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = output.size();
    std::string_view line(output.data() + lineStart, lineEnd - lineStart);
    size_t pos = 0;
    bool matched = true;
    for (size_t w = 0; w < 3 && matched; ++w) {
      if (w > 0) {
        size_t blanks = pos;
        while (pos < line.size() && isBlank(line[pos])) ++pos;
        if (pos == blanks) matched = false;
      }
      if (matched && line.substr(pos, kWords[w].size()) != kWords[w]) matched = false;
      pos += kWords[w].size();
    }
    if (matched && pos < line.size() && isBlank(line[pos])) {
      while (pos < line.size() && isBlank(line[pos])) ++pos;
      size_t end = pos;
      // Any white space ends the ID, not only blanks: it is used as one word.
      constexpr std::string_view kSpace = " \t\r\v\f";
      while (end < line.size() && kSpace.find(line[end]) == std::string_view::npos) ++end;
      if (end > pos) return std::string(line.substr(pos, end - pos));
    }
    lineStart = lineEnd + 1;
  }
  return "";
}

http::Handler makeSpinHandler(const SlurmClient& slurm, const Logger& logger) {
  return [&slurm, &logger](const http::Request& req, http::Response& res) {
    if (req.method == "POST") return handleSpinUp(req, res, slurm, logger);
    if (req.method == "GET") return handleSpinStatus(req, res, logger);
    if (req.method == "DELETE") return handleSpinDown(req, res, slurm, logger);
    http::MethodNotAllowed(res);
  };
}

}  // namespace corvane::cmd
